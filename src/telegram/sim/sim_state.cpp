/*
 * Carries out what happens to messages in the simulated world: sending, reading, editing,
 * deleting, pinning and typing, plus the lookups these need. A private or basic group message is
 * stored once per participant, each copy numbered by its own box, while a channel keeps one shared
 * copy under owner 0; _copies ties the copies together by uid. A change to stored messages goes to
 * the box first, then raises that box's pts, then queues an update in pushes, because the update
 * quotes the new pts. Lookups that return a pointer give null when nothing matches, while refused
 * requests throw SimRpcError.
 */
#include "telegram/sim/sim_state.h"

#include "telegram/sim/sim_render.h"
#include "telegram/text_util.h"

#include <QCryptographicHash>

#include <algorithm>
#include <set>

namespace tg::sim {
namespace {

// A channel message is stored once for all members, so its out flag cannot fit each viewer and the
// sender is compared instead. Box copies carry a flag of their own.
bool is_outgoing(const SimMessage &message, qint64 viewer, bool channel) {
    return channel ? message.from_id == viewer : message.out;
}

}  // namespace

// Finds the number under which one account knows the posted message. Owner 0 matches whoever asks,
// since a channel post has a single shared number. With copies {7, 5} and {8, 9}, id_for(8) gives
// 9 and id_for(3) gives 0, meaning that account received no copy.
int SimPosted::id_for(qint64 owner) const {
    for (const auto &[who, id] : copies)
        if (who == owner || who == 0)
            return id;
    return 0;
}

// The secret feeds both access_hash and session_key, so the same secret gives the same hashes and
// keys again.
SimState::SimState(QByteArray secret) : _secret(std::move(secret)) {}

// For callers that need the user to exist: an unknown id becomes an RPC error rather than a null
// to check, as find_user returns.
SimUser &SimState::user(qint64 id) {
    auto it = users.find(id);
    if (it == users.end())
        throw SimRpcError(400, QStringLiteral("USER_ID_INVALID"));
    return it->second;
}

const SimUser *SimState::find_user(qint64 id) const {
    auto it = users.find(id);
    return it == users.end() ? nullptr : &it->second;
}

// Ignores case and scans all users. Users without a username are skipped, otherwise an empty
// search would match the first of them.
const SimUser *SimState::find_username(const QString &username) const {
    const QString wanted = username.toLower();
    for (const auto &[id, u] : users)
        if (!u.username.isEmpty() && u.username.toLower() == wanted)
            return &u;
    return nullptr;
}

const SimChannel *SimState::find_channel_username(const QString &username) const {
    const QString wanted = username.toLower();
    for (const auto &[id, c] : channels)
        if (!c.username.isEmpty() && c.username.toLower() == wanted)
            return &c;
    return nullptr;
}

// Both numbers go through digits_of before they are compared, so formatting differences do not
// matter. An input that leaves nothing finds nobody.
const SimUser *SimState::find_phone(const QString &phone) const {
    const QString wanted = digits_of(phone);
    if (wanted.isEmpty())
        return nullptr;
    for (const auto &[id, u] : users)
        if (!u.phone.isEmpty() && digits_of(u.phone) == wanted)
            return &u;
    return nullptr;
}

// Creates the account record on first use, so callers never get a missing account. Const lookups
// use accounts.find instead, which leaves the world unchanged.
SimAccount &SimState::account(qint64 user_id) {
    auto [found, added] = accounts.try_emplace(user_id);
    SimAccount &acc = found->second;
    acc.user_id = user_id;
    // Only a new account starts from pts_base; resetting an existing one would move its pts
    // backwards.
    if (added)
        acc.box.pts = pts_base;
    return acc;
}

bool SimState::exists(const PeerKey &peer) const {
    switch (peer.type) {
        case PeerType::User:
            return users.count(peer.id) > 0;
        case PeerType::Chat:
            return chats.count(peer.id) > 0;
        case PeerType::Channel:
            return channels.count(peer.id) > 0;
    }
    return false;
}

// Membership means something only for groups and channels: an unknown one has no members, and a
// private chat always answers true.
bool SimState::is_member(qint64 user_id, const PeerKey &peer) const {
    if (peer.type == PeerType::Chat) {
        auto it = chats.find(peer.id);
        return it != chats.end() && it->second.members.contains(user_id);
    }
    if (peer.type == PeerType::Channel) {
        auto it = channels.find(peer.id);
        return it != channels.end() && it->second.members.contains(user_id);
    }
    return true;
}

// Derives a hash that is stable for one viewer and peer but differs between viewers, so nothing
// has to be stored. Viewer 7 looking at channel 42 hashes the secret followed by "7/2/42", and the
// first eight bytes of the digest become the value. The middle number is the PeerType value, so
// reordering that enum changes the hashes. Basic groups have no access hash and get 0.
qint64 SimState::access_hash(qint64 viewer, const PeerKey &peer) const {
    if (peer.type == PeerType::Chat)
        return 0;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(_secret);
    hash.addData(QByteArray::number(viewer) + '/' + QByteArray::number(int(peer.type)) + '/' +
                 QByteArray::number(peer.id));
    const QByteArray digest = hash.result();
    qint64 value = 0;
    memcpy(&value, digest.constData(), sizeof(value));
    // 0 is what basic groups return, so a digest that happens to start with eight zero bytes is
    // moved to 1.
    return value == 0 ? 1 : value;
}

// Builds a repeatable 256-byte key from SHA-256 blocks of 32 bytes, so the loop runs eight times.
// For user 7 the first block hashes the secret followed by "auth-key/7/0", the next ends in "/1".
// The "auth-key/" prefix keeps these inputs apart from those of access_hash.
QByteArray SimState::session_key(qint64 user_id) const {
    QByteArray key;
    for (int block = 0; key.size() < 256; ++block) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(_secret);
        hash.addData("auth-key/" + QByteArray::number(user_id) + '/' + QByteArray::number(block));
        key.append(hash.result());
    }
    return key.left(256);
}

