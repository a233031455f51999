// The page's busy indicator: the header task frame (label, progress bar, cancel button) and the
// review status line.
#include "ui/workbench/workbench_page.h"

#include "ui/message_box_seam.h"

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

// Shows the progress of one running task at a time in the status line and the header frame, and
// offers its cancellation. Each start hands out a new ticket; owner assignment and closing compare
// it, so a task that was replaced cannot take over or hide the display of its successor. Updates
// carry no ticket and act on whatever is shown. The cancel callback is stored until the state is
// cleared and runs only after the operator confirms.
quint64 WorkbenchPage::_set_busy_dialog(const QString &title, const QString &text, int current, int total,
                                     bool cancelable, std::function<void()> cancel_callback,
                                     const QString &confirm_text, CancelToken owner) {
    QStringList parts;
    if (!title.isEmpty())
        parts.append(title);
    // A text takes precedence over the count: title "Sync" without text at 3 of 10 gives "Sync ·
    // 3/10", with text "reading" it gives "Sync · reading".
    if (!text.isEmpty())
        parts.append(text);
    else if (total > 0)
        parts.append(QStringLiteral("%1/%2").arg(current).arg(total));
    QString status = parts.join(QStringLiteral(" · "));
    if (status.isEmpty())
        status = QStringLiteral("处理中…");
    review_statusbar->setText(status);
    _set_inline_task_state(status, current, total, cancelable, std::move(cancel_callback), confirm_text);
    _busy_owner = _task_id_of(owner);
    return ++_busy_ticket;
}

void WorkbenchPage::_assign_busy_owner(quint64 ticket, quint64 task_id) {
    // The task must still be registered; one that ended before this call would otherwise remain as
    // owner of a display it no longer feeds.
    if (ticket == _busy_ticket && task_id != 0 && _task_refs.count(task_id) > 0)
        _busy_owner = task_id;
}

void WorkbenchPage::_update_busy_dialog(int current, int total, const QString &text) {
    QString shown;
    if (!text.isEmpty())
        shown = text;
    else if (total > 0)
        shown = QStringLiteral("处理中 %1/%2").arg(current).arg(total);
    else
        return;
    review_statusbar->setText(shown);
    // The cancel offer already made stays in force.
    std::function<void()> callback = _header_task_cancel_callback;
    // Tested before the call below, because moving the callback in the same argument list could
    // leave it empty by the time it is tested.
    const bool cancelable = static_cast<bool>(callback);
    const QString confirm = _header_task_cancel_confirm_text;
    _set_inline_task_state(shown, current, total, cancelable, std::move(callback), confirm);
}

void WorkbenchPage::_close_busy_dialog(std::optional<quint64> ticket) {
    // Without a ticket the display is closed whoever opened it.
    if (ticket && *ticket != _busy_ticket)
        return;
    _clear_inline_task_state();
    _cancel_clear_alerts = false;
    _cancel_batch_bidirectional = false;
    _busy_owner = 0;
}

void WorkbenchPage::_set_inline_task_state(const QString &text, int current, int total, bool cancelable,
                                           std::function<void()> cancel_callback,
                                           const QString &cancel_confirm_text) {
    // A callback passed without the cancelable flag is dropped, which also makes
    // _request_header_task_cancel do nothing.
    _header_task_cancel_callback = cancelable ? std::move(cancel_callback) : std::function<void()>();
    _header_task_cancel_confirm_text = cancel_confirm_text.isEmpty() ? DEFAULT_CANCEL_CONFIRM : cancel_confirm_text;
    header_task_label->setText(text.isEmpty() ? QStringLiteral("处理中…") : text);
    if (total > 0) {
        header_task_progress->setRange(0, total);
        // Counts outside the range are pulled in: 12 of 10 shows as 10.
        header_task_progress->setValue(std::clamp(current, 0, total));
    } else {
        header_task_progress->setRange(0, 0);  // indeterminate
    }
    header_task_cancel_btn->setVisible(cancelable);
    header_task_frame->show();
}

void WorkbenchPage::_clear_inline_task_state() {
    _header_task_cancel_callback = {};
    _header_task_cancel_confirm_text = DEFAULT_CANCEL_CONFIRM;
    header_task_label->clear();
    // Leaves the indeterminate range 0 to 0, so the hidden bar is not left in its busy state.
    header_task_progress->setRange(0, 1);
    header_task_progress->setValue(0);
    header_task_cancel_btn->hide();
    header_task_frame->hide();
}

void WorkbenchPage::_request_header_task_cancel() {
    if (!_header_task_cancel_callback)
        return;
    const QMessageBox::StandardButton answer =
        ask_question(this, QStringLiteral("确认取消"), _header_task_cancel_confirm_text);
    if (answer != QMessageBox::Yes)
        return;
    // The operation may have ended while the question was open.
    std::function<void()> callback = _header_task_cancel_callback;
    if (!callback)
        return;
    try {
        // An exception from the callback ends here instead of passing through Qt's event handling,
        // which does not support that.
        callback();
    } catch (...) {
    }
}
