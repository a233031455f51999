/*
 * Turns the peers, users and channels named in a request into the simulated world's own keys, and
 * builds the common answers from that world's state. The input resolvers either return a usable
 * key or throw an SimRpcError, so code after them needs no second check of the result. Answers go
 * the other way: messages or updates are gathered with the peers they mention, and those peers are
 * rendered for the calling account so the client can resolve each id. Resolvers and answers both
 * depend on `account`, which authorise() sets for the rest of the call.
 */
#include "telegram/sim/sim_handler_util.h"

#include <QCryptographicHash>

#include <algorithm>

namespace tg::sim {

bool sim_method_allowed_unauthorised(QByteArrayView method) {
    // Built once, on the first call. The match is exact and case-sensitive, on the full name with
    // its namespace.
    static const QList<QByteArray> allowed = {"auth.sendCode",       "auth.signIn",    "auth.checkPassword",
                                              "account.getPassword", "help.getConfig", "help.getNearestDc",
                                              "auth.importAuthorization"};
    return allowed.contains(method.toByteArray());
}

// Each branch ends in a return or in rpc_fail, which never returns, so an unsupported constructor
// falls through to PEER_ID_INVALID at the end.
PeerKey SimCall::input_peer(const TlObject &input) const {
    const QByteArray name = input.name();
    if (name == "inputPeerSelf")
        return PeerKey::user(account);
    if (name == "inputPeerUser") {
        const PeerKey peer = PeerKey::user(input.get_long("user_id"));
        // The hash is looked up for the calling account, and existence is tested first so that an
        // unknown id is refused before its hash is asked for.
        if (!state.exists(peer) || input.get_long("access_hash") != state.access_hash(account, peer))
            rpc_fail(400, "PEER_ID_INVALID");
        return peer;
    }
    if (name == "inputPeerChat") {
        const PeerKey peer = PeerKey::chat(input.get_long("chat_id"));
        if (!state.exists(peer))
            rpc_fail(400, "PEER_ID_INVALID");
        // A basic chat's input carries no access hash, so membership decides instead; a chat that
        // exists but lacks the caller gets its own error.
        if (!state.is_member(account, peer))
            rpc_fail(400, "CHAT_ID_INVALID");
        return peer;
    }
    if (name == "inputPeerChannel") {
        const PeerKey peer = PeerKey::channel(input.get_long("channel_id"));
        if (!state.exists(peer) || input.get_long("access_hash") != state.access_hash(account, peer))
            rpc_fail(400, "CHANNEL_INVALID");
        return peer;
    }
    if (name == "inputPeerUserFromMessage" || name == "inputPeerChannelFromMessage") {
        // The message stands in for an access hash. The chat holding it is resolved by this same
        // method, so it passes its own checks before the message is looked up in the caller's
        // view.
        const PeerKey chat = input_peer(input.get_object("peer"));
        const SimMessage *m = state.message(account, chat, input.get_int("msg_id"));
        const bool user = name == "inputPeerUserFromMessage";
        const qint64 id = input.get_long(user ? "user_id" : "channel_id");
        // For a user the message must also be written by that id: naming user 5 through a message
        // from user 7 fails.
        if (!m || (user && m->from_id != id))
            rpc_fail(400, "PEER_ID_INVALID");
        return user ? PeerKey::user(id) : PeerKey::channel(id);
    }
    rpc_fail(400, "PEER_ID_INVALID");
}

// Follows the same rules as input_peer but reports USER_ID_INVALID and returns the bare id. Errors
// from resolving the surrounding chat keep input_peer's codes.
qint64 SimCall::input_user(const TlObject &input) const {
    const QByteArray name = input.name();
    if (name == "inputUserSelf")
        return account;
    if (name == "inputUser") {
        const PeerKey peer = PeerKey::user(input.get_long("user_id"));
        if (!state.exists(peer) || input.get_long("access_hash") != state.access_hash(account, peer))
            rpc_fail(400, "USER_ID_INVALID");
        return peer.id;
    }
    if (name == "inputUserFromMessage") {
        const PeerKey chat = input_peer(input.get_object("peer"));
        const SimMessage *m = state.message(account, chat, input.get_int("msg_id"));
        if (!m || m->from_id != input.get_long("user_id"))
            rpc_fail(400, "USER_ID_INVALID");
        return m->from_id;
    }
    rpc_fail(400, "USER_ID_INVALID");
}

qint64 SimCall::input_channel(const TlObject &input) const {
    if (input.is("inputChannel")) {
        const PeerKey peer = PeerKey::channel(input.get_long("channel_id"));
        if (!state.exists(peer) || input.get_long("access_hash") != state.access_hash(account, peer))
            rpc_fail(400, "CHANNEL_INVALID");
        return peer.id;
    }
    if (input.is("inputChannelFromMessage")) {
        const PeerKey chat = input_peer(input.get_object("peer"));
        if (!state.message(account, chat, input.get_int("msg_id")))
            rpc_fail(400, "CHANNEL_INVALID");
        return input.get_long("channel_id");
    }
    rpc_fail(400, "CHANNEL_INVALID");
}

// Binds the auth key to the user, then switches this call over, so whatever runs later in it acts
// as that user. The callback is optional and gets the SHA-256 of the key, not the key itself.
void SimCall::authorise(qint64 user_id) {
    login.authorisations[auth_key] = user_id;
    state.account(user_id);
    account = user_id;
    if (login.on_signed_in)
        login.on_signed_in(QCryptographicHash::hash(auth_key, QCryptographicHash::Sha256), user_id);
}

// Call it after the handler has made its changes, since it reads the pushes gathered so far. They
// are left in the list, and those for other accounts are skipped.
TlObject own_updates(SimCall &call, TlVector leading, std::vector<PeerKey> peers) {
    for (const SimPush &push : call.state.pushes) {
        if (push.account != call.account)
            continue;
        leading.append(push.update);
        peers.insert(peers.end(), push.mentions.begin(), push.mentions.end());
    }
    return render_updates(call.state, call.account, leading, peers);
}

std::vector<int> page_ids(const std::vector<int> &newest_first, int offset_id, int add_offset, int limit,
                          int max_id, int min_id) {
    int start = 0;
    if (offset_id > 0) {
        // Finds the first id below offset_id, which relies on the descending order. With ids 50,
        // 40, 30, 20, 10 and offset_id 30 it lands on 20; add_offset -1 then steps back to 30, and
        // limit 2 gives 30, 20. If no id is lower, it starts at the end.
        start = int(
            std::find_if(newest_first.begin(), newest_first.end(), [&](int id) { return id < offset_id; }) -
            newest_first.begin());
    }
    // A negative add_offset larger than the position stops at the newest id instead of indexing
    // before the list.
    start = std::max(0, start + add_offset);
    // Zero or a negative limit means 20, and larger requests are cut to 100.
    limit = std::clamp(limit <= 0 ? 20 : limit, 0, 100);
    std::vector<int> out;
    for (int i = start; i < int(newest_first.size()) && int(out.size()) < limit; ++i) {
        const int id = newest_first[i];
        // Both bounds are exclusive and 0 switches one off. Ids dropped here don't count towards
        // the limit, so the scan goes on to older ones.
        if ((max_id > 0 && id >= max_id) || (min_id > 0 && id <= min_id))
            continue;
        out.push_back(id);
    }
    return out;
}

TlObject messages_answer(SimCall &call, const PeerKey *channel,
                         const std::vector<const SimMessage *> &messages, int count) {
    TlVector rendered;
    std::vector<PeerKey> peers;
    for (const SimMessage *m : messages) {
        rendered.append(render_message(call.state, call.account, *m));
        collect_message_peers(*m, peers);
    }
    // Added even when no message names it, so that an empty page still describes the channel.
    if (channel)
        peers.push_back(*channel);
    return messages_answer(call, channel, rendered, peers, count);
}

TlObject messages_answer(SimCall &call, const PeerKey *channel, const TlVector &rendered,
                         const std::vector<PeerKey> &peers, int count) {
    const RenderedPeers p = render_peers(call.state, call.account, peers);
    if (channel) {
        // Chosen whatever the count. The channel must already exist in the state, because at()
        // throws for an unknown id.
        return TlObject("messages.channelMessages", {{"pts", call.state.channels.at(channel->id).box.pts},
                                                     {"count", count},
                                                     {"messages", rendered},
                                                     {"topics", TlVector{}},
                                                     {"chats", p.chats},
                                                     {"users", p.users}});
    }
    // `count` is the total, not the page size: 120 with 20 rendered gives a slice, while 20 with
    // 20 gives the complete form below, which carries no count.
    if (count > int(rendered.size())) {
        return TlObject("messages.messagesSlice", {{"count", count},
                                                   {"messages", rendered},
                                                   {"topics", TlVector{}},
                                                   {"chats", p.chats},
                                                   {"users", p.users}});
    }
    return TlObject("messages.messages",
                    {{"messages", rendered}, {"topics", TlVector{}}, {"chats", p.chats}, {"users", p.users}});
}

}  // namespace tg::sim
