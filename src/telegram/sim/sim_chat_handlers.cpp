/*
 * Handles the requests by which an account joins, inspects and leaves groups and channels. A
 * handler first checks the request, failing through rpc_fail with the matching error name, and
 * then changes call.state. Both ways of joining meet in add_member and join_result, and both
 * invite requests look up their hash through invite_of. Membership is kept apart from the
 * account's dialog list, so joining and leaving a channel have to update both.
 */
#include "telegram/sim/sim_handler_util.h"

#include <algorithm>

// Groups and channels: joining by name or invite link, checking an invite, leaving, full chats.
namespace tg::sim {
namespace {

// Does not return for an unknown id, so callers can use the result unchecked. The reference points
// into call.state.channels and is good only while that entry exists.
const SimChannel &channel_of(SimCall &call, qint64 id) {
    auto it = call.state.channels.find(id);
    if (it == call.state.channels.end())
        rpc_fail(400, "CHANNEL_INVALID");
    return it->second;
}

// Having neither group flag makes a channel a broadcast. This decides whether joining and leaving
// post a service message.
bool is_broadcast(const SimChannel &c) {
    return !c.megagroup && !c.gigagroup;
}

// Adds the account to the chat or channel, creates its dialog and announces the join the way Telegram
// does: a service message in groups, a channel update in broadcast channels.
void add_member(SimCall &call, const PeerKey &peer, const TlObject &action) {
    SimState &s = call.state;
    // The caller must have made sure that the peer exists and the account is not in it yet: at()
    // throws for an unknown id, and append would list a member twice.
    if (peer.type == PeerType::Chat) {
        s.chats.at(peer.id).members.append(call.account);
    } else {
        SimChannel &c = s.channels.at(peer.id);
        c.members.append(call.account);
        // A new member has read what was posted before it came.
        c.read_inbox[call.account] = c.box.next_id - 1;
    }
    SimDialog &dialog = s.account(call.account).dialogs[peer];
    dialog.order_date = s.now;
    // The dialog gets the same read mark as the channel. It is taken before the post below, so it
    // covers just what is older than the join: with next_id 51 it is 50.
    if (peer.type == PeerType::Channel)
        dialog.read_inbox_max_id = s.channels.at(peer.id).box.next_id - 1;
    const bool broadcast = peer.type == PeerType::Channel && is_broadcast(s.channels.at(peer.id));
    // No message is posted here and action stays unused; the update is queued for the joining
    // account alone.
    if (broadcast) {
        s.pushes.push_back({call.account, TlObject("updateChannel", {{"channel_id", peer.id}}), {peer}});
        return;
    }
    SimContent content;
    content.action = action;
    s.post(call.account, peer, content);
}

TlObject join_result(SimCall &call, const PeerKey &peer) {
    return TlObject("messages.chatInviteJoinResultOk", {{"updates", own_updates(call, {}, {peer})}});
}

TlValue join_channel(SimCall &call) {
    const qint64 id = call.input_channel(call.request.get_object("channel"));
    const SimChannel &c = channel_of(call, id);
    const PeerKey peer = PeerKey::channel(id);
    // Joining twice succeeds and changes nothing, while a member who imports an invite gets
    // USER_ALREADY_PARTICIPANT.
    if (c.members.contains(call.account))
        return join_result(call, peer);
    // Without a public username a channel is only open through an invite link.
    if (c.username.isEmpty())
        rpc_fail(400, "CHANNEL_PRIVATE");
    // import_invite records these requests, and while one is pending, joining by the public name
    // gives the same answer. count comes first because at() would throw for a channel without
    // requests.
    if (call.state.rules.join_requests.count(peer) &&
        call.state.rules.join_requests.at(peer).count(call.account))
        rpc_fail(400, "INVITE_REQUEST_SENT");
    add_member(call, peer, TlObject("messageActionChatAddUser", {{"users", TlVector{call.account}}}));
    return join_result(call, peer);
}

// The invite a hash names, checked as Telegram checks it.
const SimInvite &invite_of(SimCall &call) {
    const QString hash = call.request.get_string("hash").trimmed();
    if (hash.isEmpty())
        rpc_fail(400, "INVITE_HASH_EMPTY");
    // An invite whose chat no longer exists is reported like an unknown hash.
    auto it = call.state.rules.invites.find(hash);
    if (it == call.state.rules.invites.end() || !call.state.exists(it->second.peer))
        rpc_fail(400, "INVITE_HASH_INVALID");
    const SimInvite &invite = it->second;
    // An expire_date of 0 means no end. The bound is inclusive: an invite with expire_date 1000
    // has already expired when now is 1000.
    if (invite.revoked || (invite.expire_date > 0 && invite.expire_date <= call.state.now))
        rpc_fail(400, "INVITE_HASH_EXPIRED");
    return invite;
}

TlValue import_invite(SimCall &call) {
    // Held as a copy, so it does not depend on the rules entry while the state is changed below.
    const SimInvite invite = invite_of(call);
    if (call.state.is_member(call.account, invite.peer))
        rpc_fail(400, "USER_ALREADY_PARTICIPANT");
    if (invite.request_needed) {
        // Recorded before the failure because rpc_fail leaves the function. The error is the
        // normal outcome here: the account does not become a member, and a repeated call ends at
        // this point again.
        call.state.rules.join_requests[invite.peer].insert(call.account);
        rpc_fail(400, "INVITE_REQUEST_SENT");
    }
    // The service message names the creator as the inviter, since the two kinds of chat are stored
    // in separate maps and each keeps its own creator.
    const qint64 inviter = invite.peer.type == PeerType::Chat
                               ? call.state.chats.at(invite.peer.id).creator
                               : call.state.channels.at(invite.peer.id).creator;
    add_member(call, invite.peer, TlObject("messageActionChatJoinedByLink", {{"inviter_id", inviter}}));
    return join_result(call, invite.peer);
}

TlValue check_invite(SimCall &call) {
    const SimInvite invite = invite_of(call);
    const SimState &s = call.state;
    // A member gets the chat itself, anyone else only a preview. Neither case changes the state.
    if (s.is_member(call.account, invite.peer))
        return TlObject("chatInviteAlready", {{"chat", render_chat(s, call.account, invite.peer)}});
    QString title;
    QString about;
    int count = 0;
    TlObject out("chatInvite");
    if (invite.peer.type == PeerType::Chat) {
        const SimChat &c = s.chats.at(invite.peer.id);
        title = c.title;
        count = int(c.members.size());
    } else {
        const SimChannel &c = s.channels.at(invite.peer.id);
        title = c.title;
        about = c.about;
        count = int(c.members.size());
        out.set("channel", true);
        // Exactly one of the two flags is set, so a gigagroup is previewed as a megagroup.
        out.set(is_broadcast(c) ? "broadcast" : "megagroup", true);
        if (!c.username.isEmpty())
            out.set("public", true);
    }
    out.set("title", title);
    if (!about.isEmpty())
        out.set("about", about);
    out.set("photo", TlObject("photoEmpty", {{"id", 0LL}}));
    out.set("participants_count", count);
    out.set("color", 0);
    if (invite.request_needed)
        out.set("request_needed", true);
    return out;
}

TlValue leave_channel(SimCall &call) {
    const qint64 id = call.input_channel(call.request.get_object("channel"));
    // channel_of turns an unknown id into CHANNEL_INVALID but hands out a const reference, hence
    // the second lookup for one that can be changed.
    SimChannel &c = call.state.channels.at(channel_of(call, id).id);
    const PeerKey peer = PeerKey::channel(id);
    if (!c.members.contains(call.account))
        rpc_fail(400, "USER_NOT_PARTICIPANT");
    // Posted while the account is still a member; after the removal the message would come from an
    // outsider. Broadcast channels are left without one.
    if (!is_broadcast(c)) {
        SimContent content;
        content.action = TlObject("messageActionChatDeleteUser", {{"user_id", call.account}});
        call.state.post(call.account, peer, content);
    }
    // Member entry, read mark and dialog go together, so that nothing of the old membership is
    // found when the account joins again.
    c.members.removeAll(call.account);
    c.read_inbox.erase(call.account);
    call.state.account(call.account).dialogs.erase(peer);
    return own_updates(call, TlVector{TlObject("updateChannel", {{"channel_id", id}})}, {peer});
}

TlValue delete_chat_user(SimCall &call) {
    const TlObject &r = call.request;
    const PeerKey peer = PeerKey::chat(r.get_long("chat_id"));
    auto it = call.state.chats.find(peer.id);
    if (it == call.state.chats.end())
        rpc_fail(400, "CHAT_ID_INVALID");
    // An outsider gets the same error as for a chat that does not exist.
    if (!it->second.members.contains(call.account))
        rpc_fail(400, "CHAT_ID_INVALID");
    const qint64 user = call.input_user(r.get_object("user_id"));
    if (!it->second.members.contains(user))
        rpc_fail(400, "USER_NOT_PARTICIPANT");
    // Members may remove themselves, but removing someone else takes the creator.
    if (user != call.account && it->second.creator != call.account)
        rpc_fail(400, "CHAT_ADMIN_REQUIRED");
    SimContent content;
    content.action = TlObject("messageActionChatDeleteUser", {{"user_id", user}});
    // The removed user is still a member while the message is posted; the removal has to follow
    // it.
    call.state.post(call.account, peer, content);
    call.state.chats.at(peer.id).members.removeAll(user);
    // Applies only to someone who leaves, not to someone removed by the creator. The two false
    // arguments are revoke and just_clear.
    if (user == call.account && r.get_bool("revoke_history"))
        call.state.delete_history(call.account, peer, false, false);
    return own_updates(call, {}, {peer, PeerKey::user(user)});
}

TlObject notify_settings_of(SimCall &call, const PeerKey &peer) {
    const auto &dialogs = call.state.account(call.account).dialogs;
    auto it = dialogs.find(peer);
    // Without a dialog for the peer the settings are those of a default SimDialog.
    return render_notify_settings(it == dialogs.end() ? SimDialog{} : it->second);
}

TlValue get_full_channel(SimCall &call) {
    const qint64 id = call.input_channel(call.request.get_object("channel"));
    const SimChannel &c = channel_of(call, id);
    const PeerKey peer = PeerKey::channel(id);
    const bool member = c.members.contains(call.account);
    if (!member && c.username.isEmpty())
        rpc_fail(400, "CHANNEL_PRIVATE");
    const auto &dialogs = call.state.account(call.account).dialogs;
    auto dialog = dialogs.find(peer);
    // A public channel can be viewed without a dialog, and the read marks then come from a default
    // SimDialog. The unread count is worked out for members only and is 0 for others.
    const SimDialog d = dialog == dialogs.end() ? SimDialog{} : dialog->second;
    TlObject full("channelFull", {{"id", id},
                                  {"about", c.about},
                                  {"participants_count", int(c.members.size())},
                                  {"read_inbox_max_id", d.read_inbox_max_id},
                                  {"read_outbox_max_id", d.read_outbox_max_id},
                                  {"unread_count", member ? call.state.unread_count(call.account, peer) : 0},
                                  {"chat_photo", TlObject("photoEmpty", {{"id", c.photo_id}})},
                                  {"notify_settings", notify_settings_of(call, peer)},
                                  {"bot_info", TlVector{}},
                                  {"pts", c.box.pts}});
    // Group members can be listed by outsiders too, those of a broadcast channel only by its
    // members.
    if (member || !is_broadcast(c))
        full.set("can_view_participants", true);
    const RenderedPeers p = render_peers(call.state, call.account, {peer});
    return TlObject("messages.chatFull", {{"full_chat", full}, {"chats", p.chats}, {"users", p.users}});
}

TlValue get_full_chat(SimCall &call) {
    const PeerKey peer = PeerKey::chat(call.request.get_long("chat_id"));
    auto it = call.state.chats.find(peer.id);
    if (it == call.state.chats.end() || !it->second.members.contains(call.account))
        rpc_fail(400, "CHAT_ID_INVALID");
    const SimChat &c = it->second;
    TlVector participants;
    // The chat and its participants are all handed to render_peers, so the reply can carry the
    // users behind the ids it lists.
    std::vector<PeerKey> peers{peer};
    for (qint64 member : c.members) {
        // The creator's entry has no inviter or date. The others are shown as invited by the
        // creator on the chat's own date.
        participants.append(member == c.creator ? TlObject("chatParticipantCreator", {{"user_id", member}})
                                                : TlObject("chatParticipant", {{"user_id", member},
                                                                               {"inviter_id", c.creator},
                                                                               {"date", int(c.date)}}));
        peers.push_back(PeerKey::user(member));
    }
    const TlObject full(
        "chatFull",
        {{"id", c.id},
         {"about", QString()},
         {"participants",
          TlObject("chatParticipants", {{"chat_id", c.id}, {"participants", participants}, {"version", 1}})},
         {"notify_settings", notify_settings_of(call, peer)}});
    const RenderedPeers p = render_peers(call.state, call.account, peers);
    return TlObject("messages.chatFull", {{"full_chat", full}, {"chats", p.chats}, {"users", p.users}});
}

}  // namespace

void register_chat_handlers(SimHandlerTable &table) {
    table.insert("channels.joinChannel", join_channel);
    table.insert("messages.importChatInvite", import_invite);
    table.insert("messages.checkChatInvite", check_invite);
    table.insert("channels.leaveChannel", leave_channel);
    table.insert("messages.deleteChatUser", delete_chat_user);
    table.insert("channels.getFullChannel", get_full_channel);
    table.insert("messages.getFullChat", get_full_chat);
}

}  // namespace tg::sim
