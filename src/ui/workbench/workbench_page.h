#pragma once

#include "accounts/proxy_row.h"
#include "core/async/async_mutex.h"
#include "core/async/cancel_token.h"
#include "core/async/op_context.h"
#include "ui/workbench/workbench_timing.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class AppEventBus;
class DBWriter;
class ListenerService;
class OperationDispatcher;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class SessionManager;
class Storage;

// The workbench: a chat client over all workbench accounts at once. This class coordinates; its
// operations live in workbench_page_*.cpp by concern. Every asynchronous action of the page goes
// through _submit_operation, every database call through _db_call.
// GUI thread.
class WorkbenchPage : public QWidget {
    Q_OBJECT
public:
    // What the page runs: called with the operation's context when it starts.
    using Operation = std::function<QCoro::Task<void>(OpContext)>;
    using ProxyChoicesProvider = std::function<QList<ProxyRow>()>;

    // One live submitted operation, tagged with its keys.
    struct OperationTask {
        quint64 id = 0;
        QString action;
        QString dedupe_key;
        QString replace_key;
        CancelToken token;      // cancels the whole submission (waits included)
        CancelToken run_token;  // the running operation's own token, once it has started
        bool started = false;
    };

    // Where failures of an operation are told.
    static constexpr const char *SINK_CHAT = "chat";
    static constexpr const char *SINK_REVIEW = "review";
    static constexpr const char *SINK_SILENT = "silent";

    WorkbenchPage(std::shared_ptr<Storage> storage, SessionManager *session_manager,
                  ProxyChoicesProvider proxy_choices_provider, ListenerService *listener_service = nullptr,
                  AppEventBus *event_bus = nullptr, QWidget *parent = nullptr);
    ~WorkbenchPage() override;

    // Shown or hidden by the main window: inactive, the periodic timers stop and soft background work
    // is cancelled.
    void set_page_active(bool active);
    bool is_page_active() const { return _page_active; }

    // Lets every database write queued so far land; the main window awaits it on close.
    QCoro::Task<bool> stop_db_writer(double timeout = 5.0);

    // ---- Operation machinery ----
    // Starts `operation` on the next loop turn and returns at once (see the .cpp for the rules).
    // Returns the task's id, 0 when the submission was dropped as a duplicate.
    quint64 _submit_operation(Operation operation, QString action, QString dedupe_key = {},
                           QString replace_key = {}, double timeout = workbench_timing::OPERATION_TIMEOUT_S,
                           bool serial = true, QString status_sink = QStringLiteral("review"),
                           bool foreground = false, QString priority = {});
    // Runs the named Storage operation on the page's database writer thread.
    QCoro::Task<QVariant> _db_call(QString method, QVariantList args = {},
                                   double timeout = workbench_timing::DB_CALL_TIMEOUT_S, CancelToken token = {});
    // Queues a write and returns at once.
    void _db_call_nowait(QString method, QVariantList args = {});
    void _cancel_soft_background_tasks();
    static bool is_soft_key(const QString &key);

    void _protect_interaction(int ms = workbench_timing::INTERACTION_DEFAULT_MS);
    bool _is_interaction_busy() const;

    // ---- Busy indicator ----
    // The indicator belongs to one operation: that operation's end closes it, nobody else's. An
    // operation that opens it passes its context's token as `owner`; a request that opens it before
    // submitting hands the returned ticket and the submitted task's id to _assign_busy_owner. Without
    // an owner only an explicit close ends it.
    quint64 _set_busy_dialog(const QString &title, const QString &text, int current = 0, int total = 0,
                          bool cancelable = false, std::function<void()> cancel_callback = {},
                          const QString &confirm_text = DEFAULT_CANCEL_CONFIRM, CancelToken owner = {});
    void _update_busy_dialog(int current, int total, const QString &text = {});
    void _assign_busy_owner(quint64 ticket, quint64 task_id);
    // Without a ticket: closes whatever is shown. With the ticket of _set_busy_dialog: closes only
    // when no newer indicator replaced it (a replaced operation must not close its successor's).
    void _close_busy_dialog(std::optional<quint64> ticket = std::nullopt);
    void _set_inline_task_state(const QString &text, int current = 0, int total = 0, bool cancelable = false,
                                std::function<void()> cancel_callback = {},
                                const QString &cancel_confirm_text = DEFAULT_CANCEL_CONFIRM);
    void _clear_inline_task_state();
    void _request_header_task_cancel();

