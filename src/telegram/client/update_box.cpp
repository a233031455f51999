/*
 * Decides for each incoming update whether to hand it on, drop it or hold it back. feed checks a
 * container's seq, expand flattens it, and _apply compares each update's pts with the place of its
 * box. Whatever comes too early goes into _held or _held_containers and starts a deadline; _drain
 * releases held updates once the place has caught up. The caller polls due, fetches a difference,
 * reports it through difference_applied, handles what that returns, and closes with
 * difference_done.
 */
#include "telegram/client/update_box.h"

#include "telegram/tl/tl_schema.h"

#include <algorithm>

namespace tg {

void UpdateBox::set_state(const UpdateState &state) {
    _state = state;
}

// A pts of 0 or less is ignored, because a stored 0 would read as an unknown place.
void UpdateBox::set_channel_pts(qint64 channel_id, qint64 pts) {
    if (pts > 0)
        _channels[channel_id] = pts;
}

qint64 UpdateBox::channel_pts(qint64 channel_id) const {
    auto it = _channels.find(channel_id);
    return it == _channels.end() ? 0 : it->second;
}

// 0 from here means the place is unknown; _apply and advance deal with that before any gap
// arithmetic.
qint64 UpdateBox::_local(qint64 box) const {
    return box == kCommon ? _state.pts : channel_pts(box);
}

void UpdateBox::_set_local(qint64 box, qint64 pts) {
    if (box == kCommon)
        _state.pts = pts;
    else
        _channels[box] = pts;
}

// An update without both counters, or with pts unset, has no position, and _apply hands it on at
// once.
std::optional<UpdateBox::Position> UpdateBox::position_of(const TlObject &update) {
    const TlConstructor *c = update.constructor();
    if (!c || c->index_of("pts") < 0 || c->index_of("pts_count") < 0 || !update.has("pts"))
        return std::nullopt;
    Position at;
    at.pts = update.get_int("pts");
    at.pts_count = update.get_int("pts_count");
    // A channel_id field names the box directly, while new and edited channel messages have it
    // only inside the message's peer. Other updates with both counters stay in the common box.
    if (c->index_of("channel_id") >= 0) {
        at.box = update.get_long("channel_id");
    } else if (update.is("updateNewChannelMessage") || update.is("updateEditChannelMessage")) {
        const TlObject message = update.get_object("message");
        const TlObject peer = message.has("peer_id") ? message.get_object("peer_id") : TlObject();
        if (!peer.is("peerChannel"))
            return std::nullopt;  // a message without its channel cannot be placed
        at.box = peer.get_long("channel_id");
    }
    return at;
}

QList<TlObject> UpdateBox::expand(const TlObject &updates, qint64 self_id) {
    const QByteArray name = updates.name();
    if (name == "updates" || name == "updatesCombined") {
        QList<TlObject> out;
        for (const TlValue &u : updates.get_vector("updates"))
            out.append(u.to_object());
        return out;
    }
    if (name == "updateShort")
        return {updates.get_object("update")};
    if (name != "updateShortMessage" && name != "updateShortChatMessage")
        return {};
    const bool out = updates.get_bool("out");
    const bool chat = name == "updateShortChatMessage";
    // updateShortMessage names only the other side of the chat, so the sender of an outgoing one
    // has to come from self_id.
    const qint64 from = chat ? updates.get_long("from_id") : (out ? self_id : updates.get_long("user_id"));
    TlObject message("message",
                     {{"id", updates.get_int("id")},
                      {"peer_id", chat ? TlObject("peerChat", {{"chat_id", updates.get_long("chat_id")}})
                                       : TlObject("peerUser", {{"user_id", updates.get_long("user_id")}})},
                      {"date", updates.get_int("date")},
                      {"message", updates.get_string("message")}});
    if (out)
        message.set("out", true);
    // With self_id 0 an outgoing private message gets no from_id, rather than a peerUser with id
    // 0.
    if (from != 0)
        message.set("from_id", TlObject("peerUser", {{"user_id", from}}));
    if (updates.has("entities"))
        message.set("entities", updates.get_vector("entities"));
    if (updates.has("reply_to"))
        message.set("reply_to", updates.get("reply_to"));
    // The counters travel along, so _apply orders the rebuilt update exactly like a full one.
    return {TlObject("updateNewMessage", {{"message", message},
                                          {"pts", updates.get_int("pts")},
                                          {"pts_count", updates.get_int("pts_count")}})};
}

QList<TlObject> UpdateBox::feed(const TlObject &updates, qint64 self_id, qint64 now_ms) {
    const QByteArray name = updates.name();
    if (name == "updatesTooLong") {
        request_difference(kCommon);
        return {};
    }
    if (name == "updateShortSentMessage")
        return advance(kCommon, updates.get_int("pts"), updates.get_int("pts_count"), now_ms);
    const bool combined = name == "updatesCombined";
    const qint64 seq = (combined || name == "updates") ? updates.get_int("seq") : 0;
    const qint64 seq_start = combined ? updates.get_int("seq_start") : seq;
    // Seq is compared only when both sides have one; 0 means a container outside the sequence or a
    // place not yet known. With seq 7 stored, a container starting at 7 is dropped whole, 8 is
    // applied and 9 is held.
    if (seq_start != 0 && _state.seq != 0) {
        if (_state.seq + 1 > seq_start)
            return {};  // applied already
        if (_state.seq + 1 < seq_start) {
            // Containers in between are missing: this one waits for them.
            _held_containers.append(updates);
            // A seq gap shares the deadline of the common box, whose difference also brings the
            // new seq.
            _open_gap(kCommon, now_ms);
            return {};
        }
    }
    QList<TlObject> out;
    for (const TlObject &update : expand(updates, self_id))
        out += _apply(update, now_ms);
    if (seq != 0) {
        // A combined container spans seq_start to seq, so the place jumps to its end: one covering
        // 8 to 10 leaves 10.
        _state.seq = seq;
        _state.date = std::max<qint64>(_state.date, updates.get_int("date"));
        // Held containers that follow now.
        for (qsizetype i = 0; i < _held_containers.size(); ++i) {
            const TlObject held = _held_containers[i];
            const qint64 start = held.is("updatesCombined") ? held.get_int("seq_start") : held.get_int("seq");
            if (start == _state.seq + 1) {
                // Removed before the recursive call, which searches this same list for the next
                // follower. The loop must stop afterwards, since its index no longer fits the
                // list.
                _held_containers.removeAt(i);
                out += feed(held, self_id, now_ms);
                break;
            }
        }
    }
    return out;
}

QList<TlObject> UpdateBox::_apply(const TlObject &update, qint64 now_ms) {
    const std::optional<Position> at = position_of(update);
    if (!at)
        return {update};
    // With local 100, an update (100, 1) is dropped, (101, 1) is applied and (103, 1) is held. An
    // update (100, 0) also passes and leaves the place where it was.
    const qint64 local = _local(at->box);
    if (local == 0) {
        // Nothing known of this box yet. A channel's first update tells where it stands; the
        // account's place is only ever taken from Telegram's own state (updates.getState).
        if (at->box != kCommon)
            _set_local(at->box, at->pts);
        return {update};
    }
    if (local + at->pts_count > at->pts)
        return {};  // had it already
    if (local + at->pts_count < at->pts) {
        _held[at->box].append(Held{update, *at});
        _open_gap(at->box, now_ms);
        return {};
    }
    // The place must move before _drain, which measures the held updates against it.
    _set_local(at->box, at->pts);
    QList<TlObject> out{update};
    out += _drain(at->box);
    return out;
}

QList<TlObject> UpdateBox::advance(qint64 box, qint64 pts, qint64 pts_count, qint64 now_ms) {
    const qint64 local = _local(box);
    // The caller's own change is not taken as a starting point while the place is unknown.
    if (local == 0)
        return {};
    // Only a change that follows on moves the box; anything else is a gap the held updates or a
    // difference settle.
    if (local + pts_count == pts) {
        _set_local(box, pts);
        return _drain(box);
    }
    if (local + pts_count < pts) {
        // Updates before this change are missing: it waits in line like an update would (an empty
        // one, nothing to handle).
        Position at;
        at.box = box;
        at.pts = pts;
        at.pts_count = pts_count;
        // The null update holds the slot, so _drain can step the place over this change without
        // returning anything for it.
        _held[box].append(Held{TlObject(), at});
        _open_gap(box, now_ms);
    }
    return {};
}

QList<TlObject> UpdateBox::_drain(qint64 box) {
    QList<TlObject> out;
    auto it = _held.find(box);
    if (it != _held.end()) {
        QList<Held> &held = it->second;
        // Updates are held in order of arrival, but the loop looks only at the first, so the
        // lowest pts must lead. With local 100 and (103, 1) held, applying (102, 2) moves local to
        // 102, and 103 then follows.
        std::sort(held.begin(), held.end(), [](const Held &a, const Held &b) { return a.at.pts < b.at.pts; });
        while (!held.isEmpty()) {
            const Held next = held.first();
            const qint64 local = _local(box);
            if (local + next.at.pts_count > next.at.pts) {
                held.removeFirst();  // covered meanwhile
                continue;
            }
            // Another gap lies ahead: the rest stays held and the running deadline is kept.
            if (local + next.at.pts_count < next.at.pts)
                break;
            held.removeFirst();
            _set_local(box, next.at.pts);
            if (!next.update.is_null())
                out.append(next.update);
        }
        if (held.isEmpty())
            _held.erase(it);
    }
    // The deadline goes only when nothing waits on this box; for the common box that includes held
    // containers.
    if (!_held.count(box) && !(box == kCommon && !_held_containers.isEmpty()))
        _gap_deadline.erase(box);
    return out;
}

// A running deadline is not extended, so later updates behind the same gap cannot postpone the
// difference.
void UpdateBox::_open_gap(qint64 box, qint64 now_ms) {
    if (!_gap_deadline.count(box))
        _gap_deadline[box] = now_ms + kReorderWaitMs;
}

QList<qint64> UpdateBox::due(qint64 now_ms) const {
    QList<qint64> out;
    for (const auto &[box, deadline] : _gap_deadline)
        if (deadline <= now_ms)
            out.append(box);
    // Reading does not clear the request, so the box is reported on each call until
    // difference_done. A box that is also past its deadline is listed once.
    for (qint64 box : _requested)
        if (!out.contains(box))
            out.append(box);
    return out;
}

// Boxes marked by request_difference alone have no deadline and do not count here, so a caller
// sleeping until this time must check due as well.
std::optional<qint64> UpdateBox::next_deadline() const {
    std::optional<qint64> out;
    for (const auto &[box, deadline] : _gap_deadline)
        if (!out || deadline < *out)
            out = deadline;
    return out;
}

void UpdateBox::request_difference(qint64 box) {
    _requested.insert(box);
}

bool UpdateBox::difference_requested(qint64 box) const {
    return _requested.contains(box);
}

// Leaves the request mark in place, so it can be called for each part of a long difference. A pts
// of 0 keeps the current place and only retries the held updates.
QList<TlObject> UpdateBox::difference_applied(qint64 box, qint64 pts, qint64 now_ms) {
    Q_UNUSED(now_ms);
    if (pts > 0)
        _set_local(box, pts);
    return _drain(box);
}

QList<TlObject> UpdateBox::difference_applied(const UpdateState &state, qint64 now_ms) {
    _state.qts = state.qts;
    _state.date = state.date;
    // A seq or pts of 0 keeps the stored value, while qts and date are taken as given.
    if (state.seq != 0)
        _state.seq = state.seq;
    return difference_applied(kCommon, state.pts, now_ms);
}

// Call it after difference_applied: held updates that follow the new pts are released there, and
// whatever is still held is discarded here.
void UpdateBox::difference_done(qint64 box) {
    _held.erase(box);
    _gap_deadline.erase(box);
    _requested.remove(box);
    if (box == kCommon)
        _held_containers.clear();
}

}  // namespace tg
