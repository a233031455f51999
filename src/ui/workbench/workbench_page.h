#pragma once

#include "accounts/dialog_row.h"
#include "accounts/message_row.h"
#include "accounts/profile_records.h"
#include "accounts/proxy_row.h"
#include "services/review_sender.h"
#include "ui/workbench/dialog_list_rows.h"
#include "core/async/cancel_token.h"
#include "core/async/op_context.h"
#include "ui/workbench/account_controller.h"
#include "ui/workbench/chat_context.h"
#include "ui/workbench/open_dialog_controller.h"
#include "ui/workbench/operation_runner.h"
#include "ui/workbench/workbench_timing.h"
#include "ui/workbench/workbench_widgets.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QSet>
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

class AccountMatrixCard;
class AccountOperations;
class AppEventBus;
class AvatarLabel;
class ChatStore;
class ComposerController;
class ChatWallpaper;
class DBWriter;
class DialogActionsController;
class DialogListController;
class LiveUpdateController;
class DialogListView;
class DialogService;
class MessageService;
class GentlePageList;
class MessageListView;
class QListWidgetItem;
class ReviewListView;
class ReviewPanelController;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class WorkbenchSplitter;
class ListenerService;
class OperationDispatcher;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
struct AccountRecord;
struct RuntimeFlag;
struct TemplateRecord;
class SessionManager;
class Storage;

// The workbench: a chat client over all workbench accounts at once. The page composes and lays
// out: the operation runner, the chat state and the chat store it creates first, then the
// controllers over them (accounts, the open dialog, the dialog list, the review panel), each wired
// to the widgets it drives. Every asynchronous action goes through _submit_operation, every
// database call through _db_call. GUI thread.
class WorkbenchPage : public QWidget {
    Q_OBJECT
public:
    // What the page runs: called with the operation's context when it starts.
    using Operation = OperationRunner::Operation;
    using ProxyChoicesProvider = std::function<QList<ProxyRow>()>;
    // Fetches an account's dialogs for a dialog sync (the dialog service's listing unless replaced).
    using DialogFetcher = std::function<QCoro::Task<QList<DialogRow>>(QString session_name, OpContext ctx)>;

    // Where failures of an operation are told.
    static constexpr const char *SINK_CHAT = OperationRunner::SINK_CHAT;
    static constexpr const char *SINK_REVIEW = OperationRunner::SINK_REVIEW;
    static constexpr const char *SINK_SILENT = OperationRunner::SINK_SILENT;

    WorkbenchPage(std::shared_ptr<Storage> storage, SessionManager *session_manager,
                  ProxyChoicesProvider proxy_choices_provider, ListenerService *listener_service = nullptr,
                  AppEventBus *event_bus = nullptr, QWidget *parent = nullptr);
    ~WorkbenchPage() override;

    // Shown or hidden by the main window: inactive, the periodic timers stop and soft background work
    // is cancelled.
    void set_page_active(bool active);
    bool is_page_active() const { return _page_active; }

    // ---- Accounts and selection (the account controller's) ----
    AccountController &accounts() const { return *_accounts; }
    // The batch operations of the matrix toolbar and the account card.
    AccountOperations &account_operations() const { return *_account_operations; }
    void reload_accounts();
    void select_account_by_index(int index);
    void select_account(const QString &session_name, bool auto_open_first = false);
    void activate_matrix_account_one();
    QVariantMap current_account_summary() const;
    AccountMatrixModel *matrix_model() const;
    // The text the message area shows while no message list is rendered.
    QString message_area_text() const;
    // Replaces the inspection of an account's health (tests, the demo world).
    void set_account_inspector(AccountController::AccountInspector inspector);
    void _refresh_templates();
    void _show_templates(const QList<TemplateRecord> &templates);

