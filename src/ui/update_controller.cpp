/*
 * Takes a software update from the check to the restart, with the network and file work on worker
 * threads and the dialogs on the GUI thread. check() starts a worker whose result comes back to
 * _on_check_finished, which may prompt and then call install(); that starts a second worker, and
 * _on_download_finished launches the staged script and ends the program. A worker reports through
 * finished or failed, which also quits its thread; the thread's own finished signal then deletes
 * both and clears the pointers that block a second start. Both stages share the single _progress
 * dialog.
 */
#include "ui/update_controller.h"

#include "core/app_error.h"
#include "core/async/queued_signal_fence.h"
#include "core/logger.h"
#include "ui/dialogs/update_prompt_dialog.h"
#include "ui/message_box_seam.h"
#include "updater/update_launch.h"
#include "updater/update_settings.h"
#include "updater/update_staging.h"

#include <QApplication>
#include <QProgressDialog>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include <cstdlib>

namespace {

const QString CHECK_TITLE = QStringLiteral("检查更新");

QString failure_text(const std::exception &error) {
    return error_text(error);
}

// The worker's "done" signals end its thread from the worker's own side: the thread must stop even
// when the GUI loop that owns the QThread object is no longer turning.
template <typename Worker, typename Signal>
void quit_thread_on(Worker *worker, Signal signal, QThread *thread) {
    // The QThread object lives in the thread that created it, so the default connection would
    // queue quit() there. A direct call from the worker works because QThread::quit is
    // thread-safe.
    QObject::connect(worker, signal, thread, &QThread::quit, Qt::DirectConnection);
}

}  // namespace

// Exceptions are turned into failed here, because the thread quits only on finished or failed: a
// path that emitted neither would leave it running and block later checks.
void UpdateCheckWorker::run() {
    try {
        const std::optional<UpdateInfo> info = get_update_if_available();
        bool skip = false;
        if (info)
            skip = should_skip_auto_prompt(*info);
        // The signal carries a plain UpdateInfo, so "no update" travels as false plus a
        // default-constructed one; the receiver turns the pair back into an optional.
        emit_across_threads(this, &UpdateCheckWorker::finished, info.has_value(), info.value_or(UpdateInfo()), skip);
    } catch (const std::exception &error) {
        emit_across_threads(this, &UpdateCheckWorker::failed, failure_text(error));
    } catch (...) {
        // An empty text marks an unknown error; _on_check_failed puts a general message in its
        // place.
        emit_across_threads(this, &UpdateCheckWorker::failed, QString());
    }
}

UpdateDownloadWorker::UpdateDownloadWorker(UpdateInfo info, std::shared_ptr<std::atomic<bool>> cancelled)
    : _info(std::move(info)), _cancelled(std::move(cancelled)) {}

void UpdateDownloadWorker::run() {
    try {
        // The callback gets its own share of the flag, so the flag stays alive for as long as the
        // callback does, even after the controller has gone.
        const auto cancelled = _cancelled;
        const QString script = download_and_stage_update(
            _info,
            [this](int percent, const QString &text) {
                emit_across_threads(this, &UpdateDownloadWorker::progress, percent, text);
            },
            [cancelled] { return cancelled->load(); });
        emit_across_threads(this, &UpdateDownloadWorker::finished, script);
    } catch (const std::exception &error) {
        emit_across_threads(this, &UpdateDownloadWorker::failed, failure_text(error));
    } catch (...) {
        emit_across_threads(this, &UpdateDownloadWorker::failed, QString());
    }
}

UpdateController::UpdateController(QWidget *parent_window) : QObject(parent_window) {
    // Qt needs the meta type to store an UpdateInfo argument in a queued signal.
    qRegisterMetaType<UpdateInfo>();
}

UpdateController::~UpdateController() {
    // The download thread outlives us; it stops at its next chunk.
    if (_download_cancelled)
        *_download_cancelled = true;
    // The dialog is a child of the window; if the window has already deleted it, the QPointer is
    // null.
    if (_progress)
        _progress->deleteLater();
}

QWidget *UpdateController::_window() const {
    return qobject_cast<QWidget *>(parent());
}

