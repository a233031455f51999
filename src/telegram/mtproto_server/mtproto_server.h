#pragma once

#include "telegram/clock.h"
#include "telegram/mtproto/crypto.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QTcpServer;

namespace tg::sim {
class SimWorld;
}

// The server side of MTProto 2.0 on a loopback port, answering API calls from a simulated world: the
// same world files and client code paths, over the real wire. For tests, the wire sandbox and the
// tessaline-mtproto-server tool; it listens on loopback only.
namespace tg::mtproto {

// A fault the server plays once, on the next API call (of `method` when given).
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
    };
    Kind kind = Kind::BadServerSalt;
    QString method;
    int delay_ms = 0;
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

    const RsaKeyPair &key() const { return _key; }
    QByteArray public_pem() const { return _key.public_pem(); }

    // An auth key made elsewhere (the world's own session keys) that clients may use at once.
    void register_auth_key(const QByteArray &auth_key);
    // Makes the world's key of `user_id` known and signed in; the key.
    QByteArray authorize(qint64 user_id);

    void add_fault(const ServerFault &fault);
    // Closes every live connection, unanswered calls and all.
    void drop_connections();

    // --- observations for tests ---------------------------------------------------------------------
    int handshakes_completed() const { return _handshakes; }
    int connections_accepted() const { return _accepted; }
    // API calls the world executed for `method` (resends answered from the duplicate cache excluded).
    int executed(const QString &method) const { return _executed.value(method); }
    int duplicates_answered() const { return _duplicates; }

    // --- used by the connections --------------------------------------------------------------------
    struct KeyState {
        QByteArray auth_key;
        qint64 salt = 0;
        QList<qint64> sessions;
    };
    KeyState *key_state(const QByteArray &key_id);
    void add_key(const QByteArray &auth_key, qint64 salt);
    std::shared_ptr<sim::SimWorld> world() const { return _world; }
    std::shared_ptr<TelegramClock> clock() const { return _clock; }
    std::shared_ptr<RandomSource> random() const { return _random; }
    // The fault to play for this call, if any (taken).
    std::optional<ServerFault> take_fault(const QString &method);
    void count_handshake() { ++_handshakes; }
    void count_executed(const QString &method) { _executed[method] += 1; }
    // Answers already given to sending calls, by key id and request bytes: a resent message returns
    // its first answer instead of being sent twice.
    std::optional<QByteArray> cached_answer(const QByteArray &fingerprint) const;
    void cache_answer(const QByteArray &fingerprint, const QByteArray &answer);
    void count_duplicate() { ++_duplicates; }

private:
    void _on_new_connection();

    std::shared_ptr<sim::SimWorld> _world;
    std::shared_ptr<TelegramClock> _clock;
    std::shared_ptr<RandomSource> _random;
    RsaKeyPair _key;
    QTcpServer *_server = nullptr;
    QString _error;
    QHash<QByteArray, KeyState> _keys;
    QList<ServerFault> _faults;
    QList<QPointer<ServerConnection>> _connections;
    QHash<QByteArray, QByteArray> _answers;
    QHash<QString, int> _executed;
    int _handshakes = 0;
    int _accepted = 0;
    int _duplicates = 0;
};

}  // namespace tg::mtproto
