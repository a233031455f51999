/*
 * Runs a client's encrypted MTProto connection as a chain of coroutines and queued callbacks.
 * connect_to opens a transport, reuses or negotiates the auth key and starts a session; after that
 * invoke puts calls in _outbox, and _flush numbers, batches, seals and sends them, moving each
 * call to _pending under its msg_id. A drop goes through _on_closed to _reconnect, which rebuilds
 * _outbox from both places and keeps the key and session. The object may be deleted during a
 * co_await, so the coroutines hold a QPointer to it and check it before touching members again.
 */
#include "telegram/mtproto/mtproto_backend.h"

#include "core/async/spawn.h"
#include "core/async/timing.h"
#include "core/logger.h"
#include "telegram/client/telegram_client.h"
#include "telegram/mtproto/dc_table.h"
#include "telegram/mtproto/handshake.h"
#include "telegram/mtproto/mtproto_backend_trace.h"
#include "telegram/tl/tl_codec.h"
#include "telegram/tl/tl_error.h"
#include "telegram/tl/tl_reader.h"

#include <QtEndian>

#include <algorithm>

namespace tg::mtproto {
namespace {

// Counts messages in one batch, acknowledgements included: 250 queued calls with no
// acknowledgements waiting leave as batches of 100, 100 and 50, while a waiting msgs_ack takes one
// place and leaves 99 for calls in the first batch.
constexpr int kMaxContainer = 100;
// 1,040,384 bytes. _flush adds up message bodies only, so the 8192 held back leave room for the
// 16-byte header that each message gets inside a container, 1600 bytes for a full one.
constexpr qsizetype kMaxContainerBytes = 1024 * 1024 - 8192;

}  // namespace

using backend_detail::log_source;

BackendEndpoint production_endpoint(int dc_id) {
    const DcConfig table = production_dc_config();
    std::optional<DcOption> option = table.main_option(dc_id);
    // After this fallback the endpoint carries DC 2's own id, not the id that was asked for, so a
    // caller can tell the two apart by dc_id.
    if (!option)
        option = table.main_option(2);
    BackendEndpoint endpoint;
    endpoint.dc_id = option->id;
    endpoint.server_address = option->ip_address;
    endpoint.port = option->port;
    return endpoint;
}

// _backoff is built from _settings, not from the moved-from parameter, which works only while
// _settings is declared before _backoff in the class.
MtprotoBackend::MtprotoBackend(MtprotoSettings settings, QObject *parent)
    : TelegramBackend(parent),
      _settings(std::move(settings)),
      _backoff(_settings.reconnect_delay, _settings.reconnect_cap, _settings.flood_delay) {
    _random = _settings.random ? _settings.random : secure_random();
    _clock = _settings.clock ? _settings.clock : system_clock();
    _gate = _settings.gate ? _settings.gate : process_connection_gate();
    _first_request = !_settings.first_request.isEmpty()
                         ? _settings.first_request
                         : tl_serialize(TelegramClient::with_connection_init(0, TlObject("help.getConfig")));
    // Single shot: it sends acknowledgements that no outgoing message has picked up in the
    // meantime. If a flush has already emptied _acks, the timeout does nothing.
    _ack_timer.setSingleShot(true);
    QObject::connect(&_ack_timer, &QTimer::timeout, this, [this] {
        if (!_acks.isEmpty())
            _schedule_flush();
    });
    QObject::connect(&_ping_timer, &QTimer::timeout, this, &MtprotoBackend::_send_ping);
}

// _closing is set first so that a drop reported during teardown cannot start a reconnection.
// Cancelling _life then ends a running _reconnect, and the calls still waiting get an error
// instead of waiting for good.
MtprotoBackend::~MtprotoBackend() {
    _closing = true;
    _life.cancel();
    _close_transport();
    _fail_all(std::make_exception_ptr(
        TransportError(TransportError::Kind::Closed, QStringLiteral("Connection closed with the client"))));
}

BackendEndpoint MtprotoBackend::default_endpoint() const {
    if (_settings.endpoint_override)
        return *_settings.endpoint_override;
    return production_endpoint();
}

// With an override the address and port are replaced but dc_id stays the table's, because the key
// exchange and an MTProto proxy are still told which data centre is meant.
BackendEndpoint MtprotoBackend::endpoint_for(int dc_id) const {
    BackendEndpoint endpoint = production_endpoint(dc_id);
    if (_settings.endpoint_override) {
        endpoint.server_address = _settings.endpoint_override->server_address;
        endpoint.port = _settings.endpoint_override->port;
    }
    return endpoint;
}

QList<RsaPublicKey> MtprotoBackend::_trusted_keys() const {
    QList<RsaPublicKey> keys = _settings.extra_keys;
    if (_settings.trust_telegram_keys)
        keys += telegram_public_keys();
    return keys;
}

// Can be called with no transport, and from a slot of the transport's own signal. Hence the order:
// _transport is cleared first so that other methods see no connection, the signals are cut so that
// closing does not come back through _on_closed, and deletion waits for the event loop.
void MtprotoBackend::_close_transport() {
    _ping_timer.stop();
    if (TransportConnection *transport = _transport) {
        _transport = nullptr;
        transport->disconnect(this);
        transport->close();
        transport->deleteLater();
    }
}

// Replaces whatever transport there is with a new, opened one, or throws. Both connect_to and
// _reconnect come through here, so both respect the backoff and the gate. It knows nothing of keys
// or sessions.
QCoro::Task<void> MtprotoBackend::_open(BackendEndpoint target, CancelToken token) {
    _close_transport();
    QPointer<MtprotoBackend> self(this);
    // However the last connection ended, the next one waits its backoff (none after an answered
    // request) and then its turn at the process's gate.
    const std::chrono::milliseconds pause = _backoff.take(*_random);
    // Local copies keep the clock and the gate alive for the waits below even if the backend is
    // deleted meanwhile.
    const std::shared_ptr<TelegramClock> clock = _clock;
    const std::shared_ptr<ConnectionGate> gate = _gate;
    if (pause.count() > 0) {
        MT_TRACE("mtproto: waits %lld ms before connecting", qint64(pause.count()));
        co_await clock->sleep(pause, token);
        if (!self)
            throw CancelledError();
    }
    co_await gate->acquire(token);
    if (!self)
        throw CancelledError();
    TransportConnection::Options options;
    options.kind = _settings.transport;
    options.obfuscated = _settings.obfuscated;
    options.proxy = _settings.proxy;
    options.random = _random;
    // How an MTProto proxy tells the DC to forward to: negative for media-only addresses, moved up
    // by 10000 on Telegram's test servers.
    options.proxy_dc_id = (target.media_only ? -1 : 1) * (target.dc_id + (_settings.test_servers ? 10000 : 0));
    auto *transport = new TransportConnection(options, this);
    _transport = transport;
    try {
        co_await transport->open(target.server_address, target.port, _settings.connect_timeout, token);
    } catch (...) {
        // disconnect_from or another _open may have closed or replaced this transport during the
        // wait; then _transport is no longer ours and must be left alone.
        if (self && _transport == transport)
            _close_transport();
        throw;
    }
    // Opening can succeed after the transport was given up. Without this check its signals would
    // be wired to a backend that has moved on.
    if (!self || _transport != transport)
        throw TransportError(TransportError::Kind::Closed, QStringLiteral("Connection closed while opening"));
    // Connected only once the transport is open, so a failure while opening reaches the caller as
    // an exception alone and does not also start a reconnection through _on_closed.
    QObject::connect(transport, &TransportConnection::packet_received, this, &MtprotoBackend::_on_packet);
    QObject::connect(transport, &TransportConnection::transport_error, this, &MtprotoBackend::_on_transport_error);
    QObject::connect(transport, &TransportConnection::closed, this, &MtprotoBackend::_on_closed);
    // Plain packets left from an earlier connection would otherwise be taken for answers in the
    // next key exchange.
    _plain_inbox.clear();
    // Per connection: while it is false no future salts are asked for, and a single -404 is enough
    // to give the key up.
    _valid_since_open = false;
    // An interval of zero turns pings off.
    if (_settings.ping_interval.count() > 0)
        _ping_timer.start(int(_settings.ping_interval.count()));
}

// Plays the client's side of the exchange in lockstep: send a plain packet, wait for one in
// _plain_inbox, and let ClientHandshake turn the answer into the next request until it is done.
// Throws HandshakeError for a bad exchange, TransportError for a lost connection or a time-out.
QCoro::Task<AuthKeyResult> MtprotoBackend::_handshake(int dc_id, CancelToken token) {
    ClientHandshake handshake(_trusted_keys(), dc_id, _random, _clock);
    QByteArray request = handshake.start();
    QPointer<MtprotoBackend> self(this);
    // The exchange gets the connection time limit as a whole.
    auto timed_out = std::make_shared<bool>(false);
    async_detail::Deadline deadline(double(_settings.connect_timeout.count()) / 1000.0, [self, timed_out] {
        *timed_out = true;
        if (self && self->_plain_waiter) {
            self->_plain_waiter->fail(
                TransportError(TransportError::Kind::TimedOut, QStringLiteral("Key exchange timed out")));
            self->_plain_waiter.reset();
        }
    });
    while (!handshake.done()) {
        if (!self || !_transport)
            throw TransportError(TransportError::Kind::Closed, QStringLiteral("Connection closed during the key exchange"));
        MT_TRACE("mtproto: key exchange sends %08x (%d bytes)", constructor_of(request), int(request.size()));
        // Uses the local clock without _time_offset_ms, since the exchange itself is what measures
        // the offset; connect_to stores it afterwards.
        _transport->send(plain_packet(_msg_ids.next(_clock->now_ms()), request));
        while (_plain_inbox.empty()) {
            if (*timed_out)
                throw TransportError(TransportError::Kind::TimedOut, QStringLiteral("Key exchange timed out"));
            PendingResult<void> waiter;
            // This copy is what the deadline, _on_closed and _on_transport_error fail to wake the
            // coroutine. The last two also take its presence as the sign that a key exchange is
            // running.
            _plain_waiter = waiter;
            co_await waiter.wait(token);
            if (!self)
                throw CancelledError();
            if (!_transport)
                throw TransportError(TransportError::Kind::Closed,
                                     QStringLiteral("Connection closed during the key exchange"));
        }
        const QByteArray packet = _plain_inbox.front();
        _plain_inbox.pop_front();
        if (!is_plain_packet(packet))
            throw HandshakeError(QStringLiteral("an encrypted packet during the key exchange"));
        request = handshake.on_answer(read_plain_packet(packet).body);
    }
    co_return handshake.result();
}

// Returns the auth key in use, so the caller can hand it back in a later endpoint and skip the
// exchange. Calls are accepted only after the last step, when _connected turns true; until then a
// drop is an error for this caller and no reason to reconnect.
QCoro::Task<QByteArray> MtprotoBackend::connect_to(BackendEndpoint endpoint, CancelToken token) {
    token.throw_if_cancelled();
    QPointer<MtprotoBackend> self(this);
    _closing = false;
    _connected = false;
    BackendEndpoint target = endpoint;
    if (_settings.endpoint_override) {
        target.server_address = _settings.endpoint_override->server_address;
        target.port = _settings.endpoint_override->port;
    }
    // _reconnect opens this same address again, override included.
    _target = target;
    co_await _open(target, token);
    if (!self)
        throw CancelledError();
    // An empty key makes _flush return early, so nothing is sealed with the previous key while a
    // new one is being negotiated.
    _auth_key.clear();
    // An auth key is 2048 bits, which is 256 bytes. A key of another length, or none, leads to a
    // new exchange.
    if (endpoint.auth_key.size() == 256) {
        _auth_key = endpoint.auth_key;
        _salt = 0;  // the server answers bad_server_salt with the right one
    } else {
        AuthKeyResult made;
        QString refused;
        try {
            made = co_await _handshake(endpoint.dc_id, token);
        } catch (const HandshakeError &e) {
            refused = e.text();
        }
        MT_TRACE("mtproto: key exchange ended (%s)", refused.isEmpty() ? "key made" : qPrintable(refused));
        if (!refused.isEmpty()) {
            // A failed exchange is a failed connection to the caller; the text says why.
            if (self)
                _close_transport();
            throw TransportError(TransportError::Kind::ConnectFailed,
                                 QStringLiteral("Connection to %1:%2 failed: key exchange: %3")
                                     .arg(target.server_address)
                                     .arg(target.port)
                                     .arg(refused));
        }
        if (!self)
            throw CancelledError();
        _auth_key = made.auth_key;
        _salt = made.server_salt;
        _time_offset_ms = made.time_offset_ms;
    }
    MT_TRACE("mtproto: connected, %s key", endpoint.auth_key.size() == 256 ? "stored" : "new");
    // Session id, sequence numbers and the msg_ids already seen belong together: a new session
    // counts from the start, and ids remembered from the old one mean nothing in it. _reconnect,
    // by contrast, leaves all of them as they are.
    _session_id = _random->next_long();
    _seq = SeqNo();
    _seen.clear();
    _seen_order.clear();
    _init_pending = false;
    // Salts belong to the key; the key may be another one now.
    _salts.clear();
    _salts_asked = false;
    _connected = true;
    _queue_first_request();
    // A copy: GCC 12 moves from a member named in co_return, which would empty our key.
    const QByteArray key = _auth_key;
    co_return key;
}

// Leaves _closing set until the next connect_to, so late signals and a reconnection that is just
// waking up stop there.
QCoro::Task<void> MtprotoBackend::disconnect_from() {
    _closing = true;
    _connected = false;
    _life.cancel();
    // A cancelled token stays cancelled, so later reconnections need a new one.
    _life = CancelToken();
    _close_transport();
    _fail_all(std::make_exception_ptr(
        TransportError(TransportError::Kind::Closed, QStringLiteral("Connection closed by the client"))));
    co_return;
}

// A waiting call is in _pending once sent and in _outbox before that, so both are gone through.
// _containers goes too, as it only lists msg_ids that no longer lead to a call.
void MtprotoBackend::_fail_all(const std::exception_ptr &error) {
    const QList<std::shared_ptr<Call>> calls = _pending.values();
    _pending.clear();
    _containers.clear();
    for (const auto &call : calls)
        call->result.set_error(error);
    for (const Outgoing &out : _outbox)
        if (out.call)
            out.call->result.set_error(error);
    _outbox.clear();
}

// Ends the same calls as _fail_all, but with a value: callers see an ordinary server answer, here
// the 401 from _refuse, and handle it as they would any RPC error.
void MtprotoBackend::_answer_all(const QByteArray &answer) {
    const QList<std::shared_ptr<Call>> calls = _pending.values();
    _pending.clear();
    _containers.clear();
    for (const auto &call : calls)
        call->result.set_value(answer);
    for (const Outgoing &out : _outbox)
        if (out.call)
            out.call->result.set_value(answer);
    _outbox.clear();
}

// The Call is shared between this coroutine and the queues, so it survives being moved, resent or
// dropped by either side. Requests made while a dropped connection is being reopened are accepted
// and wait in _outbox, because _connected stays true then.
QCoro::Task<QByteArray> MtprotoBackend::invoke(QByteArray request, CancelToken token) {
    token.throw_if_cancelled();
    if (!_connected)
        throw TransportError(TransportError::Kind::Closed,
                             QStringLiteral("Cannot send requests while disconnected (connection closed)"));
    auto call = std::make_shared<Call>();
    call->body = request;
    _queue(Outgoing{request, call});
    QPointer<MtprotoBackend> self(this);
    try {
        QByteArray answer = co_await call->result.wait(token);
        co_return answer;
    } catch (const CancelledError &) {
        // Nobody waits for the answer any more; forget the call (an answer arriving later is dropped).
        if (self && call->msg_id != 0)
            _pending.remove(call->msg_id);
        throw;
    }
}

void MtprotoBackend::_queue(Outgoing out) {
    _outbox.push_back(std::move(out));
    _schedule_flush();
}

// The flush runs from the event loop, not at once, so requests made in the same turn travel
// together: five calls to invoke post one _flush, which can send them in one container.
void MtprotoBackend::_schedule_flush() {
    if (_flush_scheduled)
        return;
    _flush_scheduled = true;
    QMetaObject::invokeMethod(this, [this] { _flush(); }, Qt::QueuedConnection);
}

// Ids are built from the server's time, since the server rejects messages whose msg_id lies too
// far from its own clock.
qint64 MtprotoBackend::_next_msg_id() {
    return _msg_ids.next(_clock->now_ms() + _time_offset_ms, 0);
}

qint64 MtprotoBackend::_server_now() const {
    // Whole seconds, rounded down after the offset is added: 5900 ms with an offset of 200 ms
    // gives 6.
    return (_clock->now_ms() + _time_offset_ms) / 1000;
}

// Every connection opens by introducing the layer and the application, asking for the configuration
// so that the data-centre table is at hand; it goes before anything already waiting.
void MtprotoBackend::_queue_first_request() {
    auto call = std::make_shared<Call>();
    call->role = Call::Role::Config;
    call->body = _first_request;
    // From here until the flag is cleared, _flush sends no queued message but this one.
    _init_pending = true;
    _outbox.push_front(Outgoing{call->body, call});
    _schedule_flush();
}

// Salts are asked for ahead once the connection has shown it works, whenever fewer are left than
// the schedule wants.
void MtprotoBackend::_maybe_ask_salts() {
    if (_salts_asked || !_valid_since_open || !_salts.running_low(_server_now()))
        return;
    _salts_asked = true;
    auto call = std::make_shared<Call>();
    call->role = Call::Role::Salts;
    call->body = get_future_salts(_settings.future_salts_wanted);
    // Put straight into _outbox, without _queue: the only caller is _flush, which is about to
    // empty the queue and needs no second flush.
    _outbox.push_back(Outgoing{call->body, call});
}

// Sends what may go now, in batches, until only held-back messages remain. When the connection is
// not ready it leaves _outbox as it is; the first request queued after connecting or reconnecting
// schedules another flush.
void MtprotoBackend::_flush() {
    // Cleared before the early return, or a flush that came too soon would block later ones.
    _flush_scheduled = false;
    MT_TRACE("mtproto: flush: transport %d open %d key %d reconnecting %d outbox %d", int(bool(_transport)),
             int(_transport && _transport->is_open()), int(!_auth_key.isEmpty()), int(_reconnecting), int(_outbox.size()));
    if (!_transport || !_transport->is_open() || _auth_key.isEmpty() || _reconnecting)
        return;
    _maybe_ask_salts();
    // The salt of the window we are in, when the schedule knows it (else the last one the server gave).
    if (const std::optional<qint64> scheduled = _salts.salt_at(_server_now()))
        _salt = *scheduled;
    // Until the connection's introduction is answered it travels alone and everything else waits:
    // Telegram may run the messages of one container in any order.
    if (_init_pending) {
        // A resent first request is queued at the back by _resend. sendable() looks only at the
        // front while _init_pending is set, so left there it would hold up the whole queue.
        auto first = std::find_if(_outbox.begin(), _outbox.end(), [](const Outgoing &out) {
            return out.call && out.call->role == Call::Role::Config;
        });
        if (first != _outbox.end() && first != _outbox.begin()) {
            Outgoing config = *first;
            _outbox.erase(first);
            _outbox.push_front(config);
        }
    }
    const auto sendable = [this] {
        return !_outbox.empty() &&
               (!_init_pending || (_outbox.front().call && _outbox.front().call->role == Call::Role::Config));
    };
    while (sendable() || !_acks.isEmpty()) {
        QList<InnerMessage> batch;
        qsizetype bytes = 0;
        if (!_acks.isEmpty()) {
            // At most 8192 ids fit one msgs_ack: 10,000 waiting ids go out as 8192 in this batch
            // and 1808 in the next.
            const QList<qint64> acks = _acks.mid(0, 8192);
            _acks.remove(0, acks.size());
            InnerMessage ack;
            ack.body = msgs_ack(acks);
            ack.msg_id = _next_msg_id();
            // false because an acknowledgement is not content-related: it is not itself
            // acknowledged and does not advance the count.
            ack.seq_no = _seq.next(false);
            bytes += ack.body.size();
            batch.append(ack);
        }
        while (sendable() && batch.size() < kMaxContainer) {
            Outgoing &next = _outbox.front();
            QByteArray body = next.body;
            // The test is skipped for an empty batch, so a body over the limit still goes out on
            // its own instead of looping here without progress. Behind an acknowledgement it waits
            // for the next round.
            if (!batch.isEmpty() && bytes + body.size() > kMaxContainerBytes)
                break;
            InnerMessage m;
            m.body = std::move(body);
            m.msg_id = _next_msg_id();
            m.seq_no = _seq.next(is_content_related(m.body));
            if (next.call) {
                // The id is given only now, so ids rise in sending order, and the call is in
                // _pending before its packet leaves, ready for the answer.
                next.call->msg_id = m.msg_id;
                _pending.insert(m.msg_id, next.call);
            }
            bytes += m.body.size();
            batch.append(std::move(m));
            _outbox.pop_front();
        }
        Message message;
        message.salt = _salt;
        message.session_id = _session_id;
        // A lone message goes without a container, under its own msg_id and seq_no.
        if (batch.size() == 1) {
            message.msg_id = batch.first().msg_id;
            message.seq_no = batch.first().seq_no;
            message.body = batch.first().body;
        } else {
            QList<qint64> members;
            for (const InnerMessage &m : batch)
                members.append(m.msg_id);
            message.body = container(batch);
            message.msg_id = _next_msg_id();  // greater than every message inside
            message.seq_no = _seq.next(false);
            // Remembered because the server may complain about the container's id alone; _resend
            // uses the list to find the calls inside.
            _containers.insert(message.msg_id, members);
        }
        MT_TRACE("mtproto: sends msg %llx seq %d body %08x (%d in batch)", message.msg_id, message.seq_no,
                 constructor_of(message.body), int(batch.size()));
        _transport->send(seal(_auth_key, message, Direction::ClientToServer, *_random));
    }
}

// Takes the id of a message or of a container. Members no longer in _pending, such as answered
// calls and acknowledgements, are passed over: if a container held A, B and C and B was answered,
// only A and C go again.
void MtprotoBackend::_resend(qint64 msg_id) {
    if (_containers.contains(msg_id)) {
        const QList<qint64> members = _containers.take(msg_id);
        for (qint64 member : members)
            _resend(member);
        return;
    }
    const std::shared_ptr<Call> call = _pending.take(msg_id);
    if (!call)
        return;
    // Zero marks a call that is not in _pending; invoke relies on this when it is cancelled.
    // _flush gives the new id.
    call->msg_id = 0;
    _queue(Outgoing{call->body, call});
}

void MtprotoBackend::_send_ping() {
    if (!_connected || _reconnecting)
        return;
    auto call = std::make_shared<Call>();
    call->role = Call::Role::Ping;
    // The server drops the connection if no further ping arrives within this many seconds. With
    // the default 60000 ms it is 60 + 15 = 75, so each ping has 15 seconds of slack to renew the
    // limit.
    const qint32 delay = qint32(_settings.ping_interval.count() / 1000 + 15);
    call->body = ping_delay_disconnect(_random->next_long(), delay);
    _queue(Outgoing{call->body, call});
}

void MtprotoBackend::_on_transport_error(int code) {
    LOGGER.warning(log_source(), QStringLiteral("transport_error"), QString::number(code));
    // Must come before the reconnection below, whose _open takes its pause from _backoff.
    if (code == -429)
        _backoff.flooded();  // too many connections from this address: the next one waits longer
    if (_plain_waiter) {
        // The server refused the key exchange; a wrong data centre stays wrong however often asked.
        _close_transport();
        if (code == -444)
            Q_EMIT refused(code);
        // Looked at again because the slots of refused() have just run and may have changed the
        // state.
        if (_plain_waiter) {
            _plain_waiter->fail(TransportError(
                TransportError::Kind::ConnectFailed,
                QStringLiteral("Connection refused: transport error %1 during the key exchange").arg(code)));
            _plain_waiter.reset();
        }
        return;
    }
    if (code == -404) {
        // -404 twice with nothing valid between, or on a connection that never carried a valid
        // message: the server does not know our key any more. Telegram dropped it; the session is
        // signed out and asking again with the same key only floods.
        if (++_errors_404 >= 2 || !_valid_since_open) {
            // On a connection that had carried valid messages, a first -404 only reconnects. _open
            // then resets _valid_since_open, so a -404 right after reopening ends here. The empty
            // error selects the 401 answer.
            _refuse(code, {});
            return;
        }
    } else if (code == -444) {
        _refuse(code, std::make_exception_ptr(MtprotoError(QStringLiteral("Wrong data centre (transport error -444)"))));
        return;
    }
    // Other codes, -429 among them, count as a plain drop and lead to a reconnection.
    _on_closed(QStringLiteral("transport error %1").arg(code));
}

// Gives the connection up without retrying. Callers woken here, or slots of the first signal, may
// delete the backend, hence the checks of self between the steps.
void MtprotoBackend::_refuse(int code, const std::exception_ptr &error) {
    QPointer<MtprotoBackend> self(this);
    _close_transport();
    _connected = false;
    if (error)
        _fail_all(error);
    else
        _answer_all(rpc_error(401, QStringLiteral("AUTH_KEY_UNREGISTERED")));
    if (!self)
        return;
    Q_EMIT refused(code);
    if (self)
        Q_EMIT connection_lost(QStringLiteral("Connection closed: transport error %1").arg(code));
}

void MtprotoBackend::_on_closed(const QString &reason) {
    if (_plain_waiter) {
        // The key exchange was waiting for this connection.
        _close_transport();
        _plain_waiter->fail(TransportError(TransportError::Kind::Closed, QStringLiteral("Connection closed: ") + reason));
        _plain_waiter.reset();
        return;
    }
    // A drop we asked for, or one before connect_to has finished, is not repaired here.
    if (_closing || !_connected)
        return;
    _close_transport();
    // One loop at a time: a second would compete with the first for _transport.
    if (!_reconnecting)
        spawn(_reconnect(reason), this, QStringLiteral("mtproto reconnect"));
}

// Takes the reason by value because the coroutine outlives the signal argument it came from.
// Either the connection is back and unanswered calls are queued again, or they all fail and
// connection_lost is emitted.
QCoro::Task<void> MtprotoBackend::_reconnect(QString reason) {
    QPointer<MtprotoBackend> self(this);
    _reconnecting = true;
    // disconnect_from replaces _life after cancelling it, so this copy is the token that gets
    // cancelled.
    const CancelToken token = _life;
    bool opened = false;
    for (int attempt = 1; attempt <= _settings.reconnect_attempts && !opened; ++attempt) {
        if (_closing)
            break;
        // _open waits the backoff: it grows until a request is answered, not when a socket opens.
        bool failed = false;
        bool cancelled = false;
        try {
            co_await _open(_target, token);
        } catch (const CancelledError &) {
            cancelled = true;
        } catch (const std::exception &) {
            failed = true;
        }
        if (!self)
            co_return;
        if (cancelled)
            break;
        opened = !failed;
    }
    if (!self)
        co_return;
    // Cleared before anything is queued, since _flush sends nothing while it is set.
    _reconnecting = false;
    if (!opened || _closing) {
        // disconnect_from has already failed the calls, and a wanted close is not reported as a
        // loss.
        if (_closing)
            co_return;
        _connected = false;
        _fail_all(std::make_exception_ptr(
            TransportError(TransportError::Kind::Closed, QStringLiteral("Connection closed: ") + reason)));
        Q_EMIT connection_lost(reason);
        co_return;
    }
    ++_reconnects;
    // Everything still unanswered goes again, with new msg_ids and the same bytes.
    QList<qint64> unanswered = _pending.keys();
    // The hash gives its keys in no particular order. Ids rise in sending order, so sorting
    // restores the order in which the calls were sent.
    std::sort(unanswered.begin(), unanswered.end());
    _containers.clear();
    std::deque<Outgoing> again;
    for (qint64 msg_id : unanswered) {
        const std::shared_ptr<Call> call = _pending.take(msg_id);
        call->msg_id = 0;
        if (call->role != Call::Role::Config)  // the new connection asks afresh
            again.push_back(Outgoing{call->body, call});
    }
    // Calls never sent follow those that were. With A and C unanswered and D still queued, the
    // result is A, C, D, and the new first request then goes in front of A.
    for (auto it = _outbox.begin(); it != _outbox.end(); ++it)
        if (!it->call || it->call->role != Call::Role::Config)
            again.push_back(*it);
    // Must precede _queue_first_request, or this assignment would throw the new first request
    // away.
    _outbox = std::move(again);
    _queue_first_request();
    Q_EMIT session_renewed();
}

BackendFactory mtproto_backend_factory(MtprotoSettings settings) {
    return [settings](QObject *parent) -> TelegramBackend * {
        // Each backend gets its own copy, so one client's proxy or introduction does not leak into
        // the next.
        MtprotoSettings own = settings;
        // The client's proxy binding, read when the backend is made, so a changed binding applies to
        // the next client.
        if (auto *client = qobject_cast<TelegramClient *>(parent)) {
            // Values given in the settings win over the client's. With a parent that is not a
            // TelegramClient both stay as they are, and the constructor fills in an empty first
            // request.
            if (!own.proxy)
                own.proxy = client->settings().proxy;
            if (own.first_request.isEmpty())
                own.first_request = tl_serialize(
                    TelegramClient::with_connection_init(client->settings().api_id, TlObject("help.getConfig"),
                                                         client->settings().device));
        }
        return new MtprotoBackend(own, parent);
    };
}

}  // namespace tg::mtproto
