#pragma once

#include "core/async/pending_result.h"
#include "telegram/backend.h"
#include "telegram/mtproto/crypto.h"
#include "telegram/mtproto/fake_tls.h"
#include "telegram/mtproto/framing.h"
#include "telegram/mtproto/mtproxy_secret.h"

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
// optionally obfuscation. With an MTProto proxy the socket goes to the proxy instead, the opening is
// keyed with its secret and names the DC, and an "ee" secret wraps it all in fake TLS. Lives on its
// creator's thread.
class TransportConnection : public QObject {
    Q_OBJECT
public:
    struct Options {
        TransportKind kind = TransportKind::Intermediate;
        bool obfuscated = false;
        std::optional<ProxySettings> proxy;
        std::shared_ptr<RandomSource> random = secure_random();
        // The DC an MTProto proxy forwards to: negative for a media-only address, +10000 on test servers.
        int proxy_dc_id = 2;
    };

    explicit TransportConnection(Options options, QObject *parent = nullptr);
    ~TransportConnection() override;

    // Connects and sends the opening (after the fake-TLS hellos when the proxy wants them). Throws
    // TransportError (ConnectFailed) on failure or after `timeout`, CancelledError when `token` is
    // cancelled.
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
    void _write(const QByteArray &bytes);
    // Fake TLS: the bytes before the proxy's hello was checked; fails `_hello` when it is wrong.
    void _take_server_hello(const QByteArray &bytes);

    Options _options;
    std::optional<MtproxySecret> _mtproxy;
    QPointer<QTcpSocket> _socket;
    FrameCodec _codec;
    Obfuscation _ciphers;
    bool _open = false;
    // Fake TLS only: records around the stream, the client's random the answer is signed over, the
    // answer's bytes so far and who waits for it.
    std::optional<fake_tls::RecordCodec> _records;
    QByteArray _client_random;
    QByteArray _hello_head;
    std::optional<PendingResult<void>> _hello;
};

}  // namespace tg::mtproto
