// The account matrix of the page: reloading the accounts, selecting one, the dialog sync and the
// delayed refreshes of an account switch, the heartbeat, the blink and the template selector.
#include "ui/workbench/workbench_page.h"

#include "accounts/session_manager.h"
#include "core/logger.h"
#include "storage/storage.h"
#include "ui/widgets/avatar_label.h"
#include "ui/workbench/account_matrix_card.h"
#include "ui/workbench/account_matrix_model.h"

#include <QComboBox>
#include <QLabel>
#include <QTimer>

using namespace workbench_timing;

namespace {

QString text_of(const QVariantMap &map, const char *key) {
    return map.value(QString::fromLatin1(key)).toString().trimmed();
}

// Runs `reload_dialogs` for one account switch; the page is alive whenever the machinery calls it.
struct DialogSyncOperation {
    WorkbenchPage *page;
    QString session;
    quint64 request_id;
    bool auto_open_first;
    bool foreground;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return page->reload_dialogs(session, request_id, auto_open_first, foreground, std::move(ctx));
    }
};

struct StateRefreshOperation {
    WorkbenchPage *page;
    bool force_reload;
    bool full_scan;
    QStringList targets;
    bool force_inspect;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return page->refresh_account_states(force_reload, full_scan, targets, force_inspect, std::move(ctx));
    }
};

}  // namespace

AccountMatrixModel *WorkbenchPage::matrix_model() const { return matrix_card ? matrix_card->model() : nullptr; }

QStringList WorkbenchPage::_all_orb_session_names() const { return matrix_model()->all_orb_session_names(); }

QList<QVariantMap> WorkbenchPage::_list_workbench_accounts() const {
    QList<AccountRecord> records;
    try {
        if (session_manager)
            records = session_manager->list_accounts(QStringLiteral("workbench"));
        else if (storage)
            records = storage->get_session_accounts(QStringLiteral("workbench"));
    } catch (const std::exception &error) {
        LOGGER.warning(QStringLiteral("workbench"), QStringLiteral("读取账号失败"), QString::fromUtf8(error.what()));
    }
    QList<QVariantMap> accounts;
    accounts.reserve(std::min<qsizetype>(records.size(), MATRIX_SIZE));
    for (const AccountRecord &record : records) {
        if (accounts.size() >= MATRIX_SIZE)
            break;
        accounts.append(record.to_map());
    }
    return accounts;
}

void WorkbenchPage::reload_accounts() {
    const double started = monotonic_seconds();
    QList<QVariantMap> accounts = _list_workbench_accounts();
    QStringList names;
    for (const QVariantMap &account : accounts) {
        const QString session = text_of(account, "session_name");
        if (!session.isEmpty() && !names.contains(session))
            names.append(session);
    }
    QMap<QString, RuntimeFlag> flags;
    if (storage && !names.isEmpty()) {
        try {
            flags = storage->get_account_runtime_flags(names);
        } catch (const std::exception &) {
            // Without flags the accounts show as they were last seen this run.
        }
    }
    const QString previous = current_session;

    // The per-account maps keep only listed accounts.
    const QSet<QString> listed(names.cbegin(), names.cend());
    for (auto it = account_statuses.begin(); it != account_statuses.end();) {
        if (listed.contains(it.key())) {
            it.value() = _sanitize_busy_state(it.key(), it.value());
            ++it;
        } else {
            it = account_statuses.erase(it);
        }
    }
    for (auto it = _last_account_refresh_ts.begin(); it != _last_account_refresh_ts.end();)
        it = listed.contains(it.key()) ? std::next(it) : _last_account_refresh_ts.erase(it);
    _refresh_inflight_sessions.intersect(listed);
    _alert_autoopen_sessions.intersect(listed);

    // The stored flag marks survive a restart; the state learnt this run goes over the account record.
    for (QVariantMap &account : accounts) {
        const QString session = text_of(account, "session_name");
        if (session.isEmpty())
            continue;
        if (flags.contains(session)) {
            const QVariantMap from_flag = _runtime_account_state_from_flag(flags.value(session));
            QVariantMap &state = account_statuses[session];
            for (auto it = from_flag.cbegin(); it != from_flag.cend(); ++it)
                state.insert(it.key(), it.value());
        }
        const QVariantMap state = account_statuses.value(session);
        for (auto it = state.cbegin(); it != state.cend(); ++it)
            account.insert(it.key(), it.value());
    }

    const AccountMatrixModel::FillResult filled = matrix_card->show_accounts(accounts, previous);
    // A kept selection keeps its mark: re-selecting it below changes nothing else.
    if (!filled.previous_gone)
        matrix_model()->set_active_session(previous);
    for (auto it = account_statuses.cbegin(); it != account_statuses.cend(); ++it) {
        if (it.value().value(QStringLiteral("alert")).toBool())
            matrix_model()->set_session_alert(it.key(), true);
    }
    account_count_label->setText(account_count_text(filled.shown));

    _refresh_templates();
    _apply_heartbeat_interval(filled.shown);

    if (!filled.target.isEmpty()) {
        select_account(filled.target, filled.previous_gone);
        _submit_operation(StateRefreshOperation{this, false, false, {}, false}, QStringLiteral("刷新账号状态"),
                          QStringLiteral("initial-account-refresh"), {}, OPERATION_TIMEOUT_S, true,
                          QString::fromLatin1(SINK_SILENT));
    } else {
        current_session.clear();
        current_peer_id = 0;
        current_peer_ref.clear();
        current_peer_title.clear();
        ++_dialog_request_id;
        ++_history_request_id;
        _show_dialog_rows({});
        _show_message_area_text(QStringLiteral("暂无会话"));
        Q_EMIT account_summary_changed(QVariantMap());
    }
    _perf_log(QStringLiteral("done"), QStringLiteral("reload_accounts"), started,
              {{QStringLiteral("accounts"), filled.shown},
               {QStringLiteral("previous"), previous.isEmpty() ? QStringLiteral("-") : previous}});
}