    // ---- The open dialog (the open-dialog controller's) ----
    OpenDialogController &open_dialogs() const { return *_open_dialogs; }
    using HistoryRequest = OpenDialogController::HistoryRequest;
    using HistoryLoad = OpenDialogController::HistoryLoad;
    using HistoryFetcher = OpenDialogController::HistoryFetcher;
    static inline const QString CACHED_HISTORY_TEXT = OpenDialogController::CACHED_HISTORY_TEXT;
    static inline const QString LOADING_HISTORY_TEXT = OpenDialogController::LOADING_HISTORY_TEXT;
    static inline const QString UNTITLED_DIALOG_TEXT = ChatContext::UNTITLED_DIALOG_TEXT;
    void open_dialog(const DialogListRow &row, bool automatic = false);
    quint64 open_dialog_item(const DialogListRow &row);
    void request_search_current_dialog();
    void on_message_list_item_clicked(QListWidgetItem *item);
    void schedule_history_prefetch(const QString &session, quint64 request_id, const QList<DialogListRow> &rows);
    MessageListView *message_view() const { return _message_view; }
    // The composer, the message menu and the files dropped on the message list.
    ComposerController &composer() const { return *_composer; }

    // On close: every operation is cancelled and no new one starts, so nothing reconnects an account
    // while the window disconnects them.
    void stop_all_operations();
    bool is_stopped() const { return _runner->is_stopped(); }

    // Lets every database write queued so far land; the main window awaits it on close.
    QCoro::Task<bool> stop_db_writer(double timeout = 5.0);

    // ---- Operation machinery (the runner's, under the names the page's parts use) ----
    OperationRunner &runner() const { return *_runner; }
    ChatContext &chat() const { return *_chat; }
    ChatStore &store() const { return *_store; }
    quint64 _submit_operation(Operation operation, QString action, QString dedupe_key = {},
                              QString replace_key = {}, double timeout = workbench_timing::OPERATION_TIMEOUT_S,
                              bool serial = true, QString status_sink = QStringLiteral("review"),
                              bool foreground = false, QString priority = {}) {
        return _runner->submit(std::move(operation), std::move(action), std::move(dedupe_key),
                               std::move(replace_key), timeout, serial, std::move(status_sink), foreground,
                               std::move(priority));
    }
    // Runs the named Storage operation on the page's database writer thread.
    QCoro::Task<QVariant> _db_call(QString method, QVariantList args = {},
                                   double timeout = workbench_timing::DB_CALL_TIMEOUT_S, CancelToken token = {});
    // Queues a write and returns at once.
    void _db_call_nowait(QString method, QVariantList args = {});
    void _cancel_soft_background_tasks() { _runner->cancel_soft_background_tasks(); }
    void _protect_interaction(int ms = workbench_timing::INTERACTION_DEFAULT_MS) { _runner->protect_interaction(ms); }
    bool _is_interaction_busy() const { return _runner->is_interaction_busy(); }
    quint64 _set_busy_dialog(const QString &title, const QString &text, int current = 0, int total = 0,
                             bool cancelable = false, std::function<void()> cancel_callback = {},
                             const QString &confirm_text = OperationRunner::DEFAULT_CANCEL_CONFIRM,
                             CancelToken owner = {}) {
        return _runner->set_busy(title, text, current, total, cancelable, std::move(cancel_callback), confirm_text,
                                 std::move(owner));
    }
    void _update_busy_dialog(int current, int total, const QString &text = {}) {
        _runner->update_busy(current, total, text);
    }
    bool _perf_log(const QString &phase, const QString &action, double started_at,
                   const std::vector<std::pair<QString, QVariant>> &extra = {}) {
        return _runner->perf_log(phase, action, started_at, extra);
    }
    QString _perf_context() const;
    static double monotonic_seconds() { return OperationRunner::monotonic_seconds(); }
    static QString _user_error(std::exception_ptr error, const QString &fallback = {}) {
        return OperationRunner::user_error(std::move(error), fallback);
    }

    // The five periodic timers (the main window stops them on close).
    QList<QTimer *> timers() const;

