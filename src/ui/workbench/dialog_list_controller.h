#pragma once

#include "core/async/op_context.h"
#include "ui/workbench/dialog_list_rows.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class ChatContext;
class ChatStore;
class OperationRunner;
class DialogListModel;
class QTimer;

// One dialog listing asked of the dialog service.
struct DialogFetchRequest {
    QString session_name;
    int limit = 60;
    bool refresh = true;
    QString lane_key;                    // empty: the service's own lane
    std::function<bool()> should_cancel;  // true: the listing is no longer wanted
    bool foreground = true;
    OpContext ctx;                        // the reload's operation: its priority and cancel token
};

// Where the dialog list reads what it does not keep itself. Every member may be left empty: fetches
// and loads then give empty lists, the alert auto-open declines, the idle subtitle is the fallback.
struct DialogListHooks {
    // ---- Data (GUI thread; the work itself runs elsewhere) ----
    std::function<QCoro::Task<QList<DialogRow>>(DialogFetchRequest)> fetch_dialogs;
    // The account's stored dialog preferences, read off the GUI thread.
    std::function<QCoro::Task<QList<DialogPref>>(QString)> load_dialog_prefs;
    // The account waits to open an alert's dialog and no dialog is open: opens the alert's row when
    // it is among `rows` (clearing the wait) and returns true when it did.
    std::function<bool(QString, QList<DialogListRow>)> alert_auto_open;
    // The account's idle subtitle, or `fallback` when it has none.
    std::function<QString(QString session, QString fallback)> idle_subtitle;
};

// The dialog list of the workbench: keeps each account's dialog rows and preferences in the chat
// store, decorates, orders and filters them into the list model, reloads them from the server without letting a
// stale answer through, and marks dialogs read locally. The selection and the open dialog are the
// chat state's; what a reload leads to is told through signals. GUI thread.
class DialogListController : public QObject {
    Q_OBJECT
public:
    static constexpr int RELOAD_LIMIT = 60;
    static constexpr int TYPING_FILTER_DELAY_MS = 40;
    static constexpr int DEFAULT_FILTER_DELAY_MS = 90;
    static inline const QString RESTRICTED_NOTE = QStringLiteral("账号已被封禁或者冻结，请手动清理");
    static inline const QString CHOOSE_DIALOG = QStringLiteral("请选择一个会话");

    // `runner`: the interaction window and the performance log (none: never busy, nothing logged).
    DialogListController(DialogListHooks hooks, ChatStore *store, const ChatContext *chat,
                         OperationRunner *runner = nullptr, QObject *parent = nullptr);
    ~DialogListController() override;

    DialogListModel *model() const { return _model; }

    // ---- Search text ----
    // Stores the search box's text; the page calls _schedule_filter_dialogs(40) on every change.
    void set_search_text(const QString &text) { _search_text = text; }
    const QString &search_text() const { return _search_text; }

    // ---- Account switch (driven by the page) ----
    // A new selection (`request_id`: its dialog request id): forgets what the list showed.
    void begin_account_switch(quint64 request_id);
    quint64 request_id() const { return _dialog_request_id; }
    // The cached rows of `session` from the chat store, empty when none.
    QList<DialogListRow> cached_rows(const QString &session) const;
    // Shows `rows` as the selected account's dialogs (decorated, ordered and filtered at once).
    void show_dialog_rows(const QList<DialogListRow> &rows);

    // ---- Preferences ----
    // A copy of one preference record, default (all off) when none or not loaded yet. Asking about
    // an account whose preferences were never read starts reading them; the list is filtered again
    // when they arrive.
    DialogPref _dialog_pref(const QString &session, qint64 peer_id);
    bool _is_dialog_pinned(const QString &session, qint64 peer_id) { return _dialog_pref(session, peer_id).pinned; }
    bool _is_dialog_muted(const QString &session, qint64 peer_id) { return _dialog_pref(session, peer_id).muted; }
    bool _is_dialog_hidden(const QString &session, qint64 peer_id) { return _dialog_pref(session, peer_id).hidden; }
    // True when preferences are read from somewhere (else every account has none).
    bool has_prefs_loader() const { return bool(_hooks.load_dialog_prefs); }
    // Reads the account's preferences once; later calls return at once.
    QCoro::Task<void> ensure_dialog_prefs(QString session);
    // Takes the result of a preference save: the record, or nothing when the store deleted it.
    void _store_dialog_pref(const QString &session, qint64 peer_id, const std::optional<DialogPref> &saved);

