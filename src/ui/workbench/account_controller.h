#pragma once

#include "core/async/op_context.h"
#include "storage/records.h"
#include "ui/workbench/account_alerts.h"
#include "ui/workbench/chat_context.h"
#include "ui/workbench/operation_runner.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class AccountMatrixCard;
class AccountMatrixModel;
class ChatStore;
class DBWriter;
class DialogListController;
class DialogService;
class QLabel;
class QTimer;
class SessionManager;
class Storage;

// The account side of the workbench: the matrix of workbench accounts (reloads, selection, the
// delayed refreshes of a switch, heartbeat and blink) and the accounts' runtime states (which
// accounts a refresh inspects, what an inspection found, the stored flag marks). The selection is
// the chat state's; the selected account's dialogs are the dialog list's. GUI thread.
class AccountController : public QObject {
    Q_OBJECT
public:
    // Inspects one account's health (the session manager's inspection unless replaced); the result
    // in the map form of an inspection result.
    using AccountInspector =
        std::function<QCoro::Task<QVariantMap>(QString session_name, bool force, bool light, OpContext ctx)>;

    struct Services {
        std::shared_ptr<Storage> storage;
        SessionManager *session_manager = nullptr;
        DBWriter *db_writer = nullptr;
        DialogService *dialog_service = nullptr;
    };
    struct Widgets {
        AccountMatrixCard *matrix_card = nullptr;
        QLabel *account_count_label = nullptr;
        QTimer *heartbeat_timer = nullptr;
    };

    AccountController(OperationRunner *runner, ChatContext *chat, ChatStore *store,
                      DialogListController *dialogs, Services services, Widgets widgets,
                      QObject *parent = nullptr);

    void set_account_inspector(AccountInspector inspector) { _account_inspector = std::move(inspector); }
    AccountMatrixModel *matrix_model() const;

    // ---- Accounts and selection ----
    // Re-reads the workbench accounts into the matrix (first 200), keeps the previous selection when
    // it is still listed, else selects the first account; without accounts clears the selection.
    // Returns at once: the reading runs off the GUI thread, accounts_reloaded() tells it landed, and
    // a newer reload replaces one still reading.
    void reload_accounts();
    // The same, awaited by an operation (select_first: then selects the matrix's first account).
    QCoro::Task<void> _reload_accounts_task(bool select_first, OpContext ctx);
    // The first load, while the page is built: read in place, before the window shows.
    void load_accounts_in_place();
    // A click on orb `index`: an empty slot does nothing.
    void select_account_by_index(int index);
    // Makes `session_name` the selected account: cached dialogs show at once, the dialog sync, the
    // state refresh and the profile summary follow later, each waiting for the interaction window.
    void select_account(const QString &session_name, bool auto_open_first = false);
    // No account is selected any more: empty dialog list, no summary.
    void clear_selection();
    // At start-up: selects the matrix's first account, reloading once when the matrix is empty.
    void activate_matrix_account_one();
    // The selected account's summary; empty without a selection.
    QVariantMap current_account_summary() const;
    QStringList _all_orb_session_names() const;
    // The account's cached dialogs: the store's, else the dialog service's last list.
    QList<DialogListRow> cached_dialogs(const QString &session_name) const;

