#pragma once

#include "updater/update_manifest.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QProgressDialog;
class QThread;
class QWidget;

// Runs the manifest check on its own thread. Lives on that thread.
class UpdateCheckWorker : public QObject {
    Q_OBJECT
public:
    void run();

Q_SIGNALS:
    // `has_update` false: no newer version. `skip_prompt`: the operator asked not to be prompted
    // for this version (read here, off the GUI thread).
    void finished(bool has_update, const UpdateInfo &info, bool skip_prompt);
    void failed(const QString &text);
};

// Downloads and stages an update on its own thread. Lives on that thread; the cancellation flag is
// shared with the controller, which may set it from the GUI thread at any time.
class UpdateDownloadWorker : public QObject {
    Q_OBJECT
public:
    UpdateDownloadWorker(UpdateInfo info, std::shared_ptr<std::atomic<bool>> cancelled);
    void run();
    void cancel() { *_cancelled = true; }

Q_SIGNALS:
    void progress(int percent, const QString &text);
    void finished(const QString &script_path);
    void failed(const QString &text);

private:
    UpdateInfo _info;
    std::shared_ptr<std::atomic<bool>> _cancelled;
};

struct UpdatePromptAnswer {
    bool accepted = false;
    bool skip_for_seven_days = false;
};

// The visible side of updating: checks, the offer, the download's progress and the hand-over to the
// apply script. Parented to the main window. GUI thread.
//
// The worker threads have no parent: they finish and delete themselves even when the window (and
// this controller) is gone first, and a download still running is cancelled then.
class UpdateController : public QObject {
    Q_OBJECT
public:
    explicit UpdateController(QWidget *parent_window);
    ~UpdateController() override;

    void check(bool manual = false);
    void install(const UpdateInfo &info);

    // Seams (tests): the offer, the launch of the apply script, and ending the program after it.
    std::function<UpdatePromptAnswer(const UpdateInfo &, QWidget *)> prompt_responder;
    std::function<void(const QString &)> launcher;
    std::function<void()> quit_program;

    QPointer<QThread> _check_thread;
    QPointer<UpdateCheckWorker> _check_worker;
    QPointer<QThread> _download_thread;
    QPointer<UpdateDownloadWorker> _download_worker;
    QPointer<QProgressDialog> _progress;

    void _on_check_finished(const std::optional<UpdateInfo> &info, bool skip_prompt, bool manual);
    void _on_check_failed(const QString &text, bool manual);
    void _on_download_progress(int percent, const QString &text);
    void _on_download_finished(const QString &script_path);
    void _on_download_failed(const QString &text);
    void _close_progress();
    void _clear_check_worker();
    void _clear_download_worker();

private:
    QWidget *_window() const;
    UpdatePromptAnswer _prompt(const UpdateInfo &info);
    void _quit_after_launch();

    std::shared_ptr<std::atomic<bool>> _download_cancelled;
};
