// The account matrix: reloading the accounts, selecting one, the dialog sync and the delayed
// refreshes of an account switch, the heartbeat and the blink.
#include "ui/workbench/account_controller.h"

#include "accounts/profile_records.h"
#include "accounts/session_manager.h"
#include "core/app_error.h"
#include "core/logger.h"
#include "core/ui_text.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "ui/widgets/avatar_label.h"
#include "ui/workbench/account_matrix_card.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/orb_style.h"
#include "services/dialog_service.h"

#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QTimer>

using namespace workbench_timing;

namespace {

QString text_of(const QVariantMap &map, const char *key) {
    return map.value(QString::fromLatin1(key)).toString().trimmed();
}

// Runs `reload_dialogs` for one account switch; the page is alive whenever the machinery calls it.
struct DialogSyncOperation {
    DialogListController *dialogs;
    QString session;
    quint64 request_id;
    bool auto_open_first;
    bool foreground;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return dialogs->reload_dialogs(session, request_id, auto_open_first, foreground, std::move(ctx));
    }
};

struct StateRefreshOperation {
    AccountController *page;
    bool force_reload;
    bool full_scan;
    QStringList targets;
    bool force_inspect;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return page->refresh_account_states(force_reload, full_scan, targets, force_inspect, std::move(ctx));
    }
};

}  // namespace

AccountController::AccountController(OperationRunner *runner, ChatContext *chat, ChatStore *store,
                                     DialogListController *dialogs, Services services, Widgets widgets,
                                     QObject *parent)
    : QObject(parent), _runner(runner), _chat(chat), _store(store), _dialogs(dialogs),
      _services(std::move(services)), _widgets(widgets),
      _alerts(static_cast<double>(QDateTime::currentSecsSinceEpoch())) {
    _alerts.set_changed([this](const QString &session, bool has_alert) { _sync_session_alert_ui(session, has_alert); });
}

AccountMatrixModel *AccountController::matrix_model() const {
    return _widgets.matrix_card ? _widgets.matrix_card->model() : nullptr;
}

QList<DialogListRow> AccountController::cached_dialogs(const QString &session_name) const {
    const QString session = session_name.trimmed();
    QList<DialogListRow> rows = _store->dialogs(session);
    if (rows.isEmpty() && _services.dialog_service) {
        for (const DialogRow &row : _services.dialog_service->cached_dialogs(session))
            rows.append(DialogListRow(row));
    }
    return rows;
}

void AccountController::_db_call_nowait(QString method, QVariantList args) {
    _services.db_writer->call_nowait(std::move(method), std::move(args));
}

void AccountController::show_account_count(int accounts) {
    _widgets.account_count_label->setText(account_count_text(accounts));
}

void AccountController::note_inspection_done(const QString &session) {
    _refresh_inflight_sessions.remove(session);
    _last_account_refresh_ts.insert(session, OperationRunner::monotonic_seconds());
}

QStringList AccountController::_all_orb_session_names() const { return matrix_model()->all_orb_session_names(); }

namespace {

// The workbench accounts the matrix shows (the first 200 listed) and their session names.
QList<QVariantMap> matrix_accounts(const QList<AccountRecord> &records, QStringList *names) {
    QList<QVariantMap> accounts;
    accounts.reserve(std::min<qsizetype>(records.size(), MATRIX_SIZE));
    for (const AccountRecord &record : records) {
        if (accounts.size() >= MATRIX_SIZE)
            break;
        accounts.append(record.to_map());
        const QString session = record.session_name.trimmed();
        if (!session.isEmpty() && !names->contains(session))
            names->append(session);
    }
    return accounts;
}

QStringList matrix_names(const QList<AccountRecord> &records) {
    QStringList names;
    matrix_accounts(records, &names);
    return names;
}

// What a reload reads besides the accounts; a part that cannot be read stays empty.
struct StoredMarks {
    QMap<QString, RuntimeFlag> flags;
    QList<TemplateRecord> templates;
};

StoredMarks read_stored_marks(Storage &storage, const QStringList &names) {
    StoredMarks marks;
    try {
        if (!names.isEmpty())
            marks.flags = storage.get_account_runtime_flags(names);
    } catch (const std::exception &) {
        // Without flags the accounts show as they were last seen this run.
    }
    try {
        marks.templates = storage.get_templates();
    } catch (const std::exception &) {
    }
    return marks;
}

void log_listing_failure(const std::exception &error) {
    LOGGER.warning(QStringLiteral("workbench"), QStringLiteral("读取账号失败"), QString::fromUtf8(error.what()));
}

struct ReloadAccountsOperation {
    AccountController *page;
    bool select_first;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return page->_reload_accounts_task(select_first, std::move(ctx));
    }
};

}  // namespace