// Runs one check at a time. `manual` decides what the user sees: an automatic check gives up or
// fails without a box, while a manual one shows progress and explains each outcome.
void UpdateController::check(bool manual) {
    if (_check_thread)
        return;
    // A build without an update server never opens a connection for it.
    if (!update_server_configured()) {
        if (manual)
            show_information(_window(), CHECK_TITLE, NO_UPDATE_SERVER_TEXT);
        return;
    }
    if (!is_frozen_build()) {
        if (manual)
            show_information(_window(), CHECK_TITLE,
                             QStringLiteral("当前是源码运行模式，打包后的客户版才支持软件内更新。"));
        return;
    }
    if (manual) {
        _close_progress();
        // The range 0 to 0 gives a busy bar without a percentage, and there is no cancel button
        // because the check worker has no cancellation flag.
        _progress = new QProgressDialog(QStringLiteral("正在检查更新..."), QString(), 0, 0, _window());
        _progress->setWindowTitle(CHECK_TITLE);
        _progress->setWindowModality(Qt::WindowModal);
        _progress->setCancelButton(nullptr);
        _progress->setMinimumDuration(0);
        _progress->show();
    }
    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("update-check"));
    auto *worker = new UpdateCheckWorker;
    worker->moveToThread(thread);
    // The worker has been moved already, so run() executes on the new thread and not on this one.
    connect(thread, &QThread::started, worker, &UpdateCheckWorker::run);
    // `manual` is captured with the connection, so the result is handled in the way this very
    // check was started.
    connect_across_threads(worker, &UpdateCheckWorker::finished, this,
            [this, manual](bool has_update, const UpdateInfo &info, bool skip_prompt) {
                _on_check_finished(has_update ? std::optional<UpdateInfo>(info) : std::nullopt, skip_prompt, manual);
            });
    connect_across_threads(worker, &UpdateCheckWorker::failed, this,
            [this, manual](const QString &text) { _on_check_failed(text, manual); });
    quit_thread_on(worker, &UpdateCheckWorker::finished, thread);
    quit_thread_on(worker, &UpdateCheckWorker::failed, thread);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &QThread::finished, this, &UpdateController::_clear_check_worker);
    _check_thread = thread;
    _check_worker = worker;
    thread->start();
}

void UpdateController::_on_check_finished(const std::optional<UpdateInfo> &info, bool skip_prompt, bool manual) {
    _close_progress();
    if (!info) {
        if (manual)
            show_information(_window(), CHECK_TITLE, QStringLiteral("当前已是最新版本。"));
        return;
    }
    // Only an automatic check respects the stored skip, and only for an optional update: with
    // skip_prompt and mandatory both true the prompt still appears.
    if (!manual && skip_prompt && !info->mandatory)
        return;
    // The prompt can run its own event loop, in which this controller may be deleted; without the
    // check below, install() would run on a dead object.
    QPointer<UpdateController> self(this);
    const UpdatePromptAnswer answer = _prompt(*info);
    if (!self)
        return;
    // Acceptance comes first: if both answers are true, the update is installed and no skip is
    // stored.
    if (answer.accepted) {
        install(*info);
    } else if (answer.skip_for_seven_days && !info->mandatory) {
        // A small file, but still file work: off the GUI thread.
        const UpdateInfo skipped = *info;
        // The task captures a copy and not `this`, since it may still run after the controller is
        // gone. A failure to save is only logged.
        QThreadPool::globalInstance()->start([skipped] {
            try {
                remember_skip_for_days(skipped, 7);
            } catch (const std::exception &error) {
                LOGGER.warning(QStringLiteral("update"), QStringLiteral("无法保存跳过更新的选择"), error_text(error));
            }
        });
    }
}

UpdatePromptAnswer UpdateController::_prompt(const UpdateInfo &info) {
    if (prompt_responder)
        return prompt_responder(info, _window());
    UpdatePromptDialog dialog(info, _window());
    UpdatePromptAnswer answer;
    answer.accepted = dialog.exec() == QDialog::Accepted;
    answer.skip_for_seven_days = dialog.skip_for_seven_days();
    return answer;
}

void UpdateController::_on_check_failed(const QString &text, bool manual) {
    _close_progress();
    // The log entry is cut to 500 characters; the box shows the full text.
    LOGGER.warning(QStringLiteral("update"), QStringLiteral("检查更新失败"), text.left(500));
    if (manual)
        show_warning(_window(), QStringLiteral("检查更新失败"),
                     text.isEmpty() ? QStringLiteral("无法连接更新服务器。") : text);
}

