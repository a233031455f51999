/*
 * Reduces the many TL shapes that name a user, chat or channel to a few uniform forms, choosing by
 * constructor name. peer_of is the base: it extracts kind and bare id, and marked_id_of and the
 * message readers build on it. The input functions work towards requests instead: an entity
 * becomes an input peer, which can then be narrowed to an input user or input channel. No state is
 * kept, and an object of the wrong kind gives a null object, 0 or an empty string.
 */
#include "telegram/client/tl_peers.h"

namespace tg {

// The field holding the id depends on the constructor: entities use id, the peer forms user_id,
// chat_id or channel_id. A constructor added here must join the group that reads its field.
// inputPeerSelf carries no id and ends in nullopt, so marked_id_of answers 0 for it.
std::optional<MarkedPeer> peer_of(const TlObject &o) {
    if (o.is_null())
        return std::nullopt;
    const QByteArray name = o.name();
    if (name == "user" || name == "userEmpty")
        return MarkedPeer{PeerKind::User, o.get_long("id")};
    if (name == "chat" || name == "chatForbidden" || name == "chatEmpty")
        return MarkedPeer{PeerKind::Chat, o.get_long("id")};
    if (name == "channel" || name == "channelForbidden")
        return MarkedPeer{PeerKind::Channel, o.get_long("id")};
    if (name == "peerUser" || name == "inputPeerUser" || name == "inputUser" ||
        name == "inputPeerUserFromMessage" || name == "inputUserFromMessage")
        return MarkedPeer{PeerKind::User, o.get_long("user_id")};
    if (name == "peerChat" || name == "inputPeerChat")
        return MarkedPeer{PeerKind::Chat, o.get_long("chat_id")};
    if (name == "peerChannel" || name == "inputPeerChannel" || name == "inputChannel" ||
        name == "inputPeerChannelFromMessage" || name == "inputChannelFromMessage")
        return MarkedPeer{PeerKind::Channel, o.get_long("channel_id")};
    // A dialog only wraps its peer, so one more call resolves it: a dialog around peerUser 42
    // gives User and 42.
    if (name == "dialog" || name == "dialogPeer" || name == "inputDialogPeer")
        return peer_of(o.get_object("peer"));
    return std::nullopt;
}

// 0 covers both an unrecognised object and an id for which marked_peer_id has no value; callers
// cannot tell the two apart.
qint64 marked_id_of(const TlObject &object) {
    const auto peer = peer_of(object);
    if (!peer)
        return 0;
    return marked_peer_id(peer->kind, peer->id).value_or(0);
}

TlObject peer_object(const MarkedPeer &peer) {
    switch (peer.kind) {
        case PeerKind::User:
            return TlObject("peerUser", {{"user_id", peer.id}});
        case PeerKind::Chat:
            return TlObject("peerChat", {{"chat_id", peer.id}});
        case PeerKind::Channel:
            return TlObject("peerChannel", {{"channel_id", peer.id}});
    }
    return {};
}

QString peer_kind_name(PeerKind kind) {
    switch (kind) {
        case PeerKind::User:
            return QStringLiteral("User");
        case PeerKind::Chat:
            return QStringLiteral("Chat");
        case PeerKind::Channel:
            return QStringLiteral("Channel");
    }
    return {};
}

TlObject input_peer_of_entity(const TlObject &e) {
    if (e.is_null())
        return {};
    if (e.is("user")) {
        // Checked ahead of the hash, so the own account resolves even when its entity is min or
        // has no access_hash.
        if (e.get_bool("self"))
            return TlObject("inputPeerSelf");
        if (e.get_bool("min") || !e.has("access_hash"))
            return {};
        return TlObject("inputPeerUser",
                        {{"user_id", e.get_long("id")}, {"access_hash", e.get_long("access_hash")}});
    }
    // Basic groups are addressed by id alone, so there is no hash to check and a forbidden one
    // still gets its input peer.
    if (e.is("chat") || e.is("chatForbidden"))
        return TlObject("inputPeerChat", {{"chat_id", e.get_long("id")}});
    if (e.is("channel") || e.is("channelForbidden")) {
        if (e.get_bool("min") || !e.has("access_hash"))
            return {};
        return TlObject("inputPeerChannel",
                        {{"channel_id", e.get_long("id")}, {"access_hash", e.get_long("access_hash")}});
    }
    // Input peers are handed back unchanged, so callers may pass either form. The prefix also
    // covers inputPeerSelf and the FromMessage forms.
    if (e.name().startsWith("inputPeer"))
        return e;
    return {};
}

TlObject input_user_of(const TlObject &p) {
    if (p.is("inputPeerSelf"))
        return TlObject("inputUserSelf");
    if (p.is("inputPeerUser"))
        return TlObject("inputUser",
                        {{"user_id", p.get_long("user_id")}, {"access_hash", p.get_long("access_hash")}});
    // This form has no access hash; the chat and message in which the user was seen take its
    // place, so all three fields must be carried over.
    if (p.is("inputPeerUserFromMessage"))
        return TlObject(
            "inputUserFromMessage",
            {{"peer", p.get("peer")}, {"msg_id", p.get_int("msg_id")}, {"user_id", p.get_long("user_id")}});
    return {};
}

TlObject input_channel_of(const TlObject &p) {
    if (p.is("inputPeerChannel"))
        return TlObject("inputChannel", {{"channel_id", p.get_long("channel_id")},
                                         {"access_hash", p.get_long("access_hash")}});
    if (p.is("inputPeerChannelFromMessage"))
        return TlObject("inputChannelFromMessage", {{"peer", p.get("peer")},
                                                    {"msg_id", p.get_int("msg_id")},
                                                    {"channel_id", p.get_long("channel_id")}});
    return {};
}

QString display_name(const TlObject &e) {
    if (e.is_null())
        return {};
    if (e.is("user")) {
        const QString first = e.get_string("first_name");
        const QString last = e.get_string("last_name");
        // With one part missing the sum is simply the other part, without a stray blank.
        if (first.isEmpty() || last.isEmpty())
            return first + last;
        return first + QLatin1Char(' ') + last;
    }
    // Looks for a title field in the schema instead of listing constructors, so chats, channels
    // and their forbidden forms share one branch.
    if (e.constructor() && e.constructor()->index_of("title") >= 0)
        return e.get_string("title");
    return {};
}

qint64 message_chat_id(const TlObject &message) {
    if (message.is_null() || !message.has("peer_id"))
        return 0;
    return marked_id_of(message.get_object("peer_id"));
}

qint64 message_sender_id(const TlObject &message) {
    if (message.is_null())
        return 0;
    if (message.has("from_id"))
        return marked_id_of(message.get_object("from_id"));
    const TlObject peer = message.get_object("peer_id");
    // An incoming private message may come without from_id; its peer is then the one who wrote it.
    if (peer.is("peerUser") && !message.get_bool("out"))
        return peer.get_long("user_id");
    return marked_id_of(peer);
}

}  // namespace tg
