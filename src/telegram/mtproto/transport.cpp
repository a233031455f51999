#include "telegram/mtproto/transport.h"

#include "core/async/pending_result.h"
#include "core/async/timing.h"

#include <QDateTime>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QtEndian>

namespace tg::mtproto {

bool is_loopback_host(const QString &host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool loopback_only() {
    return qEnvironmentVariableIntValue("TESSALINE_LOOPBACK_ONLY") == 1;
}

// --- TransportConnection --------------------------------------------------------------------------

TransportConnection::TransportConnection(Options options, QObject *parent)
    : QObject(parent), _options(std::move(options)), _codec(_options.kind, _options.random) {}

TransportConnection::~TransportConnection() {
    close();
}

bool TransportConnection::is_open() const {
    return _open && _socket && _socket->state() == QAbstractSocket::ConnectedState;
}

QCoro::Task<void> TransportConnection::open(QString host, int port, std::chrono::milliseconds timeout,
                                            CancelToken token) {
    token.throw_if_cancelled();
    close();
    const bool through_mtproxy = _options.proxy && _options.proxy->kind == ProxySettings::Kind::MtProxy;
    if (through_mtproxy) {
        _mtproxy = MtproxySecret::from_bytes(_options.proxy->mtproxy_secret);
        if (!_mtproxy)
            throw TransportError(TransportError::Kind::ConnectFailed,
                                 QStringLiteral("Connection to the MTProto proxy failed: its secret is not valid"));
        // The proxy is the peer: the DC is named inside the opening.
        host = _options.proxy->host;
        port = _options.proxy->port;
    }
    if (loopback_only() && (!is_loopback_host(host) || (_options.proxy && !is_loopback_host(_options.proxy->host))))
        throw TransportError(TransportError::Kind::ConnectFailed,
                             QStringLiteral("Connection to %1:%2 refused: this run may only use loopback")
                                 .arg(host)
                                 .arg(port));
    auto *socket = new QTcpSocket(this);
    _socket = socket;
    if (_options.proxy && !through_mtproxy) {
        QNetworkProxy proxy(QNetworkProxy::Socks5Proxy, _options.proxy->host, quint16(_options.proxy->port),
                            _options.proxy->username.value_or(QString()), _options.proxy->password.value_or(QString()));
        // Remote resolution: the proxy looks the name up, so no DNS query leaves this machine.
        QNetworkProxy::Capabilities caps = proxy.capabilities();
        caps.setFlag(QNetworkProxy::HostNameLookupCapability, _options.proxy->remote_dns);
        proxy.setCapabilities(caps);
        socket->setProxy(proxy);
    } else {
        socket->setProxy(QNetworkProxy::NoProxy);
    }
    PendingResult<void> connected;
    const QMetaObject::Connection on_connected =
        QObject::connect(socket, &QTcpSocket::connected, socket, [connected] { connected.set_value(); });
    const QMetaObject::Connection on_error = QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [connected, socket, host, port] {
        connected.fail(TransportError(TransportError::Kind::ConnectFailed,
                                      QStringLiteral("Connection to %1:%2 failed: %3")
                                          .arg(host)
                                          .arg(port)
                                          .arg(socket->errorString())));
    });
    QPointer<TransportConnection> self(this);
    // One limit for the connection and, through a fake-TLS proxy, its hellos.
    async_detail::Deadline deadline(double(timeout.count()) / 1000.0, [self, connected, host, port] {
        const TransportError error(TransportError::Kind::TimedOut,
                                   QStringLiteral("Connection to %1:%2 timed out").arg(host).arg(port));
        connected.fail(error);
        if (self && self->_hello)
            self->_hello->fail(error);
    });
    socket->connectToHost(host, quint16(port));
    try {
        co_await connected.wait(token);
    } catch (...) {
        if (self)
            close();
        throw;
    }
    if (!self || _socket != socket)
        throw TransportError(TransportError::Kind::Closed, QStringLiteral("Connection closed while opening"));
    QObject::disconnect(on_connected);
    QObject::disconnect(on_error);
    QObject::connect(socket, &QTcpSocket::readyRead, this, &TransportConnection::_on_ready_read);
    QObject::connect(socket, &QTcpSocket::disconnected, this, &TransportConnection::_on_disconnected);
    QObject::connect(socket, &QTcpSocket::errorOccurred, this, &TransportConnection::_on_disconnected);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    TransportKind kind = _options.kind;
    if (_mtproxy && _mtproxy->mode() == MtproxySecret::Mode::Padded)
        kind = TransportKind::PaddedIntermediate;  // what a "dd" secret asks for
    _codec = FrameCodec(kind, _options.random);
    _ciphers = Obfuscation();
    _records.reset();
    _hello.reset();
    _hello_head.clear();
    _open = true;
    if (_mtproxy && _mtproxy->mode() == MtproxySecret::Mode::FakeTls) {
        const QByteArray hello = fake_tls::client_hello(_mtproxy->key(), _mtproxy->domain(),
                                                        QDateTime::currentSecsSinceEpoch(), *_options.random);
        _client_random = hello.mid(fake_tls::kRandomAt, fake_tls::kRandomSize);
        _hello = PendingResult<void>();
        const PendingResult<void> hello_done = *_hello;
        socket->write(hello);
        try {
            co_await hello_done.wait(token);
        } catch (...) {
            if (self)
                close();
            throw;
        }
        if (!self || _socket != socket)
            throw TransportError(TransportError::Kind::Closed, QStringLiteral("Connection closed while opening"));
        socket->write(fake_tls::change_cipher_spec());
        _records.emplace();
    }
    if (_mtproxy)
        _write(obfuscated_opening(kind, *_options.random, _ciphers, _mtproxy->key(), _options.proxy_dc_id));
    else if (_options.obfuscated)
        _write(obfuscated_opening(kind, *_options.random, _ciphers));
    else
        _write(_codec.header());
}

void TransportConnection::_write(const QByteArray &bytes) {
    _socket->write(_records ? fake_tls::RecordCodec::wrap(bytes) : bytes);
}

void TransportConnection::_take_server_hello(const QByteArray &bytes) {
    _hello_head += bytes;
    qsizetype used = 0;
    try {
        used = fake_tls::check_server_hello(_hello_head, _mtproxy->key(), _client_random);
    } catch (const TransportProtocolError &e) {
        const PendingResult<void> waiting = *_hello;
        _hello.reset();
        waiting.fail(TransportError(TransportError::Kind::ConnectFailed,
                                    QStringLiteral("Connection to the MTProto proxy failed: ") + e.text()));
        return;
    }
    if (used == 0)
        return;
    // Nothing may follow the hello before the client has spoken.
    const PendingResult<void> waiting = *_hello;
    _hello.reset();
    _hello_head.clear();
    waiting.set_value();
}

void TransportConnection::send(QByteArrayView payload) {
    if (!is_open())
        return;
    QByteArray frame = _codec.encode(payload);
    if (_ciphers.outgoing)
        frame = _ciphers.outgoing->apply(frame);
    _write(frame);
}

void TransportConnection::close() {
    _open = false;
    if (_hello) {
        const PendingResult<void> waiting = *_hello;
        _hello.reset();
        waiting.fail(TransportError(TransportError::Kind::Closed,
                                    QStringLiteral("Connection closed by the MTProto proxy during its hello")));
    }
    if (QTcpSocket *socket = _socket) {
        _socket = nullptr;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

void TransportConnection::_on_ready_read() {
    if (!_socket)
        return;
    QByteArray bytes = _socket->readAll();
    if (qEnvironmentVariableIntValue("TESSALINE_MTPROTO_TRACE") == 1)
        qInfo("mtproto transport: read %d bytes", int(bytes.size()));
    if (_hello) {
        _take_server_hello(bytes);
        return;
    }
    QList<QByteArray> packets;
    try {
        if (_records)
            bytes = _records->feed(bytes);
        if (_ciphers.incoming)
            bytes = _ciphers.incoming->apply(bytes);
        packets = _codec.feed(bytes);
    } catch (const TransportProtocolError &e) {
        close();
        Q_EMIT closed(e.text());
        return;
    }
    QPointer<TransportConnection> self(this);
    for (const QByteArray &payload : packets) {
        if (!self || !_open)
            return;
        if (const std::optional<int> code = transport_error_code(payload))
            Q_EMIT transport_error(*code);
        else
            Q_EMIT packet_received(payload);
    }
}

void TransportConnection::_on_disconnected() {
    // Both disconnected and errorOccurred lead here. The first of them clears _open through
    // close(), so closed() goes out once.
    if (!_open)
        return;
    // Read before close(), which sets _socket to null.
    const QString reason = _socket ? _socket->errorString() : QString();
    close();
    Q_EMIT closed(QStringLiteral("Connection closed by the server: ") + reason);
}

}  // namespace tg::mtproto