    // ---- Stall detection and performance log ----
    void _heartbeat_ui_thread();
    QString _perf_context() const;
    // `started_at` in monotonic seconds (monotonic_seconds()). Fields with a null value are left out.
    // True when an entry was written.
    bool _perf_log(const QString &phase, const QString &action, double started_at,
                   const std::vector<std::pair<QString, QVariant>> &extra = {});
    static double monotonic_seconds();

    static QString _user_error(std::exception_ptr error, const QString &fallback = {});

    static inline const QString DEFAULT_CANCEL_CONFIRM = QStringLiteral("确认取消当前任务吗？");
    static inline const QStringList SOFT_KEYS = {
        QStringLiteral("chat-identity"),      QStringLiteral("reload-dialogs"),
        QStringLiteral("review-refresh"),     QStringLiteral("switch-session"),
        QStringLiteral("presence-refresh"),   QStringLiteral("sync-read-status"),
        QStringLiteral("account-heartbeat"),  QStringLiteral("reload-after-read"),
        QStringLiteral("initial-account-refresh"), QStringLiteral("refresh-current-account")};
    static inline const QStringList SOFT_KEY_PREFIXES = {
        QStringLiteral("account-summary:"), QStringLiteral("review-sent-refresh:"),
        QStringLiteral("history-prefetch:"), QStringLiteral("warm:")};

    // ---- State (public for the page's parts and tests) ----
    std::shared_ptr<Storage> storage;
    SessionManager *session_manager = nullptr;
    ProxyChoicesProvider proxy_choices_provider;
    QPointer<ListenerService> listener_service;
    QPointer<AppEventBus> event_bus;
    std::shared_ptr<OperationDispatcher> dispatcher;
    std::unique_ptr<DBWriter> db_writer;

    QString current_session;
    qint64 current_peer_id = 0;
    QString _ui_action = QStringLiteral("idle");
    int _dialog_row_count = 0;
    int _filtered_row_count = 0;
    int _message_item_count = 0;

    std::map<quint64, std::shared_ptr<OperationTask>> _task_refs;
    std::shared_ptr<AsyncMutex> _serial_lock;
    QHash<QString, quint64> _replace_tokens;
    QHash<QString, std::shared_ptr<OperationTask>> _replace_tasks;
    double _interaction_busy_until = 0.0;
    double _ui_last_pulse = 0.0;
    double _last_ui_stall_warning_at = -1e9;
    std::function<void()> _header_task_cancel_callback;
    QString _header_task_cancel_confirm_text = DEFAULT_CANCEL_CONFIRM;
    quint64 _busy_owner = 0;   // id of the operation whose indicator is shown; 0: none or unowned
    quint64 _busy_ticket = 0;  // raised by every _set_busy_dialog
    bool _cancel_clear_alerts = false;
    bool _cancel_batch_bidirectional = false;

    // ---- Widgets of the machinery ----
    QLabel *chat_subtitle = nullptr;
    QLabel *review_statusbar = nullptr;
    QFrame *header_task_frame = nullptr;
    QLabel *header_task_label = nullptr;
    QPushButton *header_task_cancel_btn = nullptr;
    QProgressBar *header_task_progress = nullptr;

    // ---- Timers (the main window stops them on close) ----
    QTimer *heartbeat_timer = nullptr;
    QTimer *presence_timer = nullptr;
    QTimer *blink_timer = nullptr;
    QTimer *_review_refresh_timer = nullptr;
    QTimer *_ui_stall_timer = nullptr;

private:
    friend struct OperationInvoker;
    void _build_ui();
    QFrame *_build_header_task_frame();
    void _create_timers();
    void _start_submission(std::shared_ptr<OperationTask> task, Operation operation, double timeout, bool serial,
                           QString status_sink, bool foreground, QString priority, quint64 token);
    void _forget_task(const std::shared_ptr<OperationTask> &task);
    void _complete_operation(std::shared_ptr<OperationTask> task, QString status_sink,
                             std::exception_ptr error, bool timed_out, bool cancelled);
    void _report(const QString &status_sink, const QString &text);
    quint64 _task_id_of(const CancelToken &token) const;
    bool _is_superseded(const QString &replace_key, quint64 token) const;
    static QCoro::Task<void> _run_submission(QPointer<WorkbenchPage> page, std::shared_ptr<OperationTask> task,
                                             Operation operation, QString lane, double timeout, bool latest,
                                             bool use_global, QString priority, bool serial,
                                             QString status_sink, quint64 token);

    bool _page_active = true;
    bool _destroying = false;
    quint64 _next_task_id = 0;
};
