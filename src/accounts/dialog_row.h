#pragma once

#include "telegram/tl/tl_object.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

// One dialog as the workbench lists it. The three producers (the dialog listing, the typed search and
// joining from the workbench) fill exactly these thirteen keys.
struct DialogRow {
    QString peer_key;  // "{Kind}:{id}"
    qint64 peer_id = 0;
    QString title;
    int unread = 0;
    QString preview;
    std::optional<QDateTime> date;  // UTC
    TlObject entity;                // the peer object as the client gave it; memory only
    bool is_private = false;
    bool is_bot = false;
    QString avatar_path;
    QString username;
    QString public_link;
    QString display_identity;

    // The thirteen key names, in the order above.
    static const QStringList &KEYS();

    // Every key; `date` null when unknown, `entity` a TlObject value.
    QVariantMap to_map() const;
    static DialogRow from_map(const QVariantMap &map);
    // The cached form: every key but `entity`, `date` as ISO-8601 UTC text or null.
    QJsonObject to_json() const;
    static DialogRow from_json(const QJsonObject &json);
};

// Counts of a bulk read.
struct MarkAllReadResult {
    int scanned = 0;
    int cleared = 0;
    int failed = 0;

    QVariantMap to_map() const;
};

// Unread private chats of an account, as health inspection reads them.
struct PrivateUnreadScan {
    int total = 0;                         // unread messages over the scanned private chats
    QList<qint64> peer_ids;                // chats with unread messages, in dialog order
    QHash<qint64, qint64> last_message_at;  // peer id -> seconds since the epoch of the last message
};
