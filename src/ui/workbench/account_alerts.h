#pragma once

#include "ui/workbench/dialog_list_rows.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

// Which accounts have new private messages to look at (an alert) and which dialog to open first
// for each: the alert peers, the pending alerts (unread messages without a named dialog), the focus
// peer and the unread baselines an inspection is compared with. Only messages dated at or after
// the page's start raise alerts, so old unread messages found at start-up never blink. Every change
// is told through `changed` with whether the account now has an alert. GUI thread.
class AccountAlerts {
public:
    using Changed = std::function<void(const QString &session, bool has_alert)>;
    using IsMuted = std::function<bool(const QString &session, qint64 peer_id)>;

    // `started_at`: wall-clock seconds of the page's creation.
    explicit AccountAlerts(double started_at) : _matrix_alert_started_at(started_at) {}

    void set_changed(Changed changed) { _changed = std::move(changed); }
    double started_at() const { return _matrix_alert_started_at; }

    bool has_alert(const QString &session) const;
    QList<qint64> alert_peers(const QString &session) const;  // ascending
    bool is_pending(const QString &session) const { return _session_pending_alerts.contains(session); }
    // The peer to open first; 0 when none.
    qint64 focus_peer(const QString &session) const { return _session_alert_focus_peer.value(session, 0); }

    void remember(const QString &session, qint64 peer_id);
    void remember_pending(const QString &session);
    // Without a peer: every alert of the account; with one: that peer's (the focus moves to the
    // highest peer left).
    void clear(const QString &session, std::optional<qint64> peer_id = std::nullopt);

    // Compares an inspection result (`unread_private`, `unread_private_peers`,
    // `unread_private_peer_times`) with the account's baselines and remembers what is new. A peer
    // the inspection no longer finds unread loses its alert (read on another device). Returns
    // whether the account has an alert now.
    bool detect_from_inspection(const QString &session, const QVariantMap &result, const IsMuted &muted);
    // The dialog list's unread private messages become the baselines of the next comparison.
    void set_baseline(const QString &session, int count, const QList<qint64> &peers);
    // Every dialog of the account was read on Telegram: no alert, no auto-open, baselines at zero.
    void fake_read(const QString &session);
    // The account left the matrix.
    void forget(const QString &session);
    // Only the listed accounts keep their alerts and baselines.
    void keep_only(const QSet<QString> &listed);

    // The live rule: an incoming private message from a user who is neither a bot nor the account
    // itself, new since the page's start (`date_s`: wall-clock seconds), not in the open dialog and
    // not muted, alerts its peer. Returns whether it did.
    struct LiveMessage {
        QString session;
        qint64 peer_id = 0;
        bool incoming = true;
        bool edit = false;
        bool is_private = true;
        bool is_bot = false;
        bool from_self = false;
        double date_s = 0.0;
    };
    bool remember_live_message(const LiveMessage &message, bool in_open_dialog, bool muted);

    // The row to open for the account's alert: the focus peer's when neither muted nor hidden, else
    // the first unread private non-bot row, else the first unread row (muted and hidden never).
    std::optional<DialogListRow> resolve_target_row(const QString &session, const QList<DialogListRow> &rows) const;

    std::optional<int> unread_baseline(const QString &session) const;

private:
    void _tell(const QString &session);
    bool _counts_as_new(const QVariantMap &times, qint64 peer_id) const;

    double _matrix_alert_started_at;
    Changed _changed;
    QHash<QString, QSet<qint64>> _session_alert_peers;
    QSet<QString> _session_pending_alerts;
    QHash<QString, qint64> _session_alert_focus_peer;
    QHash<QString, int> _private_unread_baseline;
    QHash<QString, QSet<qint64>> _private_unread_peer_baseline;
};