void AccountController::load_accounts_in_place() {
    const double started = OperationRunner::monotonic_seconds();
    QList<AccountRecord> records;
    try {
        if (_services.session_manager)
            records = _services.session_manager->list_accounts(QStringLiteral("workbench"));
        else if (_services.storage)
            records = _services.storage->get_session_accounts(QStringLiteral("workbench"));
    } catch (const std::exception &error) {
        log_listing_failure(error);
    }
    const StoredMarks marks =
        _services.storage ? read_stored_marks(*_services.storage, matrix_names(records)) : StoredMarks();
    _apply_accounts(records, marks.flags, started);
    Q_EMIT templates_read(marks.templates);
}

void AccountController::reload_accounts() {
    _submit_operation(ReloadAccountsOperation{this, false}, QStringLiteral("刷新账号列表"), {},
                      QStringLiteral("reload-accounts"), OPERATION_TIMEOUT_S, false, QString::fromLatin1(OperationRunner::SINK_SILENT));
}

QCoro::Task<void> AccountController::_reload_accounts_task(bool select_first, OpContext ctx) {
    QPointer<AccountController> self(this);
    const double started = OperationRunner::monotonic_seconds();
    const std::shared_ptr<Storage> store = _services.storage;
    QList<AccountRecord> records;
    bool listed = true;
    try {
        if (_services.session_manager) {
            QCoro::Task<QList<AccountRecord>> listing =
                _services.session_manager->list_accounts_async(QStringLiteral("workbench"), ctx.token);
            records = co_await std::move(listing);
        } else if (store) {
            QCoro::Task<QList<AccountRecord>> listing = _services.db_writer->call(
                [store] { return store->get_session_accounts(QStringLiteral("workbench")); }, DB_CALL_TIMEOUT_S,
                ctx.token);
            records = co_await std::move(listing);
        }
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        log_listing_failure(error);
        listed = false;
    }
    // A listing that failed says nothing about the accounts: the matrix keeps what it shows.
    if (!listed || self.isNull())
        co_return;
    ctx.throw_if_cancelled();
    StoredMarks marks;
    if (store) {
        const QStringList names = matrix_names(records);
        QCoro::Task<StoredMarks> reading =
            _services.db_writer->call([store, names] { return read_stored_marks(*store, names); }, DB_CALL_TIMEOUT_S, ctx.token);
        marks = co_await std::move(reading);
    }
    if (self.isNull())
        co_return;
    ctx.throw_if_cancelled();
    _apply_accounts(records, marks.flags, started);
    Q_EMIT templates_read(marks.templates);
    if (select_first && !matrix_model()->session_at(0).isEmpty())
        select_account_by_index(0);
}

void AccountController::_apply_accounts(const QList<AccountRecord> &records, const QMap<QString, RuntimeFlag> &flags,
                                    double started) {
    QStringList names;
    QList<QVariantMap> accounts = matrix_accounts(records, &names);
    _listed_account_count = static_cast<int>(accounts.size());
    const QString previous = _chat->session();

    // The per-account maps keep only listed accounts.
    const QSet<QString> listed(names.cbegin(), names.cend());
    for (auto it = _account_statuses.begin(); it != _account_statuses.end();) {
        if (listed.contains(it.key())) {
            const auto flag = flags.constFind(it.key());
            it.value() = _without_busy_state(it.value(), flag == flags.constEnd() ? std::nullopt
                                                                                  : std::optional<RuntimeFlag>(*flag));
            ++it;
        } else {
            it = _account_statuses.erase(it);
        }
    }
    for (auto it = _last_account_refresh_ts.begin(); it != _last_account_refresh_ts.end();)
        it = listed.contains(it.key()) ? std::next(it) : _last_account_refresh_ts.erase(it);
    _refresh_inflight_sessions.intersect(listed);
    _chat->keep_alert_auto_opens(listed);
    _alerts.keep_only(listed);
    // The stored marks as this reload read them; later writes of this run keep the copy current.
    _runtime_flags.clear();
    for (auto it = flags.cbegin(); it != flags.cend(); ++it) {
        if (listed.contains(it.key()))
            _runtime_flags.insert(it.key(), it.value());
    }

    // The stored flag marks survive a restart; the state learnt this run goes over the account record.
    for (QVariantMap &account : accounts) {
        const QString session = text_of(account, "session_name");
        if (session.isEmpty())
            continue;
        if (flags.contains(session)) {
            const QVariantMap from_flag = _runtime_account_state_from_flag(flags.value(session));
            QVariantMap &state = _account_statuses[session];
            for (auto it = from_flag.cbegin(); it != from_flag.cend(); ++it)
                state.insert(it.key(), it.value());
        }
        const QVariantMap state = _account_statuses.value(session);
        for (auto it = state.cbegin(); it != state.cend(); ++it)
            account.insert(it.key(), it.value());
    }

    const AccountMatrixModel::FillResult filled = _widgets.matrix_card->show_accounts(accounts, previous);
    // A kept selection keeps its mark: re-selecting it below changes nothing else.
    if (!filled.previous_gone)
        matrix_model()->set_active_session(previous);
    for (const QString &session : names) {
        if (_alerts.has_alert(session))
            matrix_model()->set_session_alert(session, true);
    }
    _widgets.account_count_label->setText(account_count_text(filled.shown));
    _apply_heartbeat_interval(filled.shown);

    if (!filled.target.isEmpty()) {
        select_account(filled.target, filled.previous_gone);
        _submit_initial_refresh();
    } else {
        clear_selection();
    }
    _runner->perf_log(QStringLiteral("done"), QStringLiteral("reload_accounts"), started,
              {{QStringLiteral("accounts"), filled.shown},
               {QStringLiteral("previous"), previous.isEmpty() ? QStringLiteral("-") : previous}});
    Q_EMIT accounts_reloaded();
}



