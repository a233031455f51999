#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

// What an account's health inspection found, as the account matrix shows it.
struct HealthResult {
    QString session_name;
    QString account_type;
    QString phone;
    QString display_name;  // first and last name, else the username, else the session name
    QString username;
    QString status = QStringLiteral("unknown");  // see the status vocabulary of the account matrix
    QString status_text = QStringLiteral("未检测");
    QString avatar_path;  // "" when no avatar file exists
    int unread_private = 0;
    // Private chats with unread messages; present only once the unread chats were scanned.
    std::optional<QList<qint64>> unread_private_peers;
    QHash<qint64, qint64> unread_private_peer_times;  // peer id -> epoch seconds of its last message

    // Every key; `unread_private_peers` only when scanned, times keyed by the peer id as text.
    QVariantMap to_map() const;
    static HealthResult from_map(const QVariantMap &map);
};
