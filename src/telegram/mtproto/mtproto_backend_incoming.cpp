// The receiving half of the backend: checks of every incoming message, then the service messages
// (answers, acknowledgements, salts, notifications that repair the clock or the sequence) and updates.
#include "core/logger.h"
#include "telegram/mtproto/mtproto_backend.h"
#include "telegram/mtproto/mtproto_backend_trace.h"
#include "telegram/tl/tl_codec.h"
#include "telegram/tl/tl_error.h"
#include "telegram/tl/tl_reader.h"

#include <algorithm>

namespace tg::mtproto {
namespace {

constexpr int kRecentIds = 500;
constexpr qint64 kTooOldMs = 300000;
constexpr qint64 kTooNewMs = 30000;
// Ids may run this far ahead of the corrected clock (the server's window for future ids is 30 s).
constexpr qint64 kIdsAheadS = 10;

// msgs_state_info answers, one byte per asked msg_id.
constexpr char kStateUnknown = 1;      // older than anything remembered
constexpr char kStateNotReceived = 2;  // within the remembered range, not received
constexpr char kStateTooHigh = 3;      // newer than anything received
constexpr char kStateReceived = 4;
constexpr char kStateAcked = 8;

}  // namespace

using backend_detail::log_source;

// Sorts packets by encryption: plain ones go to the inbox that the key exchange reads, while
// encrypted ones must decrypt, carry our session id and have a server msg_id before any of them
// reaches _handle.
void MtprotoBackend::_on_packet(const QByteArray &payload) {
    MT_TRACE("mtproto: packet of %d bytes (plain %d)", int(payload.size()), int(is_plain_packet(payload)));
    if (is_plain_packet(payload)) {
        // Only the key exchange speaks unencrypted; anything else unencrypted is ignored.
        if (_auth_key.isEmpty() || !_connected) {
            // The packet is queued before the waiter is woken, so the woken side finds it; with no
            // waiter it stays in the inbox.
            _plain_inbox.push_back(payload);
            if (_plain_waiter) {
                _plain_waiter->set_value();
                _plain_waiter.reset();
            }
        }
        return;
    }
    if (_auth_key.isEmpty())
        return;
    Message message;
    try {
        message = open(_auth_key, payload, Direction::ServerToClient);
    } catch (const PacketError &e) {
        LOGGER.warning(log_source(), QStringLiteral("packet_dropped"), e.text());
        return;
    }
    if (message.session_id != _session_id) {
        LOGGER.warning(log_source(), QStringLiteral("packet_dropped"), QStringLiteral("another session"));
        return;
    }
    // The low two bits of a server msg_id are 1 for an answer and 3 for other messages; ids made
    // by a client end in 0, so they are dropped here.
    if ((message.msg_id & 3) != 1 && (message.msg_id & 3) != 3) {
        LOGGER.warning(log_source(), QStringLiteral("packet_dropped"), QStringLiteral("msg_id parity"));
        return;
    }
    // Set only after every check above, so a packet that fails to decrypt neither marks the
    // connection as working nor clears the count of 404 errors.
    _valid_since_open = true;
    _errors_404 = 0;
    _handle(message.msg_id, message.seq_no, message.body, 0);
}

// Runs for the outer message and again for each member of a container, so members are acknowledged
// and checked one by one under their own msg_id.
void MtprotoBackend::_handle(qint64 msg_id, qint32 seq_no, const QByteArray &body, int depth) {
    // An odd seq_no marks a message that needs acknowledging. This comes before the replay check,
    // so a repeated message is acknowledged again in case the first acknowledgement was lost.
    if (seq_no & 1) {
        _acks.append(msg_id);
        // The 17th waiting acknowledgement asks for a flush at once. Below that the timer is
        // started only when idle, so later arrivals do not push the delay back.
        if (_acks.size() > 16)
            _schedule_flush();
        else if (!_ack_timer.isActive())
            _ack_timer.start(int(_settings.ack_delay.count()));
    }
    const quint32 id = constructor_of(body);
    // Notifications that repair our clock or salt are read whatever their own time says; any other
    // message is checked against replays and the time window.
    const bool repair = id == ids::bad_msg_notification || id == ids::bad_server_salt || id == ids::new_session_created;
    if (id != ids::msg_container && !repair) {
        if (_seen.contains(msg_id))
            return;
        // Both sides are in milliseconds of server time, though a msg_id is read here in whole
        // seconds. With now at 1000000, messages from 700000 to 1030000 pass, while 699000 and
        // 1031000 are dropped.
        const qint64 now = _clock->now_ms() + _time_offset_ms;
        const qint64 at = msg_id_seconds(msg_id) * 1000;
        if (at < now - kTooOldMs || at > now + kTooNewMs) {
            LOGGER.warning(log_source(), QStringLiteral("packet_dropped"), QStringLiteral("msg_id outside the time window"));
            return;
        }
        // The set answers lookups and the deque keeps arrival order, so the two must change
        // together. Adding the 501st id removes the oldest from both.
        _seen.insert(msg_id);
        _seen_order.push_back(msg_id);
        if (_seen_order.size() > kRecentIds) {
            _seen.remove(_seen_order.front());
            _seen_order.pop_front();
        }
    }
    _dispatch(msg_id, body, depth);
}

void MtprotoBackend::_dispatch(qint64 msg_id, const QByteArray &body, int depth) {
    const quint32 id = constructor_of(body);
    MT_TRACE("mtproto: handles msg %llx body %08x", msg_id, id);
    try {
        switch (id) {
            case ids::msg_container: {
                if (depth > 0)
                    return;  // containers do not nest
                for (const InnerMessage &inner : read_container(body))
                    _handle(inner.msg_id, inner.seq_no, inner.body, depth + 1);
                return;
            }
            case ids::gzip_packed:
                _dispatch(msg_id, unpack_gzip(body), depth + 1);
                return;
            case ids::rpc_result: {
                const RpcResult result = read_rpc_result(body);
                // The connection works: the next one after a drop need not wait.
                _backoff.answered();
                const std::shared_ptr<Call> call = _pending.take(result.req_msg_id);
                if (!call)
                    return;
                if (call->role == Call::Role::Config) {
                    _init_pending = false;
                    _schedule_flush();
                    _take_config(result.result);
                }
                else if (call->role == Call::Role::Salts && constructor_of(result.result) == ids::future_salts)
                    _take_salts(result.result);
                call->result.set_value(result.result);
                return;
            }
            case ids::pong: {
                TlReader r(body);
                r.skip(4);
                const qint64 ping_msg = r.read_int64();
                _backoff.answered();
                if (const std::shared_ptr<Call> call = _pending.take(ping_msg))
                    call->result.set_value(body);
                return;
            }
            case ids::bad_server_salt: {
                TlReader r(body);
                r.skip(4);
                const qint64 bad_msg_id = r.read_int64();
                r.skip(8);
                _salt = r.read_int64();
                // Whatever salts we were told ahead did not hold: ask again.
                _salts.clear();
                _salts_asked = false;
                _resend(bad_msg_id);
                _schedule_flush();
                return;
            }
            case ids::bad_msg_notification: {
                TlReader r(body);
                r.skip(4);
                const qint64 bad_msg_id = r.read_int64();
                r.skip(4);
                const qint32 code = r.read_int32();
                switch (code) {
                    case 16:
                    case 17: {
                        // Our clock is off: the server's msg_id carries its time (in whole seconds, so
                        // the corrected clock may stand up to a second behind ids already used). Ids
                        // keep growing within the session; a correction that would take them far
                        // back starts a new session instead, where they may begin lower.
                        _time_offset_ms = msg_id_seconds(msg_id) * 1000 - _clock->now_ms();
                        const qint64 corrected_s = (_clock->now_ms() + _time_offset_ms) / 1000;
                        if (msg_id_seconds(_msg_ids.last()) > corrected_s + kIdsAheadS)
                            _renew_session();
                        _resend(bad_msg_id);
                        return;
                    }
                    case 32:
                        _seq.shift(64);
                        _resend(bad_msg_id);
                        return;
                    case 33:
                        _seq.shift(-16);
                        _resend(bad_msg_id);
                        return;
                    default: {
                        QList<qint64> members = _containers.contains(bad_msg_id) ? _containers.take(bad_msg_id)
                                                                                  : QList<qint64>{bad_msg_id};
                        for (qint64 member : members) {
                            const std::shared_ptr<Call> call = _pending.take(member);
                            if (!call)
                                continue;
                            if (call->role == Call::Role::Salts)
                                _salts_asked = false;  // asked again on a later flush
                            if (call->role == Call::Role::Config) {
                                _init_pending = false;  // the calls waiting behind it go on
                                _schedule_flush();
                            }
                            call->result.fail(MtprotoError(
                                QStringLiteral("The server refused the message (bad_msg_notification %1)").arg(code)));
                        }
                        return;
                    }
                }
            }
            case ids::new_session_created: {
                TlReader r(body);
                r.skip(4);
                const qint64 first_msg_id = r.read_int64();
                r.skip(8);
                _salt = r.read_int64();
                // Messages sent before the session began were lost with the old one.
                const QList<qint64> lost = _pending.keys();
                for (qint64 pending : lost)
                    if (pending < first_msg_id)
                        _resend(pending);
                Q_EMIT session_renewed();
                return;
            }
            case ids::future_salts: {
                // The answer to get_future_salts comes on its own, naming the request.
                const FutureSalts answer = read_future_salts(body);
                const std::shared_ptr<Call> call = _pending.take(answer.req_msg_id);
                _take_salts(body);
                if (call)
                    call->result.set_value(body);
                return;
            }
            case ids::msgs_ack:
                return;
            case ids::msgs_state_req:
                _answer_state_request(msg_id, body);
                return;
            case ids::msg_resend_req: {
                // The server lost messages of ours: those still awaiting an answer go again.
                for (qint64 wanted : read_long_vector_after_id(body))
                    _resend(wanted);
                _schedule_flush();
                return;
            }
            case ids::msg_detailed_info:
            case ids::msg_new_detailed_info: {
                // The answer was sent already; acknowledge it so the server stops resending.
                TlReader r(body);
                r.skip(id == ids::msg_detailed_info ? 12 : 4);
                _acks.append(r.read_int64());
                _schedule_flush();
                return;
            }
            default:
                break;
        }
        const TlObject object = tl_parse_object(body);
        if (object.type() == "Updates")
            Q_EMIT update_received(body);
    } catch (const std::exception &e) {
        LOGGER.warning(log_source(), QStringLiteral("message_unreadable"), QString::fromUtf8(e.what()));
    }
}

// The server asks what became of messages it sent: received (and acknowledged unless the
// acknowledgement still waits here), not received, or unknown.
void MtprotoBackend::_answer_state_request(qint64 msg_id, const QByteArray &body) {
    const QList<qint64> asked = read_long_vector_after_id(body);
    qint64 oldest = 0;
    qint64 newest = 0;
    for (qint64 id : _seen_order) {
        oldest = oldest == 0 ? id : std::min(oldest, id);
        newest = std::max(newest, id);
    }
    QByteArray info;
    info.reserve(asked.size());
    for (qint64 id : asked) {
        char state = kStateUnknown;
        if (_seen.contains(id))
            state = char(kStateReceived | (_acks.contains(id) ? 0 : kStateAcked));
        else if (newest != 0 && id > newest)
            state = kStateTooHigh;
        else if (oldest != 0 && id >= oldest)
            state = kStateNotReceived;
        info.append(state);
    }
    Outgoing out;
    out.body = msgs_state_info(msg_id, info);
    _queue(std::move(out));
}

void MtprotoBackend::_renew_session() {
    MT_TRACE("mtproto: new session after a clock correction");
    _session_id = _random->next_long();
    _seq = SeqNo();
    _msg_ids = MsgIdGenerator();
    _seen.clear();
    _seen_order.clear();
    // What the old session still owed an answer for goes again in the new one, with the same bytes.
    QList<qint64> sent = _pending.keys();
    std::sort(sent.begin(), sent.end());
    _containers.clear();
    for (qint64 id : sent)
        _resend(id);
}

void MtprotoBackend::_take_salts(const QByteArray &body) {
    // Cleared before parsing, so an unreadable answer does not block the next request for salts.
    // Parse errors are caught here because the callers complete the awaiting call afterwards, and
    // an escaping error would leave it unanswered.
    _salts_asked = false;
    try {
        const FutureSalts answer = read_future_salts(body);
        _salts.merge(answer.salts, _server_now());
        MT_TRACE("mtproto: %d future salts known", int(_salts.salts().size()));
    } catch (const TlError &e) {
        LOGGER.warning(log_source(), QStringLiteral("message_unreadable"), e.text());
    }
}

// A refusal or an unreadable answer is only logged, and the table from an earlier connection, if
// any, stays in place.
void MtprotoBackend::_take_config(const QByteArray &answer) {
    if (constructor_of(answer) == ids::rpc_error) {
        LOGGER.warning(log_source(), QStringLiteral("config_refused"), QString::fromUtf8(answer.toHex()));
        return;
    }
    try {
        _dc_config = read_dc_config(answer);
    } catch (const TlError &e) {
        LOGGER.warning(log_source(), QStringLiteral("config_unreadable"), e.text());
    }
}

}  // namespace tg::mtproto
