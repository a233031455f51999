#include "telegram/mtproto/fake_tls.h"

#include "telegram/mtproto/framing.h"

#include <QtEndian>

#include <algorithm>

namespace tg::mtproto::fake_tls {
namespace {

constexpr char kHandshake = 0x16;
constexpr char kChangeCipherSpec = 0x14;
constexpr char kApplicationData = 0x17;
// A ClientHello's record payload: what common TLS clients send, padded up with the padding extension.
constexpr int kHelloPayload = 512;

QByteArray be16(int value) {
    QByteArray out(2, '\0');
    qToBigEndian(quint16(value), out.data());
    return out;
}

QByteArray be24(int value) {
    return QByteArray(1, char((value >> 16) & 0xff)) + be16(value & 0xffff);
}

int read_be16(QByteArrayView data, qsizetype at) {
    return int(qFromBigEndian<quint16>(data.data() + at));
}

QByteArray extension(int type, const QByteArray &body) {
    return be16(type) + be16(int(body.size())) + body;
}

QByteArray record(char type, const QByteArray &payload) {
    return QByteArray(1, type) + QByteArray::fromHex("0303") + be16(int(payload.size())) + payload;
}

// The hello with its random field zeroed, as both ends sign it.
QByteArray zero_random(QByteArrayView data) {
    QByteArray out = data.toByteArray();
    out.replace(kRandomAt, kRandomSize, QByteArray(kRandomSize, '\0'));
    return out;
}

}  // namespace

QByteArray hmac_sha256(QByteArrayView key, QByteArrayView message) {
    constexpr int block = 64;
    QByteArray k = key.size() > block ? sha256({key}) : key.toByteArray();
    k.append(QByteArray(block - k.size(), '\0'));
    QByteArray inner(block, '\0');
    QByteArray outer(block, '\0');
    for (int i = 0; i < block; ++i) {
        inner[i] = char(k[i] ^ 0x36);
        outer[i] = char(k[i] ^ 0x5c);
    }
    return sha256({outer, sha256({inner, message})});
}

QByteArray client_hello(QByteArrayView key, QByteArrayView domain, qint64 unix_time, RandomSource &random) {
    const QByteArray name = domain.toByteArray();
    QByteArray extensions;
    extensions += extension(0x0000, be16(int(name.size()) + 3) + QByteArray(1, '\0') + be16(int(name.size())) + name);
    extensions += extension(0x000a, QByteArray::fromHex("0004001d0017"));                  // groups: x25519, P-256
    extensions += extension(0x000d, QByteArray::fromHex("0006040308040401"));              // signature algorithms
    extensions += extension(0x0033, QByteArray::fromHex("0024001d0020") + random.bytes(32));  // key share
    extensions += extension(0x002b, QByteArray::fromHex("0403040303"));                    // TLS 1.3, 1.2
    QByteArray body = QByteArray::fromHex("0303") + QByteArray(kRandomSize, '\0') + QByteArray(1, '\x20') +
                      random.bytes(32) +
                      // TLS 1.3 suites, then the common ECDHE ones.
                      be16(14) + QByteArray::fromHex("130113021303c02bc02fc02cc030") + QByteArray::fromHex("0100");
    // Handshake header (4) + body + extensions length (2) + extensions, padded up to the usual size.
    const qsizetype unpadded = 4 + body.size() + 2 + extensions.size();
    if (unpadded + 4 <= kHelloPayload)
        extensions += extension(0x0015, QByteArray(int(kHelloPayload - unpadded - 4), '\0'));
    body += be16(int(extensions.size())) + extensions;
    const QByteArray handshake = QByteArray(1, '\x01') + be24(int(body.size())) + body;
    QByteArray hello = QByteArray::fromHex("160301") + be16(int(handshake.size())) + handshake;
    QByteArray mac = hmac_sha256(key, hello);
    QByteArray stamp(4, '\0');
    qToLittleEndian(quint32(unix_time), stamp.data());
    for (int i = 0; i < 4; ++i)
        mac[28 + i] = char(mac[28 + i] ^ stamp[i]);
    hello.replace(kRandomAt, kRandomSize, mac);
    return hello;
}

ClientHelloCheck check_client_hello(QByteArrayView head, QByteArrayView key, qint64 now, qint64 window_seconds) {
    ClientHelloCheck check;
    if (head.size() < 5)
        return check;
    check.state = ClientHelloCheck::State::Refused;
    if (head[0] != kHandshake || head[1] != '\x03' || (head[2] != '\x01' && head[2] != '\x03'))
        return check;
    const int length = read_be16(head, 3);
    // Room for the handshake header, version, random and a 32-byte session id.
    if (length < 4 + 2 + kRandomSize + 1 + 32 || length > kMaxRecordRead) {
        return check;
    }
    if (head.size() < 5 + length) {
        check.state = ClientHelloCheck::State::Incomplete;
        return check;
    }
    const QByteArrayView hello = head.first(5 + length);
    if (hello[5] != '\x01' || hello[9] != '\x03' || hello[43] != '\x20')
        return check;
    const QByteArray given = hello.sliced(kRandomAt, kRandomSize).toByteArray();
    const QByteArray expected = hmac_sha256(key, zero_random(hello));
    quint8 differs = 0;
    for (int i = 0; i < 28; ++i)
        differs |= quint8(given[i] ^ expected[i]);
    if (differs != 0)
        return check;
    QByteArray stamp(4, '\0');
    for (int i = 0; i < 4; ++i)
        stamp[i] = char(given[28 + i] ^ expected[28 + i]);
    const qint64 sent_at = qint64(qFromLittleEndian<quint32>(stamp.constData()));
    if (std::abs(now - sent_at) > window_seconds)
        return check;
    check.state = ClientHelloCheck::State::Accepted;
    check.client_random = given;
    check.session_id = hello.sliced(44, 32).toByteArray();
    check.consumed = hello.size();
    return check;
}

QByteArray server_hello(QByteArrayView key, QByteArrayView client_random, QByteArrayView session_id,
                        RandomSource &random) {
    const QByteArray extensions = extension(0x0033, QByteArray::fromHex("001d0020") + random.bytes(32)) +
                                  extension(0x002b, QByteArray::fromHex("0304"));
    const QByteArray body = QByteArray::fromHex("0303") + QByteArray(kRandomSize, '\0') + QByteArray(1, '\x20') +
                            session_id.toByteArray() + QByteArray::fromHex("130100") +
                            be16(int(extensions.size())) + extensions;
    const QByteArray handshake = QByteArray(1, '\x02') + be24(int(body.size())) + body;
    // The encrypted extensions and certificate a real server sends next, in size only.
    const int filler = 1024 + int(quint8(random.bytes(1)[0])) * 8;
    QByteArray answer = record(kHandshake, handshake) + change_cipher_spec() +
                        record(kApplicationData, random.bytes(filler));
    const QByteArray mac = hmac_sha256(key, client_random.toByteArray() + answer);
    answer.replace(kRandomAt, kRandomSize, mac);
    return answer;
}

qsizetype check_server_hello(QByteArrayView head, QByteArrayView key, QByteArrayView client_random) {
    const char kinds[] = {kHandshake, kChangeCipherSpec, kApplicationData};
    qsizetype at = 0;
    for (char kind : kinds) {
        if (head.size() < at + 5)
            return 0;
        if (head[at] != kind || head[at + 1] != '\x03' || head[at + 2] != '\x03')
            throw TransportProtocolError(QStringLiteral("The proxy did not answer with a TLS server hello"));
        const int length = read_be16(head, at + 3);
        if (length == 0 || length > kMaxRecordRead)
            throw TransportProtocolError(QStringLiteral("The proxy's TLS server hello has a bad record length"));
        at += 5 + length;
        if (head.size() < at)
            return 0;
    }
    const QByteArrayView answer = head.first(at);
    if (answer.size() < kRandomAt + kRandomSize)
        throw TransportProtocolError(QStringLiteral("The proxy's TLS server hello is too short"));
    const QByteArray expected = hmac_sha256(key, client_random.toByteArray() + zero_random(answer));
    if (answer.sliced(kRandomAt, kRandomSize) != QByteArrayView(expected))
        throw TransportProtocolError(QStringLiteral("The proxy's TLS server hello is not signed with the secret"));
    return at;
}

QByteArray change_cipher_spec() {
    return QByteArray::fromHex("140303000101");
}

QByteArray RecordCodec::wrap(QByteArrayView data) {
    QByteArray out;
    for (qsizetype at = 0; at < data.size(); at += kMaxRecordWritten) {
        const QByteArrayView part = data.sliced(at, std::min(kMaxRecordWritten, data.size() - at));
        out += record(kApplicationData, part.toByteArray());
    }
    return out;
}

QByteArray RecordCodec::feed(QByteArrayView bytes) {
    _buffer.append(bytes.data(), bytes.size());
    QByteArray out;
    qsizetype at = 0;
    while (_buffer.size() - at >= 5) {
        const char type = _buffer[at];
        if ((type != kApplicationData && type != kChangeCipherSpec) || _buffer[at + 1] != '\x03' ||
            _buffer[at + 2] != '\x03')
            throw TransportProtocolError(QStringLiteral("Not a TLS application-data record"));
        const int length = read_be16(_buffer, at + 3);
        if (length == 0 || length > kMaxRecordRead)
            throw TransportProtocolError(QStringLiteral("Impossible TLS record length %1").arg(length));
        if (_buffer.size() - at < 5 + length)
            break;
        if (type == kApplicationData)
            out.append(_buffer.constData() + at + 5, length);
        else if (length != 1 || _buffer[at + 5] != '\x01')
            throw TransportProtocolError(QStringLiteral("Malformed TLS change-cipher-spec record"));
        at += 5 + length;
    }
    _buffer.remove(0, at);
    return out;
}

}  // namespace tg::mtproto::fake_tls
