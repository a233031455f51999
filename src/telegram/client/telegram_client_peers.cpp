/*
 * Turns whatever a caller passes as a peer into the input object that requests carry, and fetches
 * full entities with it. get_input_entity handles ids and objects itself and sends text to
 * _resolve_text, which comes back to it with a typed id when the text names one. Bare ids are
 * answered from the _entities cache alone, while usernames and phones fall back to a server
 * request. After such a request the peer is read back from the cache, so the users and chats of an
 * answer must be stored by the time invoke returns.
 */
#include "telegram/client/resolve_error.h"
#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"
#include "telegram/errors.h"
#include "telegram/text_util.h"

#include <QRegularExpression>

// Turning what callers name into peers: the cache first, the server for usernames, phones and links.
namespace tg {
namespace {

// Spells a peer for error messages: kind Channel with id 5 gives PeerChannel(channel_id=5), with
// the bare id rather than the marked one.
QString peer_text(const MarkedPeer &peer) {
    switch (peer.kind) {
        case PeerKind::User:
            return QStringLiteral("PeerUser(user_id=%1)").arg(peer.id);
        case PeerKind::Chat:
            return QStringLiteral("PeerChat(chat_id=%1)").arg(peer.id);
        case PeerKind::Channel:
            return QStringLiteral("PeerChannel(channel_id=%1)").arg(peer.id);
    }
    // Reached only for a kind outside the three cases; the result is then a null string.
    return {};
}

QString peer_kind_text(const MarkedPeer &peer) {
    return QStringLiteral("Peer") + peer_kind_name(peer.kind);
}

}  // namespace

QCoro::Task<TlObject> TelegramClient::get_input_entity(PeerRef peer, OpContext ctx) {
    if (peer.is_empty())
        throw PeerResolveError::empty_peer();
    if (const QString *text = peer.text())
        co_return co_await _resolve_text(*text, ctx);

    std::optional<MarkedPeer> wanted;
    // A number that fits no kind of peer fails here as "nothing for"; one that is well formed but
    // not cached fails at the end as "not seen".
    if (auto marked = peer.marked_id()) {
        wanted = resolve_marked_id(*marked);
        if (!wanted)
            throw PeerResolveError::nothing_for(QString::number(*marked));
    } else {
        // The dereference relies on a reference that is not empty, not text and not a marked id
        // holding an object.
        const TlObject object = *peer.object();
        const QByteArray name = object.name();
        // Must come before the prefix test below: inputPeerEmpty also starts with "inputPeer" and
        // would be returned as a usable peer.
        if (name == "inputPeerEmpty" || name == "inputUserEmpty" || name == "inputChannelEmpty")
            throw PeerResolveError::empty_peer();
        if (name.startsWith("inputPeer"))
            co_return object;
        // An inputUser already holds both id and access hash, so it is only rewrapped; this works
        // even for a user the cache has never seen.
        if (name == "inputUser" || name == "inputUserSelf") {
            co_return name == "inputUserSelf"
                ? TlObject("inputPeerSelf")
                : TlObject("inputPeerUser", {{"user_id", object.get_long("user_id")},
                                             {"access_hash", object.get_long("access_hash")}});
        }
        if (name == "inputChannel")
            co_return TlObject("inputPeerChannel", {{"channel_id", object.get_long("channel_id")},
                                                    {"access_hash", object.get_long("access_hash")}});
        if (object.type() == "User" || object.type() == "Chat") {
            // Stored first, so that later calls naming only the id find this entity. If no input
            // can be built from the object itself, control falls through to the cache lookup.
            _persist(_entities.add_object(object));
            const TlObject input = input_peer_of_entity(object);
            if (!input.is_null())
                co_return input;
        }
        // Objects left at this point yield just a kind and an id; the access hash has to come from
        // the cache.
        wanted = peer_of(object);
        if (!wanted)
            throw AppError(
                QStringLiteral("Invalid object id for a chat: make sure to pass the right types (got %1)")
                    .arg(QString::fromLatin1(name)));
    }
    // A peer with no marked form becomes 0 and takes the same path as an id the cache does not
    // know.
    const qint64 marked = marked_peer_id(wanted->kind, wanted->id).value_or(0);
    const TlObject input = _entities.input_peer(marked);
    if (input.is_null())
        throw PeerResolveError::not_seen(peer_text(*wanted), peer_kind_text(*wanted));
    co_return input;
}

// Tries the forms from the most specific to the loosest: self words, typed ids, user links, domain
// links, phone, username. Links only narrow value to a name and let the later steps go on, while
// text stays untouched for the error messages.
QCoro::Task<TlObject> TelegramClient::_resolve_text(QString text, OpContext ctx) {
    QString value = text.trimmed();
    const QString lowered = value.toLower();
    // Tested before usernames because "self" also fits the username pattern and would be looked up
    // on the server; "me" is too short for it and would be refused.
    if (lowered == QLatin1String("me") || lowered == QLatin1String("self"))
        co_return TlObject("inputPeerSelf");

    // Reads "user: 12", "PeerChannel:345" and the like; the second gives kind "channel" and id
    // 345. The digits are a bare id, so the kind word is what tells a chat from a channel.
    static const QRegularExpression typed(QStringLiteral("^(?:peer)?(user|chat|channel)\\s*:\\s*(\\d+)$"),
                                          QRegularExpression::CaseInsensitiveOption);
    if (auto m = typed.match(value); m.hasMatch()) {
        const QString kind = m.captured(1).toLower();
        const qint64 id = m.captured(2).toLongLong();
        const PeerRef ref = kind == QLatin1String("user")   ? PeerRef::user(id)
                            : kind == QLatin1String("chat") ? PeerRef::chat(id)
                                                            : PeerRef::channel(id);
        co_return co_await get_input_entity(ref, ctx);
    }
    static const QRegularExpression user_link(QStringLiteral("^tg://user\\?id=(\\d+)$"),
                                              QRegularExpression::CaseInsensitiveOption);
    if (auto m = user_link.match(value); m.hasMatch())
        co_return co_await get_input_entity(PeerRef::user(m.captured(1).toLongLong()), ctx);

    static const QRegularExpression resolve_link(QStringLiteral("^tg://resolve\\?domain=([A-Za-z0-9_]+)"),
                                                 QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression web_link(
        QStringLiteral("^(?:https?://)?(?:www\\.)?(?:t\\.me|telegram\\.me|telegram\\.dog)/(?:s/)?([^/?#]+)"),
        QRegularExpression::CaseInsensitiveOption);
    if (auto m = resolve_link.match(value); m.hasMatch()) {
        value = m.captured(1);
    } else if (auto w = web_link.match(value); w.hasMatch()) {
        const QString segment = w.captured(1);
        // Has to stop here, because an invite segment made of digits, such as "+1234567", would
        // pass the phone pattern below.
        if (segment.startsWith(QLatin1Char('+')) || segment.toLower() == QLatin1String("joinchat"))
            throw PeerResolveError::nothing_for(text);  // invite links name no peer until joined
        value = segment;
    }

    // An optional plus, a digit, then at least five more digits, spaces, brackets or hyphens: "+49
    // (30) 1234" fits, "12345" does not. It cannot take a username away, since those must begin
    // with a letter.
    static const QRegularExpression phone(QStringLiteral("^\\+?[0-9][0-9 ()\\-]{5,}$"));
    if (phone.match(value).hasMatch()) {
        if (auto entry = _entities.by_phone(value))
            co_return _entities.input_peer(entry->marked_id);
        // The client may be destroyed while the request is under way; no member may be touched
        // after the await until self has been checked.
        QPointer<TelegramClient> self(this);
        try {
            const TlObject request("contacts.resolvePhone", {{"phone", digits_of(value)}});
            const TlObject found = (co_await invoke(request, ctx)).to_object();
            if (!self)
                throw CancelledError();
            const TlObject input = _entities.input_peer(marked_id_of(found.get_object("peer")));
            if (!input.is_null())
                co_return input;
        } catch (const TelegramError &error) {
            // Only "nobody has this number" becomes a resolve error. Other failures pass on
            // unchanged, so a caller does not mistake them for a missing peer.
            if (!error.is(QStringLiteral("PHONE_NOT_OCCUPIED")))
                throw;
        }
        throw PeerResolveError::nothing_for(text);
    }

    QString username = value.startsWith(QLatin1Char('@')) ? value.mid(1) : value;
    // Three to 32 characters, beginning with a letter. Free text is refused here without spending
    // a request on it.
    static const QRegularExpression valid_username(QStringLiteral("^[A-Za-z][A-Za-z0-9_]{2,31}$"));
    if (!valid_username.match(username).hasMatch())
        throw PeerResolveError::nothing_for(text);
    // A cached name whose entry yields no input peer is not final: the server is asked as if the
    // name were unknown.
    if (auto entry = _entities.by_username(username)) {
        const TlObject input = _entities.input_peer(entry->marked_id);
        if (!input.is_null())
            co_return input;
    }
    QPointer<TelegramClient> self(this);
    TlObject found;
    try {
        const TlObject request("contacts.resolveUsername", {{"username", username}});
        found = (co_await invoke(request, ctx)).to_object();
    } catch (const TelegramError &error) {
        if (error.is(QStringLiteral("USERNAME_NOT_OCCUPIED")))
            throw PeerResolveError::no_username(username);
        throw;
    }
    if (!self)
        throw CancelledError();
    const TlObject input = _entities.input_peer(marked_id_of(found.get_object("peer")));
    // An answer whose peer cannot be found in the cache ends like an unoccupied name, so no null
    // input is returned from here.
    if (input.is_null())
        throw PeerResolveError::no_username(username);
    co_return input;
}

// Asks the server for the entity itself even when the cache holds a copy; get_cached_entity is the
// one that prefers the copy.
QCoro::Task<TlObject> TelegramClient::get_entity(PeerRef peer, OpContext ctx) {
    const TlObject input = co_await get_input_entity(peer, ctx);
    const QByteArray name = input.name();
    if (name == "inputPeerSelf" || name == "inputPeerUser" || name == "inputPeerUserFromMessage") {
        const TlObject request("users.getUsers", {{"id", TlVector{input_user_of(input)}}});
        const TlVector users = (co_await invoke(request, ctx)).to_vector();
        // Telegram can answer with userEmpty for a user it will not show, so a filled list alone
        // does not prove success.
        if (users.isEmpty() || users.first().to_object().is("userEmpty"))
            throw PeerResolveError::nothing_for(peer.describe());
        co_return users.first().to_object();
    }
    // Basic groups have no access hash and go by id alone. What is neither user nor basic group is
    // asked about as a channel.
    const TlObject request =
        name == "inputPeerChat"
            ? TlObject("messages.getChats", {{"id", TlVector{input.get_long("chat_id")}}})
            : TlObject("channels.getChannels", {{"id", TlVector{input_channel_of(input)}}});
    const TlValue answer = co_await invoke(request, ctx);
    const TlVector chats = answer.to_object().get_vector("chats");
    if (chats.isEmpty())
        throw PeerResolveError::nothing_for(peer.describe());
    co_return chats.first().to_object();
}

QCoro::Task<TlObject> TelegramClient::get_cached_entity(qint64 marked_id, OpContext ctx) {
    const auto entry = _entities.by_id(marked_id);
    if (!entry) {
        const auto peer = resolve_marked_id(marked_id);
        if (!peer)
            throw PeerResolveError::nothing_for(QString::number(marked_id));
        throw PeerResolveError::not_seen(peer_text(*peer), peer_kind_text(*peer));
    }
    // An entry may be known without its full object; only then is a request made. Passing the
    // input peer instead of the id lets get_input_entity hand it straight back.
    if (!entry->object.is_null())
        co_return entry->object;
    co_return co_await get_entity(PeerRef(_entities.input_peer(marked_id)), ctx);
}

}  // namespace tg
