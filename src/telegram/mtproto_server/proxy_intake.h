#pragma once

#include "telegram/mtproto/crypto.h"
#include "telegram/mtproto/fake_tls.h"
#include "telegram/mtproto/framing.h"
#include "telegram/mtproto/mtproxy_secret.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <optional>

namespace tg::mtproto {

// The local server's side of an MTProto proxy: what a connection must open with before MTProto
// starts. The client's opening has to be keyed with the secret; a "dd" secret admits only the
// padded transport, an "ee" secret only clients whose fake-TLS hello carries the secret's HMAC (each
// hello once). Anything else is refused, as a proxy ignores clients that do not know its secret.
class ProxyIntake {
public:
    // `fresh_hello`: true the first time a hello's random is seen (replays are refused).
    ProxyIntake(MtproxySecret secret, std::shared_ptr<RandomSource> random,
                std::function<bool(const QByteArray &)> fresh_hello);

    struct Step {
        QByteArray reply;                 // to send back at once (the fake-TLS answer)
        std::optional<Detected> detected;  // once the opening is complete
        int dc_id = 0;                    // the DC the opening names
        QByteArray rest;                  // stream bytes after the opening, still encrypted
    };
    // Bytes from the client until the opening is complete. Throws TransportProtocolError on refusal.
    Step feed(QByteArrayView bytes, Obfuscation &ciphers, qint64 now_seconds);
    // After the opening: the records around the stream (the bytes as they are without fake TLS).
    QByteArray unwrap(QByteArrayView bytes);
    QByteArray wrap(QByteArrayView bytes) const;

    // How far a hello's time may be from the server's.
    static constexpr qint64 kHelloWindowSeconds = 600;

private:
    MtproxySecret _secret;
    std::shared_ptr<RandomSource> _random;
    std::function<bool(const QByteArray &)> _fresh_hello;
    std::optional<fake_tls::RecordCodec> _records;
    QByteArray _head;
};

}  // namespace tg::mtproto
