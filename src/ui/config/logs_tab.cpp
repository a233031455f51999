#include "ui/config/logs_tab.h"

#include "core/async/queued_signal_fence.h"
#include "core/async/run_blocking.h"
#include "core/async/spawn.h"
#include "storage/storage.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

LogsTab::LogsTab(Storage *storage, QWidget *parent) : QWidget(parent), _storage(storage) {
    _db_pool.setMaxThreadCount(1);
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("日志查看"), this);
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);
    refresh_btn = new QPushButton(QStringLiteral("刷新日志"), this);
    refresh_btn->setProperty("secondary", true);
    layout->addWidget(refresh_btn, 0, Qt::AlignLeft);
    view = new QPlainTextEdit(this);
    view->setReadOnly(true);
    // Every appended batch would otherwise stay on the document's undo stack, which nothing here
    // undoes: the stack would grow with the log for as long as the program runs.
    view->setUndoRedoEnabled(false);
    layout->addWidget(view, 1);

    flush_timer = new QTimer(this);
    flush_timer->setSingleShot(true);
    return_timer = new QTimer(this);
    return_timer->setSingleShot(true);
    connect(flush_timer, &QTimer::timeout, this, &LogsTab::_flush_pending);
    connect(return_timer, &QTimer::timeout, this, &LogsTab::_on_return_timer);

    view->installEventFilter(this);
    view->viewport()->installEventFilter(this);
    view->verticalScrollBar()->installEventFilter(this);
    connect(view->verticalScrollBar(), &QScrollBar::sliderPressed, this, [this] {
        if (!_programmatic_scroll)
            _on_interaction();
    });
    connect(refresh_btn, &QPushButton::clicked, this, &LogsTab::reload);
    // Through the fence: records logged on other threads arrive queued.
    connect_across_threads(&LOGGER, &AppLogger::log_added, this, &LogsTab::on_log_added);
    // From the loop, not the constructor: a fast read could otherwise finish and announce itself
    // before anyone could connect to `reloaded`.
    QTimer::singleShot(0, this, &LogsTab::reload);
}

LogsTab::~LogsTab() {
    _db_pool.waitForDone();
}

void LogsTab::reload() {
    spawn(_reload_task(), this, QStringLiteral("reload logs"));
}

QCoro::Task<void> LogsTab::_reload_task() {
    QPointer<LogsTab> self(this);
    // The lambda runs on the pool thread, so it captures this plain pointer and never touches the
    // widget. After the await the tab may be gone, hence the check of `self` before any member is
    // used.
    Storage *storage = _storage;
    if (!storage)
        co_return;
    auto read = [storage] {
        const QList<LogRecord> newest_first = storage->get_logs(QString(), QString(), RELOAD_ROWS);
        QStringList lines;
        lines.reserve(newest_first.size());
        // Rows come newest first and are walked backwards, so rows C, B, A become the lines A, B,
        // C with the newest at the bottom.
        for (auto it = newest_first.crbegin(); it != newest_first.crend(); ++it)
            lines << it->created_at + QStringLiteral("  ") + it->message;
        return lines.join(QLatin1Char('\n'));
    };
    CancelToken token;
    auto job = run_blocking(std::move(read), token, &_db_pool);
    const QString text = co_await std::move(job);
    if (!self)
        co_return;
    // This replaces everything on screen, live lines included, and moves to the end even while
    // following is off.
    view->setPlainText(text);
    _scroll_to_end();
    Q_EMIT reloaded();
}

void LogsTab::on_log_added(const LogRecord &record) {
    if (record.module.compare(QStringLiteral("perf"), Qt::CaseInsensitive) == 0 &&
        record.level.compare(QStringLiteral("INFO"), Qt::CaseInsensitive) == 0)
        return;
    const QString line = record.text.isEmpty() ? record.message : record.text;
    if (line.isEmpty())
        return;
    _pending.append(line);
    // Keeps the newest MAX_PENDING lines: with 201 waiting, the oldest one is dropped.
    if (_pending.size() > MAX_PENDING)
        _pending.erase(_pending.begin(), _pending.begin() + (_pending.size() - MAX_PENDING));
    // A running timer is not restarted, so a steady stream of records cannot keep postponing the
    // flush. A hidden tab waits 2.5 s instead of 0.5 s.
    if (!flush_timer->isActive())
        flush_timer->start(isVisible() ? 500 : 2500);
}

void LogsTab::_flush_pending() {
    if (_pending.isEmpty())
        return;
    // While hidden the lines stay in `_pending`, still capped, and the timer is armed again to
    // look later.
    if (!isVisible()) {
        flush_timer->start(2500);
        return;
    }
    const QStringList lines = std::exchange(_pending, QStringList());
    QScrollBar *bar = view->verticalScrollBar();
    // Taken before the insert, so an operator who has scrolled away keeps the same position once
    // the text has grown.
    const int remembered = bar->value();
    QTextCursor cursor(view->document());
    cursor.movePosition(QTextCursor::End);
    QString text = lines.join(QLatin1Char('\n'));
    if (!view->document()->isEmpty())
        text.prepend(QLatin1Char('\n'));
    cursor.insertText(text);
    if (_auto_follow) {
        _scroll_to_end();
    } else {
        _programmatic_scroll = true;
        bar->setValue(std::min(remembered, bar->maximum()));
        _programmatic_scroll = false;
    }
    // Reloading cuts a document of more than 800 lines back to at most 500 stored rows. It waits
    // while the operator is reading elsewhere; `_on_return_timer` makes the same check when
    // following resumes.
    if (_auto_follow && view->document()->blockCount() > TRIM_LINES)
        reload();
}

void LogsTab::_scroll_to_end() {
    _programmatic_scroll = true;
    QScrollBar *bar = view->verticalScrollBar();
    bar->setValue(bar->maximum());
    QTextCursor cursor = view->textCursor();
    cursor.movePosition(QTextCursor::End);
    view->setTextCursor(cursor);
    view->ensureCursorVisible();
    _programmatic_scroll = false;
}

void LogsTab::_on_return_timer() {
    _auto_follow = true;
    if (view->document()->blockCount() > TRIM_LINES)
        reload();
    else
        _scroll_to_end();
}

void LogsTab::_on_interaction() {
    _auto_follow = false;
    // Each interaction restarts the full minute.
    return_timer->start(60000);
    // After the event has moved the view: back at the end means following again.
    QTimer::singleShot(0, this, [this] {
        QScrollBar *bar = view->verticalScrollBar();
        if (bar->value() >= bar->maximum() - 2) {
            _auto_follow = true;
            return_timer->stop();
        }
    });
}

bool LogsTab::eventFilter(QObject *watched, QEvent *event) {
    if (!_programmatic_scroll &&
        (watched == view || watched == view->viewport() || watched == view->verticalScrollBar())) {
        bool interaction = false;
        switch (event->type()) {
        case QEvent::Wheel:
        case QEvent::MouseButtonPress:
            interaction = true;
            break;
        case QEvent::KeyPress: {
            const int key = static_cast<QKeyEvent *>(event)->key();
            interaction = key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp ||
                          key == Qt::Key_PageDown || key == Qt::Key_Home || key == Qt::Key_End;
            break;
        }
        default:
            break;
        }
        if (interaction)
            _on_interaction();
    }
    return QWidget::eventFilter(watched, event);
}

void LogsTab::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // A timer already running keeps its deadline, so lines gathered while hidden may take up to
    // 2.5 s to appear.
    if (!_pending.isEmpty() && !flush_timer->isActive())
        flush_timer->start(0);
}
