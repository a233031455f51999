#include "ui/workbench/account_alerts.h"

#include <algorithm>

namespace {

QList<qint64> ascending(const QSet<qint64> &peers) {
    QList<qint64> sorted(peers.cbegin(), peers.cend());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

QList<qint64> positive_peers(const QVariant &value) {
    QList<qint64> peers;
    for (const QVariant &entry : value.toList()) {
        bool ok = false;
        const qint64 peer = entry.toLongLong(&ok);
        if (ok && peer > 0 && !peers.contains(peer))
            peers.append(peer);
    }
    std::sort(peers.begin(), peers.end());
    return peers;
}

}  // namespace

bool AccountAlerts::has_alert(const QString &session) const {
    return !_session_alert_peers.value(session).isEmpty() || _session_pending_alerts.contains(session);
}

QList<qint64> AccountAlerts::alert_peers(const QString &session) const {
    return ascending(_session_alert_peers.value(session));
}

std::optional<int> AccountAlerts::unread_baseline(const QString &session) const {
    const auto it = _private_unread_baseline.constFind(session);
    if (it == _private_unread_baseline.constEnd())
        return std::nullopt;
    return *it;
}

void AccountAlerts::_tell(const QString &session) {
    if (_changed)
        _changed(session, has_alert(session));
}

void AccountAlerts::remember(const QString &session, qint64 peer_id) {
    if (session.isEmpty() || peer_id <= 0)
        return;
    _session_pending_alerts.remove(session);
    _session_alert_peers[session].insert(peer_id);
    _session_alert_focus_peer.insert(session, peer_id);
    _tell(session);
}

void AccountAlerts::remember_pending(const QString &session) {
    if (session.isEmpty())
        return;
    _session_pending_alerts.insert(session);
    _tell(session);
}

void AccountAlerts::clear(const QString &session, std::optional<qint64> peer_id) {
    if (session.isEmpty())
        return;
    _session_pending_alerts.remove(session);
    if (!peer_id) {
        _session_alert_peers.remove(session);
        _session_alert_focus_peer.remove(session);
        _tell(session);
        return;
    }
    auto peers = _session_alert_peers.find(session);
    if (peers == _session_alert_peers.end()) {
        _session_alert_focus_peer.remove(session);
        _tell(session);
        return;
    }
    peers->remove(*peer_id);
    if (peers->isEmpty()) {
        _session_alert_peers.erase(peers);
        _session_alert_focus_peer.remove(session);
    } else if (_session_alert_focus_peer.value(session) == *peer_id) {
        _session_alert_focus_peer.insert(session, *std::max_element(peers->cbegin(), peers->cend()));
    }
    _tell(session);
}

bool AccountAlerts::_counts_as_new(const QVariantMap &times, qint64 peer_id) const {
    const QVariant time = times.value(QString::number(peer_id));
    bool ok = false;
    const double at = time.toDouble(&ok);
    return time.isValid() && ok && at >= _matrix_alert_started_at;
}

bool AccountAlerts::detect_from_inspection(const QString &session, const QVariantMap &result, const IsMuted &muted) {
    if (session.isEmpty())
        return false;
    const int count = std::max(0, result.value(QStringLiteral("unread_private")).toInt());
    const QList<qint64> current = positive_peers(result.value(QStringLiteral("unread_private_peers")));
    const QVariantMap times = result.value(QStringLiteral("unread_private_peer_times")).toMap();
    auto alertable = [&](qint64 peer) { return !(muted && muted(session, peer)) && _counts_as_new(times, peer); };
    QList<qint64> alertable_peers;
    for (const qint64 peer : current) {
        if (alertable(peer))
            alertable_peers.append(peer);
    }
    const QSet<qint64> current_set(current.cbegin(), current.cend());
    // A dialog read elsewhere (another device) no longer blinks.
    for (const qint64 peer : alert_peers(session)) {
        if (!current_set.contains(peer))
            clear(session, peer);
    }
    const QSet<qint64> known_peers = _private_unread_peer_baseline.value(session);
    QList<qint64> new_peers;
    for (const qint64 peer : alertable_peers) {
        if (!known_peers.contains(peer))
            new_peers.append(peer);
    }
    const auto baseline = _private_unread_baseline.constFind(session);
    if (baseline == _private_unread_baseline.constEnd()) {
        if (count > 0) {
            for (const qint64 peer : alertable_peers)
                remember(session, peer);
        }
    } else if (count > *baseline) {
        for (const qint64 peer : new_peers)
            remember(session, peer);
        if (new_peers.isEmpty() && !alertable_peers.isEmpty())
            remember(session, alertable_peers.last());
        else if (new_peers.isEmpty() && current.isEmpty() && count > 0)
            remember_pending(session);
    } else if (count == *baseline) {
        for (const qint64 peer : new_peers)
            remember(session, peer);
    }
    _private_unread_baseline.insert(session, count);
    _private_unread_peer_baseline.insert(session, current_set);
    return has_alert(session);
}

void AccountAlerts::set_baseline(const QString &session, int count, const QList<qint64> &peers) {
    if (session.isEmpty())
        return;
    _private_unread_baseline.insert(session, std::max(0, count));
    QSet<qint64> positive;
    for (const qint64 peer : peers) {
        if (peer > 0)
            positive.insert(peer);
    }
    _private_unread_peer_baseline.insert(session, positive);
}

void AccountAlerts::fake_read(const QString &session) {
    if (session.isEmpty())
        return;
    _session_pending_alerts.remove(session);
    _session_alert_peers.remove(session);
    _session_alert_focus_peer.remove(session);
    _private_unread_baseline.insert(session, 0);
    _private_unread_peer_baseline.insert(session, {});
    _tell(session);
}

void AccountAlerts::forget(const QString &session) {
    _session_pending_alerts.remove(session);
    _session_alert_peers.remove(session);
    _session_alert_focus_peer.remove(session);
    _private_unread_baseline.remove(session);
    _private_unread_peer_baseline.remove(session);
}

void AccountAlerts::keep_only(const QSet<QString> &listed) {
    QSet<QString> known(_session_pending_alerts);
    for (auto it = _session_alert_peers.cbegin(); it != _session_alert_peers.cend(); ++it)
        known.insert(it.key());
    for (auto it = _private_unread_baseline.cbegin(); it != _private_unread_baseline.cend(); ++it)
        known.insert(it.key());
    for (const QString &session : known) {
        if (!listed.contains(session))
            forget(session);
    }
}

bool AccountAlerts::remember_live_message(const LiveMessage &message, bool in_open_dialog, bool muted) {
    if (message.session.isEmpty() || message.peer_id <= 0 || !message.incoming || message.edit ||
        !message.is_private || message.is_bot || message.from_self || in_open_dialog || muted ||
        message.date_s < _matrix_alert_started_at)
        return false;
    remember(message.session, message.peer_id);
    return true;
}

std::optional<DialogListRow> AccountAlerts::resolve_target_row(const QString &session,
                                                              const QList<DialogListRow> &rows) const {
    const qint64 focus = focus_peer(session);
    if (focus > 0) {
        for (const DialogListRow &row : rows) {
            if (row.peer_id == focus && !row.muted && !row.hidden)
                return row;
        }
    }
    for (const DialogListRow &row : rows) {
        if (row.unread > 0 && row.is_private && !row.is_bot && !row.muted && !row.hidden)
            return row;
    }
    for (const DialogListRow &row : rows) {
        if (row.unread > 0 && !row.muted && !row.hidden)
            return row;
    }
    return std::nullopt;
}