    // ---- Widgets, timers and services ----
    const WorkbenchWidgets &ui() const { return _ui; }
    QTimer *heartbeat_timer() const { return _heartbeat_timer; }
    QTimer *presence_timer() const { return _presence_timer; }
    QTimer *blink_timer() const { return _blink_timer; }
    QTimer *review_refresh_timer() const { return _review_refresh_timer; }
    MessageService *message_service() const { return _message_service.get(); }
    SessionManager *session_manager() const { return _session_manager; }
    DialogService *dialog_service() const { return _dialog_service.get(); }
    DBWriter *db_writer() const { return _db_writer.get(); }
    const std::shared_ptr<OperationDispatcher> &dispatcher() const { return _dispatcher; }
    AppEventBus *event_bus() const;
    // The selected account, as the chat state holds it.
    const QString &current_session() const { return _chat->session(); }
    qint64 current_peer_id() const { return _chat->peer_id(); }
    const QString &current_peer_ref() const { return _chat->peer_ref(); }
    // Replaces where a dialog sync fetches an account's dialogs (tests, the benchmark).
    void set_dialog_fetcher(DialogFetcher fetcher) { _dialog_fetcher = std::move(fetcher); }

    // ---- Dialog list (workbench_page_dialogs.cpp) ----
    // The selected account's dialogs: the rows, the filter and the reloads are the controller's; the
    // view shows its model inside dialog_list_frame.
    DialogListController *dialog_list() const { return _dialog_list; }
    // Remembers `rows` as the cached dialogs of `session_name` (shown at once on the next switch).
    void cache_dialogs(const QString &session_name, const QList<DialogRow> &rows);
    // The same for rows already decorated: their pinned, muted and hidden marks are kept.
    void _cache_list_rows(const QString &session_name, const QList<DialogListRow> &rows);
    // The account's cached dialogs: the page's cache, else the dialog service's last list.
    QList<DialogListRow> cached_dialogs(const QString &session_name) const;
    // The dialog sync: fetches the account's dialogs and shows them unless the account or the
    // request moved on meanwhile (the controller's reload, run as the operation `ctx`).
    QCoro::Task<void> reload_dialogs(QString expected_session, quint64 request_id, bool auto_open_first,
                                     bool foreground, OpContext ctx);
    // Drops what the services keep of the account (dialogs, every history in memory and persisted,
    // the inspection cache), then tells account_caches_dropped.
    void _drop_account_caches(const QString &session_name);
    // Shows `rows` as the selected account's dialogs (an empty list clears the previous account's).
    void _show_dialog_rows(const QList<DialogListRow> &rows);
    // ---- Live updates, dialog search and dialog actions (workbench_page_live.cpp) ----
    LiveUpdateController *live_updates() const { return _live; }
    DialogActionsController *dialog_actions() const { return _dialog_actions; }
    // Binds the live handlers to the account's connected pool client, when it has one.
    void _bind_live_updates(const QString &session_name);
    // ---- Review panel and review sending (workbench_page_review.cpp) ----
    // The panel's logic over `review_list`, the bucket and template selectors and the hint; the
    // sender of approved items.
    ReviewPanelController *review_controller() const { return _review_controller.get(); }
    ReviewSender *review_sender() const { return _review_sender.get(); }
    void on_listener_captured(const QVariantMap &payload);
    void refresh_review_panel(bool defer_if_busy = false);
    quint64 approve_review_item(qint64 item_id);
    quint64 reject_review_item(qint64 item_id);
    // The template selector's current template id, 0 when none is selected.
    qint64 selected_template_id() const;
    // The occupied orbs in slot order, each session once, with the status each shows.
    QList<SendingAccount> _review_matrix_accounts() const;
    // A review send succeeded: its message joins the account's history (memory and database, once),
    // the dialog preview follows, the chat view is told, and two refreshes fetch what Telegram has.
    void _remember_review_sent(const SentReview &sent);

Q_SIGNALS:
    // A dialog became the open one (the dialog list marks it read and selected).
    void dialog_opened(const QString &session_name, const DialogListRow &row);
    // A reload of the accounts has reached the matrix.
    void accounts_reloaded();
    // The selected account's summary, or an empty map when none is selected.
    void account_summary_changed(const QVariantMap &summary);
    // The dialog list was given new rows (dialog_list()->filtered_rows()).
    void dialog_rows_changed();
    // Rows of one dialog's history changed outside the chat view (a review send, a live update);
    // the chat view draws them again when that dialog is open.
    void history_rows_changed(const QString &session_name, const QString &peer_id);
    // Every cache of the account was dropped (after a mute, a wipe): views holding its rows forget them.
    void account_caches_dropped(const QString &session_name);

private:
    void _build_review_wiring();
    void _build_live_updates();
    void _build_dialog_actions();
    void _review_dialog_preview(const SentReview &sent, const QString &peer_key, qint64 peer_id,
                                const MessageRow &row);
    void _schedule_review_sent_refresh(const QString &session_name, const QString &peer_key, qint64 peer_id);
    static QCoro::Task<void> _load_templates(QPointer<WorkbenchPage> self, quint64 request);
    static QCoro::Task<void> _merge_review_sent_row(QPointer<WorkbenchPage> self, SentReview sent,
                                                    QString peer_key, qint64 peer_id);
    static QCoro::Task<void> _review_sent_refresh(QPointer<WorkbenchPage> self, QString session_name,
                                                  QString peer_key, qint64 peer_id, OpContext ctx);
    void _build_matrix_card(QWidget *host);
    // The controller, and the view in dialog_list_frame (built with the left column).
    void _build_dialog_list();
    QWidget *_build_left_panel();
    QWidget *_build_chat_panel();
    QWidget *_build_review_panel();
    void _show_message_area_text(const QString &text);
    // The chat header of the selected account while no dialog is open.
    void _show_idle_account(const QString &session, const QString &subtitle);
    void _build_accounts();
    // The batch account operations, wired to the toolbar, the card buttons and the page's views
    // (workbench_page_accounts.cpp).
    void _build_account_operations();
    static QCoro::Task<void> _hide_dialogs(QPointer<WorkbenchPage> self, QString session_name, QList<qint64> peers);
    void _build_open_dialog();
    void _build_composer();
    // A send went out: the dialog's row shows it as the last message.
    void _show_sent_in_dialog_list(const QString &session, const QString &reference, qint64 peer_id,
                                   const QString &preview, const QDateTime &date);
    void _build_message_area(QWidget *wallpaper);
    void _wire_chat_view();
    void _build_ui();
    QFrame *_build_header_task_frame();
    void _create_timers();