// --- messages ------------------------------------------------------------------------------------

SimBox &SimState::box_of(qint64 viewer, const PeerKey &peer) {
    // Channel messages live with the channel; private chats and basic groups share the viewer's
    // own box. An unknown channel throws here, while a missing account is created.
    if (peer.type == PeerType::Channel) {
        auto it = channels.find(peer.id);
        if (it == channels.end())
            throw SimRpcError(400, QStringLiteral("CHANNEL_INVALID"));
        return it->second.box;
    }
    return account(viewer).box;
}

// The read-only counterpart of box_of: it gives null instead of throwing or creating an account.
const SimBox *SimState::find_box(qint64 viewer, const PeerKey &peer) const {
    if (peer.type == PeerType::Channel) {
        auto it = channels.find(peer.id);
        return it == channels.end() ? nullptr : &it->second.box;
    }
    auto it = accounts.find(viewer);
    return it == accounts.end() ? nullptr : &it->second.box;
}

// Adds one copy to one box: takes the next id, raises pts by one and records the copy under uid so
// later edits, pins and reads can find it. The reply id is left at 0, because it differs per box
// and post fills it in. Owner is 0 for a channel's shared copy.
SimMessage &SimState::_store(SimBox &box, qint64 owner, const PeerKey &peer, qint64 from, bool out,
                             const SimContent &content, qint64 date, qint64 uid) {
    SimMessage m;
    m.id = box.next_id++;
    m.uid = uid;
    m.peer = peer;
    m.from_id = from;
    m.out = out;
    m.date = date;
    m.text = content.text;
    m.entities = content.entities;
    m.reply_markup = content.reply_markup;
    m.media = content.media;
    m.action = content.action;
    m.silent = content.silent;
    m.grouped_id = content.grouped_id;
    ++box.pts;
    _copies[uid].push_back({owner, m.id});
    // The reference points at the message inside the map, so what the caller writes to it is
    // stored, and later insertions do not invalidate it.
    return box.messages[m.id] = m;
}

// Queues an update about a single message, rendered as the owner sees it. It reads the box's
// current pts, so call it after the message and pts have been changed. The mentions tell which
// peers the update refers to.
void SimState::_push_message(qint64 owner, const SimMessage &message, bool channel, const char *kind) {
    const auto *box = find_box(owner, message.peer);
    TlObject update(
        QByteArrayView(kind),
        {{"message", render_message(*this, owner, message)}, {"pts", box ? box->pts : 1}, {"pts_count", 1}});
    Q_UNUSED(channel);
    SimPush push{owner, update, {}};
    collect_message_peers(message, push.mentions);
    pushes.push_back(std::move(push));
}

