/*
 * Plays the server end of MTProto over Qt sockets and hands the API calls it receives to a
 * simulated world. Incoming bytes go through transport detection, deciphering and deframing; a
 * packet then either advances the key exchange or is opened with a known auth key, checked for
 * msg_id and salt, and turned into a list of reply bodies that leave as one message or a
 * container. Keys, salts, sessions, cached answers, faults and the msg_id generator sit in the
 * server object and are shared by its connections, while stream state, current key and session
 * belong to one connection. Pushes travel the other way, from the world through a mailbox that
 * queues them onto the connection's thread.
 */
#include "telegram/mtproto_server/mtproto_server.h"

#include "core/logger.h"
#include "telegram/mtproto/handshake.h"
#include "telegram/mtproto/message.h"
#include "telegram/mtproto/transport.h"
#include "telegram/mtproto_server/proxy_intake.h"
#include "telegram/sim/sim_world.h"
#include "telegram/tl/tl_codec.h"
#include "telegram/tl/tl_error.h"
#include "telegram/tl/tl_reader.h"
#include "telegram/tl/tl_writer.h"

#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <mutex>

namespace tg::mtproto {
namespace {

// Compared with a strict "greater than": a result of exactly 1024 bytes goes out unpacked, one of
// 1025 is gzipped.
constexpr qsizetype kGzipAbove = 1024;

// Methods whose resend must not act twice: Telegram recognises them by their random_id.
bool is_sending_method(const QByteArray &method) {
    // Expects the bare method name, so the caller passes the request after innermost() has taken
    // off the wrappers.
    return method == "messages.sendMessage" || method == "messages.sendMedia" ||
           method == "messages.sendMultiMedia" || method == "messages.forwardMessages";
}

// The request inside the connection wrappers.
TlObject innermost(TlObject request) {
    // The wrappers nest in varying order and depth, hence a loop:
    // invokeWithLayer(initConnection(help.getConfig)) takes two turns to reach help.getConfig.
    while (request.is("invokeWithLayer") || request.is("initConnection") || request.is("invokeWithoutUpdates"))
        request = request.get_object("query");
    return request;
}

}  // namespace

// Hands the world's pushes to the connection's thread; close() cuts the link first.
class ServerMailbox : public sim::SimMailbox {
public:
    explicit ServerMailbox(ServerConnection *target) : _target(target) {}
    void deliver(const QByteArray &updates) override;
    void drop(const QString &reason) override;
    // Takes the same mutex as deliver() and drop(), so once this returns neither of them can queue
    // another call to the connection. The world may go on holding the mailbox; its pushes then go
    // nowhere.
    void close() {
        std::lock_guard lock(_mutex);
        _target = nullptr;
    }

private:
    std::mutex _mutex;
    QPointer<ServerConnection> _target;
};

// One accepted socket, from the first byte to the close. It starts with no key and no session; the
// first packet that opens under a known auth key attaches it to the world, and a packet under
// another key attaches it anew. Replies are gathered in `out` while a packet is processed and sent
// together at its end, so code that must send earlier has to empty `out` itself.
class ServerConnection : public QObject {
public:
    ServerConnection(MtprotoServer *server, QTcpSocket *socket, const std::optional<MtproxySecret> &secret)
        : QObject(server), _server(server), _socket(socket), _codec(TransportKind::Intermediate, server->random()) {
        // With a secret the client has to pass the proxy opening first. The callback asks the
        // server whether a hello's random is new, because replays must be noticed across
        // connections.
        if (secret)
            _intake.emplace(*secret, server->random(), [server](const QByteArray &random) { return server->note_hello(random); });
        // The socket becomes a child of the connection, so both are destroyed together.
        socket->setParent(this);
        QObject::connect(socket, &QTcpSocket::readyRead, this, &ServerConnection::_on_ready_read);
        QObject::connect(socket, &QTcpSocket::disconnected, this, &ServerConnection::close);
    }
    // Covers a connection destroyed without close(); after close() there is nothing left to
    // detach.
    ~ServerConnection() override { _detach(); }

