#pragma once

#include "core/async/async_mutex.h"
#include "core/async/cancel_token.h"
#include "core/async/op_context.h"
#include "ui/workbench/workbench_timing.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class OperationDispatcher;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

// The workbench's operation machinery: every asynchronous action goes through submit (duplicate
// suppression, latest-wins replacement, serial lock, lanes, priorities, time limits, the reporting
// of failures). Beside it the soft-task cancellation, the interaction protection window, the busy
// indicator and who owns it, the stall detector of the GUI thread and the performance log.
// GUI thread.
class OperationRunner : public QObject {
    Q_OBJECT
public:
    // What the runner runs: called with the operation's context when it starts.
    using Operation = std::function<QCoro::Task<void>(OpContext)>;

    // One live submitted operation, tagged with its keys.
    struct OperationTask {
        quint64 id = 0;
        QString action;
        QString dedupe_key;
        QString replace_key;
        CancelToken token;      // cancels the whole submission (waits included)
        CancelToken run_token;  // the running operation's own token, once it has started
        bool started = false;
        double timeout = 0.0;  // the time limit it was submitted with (0: none)
    };
    using Tasks = std::map<quint64, std::shared_ptr<OperationTask>>;

    // Where failures of an operation are told.
    static constexpr const char *SINK_CHAT = "chat";
    static constexpr const char *SINK_REVIEW = "review";
    static constexpr const char *SINK_SILENT = "silent";

    static inline const QString DEFAULT_CANCEL_CONFIRM = QStringLiteral("确认取消当前任务吗？");
    static inline const QStringList SOFT_KEYS = {
        QStringLiteral("chat-identity"),           QStringLiteral("reload-dialogs"),
        QStringLiteral("review-refresh"),          QStringLiteral("switch-session"),
        QStringLiteral("presence-refresh"),        QStringLiteral("sync-read-status"),
        QStringLiteral("account-heartbeat"),       QStringLiteral("reload-after-read"),
        QStringLiteral("initial-account-refresh"), QStringLiteral("refresh-current-account")};
    static inline const QStringList SOFT_KEY_PREFIXES = {
        QStringLiteral("account-summary:"), QStringLiteral("review-sent-refresh:"),
        QStringLiteral("history-prefetch:"), QStringLiteral("warm:")};

    explicit OperationRunner(std::shared_ptr<OperationDispatcher> dispatcher, QObject *parent = nullptr);
    ~OperationRunner() override;

    // The labels failures are told on and the header task frame the busy indicator uses; set once
    // the page's layout is built.
    void set_status_sinks(QLabel *chat_status, QLabel *review_status);
    void attach_indicator(QFrame *frame, QLabel *label, QProgressBar *progress, QPushButton *cancel_button);
    // What the performance log and the stall warning add about the page's state.
    void set_context_provider(std::function<QString()> provider) { _context_provider = std::move(provider); }

    // ---- Submission ----
    // Starts `operation` on the next loop turn and returns at once. Returns the task's id, 0 when
    // the submission was dropped (a duplicate, no event loop, or the runner stopped).
    quint64 submit(Operation operation, QString action, QString dedupe_key = {}, QString replace_key = {},
                   double timeout = workbench_timing::OPERATION_TIMEOUT_S, bool serial = true,
                   QString status_sink = QString::fromLatin1(SINK_REVIEW), bool foreground = false,
                   QString priority = {});
    // Every running task is cancelled and no new one starts.
    void stop_all();
    // The same as the owner goes: completions are no longer told either.
    void shut_down();
    bool is_stopped() const { return _stopped; }
    // The tasks not yet completed.
    const Tasks &tasks() const { return _tasks; }
    bool is_idle() const { return _tasks.empty(); }
    bool has_replace_tasks() const { return !_replace_tasks.isEmpty(); }
    // A submission under `replace_key` is waiting or running.
    bool has_replace_task(const QString &replace_key) const { return _replace_tasks.contains(replace_key); }
    quint64 task_id_of(const CancelToken &token) const;

    // ---- Soft background work ----
    static bool is_soft_key(const QString &key);
    void cancel_soft_background_tasks();

    // ---- Interaction protection ----
    // The window only ever grows: the later of its end and now + ms.
    void protect_interaction(int ms = workbench_timing::INTERACTION_DEFAULT_MS);
    bool is_interaction_busy() const;
    double interaction_busy_until() const { return _interaction_busy_until; }
    // Closes the window now (the operator is done).
    void end_interaction_window() { _interaction_busy_until = 0.0; }

