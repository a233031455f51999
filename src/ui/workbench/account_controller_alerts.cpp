// Alerts of the matrix accounts (what blinks, which dialog a click opens, the fake read of
// "已读全部账号消息") and the account states the operations read: red accounts, the dead-account
// notice, the matrix states.
#include "ui/workbench/account_controller.h"

#include "accounts/account_errors.h"
#include "services/dialog_service.h"
#include "storage/storage.h"
#include "ui/workbench/account_matrix_card.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_controller.h"

namespace {

const QString DEAD_NOTICE = QStringLiteral("账号已被封禁或者冻结，请手动清理");

}  // namespace

void AccountController::_sync_session_alert_ui(const QString &session_name, bool has_alert) {
    if (matrix_model() == nullptr || matrix_model()->orb_for_session(session_name) < 0)
        return;
    QVariantMap &state = _account_statuses[session_name];
    state = _without_busy_state(state, known_runtime_flag(session_name));
    state.insert(QStringLiteral("alert"), has_alert);
    const int slot = matrix_model()->orb_for_session(session_name);
    if (matrix_model()->orb(slot).alert != has_alert)
        matrix_model()->set_alert(slot, has_alert);
}

void AccountController::_detect_alerts(QVariantMap &state) {
    const QString session = state.value(QStringLiteral("session_name")).toString().trimmed();
    if (session.isEmpty() || !state.contains(QStringLiteral("unread_private")))
        return;
    DialogListController *dialogs = _dialogs;
    const bool alert = _alerts.detect_from_inspection(
        session, state,
        [dialogs](const QString &account, qint64 peer) { return dialogs && dialogs->_is_dialog_muted(account, peer); });
    state.insert(QStringLiteral("alert"), alert);
}

bool AccountController::on_live_message(const AccountAlerts::LiveMessage &message) {
    const QString session = message.session.trimmed();
    if (session.isEmpty() || matrix_model()->orb_for_session(session) < 0)
        return false;
    const bool in_open_dialog = session == _chat->session() && _chat->has_open_dialog() &&
                                _chat->peer_id() == message.peer_id;
    const bool muted = _dialogs && message.peer_id > 0 && _dialogs->_is_dialog_muted(session, message.peer_id);
    AccountAlerts::LiveMessage normalised = message;
    normalised.session = session;
    return _alerts.remember_live_message(normalised, in_open_dialog, muted);
}

void AccountController::_apply_fake_read_for_session(const QString &session_name) {
    const QString session = session_name.trimmed();
    if (session.isEmpty())
        return;
    QVariantMap &state = _account_statuses[session];
    state = _without_busy_state(state, known_runtime_flag(session));
    state.insert(QStringLiteral("unread_private"), 0);
    state.insert(QStringLiteral("unread_private_peers"), QVariantList());
    _chat->clear_alert_auto_open(session);
    _alerts.fake_read(session);
    QList<DialogListRow> rows = _store->dialogs(session);
    if (!rows.isEmpty()) {
        QList<DialogRow> plain;
        plain.reserve(rows.size());
        for (DialogListRow &row : rows) {
            row.unread = 0;
            plain.append(row);
        }
        _store->set_dialogs(session, rows);
        if (_services.dialog_service)
            _services.dialog_service->set_cached_dialogs(session, plain);
    }
    if (session == _chat->session() && _dialogs) {
        QList<DialogListRow> shown = _dialogs->dialog_rows();
        bool changed = false;
        for (DialogListRow &row : shown) {
            changed = changed || row.unread != 0;
            row.unread = 0;
        }
        if (changed)
            _dialogs->show_dialog_rows(shown);
    }
}

bool AccountController::open_alert_dialog_if_waiting(const QString &session_name, const QList<DialogListRow> &rows) {
    const QString session = session_name.trimmed();
    if (session.isEmpty() || !_chat->has_alert_auto_open(session) || session != _chat->session() ||
        _chat->has_open_dialog() || rows.isEmpty())
        return false;
    const std::optional<DialogListRow> target = _alerts.resolve_target_row(session, rows);
    if (!target)
        return false;
    _chat->clear_alert_auto_open(session);
    Q_EMIT alert_dialog_wanted(*target);
    return true;
}

QVariantMap AccountController::_account_state_for_session(const QString &session_name) const {
    const QString session = session_name.trimmed();
    const int slot = matrix_model() ? matrix_model()->orb_for_session(session) : -1;
    QVariantMap merged = slot >= 0 ? matrix_model()->orb(slot).account : QVariantMap();
    const QVariantMap state = _account_statuses.value(session);
    for (auto it = state.cbegin(); it != state.cend(); ++it)
        merged.insert(it.key(), it.value());
    return const_cast<AccountController *>(this)->_without_busy_state(merged, known_runtime_flag(session));
}

bool AccountController::_is_red_account_state(const QVariantMap &state) {
    const QString status = state.value(QStringLiteral("status")).toString().trimmed();
    if (status != QLatin1String("invalid") && status != QLatin1String("limited") && status != QLatin1String("abnormal"))
        return false;
    return !reports_database_locked(state.value(QStringLiteral("status_text")).toString());
}

QList<QVariantMap> AccountController::_matrix_account_states() const {
    QList<QVariantMap> states;
    for (const QString &session : _all_orb_session_names()) {
        QVariantMap state = _account_state_for_session(session);
        state.insert(QStringLiteral("session_name"), session);
        states.append(state);
    }
    return states;
}

QString AccountController::_dead_account_notice(const QString &session_name) const {
    const QString session = session_name.trimmed().isEmpty() ? _chat->session() : session_name.trimmed();
    if (session.isEmpty())
        return {};
    const QVariantMap state = _account_state_for_session(session);
    const QString status = state.value(QStringLiteral("status")).toString();
    if (status == QLatin1String("invalid") || status == QLatin1String("limited") ||
        _is_account_restriction_error(state.value(QStringLiteral("status_text")).toString()))
        return DEAD_NOTICE;
    return {};
}

QString AccountController::_idle_subtitle(const QString &fallback) const {
    const QString notice = _dead_account_notice();
    return notice.isEmpty() ? fallback : notice;
}

void AccountController::forget_account(const QString &session_name) {
    const QString session = session_name.trimmed();
    if (session.isEmpty())
        return;
    _account_statuses.remove(session);
    _runtime_flags.remove(session);
    _last_account_refresh_ts.remove(session);
    _alerts.forget(session);
    _self_profile_cache.remove(session);
    _chat->clear_alert_auto_open(session);
}
