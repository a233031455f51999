/*
 * Serves an account's dialog list page by page, moves its read positions and clears histories.
 * Both list requests gather their result in a DialogPage through add_dialog and render the
 * collected peers once at the end. Reading and deleting hand the work to call.state and, outside
 * channels, report the account's pts afterwards. Channels have a read request of their own and are
 * refused by the two general requests.
 */
#include "telegram/sim/sim_handler_util.h"

#include <algorithm>

// The dialog list, read positions and clearing a chat's history.
namespace tg::sim {
namespace {

// Collects one reply. peers grows along with the other two lists and may name the same peer more
// than once; it is rendered after the last dialog has been added.
struct DialogPage {
    TlVector dialogs;
    TlVector messages;
    std::vector<PeerKey> peers;
};

void add_dialog(SimCall &call, const PeerKey &peer, DialogPage &page) {
    page.dialogs.append(render_dialog(call.state, call.account, peer));
    page.peers.push_back(peer);
    const int top = call.state.top_message(call.account, peer);
    // A dialog without messages is still listed, just with no message to go with it. The peers a
    // message refers to are collected as well, so that the client can show its sender.
    if (top > 0) {
        if (const SimMessage *m = call.state.message(call.account, peer, top)) {
            page.messages.append(render_message(call.state, call.account, *m));
            collect_message_peers(*m, page.peers);
        }
    }
}

// Gives 0 for a dialog without messages, which makes it older than any positive offset date in
// get_dialogs.
qint64 top_date(SimCall &call, const PeerKey &peer) {
    const int top = call.state.top_message(call.account, peer);
    const SimMessage *m = top > 0 ? call.state.message(call.account, peer, top) : nullptr;
    return m ? m->date : 0;
}

TlValue get_dialogs(SimCall &call) {
    const TlObject &r = call.request;
    std::vector<PeerKey> order = call.state.dialog_order(call.account);
    const auto &dialogs = call.state.account(call.account).dialogs;
    // at() throws for a peer without a dialog, so this relies on dialog_order naming only existing
    // ones. The total is taken after the removal and so counts what the client can page through.
    if (r.get_bool("exclude_pinned"))
        std::erase_if(order, [&](const PeerKey &p) { return dialogs.at(p).pinned; });
    const int total = int(order.size());

    size_t start = 0;
    const TlObject offset_peer = r.get_object("offset_peer");
    if (!offset_peer.is_null() && !offset_peer.is("inputPeerEmpty")) {
        const PeerKey after = call.input_peer(offset_peer);
        auto it = std::find(order.begin(), order.end(), after);
        // The page starts right behind the given peer. A peer that is not in the list gives an
        // empty page, not the first page again.
        start = it == order.end() ? order.size() : size_t(it - order.begin()) + 1;
    } else if (r.get_int("offset_date") > 0) {
        const qint64 offset_date = r.get_int("offset_date");
        // Used only when no offset peer is given. Pinned dialogs are passed over whatever their
        // date. With offset_date 400 and unpinned dialogs dated 500, 400 and 300 the page starts
        // at 300.
        while (start < order.size() &&
               (dialogs.at(order[start]).pinned || top_date(call, order[start]) >= offset_date))
            ++start;
    }
    // Zero or a negative limit means 20, and 500 is cut to 100.
    const int limit = std::clamp(r.get_int("limit") <= 0 ? 20 : r.get_int("limit"), 1, 100);
    DialogPage page;
    for (size_t i = start; i < order.size() && page.dialogs.size() < limit; ++i)
        add_dialog(call, order[i], page);
    const RenderedPeers p = render_peers(call.state, call.account, page.peers);
    // The plain form below is for a page that holds the whole list. With a total of 45, start 40
    // and limit 20, five dialogs go out as a slice with count 45.
    if (start > 0 || int(start) + page.dialogs.size() < total) {
        return TlObject("messages.dialogsSlice", {{"count", total},
                                                  {"dialogs", page.dialogs},
                                                  {"messages", page.messages},
                                                  {"chats", p.chats},
                                                  {"users", p.users}});
    }
    return TlObject(
        "messages.dialogs",
        {{"dialogs", page.dialogs}, {"messages", page.messages}, {"chats", p.chats}, {"users", p.users}});
}

TlValue get_peer_dialogs(SimCall &call) {
    DialogPage page;
    // The reply keeps the order and any repeats of the request, and one unusable entry fails the
    // whole call.
    for (const TlValue &value : call.request.get_vector("peers")) {
        const TlObject input = value.to_object();
        if (!input.is("inputDialogPeer"))
            rpc_fail(400, "PEER_ID_INVALID");
        add_dialog(call, call.input_peer(input.get_object("peer")), page);
    }
    const RenderedPeers p = render_peers(call.state, call.account, page.peers);
    // Counted over all the account's dialogs, not just those asked for.
    int unread = 0;
    for (const PeerKey &peer : call.state.dialog_order(call.account))
        unread += call.state.unread_count(call.account, peer);
    const TlObject state("updates.state", {{"pts", call.state.account_pts(call.account)},
                                           {"qts", 0},
                                           {"date", int(call.state.now)},
                                           {"seq", 0},
                                           {"unread_count", unread}});
    return TlObject("messages.peerDialogs", {{"dialogs", page.dialogs},
                                             {"messages", page.messages},
                                             {"chats", p.chats},
                                             {"users", p.users},
                                             {"state", state}});
}

TlValue read_history(SimCall &call) {
    const PeerKey peer = call.input_peer(call.request.get_object("peer"));
    if (peer.type == PeerType::Channel)
        rpc_fail(400, "PEER_ID_INVALID");
    // The change comes before the reply is built, so the pts reported already includes it.
    call.state.read_history(call.account, peer, call.request.get_int("max_id"));
    return TlObject("messages.affectedMessages",
                    {{"pts", call.state.account_pts(call.account)}, {"pts_count", 1}});
}

TlValue read_channel_history(SimCall &call) {
    const PeerKey peer = PeerKey::channel(call.input_channel(call.request.get_object("channel")));
    if (!call.state.is_member(call.account, peer))
        rpc_fail(400, "CHANNEL_PRIVATE");
    call.state.read_history(call.account, peer, call.request.get_int("max_id"));
    return true;
}

TlValue delete_history(SimCall &call) {
    const TlObject &r = call.request;
    const PeerKey peer = call.input_peer(r.get_object("peer"));
    if (peer.type == PeerType::Channel)
        rpc_fail(400, "PEER_ID_INVALID");
    // The number returned by the state goes out as pts_count. The offset of 0 tells the client
    // that no further call is needed to finish the deletion.
    const int count =
        call.state.delete_history(call.account, peer, r.get_bool("revoke"), r.get_bool("just_clear"));
    return TlObject("messages.affectedHistory",
                    {{"pts", call.state.account_pts(call.account)}, {"pts_count", count}, {"offset", 0}});
}

}  // namespace

void register_dialog_handlers(SimHandlerTable &table) {
    table.insert("messages.getDialogs", get_dialogs);
    table.insert("messages.getPeerDialogs", get_peer_dialogs);
    table.insert("messages.readHistory", read_history);
    table.insert("channels.readHistory", read_channel_history);
    table.insert("messages.deleteHistory", delete_history);
}

}  // namespace tg::sim
