/*
 * Builds and inspects the value that names a peer, held as a variant of nothing, a TL object, a
 * text or a marked id.
 */
#include "telegram/client/peer_ref.h"

namespace tg {

// Takes a bare id and wraps it in a Peer object; the integer constructors store a marked id
// instead.
PeerRef PeerRef::user(qint64 id) {
    return PeerRef(TlObject("peerUser", {{"user_id", id}}));
}
PeerRef PeerRef::chat(qint64 id) {
    return PeerRef(TlObject("peerChat", {{"chat_id", id}}));
}
PeerRef PeerRef::channel(qint64 id) {
    return PeerRef(TlObject("peerChannel", {{"channel_id", id}}));
}

// A null object and a blank text count as empty, but an id of 0 does not.
bool PeerRef::is_empty() const {
    if (std::holds_alternative<std::monostate>(_value))
        return true;
    if (const TlObject *o = object())
        return o->is_null();
    if (const QString *t = text())
        return t->trimmed().isEmpty();
    return false;
}

std::optional<qint64> PeerRef::marked_id() const {
    if (const qint64 *id = std::get_if<qint64>(&_value))
        return *id;
    return std::nullopt;
}

QString PeerRef::describe() const {
    if (const TlObject *o = object())
        return o->is_null() ? QStringLiteral("None") : o->debug_text();
    if (const QString *t = text())
        return *t;
    if (const qint64 *id = std::get_if<qint64>(&_value))
        return QString::number(*id);
    return QStringLiteral("None");
}

}  // namespace tg
