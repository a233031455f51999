// libFuzzer target for the client's side of the key exchange (built by scripts/fuzz;
// tests/fuzz/mtproto_handshake.fuzz).
//
// The input is the server's answers, each behind a two-byte little-endian length: resPQ, then
// server_DH_params, then dh_gen_ok/retry/fail. The client's randomness is a fixed stream, so its
// nonces are the same on every run and the seeds (a real exchange with the local server's side, made
// at start-up with this process's RSA key) get the fuzzer through every step. A refused answer must
// be a HandshakeError; any other exception escaping, a crash or a sanitizer report is a finding.

#include "telegram/clock.h"
#include "telegram/mtproto/handshake.h"
#include "fuzz_support.h"

#include <QDir>
#include <QFile>
#include <cstdint>
#include <cstdlib>

using namespace tg;
using namespace tg::mtproto;

namespace {

class FixedRandom : public RandomSource {
public:
    explicit FixedRandom(quint32 seed) : _state(seed) {}
    QByteArray bytes(int count) override {
        QByteArray out(count, '\0');
        for (int i = 0; i < count; ++i) {
            _state = _state * 1664525u + 1013904223u;
            out[i] = char(_state >> 24);
        }
        return out;
    }

private:
    quint32 _state;
};

class FixedClock : public TelegramClock {
public:
    qint64 now_ms() const override { return 1767225600000; }
    QCoro::Task<void> sleep(std::chrono::milliseconds, CancelToken) override { co_return; }
};

const RsaKeyPair &server_key() {
    static const RsaKeyPair key = RsaKeyPair::generate(2048);
    return key;
}

ClientHandshake make_client() {
    return ClientHandshake({server_key().public_key()}, 2, std::make_shared<FixedRandom>(7),
                           std::make_shared<FixedClock>());
}

QByteArray framed(const QList<QByteArray> &answers) {
    QByteArray out;
    for (const QByteArray &a : answers) {
        out.append(char(a.size() & 0xff));
        out.append(char((a.size() >> 8) & 0xff));
        out.append(a);
    }
    return out;
}

// A whole exchange with the server's side; the answers it gave.
QList<QByteArray> real_exchange() {
    ClientHandshake client = make_client();
    ServerHandshake server(server_key(), telegram_dh_prime(), 3, std::make_shared<FixedRandom>(11),
                           std::make_shared<FixedClock>());
    QList<QByteArray> answers;
    QByteArray request = client.start();
    while (!client.done() && answers.size() < 4) {
        const QByteArray answer = server.on_request(request);
        answers.append(answer);
        request = client.on_answer(answer);
    }
    return answers;
}

void write_seeds(const QString &dir) {
    const QList<QByteArray> answers = real_exchange();
    for (int n = 1; n <= answers.size(); ++n) {
        write_fuzz_seed(dir, QStringLiteral("exchange-%1").arg(n), framed(answers.mid(0, n)));
    }
}

}  // namespace

void write_fuzz_seeds(const QString &dir) {
    write_seeds(dir);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ClientHandshake client = make_client();
    (void)client.start();
    size_t at = 0;
    try {
        while (at + 2 <= size && !client.done()) {
            const size_t length = size_t(data[at]) | (size_t(data[at + 1]) << 8);
            at += 2;
            const size_t take = std::min(length, size - at);
            (void)client.on_answer(QByteArrayView(reinterpret_cast<const char *>(data) + at, qsizetype(take)));
            at += take;
        }
    } catch (const HandshakeError &) {
    }
    if (client.done() && client.result().auth_key.size() != 256)
        std::abort();
    return 0;
}
