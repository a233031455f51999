/*
 * Turns chat-level operations into Telegram API requests and turns the answers back into plain
 * message objects. A call resolves its PeerRef to an input peer first, because the shape of that
 * peer decides whether the channels.* or the messages.* form of a request is built. The request
 * then goes through invoke, and answers that carry messages are unpacked by shared helpers, one
 * for message lists and one for update lists. Paging keeps its position in local variables, so
 * nothing is remembered between calls.
 */
#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"
#include "telegram/client/tl_updates.h"
#include "telegram/errors.h"

#include <QRandomGenerator>

#include <algorithm>

// Reading, searching, sending and changing messages, and the read acknowledgement.
namespace tg {
namespace {

// Upper bound on messages asked for in one request. Larger limits are split into several requests
// by the paging loops, while search cuts its limit down to this.
constexpr int kPage = 100;

// Supergroups count as channels here too, since the API addresses them with the same input peers.
// Channels number their messages separately, which is why they need their own request forms.
bool is_channel_input(const TlObject &input) {
    return input.is("inputPeerChannel") || input.is("inputPeerChannelFromMessage");
}

}  // namespace

// Accepts any answer type by testing for a "messages" field rather than for a type name. An answer
// without that field, such as messages.messagesNotModified, gives an empty list. The order of the
// answer is kept, which the paging callers depend on.
QList<TlObject> TelegramClient::_messages_of(const TlValue &answer) {
    QList<TlObject> out;
    const TlObject o = answer.to_object();
    if (o.is_null() || o.constructor()->index_of("messages") < 0)
        return out;
    for (const TlValue &v : o.get_vector("messages")) {
        const TlObject m = v.to_object();
        // messageEmpty is a placeholder for an id with no message behind it, so callers never
        // receive one.
        if (!m.is("messageEmpty"))
            out.append(m);
    }
    return out;
}

// Fetches a single page for both paging directions. An offset_id of 0 starts at the newest
// message, a negative add_offset moves the window towards newer ones, and min_id excludes that id
// and everything below it. The hash of 0 asks for full results instead of a "not modified" answer.
QCoro::Task<QList<TlObject>> TelegramClient::_history(PeerRef peer, int offset_id, int add_offset, int limit,
                                                      int min_id, OpContext ctx) {
    const TlObject input = co_await get_input_entity(peer, ctx);
    const TlObject request("messages.getHistory", {{"peer", input},
                                                   {"offset_id", offset_id},
                                                   {"offset_date", 0},
                                                   {"add_offset", add_offset},
                                                   {"limit", limit},
                                                   {"max_id", 0},
                                                   {"min_id", min_id},
                                                   {"hash", 0LL}});
    const TlValue answer = co_await invoke(request, ctx);
    co_return _messages_of(answer);
}

// Returns up to limit messages, newest first, by walking back through the history. A limit of 250
// asks for pages of 100, 100 and 50; a limit of zero or less returns an empty list without sending
// a request.
QCoro::Task<QList<TlObject>> TelegramClient::get_messages(PeerRef peer, int limit, OpContext ctx) {
    QList<TlObject> out;
    int offset_id = 0;
    while (out.size() < limit) {
        const int want = std::min(kPage, limit - int(out.size()));
        const QList<TlObject> page = co_await _history(peer, offset_id, 0, want, 0, ctx);
        out.append(page);
        // A page shorter than requested is taken as the end of the history.
        if (page.size() < want || page.isEmpty())
            break;
        // The last entry of a page is its oldest, and offset_id is exclusive, so the next page
        // starts just below it without repeating a message.
        offset_id = page.last().get_int("id");
    }
    co_return out;
}

// Walks forward from min_id, which is itself excluded, and returns the messages oldest first. A
// negative min_id is treated as 0, the start of the history.
QCoro::Task<QList<TlObject>> TelegramClient::get_messages_after(PeerRef peer, int min_id, int limit,
                                                                OpContext ctx) {
    QList<TlObject> out;
    int cursor = std::max(0, min_id);
    while (out.size() < limit) {
        const int want = std::min(kPage, limit - int(out.size()));
        // The page just above the cursor: start below cursor + 1 and step back by a page.
        QList<TlObject> page = co_await _history(peer, cursor + 1, -want, want, cursor, ctx);
        // The server lists a page newest first. Sorting makes the joined pages ascend and puts the
        // highest id last, where the cursor is read. With a cursor of 50 and a full page of ids 51
        // to 150, the next cursor is 150.
        std::sort(page.begin(), page.end(),
                  [](const TlObject &a, const TlObject &b) { return a.get_int("id") < b.get_int("id"); });
        out.append(page);
        if (page.size() < want || page.isEmpty())
            break;
        cursor = page.last().get_int("id");
    }
    co_return out;
}

// Takes an already resolved input peer and ids wrapped as input message objects. The parameters
// are passed by value so that the coroutine holds its own copies while it is suspended.
QCoro::Task<QList<TlObject>> TelegramClient::_fetch_ids(TlObject input, QList<TlObject> ids, OpContext ctx) {
    TlVector wanted;
    for (const TlObject &id : ids)
        wanted.append(id);
    TlValue answer;
    // The messages.* form has no peer argument, so outside channels the answer is not tied to the
    // given chat and the caller has to check it.
    const TlObject request =
        is_channel_input(input)
            ? TlObject("channels.getMessages", {{"channel", input_channel_of(input)}, {"id", wanted}})
            : TlObject("messages.getMessages", {{"id", wanted}});
    answer = co_await invoke(request, ctx);
    co_return _messages_of(answer);
}

// Gives nullopt for a non-positive id, before any request is made, and when no returned message
// matches.
QCoro::Task<std::optional<TlObject>> TelegramClient::get_message_by_id(PeerRef peer, int id, OpContext ctx) {
    if (id <= 0)
        co_return std::nullopt;
    const TlObject input = co_await get_input_entity(peer, ctx);
    const QList<TlObject> ids{TlObject("inputMessageID", {{"id", id}})};
    const QList<TlObject> found = co_await _fetch_ids(input, ids, ctx);
    // messages.getMessages looks in the whole account: the message must belong to this chat.
    const qint64 chat = input.is("inputPeerSelf") ? _entities.self_id() : marked_id_of(input);
    for (const TlObject &m : found)
        if (m.get_int("id") == id && (chat == 0 || message_chat_id(m) == chat))
            co_return m;
    co_return std::nullopt;
}

// Follows the reply header to the message it answers. Other header types, such as a reply to a
// story, and headers without a positive message id give nullopt without a request.
QCoro::Task<std::optional<TlObject>> TelegramClient::get_reply_message(TlObject message, OpContext ctx) {
    const TlObject header = message.has("reply_to") ? message.get_object("reply_to") : TlObject();
    if (header.is_null() || !header.is("messageReplyHeader") || header.get_int("reply_to_msg_id") <= 0)
        co_return std::nullopt;
    // The header names a peer only when the answered message is in another chat; otherwise the
    // reply's own chat is used.
    TlObject peer = header.get_object("reply_to_peer_id");
    if (peer.is_null())
        peer = message.get_object("peer_id");
    co_return co_await get_message_by_id(PeerRef(peer), header.get_int("reply_to_msg_id"), ctx);
}

// Sends one request and does not page, so at most kPage matches come back. The limit is clamped:
// 250 becomes 100, and 0 becomes 1. The empty filter admits every kind of message.
QCoro::Task<QList<TlObject>> TelegramClient::search_messages(PeerRef peer, QString query, int limit,
                                                             OpContext ctx) {
    const TlObject input = co_await get_input_entity(peer, ctx);
    const TlObject request("messages.search", {{"peer", input},
                                               {"q", query},
                                               {"filter", TlObject("inputMessagesFilterEmpty")},
                                               {"min_date", 0},
                                               {"max_date", 0},
                                               {"offset_id", 0},
                                               {"add_offset", 0},
                                               {"limit", std::clamp(limit, 1, kPage)},
                                               {"max_id", 0},
                                               {"min_id", 0},
                                               {"hash", 0LL}});
    const TlValue answer = co_await invoke(request, ctx);
    co_return _messages_of(answer);
}

// Finds the first update that holds a message object, whatever the update's type. Gives a null
// object when there is none, which the caller must test for.
TlObject TelegramClient::_first_message_of(const TlValue &answer) const {
    for (const TlValue &v : update_list_of(answer.to_object())) {
        const TlObject u = v.to_object();
        // The field's type is checked as well as its presence, because in some updates, such as
        // updateServiceNotification, "message" is plain text.
        if (u.constructor() && u.constructor()->index_of("message") >= 0 && u.get("message").is_object())
            return u.get_object("message");
    }
    return {};
}

QCoro::Task<TlObject> TelegramClient::send_message(PeerRef peer, QString text, int reply_to, OpContext ctx) {
    const TlObject input = co_await get_input_entity(peer, ctx);
    // The mask clears the top bit, so the id is never negative as a qint64. It is kept because the
    // answer is matched against it below.
    const qint64 random_id = qint64(QRandomGenerator::system()->generate64() & 0x7fffffffffffffffULL);
    TlObject request("messages.sendMessage", {{"peer", input}, {"message", text}, {"random_id", random_id}});
    if (reply_to > 0)
        request.set("reply_to", TlObject("inputReplyToMessage", {{"reply_to_msg_id", reply_to}}));
    const TlValue answer = co_await invoke(request, ctx);
    const TlObject updates = answer.to_object();
    // This short answer holds the new id and date but neither text nor peer, so the message is
    // rebuilt from what was sent. The peer of inputPeerSelf is written out as the account's own
    // user.
    if (updates.is("updateShortSentMessage")) {
        TlObject message(
            "message", {{"id", updates.get_int("id")},
                        {"peer_id", peer_object(*peer_of(input.is("inputPeerSelf")
                                                             ? TlObject("peerUser", {{"user_id", self_id()}})
                                                             : input))},
                        {"date", updates.get_int("date")},
                        {"message", text}});
        message.set("out", true);
        if (self_id() != 0)
            message.set("from_id", TlObject("peerUser", {{"user_id", self_id()}}));
        co_return message;
    }
    // The sent message is the one the answer's updateMessageID names for our random id.
    int sent_id = 0;
    const TlVector list = update_list_of(updates);
    for (const TlValue &v : list) {
        const TlObject u = v.to_object();
        if (u.is("updateMessageID") && u.get_long("random_id") == random_id)
            sent_id = u.get_int("id");
    }
    // A second pass makes the result independent of whether the id update comes before or after
    // the message. If no id was matched, sent_id stays 0 and the first new message is taken.
    for (const TlValue &v : list) {
        const TlObject u = v.to_object();
        if ((u.is("updateNewMessage") || u.is("updateNewChannelMessage")) &&
            (sent_id == 0 || u.get_object("message").get_int("id") == sent_id))
            co_return u.get_object("message");
    }
    throw AppError(QStringLiteral("Telegram did not return the sent message"));
}

// Replaces the text and returns the message as the server now reports it; an answer without a
// message object raises AppError.
QCoro::Task<TlObject> TelegramClient::edit_message(PeerRef peer, int id, QString text, OpContext ctx) {
    const TlObject input = co_await get_input_entity(peer, ctx);
    const TlObject request("messages.editMessage", {{"peer", input}, {"id", id}, {"message", text}});
    const TlValue answer = co_await invoke(request, ctx);
    const TlObject edited = _first_message_of(answer);
    if (edited.is_null())
        throw AppError(QStringLiteral("Telegram did not return the edited message"));
    co_return edited;
}

QCoro::Task<void> TelegramClient::pin_message(PeerRef peer, int id, bool silent, bool pm_oneside,
                                              OpContext ctx) {
    const TlObject input = co_await get_input_entity(peer, ctx);
    TlObject request("messages.updatePinnedMessage", {{"peer", input}, {"id", id}});
    request.set("silent", silent);
    request.set("pm_oneside", pm_oneside);
    co_await invoke(request, ctx);
}

// For non-channels the peer only selects the request form, as the ids are sent without it.
QCoro::Task<void> TelegramClient::delete_messages(PeerRef peer, QList<int> ids, bool revoke, OpContext ctx) {
    const TlObject input = co_await get_input_entity(peer, ctx);
    TlVector numbers;
    for (int id : ids)
        numbers.append(id);
    TlObject request =
        is_channel_input(input)
            ? TlObject("channels.deleteMessages", {{"channel", input_channel_of(input)}, {"id", numbers}})
            : TlObject("messages.deleteMessages", {{"id", numbers}});
    // revoke, which deletes for the other side too, is a field of the messages.* request only; for
    // channels the argument has no effect.
    if (!is_channel_input(input))
        request.set("revoke", revoke);
    co_await invoke(request, ctx);
}

// For a channel this means leaving it, and revoke is not used. For other chats it requests
// deletion of the history, where a max_id of 0 sets no upper bound.
QCoro::Task<void> TelegramClient::delete_dialog(PeerRef peer, bool revoke, OpContext ctx) {
    const TlObject input = co_await get_input_entity(peer, ctx);
    if (is_channel_input(input)) {
        const TlObject leave("channels.leaveChannel", {{"channel", input_channel_of(input)}});
        co_await invoke(leave, ctx);
        co_return;
    }
    TlObject request("messages.deleteHistory", {{"peer", input}, {"max_id", 0}});
    request.set("revoke", revoke);
    co_await invoke(request, ctx);
}

// Marks messages up to and including max_id as read. The channel form takes an input channel in
// place of the input peer.
QCoro::Task<void> TelegramClient::send_read_acknowledge(PeerRef peer, int max_id, OpContext ctx) {
    const TlObject input = co_await get_input_entity(peer, ctx);
    const TlObject request =
        is_channel_input(input)
            ? TlObject("channels.readHistory", {{"channel", input_channel_of(input)}, {"max_id", max_id}})
            : TlObject("messages.readHistory", {{"peer", input}, {"max_id", max_id}});
    co_await invoke(request, ctx);
}

QCoro::Task<void> TelegramClient::send_typing(PeerRef peer, OpContext ctx) {
    const TlObject input = co_await get_input_entity(peer, ctx);
    const TlObject request("messages.setTyping",
                           {{"peer", input}, {"action", TlObject("sendMessageTypingAction")}});
    co_await invoke(request, ctx);
}

}  // namespace tg
