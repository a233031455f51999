#pragma once

#include "telegram/clock.h"
#include "telegram/sim/sim_handlers.h"
#include "telegram/sim/sim_state.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tg::sim {

// Where the world sends a connection's updates; implemented by the simulated backend, which hands
// them to its own thread. Any thread.
class SimMailbox {
public:
    virtual ~SimMailbox() = default;
    virtual void deliver(const QByteArray &updates) = 0;
    virtual void drop(const QString &reason) = 0;
};

// A fault the world answers instead of the real answer.
struct SimFault {
    enum class Kind { RpcError, DropConnection, Timeout };
    Kind kind = Kind::RpcError;
    qint64 account = 0;  // 0: any account (and sessions not signed in)
    QString method;      // TL method name such as "messages.getHistory"; empty: any
    QString error;       // Telegram error name, e.g. "FLOOD_WAIT_30", "PEER_FLOOD"
    int code = 0;        // 0: the code Telegram uses for that name
    bool one_shot = true;

    static SimFault rpc(QString error, QString method = {}, qint64 account = 0, bool one_shot = true);
    static SimFault drop(QString method = {}, qint64 account = 0, bool one_shot = true);
    static SimFault timeout(QString method = {}, qint64 account = 0, bool one_shot = true);
};

struct SimRequestRecord {
    qint64 account = 0;
    QString method;
    TlObject request;
    qint64 at_ms = 0;
};

struct SimReply {
    enum class Kind { Answer, Drop, Hang };
    Kind kind = Kind::Answer;
    QByteArray bytes;
    std::chrono::milliseconds latency{0};
};

// The simulated Telegram network: one world shared by every client of the process. Any thread: every
// public member takes the world's lock, so the listener's thread and the GUI thread use it side by
// side. Updates go to every connected session of the account concerned, each on its own thread.
class SimWorld {
public:
    static constexpr int DC_ID = 2;
    static constexpr int PORT = 443;
    // The server address sandbox session files carry. The ".invalid" domain never resolves, so such a
    // file can never reach a real server by mistake.
    static QString server_address();

    explicit SimWorld(std::shared_ptr<TelegramClock> clock = system_clock(),
                      QByteArray secret = QByteArrayLiteral("tessaline-sim"));
    ~SimWorld();
    SimWorld(const SimWorld &) = delete;
    SimWorld &operator=(const SimWorld &) = delete;

    std::shared_ptr<TelegramClock> clock() const { return _clock; }

    // --- building and driving the world (tests, world files, sandbox tickers) ----------------------
    // Runs `change` under the lock with the clock's time set, then delivers the updates it caused.
    void mutate(const std::function<void(SimState &)> &change);
    // Reads under the lock.
    template <typename R>
    R inspect(const std::function<R(const SimState &)> &read) const {
        std::lock_guard lock(_mutex);
        return read(_state);
    }

    void add_user(const SimUser &user);
    void set_password(qint64 user_id, const QString &password, const QString &hint = {});
    void add_chat(const SimChat &chat);
    void add_channel(const SimChannel &channel);
    SimPosted post(qint64 sender, const PeerKey &target, const SimContent &content, qint64 date = 0);
    void read(qint64 reader, const PeerKey &peer, int max_id = 0);
    void typing(qint64 actor, const PeerKey &peer);
    void set_deactivated(qint64 user_id, bool deactivated);
    // Changes a user's presence and tells every account that has a private chat with the user.
    void set_status(qint64 user_id, const SimStatus &status);

    // The stable auth key of `user_id`'s sandbox session, authorised from now on.
    QByteArray authorize(qint64 user_id);
    // Signs every session of the account out (AUTH_KEY_UNREGISTERED from then on).
    void revoke_sessions(qint64 user_id);
    // Cuts every live connection of the account (0: all), as a network drop would.
    void drop_connections(qint64 account = 0);
    int connection_count(qint64 account) const;
    // Connections ever opened with the account's sessions, closed ones included (what the server
    // would count as handshakes).
    int connections_opened(qint64 account) const;

    // Sign-ins that outlive the process (sandbox mode): `listener` hears each new one as the SHA-256
    // of the session's key and the user; remember_sign_in() restores one heard in an earlier run, so
    // a session file signed in then is still signed in. The listener runs under the world's lock.
    void set_sign_in_listener(std::function<void(const QByteArray &key_digest, qint64 user_id)> listener);
    void remember_sign_in(const QByteArray &key_digest, qint64 user_id);

    // --- login ----------------------------------------------------------------------------------
    void set_login_code(const QString &code);
    void set_code_lifetime(int seconds);
    QString last_login_code(const QString &phone) const;

    // --- test controls ----------------------------------------------------------------------------
    void inject_fault(const SimFault &fault);
    void clear_faults();
    void set_latency(std::chrono::milliseconds latency);
    void set_account_latency(qint64 account, std::chrono::milliseconds latency);
    // How long opening a connection takes (on the world's clock); 0 by default.
    void set_connect_latency(std::chrono::milliseconds latency);
    std::chrono::milliseconds connect_latency() const;
    // The latest requests answered (at most the record limit, the oldest going first, so a world
    // that runs for a day does not keep every request it was sent); the counts cover every request
    // since the last clear_requests().
    static constexpr int kRequestRecordLimit = 4096;
    QList<SimRequestRecord> requests() const;
    int request_count(const QString &method, qint64 account = 0) const;
    void clear_requests();
    void set_request_record_limit(int limit);

    // --- the server side, used by the simulated backend -------------------------------------------
    struct Attached {
        int connection_id = 0;
        QByteArray auth_key;
    };
    // A connection with `auth_key`; an empty key gets a fresh (not signed in) one.
    Attached attach(const QByteArray &auth_key, std::shared_ptr<SimMailbox> mailbox);
    void detach(int connection_id);
    // Answers one serialised request of a connection.
    SimReply handle(int connection_id, const QByteArray &request);

private:
    struct Connection {
        QByteArray auth_key;
        std::shared_ptr<SimMailbox> mailbox;
    };
    qint64 _account_of(const QByteArray &auth_key) const;
    std::optional<SimFault> _take_fault(qint64 account, const QString &method);
    void _deliver_pushes(int exclude_connection);
    void _sync_time();

    std::shared_ptr<TelegramClock> _clock;
    mutable std::mutex _mutex;
    SimState _state;
    SimLogin _login;
    SimHandlerTable _handlers;
    std::map<int, Connection> _connections;
    int _next_connection = 1;
    QList<SimFault> _faults;
    std::deque<SimRequestRecord> _requests;
    int _request_record_limit = kRequestRecordLimit;
    std::map<std::pair<QString, qint64>, int> _request_counts;  // (method, account) → requests
    std::chrono::milliseconds _latency{0};
    std::map<qint64, std::chrono::milliseconds> _account_latency;
    std::chrono::milliseconds _connect_latency{0};
    std::map<qint64, int> _connections_opened;
};

}  // namespace tg::sim
