/*
 * Builds TL objects from the stored records without changing them, shaped for one viewer: the
 * viewer's id decides access hashes, contact and creator flags, phone visibility and whether a
 * channel message is outgoing. Optional fields are mostly left out when they hold nothing. A
 * message carries bare ids, so collect_message_peers gathers them, render_peers turns them into
 * user and chat objects, and render_updates packs those beside the updates.
 */
#include "telegram/sim/sim_render.h"

#include <algorithm>

namespace tg::sim {

TlObject render_peer(const PeerKey &peer) {
    switch (peer.type) {
        case PeerType::User:
            return TlObject("peerUser", {{"user_id", peer.id}});
        case PeerType::Chat:
            return TlObject("peerChat", {{"chat_id", peer.id}});
        case PeerType::Channel:
            return TlObject("peerChannel", {{"channel_id", peer.id}});
    }
    // The cases above cover the whole enum; this is reached only by a value outside it.
    return {};
}

// The clock is passed in because an Online status needs one to state its expiry.
static TlObject render_status_at(const SimStatus &status, qint64 now) {
    switch (status.kind) {
        case StatusKind::Online:
            // The expiry is counted from the given time, not stored: with now at 1000 it is 1300.
            // A user marked Online therefore stays online in each fresh rendering until the
            // record's kind changes.
            return TlObject("userStatusOnline", {{"expires", int(now + 300)}});
        case StatusKind::Recently:
            return TlObject("userStatusRecently");
        case StatusKind::LastWeek:
            return TlObject("userStatusLastWeek");
        case StatusKind::LastMonth:
            return TlObject("userStatusLastMonth");
        case StatusKind::Offline:
            return TlObject("userStatusOffline", {{"was_online", int(status.was_online)}});
        case StatusKind::Empty:
            break;
    }
    return TlObject("userStatusEmpty");
}

// No clock is available here, so was_online takes its place: an Online status with was_online 1000
// expires at 1300.
TlObject render_status(const SimStatus &status) {
    return render_status_at(status, status.was_online);
}

// An unknown id yields userEmpty with that id, so a direct caller still gets an object.
// render_peers filters such ids out before calling.
TlObject render_user(const SimState &state, qint64 viewer, qint64 user_id) {
    const SimUser *u = state.find_user(user_id);
    if (!u)
        return TlObject("userEmpty", {{"id", user_id}});
    TlObject out("user", {{"id", u->id}, {"access_hash", state.access_hash(viewer, PeerKey::user(u->id))}});
    const bool self = viewer == u->id;
    if (self)
        out.set("self", true);
    // The viewer may have no account record, in which case nobody is a contact. Only the viewer's
    // own list counts; the user need not have the viewer in theirs.
    auto acc = state.accounts.find(viewer);
    const bool contact = acc != state.accounts.end() && acc->second.contacts.count(u->id);
    if (contact)
        out.set("contact", true);
    // A deactivated user returns early with no name, phone, photo or status. The self and contact
    // flags are set above, so they survive.
    if (u->deactivated) {
        out.set("deleted", true);
        return out;
    }
    if (!u->first_name.isEmpty())
        out.set("first_name", u->first_name);
    if (!u->last_name.isEmpty())
        out.set("last_name", u->last_name);
    if (!u->username.isEmpty())
        out.set("username", u->username);
    // A phone number is shown only to its owner and to viewers who have the user as a contact.
    if (!u->phone.isEmpty() && (self || contact))
        out.set("phone", u->phone);
    if (u->photo_id != 0)
        out.set("photo", TlObject("userProfilePhoto", {{"photo_id", u->photo_id}, {"dc_id", state.files.home_dc(u->photo_id)}}));
    // Bots carry no online status; they get the bot fields instead.
    if (u->bot) {
        out.set("bot", true);
        out.set("bot_info_version", 1);
    } else {
        out.set("status", render_status_at(u->status, state.now));
    }
    return out;
}

// Chats and channels state a missing photo explicitly with chatPhotoEmpty, whereas render_user
// leaves the field out.
static TlObject chat_photo(const SimState &state, qint64 photo_id) {
    if (photo_id == 0)
        return TlObject("chatPhotoEmpty");
    return TlObject("chatPhoto", {{"photo_id", photo_id}, {"dc_id", state.files.home_dc(photo_id)}});
}

TlObject render_chat(const SimState &state, qint64 viewer, const PeerKey &peer) {
    if (peer.type == PeerType::Chat) {
        auto it = state.chats.find(peer.id);
        if (it == state.chats.end())
            return TlObject("chatEmpty", {{"id", peer.id}});
        const SimChat &c = it->second;
        // Someone outside a basic group learns only its id and title. A channel is treated
        // differently below: outsiders get the full object, marked as left.
        if (!c.members.contains(viewer))
            return TlObject("chatForbidden", {{"id", c.id}, {"title", c.title}});
        TlObject out("chat", {{"id", c.id},
                              {"title", c.title},
                              {"photo", chat_photo(state, c.photo_id)},
                              {"participants_count", int(c.members.size())},
                              {"date", int(c.date)},
                              {"version", 1}});
        if (c.creator == viewer)
            out.set("creator", true);
        return out;
    }
    // Any peer that is not a Chat is looked up among the channels, so a User key must not be
    // passed: its id could match an unrelated channel.
    auto it = state.channels.find(peer.id);
    if (it == state.channels.end())
        return TlObject("chatEmpty", {{"id", peer.id}});
    const SimChannel &c = it->second;
    TlObject out("channel", {{"id", c.id},
                             {"access_hash", state.access_hash(viewer, peer)},
                             {"title", c.title},
                             {"photo", chat_photo(state, c.photo_id)},
                             {"date", int(c.date)},
                             {"participants_count", int(c.members.size())}});
    if (!c.username.isEmpty())
        out.set("username", c.username);
    // A gigagroup is sent with both flags even if its record has megagroup false. Only a channel
    // with neither flag is a broadcast.
    if (c.megagroup || c.gigagroup)
        out.set("megagroup", true);
    else
        out.set("broadcast", true);
    if (c.gigagroup)
        out.set("gigagroup", true);
    if (c.creator == viewer)
        out.set("creator", true);
    if (!c.members.contains(viewer))
        out.set("left", true);
    return out;
}

TlObject render_message(const SimState &state, qint64 viewer, const SimMessage &m) {
    const bool channel = m.peer.type == PeerType::Channel;
    // Stays false when the channel is not found, so the message is then rendered like one in a
    // group.
    bool broadcast = false;
    if (channel) {
        auto it = state.channels.find(m.peer.id);
        broadcast = it != state.channels.end() && !it->second.megagroup && !it->second.gigagroup;
    }
    // A channel keeps one copy of a message for all its readers, so the flag has to be worked out
    // per viewer: a message from user 7 is outgoing for viewer 7 and incoming for viewer 8. In
    // other chats the copy lies in an account's own box and its stored flag is used. The test
    // against 0 keeps a post without a sender from matching a viewer id of 0.
    const bool out_flag = channel ? (m.from_id != 0 && m.from_id == viewer) : m.out;
    TlObject msg(m.action.is_null() ? "message" : "messageService",
                 {{"id", m.id}, {"peer_id", render_peer(m.peer)}, {"date", int(m.date)}});
    if (out_flag)
        msg.set("out", true);
    // In a broadcast channel the sender is withheld even when the record has one; the post flag is
    // sent instead.
    if (m.from_id != 0 && !broadcast)
        msg.set("from_id", render_peer(PeerKey::user(m.from_id)));
    if (broadcast)
        msg.set("post", true);
    if (m.reply_to_msg_id > 0)
        msg.set("reply_to", TlObject("messageReplyHeader", {{"reply_to_msg_id", m.reply_to_msg_id}}));
    if (m.silent)
        msg.set("silent", true);
    // A service message ends here, so text, media, the edit date and the pinned flag are not sent
    // for it even if the record holds them.
    if (!m.action.is_null()) {
        msg.set("action", m.action);
        return msg;
    }
    msg.set("message", m.text);
    if (!m.entities.isEmpty())
        msg.set("entities", m.entities);
    if (!m.reply_markup.is_null())
        msg.set("reply_markup", m.reply_markup);
    // Media passes through state.files at every rendering, so what is sent can differ from what
    // the record holds.
    if (!m.media.is_null())
        msg.set("media", state.files.with_current_references(m.media));
    if (m.edit_date > 0)
        msg.set("edit_date", int(m.edit_date));
    if (m.pinned)
        msg.set("pinned", true);
    if (m.grouped_id != 0)
        msg.set("grouped_id", m.grouped_id);
    return msg;
}

// A mute time is sent as stored, even if it has already passed, since there is no clock here to
// compare it with. Zero means no mute and is left out.
TlObject render_notify_settings(const SimDialog &dialog) {
    TlObject out("peerNotifySettings", {{"show_previews", true}});
    if (dialog.mute_until > 0)
        out.set("mute_until", dialog.mute_until);
    if (dialog.silent)
        out.set("silent", true);
    return out;
}

TlObject render_dialog(const SimState &state, qint64 viewer, const PeerKey &peer) {
    // A default dialog stands in when the viewer or the dialog is unknown, giving read marks of 0
    // and no mute. Rendering works on a copy and creates nothing in the state.
    SimDialog dialog;
    auto acc = state.accounts.find(viewer);
    if (acc != state.accounts.end()) {
        auto it = acc->second.dialogs.find(peer);
        if (it != acc->second.dialogs.end())
            dialog = it->second;
    }
    // The top message and unread count are asked of the state for this viewer; SimDialog stores
    // neither.
    TlObject out("dialog", {{"peer", render_peer(peer)},
                            {"top_message", state.top_message(viewer, peer)},
                            {"read_inbox_max_id", dialog.read_inbox_max_id},
                            {"read_outbox_max_id", dialog.read_outbox_max_id},
                            {"unread_count", state.unread_count(viewer, peer)},
                            {"unread_mentions_count", 0},
                            {"unread_reactions_count", 0},
                            {"unread_poll_votes_count", 0},
                            {"notify_settings", render_notify_settings(dialog)}});
    if (dialog.pinned)
        out.set("pinned", true);
    // A channel numbers its changes in its own box, so its dialog carries that pts. at() throws
    // for an unknown channel: the peer must exist before this is called.
    if (peer.type == PeerType::Channel)
        out.set("pts", state.channels.at(peer.id).box.pts);
    return out;
}

// Appends without clearing, so one list can be gathered over many messages. Repeats are harmless
// because render_peers drops them.
void collect_message_peers(const SimMessage &message, std::vector<PeerKey> &out) {
    out.push_back(message.peer);
    if (message.from_id != 0)
        out.push_back(PeerKey::user(message.from_id));
    // Of the entities, only a mention by id brings in a user; a sender or chat already added may
    // appear again.
    for (const TlValue &entity : message.entities) {
        const TlObject e = entity.to_object();
        if (e.is("messageEntityMentionName"))
            out.push_back(PeerKey::user(e.get_long("user_id")));
    }
}

RenderedPeers render_peers(const SimState &state, qint64 viewer, const std::vector<PeerKey> &peers) {
    RenderedPeers out;
    std::vector<PeerKey> seen;
    for (const PeerKey &peer : peers) {
        // The list of peers already taken is searched linearly, which suits short lists. The first
        // appearance decides the order: user 5, channel 9, user 5 gives one user and one chat.
        if (std::find(seen.begin(), seen.end(), peer) != seen.end() || !state.exists(peer))
            continue;
        seen.push_back(peer);
        if (peer.type == PeerType::User)
            out.users.append(render_user(state, viewer, peer.id));
        else
            out.chats.append(render_chat(state, viewer, peer));
    }
    return out;
}

TlObject render_updates(const SimState &state, qint64 viewer, const TlVector &updates,
                        const std::vector<PeerKey> &peers) {
    const RenderedPeers rendered = render_peers(state, viewer, peers);
    return TlObject("updates", {{"updates", updates},
                                {"users", rendered.users},
                                {"chats", rendered.chats},
                                {"date", int(state.now)},
                                {"seq", 0}});
}

}  // namespace tg::sim
