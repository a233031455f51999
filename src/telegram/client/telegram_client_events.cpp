#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"

// Whole chats and senders for event handlers: an update often names a peer the client has not been
// shown yet (short updates carry ids only), and a listener still needs its bot flag and names.
namespace tg {

QCoro::Task<TlObject> TelegramClient::get_chat(TelegramEvent event, OpContext ctx) {
    if (!event.chat.is_null())
        co_return event.chat;
    co_return co_await _peer_entity(event.chat_id, event.message, ctx);
}

QCoro::Task<TlObject> TelegramClient::get_sender(TelegramEvent event, OpContext ctx) {
    if (!event.sender.is_null())
        co_return event.sender;
    co_return co_await _peer_entity(event.sender_id, event.message, ctx);
}

QCoro::Task<TlObject> TelegramClient::get_chat(TlObject message, OpContext ctx) {
    const qint64 chat_id = message_chat_id(message);
    co_return co_await _peer_entity(chat_id, message, ctx);
}

QCoro::Task<TlObject> TelegramClient::get_sender(TlObject message, OpContext ctx) {
    qint64 sender_id = message_sender_id(message);
    if (sender_id == 0 && message.get_bool("out"))
        sender_id = _entities.self_id();
    co_return co_await _peer_entity(sender_id, message, ctx);
}

QCoro::Task<TlObject> TelegramClient::_peer_entity(qint64 marked_id, TlObject message, OpContext ctx) {
    QPointer<TelegramClient> self(this);
    if (marked_id == 0)
        co_return TlObject();
    std::optional<EntityCache::Entry> entry = _entities.by_id(marked_id);
    if (entry && !entry->object.is_null())
        co_return entry->object;
    if (!entry && !message.is_null() && message.get_int("id") > 0) {
        // Never seen: ask for the message again; the answer carries the users and chats it names.
        const TlObject peer = message.get_object("peer_id");
        TlObject input("inputPeerEmpty");  // messages.getMessages looks in the account's own box
        if (peer.is("peerChannel"))
            input = _entities.input_peer(marked_id_of(peer));
        if (!input.is_null()) {
            const QList<TlObject> ids{TlObject("inputMessageID", {{"id", message.get_int("id")}})};
            const QList<TlObject> found = co_await _fetch_ids(input, ids, ctx);
            if (!self)
                throw CancelledError();
            Q_UNUSED(found);
            entry = _entities.by_id(marked_id);
        }
    }
    if (!entry)
        co_return TlObject();
    if (!entry->object.is_null())
        co_return entry->object;
    // Known only as a row of the session file: its full object from the server.
    const TlObject input = _entities.input_peer(marked_id);
    if (input.is_null())
        co_return TlObject();
    const PeerRef known(input);
    co_return co_await get_entity(known, ctx);
}

}  // namespace tg
