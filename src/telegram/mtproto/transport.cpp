#include "telegram/mtproto/transport.h"

#include "core/async/pending_result.h"
#include "core/async/timing.h"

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
    if (loopback_only() && (!is_loopback_host(host) || (_options.proxy && !is_loopback_host(_options.proxy->host))))
        throw TransportError(TransportError::Kind::ConnectFailed,
                             QStringLiteral("Connection to %1:%2 refused: this run may only use loopback")
                                 .arg(host)
                                 .arg(port));
    auto *socket = new QTcpSocket(this);
    _socket = socket;
    if (_options.proxy) {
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
    async_detail::Deadline deadline(double(timeout.count()) / 1000.0, [connected, host, port] {
        connected.fail(TransportError(TransportError::Kind::TimedOut,
                                      QStringLiteral("Connection to %1:%2 timed out").arg(host).arg(port)));
    });
    socket->connectToHost(host, quint16(port));
    QPointer<TransportConnection> self(this);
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
    _codec = FrameCodec(_options.kind, _options.random);
    _ciphers = Obfuscation();
    if (_options.obfuscated)
        socket->write(obfuscated_opening(_options.kind, *_options.random, _ciphers));
    else
        socket->write(_codec.header());
    _open = true;
}

void TransportConnection::send(QByteArrayView payload) {
    if (!is_open())
        return;
    QByteArray frame = _codec.encode(payload);
    if (_ciphers.outgoing)
        frame = _ciphers.outgoing->apply(frame);
    _socket->write(frame);
}

void TransportConnection::close() {
    _open = false;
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
    if (_ciphers.incoming)
        bytes = _ciphers.incoming->apply(bytes);
    QList<QByteArray> packets;
    try {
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
    if (!_open)
        return;
    const QString reason = _socket ? _socket->errorString() : QString();
    close();
    Q_EMIT closed(QStringLiteral("Connection closed by the server: ") + reason);
}

}  // namespace tg::mtproto