void WorkbenchPage::select_account_by_index(int index) {
    AccountMatrixModel *model = matrix_model();
    if (index < 0 || index >= MATRIX_SIZE)
        return;
    const QString session = model->session_at(index);
    if (session.isEmpty())
        return;
    if (model->orb(index).alert) {
        _alert_autoopen_sessions.insert(session);
        // With a dialog open on the selected account, a click on its alert orb leaves the dialog be.
        if (session == current_session && current_peer_id != 0)
            return;
    }
    select_account(session);
}

void WorkbenchPage::activate_matrix_account_one() {
    AccountMatrixModel *model = matrix_model();
    if (!model)
        return;
    if (model->session_at(0).isEmpty()) {
        reload_accounts();
        if (model->session_at(0).isEmpty())
            return;
    }
    select_account_by_index(0);
}

QVariantMap WorkbenchPage::current_account_summary() const {
    if (current_session.isEmpty())
        return {};
    const int slot = matrix_model()->orb_for_session(current_session);
    const QVariantMap account = slot >= 0 ? matrix_model()->orb(slot).account : QVariantMap();
    QString display = text_of(account, "display_name");
    if (display.isEmpty()) {
        display = QStringList{text_of(account, "first_name"), text_of(account, "last_name")}.join(QLatin1Char(' '))
                      .trimmed();
    }
    if (display.isEmpty())
        display = text_of(account, "username");
    return {{QStringLiteral("session_name"), current_session},
            {QStringLiteral("display_name"), display.isEmpty() ? current_session : display},
            {QStringLiteral("username"), text_of(account, "username")},
            {QStringLiteral("phone"), text_of(account, "phone")},
            {QStringLiteral("about"), text_of(account, "about")},
            {QStringLiteral("status"), text_of(account, "status")},
            {QStringLiteral("status_text"), text_of(account, "status_text")},
            {QStringLiteral("avatar_path"), text_of(account, "avatar_path")}};
}

void WorkbenchPage::_emit_current_summary() { Q_EMIT account_summary_changed(current_account_summary()); }

QString WorkbenchPage::_idle_subtitle(const QString &fallback) const { return fallback; }

