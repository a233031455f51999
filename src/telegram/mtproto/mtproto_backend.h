#pragma once

#include "core/async/pending_result.h"
#include "telegram/backend.h"
#include "telegram/clock.h"
#include "telegram/dc_config.h"
#include "telegram/mtproto/connection_gate.h"
#include "telegram/mtproto/crypto.h"
#include "telegram/mtproto/handshake.h"
#include "telegram/mtproto/message.h"
#include "telegram/mtproto/reconnect_backoff.h"
#include "telegram/mtproto/salts.h"
#include "telegram/mtproto/transport.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

namespace tg::mtproto {

// A call failed inside MTProto itself (a bad_msg_notification code that cannot be mended, a server
// that forgot our key): not a transport failure, so the caller does not repeat it blindly.
class MtprotoError : public AppError {
public:
    using AppError::AppError;
};

struct MtprotoSettings {
    TransportKind transport = TransportKind::Intermediate;
    bool obfuscated = false;
    std::optional<ProxySettings> proxy;
    // Telegram's test servers: DC ids told to an MTProto proxy are 10000 higher.
    bool test_servers = false;
    // Keys trusted for the key exchange: Telegram's own unless turned off, plus any extra ones (the
    // local server's, in tests and the wire sandbox).
    bool trust_telegram_keys = true;
    QList<RsaPublicKey> extra_keys;
    std::shared_ptr<RandomSource> random;      // null: OpenSSL's
    std::shared_ptr<TelegramClock> clock;      // null: the system clock
    // Every connection goes here whatever the session file says (the wire sandbox).
    std::optional<BackendEndpoint> endpoint_override;
    std::chrono::milliseconds connect_timeout{10000};
    // Reconnection after a drop: attempts, then the pause before each connection that follows one
    // without an answer (doubling up to the cap, with jitter), and the least pause after -429.
    int reconnect_attempts = 5;
    std::chrono::milliseconds reconnect_delay{300};
    std::chrono::milliseconds reconnect_cap{120000};
    std::chrono::milliseconds flood_delay{15000};
    // Where every new connection waits its turn; null: the process's gate.
    std::shared_ptr<ConnectionGate> gate;
    std::chrono::milliseconds ping_interval{60000};
    // Acknowledgements wait this long for a message to ride along with.
    std::chrono::milliseconds ack_delay{200};
    // The first message of every connection: invokeWithLayer(initConnection(..., help.getConfig)),
    // serialized. The client factory builds it from the client's settings; empty: built with api id 0.
    QByteArray first_request;
    // Future salts asked for at a time.
    int future_salts_wanted = 32;
};

// Telegram's production address of `dc_id` (IPv4, port 443) from the built-in table; DC 2 for an id
// the table does not know.
BackendEndpoint production_endpoint(int dc_id = 2);

// The real transport: one MTProto 2.0 connection per client, behind the backend seam. Requests are
// sent as they come (several in flight, batched into containers), answers matched by msg_id. A
// dropped connection is reopened with backoff and the calls still unanswered are sent again with the
// same bytes (so a message keeps its random_id and a resend is never a second message).
class MtprotoBackend : public TelegramBackend {
    Q_OBJECT
public:
    explicit MtprotoBackend(MtprotoSettings settings, QObject *parent = nullptr);
    ~MtprotoBackend() override;

    QCoro::Task<QByteArray> connect_to(BackendEndpoint endpoint, CancelToken token) override;
    QCoro::Task<void> disconnect_from() override;
    bool is_connected() const override { return _connected; }
    QCoro::Task<QByteArray> invoke(QByteArray request, CancelToken token) override;
    BackendEndpoint default_endpoint() const override;
    BackendEndpoint endpoint_for(int dc_id) const override;
    bool introduces_connections() const override { return true; }

