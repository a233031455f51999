// libFuzzer target for the fake-TLS layer of MTProto proxies (built by scripts/fuzz;
// tests/fuzz/fake_tls.fuzz).
//
// The first byte picks the reader: the client's check of a proxy's answer, the server's check of a
// client's hello, or the application-data record reader; the second sets the pieces the rest is fed
// in, as a socket would deliver them. A malformed stream must end in TransportProtocolError (or a
// refusal); an accepted hello must lie within the input, a checked answer must be signed with the
// key, and records must hold no more than the bytes they came in and wrap back to what they held.

#include "fuzz_support.h"
#include "telegram/mtproto/fake_tls.h"
#include "telegram/mtproto/framing.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace tg::mtproto;

namespace {

const QByteArray kKey = QByteArray::fromHex("3f6a09e2b47c5d18a2c4e6f80b1d3f57");
const QByteArray kClientRandom(32, '\x42');
constexpr qint64 kNow = 1700000000;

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

}  // namespace

void write_fuzz_seeds(const QString &dir) {
    FixedRandom random;
    const QByteArray answer = fake_tls::server_hello(kKey, kClientRandom, QByteArray(32, '\x07'), random);
    write_fuzz_seed(dir, QStringLiteral("answer"), QByteArray("\x00\x30", 2) + answer + fake_tls::RecordCodec::wrap("data"));
    const QByteArray hello = fake_tls::client_hello(kKey, "cdn.example.com", kNow, random);
    write_fuzz_seed(dir, QStringLiteral("hello"), QByteArray("\x01\x10", 2) + hello);
    write_fuzz_seed(dir, QStringLiteral("records"),
                    QByteArray("\x02\x05", 2) + fake_tls::change_cipher_spec() + fake_tls::RecordCodec::wrap(QByteArray(20000, 'x')));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const int mode = data[0] % 3;
    const qsizetype piece = 1 + data[1] % 128;
    const QByteArrayView rest(reinterpret_cast<const char *>(data) + 2, qsizetype(size - 2));
    try {
        if (mode == 0) {
            QByteArray head;
            for (qsizetype at = 0; at < rest.size(); at += piece) {
                head += rest.sliced(at, std::min(piece, rest.size() - at));
                const qsizetype used = fake_tls::check_server_hello(head, kKey, kClientRandom);
                if (used < 0 || used > head.size())
                    std::abort();
                if (used > 0) {
                    // Accepted only when signed with the key over the client's random.
                    QByteArray zeroed = head.left(used);
                    zeroed.replace(fake_tls::kRandomAt, fake_tls::kRandomSize, QByteArray(fake_tls::kRandomSize, '\0'));
                    if (head.mid(fake_tls::kRandomAt, fake_tls::kRandomSize) != fake_tls::hmac_sha256(kKey, kClientRandom + zeroed))
                        std::abort();
                    break;
                }
            }
        } else if (mode == 1) {
            const fake_tls::ClientHelloCheck check = fake_tls::check_client_hello(rest, kKey, kNow, 600);
            if (check.state == fake_tls::ClientHelloCheck::State::Accepted &&
                (check.consumed > rest.size() || check.client_random.size() != 32 || check.session_id.size() != 32))
                std::abort();
        } else {
            fake_tls::RecordCodec codec;
            QByteArray out;
            for (qsizetype at = 0; at < rest.size(); at += piece)
                out += codec.feed(rest.sliced(at, std::min(piece, rest.size() - at)));
            if (out.size() > rest.size())
                std::abort();
            fake_tls::RecordCodec again;
            if (again.feed(fake_tls::RecordCodec::wrap(out)) != out)
                std::abort();
        }
    } catch (const TransportProtocolError &) {
    }
    return 0;
}
