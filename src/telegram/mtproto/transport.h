#pragma once

#include "telegram/backend.h"
#include "telegram/mtproto/crypto.h"
#include "telegram/mtproto/framing.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include <chrono>
#include <memory>
#include <optional>

// A socket that speaks MTProto's TCP transports (framing.h).
namespace tg::mtproto {

// True when `host` is a loopback address (127.0.0.0/8, ::1 or "localhost").
bool is_loopback_host(const QString &host);
// True when the process may only connect to loopback (tests set TESSALINE_LOOPBACK_ONLY=1).
bool loopback_only();

// One client connection: a TCP socket (through a SOCKS5 proxy when given), the transport framing and
// optionally obfuscation. Lives on its creator's thread.
class TransportConnection : public QObject {
    Q_OBJECT
public:
    struct Options {
        TransportKind kind = TransportKind::Intermediate;
        bool obfuscated = false;
        std::optional<ProxySettings> proxy;
        std::shared_ptr<RandomSource> random = secure_random();
    };

    explicit TransportConnection(Options options, QObject *parent = nullptr);
    ~TransportConnection() override;

    // Connects and sends the opening. Throws TransportError (ConnectFailed) on failure or after
    // `timeout`, CancelledError when `token` is cancelled.
    QCoro::Task<void> open(QString host, int port, std::chrono::milliseconds timeout, CancelToken token);
    bool is_open() const;
    void send(QByteArrayView payload);
    // Closes without signalling closed().
    void close();

Q_SIGNALS:
    void packet_received(const QByteArray &payload);
    void transport_error(int code);
    // The peer or the network ended the connection, or the stream broke.
    void closed(const QString &reason);

private:
    void _on_ready_read();
    void _on_disconnected();

    Options _options;
    QPointer<QTcpSocket> _socket;
    FrameCodec _codec;
    Obfuscation _ciphers;
    bool _open = false;
};

}  // namespace tg::mtproto