// Stores a new message for everyone who should have it and queues one update per recipient. If 7
// writes to 8 while their boxes stand at next ids 5 and 9, 7 gets message 5 and 8 gets message 9
// under one uid. An unknown group or channel makes at() throw std::out_of_range, so the caller
// must check that the target exists.
SimPosted SimState::post(qint64 sender, const PeerKey &target, const SimContent &content, qint64 date) {
    // A date of 0 stands for the world's current time.
    if (date == 0)
        date = now;
    SimPosted posted;
    posted.uid = _next_uid++;
    // The reply id names a message in the sender's numbering; every other copy replies to its own copy.
    qint64 reply_uid = 0;
    if (content.reply_to_msg_id > 0) {
        // The lookup also requires the replied message to be in this chat; otherwise the new
        // message is stored as no reply at all.
        if (const SimMessage *replied = message(sender, target, content.reply_to_msg_id))
            reply_uid = replied->uid;
    }
    // Translates the reply into one owner's numbering. If the original is 5 for user 7 and 9 for
    // user 8, 7's copy of the answer points to 5 and 8's copy to 9. An owner who never had the
    // original gets 0.
    auto reply_in = [&](qint64 owner) {
        if (reply_uid == 0)
            return 0;
        for (const auto &[who, id] : _copies[reply_uid])
            if (who == owner || who == 0)
                return id;
        return 0;
    };
    // Opens the chat in the owner's list if it is not there, for example after its dialog was
    // deleted. An existing dialog keeps its settings and read marks.
    auto ensure_dialog = [&](qint64 owner, const PeerKey &peer) {
        auto &dialogs = account(owner).dialogs;
        if (!dialogs.count(peer))
            dialogs[peer].order_date = date;
    };

    switch (target.type) {
        case PeerType::User: {
            // A message to oneself is stored once, as outgoing; a second copy would show it twice
            // in the same chat.
            const bool self_chat = target.id == sender;
            SimMessage &mine =
                _store(account(sender).box, sender, target, sender, true, content, date, posted.uid);
            mine.reply_to_msg_id = reply_in(sender);
            posted.copies.push_back({sender, mine.id});
            ensure_dialog(sender, target);
            _push_message(sender, mine, false, "updateNewMessage");
            if (!self_chat) {
                // The recipient's copy belongs to the chat with the sender, so its peer is the
                // reverse of the sender's.
                const PeerKey back = PeerKey::user(sender);
                SimMessage &theirs =
                    _store(account(target.id).box, target.id, back, sender, false, content, date, posted.uid);
                theirs.reply_to_msg_id = reply_in(target.id);
                posted.copies.push_back({target.id, theirs.id});
                ensure_dialog(target.id, back);
                _push_message(target.id, theirs, false, "updateNewMessage");
            }
            break;
        }
        case PeerType::Chat: {
            const auto members = chats.at(target.id).members;
            for (qint64 member : members) {
                SimMessage &copy = _store(account(member).box, member, target, sender, member == sender,
                                          content, date, posted.uid);
                // The reply id has to be set before the push below, which renders the message as
                // it stands at that moment.
                copy.reply_to_msg_id = reply_in(member);
                posted.copies.push_back({member, copy.id});
                ensure_dialog(member, target);
                _push_message(member, copy, false, "updateNewMessage");
            }
            break;
        }
        case PeerType::Channel: {
            SimChannel &channel = channels.at(target.id);
            // One copy serves all members, so pts rises once and each member's update carries the
            // same value.
            SimMessage &stored = _store(channel.box, 0, target, sender, false, content, date, posted.uid);
            stored.reply_to_msg_id = reply_in(0);
            posted.copies.push_back({0, stored.id});
            for (qint64 member : channel.members) {
                ensure_dialog(member, target);
                _push_message(member, stored, true, "updateNewChannelMessage");
            }
            break;
        }
    }
    return posted;
}