void AccountController::_submit_initial_refresh() {
    // The selection just opened the interaction window, in which an unforced refresh does nothing:
    // the refresh waits for its end, or the reload's states would wait for the next heartbeat.
    if (_is_interaction_busy()) {
        const double remaining_ms = (_runner->interaction_busy_until() - OperationRunner::monotonic_seconds()) * 1000.0;
        QTimer::singleShot(std::max(10, static_cast<int>(remaining_ms) + 10), this, [this] { _submit_initial_refresh(); });
        return;
    }
    if (matrix_model()->occupied_count() == 0)
        return;
    _submit_operation(StateRefreshOperation{this, false, false, {}, false}, QStringLiteral("刷新账号状态"),
                      QStringLiteral("initial-account-refresh"), {}, OPERATION_TIMEOUT_S, true,
                      QString::fromLatin1(OperationRunner::SINK_SILENT));
}

void AccountController::clear_selection() {
    _dialogs->begin_account_switch(_chat->select_session(QString()));
    matrix_model()->set_active_session(QString());
    _dialogs->show_dialog_rows({});
    Q_EMIT selection_cleared();
    Q_EMIT account_summary_changed(QVariantMap());
}

void AccountController::select_account_by_index(int index) {
    AccountMatrixModel *model = matrix_model();
    if (index < 0 || index >= MATRIX_SIZE)
        return;
    const QString session = model->session_at(index);
    if (session.isEmpty())
        return;
    if (model->orb(index).alert) {
        _chat->mark_alert_auto_open(session);
        // With a dialog open on the selected account, a click on its alert orb leaves the dialog be.
        if (session == _chat->session() && _chat->has_open_dialog())
            return;
        // Already selected with its dialogs known: the alert's dialog opens at once.
        if (session == _chat->session() && open_alert_dialog_if_waiting(session, _dialogs->dialog_rows()))
            return;
    }
    select_account(session);
}

void AccountController::activate_matrix_account_one() {
    AccountMatrixModel *model = matrix_model();
    if (!model)
        return;
    if (model->session_at(0).isEmpty()) {
        // Selects the first account once the accounts are read.
        _submit_operation(ReloadAccountsOperation{this, true}, QStringLiteral("刷新账号列表"), {},
                          QStringLiteral("reload-accounts"), OPERATION_TIMEOUT_S, false,
                          QString::fromLatin1(OperationRunner::SINK_SILENT));
        return;
    }
    select_account_by_index(0);
}

