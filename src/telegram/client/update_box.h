#pragma once

#include "telegram/tl/tl_object.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <map>
#include <optional>

namespace tg {

// The account's place in Telegram's update sequences: pts, qts, date and seq of the common box.
struct UpdateState {
    qint64 pts = 0;
    qint64 qts = 0;
    qint64 date = 0;
    qint64 seq = 0;
};

// Orders the updates of one account as Telegram numbers them, so that every update is handled once
// and none is missed. Each message box (the account's common box, and one per channel) counts with
// pts: an update carrying (pts, pts_count) follows when local_pts + pts_count == pts, was seen
// already when it is greater, and leaves a gap when it is smaller. Containers count with seq the same
// way. An update after a gap is held back; if the missing ones arrive within the reorder wait, the
// held ones follow in order, else the box needs a difference from Telegram (getDifference for the
// common box, getChannelDifference for a channel). Pure bookkeeping: no I/O and no clock of its own
// (times are passed in). One thread.
class UpdateBox {
public:
    // How long an update after a gap waits for the missing ones before a difference is asked for.
    static constexpr qint64 kReorderWaitMs = 500;
    // The common box of the account; channels are boxes of their own under their bare id.
    static constexpr qint64 kCommon = 0;

    void set_state(const UpdateState &state);
    const UpdateState &state() const { return _state; }
    bool has_state() const { return _state.pts > 0; }
    void set_channel_pts(qint64 channel_id, qint64 pts);
    // 0 when the channel's place is unknown.
    qint64 channel_pts(qint64 channel_id) const;
    const std::map<qint64, qint64> &channel_states() const { return _channels; }

    // Takes one Updates object (short forms are expanded, outgoing short messages sent by `self_id`)
    // and answers the updates that may be handled now, in order.
    QList<TlObject> feed(const TlObject &updates, qint64 self_id, qint64 now_ms);
    // Moves the common pts by an answer that reports it (messages.affectedMessages and the like,
    // updateShortSentMessage): the caller's own change, not to be mistaken for a gap.
    QList<TlObject> advance(qint64 box, qint64 pts, qint64 pts_count, qint64 now_ms);

    // Boxes whose reorder wait is over (or that Telegram said are too far behind): a difference is
    // due for each. The common box is kCommon.
    QList<qint64> due(qint64 now_ms) const;
    // When the earliest running reorder wait ends; nothing when no gap is open.
    std::optional<qint64> next_deadline() const;
    // Marks a box as needing a difference at once (updatesTooLong, updateChannelTooLong, a reconnect).
    void request_difference(qint64 box);
    bool difference_requested(qint64 box) const;

    // A difference arrived for `box` and moved it to `pts` (for the common box, to `state`): held
    // updates it covers are dropped, those that now follow are answered for handling.
    QList<TlObject> difference_applied(qint64 box, qint64 pts, qint64 now_ms);
    QList<TlObject> difference_applied(const UpdateState &state, qint64 now_ms);
    // The difference for `box` ended (done, or given up): no gap is open any more, held updates are
    // dropped (the difference carried them).
    void difference_done(qint64 box);

    // The box and (pts, pts_count) of an update that counts in a sequence; nothing for updates that
    // do not (typing, status, read receipts of channels).
    struct Position {
        qint64 box = kCommon;
        qint64 pts = 0;
        qint64 pts_count = 0;
    };
    static std::optional<Position> position_of(const TlObject &update);
    // The updates of an Updates object as one list (short forms expanded; updateShortMessage and
    // updateShortChatMessage become updateNewMessage), with `self_id` for outgoing short messages.
    static QList<TlObject> expand(const TlObject &updates, qint64 self_id);

private:
    struct Held {
        TlObject update;
        Position at;
    };
    QList<TlObject> _apply(const TlObject &update, qint64 now_ms);
    QList<TlObject> _drain(qint64 box);
    qint64 _local(qint64 box) const;
    void _set_local(qint64 box, qint64 pts);
    void _open_gap(qint64 box, qint64 now_ms);

    UpdateState _state;
    std::map<qint64, qint64> _channels;        // channel id → pts
    std::map<qint64, QList<Held>> _held;       // box → updates after a gap
    std::map<qint64, qint64> _gap_deadline;    // box → when its reorder wait ends
    QSet<qint64> _requested;                   // boxes due for a difference at once
    QList<TlObject> _held_containers;          // containers after a seq gap
};

}  // namespace tg
