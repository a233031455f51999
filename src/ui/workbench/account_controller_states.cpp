// Account states in the matrix: which accounts a refresh inspects, the inspections themselves and
// what their results change, the stored flag marks, and "刷新所有账号".
#include "ui/workbench/account_controller.h"

#include "accounts/account_errors.h"
#include "accounts/health_result.h"
#include "accounts/session_manager.h"
#include "core/app_error.h"
#include "core/async/spawn.h"
#include "core/logger.h"
#include "storage/db_writer.h"
#include "storage/records.h"
#include "storage/storage.h"
#include "ui/workbench/account_matrix_card.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/orb_style.h"

#include <QLabel>

#include <algorithm>
#include <cmath>

using namespace workbench_timing;

namespace {

const QStringList FLAGGED_STATUSES = {QStringLiteral("invalid"), QStringLiteral("limited"),
                                      QStringLiteral("abnormal"), QStringLiteral("bidirectional"),
                                      QStringLiteral("temporary_bidirectional")};

// Accounts inspected by an unforced refresh for `occupied` accounts in the matrix.
int refresh_batch_size(int occupied) {
    if (occupied <= 0)
        return 0;
    if (occupied <= 12)
        return std::min(occupied, 3);
    if (occupied <= 30)
        return 4;
    if (occupied <= 80)
        return 6;
    return 8;
}

QCoro::Task<QVariantMap> inspect_with_manager(SessionManager *manager, QString session, bool force, bool light,
                                              OpContext ctx) {
    QCoro::Task<HealthResult> inspecting =
        manager->inspect_account(std::move(session), QStringLiteral("workbench"), force, light, std::move(ctx));
    const HealthResult result = co_await std::move(inspecting);
    co_return result.to_map();
}

// One refresh: the accounts still to inspect, shared by its workers.
struct RefreshRun {
    QPointer<AccountController> page;
    AccountController::AccountInspector inspect;
    QStringList queue;
    QHash<QString, QVariantMap> accounts;  // session -> account map when the refresh started
    int next = 0;
    int done = 0;
    bool force = false;
    bool light = true;
    bool progress = false;
    OpContext ctx;
};

QVariantMap failed_state(QVariantMap account, const QString &status_text) {
    account.insert(QStringLiteral("status"), QStringLiteral("abnormal"));
    account.insert(QStringLiteral("status_text"), status_text);
    account.insert(QStringLiteral("unread_private"), 0);
    return account;
}

// What an account shows after its inspection failed: a busy database, a network or proxy outage
// and a time-out say nothing about the account, which keeps what it shows (`kept` is set); any
// other failure marks it abnormal.
QVariantMap state_after_failure(AccountController *page, const QString &session, QVariantMap account,
                                const std::exception_ptr &error, bool *kept) {
    const QString text = OperationRunner::user_error(error);
    const QString raw = error_text(error);
    const bool locked = reports_database_locked(raw) || reports_database_locked(text);
    *kept = locked || is_connection_outage(error);
    if (!*kept)
        return failed_state(std::move(account), text);
    if (locked)
        LOGGER.warning(QStringLiteral("workbench"), QStringLiteral("刷新账号状态遇到数据库占用，保持原状态"), session);
    else
        LOGGER.log(QStringLiteral("WARNING"), QStringLiteral("workbench"), QStringLiteral("刷新账号状态遇到网络故障，保持原状态"),
                   QStringLiteral("%1: %2").arg(session, text), true);
    const QVariantMap current = page->account_statuses().value(session);
    for (auto it = current.cbegin(); it != current.cend(); ++it)
        account.insert(it.key(), it.value());
    return account;
}

// Takes accounts off the shared queue until it is empty or the refresh ends; results are shown in
// the order the inspections finish.
QCoro::Task<void> refresh_worker(std::shared_ptr<RefreshRun> run) {
    bool going = true;
    while (going) {
        if (run->page.isNull() || run->ctx.is_cancelled() || run->next >= run->queue.size())
            break;
        const QString session = run->queue.at(run->next);
        ++run->next;
        QVariantMap state;
        std::exception_ptr error;
        bool cancelled = false;
        try {
            QCoro::Task<QVariantMap> inspecting = run->inspect(session, run->force, run->light, run->ctx);
            state = co_await std::move(inspecting);
        } catch (const CancelledError &) {
            cancelled = true;
        } catch (...) {
            error = std::current_exception();
        }
        AccountController *page = run->page.data();
        if (page == nullptr)
            break;
        page->note_inspection_done(session);
        if (cancelled) {
            going = false;
            continue;
        }
        bool kept = false;
        if (error)
            state = state_after_failure(page, session, run->accounts.value(session), error, &kept);
        if (state.value(QStringLiteral("session_name")).toString().trimmed().isEmpty())
            state.insert(QStringLiteral("session_name"), session);
        if (!kept)
            page->_detect_alerts(state);
        page->_apply_health_state(state);
        ++run->done;
        if (run->progress)
            page->runner()->update_busy(run->done, static_cast<int>(run->queue.size()),
                                      QStringLiteral("刷新账号 · %1/%2").arg(run->done).arg(run->queue.size()));
    }
}

struct RefreshAllOperation {
    AccountController *page;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return page->refresh_account_states(true, true, {}, false, std::move(ctx));
    }
};

}  // namespace