QVariantMap AccountController::current_account_summary() const {
    const QString current_session = _chat->session();
    if (current_session.isEmpty())
        return {};
    // The stored record (as the orb holds it), the runtime state, then the own profile last read.
    QVariantMap merged = _account_state_for_session(current_session);
    const QVariantMap profile = _self_profile_cache.value(current_session);
    for (auto it = profile.cbegin(); it != profile.cend(); ++it) {
        if (!it.value().toString().trimmed().isEmpty())
            merged.insert(it.key(), it.value());
    }
    QString display = text_of(merged, "title");
    if (display.isEmpty()) {
        QStringList names;
        for (const char *key : {"first_name", "last_name"}) {
            if (!text_of(merged, key).isEmpty())
                names.append(text_of(merged, key));
        }
        display = names.join(QLatin1Char(' '));
    }
    if (display.isEmpty())
        display = text_of(merged, "display_name");
    QString username = text_of(merged, "username");
    while (username.startsWith(QLatin1Char('@')))
        username.remove(0, 1);
    if (display.isEmpty())
        display = username;
    QString status = text_of(merged, "status");
    if (status.isEmpty())
        status = QStringLiteral("normal");
    QString status_text = text_of(merged, "status_text");
    // The bans always read as the ban; the legacy texts as today's labels.
    if (status_text.isEmpty() || status == QLatin1String("invalid") || status == QLatin1String("limited") ||
        (status == QLatin1String("normal") && status_text == QLatin1String("正常")) ||
        (status == QLatin1String("bidirectional") && status_text == QLatin1String("双向账号")))
        status_text = runtime_status_label(status);
    const QString phone = text_of(merged, "phone");
    return {{QStringLiteral("session_name"), current_session},
            {QStringLiteral("display_name"), display.isEmpty() ? current_session : display},
            {QStringLiteral("username"), username},
            {QStringLiteral("phone"), phone.isEmpty() ? current_session : phone},
            {QStringLiteral("about"), text_of(merged, "about")},
            {QStringLiteral("status"), status},
            {QStringLiteral("status_text"), status_text},
            {QStringLiteral("avatar_path"), text_of(merged, "avatar_path")}};
}

void AccountController::_emit_current_summary() { Q_EMIT account_summary_changed(current_account_summary()); }


void AccountController::select_account(const QString &session_name, bool auto_open_first) {
    const QString session = session_name.trimmed();
    if (session.isEmpty())
        return;
    const double started = OperationRunner::monotonic_seconds();
    _runner->protect_interaction(ACCOUNT_SWITCH_GUARD_MS);
    _runner->cancel_soft_background_tasks();

    if (session == _chat->session() && !_dialogs->dialog_rows().isEmpty()) {
        _emit_current_summary();
        if (!_chat->has_open_dialog())
            Q_EMIT idle_subtitle_changed(_idle_subtitle(QStringLiteral("请选择一个会话")));
        return;
    }

    // The open dialog closes and every deferred step of the previous selection is stale.
    const quint64 request_id = _chat->select_session(session);
    _dialogs->begin_account_switch(request_id);
    _emit_current_summary();
    matrix_model()->set_active_session(session);

    const QList<DialogListRow> cached = cached_dialogs(session);
    const bool had_cache = !cached.isEmpty();
    // The previous account's rows never stay under this account's name.
    _dialogs->show_dialog_rows(cached);
    Q_EMIT account_selected(session, _idle_subtitle(had_cache ? QStringLiteral("已载入缓存，稍后后台同步最新会话…")
                                                             : QStringLiteral("正在切换账号…")));
    if (had_cache)
        open_alert_dialog_if_waiting(session, _dialogs->dialog_rows());

    LOGGER.info(QStringLiteral("perf"), QStringLiteral("select_account"),
                QStringLiteral("cost=%1ms | target=%2 | request_id=%3")
                    .arg((OperationRunner::monotonic_seconds() - started) * 1000.0, 0, 'f', 1)
                    .arg(session)
                    .arg(request_id));

    _schedule_dialog_sync(_chat->listing_ticket(), had_cache, auto_open_first,
                          had_cache ? DIALOG_SYNC_CACHED_DELAY_MS : 0);
    _schedule_state_refresh(_chat->account_ticket(), ACCOUNT_STATUS_REFRESH_DELAY_MS);
    _schedule_summary_refresh(_chat->account_ticket(), ACCOUNT_SUMMARY_REFRESH_DELAY_MS);
}

