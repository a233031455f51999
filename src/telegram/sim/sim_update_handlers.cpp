// Differences: what an account missed of its updates, replayed from the world's log (sliced, or
// "too long" past the world's limits) for the account's common box and for each channel.
#include "telegram/sim/sim_handler_util.h"

#include <algorithm>

namespace tg::sim {

// Copies the queued pushes into the log but leaves the queue alone: SimWorld::_deliver_pushes
// calls this first, then groups and clears the same queue. The log is thus filled even for an
// account with no open connection.
void SimState::log_pushes() {
    for (const SimPush &push : pushes) {
        const TlObject &u = push.update;
        const TlConstructor *c = u.constructor();
        // Only an update with a place in a sequence can be replayed. Its type must declare both
        // pts and pts_count and the pts must be set, so a status or typing update is sent but
        // never logged.
        if (push.account == 0 || !c || c->index_of("pts") < 0 || c->index_of("pts_count") < 0 || !u.has("pts"))
            continue;
        // Box 0 is the account's common sequence. A channel has a sequence of its own, named
        // either by the update's channel_id field or, for new and edited channel messages, by the
        // peer inside the message.
        qint64 box = 0;
        if (c->index_of("channel_id") >= 0) {
            box = u.get_long("channel_id");
        } else if (u.is("updateNewChannelMessage") || u.is("updateEditChannelMessage")) {
            const TlObject peer = u.get_object("message").get_object("peer_id");
            if (!peer.is("peerChannel"))
                continue;
            box = peer.get_long("channel_id");
        }
        LoggedBox &logged = update_log[push.account][box];
        const int pts = u.get_int("pts");
        logged.updates.push_back(LoggedUpdate{pts, u, push.mentions});
        update_log_order.push_back(LoggedPlace{push.account, box, pts});
        // The floor of 1 keeps the entry just added even if the limit is set to 0, so the loop
        // cannot empty the box.
        while (int(logged.updates.size()) > std::max(1, update_log_limit))
            drop_oldest(logged);
    }
    // Places of updates a box dropped already stay in the order until they reach its front.
    while (int(update_log_order.size()) > std::max(1, update_log_total_limit)) {
        const LoggedPlace place = update_log_order.front();
        update_log_order.pop_front();
        const auto account = update_log.find(place.account);
        if (account == update_log.end())
            continue;
        const auto logged = account->second.find(place.box);
        // A place whose update has already left its box must not cost the box another one. If a
        // box dropped pts 5 by its own limit and now starts at 6, the old place (pts 5) no longer
        // matches the front and is simply discarded.
        if (logged != account->second.end() && !logged->second.updates.empty() &&
            logged->second.updates.front().pts == place.pts)
            drop_oldest(logged->second);
    }
}

// The box must not be empty. The dropped pts is remembered because beyond_log compares callers
// with it; without it a caller would get a replay with a silent gap.
void SimState::drop_oldest(LoggedBox &logged) {
    logged.dropped_pts = std::max(logged.dropped_pts, logged.updates.front().pts);
    logged.updates.pop_front();
}

namespace {

// Only pts and the date carry information; the simulation answers qts, seq and the unread count as
// constant zeros.
TlObject state_object(const SimState &state, int pts) {
    return TlObject("updates.state", {{"pts", pts}, {"qts", 0}, {"date", int(state.now)}, {"seq", 0}, {"unread_count", 0}});
}

// Looks up with find, so asking for a difference never creates an empty box. Null means that
// nothing was logged for this account and box.
const SimState::LoggedBox *logged_box(const SimState &state, qint64 account, qint64 box) {
    const auto log = state.update_log.find(account);
    if (log == state.update_log.end())
        return nullptr;
    const auto found = log->second.find(box);
    return found == log->second.end() ? nullptr : &found->second;
}

// The logged updates of `box` after `pts`, in order.
std::vector<const SimState::LoggedUpdate *> missed(const SimState &state, qint64 account, qint64 box, int pts) {
    // The result points into the log's deque, so it holds only until the log next changes; the
    // handlers use it up within one call, under the world's lock.
    std::vector<const SimState::LoggedUpdate *> out;
    const SimState::LoggedBox *logged = logged_box(state, account, box);
    if (!logged)
        return out;
    for (const SimState::LoggedUpdate &entry : logged->updates)
        if (entry.pts > pts)
            out.push_back(&entry);
    return out;
}

// Whether some of what follows `pts` in `box` is no longer kept.
bool beyond_log(const SimState &state, qint64 account, qint64 box, int pts) {
    const SimState::LoggedBox *logged = logged_box(state, account, box);
    // A caller standing exactly at the dropped pts has already seen that update. With 7 dropped
    // last, pts 7 can still be served from 8 on, while pts 6 has lost update 7.
    return logged && pts < logged->dropped_pts;
}

TlValue get_difference(SimCall &call) {
    const int pts = call.request.get_int("pts");
    const int current = call.state.account_pts(call.account);
    // Must come before the replay: the entries still kept would otherwise look like a complete
    // answer.
    if (beyond_log(call.state, call.account, 0, pts))
        return TlObject("updates.differenceTooLong", {{"pts", current}});
    std::vector<const SimState::LoggedUpdate *> found = missed(call.state, call.account, 0, pts);
    if (found.empty())
        return TlObject("updates.differenceEmpty", {{"date", int(call.state.now)}, {"seq", 0}});
    // With a slice of 2 and five updates missed, the caller gets the first two and an intermediate
    // state at the second one's pts, and asks again from there for the rest.
    const bool slice = call.state.difference_slice > 0 && int(found.size()) > call.state.difference_slice;
    if (slice)
        found.resize(size_t(call.state.difference_slice));
    TlVector messages;
    TlVector others;
    std::vector<PeerKey> peers;
    for (const SimState::LoggedUpdate *entry : found) {
        // New messages travel bare in their own list; edits, deletions and the like keep their
        // update wrapper.
        if (entry->update.is("updateNewMessage"))
            messages.append(entry->update.get_object("message"));
        else
            others.append(entry->update);
        peers.insert(peers.end(), entry->mentions.begin(), entry->mentions.end());
    }
    const RenderedPeers rendered = render_peers(call.state, call.account, peers);
    const int reached = slice ? found.back()->pts : current;
    return TlObject(slice ? "updates.differenceSlice" : "updates.difference",
                    {{"new_messages", messages},
                     {"new_encrypted_messages", TlVector{}},
                     {"other_updates", others},
                     {"chats", rendered.chats},
                     {"users", rendered.users},
                     {slice ? "intermediate_state" : "state", state_object(call.state, reached)}});
}

TlValue get_channel_difference(SimCall &call) {
    const qint64 channel = call.input_channel(call.request.get_object("channel"));
    const PeerKey peer = PeerKey::channel(channel);
    const int pts = call.request.get_int("pts");
    // At least one update is returned whatever the request says, so found.back() below is valid
    // after a cut and the caller always advances.
    const int limit = std::max(1, call.request.get_int("limit"));
    const int current = call.state.channels.at(channel).box.pts;
    std::vector<const SimState::LoggedUpdate *> found = missed(call.state, call.account, channel, pts);
    if (found.empty() && !beyond_log(call.state, call.account, channel, pts))
        return TlObject("updates.channelDifferenceEmpty", {{"final", true}, {"pts", current}});
    // Gives up when part of the gap is no longer logged or the gap exceeds the configured size.
    // With channel_too_long at 50, 50 missed updates are still replayed and 51 are not.
    if (beyond_log(call.state, call.account, channel, pts) ||
        (call.state.channel_too_long > 0 && int(found.size()) > call.state.channel_too_long)) {
        // Too far behind: the dialog as it stands and its latest messages instead.
        std::vector<PeerKey> peers{peer};
        TlVector latest;
        const SimBox &box = call.state.channels.at(channel).box;
        int taken = 0;
        // Walks back from the end of the box to take the latest messages, and prepends each so the
        // answer keeps the box's own order.
        for (auto it = box.messages.rbegin(); it != box.messages.rend() && taken < limit; ++it, ++taken) {
            latest.prepend(render_message(call.state, call.account, it->second));
            collect_message_peers(it->second, peers);
        }
        const RenderedPeers rendered = render_peers(call.state, call.account, peers);
        return TlObject("updates.channelDifferenceTooLong", {{"final", true},
                                                              {"dialog", render_dialog(call.state, call.account, peer)},
                                                              {"messages", latest},
                                                              {"chats", rendered.chats},
                                                              {"users", rendered.users}});
    }
    const bool final = int(found.size()) <= limit;
    if (!final)
        found.resize(size_t(limit));
    TlVector messages;
    TlVector others;
    std::vector<PeerKey> peers{peer};
    for (const SimState::LoggedUpdate *entry : found) {
        if (entry->update.is("updateNewChannelMessage"))
            messages.append(entry->update.get_object("message"));
        else
            others.append(entry->update);
        peers.insert(peers.end(), entry->mentions.begin(), entry->mentions.end());
    }
    const RenderedPeers rendered = render_peers(call.state, call.account, peers);
    // A cut answer reports the pts of its last update, so the next request continues right after
    // it. With limit 100 and 130 missed, the first answer stops at the 100th and the second brings
    // the other 30.
    TlObject out("updates.channelDifference", {{"pts", final ? current : found.back()->pts},
                                                {"new_messages", messages},
                                                {"other_updates", others},
                                                {"chats", rendered.chats},
                                                {"users", rendered.users}});
    // The flag is set only when true; its absence tells the client to ask again.
    if (final)
        out.set("final", true);
    return out;
}

}  // namespace

void register_update_handlers(SimHandlerTable &table) {
    table.insert("updates.getDifference", get_difference);
    table.insert("updates.getChannelDifference", get_channel_difference);
}

}  // namespace tg::sim