    void close() {
        if (_closed)
            return;
        // Set before anything else, so that a nested or repeated close() returns at once and the
        // checks of `_closed` elsewhere hold from here on.
        _closed = true;
        _detach();
        // Cuts the signals first; otherwise disconnectFromHost() could bring `disconnected` back
        // into close().
        _socket->disconnect(this);
        _socket->disconnectFromHost();
        // Deferred because close() is often reached from inside this object's own methods, such as
        // _on_packet() or _rpc(), which still touch members as they return.
        deleteLater();
    }

    // An update needs a key to seal it and a session to address it, so one that comes before both
    // are known is discarded. `scripted` marks a push let go by release_pushes(); without it the
    // push would be held again while holding is on.
    void push_update(const QByteArray &updates, bool scripted = false) {
        if (_closed || _auth_key.isEmpty() || _session_id == 0)
            return;
        if (!scripted && _server->holding_pushes()) {
            _server->hold_push(this, updates);
            return;
        }
        _send({updates}, false);
    }

private:
    // May run several times: the mailbox is reset and the connection id zeroed, so a second call
    // does nothing. The mailbox is shut before the world is told, which stops new pushes first.
    void _detach() {
        if (_mailbox)
            _mailbox->close();
        _mailbox.reset();
        if (_world_connection != 0)
            _server->world()->detach(_world_connection);
        _world_connection = 0;
    }

    void _on_ready_read() {
        QByteArray bytes = _socket->readAll();
        try {
            // Proxy port, opening not finished: the intake collects the bytes, may want a reply
            // written (also before it has decided), and on success hands back the bytes that
            // follow the opening.
            if (!_detected && _intake) {
                ProxyIntake::Step step = _intake->feed(bytes, _ciphers, _server->clock()->now_seconds());
                if (!step.reply.isEmpty())
                    _socket->write(step.reply);
                if (!step.detected)
                    return;
                _server->note_proxy_dc(step.dc_id);
                // Strips the media-only sign and the test-server offset: -10004 becomes 10004 and
                // then 4, while a plain 2 stays 2.
                _proxied_dc = std::abs(step.dc_id) % 10000;
                _detected = true;
                _codec = FrameCodec(step.detected->kind, _server->random());
                bytes = step.rest;
            } else if (_intake) {
                // After the opening the intake still takes its outer layer off each read before
                // the stream is deciphered.
                bytes = _intake->unwrap(bytes);
            } else if (!_detected) {
                // The opening may arrive split over several reads, so detection is tried on
                // everything received so far. What lies beyond the consumed part already belongs
                // to the stream and goes on to the codec.
                _head += bytes;
                const std::optional<Detected> found = detect_transport(_head, _ciphers);
                if (!found)
                    return;
                _detected = true;
                _codec = FrameCodec(found->kind, _server->random());
                bytes = _head.mid(found->consumed);
                _head.clear();
            }
            // The cipher runs on from read to read, so stream bytes must pass through it exactly
            // once and in order.
            if (_ciphers.incoming)
                bytes = _ciphers.incoming->apply(bytes);
            const QList<QByteArray> packets = _codec.feed(bytes);
            // Handling a packet can close the connection, for example through a fault or a
            // transport error; the packets left in this read are then ignored.
            QPointer<ServerConnection> self(this);
            for (const QByteArray &packet : packets) {
                if (!self || _closed)
                    return;
                _on_packet(packet);
            }
        } catch (const std::exception &e) {
            // Counted as a refusal only while the opening is undecided; a stream that breaks later
            // is just closed.
            if (_intake && !_detected)
                _server->count_proxy_refusal();
            LOGGER.warning(QStringLiteral("mtproto-server"), QStringLiteral("connection_closed"), QString::fromUtf8(e.what()));
            close();
        }
    }