std::vector<int> SimState::history_ids(qint64 viewer, const PeerKey &peer) const {
    std::vector<int> out;
    const SimBox *box = find_box(viewer, peer);
    if (!box)
        return out;
    // Ids grow with each stored message, so walking the map backwards lists the newest first. The
    // peer test is needed because an account's box mixes all its private chats and basic groups.
    for (auto it = box->messages.rbegin(); it != box->messages.rend(); ++it)
        if (it->second.peer == peer)
            out.push_back(it->first);
    return out;
}

const SimMessage *SimState::message(qint64 viewer, const PeerKey &peer, int id) const {
    const SimBox *box = find_box(viewer, peer);
    if (!box)
        return nullptr;
    auto it = box->messages.find(id);
    // An id that exists in the box but belongs to another chat counts as not found.
    if (it == box->messages.end() || !(it->second.peer == peer))
        return nullptr;
    return &it->second;
}

// Looks up by id alone, for cases where the chat is not known. This works because one account's
// private and group messages share a numbering; channel messages are not found here.
const SimMessage *SimState::box_message(qint64 viewer, int id) const {
    auto acc = accounts.find(viewer);
    if (acc == accounts.end())
        return nullptr;
    auto it = acc->second.box.messages.find(id);
    return it == acc->second.box.messages.end() ? nullptr : &it->second;
}

int SimState::top_message(qint64 viewer, const PeerKey &peer) const {
    const auto ids = history_ids(viewer, peer);
    return ids.empty() ? 0 : ids.front();
}

// Counts incoming messages past the read mark, leaving out the viewer's own and service messages.
// With the mark at 7 and ids 6, 8 and 9, where 8 is the viewer's own, the result is 1.
int SimState::unread_count(qint64 viewer, const PeerKey &peer) const {
    auto acc = accounts.find(viewer);
    if (acc == accounts.end())
        return 0;
    auto dialog = acc->second.dialogs.find(peer);
    const int read = dialog == acc->second.dialogs.end() ? 0 : dialog->second.read_inbox_max_id;
    const SimBox *box = find_box(viewer, peer);
    if (!box)
        return 0;
    const bool channel = peer.type == PeerType::Channel;
    int count = 0;
    for (auto it = box->messages.upper_bound(read); it != box->messages.end(); ++it)
        if (it->second.peer == peer && !is_outgoing(it->second, viewer, channel) &&
            it->second.action.is_null())
            ++count;
    return count;
}

// Moves the reader's mark forward and returns where it now stands. A max_id of 0 or less means
// everything, and a larger one is cut to the newest message: with the mark at 7 and the newest at
// 12, asking for 50 gives 12. The mark never moves back, and a request that would not advance it
// queues nothing.
int SimState::read_history(qint64 reader, const PeerKey &peer, int max_id) {
    SimAccount &acc = account(reader);
    SimDialog &dialog = acc.dialogs[peer];
    const int top = top_message(reader, peer);
    const int target = max_id <= 0 ? top : std::min(max_id, top);
    if (target <= dialog.read_inbox_max_id)
        return dialog.read_inbox_max_id;
    // Set before counting, since unread_count reads the mark from this same dialog.
    dialog.read_inbox_max_id = target;
    const int still_unread = unread_count(reader, peer);
    if (peer.type == PeerType::Channel) {
        channels.at(peer.id).read_inbox[reader] = target;
        pushes.push_back({reader,
                          TlObject("updateReadChannelInbox", {{"channel_id", peer.id},
                                                              {"max_id", target},
                                                              {"still_unread_count", still_unread},
                                                              {"pts", channels.at(peer.id).box.pts}}),
                          {peer}});
    } else {
        // Reading in a private chat or group uses up a pts of the reader's box. The channel branch
        // only reports the channel's pts, as one member's reading does not change the channel for
        // the others.
        ++acc.box.pts;
        pushes.push_back({reader,
                          TlObject("updateReadHistoryInbox", {{"peer", render_peer(peer)},
                                                              {"max_id", target},
                                                              {"still_unread_count", still_unread},
                                                              {"pts", acc.box.pts},
                                                              {"pts_count", 1}}),
                          {peer}});
    }
    _update_outbox_after_read(reader, peer, target);
    return target;
}

