/*
 * Keeps the peers a client has met, keyed by marked id, and builds input peers from them. Objects
 * from answers pass through _store, which merges each with the known entry and returns a row only
 * when a saved field changed, so callers get just the rows worth writing. load brings such rows
 * back without replacing entries already present. Lookup by id uses the hash, while username and
 * phone lookups scan the entries.
 */
#include "telegram/client/entity_cache.h"

#include "telegram/client/tl_peers.h"
#include "telegram/text_util.h"

#include <QDateTime>

namespace tg {

// No row means there is nothing to write to the session file, not that nothing was cached: a newer
// object may still have replaced the old one.
std::optional<EntityRow> EntityCache::_store(const TlObject &entity) {
    const auto peer = peer_of(entity);
    if (!peer || peer->id <= 0)
        return std::nullopt;
    const qint64 marked = marked_peer_id(peer->kind, peer->id).value_or(0);
    if (marked == 0)
        return std::nullopt;
    // Done before the checks below, so the own id is learned even when the object itself is not
    // kept.
    if (entity.is("user") && entity.get_bool("self"))
        _self_id = peer->id;

    // Starting from the known entry lets a phone or access hash survive when this object lacks it.
    Entry entry = _entries.value(marked);
    const bool min = (entity.is("user") || entity.is("channel")) && entity.get_bool("min");
    // Basic groups are addressed by id alone, so they count as usable without a hash.
    const bool hashed = peer->kind == PeerKind::Chat || entity.has("access_hash");
    if (min && _entries.contains(marked))
        return std::nullopt;  // a min object never replaces what a full one told us
    // A new peer needs a full object with a hash to be stored. A known peer arriving in full but
    // without one keeps its old hash and still takes the new name and object.
    if (!min && hashed) {
        entry.access_hash = peer->kind == PeerKind::Chat ? 0 : entity.get_long("access_hash");
    } else if (!_entries.contains(marked)) {
        return std::nullopt;  // not addressable: nothing worth keeping
    }
    entry.marked_id = marked;
    entry.object = entity;
    entry.name = display_name(entity);
    if (entity.is("user") || entity.is("channel"))
        entry.username = entity.get_string("username").toLower();
    if (entity.is("user") && entity.has("phone"))
        entry.phone = digits_of(entity.get_string("phone"));
    // Copied before the insert so that old and new can be compared. For a new peer this is a
    // default entry with marked_id 0, which is why the marked_id test makes it count as changed
    // even if the other fields are equal.
    const Entry before = _entries.value(marked);
    _entries.insert(marked, entry);
    if (before.access_hash == entry.access_hash && before.username == entry.username &&
        before.phone == entry.phone && before.name == entry.name && before.marked_id == marked)
        return std::nullopt;
    EntityRow row;
    row.id = marked;
    row.hash = entry.access_hash;
    row.username = entry.username;
    if (!entry.phone.isEmpty())
        row.phone = entry.phone.toLongLong();
    row.name = entry.name;
    row.date = QDateTime::currentSecsSinceEpoch();
    return row;
}

QList<EntityRow> EntityCache::add(const TlVector &users, const TlVector &chats) {
    QList<EntityRow> rows;
    for (const TlValue &v : users)
        if (auto row = _store(v.to_object()))
            rows.append(*row);
    for (const TlValue &v : chats)
        if (auto row = _store(v.to_object()))
            rows.append(*row);
    return rows;
}

QList<EntityRow> EntityCache::add_object(const TlObject &entity) {
    QList<EntityRow> rows;
    if (auto row = _store(entity))
        rows.append(*row);
    return rows;
}

void EntityCache::load(const QList<EntityRow> &rows) {
    for (const EntityRow &row : rows) {
        // An entry already in the cache wins over the file's row, and of two rows with one id the
        // first wins.
        if (row.id == 0 || _entries.contains(row.id))
            continue;
        Entry entry;
        entry.marked_id = row.id;
        entry.access_hash = row.hash;
        // Lower-cased as in _store, because by_username compares exactly.
        entry.username = row.username.toLower();
        entry.phone = row.phone ? QString::number(*row.phone) : QString();
        entry.name = row.name;
        _entries.insert(row.id, entry);
    }
}

void EntityCache::clear() {
    _entries.clear();
    _self_id = 0;
}

std::optional<EntityCache::Entry> EntityCache::by_id(qint64 marked_id) const {
    auto it = _entries.constFind(marked_id);
    if (it == _entries.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<EntityCache::Entry> EntityCache::by_username(const QString &username) const {
    QString wanted = username.trimmed().toLower();
    if (wanted.startsWith(QLatin1Char('@')))
        wanted.remove(0, 1);
    // Entries without a username hold an empty string, so an empty search would match one of them.
    // by_phone refuses empty input for the same reason.
    if (wanted.isEmpty())
        return std::nullopt;
    for (const Entry &e : _entries)
        if (e.username == wanted)
            return e;
    return std::nullopt;
}

std::optional<EntityCache::Entry> EntityCache::by_phone(const QString &phone) const {
    const QString wanted = digits_of(phone);
    if (wanted.isEmpty())
        return std::nullopt;
    for (const Entry &e : _entries)
        if (e.phone == wanted)
            return e;
    return std::nullopt;
}

TlObject EntityCache::input_peer(qint64 marked_id) const {
    // The own account is addressable without a hash, so this works even when it has no cached
    // entry.
    if (_self_id != 0 && marked_id == _self_id)
        return TlObject("inputPeerSelf");
    auto entry = by_id(marked_id);
    if (!entry)
        return {};
    const auto peer = resolve_marked_id(marked_id);
    if (!peer)
        return {};
    switch (peer->kind) {
        case PeerKind::User:
            return TlObject("inputPeerUser", {{"user_id", peer->id}, {"access_hash", entry->access_hash}});
        case PeerKind::Chat:
            return TlObject("inputPeerChat", {{"chat_id", peer->id}});
        case PeerKind::Channel:
            return TlObject("inputPeerChannel",
                            {{"channel_id", peer->id}, {"access_hash", entry->access_hash}});
    }
    return {};
}

}  // namespace tg