    // Layers go on in the reverse order of reading: framing, then the cipher, then the intake's
    // wrapping on a proxy port.
    void _write_payload(const QByteArray &payload) {
        QByteArray frame = _codec.encode(payload);
        if (_ciphers.outgoing)
            frame = _ciphers.outgoing->apply(frame);
        _socket->write(_intake ? _intake->wrap(frame) : frame);
    }

    void _transport_error(int code) {
        _write_payload(transport_error_payload(code));
        // Pushes the error code towards the network before close() starts the disconnect.
        _socket->flush();
        close();
    }

    void _on_packet(const QByteArray &packet) {
        if (is_plain_packet(packet)) {
            _on_plain(packet);
            return;
        }
        // An encrypted packet starts with an 8-byte auth key id and a 16-byte msg_key, so anything
        // under 24 bytes has no room for data.
        if (packet.size() < 24) {
            _transport_error(-404);
            return;
        }
        MtprotoServer::KeyState *state = _server->key_state(packet.left(8));
        if (!state) {
            _transport_error(-404);  // as Telegram answers a key it does not know
            return;
        }
        Message message;
        try {
            message = open(state->auth_key, packet, Direction::ClientToServer);
        } catch (const PacketError &) {
            _transport_error(-404);
            return;
        }
        // True for the first encrypted packet and whenever the client changes keys on the same
        // socket. The old attachment is dropped first, so the world does not keep two for one
        // connection.
        if (_auth_key != state->auth_key) {
            _detach();
            _auth_key = state->auth_key;
            _mailbox = std::make_shared<ServerMailbox>(this);
            _world_connection = _server->world()->attach(_auth_key, _mailbox).connection_id;
        }
        QList<QByteArray> out;
        // Sessions are remembered per key, not per connection: a client that reconnects with the
        // same session is not told again that it is new.
        if (!state->sessions.contains(message.session_id)) {
            state->sessions.append(message.session_id);
            _session_id = message.session_id;
            _seq = SeqNo();
            // The first message of the session: inside a container, its first entry.
            qint64 first = message.msg_id;
            // Entries of a container have ids of their own, and the notice must name the earliest
            // message of the session; an empty container leaves the outer id in place.
            if (constructor_of(message.body) == ids::msg_container) {
                const QList<InnerMessage> inner = read_container(message.body);
                if (!inner.isEmpty())
                    first = inner.first().msg_id;
            }
            out.append(new_session_created(first, _server->random()->next_long(),
                                           _server->current_salt(*state, _server->clock()->now_seconds())));
        }
        // Also set for a session already known, since replies and pushes are addressed to the
        // session heard from last.
        _session_id = message.session_id;
        // Noted before the checks below, so refused messages count in the order statistics too.
        _server->note_client_msg_id(message.session_id, message.msg_id);
        const qint64 now = _server->clock()->now_ms();
        const qint64 at = msg_id_seconds(message.msg_id) * 1000;
        // Client ids must be divisible by 4. The age limits then allow 300 seconds back and 30
        // ahead: 301 seconds old gives code 16, 31 seconds ahead gives code 17. The salt is
        // checked last, and a message refused at any of these steps is not processed.
        if ((message.msg_id & 3) != 0) {
            out.append(bad_msg_notification(message.msg_id, message.seq_no, 18));
        } else if (at < now - 300000) {
            out.append(bad_msg_notification(message.msg_id, message.seq_no, 16));
        } else if (at > now + 30000) {
            out.append(bad_msg_notification(message.msg_id, message.seq_no, 17));
        } else if (!_server->accepts_salt(*state, message.salt, now / 1000)) {
            _server->count_bad_salt();
            out.append(bad_server_salt(message.msg_id, message.seq_no, _server->current_salt(*state, now / 1000)));
        } else {
            _process(message.msg_id, message.seq_no, message.body, out, true);
        }
        // Acknowledgements alone do not cause a send here; with `out` empty they stay in `_acks`
        // until something else goes out.
        if (!_closed && !out.isEmpty())
            _send(out, true);
    }

