#pragma once

#include "telegram/mtproto/crypto.h"

#include <QByteArray>
#include <QByteArrayView>

// The fake-TLS disguise of MTProto proxies with an "ee" secret: the client opens with what looks like
// a TLS 1.3 ClientHello whose random field is an HMAC-SHA256 over the hello, keyed by the secret (with
// the time folded into its last four bytes); the proxy answers with a ServerHello, a
// ChangeCipherSpec and an application-data record, signed the same way over the client's random.
// From then on every byte travels inside TLS application-data records. Pure, so both ends, the tests
// and the fuzz targets share it.
namespace tg::mtproto::fake_tls {

QByteArray hmac_sha256(QByteArrayView key, QByteArrayView message);

// Offset and size of the random field in both hellos (after the record and handshake headers and
// the version).
inline constexpr qsizetype kRandomAt = 11;
inline constexpr qsizetype kRandomSize = 32;
// Largest record payload either end writes (TLS's plaintext limit) and the largest one accepted
// (TLS's ciphertext limit).
inline constexpr qsizetype kMaxRecordWritten = 16384;
inline constexpr qsizetype kMaxRecordRead = 16384 + 256;

// The client's hello naming `domain`, signed with the 16-byte `key` at `unix_time`.
QByteArray client_hello(QByteArrayView key, QByteArrayView domain, qint64 unix_time, RandomSource &random);

// The proxy's check of the first bytes a client sent.
struct ClientHelloCheck {
    enum class State { Incomplete, Refused, Accepted };
    State state = State::Incomplete;
    QByteArray client_random;  // Accepted: the 32-byte random, which the answer is signed over
    QByteArray session_id;     // Accepted: echoed in the answer
    qsizetype consumed = 0;    // Accepted: bytes of `head` the hello took
};
// Refused: not a hello, signed with another key, or its time is more than `window_seconds` away
// from `now`.
ClientHelloCheck check_client_hello(QByteArrayView head, QByteArrayView key, qint64 now, qint64 window_seconds);

// The proxy's answer to an accepted hello.
QByteArray server_hello(QByteArrayView key, QByteArrayView client_random, QByteArrayView session_id,
                        RandomSource &random);
// The client's check of the answer: the bytes it took, 0 while more are needed. Throws
// TransportProtocolError when the answer is not a hello signed with `key` over `client_random`.
qsizetype check_server_hello(QByteArrayView head, QByteArrayView key, QByteArrayView client_random);

// The record the client sends once before its first application-data record.
QByteArray change_cipher_spec();

// Application-data records around one direction of the stream.
class RecordCodec {
public:
    // `data` in records of at most kMaxRecordWritten bytes.
    static QByteArray wrap(QByteArrayView data);
    // Appends bytes from the stream; answers the payload bytes of every complete record (a
    // ChangeCipherSpec carries none). Throws TransportProtocolError for anything else.
    QByteArray feed(QByteArrayView bytes);

private:
    QByteArray _buffer;
};

}  // namespace tg::mtproto::fake_tls