void WorkbenchPage::select_account(const QString &session_name, bool auto_open_first) {
    const QString session = session_name.trimmed();
    if (session.isEmpty())
        return;
    const double started = monotonic_seconds();
    _protect_interaction(ACCOUNT_SWITCH_GUARD_MS);
    _cancel_soft_background_tasks();

    if (session == current_session && !dialog_rows.isEmpty()) {
        _emit_current_summary();
        if (current_peer_id == 0)
            chat_subtitle->setText(_idle_subtitle(QStringLiteral("请选择一个会话")));
        return;
    }

    current_session = session;
    _emit_current_summary();
    ++_dialog_request_id;
    ++_history_request_id;
    matrix_model()->set_active_session(session);
    current_peer_id = 0;
    current_peer_ref.clear();
    current_peer_title.clear();
    chat_avatar->refresh(build_initials(session), session);
    chat_title->setText(session);
    chat_identity->clear();

    const QList<DialogRow> cached = cached_dialogs(session);
    const bool had_cache = !cached.isEmpty();
    // The previous account's rows never stay under this account's name.
    _show_dialog_rows(cached);
    _show_message_area_text(QStringLiteral("请选择一个会话"));
    chat_subtitle->setText(_idle_subtitle(had_cache ? QStringLiteral("已载入缓存，稍后后台同步最新会话…")
                                                    : QStringLiteral("正在切换账号…")));

    LOGGER.info(QStringLiteral("perf"), QStringLiteral("select_account"),
                QStringLiteral("cost=%1ms | target=%2 | request_id=%3")
                    .arg((monotonic_seconds() - started) * 1000.0, 0, 'f', 1)
                    .arg(session)
                    .arg(_dialog_request_id));

    _schedule_dialog_sync(session, _dialog_request_id, had_cache, auto_open_first,
                          had_cache ? DIALOG_SYNC_CACHED_DELAY_MS : 0);
    _schedule_state_refresh(session, ACCOUNT_STATUS_REFRESH_DELAY_MS);
    _schedule_summary_refresh(session, ACCOUNT_SUMMARY_REFRESH_DELAY_MS);
}

void WorkbenchPage::_schedule_dialog_sync(QString session_name, quint64 request_id, bool had_cache,
                                          bool auto_open_first, int delay_ms) {
    auto fire = [this, session_name, request_id, had_cache, auto_open_first] {
        if (current_session != session_name || _dialog_request_id != request_id)
            return;
        // Cached rows are on screen: the operator's clicks come first.
        if (had_cache && _is_interaction_busy()) {
            _schedule_dialog_sync(session_name, request_id, had_cache, auto_open_first, DIALOG_SYNC_RETRY_DELAY_MS);
            return;
        }
        const bool foreground = !had_cache;
        _submit_operation(DialogSyncOperation{this, session_name, request_id, auto_open_first, foreground},
                          QStringLiteral("切换账号刷新会话"), {}, QStringLiteral("switch-session"),
                          DIALOG_SYNC_TIMEOUT_S, false,
                          QString::fromLatin1(foreground ? SINK_CHAT : SINK_SILENT), foreground,
                          foreground ? QStringLiteral("foreground") : QStringLiteral("background"));
    };
    if (delay_ms <= 0)
        fire();
    else
        QTimer::singleShot(delay_ms, this, fire);
}

void WorkbenchPage::_schedule_state_refresh(QString session_name, int delay_ms) {
    QTimer::singleShot(delay_ms, this, [this, session_name] {
        if (current_session != session_name)
            return;
        if (_is_interaction_busy() || _refresh_inflight_sessions.contains(session_name)) {
            _schedule_state_refresh(session_name, ACCOUNT_SUMMARY_REFRESH_DELAY_MS);
            return;
        }
        _submit_operation(StateRefreshOperation{this, false, false, {session_name}, true},
                          QStringLiteral("刷新当前账号状态"), {}, QStringLiteral("refresh-current-account"),
                          CURRENT_ACCOUNT_REFRESH_TIMEOUT_S, false, QString::fromLatin1(SINK_SILENT));
    });
}

void WorkbenchPage::_schedule_summary_refresh(QString session_name, int delay_ms) {
    QTimer::singleShot(delay_ms, this, [this, session_name] {
        if (current_session != session_name)
            return;
        if (_is_interaction_busy() || _refresh_inflight_sessions.contains(session_name)) {
            _schedule_summary_refresh(session_name, ACCOUNT_SUMMARY_REFRESH_DELAY_MS);
            return;
        }
        // The profile summary comes with the account states; until then the summary is the one
        // the matrix already holds, told again.
        _emit_current_summary();
    });
}

// ---- Dialog rows ----

void WorkbenchPage::cache_dialogs(const QString &session_name, const QList<DialogRow> &rows) {
    const QString session = session_name.trimmed();
    if (!session.isEmpty())
        _dialog_cache.insert(session, rows);
}

QList<DialogRow> WorkbenchPage::cached_dialogs(const QString &session_name) const {
    return _dialog_cache.value(session_name.trimmed());
}

void WorkbenchPage::_show_dialog_rows(const QList<DialogRow> &rows) {
    dialog_rows = rows;
    filtered_rows = rows;
    _dialog_row_count = static_cast<int>(dialog_rows.size());
    _filtered_row_count = static_cast<int>(filtered_rows.size());
    Q_EMIT dialog_rows_changed();
}