    void _on_plain(const QByteArray &packet) {
        try {
            const PlainPacket plain = read_plain_packet(packet);
            if (constructor_of(plain.body) == 0xbe7e8ef1u) {  // req_pq_multi: a key exchange begins
                // Taken only on the first request of an exchange, so one exchange uses up at most
                // one scripted fault. Kinds other than TransportError are taken as well but have
                // no effect here.
                const std::optional<ServerFault> fault = _server->take_fault(QLatin1String(kKeyExchange));
                if (fault && fault->kind == ServerFault::Kind::TransportError) {
                    _transport_error(fault->error_code);
                    return;
                }
            }
            // Kept between requests, because the exchange takes several round trips and each step
            // builds on the one before.
            if (!_handshake)
                _handshake = std::make_unique<ServerHandshake>(_server->key(), telegram_dh_prime(), 3,
                                                               _server->random(), _server->clock());
            const QByteArray answer = _handshake->on_request(plain.body);
            _write_payload(plain_packet(_server->msg_ids().next(_server->clock()->now_ms(), 1), answer));
            // Checked after the answer is written. The key is registered with the server, so the
            // client can use it at once, on this connection or another; the reset lets a further
            // exchange start on the same socket.
            if (_handshake->done()) {
                _server->add_key(_handshake->auth_key(), _handshake->first_salt());
                _server->count_handshake();
                _handshake.reset();
            }
        } catch (const std::exception &e) {
            LOGGER.warning(QStringLiteral("mtproto-server"), QStringLiteral("handshake_refused"), QString::fromUtf8(e.what()));
            _transport_error(-404);
        }
    }

    // One message of the client (a container's entries one by one). Bodies to send go to `out`.
    void _process(qint64 msg_id, qint32 seq_no, const QByteArray &body, QList<QByteArray> &out, bool top) {
        const quint32 id = constructor_of(body);
        // An odd seq_no marks a content-related message, which the client expects to have
        // acknowledged. It is queued here, and _send() puts it in front of the next bodies.
        if (seq_no & 1)
            _acks.append(msg_id);
        switch (id) {
            case ids::msg_container:
                // Containers may not nest, so an inner one is skipped.
                if (!top)
                    return;
                for (const InnerMessage &inner : read_container(body)) {
                    // An entry can close the connection; the entries after it must not reach the
                    // world.
                    if (_closed)
                        return;
                    _process(inner.msg_id, inner.seq_no, inner.body, out, false);
                }
                return;
            case ids::msgs_ack:
                return;
            case ids::msgs_state_info: {
                const MsgsStateInfo info = read_msgs_state_info(body);
                // Only an answer to a question this connection asked is recorded, and just once,
                // as the entry is erased afterwards.
                const auto asked = _state_requests.find(info.req_msg_id);
                if (asked != _state_requests.end()) {
                    _server->note_state_answer(asked.value(), info.info);
                    _state_requests.erase(asked);
                }
                return;
            }
            // Answered with a bare pong that names the ping's msg_id. The skipped 4 bytes are the
            // constructor id.
            case ids::ping: {
                TlReader r(body);
                r.skip(4);
                out.append(pong(msg_id, r.read_int64()));
                return;
            }
            case ids::ping_delay_disconnect: {
                TlReader r(body);
                r.skip(4);
                out.append(rpc_result(msg_id, pong(msg_id, r.read_int64())));
                return;
            }
            case ids::get_future_salts: {
                // Answered on its own, not inside rpc_result, as Telegram does.
                TlReader r(body);
                r.skip(4);
                const qint32 num = r.read_int32();
                const qint64 now = _server->clock()->now_seconds();
                MtprotoServer::KeyState *state = _server->key_state(auth_key_id(_auth_key));
                _server->count_future_salt_request();
                out.append(future_salts(msg_id, now, _server->future_salts_of(*state, num, now)));
                return;
            }
            default:
                break;
        }
        // Whatever is not a service message handled above is taken for an API call; if it cannot
        // be parsed, _rpc() answers with error 400.
        _rpc(msg_id, seq_no, body, out);
    }