    // ---- Busy indicator ----
    // The indicator belongs to one operation: that operation's end closes it, nobody else's. An
    // operation that opens it passes its context's token as `owner`; a request that opens it before
    // submitting hands the returned ticket and the submitted task's id to assign_busy_owner. Without
    // an owner only an explicit close ends it.
    quint64 set_busy(const QString &title, const QString &text, int current = 0, int total = 0,
                     bool cancelable = false, std::function<void()> cancel_callback = {},
                     const QString &confirm_text = DEFAULT_CANCEL_CONFIRM, CancelToken owner = {});
    void update_busy(int current, int total, const QString &text = {});
    void assign_busy_owner(quint64 ticket, quint64 task_id);
    // Without a ticket: closes whatever is shown. With the ticket of set_busy: closes only when no
    // newer indicator replaced it (a replaced operation must not close its successor's).
    void close_busy(std::optional<quint64> ticket = std::nullopt);
    void set_inline_task_state(const QString &text, int current = 0, int total = 0, bool cancelable = false,
                               std::function<void()> cancel_callback = {},
                               const QString &cancel_confirm_text = DEFAULT_CANCEL_CONFIRM);
    void clear_inline_task_state();
    // Shows `text` in the review status line.
    void report_review_status(const QString &text) { _report(QString::fromLatin1(SINK_REVIEW), text); }
    // The cancel button: asks, then runs the offered cancel action.
    void request_header_task_cancel();
    // The cancel requests of the two cancellable batch account operations; reset by close_busy.
    bool cancel_clear_alerts() const { return _cancel_clear_alerts; }
    void set_cancel_clear_alerts(bool requested) { _cancel_clear_alerts = requested; }
    bool cancel_batch_bidirectional() const { return _cancel_batch_bidirectional; }
    void set_cancel_batch_bidirectional(bool requested) { _cancel_batch_bidirectional = requested; }

    // ---- Stall detection and performance log ----
    QTimer *stall_timer() const { return _stall_timer; }
    void heartbeat_ui_thread();
    // Time spent hidden is no stall: the next tick measures from now.
    void reset_stall_baseline();
    QString perf_context() const;
    // `started_at` in monotonic seconds. Phase "ui" entries under the threshold are dropped; fields
    // with a null value are left out. True when an entry was written.
    bool perf_log(const QString &phase, const QString &action, double started_at,
                  const std::vector<std::pair<QString, QVariant>> &extra = {});
    static double monotonic_seconds();

    static QString user_error(std::exception_ptr error, const QString &fallback = {});

protected:
    // The task label shrinks with the chat header: its text is elided to fit, never cut off.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _show_task_text();
    friend struct OperationInvoker;
    void _start_submission(std::shared_ptr<OperationTask> task, Operation operation, double timeout,
                           bool serial, QString status_sink, bool foreground, QString priority,
                           quint64 token);
    void _forget_task(const std::shared_ptr<OperationTask> &task);
    void _complete_operation(std::shared_ptr<OperationTask> task, QString status_sink,
                             std::exception_ptr error, bool timed_out, bool cancelled);
    void _report(const QString &status_sink, const QString &text);
    bool _is_superseded(const QString &replace_key, quint64 token) const;
    static QCoro::Task<void> _run_submission(QPointer<OperationRunner> runner,
                                             std::shared_ptr<OperationTask> task, Operation operation,
                                             QString lane, double timeout, bool latest, bool use_global,
                                             QString priority, bool serial, QString status_sink,
                                             quint64 token);

    std::shared_ptr<OperationDispatcher> _dispatcher;
    Tasks _tasks;
    std::shared_ptr<AsyncMutex> _serial_lock;
    QHash<QString, quint64> _replace_tokens;
    QHash<QString, std::shared_ptr<OperationTask>> _replace_tasks;
    quint64 _next_task_id = 0;
    bool _stopped = false;
    bool _destroying = false;

    double _interaction_busy_until = 0.0;

    QPointer<QLabel> _chat_status;
    QPointer<QLabel> _review_status;
    QPointer<QFrame> _frame;
    QPointer<QLabel> _label;
    QString _task_text;  // what the task label says in full (its tooltip)
    QPointer<QProgressBar> _progress;
    QPointer<QPushButton> _cancel_button;
    std::function<void()> _header_task_cancel_callback;
    QString _header_task_cancel_confirm_text = DEFAULT_CANCEL_CONFIRM;
    quint64 _busy_owner = 0;   // id of the operation whose indicator is shown; 0: none or unowned
    quint64 _busy_ticket = 0;  // raised by every set_busy
    bool _cancel_clear_alerts = false;
    bool _cancel_batch_bidirectional = false;

    QTimer *_stall_timer = nullptr;
    double _ui_last_pulse = 0.0;
    double _last_ui_stall_warning_at = -1e9;
    std::function<QString()> _context_provider;
};
