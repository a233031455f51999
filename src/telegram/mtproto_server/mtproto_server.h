#pragma once

#include "telegram/clock.h"
#include "telegram/dc_config.h"
#include "telegram/mtproto/crypto.h"
#include "telegram/mtproto/message.h"
#include "telegram/mtproto/mtproxy_secret.h"
#include "telegram/mtproto/salts.h"
#include "telegram/tl/tl_object.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class QTcpServer;

namespace tg::sim {
class SimWorld;
}

// The server side of MTProto 2.0 on a loopback port, answering API calls from a simulated world: the
// same world files and client code paths, over the real wire. For tests, the wire sandbox and the
// tessaline-mtproto-server tool; it listens on loopback only.
namespace tg::mtproto {

// The method name under which faults of the key exchange are given (played on its first request).
inline constexpr const char *kKeyExchange = "req_pq_multi";

// A fault the server plays on the next API call (of `method` when given), once or `repeat` times.
struct ServerFault {
    enum class Kind {
        BadServerSalt,       // the salt changes; the call is refused with bad_server_salt
        BadMsgTooLow,        // bad_msg_notification 16
        BadMsgTooHigh,       // 17
        BadSeqTooLow,        // 32
        BadSeqTooHigh,       // 33
        BadMsgOther,         // 64 (invalid container): not mendable, the call fails
        NewSession,          // the server forgets the session first (new_session_created)
        Transport404,        // transport error -404 and the connection closes, call unanswered
        DropUnanswered,      // the call runs, then the connection drops before the answer leaves
        DelayAnswer,         // the answer leaves after delay_ms
        RpcError,            // the call is answered with rpc_error(error_code, error_message)
        LoseCall,            // the call is answered boolTrue but never reaches the world (a lost file part)
        TransportError,      // transport error `error_code` (-404, -429, -444) and the connection closes
        RpcErrorAfterRun,    // the call runs, then is answered rpc_error(error_code, error_message)
        StateRequest,        // the call is answered, then msgs_state_req asks what became of the answer
        ResendRequest,       // the call is not run: msg_resend_req asks the client to send it again
    };
    Kind kind = Kind::BadServerSalt;
    QString method;
    int delay_ms = 0;
    int error_code = 0;
    QString error_message;
    int repeat = 1;  // calls it spoils; 0: every one, for good
};

class ServerConnection;

class MtprotoServer : public QObject {
    Q_OBJECT
public:
    // `clock`: where server_time and msg_ids come from; null: the world's clock.
    explicit MtprotoServer(std::shared_ptr<sim::SimWorld> world, std::shared_ptr<TelegramClock> clock = nullptr,
                           QObject *parent = nullptr);
    ~MtprotoServer() override;

    // Listens on a loopback address (port 0: any free port). Anything but loopback is refused.
    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    QString error_text() const { return _error; }
    quint16 port() const;

    // The port of listen() serves as an MTProto proxy with this secret: only clients that know it get
    // through (see ProxyIntake). Before listen().
    void set_mtproxy_secret(std::optional<MtproxySecret> secret) { _mtproxy_secret = std::move(secret); }
    // A second loopback port that serves as an MTProto proxy with `secret`, beside the plain one.
    bool listen_mtproxy(const MtproxySecret &secret, const QHostAddress &address = QHostAddress::LocalHost,
                        quint16 port = 0);
    quint16 mtproxy_port() const;

    const RsaKeyPair &key() const { return _key; }
    QByteArray public_pem() const { return _key.public_pem(); }

    // An auth key made elsewhere (the world's own session keys) that clients may use at once.
    void register_auth_key(const QByteArray &auth_key);
    // Makes the world's key of `user_id` known and signed in; the key.
    QByteArray authorize(qint64 user_id);

    void add_fault(const ServerFault &fault);
    // The data centre this server plays and the table help.getConfig answers with. Until a table is
    // given: this server as DC `this_dc` over IPv4 and IPv6, and as the media-only DC 4 and DC 1.
    void set_dc_table(int this_dc, const QList<DcOption> &table);
    DcConfig dc_config() const;
    int this_dc() const { return _this_dc; }
    // The data centre the world keeps the file an InputFileLocation names on; 0 when it names none.
    // upload.getFile for a file kept elsewhere is answered FILE_MIGRATE_X, as Telegram does.
    int file_home(const TlObject &location) const;
    // Salts change every `seconds` of server time; the previous one is accepted for as long again.
    void set_salt_window(qint64 seconds) { _salt_window = seconds; }
    qint64 salt_window() const { return _salt_window; }
    // get_future_salts answers with at most this many (Telegram: 64).
    void set_max_future_salts(int count) { _max_future_salts = count; }
    // Closes every live connection, unanswered calls and all.
    void drop_connections();
    // Scripted update streams: while holding, the world's pushes wait here instead of going out;
    // release_pushes() sends the held ones (numbered from 0 in order of arrival) in the order given:
    // an index named twice arrives twice, one left out never arrives. Held pushes are then forgotten.
    void hold_pushes(bool on) { _holding = on; }
    int held_pushes() const { return int(_held.size()); }
    void release_pushes(const QList<int> &order);
    bool holding_pushes() const { return _holding; }
    void hold_push(ServerConnection *connection, const QByteArray &updates);