    // Order matters: the call is parsed, counted as received, offered to the scripted faults, then
    // checked for the methods the server answers itself, and last given to the world. A fault
    // therefore also applies to help.getConfig and upload.getFile.
    void _rpc(qint64 msg_id, qint32 seq_no, const QByteArray &body, QList<QByteArray> &out) {
        TlObject request;
        QString method;
        try {
            const TlObject outer = tl_parse_request(body);
            if (outer.is("invokeWithLayer") && outer.get_object("query").is("initConnection"))
                _server->note_connection_init(outer.get_object("query"));
            request = innermost(outer);
            method = QString::fromLatin1(request.name());
        } catch (const TlError &) {
            out.append(rpc_result(msg_id, rpc_error(400, QStringLiteral("INPUT_METHOD_INVALID"))));
            return;
        }
        // Counted under the inner method's name and before any fault, so spoiled calls are
        // included.
        _server->count_received(method);
        const std::optional<ServerFault> fault = _server->take_fault(method);
        if (fault) {
            switch (fault->kind) {
                case ServerFault::Kind::BadServerSalt: {
                    MtprotoServer::KeyState *state = _server->key_state(auth_key_id(_auth_key));
                    _server->count_bad_salt();
                    // Changing the salt makes the one the client holds outdated; the call is not
                    // run, and the client is expected to repeat it with the salt named here.
                    out.append(bad_server_salt(msg_id, seq_no, _server->change_salt(*state, _server->clock()->now_seconds())));
                    return;
                }
                case ServerFault::Kind::BadMsgTooLow: out.append(bad_msg_notification(msg_id, seq_no, 16)); return;
                case ServerFault::Kind::BadMsgTooHigh: out.append(bad_msg_notification(msg_id, seq_no, 17)); return;
                case ServerFault::Kind::BadSeqTooLow: out.append(bad_msg_notification(msg_id, seq_no, 32)); return;
                case ServerFault::Kind::BadSeqTooHigh: out.append(bad_msg_notification(msg_id, seq_no, 33)); return;
                case ServerFault::Kind::BadMsgOther: out.append(bad_msg_notification(msg_id, seq_no, 64)); return;
                case ServerFault::Kind::NewSession: {
                    MtprotoServer::KeyState *state = _server->key_state(auth_key_id(_auth_key));
                    // Every session of the key is forgotten but the current one is put back;
                    // without that the client's next message would be announced as a new session a
                    // second time.
                    state->sessions.clear();
                    state->sessions.append(_session_id);
                    out.append(new_session_created(msg_id, _server->random()->next_long(),
                                                   _server->current_salt(*state, _server->clock()->now_seconds())));
                    // Leaves the switch instead of returning: the call is still run, and its
                    // answer follows the notice.
                    break;
                }
                case ServerFault::Kind::RpcError:
                    out.append(rpc_result(msg_id, rpc_error(fault->error_code, fault->error_message)));
                    return;
                case ServerFault::Kind::LoseCall: {
                    QByteArray bool_true(4, '\0');
                    // boolTrue as TL writes it: the 4-byte constructor id in little-endian order.
                    qToLittleEndian<quint32>(0x997275b5u, bool_true.data());
                    out.append(rpc_result(msg_id, bool_true));
                    return;
                }
                case ServerFault::Kind::Transport404:
                case ServerFault::Kind::TransportError:
                    // Answers already gathered from earlier entries of the same container leave
                    // first, so only this call goes unanswered.
                    if (!out.isEmpty())
                        _send(out, true);
                    out.clear();
                    _transport_error(fault->kind == ServerFault::Kind::Transport404 ? -404 : fault->error_code);
                    return;
                case ServerFault::Kind::RpcErrorAfterRun:
                    // Telegram ran it and then failed to say so: the outcome is unknown to the client.
                    _answer(msg_id, body, request, method);
                    out.append(rpc_result(msg_id, rpc_error(fault->error_code, fault->error_message)));
                    return;
                case ServerFault::Kind::ResendRequest:
                    out.append(msg_resend_req({msg_id}));
                    return;
                case ServerFault::Kind::StateRequest: {
                    const QByteArray answer = _answer(msg_id, body, request, method);
                    if (!answer.isEmpty())
                        out.append(answer);
                    // Sent at once rather than at the end of the packet, so that `_last_sent`
                    // names the message carrying this answer. Clearing `out` afterwards keeps the
                    // caller from sending it twice.
                    _send(out, true);
                    out.clear();
                    // What became of what was just sent, of a message far above anything sent and of
                    // one from long before this session.
                    QList<qint64> asked = _last_sent;
                    // The upper 32 bits of a msg_id are seconds, so adding 100 << 32 moves 100
                    // seconds past the last id given out.
                    asked.append(_server->msg_ids().last() + (qint64(100) << 32));
                    // An id from 250 seconds ago; the low bit gives it the form of a server reply.
                    asked.append(((_server->clock()->now_seconds() - 250) << 32) | 1);
                    QPointer<ServerConnection> self(this);
                    // Runs from the event loop after the current packet is done. The list is
                    // captured by value, since `_last_sent` changes with each send.
                    QTimer::singleShot(0, this, [self, asked] {
                        if (!self || self->_closed)
                            return;
                        self->_send({msgs_state_req(asked)}, false);
                        self->_state_requests.insert(self->_server->msg_ids().last(), asked);
                    });
                    return;
                }
                case ServerFault::Kind::DropUnanswered:
                    // The call takes effect in the world and, for a sending method that did not
                    // fail, its answer is cached: the client's resend then gets that answer
                    // instead of a second message.
                    _answer(msg_id, body, request, method);
                    out.clear();
                    close();
                    return;
                case ServerFault::Kind::DelayAnswer: {
                    const QByteArray answer = _answer(msg_id, body, request, method);
                    if (answer.isEmpty())
                        return;
                    QPointer<ServerConnection> self(this);
                    // Only the answer's departure is delayed; the call has already run. The timer
                    // does nothing if the connection has closed in the meantime.
                    QTimer::singleShot(fault->delay_ms, this, [self, answer] {
                        if (self && !self->_closed)
                            self->_send({answer}, false);
                    });
                    return;
                }
            }
        }
        if (method == QLatin1String("help.getConfig")) {
            // The data-centre table is the server's to give: it knows its own port.
            out.append(rpc_result(msg_id, write_dc_config(_server->dc_config())));
            return;
        }
        if (method == QLatin1String("upload.getFile")) {
            // Files live on one data centre; the others send the client there.
            const int home = _server->file_home(request.get_object("location"));
            // A proxy client reaches the DC its opening named; the others the one this server plays.
            const int played = _proxied_dc != 0 ? _proxied_dc : _server->this_dc();
            // Home 0 means the location names no known data centre, and the call goes on to the
            // world. Otherwise, a file kept on DC 4 is served to a proxy client whose opening
            // named -10004, while a direct client of a server playing DC 2 gets FILE_MIGRATE_4.
            if (home != 0 && home != played) {
                out.append(rpc_result(msg_id, rpc_error(303, QStringLiteral("FILE_MIGRATE_%1").arg(home))));
                return;
            }
        }
        const QByteArray answer = _answer(msg_id, body, request, method);
        if (!answer.isEmpty())
            out.append(answer);
    }

