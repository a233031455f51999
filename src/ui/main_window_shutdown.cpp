// The orderly shutdown of the main window.
#include "ui/main_window.h"

#include "accounts/session_manager.h"
#include "core/async/spawn.h"
#include "storage/storage.h"
#include "ui/workbench/workbench_page.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QTimer>

void MainWindow::closeEvent(QCloseEvent *event) {
    if (_shutdown_complete) {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    if (_closing)
        return;
    _closing = true;
    setEnabled(false);
    status_hint->setText(QStringLiteral("正在关闭并清理连接…"));
    _stop_workbench_timers();
    // Nothing of the workbench may reconnect an account while the clients are being disconnected.
    if (workbench_page)
        workbench_page->stop_all_operations();
    _finalize_review_items();

    // The task lives on the GUI thread's Qt loop, which outlasts the window: even a close requested
    // before the loop runs (or between its turns) finishes as soon as events are processed again.
    spawn(_run_shutdown(), this, QStringLiteral("shutdown"));
}

void MainWindow::_stop_workbench_timers() {
    if (!workbench_page)
        return;
    for (QTimer *timer : workbench_page->timers()) {
        if (timer)
            timer->stop();
    }
}

void MainWindow::_finalize_review_items() {
    if (!storage)
        return;
    try {
        storage->finalize_review_items_on_shutdown();
    } catch (...) {
        // Best effort: the next start finalises whatever is left.
    }
}

QCoro::Task<void> MainWindow::_run_shutdown() {
    QPointer<MainWindow> self(this);
    const auto steps = _shutdown_steps;  // a step may register further ones; run what was there
    // No structured binding and no co_return inside the loop: GCC 12 miscompiles both in coroutines.
    bool alive = true;
    for (std::size_t i = 0; alive && i < steps.size(); ++i) {
        try {
            co_await steps[i].second();
        } catch (...) {
            // Each step stands alone: a listener that fails to stop must not keep clients connected.
        }
        alive = !self.isNull();
    }
    if (!alive)
        co_return;
    // After the listener has stopped, whatever happened to it.
    if (session_manager) {
        try {
            co_await session_manager->disconnect_workbench();
        } catch (...) {
        }
        if (!self)
            co_return;
    }
    _finalize_review_items();
    _shutdown_complete = true;
    Q_EMIT shutdown_finished();
    QTimer::singleShot(0, this, &QWidget::close);
}
