#include "telegram/mtproto/framing.h"

#include <QtEndian>

#include <algorithm>

namespace tg::mtproto {
namespace {

// Does no bounds check: callers make sure that four bytes exist at `at`.
quint32 read_u32(QByteArrayView data, qsizetype at) {
    return qFromLittleEndian<quint32>(data.data() + at);
}

QByteArray u32_bytes(quint32 value) {
    QByteArray out(4, '\0');
    qToLittleEndian(value, out.data());
    return out;
}

// Bytes of a padded-intermediate frame that belong to the MTProto packet: the padding has no length
// of its own, so the packet's structure tells where it ends.
qsizetype packet_length_in(QByteArrayView frame) {
    // The code must come out as exactly four bytes, or transport_error_code() does not recognise
    // it: -404 with 3 bytes of padding is a 7-byte frame and gives 4.
    if (frame.size() <= 16 && frame.size() >= 4 && qint32(read_u32(frame, 0)) < 0)
        return 4;  // transport error
    // Eight zero bytes stand where an encrypted packet has its key id. A body of 40 with 3 bytes
    // of padding is a 63-byte frame and gives 60. The length is read unsigned, so a negative or
    // too large one is cut to the frame size and left for read_plain_packet() to refuse.
    if (frame.size() >= 20 && read_u32(frame, 0) == 0 && read_u32(frame, 4) == 0) {
        const qsizetype body = read_u32(frame, 16);
        return std::min<qsizetype>(frame.size(), 20 + body);  // unencrypted message
    }
    if (frame.size() < 24)
        return frame.size();
    // 24 bytes of key id and msg_key, then whole 16-byte AES blocks: a 75-byte frame has 51 bytes
    // after the header, 48 of them in blocks, so 72 remain.
    return 24 + ((frame.size() - 24) / 16) * 16;  // encrypted message
}

}  // namespace

FrameCodec::FrameCodec(TransportKind kind, std::shared_ptr<RandomSource> random)
    : _kind(kind), _random(std::move(random)) {}

QByteArray FrameCodec::tag(TransportKind kind) {
    switch (kind) {
        case TransportKind::Abridged: return QByteArray(1, '\xef');
        case TransportKind::Intermediate: return QByteArray(4, '\xee');
        case TransportKind::PaddedIntermediate: return QByteArray(4, '\xdd');
    }
    return {};
}

QByteArray FrameCodec::encode(QByteArrayView payload) {
    // The abridged length counts words, so 10 bytes would be announced as 2 words and the last two
    // bytes would be read as the start of the next frame.
    if (payload.size() % 4 != 0 && _kind == TransportKind::Abridged)
        throw TransportProtocolError(QStringLiteral("abridged payloads are whole 32-bit words"));
    QByteArray out;
    switch (_kind) {
        case TransportKind::Abridged: {
            const quint32 words = quint32(payload.size() / 4);
            // 0x7f is kept as the mark of the long form: 500 bytes are 125 words and take the
            // single byte 7d, while 508 bytes are 127 words and take 7f 7f 00 00.
            if (words < 127) {
                out.append(char(words));
            } else {
                out.append('\x7f');
                out.append(u32_bytes(words).left(3));
            }
            out.append(payload.data(), payload.size());
            break;
        }
        case TransportKind::Intermediate:
            out = u32_bytes(quint32(payload.size()));
            out.append(payload.data(), payload.size());
            break;
        case TransportKind::PaddedIntermediate: {
            // 0..3 bytes, so that peers which drop `length % 4` bytes (Telethon's randomized
            // intermediate codec) read the packet as well as those that parse it.
            const QByteArray pad = _random->bytes(int(quint8(_random->bytes(1)[0]) % 4));
            // The length covers the padding too: 72 bytes with 3 of padding announce 75, and the
            // receiver finds the 72 again from the packet's structure.
            out = u32_bytes(quint32(payload.size() + pad.size()));
            out.append(payload.data(), payload.size());
            out.append(pad);
            break;
        }
    }
    return out;
}

// A partial frame stays in _buffer until a later call completes it. After a throw the bad header
// is still there, so the next call throws again.
QList<QByteArray> FrameCodec::feed(QByteArrayView bytes) {
    _buffer.append(bytes.data(), bytes.size());
    QList<QByteArray> out;
    for (;;) {
        qsizetype header = 0, length = 0;
        if (_kind == TransportKind::Abridged) {
            if (_buffer.isEmpty())
                break;
            const quint8 first = quint8(_buffer[0]) & 0x7f;  // the high bit asks for a quick ack
            if (first < 0x7f) {
                header = 1;
                length = qsizetype(first) * 4;
            } else {
                if (_buffer.size() < 4)
                    break;
                header = 4;
                // For example 7f 2c 01 00 is 0x012c = 300 words, a payload of 1200 bytes.
                length = qsizetype(quint8(_buffer[1]) | (quint8(_buffer[2]) << 8) | (quint8(_buffer[3]) << 16)) * 4;
            }
        } else {
            if (_buffer.size() < 4)
                break;
            header = 4;
            length = qsizetype(read_u32(_buffer, 0) & 0x7fffffffU);
        }
        // Tested before waiting for the body, so an impossible length fails at once and does not
        // make _buffer grow. Four bytes is the size of a transport error, the shortest payload.
        if (length > kMaxPayload || length < 4)
            throw TransportProtocolError(QStringLiteral("Impossible transport frame length %1").arg(length));
        if (_buffer.size() < header + length)
            break;
        QByteArray frame = _buffer.mid(header, length);
        _buffer.remove(0, header + length);
        if (_kind == TransportKind::PaddedIntermediate)
            frame.truncate(packet_length_in(frame));
        out.append(std::move(frame));
    }
    return out;
}

std::optional<int> transport_error_code(QByteArrayView payload) {
    if (payload.size() != 4)
        return std::nullopt;
    const qint32 value = qint32(read_u32(payload, 0));
    if (value >= 0)
        return std::nullopt;
    return value;
}

// The inverse of transport_error_code() for negative codes: -404 becomes 6c fe ff ff.
QByteArray transport_error_payload(int code) {
    return u32_bytes(quint32(qint32(code)));
}

// The key of one direction: bytes 8..40 of the opening (or of its reverse), through a proxy mixed
// with its key.
static QByteArray direction_key(QByteArrayView opening, QByteArrayView proxy_key) {
    const QByteArrayView key = opening.sliced(8, 32);
    return proxy_key.isEmpty() ? key.toByteArray() : sha256({key, proxy_key});
}

QByteArray obfuscated_opening(TransportKind kind, RandomSource &random, Obfuscation &ciphers,
                              QByteArrayView proxy_key, int dc_id) {
    QByteArray init;
    // detect_transport() tests for plain tags first, so an opening starting with 0xef would be
    // taken for abridged. The tests cover bytes 0..8 only, which the writes at 56 and 60 below
    // leave alone.
    for (;;) {
        init = random.bytes(64);
        const quint32 first = read_u32(init, 0);
        // Openings a middlebox would read as another protocol (or as a plain MTProto tag).
        if (quint8(init[0]) == 0xef || first == 0x44414548 /* HEAD */ || first == 0x54534f50 /* POST */ ||
            first == 0x20544547 /* GET  */ || first == 0x4954504f /* OPTI */ || first == 0xdddddddd ||
            first == 0xeeeeeeee || first == 0x02010316 || read_u32(init, 4) == 0)
            continue;
        break;
    }
    // The slot is four bytes wide, so the one-byte abridged tag is repeated; replacing four bytes
    // with one would shorten the opening.
    const QByteArray plain_tag = kind == TransportKind::Abridged ? QByteArray(4, '\xef') : FrameCodec::tag(kind);
    init.replace(56, 4, plain_tag);
    if (!proxy_key.isEmpty()) {
        QByteArray dc(2, '\0');
        qToLittleEndian(qint16(dc_id), dc.data());
        init.replace(60, 2, dc);
    }
    // The reversed key and IV come from original bytes 24..56 and 8..24, so bytes 56..64 feed
    // neither direction. That is why they can be sent encrypted and the server still derives the
    // same keys.
    const QByteArray back = reversed(init);
    ciphers.outgoing = std::make_unique<AesCtr>(direction_key(init, proxy_key), init.mid(40, 16));
    ciphers.incoming = std::make_unique<AesCtr>(direction_key(back, proxy_key), back.mid(40, 16));
    // The whole opening is encrypted though only its last 8 bytes are used: this moves the
    // keystream on by 64 bytes, as the server's own pass does. The first 56 go out in clear
    // because the server needs them for the keys.
    const QByteArray encrypted = ciphers.outgoing->apply(init);
    return init.left(56) + encrypted.mid(56, 8);
}

std::optional<TransportKind> accept_obfuscated_opening(QByteArrayView opening, Obfuscation &ciphers,
                                                       QByteArrayView proxy_key, int *dc_id) {
    if (opening.size() != 64)
        return std::nullopt;
    const QByteArray back = reversed(opening);
    // The server's incoming cipher is the client's outgoing one, so it takes the opening as it is
    // and the reply direction takes the reverse.
    auto incoming = std::make_unique<AesCtr>(direction_key(opening, proxy_key), opening.sliced(40, 16));
    const QByteArray plain = incoming->apply(opening);
    const quint32 tag = read_u32(plain, 56);
    std::optional<TransportKind> kind;
    if (tag == 0xefefefef)
        kind = TransportKind::Abridged;
    else if (tag == 0xeeeeeeee)
        kind = TransportKind::Intermediate;
    else if (tag == 0xdddddddd)
        kind = TransportKind::PaddedIntermediate;
    // Leaves before `ciphers` and `dc_id` are touched, so a refused opening changes neither.
    if (!kind)
        return std::nullopt;
    // Signed, so a DC id of -2 (fe ff) survives. Without a proxy key the client writes no id here,
    // and the value is just random bytes.
    if (dc_id)
        *dc_id = qFromLittleEndian<qint16>(plain.constData() + 60);
    ciphers.incoming = std::move(incoming);
    ciphers.outgoing = std::make_unique<AesCtr>(direction_key(back, proxy_key), back.mid(40, 16));
    return kind;
}

std::optional<Detected> detect_transport(QByteArrayView head, Obfuscation &ciphers) {
    if (head.isEmpty())
        return std::nullopt;
    if (quint8(head[0]) == 0xef)
        return Detected{TransportKind::Abridged, false, 1};
    if (head.size() < 4)
        return std::nullopt;
    const quint32 first = read_u32(head, 0);
    if (first == 0xeeeeeeee)
        return Detected{TransportKind::Intermediate, false, 4};
    if (first == 0xdddddddd)
        return Detected{TransportKind::PaddedIntermediate, false, 4};
    if (head.size() < 64)
        return std::nullopt;
    const std::optional<TransportKind> kind = accept_obfuscated_opening(head.first(64), ciphers);
    if (!kind)
        throw TransportProtocolError(QStringLiteral("Unknown transport opening"));
    return Detected{*kind, true, 64};
}

}  // namespace tg::mtproto