void AccountController::_schedule_dialog_sync(ChatTicket ticket, bool had_cache, bool auto_open_first, int delay_ms) {
    auto fire = [this, ticket, had_cache, auto_open_first] {
        if (!_chat->is_current(ticket))
            return;
        // Cached rows are on screen: the operator's clicks come first.
        if (had_cache && _is_interaction_busy()) {
            _schedule_dialog_sync(ticket, had_cache, auto_open_first, DIALOG_SYNC_RETRY_DELAY_MS);
            return;
        }
        const QString session_name = ticket.session;
        const quint64 request_id = ticket.dialog_request;
        const bool foreground = !had_cache;
        _submit_operation(DialogSyncOperation{_dialogs, session_name, request_id, auto_open_first, foreground},
                          QStringLiteral("切换账号刷新会话"), {}, QStringLiteral("switch-session"),
                          DIALOG_SYNC_TIMEOUT_S, false,
                          QString::fromLatin1(foreground ? OperationRunner::SINK_CHAT : OperationRunner::SINK_SILENT), foreground,
                          foreground ? QStringLiteral("foreground") : QStringLiteral("background"));
    };
    if (delay_ms <= 0)
        fire();
    else
        QTimer::singleShot(delay_ms, this, fire);
}

void AccountController::_schedule_state_refresh(ChatTicket ticket, int delay_ms) {
    QTimer::singleShot(delay_ms, this, [this, ticket] {
        if (!_chat->is_current(ticket))
            return;
        const QString session_name = ticket.session;
        if (_is_interaction_busy() || _refresh_inflight_sessions.contains(session_name)) {
            _schedule_state_refresh(ticket, ACCOUNT_SUMMARY_REFRESH_DELAY_MS);
            return;
        }
        _submit_operation(StateRefreshOperation{this, false, false, {session_name}, true},
                          QStringLiteral("刷新当前账号状态"), {}, QStringLiteral("refresh-current-account"),
                          CURRENT_ACCOUNT_REFRESH_TIMEOUT_S, false, QString::fromLatin1(OperationRunner::SINK_SILENT));
    });
}

void AccountController::_schedule_summary_refresh(ChatTicket ticket, int delay_ms) {
    QTimer::singleShot(delay_ms, this, [this, ticket] {
        if (!_chat->is_current(ticket))
            return;
        if (_is_interaction_busy() || _refresh_inflight_sessions.contains(ticket.session)) {
            _schedule_summary_refresh(ticket, ACCOUNT_SUMMARY_REFRESH_DELAY_MS);
            return;
        }
        if (!_services.session_manager) {
            _emit_current_summary();
            return;
        }
        const QString session = ticket.session;
        _submit_operation([this, session](OpContext ctx) { return _refresh_current_account_summary(session, std::move(ctx)); },
                          QStringLiteral("刷新当前账号资料"), QStringLiteral("account-summary:") + session, {},
                          OPERATION_TIMEOUT_S, false, QString::fromLatin1(OperationRunner::SINK_SILENT));
    });
}

QCoro::Task<void> AccountController::_refresh_current_account_summary(QString session_name, OpContext ctx) {
    QPointer<AccountController> self(this);
    if (session_name != _chat->session() || _is_interaction_busy() || _refresh_inflight_sessions.contains(session_name))
        co_return;
    try {
        QCoro::Task<SelfProfile> reading = _services.session_manager->get_self_profile(session_name, true, ctx);
        const SelfProfile profile = co_await std::move(reading);
        if (!self)
            co_return;
        QVariantMap cached = profile.to_map();
        // The record's name is the display name; the profile's title would hide a first name.
        cached.remove(QStringLiteral("id"));
        _self_profile_cache.insert(session_name, cached);
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        LOGGER.log(QStringLiteral("WARNING"), QStringLiteral("workbench"), QStringLiteral("刷新当前账号资料失败"),
                   QStringLiteral("%1: %2").arg(session_name, simplify_error_text(error)), true);
        co_return;
    }
    if (session_name == _chat->session())
        _emit_current_summary();
}

// ---- Timers ----

int AccountController::_desired_heartbeat_interval_ms(int total_accounts) {
    return desired_heartbeat_interval_ms(total_accounts);
}

void AccountController::_apply_heartbeat_interval(int total_accounts) {
    const int interval = _desired_heartbeat_interval_ms(total_accounts);
    // A running heartbeat keeps its phase unless its interval really changes.
    if (_widgets.heartbeat_timer && _widgets.heartbeat_timer->interval() != interval)
        _widgets.heartbeat_timer->setInterval(interval);
}

void AccountController::_heartbeat_tick() {
    if (matrix_model()->occupied_count() == 0 || _is_interaction_busy())
        return;
    _submit_operation(StateRefreshOperation{this, false, false, {}, false}, QStringLiteral("账号心跳"),
                      QStringLiteral("account-heartbeat"), {}, OPERATION_TIMEOUT_S, false,
                      QString::fromLatin1(OperationRunner::SINK_REVIEW));
}

void AccountController::_toggle_blink() { matrix_model()->toggle_blink(); }