double AccountController::refresh_all_timeout_s(int accounts) {
    const int rounds = (std::max(accounts, 0) + SessionManager::INSPECT_PERMITS - 1) / SessionManager::INSPECT_PERMITS;
    return std::clamp(rounds * REFRESH_ALL_ROUND_S, OPERATION_TIMEOUT_S, REFRESH_ALL_MAX_TIMEOUT_S);
}

quint64 AccountController::request_refresh_all_accounts() {
    // Sized for the accounts the last reload listed; the refresh itself re-reads them first.
    const int accounts = std::max(matrix_model()->occupied_count(), _listed_account_count);
    return _submit_operation(RefreshAllOperation{this}, QStringLiteral("刷新账号"), QStringLiteral("refresh-accounts"),
                             {}, refresh_all_timeout_s(accounts));
}

QStringList AccountController::_preferred_refresh_batch(int batch_size) const {
    const QStringList all = _all_orb_session_names();
    if (batch_size <= 0 || all.isEmpty())
        return {};
    if (batch_size >= all.size())
        return all;
    // Least recently refreshed first; never refreshed counts as the oldest; ties keep slot order.
    auto by_age = [this](QStringList names) {
        std::stable_sort(names.begin(), names.end(), [this](const QString &a, const QString &b) {
            return _last_account_refresh_ts.value(a, 0.0) < _last_account_refresh_ts.value(b, 0.0);
        });
        return names;
    };
    QStringList picked;
    auto take = [this, &picked](const QString &session) {
        if (!picked.contains(session) && !_refresh_inflight_sessions.contains(session))
            picked.append(session);
    };
    if (all.contains(_chat->session()))
        take(_chat->session());
    QStringList alerting;
    for (const QString &session : all) {
        const int slot = matrix_model()->orb_for_session(session);
        if (slot >= 0 && matrix_model()->orb(slot).alert)
            alerting.append(session);
    }
    for (const QString &session : by_age(alerting))
        take(session);
    const int doubtful_budget = std::max(1, static_cast<int>(std::floor(batch_size * 0.55)));
    QStringList doubtful;
    for (const QString &session : all) {
        const QString status = _account_statuses.value(session).value(QStringLiteral("status")).toString();
        if (!_last_account_refresh_ts.contains(session) || status == QLatin1String("unknown") ||
            status == QLatin1String("bidirectional") || status == QLatin1String("temporary_bidirectional"))
            doubtful.append(session);
    }
    for (const QString &session : by_age(doubtful)) {
        if (picked.size() >= doubtful_budget)
            break;
        take(session);
    }
    for (const QString &session : by_age(all))
        take(session);
    return picked.mid(0, batch_size);
}

