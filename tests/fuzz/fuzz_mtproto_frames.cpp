// libFuzzer target for MTProto's transport framing (built by scripts/fuzz; tests/fuzz/mtproto_frames.fuzz).
//
// The first byte picks the decoder: abridged, intermediate, padded intermediate, or the server's
// detection of the stream (plain tags and obfuscated openings) followed by the detected decoder. The
// rest is fed in pieces whose sizes the second byte sets, as a socket would deliver them. A malformed
// stream must end in TransportProtocolError; every payload must fit the frame limit, and a payload the
// codec encodes must decode to itself.

#include "telegram/mtproto/framing.h"
#include "fuzz_support.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace tg::mtproto;

namespace {

// Padding and openings from a fixed stream: a run depends on its input only.
class FixedRandom : public RandomSource {
public:
    QByteArray bytes(int count) override {
        QByteArray out(count, '\0');
        for (int i = 0; i < count; ++i)
            out[i] = char(_next++ * 37 + 11);
        return out;
    }

private:
    quint8 _next = 1;
};

const TransportKind kKinds[] = {TransportKind::Abridged, TransportKind::Intermediate, TransportKind::PaddedIntermediate};

void write_seeds(const QString &dir) {
    auto random = std::make_shared<FixedRandom>();
    const QByteArray packet = QByteArray(8, '\0') + QByteArray(8, '\x41') + QByteArray("\x14\0\0\0", 4) +
                              QByteArray(20, '\x33');
    for (int k = 0; k < 3; ++k) {
        FrameCodec codec(kKinds[k], random);
        const QByteArray frames = codec.encode(packet) + codec.encode(transport_error_payload(-429));
        write_fuzz_seed(dir, QStringLiteral("frames-%1").arg(k), QByteArray(1, char(k)) + QByteArray(1, '\x07') + frames);
        write_fuzz_seed(dir, QStringLiteral("tagged-%1").arg(k),
                   QByteArray(1, '\x03') + QByteArray(1, '\x05') + FrameCodec::tag(kKinds[k]) + frames);
        Obfuscation ciphers;
        const QByteArray opening = obfuscated_opening(kKinds[k], *random, ciphers);
        write_fuzz_seed(dir, QStringLiteral("obfuscated-%1").arg(k),
                   QByteArray(1, '\x03') + QByteArray(1, '\x40') + opening + ciphers.outgoing->apply(frames));
    }
}

void check(const QList<QByteArray> &payloads, FrameCodec &codec, const std::shared_ptr<RandomSource> &random) {
    for (const QByteArray &payload : payloads) {
        if (payload.size() > FrameCodec::kMaxPayload)
            std::abort();
        (void)transport_error_code(payload);
        // What the codec writes, a fresh codec of the same kind reads back unchanged (the padded
        // transport keeps the packet's own length, so only whole packets of 4-byte words compare).
        if (codec.kind() != TransportKind::PaddedIntermediate && payload.size() % 4 == 0) {
            FrameCodec writer(codec.kind(), random);
            FrameCodec reader(codec.kind(), random);
            const QList<QByteArray> again = reader.feed(writer.encode(payload));
            if (again.size() != 1 || again.first() != payload)
                std::abort();
        }
    }
}

}  // namespace

void write_fuzz_seeds(const QString &dir) {
    write_seeds(dir);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const int mode = data[0] % 4;
    const qsizetype piece = 1 + data[1] % 64;
    QByteArrayView rest(reinterpret_cast<const char *>(data) + 2, qsizetype(size - 2));
    auto random = std::make_shared<FixedRandom>();
    try {
        Obfuscation ciphers;
        TransportKind kind = mode < 3 ? kKinds[mode] : TransportKind::Intermediate;
        if (mode == 3) {
            // The server's side: the stream's first bytes say which transport follows.
            const std::optional<Detected> found = detect_transport(rest, ciphers);
            if (!found)
                return 0;
            kind = found->kind;
            rest = rest.sliced(found->consumed);
        }
        FrameCodec codec(kind, random);
        for (qsizetype at = 0; at < rest.size(); at += piece) {
            QByteArray bytes = rest.sliced(at, std::min(piece, rest.size() - at)).toByteArray();
            if (ciphers.incoming)
                bytes = ciphers.incoming->apply(bytes);
            check(codec.feed(bytes), codec, random);
        }
    } catch (const TransportProtocolError &) {
    }
    return 0;
}
