#pragma once

#include "core/app_error.h"
#include "telegram/mtproto/crypto.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// MTProto's TCP transports on the byte stream: how packets are framed, transport errors, the optional
// obfuscation layer and how a server tells them apart. Pure, so both ends (the client and the local
// server), the tests and the fuzz targets share them.
namespace tg::mtproto {

enum class TransportKind { Abridged, Intermediate, PaddedIntermediate };

// A malformed stream (impossible length, unknown protocol tag): the connection cannot go on.
class TransportProtocolError : public AppError {
public:
    using AppError::AppError;
};

// Frames one direction pair of a connection. The client writes header() once before its first
// frame; the server learns the kind from what arrives (see detect_transport).
class FrameCodec {
public:
    FrameCodec(TransportKind kind, std::shared_ptr<RandomSource> random = secure_random());

    TransportKind kind() const { return _kind; }
    // The tag a client sends once before its first frame.
    static QByteArray tag(TransportKind kind);
    QByteArray header() const { return tag(_kind); }
    QByteArray encode(QByteArrayView payload);
    // Appends bytes from the stream; answers every complete payload. Throws TransportProtocolError.
    QList<QByteArray> feed(QByteArrayView bytes);

    // Largest payload accepted from the peer.
    static constexpr qsizetype kMaxPayload = 16 * 1024 * 1024;

private:
    TransportKind _kind;
    std::shared_ptr<RandomSource> _random;
    QByteArray _buffer;
};

// A payload of exactly four bytes holding a negative number is a transport error (-404 no such
// auth key / bad packet, -429 too many connections, -444 bad DC).
std::optional<int> transport_error_code(QByteArrayView payload);
QByteArray transport_error_payload(int code);

// The obfuscation layer: AES-256-CTR over everything after a 64-byte random opening whose bytes
// 56..60, once decrypted, carry the transport tag.
struct Obfuscation {
    std::unique_ptr<AesCtr> outgoing;
    std::unique_ptr<AesCtr> incoming;
};
// The client's opening (what to send first) and its ciphers. Through an MTProto proxy the 16-byte
// `proxy_key` is mixed into both keys (key := SHA256(key ‖ proxy_key)) and `dc_id` goes to bytes
// 60..62 (little-endian int16) for the proxy to route by; without one both stay out.
QByteArray obfuscated_opening(TransportKind kind, RandomSource &random, Obfuscation &ciphers,
                              QByteArrayView proxy_key = {}, int dc_id = 0);
// The server's side: from the 64 opening bytes, the ciphers and the transport kind; nullopt when
// the tag is none of ours (also what an opening keyed with another proxy key decrypts to). With
// `dc_id` given, the DC id the opening names goes there.
std::optional<TransportKind> accept_obfuscated_opening(QByteArrayView opening, Obfuscation &ciphers,
                                                       QByteArrayView proxy_key = {}, int *dc_id = nullptr);

// The first bytes of a client's stream: the plain tag (consumed: 1 or 4 bytes) or nothing yet.
struct Detected {
    TransportKind kind = TransportKind::Intermediate;
    bool obfuscated = false;
    int consumed = 0;
};
// nullopt while more bytes are needed; throws TransportProtocolError for a stream that is neither.
std::optional<Detected> detect_transport(QByteArrayView head, Obfuscation &ciphers);


}  // namespace tg::mtproto
