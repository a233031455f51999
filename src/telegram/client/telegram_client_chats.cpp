/*
 * Joins, leaves and describes groups and channels with one request per action. The methods that
 * take a peer first resolve it to an input peer, then pass it through a check that throws if the
 * kind does not fit the request; the invite methods reduce a link to its hash instead. Both ways
 * of joining hand nested updates to _process_updates and then pick the joined chat out of the
 * answer.
 */
#include "telegram/client/invite_link.h"
#include "telegram/client/resolve_error.h"
#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"
#include "telegram/errors.h"

// Joining and leaving groups and channels, invites and full chat objects.
namespace tg {
namespace {

bool is_channel_input(const TlObject &input) {
    return input.is("inputPeerChannel") || input.is("inputPeerChannelFromMessage");
}

// The joined chat an answer names: the first chat of its updates (or of the answer).
TlObject first_chat_of(const TlObject &answer) {
    TlObject holder = answer;
    if (holder.is("messages.chatInviteJoinResultOk"))
        holder = holder.get_object("updates");
    // The constructor is asked whether it has a chats field before the field is read, so an answer
    // of another shape skips this block and is returned whole.
    if (holder.constructor() && holder.constructor()->index_of("chats") >= 0) {
        const TlVector chats = holder.get_vector("chats");
        if (!chats.isEmpty())
            return chats.first().to_object();
    }
    // Reached without a chats field or with an empty list, so a caller of the join methods must
    // not assume that the result is a chat.
    return answer;
}

// A peer of the wrong kind for the request, refused before anything is sent.
AppError wrong_kind(const QString &kind, const PeerRef &peer) {
    return AppError(QStringLiteral("Invalid object ID for a %1: make sure to pass the right types (got %2)")
                        .arg(kind, peer.describe()));
}

// The inputChannel of a channel's input peer; any other kind is refused before a request is sent.
TlObject channel_or_fail(const TlObject &input, const PeerRef &channel) {
    if (!is_channel_input(input))
        throw wrong_kind(QStringLiteral("channel"), channel);
    return input_channel_of(input);
}

// The chat id of a basic group's input peer; any other kind is refused before a request is sent.
qint64 chat_id_or_fail(const TlObject &input, const PeerRef &chat) {
    if (!input.is("inputPeerChat"))
        throw wrong_kind(QStringLiteral("chat"), chat);
    return input.get_long("chat_id");
}

// Gives the hash of an invite link, or throws the TelegramError a caller would handle for a server
// refusal, so an unusable link costs no request.
QString hash_or_fail(const QString &link) {
    const QString hash = invite_hash_of(link);
    if (hash.isEmpty())
        throw TelegramError::from_name(QStringLiteral("INVITE_HASH_EMPTY"),
                                       QStringLiteral("messages.importChatInvite"));
    return hash;
}

}  // namespace

QCoro::Task<TlObject> TelegramClient::join_channel(PeerRef channel, OpContext ctx) {
    const TlObject input = co_await get_input_entity(channel, ctx);
    // The kind check runs while the request is being built, so a user or basic group throws here
    // and invoke is not reached.
    const TlObject request("channels.joinChannel", {{"channel", channel_or_fail(input, channel)}});
    const TlObject answer = (co_await invoke(request, ctx)).to_object();
    // This result wraps its updates one level down, so they are taken out and passed on by hand.
    // It must happen for an invite too, which is why import_chat_invite repeats the step.
    if (answer.is("messages.chatInviteJoinResultOk"))
        _process_updates(answer.get_object("updates"));
    co_return first_chat_of(answer);
}

QCoro::Task<TlObject> TelegramClient::import_chat_invite(QString link_or_hash, OpContext ctx) {
    const TlObject request("messages.importChatInvite", {{"hash", hash_or_fail(link_or_hash)}});
    const TlObject answer = (co_await invoke(request, ctx)).to_object();
    if (answer.is("messages.chatInviteJoinResultOk"))
        _process_updates(answer.get_object("updates"));
    co_return first_chat_of(answer);
}

QCoro::Task<TlObject> TelegramClient::check_chat_invite(QString link_or_hash, OpContext ctx) {
    const TlObject request("messages.checkChatInvite", {{"hash", hash_or_fail(link_or_hash)}});
    co_return (co_await invoke(request, ctx)).to_object();
}

QCoro::Task<void> TelegramClient::leave_channel(PeerRef channel, OpContext ctx) {
    const TlObject input = co_await get_input_entity(channel, ctx);
    const TlObject request("channels.leaveChannel", {{"channel", channel_or_fail(input, channel)}});
    co_await invoke(request, ctx);
}

// Leaving a basic group means removing oneself from it: the user_id is inputUserSelf. A channel
// input peer is refused here and belongs to leave_channel.
QCoro::Task<void> TelegramClient::leave_chat(PeerRef chat, bool revoke_history, OpContext ctx) {
    const TlObject input = co_await get_input_entity(chat, ctx);
    TlObject request("messages.deleteChatUser",
                     {{"chat_id", chat_id_or_fail(input, chat)}, {"user_id", TlObject("inputUserSelf")}});
    request.set("revoke_history", revoke_history);
    co_await invoke(request, ctx);
}

QCoro::Task<TlObject> TelegramClient::get_full_user(PeerRef user, OpContext ctx) {
    const TlObject input = co_await get_input_entity(user, ctx);
    // The own account arrives as inputPeerSelf and is mapped directly to its user form; other
    // peers go through input_user_of, where a null result is taken to mean that the peer is no
    // user.
    const TlObject input_user = input.is("inputPeerSelf") ? TlObject("inputUserSelf") : input_user_of(input);
    if (input_user.is_null())
        throw wrong_kind(QStringLiteral("user"), user);
    const TlObject request("users.getFullUser", {{"id", input_user}});
    co_return (co_await invoke(request, ctx)).to_object();
}

QCoro::Task<TlObject> TelegramClient::get_full_channel(PeerRef channel, OpContext ctx) {
    const TlObject input = co_await get_input_entity(channel, ctx);
    const TlObject request("channels.getFullChannel", {{"channel", channel_or_fail(input, channel)}});
    co_return (co_await invoke(request, ctx)).to_object();
}

QCoro::Task<TlObject> TelegramClient::get_full_chat(PeerRef chat, OpContext ctx) {
    const TlObject input = co_await get_input_entity(chat, ctx);
    const TlObject request("messages.getFullChat", {{"chat_id", chat_id_or_fail(input, chat)}});
    co_return (co_await invoke(request, ctx)).to_object();
}

}  // namespace tg