    // ---- Account states ----
    // Inspects the accounts (see the .cpp for which) and shows what each inspection found.
    QCoro::Task<void> refresh_account_states(bool force_reload, bool full_scan, QStringList target_sessions,
                                             bool force_inspect, OpContext ctx);
    // "刷新所有账号": every account inspected, with progress and a limit sized to the batch.
    quint64 request_refresh_all_accounts();
    static double refresh_all_timeout_s(int accounts);
    // The accounts an unforced refresh inspects for a batch of `batch_size`.
    QStringList _preferred_refresh_batch(int batch_size) const;
    // Which accounts a refresh inspects (see the .cpp); empty when it has nothing to do.
    QStringList _refresh_subset(bool force_reload, bool full_scan, const QStringList &target_sessions) const;
    AccountInspector _inspector() const;
    // Shows what an inspection found for its account (state in the inspection result's map form).
    // A "busy" state waits for the account's stored mark, read off the GUI thread.
    void _apply_health_state(QVariantMap state);
    void _merge_health_state(const QString &session, const QVariantMap &state);
    // A "busy" or locked-database state says nothing about the account: it shows its stored mark
    // (`flag`, read by the caller off the GUI thread), else normal. Other states pass unchanged.
    QVariantMap _without_busy_state(QVariantMap state, const std::optional<RuntimeFlag> &flag);
    static bool _is_busy_state(const QVariantMap &state);
    // Sets an account's status from outside an inspection (a SpamBot verdict, three failed sends):
    // the stored mark, the orb and the summary follow.
    void _apply_account_runtime_status(const QString &session_name, const QString &status,
                                       const QString &status_text = {});
    // A busy or locked-database state of the account becomes its stored mark, or normal.
    void _store_sanitized_account_state(const QString &session_name);
    // The dialog list found the account restricted: marked limited with `note`, stored.
    void mark_account_limited(const QString &session_name, const QString &note);
    // The dialog list's unread count of private dialogs for the account.
    void apply_unread_state(const QString &session_name, int count, const QList<qint64> &peers);

    // The subtitle of the selected account while no dialog is open: the dead-account notice, else
    // `fallback`.
    QString _idle_subtitle(const QString &fallback) const;
    // "账号已被封禁或者冻结，请手动清理" for a dead account (default: the selected one), else empty.
    QString _dead_account_notice(const QString &session_name = {}) const;
    // The orb's account map with the runtime state over it, busy states sanitised.
    QVariantMap _account_state_for_session(const QString &session_name) const;
    // invalid, limited or abnormal, unless the text only reports a locked database.
    static bool _is_red_account_state(const QVariantMap &state);
    // Every occupied orb in slot order (each session once): its account map and runtime state.
    QList<QVariantMap> _matrix_account_states() const;
    // The stored mark of the account as the last reload read it and this run's writes changed it.
    std::optional<RuntimeFlag> known_runtime_flag(const QString &session_name) const;
    // The account left the matrix (removed, exported): its state, alerts and auto-open go at once.
    void forget_account(const QString &session_name);

    // ---- Alerts (account_controller_alerts.cpp) ----
    AccountAlerts &alerts() { return _alerts; }
    const AccountAlerts &alerts() const { return _alerts; }
    bool _session_has_alert(const QString &session_name) const { return _alerts.has_alert(session_name); }
    void _remember_session_alert(const QString &session_name, qint64 peer_id) {
        _alerts.remember(session_name.trimmed(), peer_id);
    }
    void _clear_session_alert(const QString &session_name, std::optional<qint64> peer_id = std::nullopt) {
        _alerts.clear(session_name.trimmed(), peer_id);
    }
    void _sync_session_alert_ui(const QString &session_name, bool has_alert);
    // The live update path hands every incoming message here; true when it raised an alert.
    bool on_live_message(const AccountAlerts::LiveMessage &message);
    // Every dialog of the account was read on Telegram: no alert, no unread count, no badge.
    void _apply_fake_read_for_session(const QString &session_name);
    // The account waits to open its alert's dialog and `rows` are its dialogs: asks to open the
    // alert's row (alert_dialog_wanted) and returns true when there is one.
    bool open_alert_dialog_if_waiting(const QString &session_name, const QList<DialogListRow> &rows);
    // An inspection result: the alert detection runs on it and sets its `alert`.
    void _detect_alerts(QVariantMap &state);

