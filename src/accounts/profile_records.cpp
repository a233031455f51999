/*
 * Flattens the profile records into QVariantMaps, using the field names as keys; the keys are
 * literals, so renaming a field does not change what readers of the map look up.
 */
#include "accounts/profile_records.h"

QVariantMap SelfProfile::to_map() const {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("title"), title},
            {QStringLiteral("first_name"), first_name},
            {QStringLiteral("last_name"), last_name},
            {QStringLiteral("username"), username},
            {QStringLiteral("about"), about},
            {QStringLiteral("avatar_path"), avatar_path}};
}

// All three keys are present even when empty, and "blocked" is text here but a bool in the
// PeerProfile map. Inserting this map's entries over a profile's would therefore replace the flag
// with a string.
QVariantMap PeerPresence::to_map() const {
    return {{QStringLiteral("status"), status},
            {QStringLiteral("detail"), detail},
            {QStringLiteral("blocked"), blocked}};
}

QVariantMap PeerProfile::to_map() const {
    QVariantMap map{{QStringLiteral("id"), id},
                    {QStringLiteral("peer_key"), peer_key},
                    {QStringLiteral("type"), type},
                    {QStringLiteral("title"), title},
                    {QStringLiteral("username"), username},
                    {QStringLiteral("phone"), phone},
                    {QStringLiteral("about"), about},
                    {QStringLiteral("status"), status},
                    {QStringLiteral("members"), members},
                    {QStringLiteral("link"), link},
                    {QStringLiteral("avatar_path"), avatar_path}};
    // Tests whether a value is set, not what it holds: an empty detail or a false blocked still
    // gets its key.
    if (detail)
        map.insert(QStringLiteral("detail"), *detail);
    if (blocked)
        map.insert(QStringLiteral("blocked"), *blocked);
    return map;
}

QVariantMap ProfileUpdateResult::to_map() const {
    return {{QStringLiteral("updated"), updated}, {QStringLiteral("warnings"), warnings}};
}
