/*
 * Reads and edits what an account says about itself and how it treats others: names and bio sit in
 * its SimUser, blocks and notify settings in its SimAccount. The writing handlers validate the
 * input, change the record, and then queue an update in state.pushes together with the peers it
 * refers to. Rendering comes after the change, so both the update and the answer carry the new
 * values. The reading handlers leave the state as it was.
 */
#include "telegram/sim/sim_handler_util.h"

#include <QRegularExpression>

// Profiles: full users, the own names, bio and username, notify settings, blocking.
namespace tg::sim {
namespace {

// Compared with QString::size, which counts UTF-16 units: an emoji outside the basic plane counts
// as two, so 35 of them fill the limit.
constexpr int kAboutLimit = 70;

TlValue get_full_user(SimCall &call) {
    const qint64 id = call.input_user(call.request.get_object("id"));
    const SimUser &u = call.state.user(id);
    const SimAccount &me = call.state.account(call.account);
    // Looked up with find, so that viewing a profile does not create a dialog. Without one, the
    // settings of a default SimDialog are shown: not muted, not silent.
    auto dialog = me.dialogs.find(PeerKey::user(id));
    TlObject full("userFull",
                  {{"id", id},
                   {"settings", TlObject("peerSettings")},
                   {"notify_settings",
                    render_notify_settings(dialog == me.dialogs.end() ? SimDialog{} : dialog->second)},
                   {"common_chats_count", 0}});
    if (!u.about.isEmpty())
        full.set("about", u.about);
    // The blocked flag tells whether the caller blocked this user, not the reverse; it is left out
    // when false.
    if (me.blocked.count(id))
        full.set("blocked", true);
    const RenderedPeers p = render_peers(call.state, call.account, {PeerKey::user(id)});
    return TlObject("users.userFull", {{"full_user", full}, {"chats", p.chats}, {"users", p.users}});
}

// The update itself holds just the user id, so the user is also listed as a peer of the push. Call
// it after the record is changed.
void push_own_user(SimCall &call) {
    call.state.pushes.push_back(
        {call.account, TlObject("updateUser", {{"user_id", call.account}}), {PeerKey::user(call.account)}});
}

TlValue update_profile(SimCall &call) {
    const TlObject &r = call.request;
    SimUser &u = call.state.user(call.account);
    // has() separates a field that was not sent from one sent empty. A field not sent keeps its
    // old value; an empty first name is refused, while an empty last name or bio clears the stored
    // one.
    if (r.has("first_name")) {
        const QString first = r.get_string("first_name").trimmed();
        // The length is measured after trimming: 64 units pass, 65 do not.
        if (first.isEmpty() || first.size() > 64)
            rpc_fail(400, "FIRSTNAME_INVALID");
        u.first_name = first;
    }
    if (r.has("last_name")) {
        const QString last = r.get_string("last_name").trimmed();
        if (last.size() > 64)
            rpc_fail(400, "LASTNAME_INVALID");
        u.last_name = last;
    }
    if (r.has("about")) {
        // Unlike the names, the bio is stored untrimmed, so surrounding spaces count towards the
        // limit.
        const QString about = r.get_string("about");
        if (about.size() > kAboutLimit)
            rpc_fail(400, "ABOUT_TOO_LONG");
        u.about = about;
    }
    push_own_user(call);
    return render_user(call.state, call.account, call.account);
}

TlValue update_username(SimCall &call) {
    QString name = call.request.get_string("username").trimmed();
    SimUser &u = call.state.user(call.account);
    // An empty name asks to remove the username. It skips the format and occupancy checks and is
    // refused only when there is no username to remove.
    if (!name.isEmpty()) {
        // Five to thirty-two letters, digits and underscores, starting with a letter, not ending with
        // an underscore.
        static const QRegularExpression valid(QStringLiteral("^[A-Za-z][A-Za-z0-9_]{3,30}[A-Za-z0-9]$"));
        // The pattern alone lets double underscores through: "ab__c" matches it, and the second
        // test refuses it.
        if (!valid.match(name).hasMatch() || name.contains(QLatin1String("__")))
            rpc_fail(400, "USERNAME_INVALID");
        // Only an exact repeat is refused. Going from "Alice" to "alice" counts as a change and
        // continues to the occupancy check.
        if (u.username.compare(name, Qt::CaseInsensitive) == 0 && u.username == name)
            rpc_fail(400, "USERNAME_NOT_MODIFIED");
        // Users and channels share one set of names. Finding the account itself as holder is no
        // conflict, but a channel with the name is one even if this account created it.
        const SimUser *holder = call.state.find_username(name);
        if ((holder && holder->id != call.account) || call.state.find_channel_username(name))
            rpc_fail(400, "USERNAME_OCCUPIED");
    } else if (u.username.isEmpty()) {
        rpc_fail(400, "USERNAME_NOT_MODIFIED");
    }
    u.username = name;
    push_own_user(call);
    return render_user(call.state, call.account, call.account);
}

// Settings are stored per dialog, so an input that does not name one peer has no place to go and
// is refused.
PeerKey notify_peer(SimCall &call, const TlObject &input) {
    if (!input.is("inputNotifyPeer"))
        rpc_fail(400, "PEER_ID_INVALID");
    return call.input_peer(input.get_object("peer"));
}

TlValue update_notify_settings(SimCall &call) {
    const PeerKey peer = notify_peer(call, call.request.get_object("peer"));
    const TlObject settings = call.request.get_object("settings");
    // operator[] creates the dialog when there is none, so a chat can be muted before it has any
    // messages. The reference stays valid for the rest of the handler because std::map does not
    // move its entries.
    SimDialog &dialog = call.state.account(call.account).dialogs[peer];
    // A date of 0, as in a dialog just created above, is set to the current time; later calls keep
    // that first value.
    if (dialog.order_date == 0)
        dialog.order_date = call.state.now;
    // Fields that were not sent keep their value, so silent can change without touching the mute.
    // Sending mute_until as 0 lifts the mute.
    if (settings.has("mute_until"))
        dialog.mute_until = settings.get_int("mute_until");
    if (settings.has("silent"))
        dialog.silent = settings.get_bool("silent");
    call.state.pushes.push_back(
        {call.account,
         TlObject("updateNotifySettings", {{"peer", TlObject("notifyPeer", {{"peer", render_peer(peer)}})},
                                           {"notify_settings", render_notify_settings(dialog)}}),
         {peer}});
    return true;
}

TlValue get_notify_settings(SimCall &call) {
    const PeerKey peer = notify_peer(call, call.request.get_object("peer"));
    const auto &dialogs = call.state.account(call.account).dialogs;
    auto it = dialogs.find(peer);
    return render_notify_settings(it == dialogs.end() ? SimDialog{} : it->second);
}

TlValue set_blocked(SimCall &call, bool blocked) {
    const PeerKey peer = call.input_peer(call.request.get_object("id"));
    if (peer.type != PeerType::User || peer.id == call.account)
        rpc_fail(400, "PEER_ID_INVALID");
    auto &set = call.state.account(call.account).blocked;
    // insert reports whether the id was new and erase how many ids it removed, so both give true
    // only for a real change. Blocking user 5 twice returns true, then false, and the second call
    // pushes nothing.
    const bool changed = blocked ? set.insert(peer.id).second : set.erase(peer.id) > 0;
    if (!changed)
        return false;
    // Blocking and unblocking share one update type; an unblock is recognised by the missing flag.
    TlObject update("updatePeerBlocked", {{"peer_id", render_peer(peer)}});
    if (blocked)
        update.set("blocked", true);
    call.state.pushes.push_back({call.account, update, {peer}});
    return true;
}

TlValue block(SimCall &call) {
    return set_blocked(call, true);
}

TlValue unblock(SimCall &call) {
    return set_blocked(call, false);
}

}  // namespace

void register_profile_handlers(SimHandlerTable &table) {
    table.insert("users.getFullUser", get_full_user);
    table.insert("account.updateProfile", update_profile);
    table.insert("account.updateUsername", update_username);
    table.insert("account.updateNotifySettings", update_notify_settings);
    table.insert("account.getNotifySettings", get_notify_settings);
    table.insert("contacts.block", block);
    table.insert("contacts.unblock", unblock);
}

}  // namespace tg::sim