QStringList AccountController::_refresh_subset(bool force_reload, bool full_scan,
                                           const QStringList &target_sessions) const {
    const QStringList all = _all_orb_session_names();
    if (all.isEmpty())
        return {};
    QStringList subset;
    if (!target_sessions.isEmpty()) {
        for (const QString &session : target_sessions) {
            if (all.contains(session) && !_refresh_inflight_sessions.contains(session) && !subset.contains(session))
                subset.append(session);
        }
    } else if (full_scan || force_reload) {
        for (const QString &session : all) {
            if (!_refresh_inflight_sessions.contains(session))
                subset.append(session);
        }
    } else {
        subset = _preferred_refresh_batch(refresh_batch_size(static_cast<int>(all.size())));
    }
    return subset;
}

AccountController::AccountInspector AccountController::_inspector() const {
    if (_account_inspector || !_services.session_manager)
        return _account_inspector;
    SessionManager *manager = _services.session_manager;
    return [manager](QString session, bool force, bool light, OpContext inspect_ctx) {
        return inspect_with_manager(manager, std::move(session), force, light, std::move(inspect_ctx));
    };
}

namespace {

// Marks the accounts as being inspected and, for a full scan, opens the busy indicator with the
// progress, owned by the refresh's operation.
std::shared_ptr<RefreshRun> prepare_refresh_run(AccountController *page, const QStringList &subset,
                                                AccountController::AccountInspector inspect, bool force, bool light,
                                                bool progress, const OpContext &ctx) {
    auto run = std::make_shared<RefreshRun>();
    run->page = page;
    run->inspect = std::move(inspect);
    run->queue = subset;
    AccountMatrixModel *model = page->matrix_model();
    for (const QString &session : subset) {
        const int slot = model->orb_for_session(session);
        run->accounts.insert(session, slot >= 0 ? model->orb(slot).account : QVariantMap());
        page->note_inspection_started(session);
    }
    run->force = force;
    run->light = light;
    run->progress = progress;
    // The inspections end with the refresh, however it ends.
    run->ctx = ctx.child();
    if (progress) {
        CancelToken stop = ctx.token;
        page->runner()->set_busy(QStringLiteral("刷新账号"), QString(), 0, static_cast<int>(subset.size()), true,
                               [stop] { stop.cancel(); }, QStringLiteral("确认取消刷新账号吗？"), ctx.token);
    }
    return run;
}

// Every account of the subset starts at once; the inspections bound themselves.
std::vector<QCoro::Task<void>> start_refresh_workers(const std::shared_ptr<RefreshRun> &run) {
    std::vector<QCoro::Task<void>> workers;
    workers.reserve(static_cast<size_t>(run->queue.size()));
    for (qsizetype i = 0; i < run->queue.size(); ++i)
        workers.push_back(refresh_worker(run));
    return workers;
}

void finish_refresh_run(AccountController *page, const RefreshRun &run) {
    for (const QString &session : run.queue)
        page->clear_inflight(session);
    page->show_account_count(page->matrix_model()->occupied_count());
}

}  // namespace

QCoro::Task<void> AccountController::refresh_account_states(bool force_reload, bool full_scan, QStringList target_sessions,
                                                        bool force_inspect, OpContext ctx) {
    QPointer<AccountController> self(this);
    if (_is_interaction_busy() && !force_reload && !full_scan && !force_inspect)
        co_return;
    if (force_reload) {
        QCoro::Task<void> reloading = _reload_accounts_task(false, ctx);
        co_await std::move(reloading);
        if (self.isNull())
            co_return;
    }
    const QStringList subset = _refresh_subset(force_reload, full_scan, target_sessions);
    AccountInspector inspect = _inspector();
    if (subset.isEmpty() || !inspect)
        co_return;
    const bool force = force_reload || full_scan || force_inspect;
    const bool light = !(force_reload || full_scan);
    std::shared_ptr<RefreshRun> run = prepare_refresh_run(this, subset, std::move(inspect), force, light, full_scan, ctx);
    std::vector<QCoro::Task<void>> workers = start_refresh_workers(run);
    std::exception_ptr error;
    try {
        for (size_t i = 0; i < workers.size(); ++i) {
            QCoro::Task<void> &worker = workers[i];
            co_await std::move(worker);
        }
    } catch (...) {
        error = std::current_exception();
    }
    run->ctx.token.cancel();
    if (self.isNull())
        co_return;
    finish_refresh_run(this, *run);
    ctx.throw_if_cancelled();
    if (error)
        std::rethrow_exception(error);
}

