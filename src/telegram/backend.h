#pragma once

#include "core/app_error.h"
#include "core/async/cancel_token.h"
#include "telegram/dc_config.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tg {

class TelegramClock;

// A proxy as the client takes it: SOCKS5, or an MTProto proxy (MTProxy) that the client reaches
// directly with its secret. HTTP proxies never reach a client.
struct ProxySettings {
    enum class Kind { Socks5, MtProxy };
    Kind kind = Kind::Socks5;
    QString host;
    int port = 0;
    bool remote_dns = true;
    std::optional<QString> username;
    std::optional<QString> password;
    // MtProxy: the secret as its link carried it (mode prefix, key, domain). A credential: never logged.
    QByteArray mtproxy_secret;
};

// Where a session connects and with which key: the home data centre row of the session file.
struct BackendEndpoint {
    int dc_id = 2;
    bool media_only = false;  // a file connection to a media-only address (told to an MTProto proxy)
    QString server_address;
    int port = 443;
    QByteArray auth_key;  // empty: none yet, the backend makes one
};

// Raised by a backend when the transport fails (no connection, dropped connection, no answer in
// time). The texts carry "connection ... closed" or "timed out" so the operator-text rules see them.
class TransportError : public AppError {
public:
    enum class Kind { ConnectFailed, Closed, TimedOut };
    TransportError(Kind kind, const QString &text) : AppError(text), _kind(kind) {}
    Kind kind() const { return _kind; }

private:
    Kind _kind;
};

// One connection to Telegram (real transport or the simulated network) under one client. Lives on the
// client's thread and is used only there; requests and answers cross it as TL bytes.
//
// invoke() may run concurrently (several requests in flight). An RPC error comes back as the bytes of
// an rpc_error object; transport failures are thrown as TransportError. Updates arrive through
// update_received as the bytes of an Updates object; connection_lost reports a drop that no call
// caused.
class TelegramBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~TelegramBackend() override = default;

    // Connects to `endpoint`; the answer is the auth key in use (a new one when the endpoint had none).
    virtual QCoro::Task<QByteArray> connect_to(BackendEndpoint endpoint, CancelToken token) = 0;
    virtual QCoro::Task<void> disconnect_from() = 0;
    virtual bool is_connected() const = 0;
    virtual QCoro::Task<QByteArray> invoke(QByteArray request, CancelToken token) = 0;

    // The endpoint a session without a stored one connects to.
    virtual BackendEndpoint default_endpoint() const = 0;
    // Where data centre `dc_id` is reached when neither the session file nor a configuration names
    // an address (the built-in table of the real transport).
    virtual BackendEndpoint endpoint_for(int dc_id) const {
        BackendEndpoint endpoint = default_endpoint();
        endpoint.dc_id = dc_id;
        return endpoint;
    }
    // The data-centre table the server gave the current connection, once it came; backends without
    // one (the simulation) have none.
    virtual std::optional<DcConfig> dc_config() const { return std::nullopt; }
    // True when the backend opens every connection with invokeWithLayer(initConnection(...)) itself;
    // otherwise the client wraps its first request of each connection.
    virtual bool introduces_connections() const { return false; }

Q_SIGNALS:
    void update_received(const QByteArray &updates);
    void connection_lost(const QString &reason);
    // The server refused the connection for good with a transport error, told before the loss:
    // -404 on an established key (Telegram dropped the key: the session is signed out), -444 (the
    // data centre is not this one).
    void refused(int transport_code);
    // The connection was opened again, or the server began a new session: updates pushed meanwhile
    // may be lost, and the client asks for what it missed.
    void session_renewed();
};

// Makes the backend of one new client; `parent` is the client (same thread).
using BackendFactory = std::function<TelegramBackend *(QObject *parent)>;

// The factory used by clients whose settings name none: the simulated network when the program runs
// in sandbox mode, else the network transport. Any thread; set once at start-up.
BackendFactory default_backend_factory();
void set_default_backend_factory(BackendFactory factory);

}  // namespace tg