    // --- observations for tests ---------------------------------------------------------------------
    int handshakes_completed() const { return _handshakes; }
    int connections_accepted() const { return _accepted; }
    // API calls the world executed for `method` (resends answered from the duplicate cache excluded).
    int executed(const QString &method) const { return _executed.value(method); }
    int duplicates_answered() const { return _duplicates; }
    // API calls that arrived for `method`, answered or not (faults and resends included).
    int received(const QString &method) const { return _received.value(method); }
    int bad_salts_sent() const { return _bad_salts; }
    int future_salt_requests() const { return _future_salt_requests; }
    // msgs_state_info answers the clients sent: the asked ids and the state byte of each.
    QList<QPair<QList<qint64>, QByteArray>> state_answers() const { return _state_answers; }
    // Messages whose msg_id was not above the one before it in the same session.
    int ids_out_of_order() const { return _ids_out_of_order; }
    // The initConnection of every connection's first request, in order of arrival.
    QList<TlObject> connection_inits() const { return _inits; }
    // The DC ids proxy clients named in their openings, in order; and the proxy clients refused.
    QList<int> proxy_dc_ids() const { return _proxy_dc_ids; }
    int proxy_refusals() const { return _proxy_refusals; }

    // --- used by the connections --------------------------------------------------------------------
    struct KeyState {
        QByteArray auth_key;
        QMap<qint64, qint64> salts;  // salt window (server seconds / salt_window) → salt
        QList<qint64> sessions;
    };
    // The salt of the window `now` falls in (made on first use), and whether `salt` may be used now
    // (this window's or the previous one's). `now` in server seconds.
    qint64 current_salt(KeyState &state, qint64 now);
    bool accepts_salt(KeyState &state, qint64 salt, qint64 now);
    // Replaces the current window's salt (a scripted bad_server_salt); the new salt.
    qint64 change_salt(KeyState &state, qint64 now);
    QList<FutureSalt> future_salts_of(KeyState &state, int num, qint64 now);
    KeyState *key_state(const QByteArray &key_id);
    void add_key(const QByteArray &auth_key, qint64 salt);
    std::shared_ptr<sim::SimWorld> world() const { return _world; }
    std::shared_ptr<TelegramClock> clock() const { return _clock; }
    std::shared_ptr<RandomSource> random() const { return _random; }
    // The fault to play for this call, if any (taken).
    std::optional<ServerFault> take_fault(const QString &method);
    void count_handshake() { ++_handshakes; }
    // msg_ids of everything the server sends: one generator for all connections, so that a session
    // that moves to a new connection within the same millisecond never sees an id twice.
    MsgIdGenerator &msg_ids() { return _msg_ids; }
    void count_executed(const QString &method) { _executed[method] += 1; }
    // Answers already given to sending calls, by key id and request bytes: a resent message returns
    // its first answer instead of being sent twice.
    std::optional<QByteArray> cached_answer(const QByteArray &fingerprint) const;
    void cache_answer(const QByteArray &fingerprint, const QByteArray &answer);
    void count_duplicate() { ++_duplicates; }
    void count_received(const QString &method) { _received[method] += 1; }
    void count_bad_salt() { ++_bad_salts; }
    void count_future_salt_request() { ++_future_salt_requests; }
    void note_connection_init(const TlObject &init) { _inits.append(init); }
    void note_state_answer(const QList<qint64> &asked, const QByteArray &info) { _state_answers.append({asked, info}); }
    void note_client_msg_id(qint64 session_id, qint64 msg_id);
    void note_proxy_dc(int dc_id) { _proxy_dc_ids.append(dc_id); }
    void count_proxy_refusal() { ++_proxy_refusals; }
    // True the first time a fake-TLS hello's random comes (a replayed hello is refused).
    bool note_hello(const QByteArray &client_random);

private:
    void _on_new_connection();
    void _on_new_proxy_connection();

    std::shared_ptr<sim::SimWorld> _world;
    std::shared_ptr<TelegramClock> _clock;
    std::shared_ptr<RandomSource> _random;
    RsaKeyPair _key;
    QTcpServer *_server = nullptr;
    std::optional<MtproxySecret> _mtproxy_secret;
    QTcpServer *_proxy_server = nullptr;
    std::optional<MtproxySecret> _proxy_port_secret;
    QSet<QByteArray> _hellos;
    QList<int> _proxy_dc_ids;
    int _proxy_refusals = 0;
    QString _error;
    QHash<QByteArray, KeyState> _keys;
    QList<ServerFault> _faults;
    QList<QPointer<ServerConnection>> _connections;
    QHash<QByteArray, QByteArray> _answers;
    QHash<QString, int> _executed;
    QHash<QString, int> _received;
    QList<TlObject> _inits;
    QList<QPair<QList<qint64>, QByteArray>> _state_answers;
    int _ids_out_of_order = 0;
    MsgIdGenerator _msg_ids;
    QHash<qint64, qint64> _last_client_ids;  // session → the latest msg_id of a client message
    std::optional<QList<DcOption>> _dc_table;
    bool _holding = false;
    QList<QPair<QPointer<ServerConnection>, QByteArray>> _held;
    int _this_dc = 2;
    qint64 _salt_window = 1800;
    int _max_future_salts = 64;
    int _bad_salts = 0;
    int _future_salt_requests = 0;
    int _handshakes = 0;
    int _accepted = 0;
    int _duplicates = 0;
};

}  // namespace tg::mtproto