    // Runs the call in the world (or takes the answer a resend already got); the rpc_result body, or
    // empty when the world keeps the call unanswered or dropped the connection.
    QByteArray _answer(qint64 msg_id, const QByteArray &body, const TlObject &request, const QString &method) {
        QByteArray fingerprint;
        if (is_sending_method(request.name())) {
            // Hashes the request without its wrappers, so a resend after a reconnect, now inside
            // initConnection, still matches. The key id keeps the answers of different keys apart.
            fingerprint = auth_key_id(_auth_key) + sha256({tl_serialize(request)});
            if (const std::optional<QByteArray> known = _server->cached_answer(fingerprint)) {
                _server->count_duplicate();
                return rpc_result(msg_id, *known);
            }
        }
        _server->count_executed(method);
        // The world receives the whole body, wrappers included, not the unwrapped request.
        const sim::SimReply reply = _server->world()->handle(_world_connection, body);
        switch (reply.kind) {
            case sim::SimReply::Kind::Drop:
                close();
                return {};
            case sim::SimReply::Kind::Hang:
                return {};
            case sim::SimReply::Kind::Answer:
                break;
        }
        // Errors are not cached, so a resend after a failure runs again. The answer is stored
        // unpacked and without a msg_id, because a resend needs its own in rpc_result.
        if (!fingerprint.isEmpty() && constructor_of(reply.bytes) != ids::rpc_error)
            _server->cache_answer(fingerprint, reply.bytes);
        const QByteArray result = reply.bytes.size() > kGzipAbove ? tl_gzip_pack(reply.bytes) : reply.bytes;
        return rpc_result(msg_id, result);
    }