// Tells the authors that their messages were read. The reader's ids mean nothing in an author's
// box, so each read message is followed through its uid to the author's copy: if the reader's 9 is
// the author's 5, the author's outgoing mark becomes 5.
void SimState::_update_outbox_after_read(qint64 reader, const PeerKey &peer, int max_id) {
    // For each other party: the highest of its own outgoing copies that the reader has now read.
    std::map<qint64, int> read_up_to;
    if (peer.type == PeerType::Channel) {
        const SimChannel &channel = channels.at(peer.id);
        for (const auto &[id, m] : channel.box.messages) {
            // Messages are ordered by id, so nothing after this one can have been read.
            if (id > max_id)
                break;
            // Channel ids are shared, so the id needs no translation. Posts without a sending user
            // have nobody to notify.
            if (m.from_id != reader && m.from_id != 0)
                read_up_to[m.from_id] = std::max(read_up_to[m.from_id], id);
        }
    } else {
        const SimBox &box = account(reader).box;
        for (const auto &[id, m] : box.messages) {
            if (id > max_id)
                break;
            if (!(m.peer == peer) || m.out || m.from_id == reader)
                continue;
            for (const auto &[owner, copy_id] : _copies[m.uid])
                if (owner == m.from_id)
                    read_up_to[owner] = std::max(read_up_to[owner], copy_id);
        }
    }
    for (const auto &[owner, up_to] : read_up_to) {
        // In a private chat the author sees the reader as the peer; a group or channel is the same
        // peer for both.
        const PeerKey their_view = peer.type == PeerType::User ? PeerKey::user(reader) : peer;
        SimDialog &dialog = account(owner).dialogs[their_view];
        // The mark only rises, so in a group the first member to read that far moves it and later
        // readers cause no further update.
        if (up_to <= dialog.read_outbox_max_id)
            continue;
        dialog.read_outbox_max_id = up_to;
        if (peer.type == PeerType::Channel) {
            pushes.push_back(
                {owner,
                 TlObject("updateReadChannelOutbox", {{"channel_id", peer.id}, {"max_id", up_to}}),
                 {peer}});
        } else {
            SimBox &box = account(owner).box;
            ++box.pts;
            pushes.push_back({owner,
                              TlObject("updateReadHistoryOutbox", {{"peer", render_peer(their_view)},
                                                                   {"max_id", up_to},
                                                                   {"pts", box.pts},
                                                                   {"pts_count", 1}}),
                              {their_view}});
        }
    }
}

// Only the sender may edit, and an edit that changes neither text nor entities is refused. The
// checks come before any copy is touched, so a refused edit leaves the world as it was.
void SimState::edit(qint64 editor, const PeerKey &peer, int id, const QString &text,
                    const TlVector &entities) {
    const SimMessage *found = message(editor, peer, id);
    if (!found)
        throw SimRpcError(400, QStringLiteral("MESSAGE_ID_INVALID"));
    if (found->from_id != editor)
        throw SimRpcError(403, QStringLiteral("MESSAGE_AUTHOR_REQUIRED"));
    if (found->text == text && found->entities == entities)
        throw SimRpcError(400, QStringLiteral("MESSAGE_NOT_MODIFIED"));
    const qint64 uid = found->uid;
    for (const auto &[owner, copy_id] : _copies[uid]) {
        SimBox &box = owner == 0 ? channels.at(peer.id).box : account(owner).box;
        auto it = box.messages.find(copy_id);
        // _copies keeps its entries after a deletion, so a copy one side has removed is skipped
        // while the others are still edited.
        if (it == box.messages.end())
            continue;
        it->second.text = text;
        it->second.entities = entities;
        it->second.edit_date = now;
        ++box.pts;
        if (owner == 0) {
            for (qint64 member : channels.at(peer.id).members)
                _push_message(member, it->second, true, "updateEditChannelMessage");
        } else {
            _push_message(owner, it->second, false, "updateEditMessage");
        }
    }
}