void AccountController::_apply_health_state(QVariantMap state) {
    const QString session = state.value(QStringLiteral("session_name")).toString().trimmed();
    if (session.isEmpty() || matrix_model()->orb_for_session(session) < 0)
        return;
    // "unknown" learnt nothing (the connection failed): the account keeps what it shows.
    if (state.value(QStringLiteral("status")).toString() == QLatin1String("unknown") &&
        !_account_statuses.value(session).value(QStringLiteral("status")).toString().isEmpty()) {
        state.remove(QStringLiteral("status"));
        state.remove(QStringLiteral("status_text"));
    }
    _merge_health_state(session, _without_busy_state(state, known_runtime_flag(session)));
}

std::optional<RuntimeFlag> AccountController::known_runtime_flag(const QString &session_name) const {
    const auto it = _runtime_flags.constFind(session_name);
    if (it == _runtime_flags.constEnd())
        return std::nullopt;
    return *it;
}

void AccountController::_remember_flag(const QString &session, const QString &status, const QString &note) {
    RuntimeFlag flag;
    flag.session_name = session;
    flag.forced_status = status;
    flag.note = note;
    _runtime_flags.insert(session, flag);
    if (_services.db_writer)
        _db_call_nowait(QStringLiteral("set_account_runtime_flag"), {session, status, note});
}

void AccountController::_forget_flag(const QString &session) {
    _runtime_flags.remove(session);
    if (_services.db_writer)
        _db_call_nowait(QStringLiteral("clear_account_runtime_flag"), {session});
}

void AccountController::_merge_health_state(const QString &session, const QVariantMap &state) {
    if (matrix_model()->orb_for_session(session) < 0)
        return;
    QVariantMap &stored = _account_statuses[session];
    for (auto it = state.cbegin(); it != state.cend(); ++it)
        stored.insert(it.key(), it.value());
    matrix_model()->merge_account_state(session, state);
    if (state.contains(QStringLiteral("alert"))) {
        const int slot = matrix_model()->orb_for_session(session);
        const bool alert = state.value(QStringLiteral("alert")).toBool();
        if (slot >= 0 && matrix_model()->orb(slot).alert != alert)
            matrix_model()->set_alert(slot, alert);
    }
    if (session != _chat->session())
        return;
    _emit_current_summary();
    if (!_chat->has_open_dialog() && !_dead_account_notice(session).isEmpty())
        Q_EMIT idle_subtitle_changed(_idle_subtitle(QStringLiteral("请选择一个会话")));
}

QVariantMap AccountController::_runtime_account_state_from_flag(const RuntimeFlag &flag) {
    const QString status = flag.forced_status.trimmed();
    const QString note = flag.note.trimmed();
    if (reports_database_locked(note)) {
        // A busy database was once stored as a mark; it never was the account's fault.
        _forget_flag(flag.session_name);
        return {};
    }
    if (!FLAGGED_STATUSES.contains(status))
        return {};
    QString text = note;
    if (status == QLatin1String("invalid") || status == QLatin1String("limited") || text.isEmpty() ||
        (status == QLatin1String("bidirectional") && text == QLatin1String("双向账号")))
        text = runtime_status_label(status);
    return {{QStringLiteral("status"), status}, {QStringLiteral("status_text"), text}};
}

bool AccountController::_is_busy_state(const QVariantMap &state) {
    return state.value(QStringLiteral("status")).toString() == QLatin1String("busy") ||
           reports_database_locked(state.value(QStringLiteral("status_text")).toString());
}