    // Sends bodies (with the acknowledgements due) as one message or a container.
    void _send(QList<QByteArray> bodies, bool answering) {
        // Delayed and queued sends can arrive after the close, so the check is made here for all
        // callers.
        if (_closed)
            return;
        MtprotoServer::KeyState *state = _server->key_state(auth_key_id(_auth_key));
        if (!state)
            return;
        // Acknowledgements go in front as one body. A single rpc_result with acknowledgements due
        // therefore leaves as a container of two.
        if (!_acks.isEmpty()) {
            bodies.prepend(msgs_ack(_acks));
            _acks.clear();
        }
        if (bodies.isEmpty())
            return;
        const qint64 now = _server->clock()->now_ms();
        QList<InnerMessage> inner;
        _last_sent.clear();
        for (const QByteArray &body : bodies) {
            InnerMessage m;
            m.body = body;
            const bool reply = answering && (constructor_of(body) == ids::rpc_result || constructor_of(body) == ids::pong);
            // Server ids end in 1 (mod 4) for a reply to a client message and in 3 for anything
            // else, such as updates and acknowledgements.
            m.msg_id = _server->msg_ids().next(now, reply ? 1 : 3);
            m.seq_no = _seq.next(is_content_related(body));
            _last_sent.append(m.msg_id);
            inner.append(m);
        }
        Message message;
        message.salt = _server->current_salt(*state, now / 1000);
        message.session_id = _session_id;
        // A lone body goes out directly under its own id and seq_no, with no container around it.
        if (inner.size() == 1) {
            message.msg_id = inner.first().msg_id;
            message.seq_no = inner.first().seq_no;
            message.body = inner.first().body;
        } else {
            message.body = container(inner);
            // Drawn after the entries' ids, because a container's msg_id has to be higher than
            // those of the messages inside. The container is not content-related, so its seq_no is
            // taken with false.
            message.msg_id = _server->msg_ids().next(now, 3);
            message.seq_no = _seq.next(false);
        }
        _write_payload(seal(_auth_key, message, Direction::ServerToClient, *_server->random()));
    }