// Deletes from the owner's box and, with revoke, from the other participants' boxes too. In a
// private chat either side may revoke any message. Unknown and repeated ids are skipped. The
// result counts only what left the owner's own box, not the copies removed elsewhere.
int SimState::delete_box_messages(qint64 owner, const std::vector<int> &ids, bool revoke) {
    std::map<qint64, std::vector<int>> removed;  // owner → ids
    for (int id : ids) {
        SimBox &box = account(owner).box;
        auto it = box.messages.find(id);
        if (it == box.messages.end())
            continue;
        // A full copy, because the erase below destroys the stored message while its uid is still
        // in use.
        const SimMessage m = it->second;
        bool everywhere = revoke;
        if (m.peer.type == PeerType::Chat && !m.out && chats.at(m.peer.id).creator != owner)
            everywhere = false;  // only the author or the group's creator removes it for everyone
        if (everywhere) {
            for (const auto &[who, copy_id] : _copies[m.uid]) {
                // erase returns 0 for a copy already gone, so its owner gets no update and no pts
                // for it.
                if (account(who).box.messages.erase(copy_id))
                    removed[who].push_back(copy_id);
            }
        } else {
            box.messages.erase(it);
            removed[owner].push_back(id);
        }
    }
    for (const auto &[who, list] : removed) {
        SimBox &box = account(who).box;
        // Each deleted message takes one pts, sent as a single update: three deletions at pts 20
        // give pts 23 with pts_count 3.
        box.pts += int(list.size());
        TlVector numbers;
        for (int id : list)
            numbers.append(id);
        pushes.push_back(
            {who,
             TlObject("updateDeleteMessages",
                      {{"messages", numbers}, {"pts", box.pts}, {"pts_count", int(list.size())}}),
             {}});
    }
    return removed.count(owner) ? int(removed[owner].size()) : 0;
}

int SimState::delete_channel_messages(qint64 actor, qint64 channel_id, const std::vector<int> &ids) {
    SimChannel &channel = channels.at(channel_id);
    TlVector numbers;
    for (int id : ids) {
        auto it = channel.box.messages.find(id);
        if (it == channel.box.messages.end())
            continue;
        // Only the author of a post or the channel's creator may delete it.
        if (it->second.from_id != actor && channel.creator != actor)
            throw SimRpcError(403, QStringLiteral("MESSAGE_DELETE_FORBIDDEN"));
        channel.box.messages.erase(it);
        numbers.append(id);
    }
    // When none of the ids existed, pts stays put and members hear nothing.
    if (numbers.isEmpty())
        return 0;
    channel.box.pts += int(numbers.size());
    for (qint64 member : channel.members)
        pushes.push_back({member,
                          TlObject("updateDeleteChannelMessages", {{"channel_id", channel_id},
                                                                   {"messages", numbers},
                                                                   {"pts", channel.box.pts},
                                                                   {"pts_count", int(numbers.size())}}),
                          {PeerKey::channel(channel_id)}});
    return int(numbers.size());
}

int SimState::delete_history(qint64 owner, const PeerKey &peer, bool revoke, bool just_clear) {
    const auto ids = history_ids(owner, peer);
    // Revoke counts only in a private chat; in a basic group the owner's copies go and the other
    // members keep theirs.
    const int count = delete_box_messages(owner, ids, revoke && peer.type == PeerType::User);
    // Just clearing leaves the dialog in the list without messages. Otherwise it is removed, and a
    // revoked private chat also disappears from the other person's list, except in a chat with
    // oneself, where there is no other side.
    if (!just_clear) {
        account(owner).dialogs.erase(peer);
        if (revoke && peer.type == PeerType::User && peer.id != owner)
            account(peer.id).dialogs.erase(PeerKey::user(owner));
    }
    return count;
}

// Sets or clears the pinned flag on the copies of a message. Repeating a pin that is already set
// still raises pts and sends an update.
void SimState::pin(qint64 actor, const PeerKey &peer, int id, bool unpin, bool one_side) {
    const SimMessage *found = message(actor, peer, id);
    if (!found)
        throw SimRpcError(400, QStringLiteral("MESSAGE_ID_INVALID"));
    const qint64 uid = found->uid;
    for (const auto &[owner, copy_id] : _copies[uid]) {
        // With one_side only the actor's own copy changes. A channel's shared copy has owner 0 and
        // always passes.
        if (owner != 0 && owner != actor && (one_side || peer.type == PeerType::Channel))
            continue;
        SimBox &box = owner == 0 ? channels.at(peer.id).box : account(owner).box;
        auto it = box.messages.find(copy_id);
        if (it == box.messages.end())
            continue;
        it->second.pinned = !unpin;
        ++box.pts;
        if (owner == 0) {
            for (qint64 member : channels.at(peer.id).members)
                pushes.push_back({member,
                                  TlObject("updatePinnedChannelMessages", {{"pinned", !unpin},
                                                                           {"channel_id", peer.id},
                                                                           {"messages", TlVector{copy_id}},
                                                                           {"pts", box.pts},
                                                                           {"pts_count", 1}}),
                                  {peer}});
        } else {
            // Taken from the copy because each side of a private chat names the other: between 7
            // and 8, 7's update says peer 8 and 8's says peer 7.
            const PeerKey view = it->second.peer;
            pushes.push_back({owner,
                              TlObject("updatePinnedMessages", {{"pinned", !unpin},
                                                                {"peer", render_peer(view)},
                                                                {"messages", TlVector{copy_id}},
                                                                {"pts", box.pts},
                                                                {"pts_count", 1}}),
                              {view}});
        }
    }
}