// Starts one download at a time; a call while _download_thread is set does nothing.
void UpdateController::install(const UpdateInfo &info) {
    if (_download_thread)
        return;
    _close_progress();
    _progress = new QProgressDialog(QStringLiteral("正在准备更新..."), QStringLiteral("取消"), 0, 100, _window());
    _progress->setWindowTitle(QStringLiteral("软件更新"));
    _progress->setWindowModality(Qt::WindowModal);
    // With these left on, setValue(100) would reset and hide the dialog before finished or failed
    // has arrived.
    _progress->setAutoClose(false);
    _progress->setAutoReset(false);
    _progress->setMinimumDuration(0);
    _progress->setValue(0);
    _progress->show();

    // Each download gets a new flag, so an earlier cancel cannot stop it. The controller, the
    // cancel connection and the worker share ownership.
    _download_cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto cancelled = _download_cancelled;
    connect(_progress, &QProgressDialog::canceled, this, [cancelled] { *cancelled = true; });

    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("update-download"));
    auto *worker = new UpdateDownloadWorker(info, cancelled);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &UpdateDownloadWorker::run);
    connect_across_threads(worker, &UpdateDownloadWorker::progress, this, &UpdateController::_on_download_progress);
    connect_across_threads(worker, &UpdateDownloadWorker::finished, this, &UpdateController::_on_download_finished);
    connect_across_threads(worker, &UpdateDownloadWorker::failed, this, &UpdateController::_on_download_failed);
    quit_thread_on(worker, &UpdateDownloadWorker::finished, thread);
    quit_thread_on(worker, &UpdateDownloadWorker::failed, thread);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &QThread::finished, this, &UpdateController::_clear_download_worker);
    _download_thread = thread;
    _download_worker = worker;
    thread->start();
}

// Progress may still arrive after the dialog was closed, hence the null check. setValue comes last
// because on a modal dialog it can process events, and _progress may be null afterwards.
void UpdateController::_on_download_progress(int percent, const QString &text) {
    if (!_progress)
        return;
    _progress->setLabelText(text);
    _progress->setValue(percent);
}

// The box blocks until the user confirms, and only then is the script launched. The launch must
// precede quitting; if it throws, the program stays open.
void UpdateController::_on_download_finished(const QString &script_path) {
    _close_progress();
    show_information(_window(), QStringLiteral("更新已下载"),
                     QStringLiteral("更新已准备完成，点击确定后软件会自动重启并打开新版本。"));
    try {
        if (launcher)
            launcher(script_path);
        else
            launch_staged_update(script_path);
    } catch (const std::exception &error) {
        show_warning(_window(), QStringLiteral("启动更新失败"), error_text(error));
        return;
    }
    if (quit_program)
        quit_program();
    else
        _quit_after_launch();
}

void UpdateController::_quit_after_launch() {
    // The window's own close runs the orderly shutdown; the script waits for this process to end, so
    // after a grace period the process ends whatever is still running.
    QPointer<QWidget> window(_window());
    // Both timers hang on qApp, not on this controller, so they still fire after closing the
    // window has deleted it.
    QTimer::singleShot(100, qApp, [window] {
        if (window)
            window->close();
        else
            QCoreApplication::quit();
    });
    // Counted from the same moment as the 100 ms timer, so the shutdown gets about 1400 ms. _Exit
    // runs no destructors or atexit handlers: whatever must be saved has to be written by then.
    QTimer::singleShot(1500, qApp, [] { std::_Exit(0); });
}

// There is no `manual` here: a failed download is reported even when an automatic check led to it.
void UpdateController::_on_download_failed(const QString &text) {
    _close_progress();
    LOGGER.warning(QStringLiteral("update"), QStringLiteral("下载更新失败"), text.left(500));
    show_warning(_window(), QStringLiteral("更新失败"), text.isEmpty() ? QStringLiteral("下载更新失败。") : text);
}

void UpdateController::_close_progress() {
    // The member is cleared before close(), so code that runs during the close already finds no
    // dialog. A second call does nothing.
    QPointer<QProgressDialog> dialog = _progress;
    _progress = nullptr;
    if (!dialog)
        return;
    // Closing a QProgressDialog emits canceled, which sets the flag of the download it belongs to.
    // That has no effect once the worker has reported, but calling this during a download would
    // cancel it.
    dialog->close();
    dialog->deleteLater();
}

// A null _check_thread is what lets the next check() start.
void UpdateController::_clear_check_worker() {
    _check_thread = nullptr;
    _check_worker = nullptr;
}

// Until this has run, install() returns at once, so a retry after a failure has to wait for the
// old thread to finish.
void UpdateController::_clear_download_worker() {
    _download_thread = nullptr;
    _download_worker = nullptr;
}
