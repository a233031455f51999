/*
 * Answers requests that read, search, send, edit, delete and pin messages. A handler that names a
 * peer resolves it and checks access first, then either reads messages and renders them for the
 * calling account, or changes them through SimState and returns the updates or counters that
 * result. Two kinds of storage run through the code: the account's own box, where an id alone
 * finds a message, and channels, whose ids mean something only together with the channel.
 */
#include "telegram/sim/sim_bots.h"
#include "telegram/sim/sim_handler_util.h"

// History, search, fetching by id, sending, editing, deleting and pinning messages.
namespace tg::sim {
namespace {

// Ids without a message are skipped, so the result may be shorter than the list. The pointers lead
// into the state's own records and must be used before anything changes them.
std::vector<const SimMessage *> load(SimCall &call, const PeerKey &peer, const std::vector<int> &ids) {
    std::vector<const SimMessage *> out;
    for (int id : ids)
        if (const SimMessage *m = call.state.message(call.account, peer, id))
            out.push_back(m);
    return out;
}

// Only channels need this check: input_peer already refuses a basic group the account is not in,
// and private chats have no membership.
void require_member(SimCall &call, const PeerKey &peer) {
    if (peer.type == PeerType::Channel && !call.state.is_member(call.account, peer))
        rpc_fail(400, "CHANNEL_PRIVATE");
}

TlValue get_history(SimCall &call) {
    const TlObject &r = call.request;
    const PeerKey peer = call.input_peer(r.get_object("peer"));
    require_member(call, peer);
    // All ids are collected first because the answer reports the size of the whole history, while
    // page_ids picks only the page to load.
    const std::vector<int> all = call.state.history_ids(call.account, peer);
    const auto ids = page_ids(all, r.get_int("offset_id"), r.get_int("add_offset"), r.get_int("limit"),
                              r.get_int("max_id"), r.get_int("min_id"));
    return messages_answer(call, peer.type == PeerType::Channel ? &peer : nullptr, load(call, peer, ids),
                           int(all.size()));
}

TlValue search(SimCall &call) {
    const TlObject &r = call.request;
    const PeerKey peer = call.input_peer(r.get_object("peer"));
    require_member(call, peer);
    const QString query = r.get_string("q").trimmed();
    std::vector<int> matching;
    for (int id : call.state.history_ids(call.account, peer)) {
        const SimMessage *m = call.state.message(call.account, peer, id);
        // Service messages, those with an action, are left out even when the query is empty. A
        // query of spaces only is trimmed to nothing and matches every ordinary message.
        if (m && m->action.is_null() && (query.isEmpty() || m->text.contains(query, Qt::CaseInsensitive)))
            matching.push_back(id);
    }
    // Pages through the matches, not the history, and the total reported below is likewise the
    // number of matches.
    const auto ids = page_ids(matching, r.get_int("offset_id"), r.get_int("add_offset"), r.get_int("limit"),
                              r.get_int("max_id"), r.get_int("min_id"));
    return messages_answer(call, peer.type == PeerType::Channel ? &peer : nullptr, load(call, peer, ids),
                           int(matching.size()));
}

// messages.getMessages (the account's own box) and channels.getMessages share the lookup.
TlValue fetch_by_id(SimCall &call, const PeerKey *channel) {
    // Gets one entry per requested id, in request order, with messageEmpty for those not found, so
    // the answer lines up with the request.
    TlVector rendered;
    std::vector<PeerKey> peers;
    if (channel)
        peers.push_back(*channel);
    for (const TlValue &value : call.request.get_vector("id")) {
        const TlObject input = value.to_object();
        int id = input.get_int("id");
        const SimMessage *m = channel ? call.state.message(call.account, *channel, id)
                                      : call.state.box_message(call.account, id);
        // This input asks for the message that the given one replies to. If message 7 replies to
        // 5, id becomes 5 and message 5 is returned, or a messageEmpty with id 5 if it is gone. If
        // 7 itself is missing, the empty entry keeps id 7.
        if (m && input.is("inputMessageReplyTo")) {
            const int replied = m->reply_to_msg_id;
            id = replied;
            m = replied <= 0 ? nullptr
                             : (channel ? call.state.message(call.account, *channel, replied)
                                        : call.state.box_message(call.account, replied));
        }
        if (!m) {
            rendered.append(TlObject("messageEmpty", {{"id", id}}));
            continue;
        }
        rendered.append(render_message(call.state, call.account, *m));
        collect_message_peers(*m, peers);
    }
    return messages_answer(call, channel, rendered, peers, int(rendered.size()));
}

TlValue get_messages(SimCall &call) {
    return fetch_by_id(call, nullptr);
}

// Needs the membership check that get_messages does without, since that one looks only in the
// caller's own box.
TlValue get_channel_messages(SimCall &call) {
    const PeerKey channel = PeerKey::channel(call.input_channel(call.request.get_object("channel")));
    require_member(call, channel);
    return fetch_by_id(call, &channel);
}

// Entities as stored: a mention by input user becomes a mention by user id.
TlVector stored_entities(SimCall &call, const TlVector &entities) {
    // Only mentions by input user are rewritten, with input_user resolving the person; other
    // entities are kept unchanged and in order.
    TlVector out;
    for (const TlValue &value : entities) {
        const TlObject e = value.to_object();
        if (e.is("inputMessageEntityMentionName")) {
            out.append(TlObject("messageEntityMentionName",
                                {{"offset", e.get_int("offset")},
                                 {"length", e.get_int("length")},
                                 {"user_id", call.input_user(e.get_object("user_id"))}}));
        } else {
            out.append(e);
        }
    }
    return out;
}

// Decides by kind of peer. A basic group passes without a test here because input_peer has already
// required membership, so the peer must come from there.
void check_can_write(SimCall &call, const PeerKey &peer) {
    if (peer.type == PeerType::User) {
        const SimUser &target = call.state.user(peer.id);
        if (target.deactivated)
            rpc_fail(400, "INPUT_USER_DEACTIVATED");
        sim_check_write_to_user(call, peer.id);
        return;
    }
    if (peer.type == PeerType::Channel) {
        const SimChannel &channel = call.state.channels.at(peer.id);
        if (!channel.members.contains(call.account))
            rpc_fail(403, "CHAT_WRITE_FORBIDDEN");
        // With neither group flag set this is a broadcast channel, where only the creator may
        // write; in the group kinds being a member is enough.
        if (!channel.megagroup && !channel.gigagroup && channel.creator != call.account)
            rpc_fail(403, "CHAT_WRITE_FORBIDDEN");
    }
}

TlValue send_message(SimCall &call) {
    const TlObject &r = call.request;
    const PeerKey peer = call.input_peer(r.get_object("peer"));
    const QString text = r.get_string("message");
    // Trimming serves only this test. The text is stored as sent, spaces included, so the offsets
    // of its entities stay right.
    if (text.trimmed().isEmpty())
        rpc_fail(400, "MESSAGE_EMPTY");
    // Counted in UTF-16 units; exactly 4096 is still accepted.
    if (text.size() > 4096)
        rpc_fail(400, "MESSAGE_TOO_LONG");
    check_can_write(call, peer);
    SimContent content;
    content.text = text;
    content.entities = stored_entities(call, r.get_vector("entities"));
    content.reply_markup = r.get("reply_markup");
    content.silent = r.get_bool("silent");
    const TlObject reply = r.get_object("reply_to");
    if (reply.is("inputReplyToMessage"))
        content.reply_to_msg_id = reply.get_int("reply_to_msg_id");
    const SimPosted posted = call.state.post(call.account, peer, content);
    // Runs once the message is posted and before own_updates builds the answer, so bots react to a
    // message that already exists.
    sim_bots_after_post(call.state, call.account, peer, content);
    const TlObject id_update("updateMessageID",
                             {{"id", posted.id_for(call.account)}, {"random_id", r.get_long("random_id")}});
    return own_updates(call, TlVector{id_update}, {peer});
}

// A missing text and a blank one are refused alike. Text and entities are handed over together, so
// an edit that sends no entities passes an empty list.
TlValue edit_message(SimCall &call) {
    const TlObject &r = call.request;
    const PeerKey peer = call.input_peer(r.get_object("peer"));
    require_member(call, peer);
    if (!r.has("message"))
        rpc_fail(400, "MESSAGE_EMPTY");
    const QString text = r.get_string("message");
    if (text.trimmed().isEmpty())
        rpc_fail(400, "MESSAGE_EMPTY");
    call.state.edit(call.account, peer, r.get_int("id"), text,
                    stored_entities(call, r.get_vector("entities")));
    return own_updates(call, {}, {peer});
}

std::vector<int> ids_of(const TlVector &values) {
    std::vector<int> out;
    for (const TlValue &v : values)
        out.push_back(v.to_int());
    return out;
}

// No peer is needed, as ids in the account's box are enough. The deletion must come before
// account_pts is read, so that the answer carries the counter as it stands afterwards.
TlValue delete_messages(SimCall &call) {
    const int count = call.state.delete_box_messages(call.account, ids_of(call.request.get_vector("id")),
                                                     call.request.get_bool("revoke"));
    return TlObject("messages.affectedMessages",
                    {{"pts", call.state.account_pts(call.account)}, {"pts_count", count}});
}

TlValue delete_channel_messages(SimCall &call) {
    const qint64 channel = call.input_channel(call.request.get_object("channel"));
    require_member(call, PeerKey::channel(channel));
    const int count =
        call.state.delete_channel_messages(call.account, channel, ids_of(call.request.get_vector("id")));
    // A channel keeps a counter in its own box, so pts is taken from there and not from the
    // account.
    return TlObject("messages.affectedMessages",
                    {{"pts", call.state.channels.at(channel).box.pts}, {"pts_count", count}});
}

// Serves both pinning and unpinning, told apart by the "unpin" flag.
TlValue update_pinned(SimCall &call) {
    const TlObject &r = call.request;
    const PeerKey peer = call.input_peer(r.get_object("peer"));
    require_member(call, peer);
    call.state.pin(call.account, peer, r.get_int("id"), r.get_bool("unpin"), r.get_bool("pm_oneside"));
    return own_updates(call, {}, {peer});
}

}  // namespace

// Makes the file-local check available to other handlers, so that sending media follows the same
// rules as sending text.
void sim_check_can_write(SimCall &call, const PeerKey &peer) {
    check_can_write(call, peer);
}

void register_message_handlers(SimHandlerTable &table) {
    table.insert("messages.getHistory", get_history);
    table.insert("messages.search", search);
    table.insert("messages.getMessages", get_messages);
    table.insert("channels.getMessages", get_channel_messages);
    table.insert("messages.sendMessage", send_message);
    table.insert("messages.editMessage", edit_message);
    table.insert("messages.deleteMessages", delete_messages);
    table.insert("channels.deleteMessages", delete_channel_messages);
    table.insert("messages.updatePinnedMessage", update_pinned);
}

}  // namespace tg::sim