// Typing is passed on to the others and never stored, so no pts changes. The actor gets no update,
// and neither does a chat with oneself.
void SimState::typing(qint64 actor, const PeerKey &peer, const TlObject &action) {
    const TlObject from = render_peer(PeerKey::user(actor));
    switch (peer.type) {
        case PeerType::User:
            if (peer.id != actor)
                pushes.push_back({peer.id,
                                  TlObject("updateUserTyping", {{"user_id", actor}, {"action", action}}),
                                  {PeerKey::user(actor)}});
            break;
        case PeerType::Chat:
            for (qint64 member : chats.at(peer.id).members)
                if (member != actor)
                    pushes.push_back({member,
                                      TlObject("updateChatUserTyping",
                                               {{"chat_id", peer.id}, {"from_id", from}, {"action", action}}),
                                      {peer, PeerKey::user(actor)}});
            break;
        case PeerType::Channel:
            for (qint64 member : channels.at(peer.id).members)
                if (member != actor)
                    pushes.push_back(
                        {member,
                         TlObject("updateChannelUserTyping",
                                  {{"channel_id", peer.id}, {"from_id", from}, {"action", action}}),
                         {peer, PeerKey::user(actor)}});
            break;
    }
}

// The date a chat is sorted by: that of its newest message, or the dialog's order_date when it
// holds none, or 0 when there is no dialog either.
qint64 SimState::_activity_date(qint64 viewer, const PeerKey &peer) const {
    const int top = top_message(viewer, peer);
    if (top > 0)
        if (const SimMessage *m = message(viewer, peer, top))
            return m->date;
    auto acc = accounts.find(viewer);
    if (acc != accounts.end()) {
        auto it = acc->second.dialogs.find(peer);
        if (it != acc->second.dialogs.end())
            return it->second.order_date;
    }
    return 0;
}

std::vector<PeerKey> SimState::dialog_order(qint64 viewer) const {
    std::vector<PeerKey> out;
    auto acc = accounts.find(viewer);
    if (acc == accounts.end())
        return out;
    struct Entry {
        PeerKey peer;
        bool pinned;
        qint64 date;
        int top;
    };
    std::vector<Entry> entries;
    for (const auto &[peer, dialog] : acc->second.dialogs) {
        // A dialog can outlive its chat or the viewer's membership; such entries stay stored but
        // are not listed.
        if (!exists(peer) || !is_member(viewer, peer))
            continue;
        // Date and top message are worked out once per dialog, before sorting, because each lookup
        // walks the whole box.
        entries.push_back({peer, dialog.pinned, _activity_date(viewer, peer), top_message(viewer, peer)});
    }
    // Pinned chats come first, then the most recent, then the higher top id: a pinned chat dated
    // 100 precedes an unpinned one dated 500. Full ties keep the map's order, users before groups
    // before channels and lower ids first.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.pinned != b.pinned)
            return a.pinned;
        if (a.date != b.date)
            return a.date > b.date;
        return a.top > b.top;
    });
    for (const auto &e : entries)
        out.push_back(e.peer);
    return out;
}

// An account with no record yet reports 1, the value a fresh SimBox starts with, and is not
// created by asking.
int SimState::account_pts(qint64 viewer) const {
    auto acc = accounts.find(viewer);
    return acc == accounts.end() ? 1 : acc->second.box.pts;
}

}  // namespace tg::sim