QVariantMap AccountController::_without_busy_state(QVariantMap state, const std::optional<RuntimeFlag> &flag) {
    if (!_is_busy_state(state))
        return state;
    const QVariantMap from_flag = flag ? _runtime_account_state_from_flag(*flag) : QVariantMap();
    if (from_flag.isEmpty()) {
        state.insert(QStringLiteral("status"), QStringLiteral("normal"));
        state.insert(QStringLiteral("status_text"), runtime_status_label(QStringLiteral("normal")));
    } else {
        state.insert(QStringLiteral("status"), from_flag.value(QStringLiteral("status")));
        state.insert(QStringLiteral("status_text"), from_flag.value(QStringLiteral("status_text")));
    }
    return state;
}

void AccountController::_apply_account_runtime_status(const QString &session_name, const QString &status,
                                                  const QString &status_text) {
    const QString session = session_name.trimmed();
    if (session.isEmpty())
        return;
    // A busy database says nothing about the account: it is never written down as its state.
    if (reports_database_locked(status_text)) {
        LOGGER.warning(QStringLiteral("workbench"), QStringLiteral("跳过数据库占用状态写入"),
                       QStringLiteral("%1: %2").arg(session, status_text));
        _store_sanitized_account_state(session);
        return;
    }
    const QString text = status_text.trimmed().isEmpty() ? runtime_status_label(status) : status_text;
    if (FLAGGED_STATUSES.contains(status))
        _remember_flag(session, status, text);
    else if (status == QLatin1String("normal"))
        _forget_flag(session);
    QVariantMap state = _without_busy_state(_account_statuses.value(session), known_runtime_flag(session));
    if (!status.isEmpty())
        state.insert(QStringLiteral("status"), status);
    if (!text.isEmpty())
        state.insert(QStringLiteral("status_text"), text);
    QVariantMap &stored = _account_statuses[session];
    for (auto it = state.cbegin(); it != state.cend(); ++it)
        stored.insert(it.key(), it.value());
    matrix_model()->merge_account_state(session, state);
    if (session != _chat->session())
        return;
    _emit_current_summary();
    if (!_chat->has_open_dialog() && (status == QLatin1String("invalid") || status == QLatin1String("limited")))
        Q_EMIT idle_subtitle_changed(_idle_subtitle(QStringLiteral("请选择一个会话")));
}

void AccountController::_store_sanitized_account_state(const QString &session_name) {
    const QString session = session_name.trimmed();
    if (session.isEmpty() || matrix_model()->orb_for_session(session) < 0)
        return;
    if (!_is_busy_state(_account_statuses.value(session)))
        return;
    _merge_health_state(session, _without_busy_state(_account_statuses.value(session), known_runtime_flag(session)));
}

void AccountController::mark_account_limited(const QString &session_name, const QString &note) {
    const QString session = session_name.trimmed();
    if (session.isEmpty())
        return;
    const QString status = QStringLiteral("invalid");
    // The mark outlives a restart and the next inspection.
    _remember_flag(session, status, note);
    _apply_health_state({{QStringLiteral("session_name"), session},
                         {QStringLiteral("status"), status},
                         {QStringLiteral("status_text"), note}});
}

void AccountController::apply_unread_state(const QString &session_name, int count, const QList<qint64> &peers) {
    if (session_name.isEmpty())
        return;
    QVariantList listed;
    listed.reserve(peers.size());
    for (const qint64 peer : peers)
        listed.append(peer);
    // The next inspection compares against what the dialog list shows.
    _alerts.set_baseline(session_name, count, peers);
    const QVariantMap known = _account_statuses.value(session_name);
    if (known.contains(QStringLiteral("unread_private")) &&
        known.value(QStringLiteral("unread_private")).toInt() == count &&
        known.value(QStringLiteral("unread_private_peers")).toList() == listed)
        return;
    _apply_health_state({{QStringLiteral("session_name"), session_name},
                         {QStringLiteral("unread_private"), count},
                         {QStringLiteral("unread_private_peers"), listed}});
}