    // ---- Decorate, order, filter ----
    DialogListRow _decorate_dialog_row(const QString &session, const DialogListRow &row);
    QList<DialogListRow> _decorate_dialog_rows(const QString &session, const QList<DialogListRow> &rows);
    static QList<DialogListRow> _sort_dialog_rows(const QList<DialogListRow> &rows) { return sort_dialog_rows(rows); }
    void filter_dialogs();
    // Runs filter_dialogs after `delay_ms`; while one run is pending further calls change nothing.
    void _schedule_filter_dialogs(int delay_ms = DEFAULT_FILTER_DELAY_MS);
    void _populate_dialog_list();
    void _refresh_dialog_selection();

    // ---- Server reload ----
    // `ctx` is the operation the reload runs in: cancelling it cancels the reload.
    QCoro::Task<void> reload_dialogs(QString expected_session = {}, quint64 request_id = 0,
                                     bool auto_open_first = false, bool foreground = true, OpContext ctx = {});

    // ---- Local changes ----
    void _apply_local_dialog_read(const QString &session, qint64 peer_id, const QVariant &peer_ref);
    // After a dialog's mute was changed on the server and saved: its rows follow, the unread state is
    // recomputed and every cache of the account is dropped.
    void _apply_local_dialog_mute(const QString &session, qint64 peer_id, bool muted);
    void _sync_session_unread_state_from_cache(const QString &session);
    void _invalidate_session_cache(const QString &session);

    // ---- State ----
    const QList<DialogListRow> &dialog_rows() const { return _dialog_rows; }  // decorated, ordered
    const QList<DialogListRow> &filtered_rows() const { return _filtered_rows; }  // matching, in display order
    bool filter_scheduled() const { return _dialog_filter_scheduled; }

Q_SIGNALS:
    // Every filter_dialogs run; `repainted` when the list was given new rows.
    void dialogs_filtered(bool repainted);
    // ---- What a reload leads to ----
    // The account's dialogs were listed (it has a connected client): its live handlers may bind.
    void live_handlers_wanted(const QString &session);
    // The reload of `request_id` listed `rows` for the account (the history prefetch follows them).
    void dialogs_loaded(const QString &session, quint64 request_id, const QList<DialogListRow> &rows);
    // No dialog is open and the reload asked to open the first one.
    void auto_open_requested(const DialogListRow &row);
    // No dialog is open: chat title = the session, identity line cleared, chat subtitle = `subtitle`.
    void idle_chat_shown(const QString &session, const QString &subtitle);
    // The chat subtitle of the selected account (a failed reload).
    void status_text_changed(const QString &text);
    // The server says the account is restricted.
    void account_restricted(const QString &session, const QString &note);
    // ---- Unread state and alerts ----
    void unread_state_changed(const QString &session, const PrivateUnreadState &state);
    void peer_alert_cleared(const QString &session, qint64 peer_id);
    // Everything else kept for the account must go too: the dialog service's dialogs, every history
    // of the account (in memory and persisted), the session manager's cached state and the views'.
    void account_caches_invalidated(const QString &session);

private:
    // True when the account's preferences are here; otherwise starts reading them.
    bool _prefs_ready(const QString &session);
    QString _current_session() const;
    QString _open_identity() const;
    double _now() const;
    void _perf(const QString &phase, const QString &action, double started_at,
               std::vector<std::pair<QString, QVariant>> extra) const;
    static QCoro::Task<void> _load_prefs(QPointer<DialogListController> self, QString session);
    static QCoro::Task<void> _reload(QPointer<DialogListController> self, QString expected_session,
                                     quint64 request_id, bool auto_open_first, bool foreground, OpContext ctx);
    void _finish_reload(const QString &target, quint64 request_id, bool auto_open_first,
                        const QList<DialogRow> &fetched, double started_at);
    void _fail_reload(const QString &target, quint64 request_id, std::exception_ptr error, double started_at);

    DialogListHooks _hooks;
    ChatStore *_store;
    const ChatContext *_chat;
    OperationRunner *_runner;
    DialogListModel *_model;
    QList<DialogListRow> _dialog_rows;
    QList<DialogListRow> _filtered_rows;
    std::optional<DialogRenderSignature> _dialog_render_signature;
    quint64 _dialog_request_id = 0;
    bool _dialog_filter_scheduled = false;
    QTimer *_filter_timer;
    QString _search_text;
    QHash<QString, bool> _prefs_loading;
};
