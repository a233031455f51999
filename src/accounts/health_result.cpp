/*
 * Converts the result of an account's health inspection to a variant map and back. Scalars map key
 * by key, while the two unread collections need care: the peer list is optional, and the peer
 * times change their key type on the way. An absent list means the unread chats were not scanned,
 * and an empty one means the scan found none. Both directions preserve that difference.
 */
#include "accounts/health_result.h"

#include <QVariantList>

QVariantMap HealthResult::to_map() const {
    // QVariantMap accepts only text keys, so each peer id is written in decimal: id 42 with time
    // 1000 becomes "42" -> 1000.
    QVariantMap times;
    for (auto it = unread_private_peer_times.cbegin(); it != unread_private_peer_times.cend(); ++it)
        times.insert(QString::number(it.key()), it.value());
    QVariantMap map{{QStringLiteral("session_name"), session_name},
                    {QStringLiteral("account_type"), account_type},
                    {QStringLiteral("phone"), phone},
                    {QStringLiteral("display_name"), display_name},
                    {QStringLiteral("username"), username},
                    {QStringLiteral("status"), status},
                    {QStringLiteral("status_text"), status_text},
                    {QStringLiteral("avatar_path"), avatar_path},
                    {QStringLiteral("unread_private"), unread_private},
                    {QStringLiteral("unread_private_peer_times"), times}};
    // Tests whether the list exists, not whether it has entries, so a finished scan without unread
    // chats still writes an empty list.
    if (unread_private_peers) {
        QVariantList peers;
        for (qint64 id : *unread_private_peers)
            peers.append(id);
        map.insert(QStringLiteral("unread_private_peers"), peers);
    }
    return map;
}

HealthResult HealthResult::from_map(const QVariantMap &map) {
    HealthResult result;
    result.session_name = map.value(QStringLiteral("session_name")).toString();
    result.account_type = map.value(QStringLiteral("account_type")).toString();
    result.phone = map.value(QStringLiteral("phone")).toString();
    result.display_name = map.value(QStringLiteral("display_name")).toString();
    result.username = map.value(QStringLiteral("username")).toString();
    // The struct's own defaults serve as fallbacks, so a map without these keys keeps "unknown"
    // and its matching text instead of blank strings.
    result.status = map.value(QStringLiteral("status"), result.status).toString();
    result.status_text = map.value(QStringLiteral("status_text"), result.status_text).toString();
    result.avatar_path = map.value(QStringLiteral("avatar_path")).toString();
    result.unread_private = map.value(QStringLiteral("unread_private")).toInt();
    // Presence of the key decides here. Reading the value without this check would turn "not
    // scanned" into "scanned, nothing unread".
    if (map.contains(QStringLiteral("unread_private_peers"))) {
        QList<qint64> peers;
        for (const QVariant &id : map.value(QStringLiteral("unread_private_peers")).toList())
            peers.append(id.toLongLong());
        result.unread_private_peers = peers;
    }
    // A missing key gives an empty map, so the loop adds nothing. Keys return from text to 64-bit
    // ids.
    const QVariantMap times = map.value(QStringLiteral("unread_private_peer_times")).toMap();
    for (auto it = times.cbegin(); it != times.cend(); ++it)
        result.unread_private_peer_times.insert(it.key().toLongLong(), it.value().toLongLong());
    return result;
}
