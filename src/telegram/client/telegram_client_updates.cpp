/*
 * Feeds pushed updates and the answers to the account's own requests into _box, and passes what it
 * releases through _deliver to the handlers. _updates_changed then saves the new places, starts
 * _catch_up if a box is due and sets the timer again. _catch_up asks for one box's difference at a
 * time and delivers it before moving the box on. _channel_top and _last_update_ms are shared by
 * these paths: the first keeps handled channel messages from being repeated, the second measures
 * silence.
 */
#include "core/async/spawn.h"
#include "core/logger.h"
#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"
#include "telegram/clock.h"
#include "telegram/peer_id.h"
#include "telegram/session/session_store.h"

#include <algorithm>

// The account's place in Telegram's update sequences: kept in the session file, held in order by
// the UpdateBox, and brought up to date with getDifference / getChannelDifference after a gap, a
// reconnect, a new session on the server's side or a long silence. Every message reaches the
// handlers once.
namespace tg {
namespace {

// Silence of 900,000 ms, a quarter of an hour, after which the account's difference is asked for
// unprompted.
constexpr qint64 kIdleMs = 15 * 60 * 1000;
// Updates per channel difference (Telegram suggests 10–100 for user accounts).
constexpr int kChannelDifferenceLimit = 100;
// Differences asked in a row for one box before the rest is left for later.
constexpr int kMaxDifferenceRounds = 100;

// Messages in a difference come without a position of their own. The zeros mark the update as
// uncounted; the difference's own pts covers it, and it goes to _deliver without passing through
// the box.
TlObject channel_message_update(const TlObject &message) {
    return TlObject("updateNewChannelMessage", {{"message", message}, {"pts", 0}, {"pts_count", 0}});
}

}  // namespace

void TelegramClient::_load_update_state(const QList<UpdateStateRow> &rows) {
    for (const UpdateStateRow &row : rows) {
        // Row id 0 stands for the account; other ids are channels, for which only pts has a
        // meaning.
        if (row.id == 0)
            _box.set_state(UpdateState{row.pts, row.qts, row.date, row.seq});
        else
            _box.set_channel_pts(row.id, row.pts);
    }
    // The copies start out equal to the box, so the next save writes only what has moved since
    // loading.
    _saved_common = _box.state();
    _saved_channels = _box.channel_states();
}

void TelegramClient::_save_update_state() {
    // Leaves before the saved copies are touched, so changes made while nothing can be written
    // still count as unsaved later.
    if (!_writer || _store_closed)
        return;
    QList<UpdateStateRow> rows;
    const UpdateState &state = _box.state();
    // Without has_state a row of zeros could be stored before the account's place is known.
    if (_box.has_state() && (state.pts != _saved_common.pts || state.qts != _saved_common.qts ||
                             state.date != _saved_common.date || state.seq != _saved_common.seq)) {
        rows.append(UpdateStateRow{0, state.pts, state.qts, state.date, state.seq});
        _saved_common = state;
    }
    for (const auto &[channel, pts] : _box.channel_states()) {
        // A channel saved at 120 and now at 125 gives one row; one still at 120 gives none.
        auto saved = _saved_channels.find(channel);
        if (saved != _saved_channels.end() && saved->second == pts)
            continue;
        rows.append(UpdateStateRow{channel, pts, 0, 0, 0});
        _saved_channels[channel] = pts;
    }
    _writer->set_update_states(rows);
}

void TelegramClient::_process_updates(const TlObject &updates) {
    const QByteArray name = updates.name();
    // Stored before the box is fed, so that a handler reached through _deliver can already resolve
    // the senders and chats of its update.
    if (name == "updates" || name == "updatesCombined")
        _persist(_entities.add(updates.get_vector("users"), updates.get_vector("chats")));
    const qint64 now = _clock->now_ms();
    _last_update_ms = now;
    _deliver(_box.feed(updates, _entities.self_id(), now));
    // Comes after _deliver, so the saved place does not run ahead of updates that have not been
    // dispatched yet.
    _updates_changed();
}

// Takes updates already in order and does not check for repeats itself. It may note a needed
// difference but does not start one: the caller has to go on to _updates_changed, or be running
// inside _catch_up.
void TelegramClient::_deliver(const QList<TlObject> &ready) {
    for (const TlObject &update : ready) {
        if (update.is("updateChannelTooLong")) {
            // Telegram will not push what the channel missed: ask for it.
            const qint64 channel = update.get_long("channel_id");
            // The pts is taken only as a starting point for a channel not followed yet. With the
            // box at 500 and the update at 900, the box stays at 500, since moving it would skip
            // the very updates that are to be fetched.
            if (update.has("pts") && _box.channel_pts(channel) == 0)
                _box.set_channel_pts(channel, update.get_int("pts"));
            _box.request_difference(channel);
            continue;
        }
        if (update.is("updateNewChannelMessage")) {
            const TlObject message = update.get_object("message");
            const std::optional<MarkedPeer> peer = peer_of(message.has("peer_id") ? message.get_object("peer_id") : TlObject());
            // Keeps the highest message id seen in the channel; max stops an older message from
            // lowering it. _channel_difference uses it to leave out messages already handled.
            if (peer && peer->kind == PeerKind::Channel)
                _channel_top[peer->id] = std::max<qint64>(_channel_top[peer->id], message.get_int("id"));
        }
        _dispatch(update);
    }
}

void TelegramClient::_updates_changed() {
    _save_update_state();
    // Harmless while a catch-up is running: the second one sees _catching_up and ends at once.
    if (!_box.due(_clock->now_ms()).isEmpty())
        spawn(_catch_up(), this, QStringLiteral("telegram difference"));
    _schedule_update_check();
}

// Learns places from answers to requests. A state or a dialog's pts only fills a place not known
// yet, while an affected-messages answer moves a box forward.
void TelegramClient::_note_pts_answer(const TlObject &request, const TlValue &answer) {
    if (!answer.is_object())
        return;
    const TlObject o = answer.to_object();
    if (o.is("updates.state")) {
        // The account's place, from the first getState of the session (later ones would skip what
        // a difference still has to bring).
        if (!_box.has_state()) {
            _box.set_state(UpdateState{o.get_int("pts"), o.get_int("qts"), o.get_int("date"), o.get_int("seq")});
            _last_update_ms = _clock->now_ms();
            _updates_changed();
        }
        return;
    }
    if (o.is("messages.affectedMessages") || o.is("messages.affectedHistory")) {
        // The caller's own change moves a box: a channel's for channel methods, else the account's.
        qint64 box = UpdateBox::kCommon;
        if (request.name().startsWith("channels.")) {
            // The answer does not say which channel it counts for, so the channel is read from the
            // request.
            const std::optional<MarkedPeer> channel = peer_of(request.get_object("channel"));
            if (!channel)
                return;
            box = channel->id;
        }
        // Counts the account's own change like a pushed update: with the box at 100, an answer of
        // pts 103 and pts_count 3 fits exactly and moves it to 103. Left out, the next pushed
        // update would look like a gap.
        _deliver(_box.advance(box, o.get_int("pts"), o.get_int("pts_count"), _clock->now_ms()));
        _updates_changed();
        return;
    }
    const TlConstructor *c = o.constructor();
    // Looks for the field rather than for constructor names, so each answer type that has a
    // dialogs list is covered.
    if (c && c->index_of("dialogs") >= 0) {
        // A channel's dialog tells where the channel stands, for a channel not followed yet.
        bool changed = false;
        for (const TlValue &v : o.get_vector("dialogs")) {
            const TlObject dialog = v.to_object();
            if (!dialog.is("dialog") || !dialog.has("pts"))
                continue;
            const std::optional<MarkedPeer> peer = peer_of(dialog.get_object("peer"));
            // A pts of 0 means the channel is not followed. A known place is left alone, because
            // overwriting it would jump over updates still to come.
            if (peer && peer->kind == PeerKind::Channel && _box.channel_pts(peer->id) == 0) {
                _box.set_channel_pts(peer->id, dialog.get_int("pts"));
                // What the listing shows is known: a "too long" answer later brings only newer ones.
                _channel_top[peer->id] = std::max<qint64>(_channel_top[peer->id], dialog.get_int("top_message"));
                changed = true;
            }
        }
        // A first place releases no updates and asks for no difference, so saving it is enough.
        if (changed)
            _save_update_state();
    }
}

void TelegramClient::_schedule_update_check() {
    if (!_connected || _user_disconnected) {
        _update_timer.stop();
        return;
    }
    const qint64 now = _clock->now_ms();
    // The wait is the shortest of three: the regular interval, the box's next deadline and what is
    // left of the silence limit. With an interval of 60,000 ms and a deadline 500 ms away it is
    // 500; a moment already past counts as 0.
    qint64 wait = _settings.idle_check_interval.count();
    if (const std::optional<qint64> deadline = _box.next_deadline())
        wait = std::min(wait, std::max<qint64>(0, *deadline - now));
    if (_box.has_state())
        wait = std::min(wait, std::max<qint64>(0, _last_update_ms + kIdleMs - now));
    // Capped at an hour, which also keeps the value within int. Waking early does no harm, as the
    // timer handler checks everything anew and sets the next wait.
    _update_timer.start(int(std::clamp<qint64>(wait, 0, 3600 * 1000)));
}

void TelegramClient::_on_update_timer() {
    const qint64 now = _clock->now_ms();
    if (_connected && _box.has_state() && now - _last_update_ms >= kIdleMs) {
        // A long silence may hide updates that never came.
        _box.request_difference(UpdateBox::kCommon);
        // Starts the silence period again at the moment of asking, so that a slow or failed
        // difference does not bring a new request on each tick.
        _last_update_ms = now;
    }
    if (!_box.due(now).isEmpty())
        spawn(_catch_up(), this, QStringLiteral("telegram difference"));
    _schedule_update_check();
}

void TelegramClient::_on_session_renewed() {
    // A new connection or session on the server's side: what was pushed meanwhile is lost.
    if (!_box.has_state())
        return;
    _box.request_difference(UpdateBox::kCommon);
    spawn(_catch_up(), this, QStringLiteral("telegram difference"));
}

// The answer is not used here: _note_pts_answer takes the place out of updates.state. A failure is
// only logged, and the account then stays without a place.
QCoro::Task<void> TelegramClient::_fetch_update_state() {
    QPointer<TelegramClient> self(this);
    try {
        co_await invoke(TlObject("updates.getState"), OpContext(QStringLiteral("background"), _life.child()));
    } catch (const std::exception &error) {
        if (self)
            LOGGER.warning(QStringLiteral("telegram"), QStringLiteral("update_state_unavailable"),
                           QString::fromUtf8(error.what()));
    }
}

QCoro::Task<void> TelegramClient::_catch_up() {
    // The coroutine gives up control at each await, so a second call can arrive midway. Without
    // this flag both would ask for the same difference and deliver it twice.
    if (_catching_up)
        co_return;
    _catching_up = true;
    QPointer<TelegramClient> self(this);
    const OpContext ctx(QStringLiteral("background"), _life.child());
    for (;;) {
        // Read afresh each time round, because delivering one difference can make another box due,
        // as when the account's difference reports a channel as too long.
        const QList<qint64> due = _box.due(_clock->now_ms());
        if (due.isEmpty())
            break;
        const qint64 box = due.first();
        // Stays true after a refusal by Telegram, which closes the request for that box, and turns
        // false for other failures, which leave it open.
        bool settled = true;
        try {
            if (box == UpdateBox::kCommon)
                co_await _common_difference(ctx);
            else
                co_await _channel_difference(box, ctx);
        } catch (const TelegramError &error) {
            // Telegram will not give it: the gap stays as it is rather than asking for ever.
            if (self)
                LOGGER.warning(QStringLiteral("telegram"), QStringLiteral("difference_refused"), error.text());
        } catch (const std::exception &error) {
            // The connection failed or the client is going: tried again on a later check.
            settled = false;
            if (self)
                LOGGER.warning(QStringLiteral("telegram"), QStringLiteral("difference_failed"),
                               QString::fromUtf8(error.what()));
        }
        // The flag is a member, so once the client is gone it must not be reset; the coroutine
        // just ends.
        if (!self)
            co_return;
        // Leaves the loop instead of going on: the box is still due, and the next round would
        // repeat the failed request without a pause.
        if (!settled)
            break;
        _box.difference_done(box);
        _save_update_state();
    }
    _catching_up = false;
    _schedule_update_check();
}

QCoro::Task<void> TelegramClient::_common_difference(OpContext ctx) {
    QPointer<TelegramClient> self(this);
    // Each round asks from the place the previous one reached, so the bound limits how many slices
    // are fetched in one go.
    for (int round = 0; round < kMaxDifferenceRounds; ++round) {
        const UpdateState state = _box.state();
        if (state.pts <= 0)
            co_return;
        const TlObject request("updates.getDifference",
                               {{"pts", int(state.pts)}, {"date", int(state.date)}, {"qts", int(state.qts)}});
        const TlValue value = co_await invoke(request, ctx);
        if (!self)
            throw CancelledError();
        const TlObject difference = value.to_object();
        const qint64 now = _clock->now_ms();
        _last_update_ms = now;
        // Starts as a copy because the short answers carry only part of a state: an empty one
        // brings date and seq, a too-long one just pts. The other fields keep their old values.
        UpdateState next = state;
        if (difference.is("updates.differenceEmpty")) {
            next.date = difference.get_int("date");
            next.seq = difference.get_int("seq");
            _deliver(_box.difference_applied(next, now));
            co_return;
        }
        if (difference.is("updates.differenceTooLong")) {
            // Too much to replay: the account continues from Telegram's place (history is read anew).
            next.pts = difference.get_int("pts");
            _deliver(_box.difference_applied(next, now));
            co_return;
        }
        const bool slice = difference.is("updates.differenceSlice");
        QList<TlObject> found;
        for (const TlValue &m : difference.get_vector("new_messages"))
            found.append(TlObject("updateNewMessage", {{"message", m.to_object()}, {"pts", 0}, {"pts_count", 0}}));
        QList<TlObject> channel_updates;
        for (const TlValue &u : difference.get_vector("other_updates")) {
            const TlObject update = u.to_object();
            // The account's difference may include updates that belong to a channel's count. Those
            // go through the box, which checks them against the channel's own pts; the others are
            // covered by the state at the end of this answer and are delivered directly.
            const std::optional<UpdateBox::Position> at = UpdateBox::position_of(update);
            if (at && at->box != UpdateBox::kCommon)
                channel_updates.append(update);  // counted in the channel's own sequence
            else
                found.append(update);
        }
        // Must happen before difference_applied, which can release updates that were held back
        // behind the gap; the other way round, handlers would get the later ones first.
        _deliver(found);
        if (!channel_updates.isEmpty()) {
            TlVector list;
            for (const TlObject &u : channel_updates)
                list.append(u);
            // A seq of 0 marks the container as standing outside the account's seq numbering, so
            // only the pts of each update decides its order.
            const TlObject container("updates", {{"updates", list}, {"users", TlVector{}}, {"chats", TlVector{}},
                                                 {"date", int(next.date)}, {"seq", 0}});
            _deliver(_box.feed(container, _entities.self_id(), now));
        }
        // A slice ends at an intermediate state, from which the next round continues; a full
        // difference ends at the final one.
        const TlObject reached = difference.get_object(slice ? "intermediate_state" : "state");
        next = UpdateState{reached.get_int("pts"), reached.get_int("qts"), reached.get_int("date"), reached.get_int("seq")};
        _deliver(_box.difference_applied(next, now));
        // Saved after each slice, so a stop halfway resumes from the last slice applied and not
        // from the beginning.
        _save_update_state();
        if (!slice)
            co_return;
    }
}

QCoro::Task<void> TelegramClient::_channel_difference(qint64 channel_id, OpContext ctx) {
    QPointer<TelegramClient> self(this);
    const std::optional<qint64> marked = marked_peer_id(PeerKind::Channel, channel_id);
    const TlObject input = marked ? input_channel_of(_entities.input_peer(*marked)) : TlObject();
    // Ending normally counts as settled in _catch_up, so the request is dropped instead of coming
    // up again at once.
    if (input.is_null())
        co_return;  // a channel never seen with its hash cannot be asked about
    for (int round = 0; round < kMaxDifferenceRounds; ++round) {
        // Read from the box in each round, since applying the last answer has moved it. Without a
        // place there is nothing to ask from.
        const qint64 pts = _box.channel_pts(channel_id);
        if (pts <= 0)
            co_return;
        const TlObject request("updates.getChannelDifference", {{"channel", input},
                                                                {"filter", TlObject("channelMessagesFilterEmpty")},
                                                                {"pts", int(pts)},
                                                                {"limit", kChannelDifferenceLimit}});
        const TlValue value = co_await invoke(request, ctx);
        if (!self)
            throw CancelledError();
        const TlObject difference = value.to_object();
        const qint64 now = _clock->now_ms();
        if (difference.is("updates.channelDifferenceEmpty")) {
            _deliver(_box.difference_applied(channel_id, difference.get_int("pts"), now));
            co_return;
        }
        if (difference.is("updates.channelDifferenceTooLong")) {
            // The channel moved on too far: its latest messages come instead of the whole story;
            // those handled already are not handled again.
            const qint64 top = _channel_top.count(channel_id) ? _channel_top[channel_id] : 0;
            QList<TlObject> messages;
            for (const TlValue &m : difference.get_vector("messages"))
                if (m.to_object().is("message") && m.to_object().get_int("id") > top)
                    messages.append(m.to_object());
            // Oldest first, so the handlers see the messages in the order of their ids whatever
            // order the answer has.
            std::sort(messages.begin(), messages.end(),
                      [](const TlObject &a, const TlObject &b) { return a.get_int("id") < b.get_int("id"); });
            QList<TlObject> found;
            for (const TlObject &m : messages)
                found.append(channel_message_update(m));
            _deliver(found);
            const TlObject dialog = difference.get_object("dialog");
            _deliver(_box.difference_applied(channel_id, dialog.has("pts") ? dialog.get_int("pts") : 0, now));
            co_return;
        }
        QList<TlObject> found;
        for (const TlValue &m : difference.get_vector("new_messages"))
            found.append(channel_message_update(m.to_object()));
        // Delivered directly, unlike the channel updates in the account's difference: the pts of
        // this answer already counts them.
        for (const TlValue &u : difference.get_vector("other_updates"))
            found.append(u.to_object());
        _deliver(found);
        // Follows the delivery for the same reason as in _common_difference: updates held behind
        // the gap may be released here and belong after the fetched ones.
        _deliver(_box.difference_applied(channel_id, difference.get_int("pts"), now));
        _save_update_state();
        // Without the final mark the channel has more to give, and the next round asks from the
        // pts just applied.
        if (difference.get_bool("final"))
            co_return;
    }
}

}  // namespace tg
