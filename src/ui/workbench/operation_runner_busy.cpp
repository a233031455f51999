// The busy indicator: the header task frame (label, progress bar, cancel button) and the review
// status line, and which operation owns it.
#include "ui/workbench/operation_runner.h"

#include "ui/message_box_seam.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

void OperationRunner::attach_indicator(QFrame *frame, QLabel *label, QProgressBar *progress, QPushButton *cancel_button) {
    _frame = frame;
    _label = label;
    _progress = progress;
    _cancel_button = cancel_button;
    if (_label) {
        // Its width comes from the frame, not from its text; the text is elided to it.
        _label->setSizePolicy(QSizePolicy::Ignored, _label->sizePolicy().verticalPolicy());
        _label->installEventFilter(this);
    }
    if (_cancel_button)
        connect(_cancel_button, &QPushButton::clicked, this, &OperationRunner::request_header_task_cancel);
}

quint64 OperationRunner::set_busy(const QString &title, const QString &text, int current, int total,
                                     bool cancelable, std::function<void()> cancel_callback,
                                     const QString &confirm_text, CancelToken owner) {
    QStringList parts;
    if (!title.isEmpty())
        parts.append(title);
    if (!text.isEmpty())
        parts.append(text);
    else if (total > 0)
        parts.append(QStringLiteral("%1/%2").arg(current).arg(total));
    QString status = parts.join(QStringLiteral(" · "));
    if (status.isEmpty())
        status = QStringLiteral("处理中…");
    if (_review_status)
        _review_status->setText(status);
    set_inline_task_state(status, current, total, cancelable, std::move(cancel_callback), confirm_text);
    _busy_owner = task_id_of(owner);
    return ++_busy_ticket;
}

void OperationRunner::assign_busy_owner(quint64 ticket, quint64 task_id) {
    if (ticket == _busy_ticket && task_id != 0 && _tasks.count(task_id) > 0)
        _busy_owner = task_id;
}

void OperationRunner::update_busy(int current, int total, const QString &text) {
    QString shown;
    if (!text.isEmpty())
        shown = text;
    else if (total > 0)
        shown = QStringLiteral("处理中 %1/%2").arg(current).arg(total);
    else
        return;
    if (_review_status)
        _review_status->setText(shown);
    // The cancel offer already made stays in force.
    std::function<void()> callback = _header_task_cancel_callback;
    const bool cancelable = static_cast<bool>(callback);
    const QString confirm = _header_task_cancel_confirm_text;
    set_inline_task_state(shown, current, total, cancelable, std::move(callback), confirm);
}

void OperationRunner::close_busy(std::optional<quint64> ticket) {
    if (ticket && *ticket != _busy_ticket)
        return;
    clear_inline_task_state();
    _cancel_clear_alerts = false;
    _cancel_batch_bidirectional = false;
    _busy_owner = 0;
}

void OperationRunner::set_inline_task_state(const QString &text, int current, int total, bool cancelable,
                                           std::function<void()> cancel_callback,
                                           const QString &cancel_confirm_text) {
    _header_task_cancel_callback = cancelable ? std::move(cancel_callback) : std::function<void()>();
    _header_task_cancel_confirm_text = cancel_confirm_text.isEmpty() ? DEFAULT_CANCEL_CONFIRM : cancel_confirm_text;
    if (!_frame || !_label || !_progress || !_cancel_button)
        return;
    _task_text = text.isEmpty() ? QStringLiteral("处理中…") : text;
    _show_task_text();
    if (total > 0) {
        _progress->setRange(0, total);
        _progress->setValue(std::clamp(current, 0, total));
    } else {
        _progress->setRange(0, 0);  // indeterminate
    }
    _cancel_button->setVisible(cancelable);
    _frame->show();
}

void OperationRunner::clear_inline_task_state() {
    _header_task_cancel_callback = {};
    _header_task_cancel_confirm_text = DEFAULT_CANCEL_CONFIRM;
    if (!_frame || !_label || !_progress || !_cancel_button)
        return;
    _task_text.clear();
    _label->clear();
    _label->setToolTip(QString());
    _progress->setRange(0, 1);
    _progress->setValue(0);
    _cancel_button->hide();
    _frame->hide();
}

void OperationRunner::_show_task_text() {
    if (!_label)
        return;
    const int width = _label->width();
    // Before its first layout the label has no width of its own yet: the full text goes in.
    const QString shown = _label->isVisible() && width > 20 ? _label->fontMetrics().elidedText(_task_text, Qt::ElideRight, width) : _task_text;
    _label->setText(shown);
    _label->setToolTip(shown == _task_text ? QString() : _task_text);
}

bool OperationRunner::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _label && event->type() == QEvent::Resize && !_task_text.isEmpty())
        _show_task_text();
    return QObject::eventFilter(watched, event);
}

void OperationRunner::request_header_task_cancel() {
    if (!_header_task_cancel_callback)
        return;
    const QMessageBox::StandardButton answer =
        ask_question(_frame ? _frame->window() : nullptr, QStringLiteral("确认取消"), _header_task_cancel_confirm_text);
    if (answer != QMessageBox::Yes)
        return;
    // The operation may have ended while the question was open.
    std::function<void()> callback = _header_task_cancel_callback;
    if (!callback)
        return;
    try {
        callback();
    } catch (...) {
    }
}