    // For tests and diagnostics.
    qint64 server_salt() const { return _salt; }
    qint64 time_offset_ms() const { return _time_offset_ms; }
    qint64 session_id() const { return _session_id; }
    int reconnect_count() const { return _reconnects; }
    const std::shared_ptr<ConnectionGate> &gate() const { return _gate; }
    const ReconnectBackoff &backoff() const { return _backoff; }
    // The data-centre table of the latest connection (its help.getConfig answer), once it came.
    std::optional<DcConfig> dc_config() const override { return _dc_config; }
    const SaltSchedule &future_salts() const { return _salts; }

private:
    struct Call {
        QByteArray body;
        PendingResult<QByteArray> result;
        qint64 msg_id = 0;
        // Calls of the backend's own that nobody awaits: the connection's first request (its answer
        // is the DC table), future salts, pings.
        enum class Role { Api, Config, Salts, Ping };
        Role role = Role::Api;
    };
    struct Outgoing {
        QByteArray body;
        std::shared_ptr<Call> call;
    };

    QCoro::Task<void> _open(BackendEndpoint target, CancelToken token);
    QCoro::Task<AuthKeyResult> _handshake(int dc_id, CancelToken token);
    QCoro::Task<void> _reconnect(QString reason);
    QList<RsaPublicKey> _trusted_keys() const;

    void _queue(Outgoing out);
    void _schedule_flush();
    void _flush();
    qint64 _next_msg_id();
    void _queue_first_request();
    void _maybe_ask_salts();
    qint64 _server_now() const;
    void _take_salts(const QByteArray &body);
    void _take_config(const QByteArray &answer);
    void _resend(qint64 msg_id);
    void _fail_all(const std::exception_ptr &error);
    void _answer_all(const QByteArray &answer);
    void _refuse(int code, const std::exception_ptr &error);
    void _answer_state_request(qint64 msg_id, const QByteArray &body);
    void _renew_session();
    void _close_transport();

    void _on_packet(const QByteArray &payload);
    void _on_transport_error(int code);
    void _on_closed(const QString &reason);
    // Acknowledgement, replay and time checks, then _dispatch.
    void _handle(qint64 msg_id, qint32 seq_no, const QByteArray &body, int depth);
    void _dispatch(qint64 msg_id, const QByteArray &body, int depth);
    void _send_ping();

    MtprotoSettings _settings;
    std::shared_ptr<RandomSource> _random;
    std::shared_ptr<TelegramClock> _clock;
    std::shared_ptr<ConnectionGate> _gate;
    ReconnectBackoff _backoff;
    QPointer<TransportConnection> _transport;
    BackendEndpoint _target;
    QByteArray _auth_key;
    qint64 _salt = 0;
    qint64 _session_id = 0;
    qint64 _time_offset_ms = 0;
    MsgIdGenerator _msg_ids;
    SeqNo _seq;
    bool _connected = false;       // logically connected (also while reopening after a drop)
    bool _closing = false;
    bool _reconnecting = false;
    bool _flush_scheduled = false;
    bool _valid_since_open = false;
    int _errors_404 = 0;
    int _reconnects = 0;
    QByteArray _first_request;     // invokeWithLayer(initConnection(..., help.getConfig))
    std::optional<DcConfig> _dc_config;
    SaltSchedule _salts;
    bool _salts_asked = false;
    bool _init_pending = false;    // the connection's first request is not answered yet
    std::deque<Outgoing> _outbox;
    QHash<qint64, std::shared_ptr<Call>> _pending;     // msg_id → call awaiting its answer
    QHash<qint64, QList<qint64>> _containers;          // container msg_id → its messages
    QList<qint64> _acks;
    QSet<qint64> _seen;
    std::deque<qint64> _seen_order;
    // Packets of the key exchange, handed to _handshake.
    std::deque<QByteArray> _plain_inbox;
    std::optional<PendingResult<void>> _plain_waiter;
    QTimer _ack_timer;
    QTimer _ping_timer;
    CancelToken _life;
};

// A factory for clients that use the real transport with these settings.
BackendFactory mtproto_backend_factory(MtprotoSettings settings);

// The settings the process's real-transport clients start from (Telegram's own; the wire sandbox
// sets its local server's), for connections made outside a client such as a proxy's test. Any
// thread.
MtprotoSettings process_mtproto_settings();
void set_process_mtproto_settings(MtprotoSettings settings);

}  // namespace tg::mtproto