bool WorkbenchPage::_dialog_sync_is_stale(const QString &target, quint64 request_id, bool foreground) const {
    if (request_id != 0 && request_id != _dialog_request_id)
        return true;
    if (!current_session.isEmpty() && current_session != target)
        return true;
    // A background sync gives way to the operator.
    return !foreground && _is_interaction_busy();
}

QCoro::Task<void> WorkbenchPage::reload_dialogs(QString expected_session, quint64 request_id, bool auto_open_first,
                                                bool foreground, OpContext ctx) {
    QPointer<WorkbenchPage> self(this);
    const QString target = expected_session.isEmpty() ? current_session : expected_session;
    if (target.isEmpty() || _dialog_sync_is_stale(target, request_id, foreground))
        co_return;
    const double started = monotonic_seconds();
    DialogFetcher fetch = _dialog_fetcher_for(target, request_id, foreground);
    if (!fetch)
        co_return;
    QList<DialogRow> rows;
    std::exception_ptr error;
    try {
        QCoro::Task<QList<DialogRow>> fetching = fetch(target, ctx);
        rows = co_await std::move(fetching);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (self.isNull())
        co_return;
    _finish_reload_dialogs(target, request_id, auto_open_first, foreground, started, rows, error);
}

WorkbenchPage::DialogFetcher WorkbenchPage::_dialog_fetcher_for(const QString &target, quint64 request_id,
                                                                bool foreground) {
    if (dialog_fetcher || !session_manager)
        return dialog_fetcher;
    SessionManager *manager = session_manager;
    QPointer<WorkbenchPage> self(this);
    // Asked before and after the fetch, and by the fetch itself between its steps.
    SessionManager::ShouldCancel stale = [self, target, request_id, foreground] {
        return self.isNull() || self->_dialog_sync_is_stale(target, request_id, foreground);
    };
    return [manager, stale](QString session, OpContext fetch_ctx) {
        return manager->get_dialogs(std::move(session), DIALOG_FETCH_LIMIT, stale, std::move(fetch_ctx));
    };
}

void WorkbenchPage::_finish_reload_dialogs(const QString &target, quint64 request_id, bool auto_open_first,
                                           bool foreground, double started, const QList<DialogRow> &rows,
                                           std::exception_ptr error) {
    if (error) {
        _perf_log(QStringLiteral("error"), QStringLiteral("reload_dialogs"), started,
                  {{QStringLiteral("session"), target}, {QStringLiteral("error"), _user_error(error)}});
        LOGGER.warning(QStringLiteral("workbench"), QStringLiteral("刷新会话失败"), _user_error(error));
        if (request_id != 0 && request_id != _dialog_request_id)
            return;
        chat_subtitle->setText(QStringLiteral("刷新失败：") + _user_error(error));
        return;
    }
    if (_dialog_sync_is_stale(target, request_id, foreground))
        return;
    cache_dialogs(target, rows);
    _show_dialog_rows(rows);
    _perf_log(QStringLiteral("done"), QStringLiteral("reload_dialogs"), started,
              {{QStringLiteral("session"), target},
               {QStringLiteral("request_id"), request_id == 0 ? QVariant(QStringLiteral("-")) : QVariant(request_id)},
               {QStringLiteral("dialogs"), rows.size()},
               {QStringLiteral("auto_open_first"), auto_open_first}});
    if (current_peer_id == 0) {
        chat_title->setText(target);
        chat_identity->clear();
        chat_subtitle->setText(_idle_subtitle(QStringLiteral("请选择一个会话")));
        if (rows.isEmpty())
            _show_message_area_text(QStringLiteral("暂无会话"));
    }
}

// ---- Timers ----

int WorkbenchPage::_desired_heartbeat_interval_ms(int total_accounts) {
    return desired_heartbeat_interval_ms(total_accounts);
}

void WorkbenchPage::_apply_heartbeat_interval(int total_accounts) {
    const int interval = _desired_heartbeat_interval_ms(total_accounts);
    // A running heartbeat keeps its phase unless its interval really changes.
    if (heartbeat_timer && heartbeat_timer->interval() != interval)
        heartbeat_timer->setInterval(interval);
}

void WorkbenchPage::_heartbeat_tick() {
    if (matrix_model()->occupied_count() == 0 || _is_interaction_busy())
        return;
    _submit_operation(StateRefreshOperation{this, false, false, {}, false}, QStringLiteral("账号心跳"),
                      QStringLiteral("account-heartbeat"), {}, OPERATION_TIMEOUT_S, false,
                      QString::fromLatin1(SINK_REVIEW));
}

void WorkbenchPage::_toggle_blink() { matrix_model()->toggle_blink(); }