    MtprotoServer *_server;
    QTcpSocket *_socket;
    QByteArray _head;
    bool _detected = false;
    bool _closed = false;
    FrameCodec _codec;
    Obfuscation _ciphers;
    std::optional<ProxyIntake> _intake;  // on a port that serves as an MTProto proxy
    int _proxied_dc = 0;                 // the DC a proxy client's opening named
    std::unique_ptr<ServerHandshake> _handshake;
    QByteArray _auth_key;
    // Zero until the first encrypted message; push_update() discards updates until then.
    qint64 _session_id = 0;
    SeqNo _seq;
    QList<qint64> _acks;
    QList<qint64> _last_sent;                       // msg_ids of the messages of the last packet out
    QHash<qint64, QList<qint64>> _state_requests;   // msgs_state_req msg_id → the ids it asked about
    std::shared_ptr<ServerMailbox> _mailbox;
    int _world_connection = 0;
};

// Called by the world, possibly from another thread, so nothing is sent here: the update is copied
// into a queued call that runs on the connection's thread. Qt discards that call if the connection
// is destroyed first.
void ServerMailbox::deliver(const QByteArray &updates) {
    std::lock_guard lock(_mutex);
    if (ServerConnection *target = _target)
        QMetaObject::invokeMethod(target, [target, updates] { target->push_update(updates); }, Qt::QueuedConnection);
}

void ServerMailbox::drop(const QString &) {
    std::lock_guard lock(_mutex);
    if (ServerConnection *target = _target)
        QMetaObject::invokeMethod(target, [target] { target->close(); }, Qt::QueuedConnection);
}

// --- MtprotoServer -------------------------------------------------------------------------------------

MtprotoServer::MtprotoServer(std::shared_ptr<sim::SimWorld> world, std::shared_ptr<TelegramClock> clock,
                             QObject *parent)
    : QObject(parent), _world(std::move(world)), _random(secure_random()), _key(RsaKeyPair::generate(2048)) {
    // Reads the clock from `_world`, not from the parameter, which has already been moved from.
    _clock = clock ? std::move(clock) : _world->clock();
}

MtprotoServer::~MtprotoServer() {
    // Closes the connections while the world is still held. As children they are destroyed only
    // after this object's members are gone, and by then their own _detach() must find nothing left
    // to do.
    drop_connections();
}

void MtprotoServer::_on_new_connection() {
    // Several clients may be waiting at once, so the queue is emptied. Without a secret set, the
    // connection serves plain MTProto.
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        ++_accepted;
        _connections.append(QPointer<ServerConnection>(new ServerConnection(this, socket, _mtproxy_secret)));
    }
}

void MtprotoServer::_on_new_proxy_connection() {
    while (QTcpSocket *socket = _proxy_server->nextPendingConnection()) {
        ++_accepted;
        _connections.append(QPointer<ServerConnection>(new ServerConnection(this, socket, _proxy_port_secret)));
    }
}

bool MtprotoServer::note_hello(const QByteArray &client_random) {
    // One set serves both ports, so a hello seen on one is refused on the other too.
    if (_hellos.contains(client_random))
        return false;
    _hellos.insert(client_random);
    return true;
}

void MtprotoServer::hold_push(ServerConnection *connection, const QByteArray &updates) {
    // A weak pointer, since the connection may be gone by the time the pushes are released.
    _held.append({QPointer<ServerConnection>(connection), updates});
}

void MtprotoServer::release_pushes(const QList<int> &order) {
    // Moved out first, so indices refer to a list that cannot change during the sends. With A, B
    // and C held, the order {2, 0, 0} sends C, A, A and loses B; indices out of range and
    // connections already gone are skipped.
    const auto held = std::move(_held);
    _held.clear();
    for (int index : order)
        if (index >= 0 && index < held.size() && held[index].first)
            held[index].first->push_update(held[index].second, true);
}

void MtprotoServer::drop_connections() {
    // Works on a copy with the member already empty. Entries whose connection was destroyed
    // earlier are null and are passed over.
    const QList<QPointer<ServerConnection>> live = _connections;
    _connections.clear();
    for (const QPointer<ServerConnection> &c : live)
        if (c)
            c->close();
}

}  // namespace tg::mtproto