    // ---- What the page and tests read ----
    const QHash<QString, QVariantMap> &account_statuses() const { return _account_statuses; }
    const QHash<QString, double> &last_refresh_times() const { return _last_account_refresh_ts; }
    void set_last_refresh_time(const QString &session, double at) {
        _last_account_refresh_ts.insert(session, at);
    }
    const QSet<QString> &refresh_inflight_sessions() const { return _refresh_inflight_sessions; }
    OperationRunner *runner() const { return _runner; }
    // The bookkeeping of a refresh's inspections: started, done (its time noted), or given up.
    void note_inspection_started(const QString &session) { _refresh_inflight_sessions.insert(session); }
    void note_inspection_done(const QString &session);
    void clear_inflight(const QString &session) { _refresh_inflight_sessions.remove(session); }
    void show_account_count(int accounts);

    // ---- Timers ----
    void _heartbeat_tick();
    static int _desired_heartbeat_interval_ms(int total_accounts);
    void _apply_heartbeat_interval(int total_accounts);
    void _toggle_blink();

Q_SIGNALS:
    // A reload of the accounts has reached the matrix.
    void accounts_reloaded();
    // The selected account's summary, or an empty map when none is selected.
    void account_summary_changed(const QVariantMap &summary);
    // The templates a reload read beside the accounts.
    void templates_read(const QList<TemplateRecord> &templates);
    // `session` became the selected account, no dialog open: the chat header shows it with `subtitle`.
    void account_selected(const QString &session, const QString &subtitle);
    // No account is listed any more.
    void selection_cleared();
    // The chat subtitle of the selected account while no dialog is open.
    void idle_subtitle_changed(const QString &text);
    // The alert's dialog of the selected account is to open (a click on its alerting orb).
    void alert_dialog_wanted(const DialogListRow &row);

private:
    void _emit_current_summary();
    void _submit_initial_refresh();
    // Reads the selected account's own profile from Telegram and tells the summary again.
    QCoro::Task<void> _refresh_current_account_summary(QString session_name, OpContext ctx);
    void _schedule_dialog_sync(ChatTicket ticket, bool had_cache, bool auto_open_first, int delay_ms);
    void _schedule_state_refresh(ChatTicket ticket, int delay_ms);
    void _schedule_summary_refresh(ChatTicket ticket, int delay_ms);
    QVariantMap _runtime_account_state_from_flag(const RuntimeFlag &flag);
    // Shows the listed accounts with their stored marks (read off the GUI thread by the caller).
    void _apply_accounts(const QList<AccountRecord> &records, const QMap<QString, RuntimeFlag> &flags,
                         double started);
    void _remember_flag(const QString &session, const QString &status, const QString &note);
    void _forget_flag(const QString &session);

    // The runner's operations and windows under the names the moved code uses.
    quint64 _submit_operation(OperationRunner::Operation operation, QString action, QString dedupe_key = {},
                              QString replace_key = {},
                              double timeout = workbench_timing::OPERATION_TIMEOUT_S, bool serial = true,
                              QString status_sink = QStringLiteral("review"), bool foreground = false,
                              QString priority = {}) {
        return _runner->submit(std::move(operation), std::move(action), std::move(dedupe_key),
                               std::move(replace_key), timeout, serial, std::move(status_sink), foreground,
                               std::move(priority));
    }
    bool _is_interaction_busy() const { return _runner->is_interaction_busy(); }
    void _db_call_nowait(QString method, QVariantList args = {});

    OperationRunner *_runner;
    ChatContext *_chat;
    ChatStore *_store;
    DialogListController *_dialogs;
    Services _services;
    Widgets _widgets;
    AccountInspector _account_inspector;
    QHash<QString, QVariantMap> _account_statuses;
    // The stored runtime flags: read with every reload, kept current by every write of this run,
    // so that sanitising a state never reads the database.
    QHash<QString, RuntimeFlag> _runtime_flags;
    AccountAlerts _alerts;
    QHash<QString, QVariantMap> _self_profile_cache;  // session -> own profile as last read
    QHash<QString, double> _last_account_refresh_ts;  // monotonic seconds
    QSet<QString> _refresh_inflight_sessions;
    int _listed_account_count = 0;  // workbench accounts the last reload listed (at most 200)
};