    std::shared_ptr<Storage> _storage;
    SessionManager *_session_manager = nullptr;
    ProxyChoicesProvider _proxy_choices_provider;
    QPointer<ListenerService> _listener_service;
    QPointer<AppEventBus> _event_bus;
    std::shared_ptr<OperationDispatcher> _dispatcher;
    std::unique_ptr<DBWriter> _db_writer;
    // The chat services every dialog and message action of the page goes through; they use the
    // page's dispatcher and database writer, so they are declared (and destroyed) after them.
    std::unique_ptr<DialogService> _dialog_service;
    std::unique_ptr<MessageService> _message_service;
    DialogFetcher _dialog_fetcher;

    WorkbenchWidgets _ui;
    MessageListView *_message_view = nullptr;
    DialogListController *_dialog_list = nullptr;
    // The main window stops them on close (timers()).
    QTimer *_heartbeat_timer = nullptr;
    QTimer *_presence_timer = nullptr;
    QTimer *_blink_timer = nullptr;
    QTimer *_review_refresh_timer = nullptr;
    // The review panel's logic and the sender of approved items; the sender is declared first so the
    // panel, which holds it, goes first.
    std::unique_ptr<ReviewSender> _review_sender;
    std::unique_ptr<ReviewPanelController> _review_controller;
    quint64 _templates_request = 0;

    // The chat state, the store and the operation machinery: children of the page, created first.
    OperationRunner *_runner = nullptr;
    ChatContext *_chat = nullptr;
    ChatStore *_store = nullptr;
    AccountController *_accounts = nullptr;
    AccountOperations *_account_operations = nullptr;
    OpenDialogController *_open_dialogs = nullptr;
    ComposerController *_composer = nullptr;
    LiveUpdateController *_live = nullptr;
    DialogActionsController *_dialog_actions = nullptr;
    bool _page_active = true;
};
