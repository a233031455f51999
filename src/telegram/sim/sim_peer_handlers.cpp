/*
 * Answers requests that name a user, chat or channel by looking the record up in call.state and
 * rendering it for call.account, so two accounts can get different objects for the same id. A
 * failed lookup leaves the handler through rpc_fail, which does not return, so the code after it
 * may use the pointer it has just checked. The table filled at the end binds the handlers to their
 * method names.
 */
#include "telegram/sim/sim_handler_util.h"

#include <QRegularExpression>

// Looking peers up: users by input, usernames, phone numbers, chats and channels by id, typing.
namespace tg::sim {
namespace {

// The single peer ends up in either chats or users, depending on its type, and the other vector
// stays empty.
TlObject resolved(SimCall &call, const PeerKey &peer) {
    const RenderedPeers p = render_peers(call.state, call.account, {peer});
    return TlObject("contacts.resolvedPeer",
                    {{"peer", render_peer(peer)}, {"chats", p.chats}, {"users", p.users}});
}

TlValue get_users(SimCall &call) {
    TlVector out;
    for (const TlValue &input : call.request.get_vector("id"))
        out.append(render_user(call.state, call.account, call.input_user(input.to_object())));
    return out;
}

TlValue resolve_username(SimCall &call) {
    QString name = call.request.get_string("username").trimmed();
    if (name.startsWith(QLatin1Char('@')))
        name.remove(0, 1);
    // One letter plus 3 to 31 more characters. This is looser than the rule for setting a name:
    // "abc_" passes here and goes on to the lookup.
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z][A-Za-z0-9_]{3,31}$"));
    if (!valid.match(name).hasMatch())
        rpc_fail(400, "USERNAME_INVALID");
    // Users are tried before channels, so a name held by both would resolve to the user.
    if (const SimUser *user = call.state.find_username(name))
        return resolved(call, PeerKey::user(user->id));
    if (const SimChannel *channel = call.state.find_channel_username(name))
        return resolved(call, PeerKey::channel(channel->id));
    rpc_fail(400, "USERNAME_NOT_OCCUPIED");
}

TlValue resolve_phone(SimCall &call) {
    const SimUser *user = call.state.find_phone(call.request.get_string("phone"));
    // A bot gets the same answer as an unknown number.
    if (!user || user->bot)
        rpc_fail(400, "PHONE_NOT_OCCUPIED");
    return resolved(call, PeerKey::user(user->id));
}

TlValue get_chats(SimCall &call) {
    TlVector chats;
    for (const TlValue &id : call.request.get_vector("id")) {
        const PeerKey peer = PeerKey::chat(id.to_long());
        // One unknown id fails the whole request, so render_chat never gets to answer chatEmpty
        // here. Membership is not checked: an outsider gets chatForbidden from render_chat.
        if (!call.state.exists(peer))
            rpc_fail(400, "CHAT_ID_INVALID");
        chats.append(render_chat(call.state, call.account, peer));
    }
    return TlObject("messages.chats", {{"chats", chats}});
}

TlValue get_channels(SimCall &call) {
    TlVector chats;
    for (const TlValue &input : call.request.get_vector("id"))
        chats.append(
            render_chat(call.state, call.account, PeerKey::channel(call.input_channel(input.to_object()))));
    return TlObject("messages.chats", {{"chats", chats}});
}

TlValue set_typing(SimCall &call) {
    const PeerKey peer = call.input_peer(call.request.get_object("peer"));
    call.state.typing(call.account, peer, call.request.get_object("action"));
    return true;
}

}  // namespace

void register_peer_handlers(SimHandlerTable &table) {
    table.insert("users.getUsers", get_users);
    table.insert("contacts.resolveUsername", resolve_username);
    table.insert("contacts.resolvePhone", resolve_phone);
    table.insert("messages.getChats", get_chats);
    table.insert("channels.getChannels", get_channels);
    table.insert("messages.setTyping", set_typing);
}

}  // namespace tg::sim
