// MTProto costs as ratios against baselines measured in the same run:
//   aes_ige_vs_cbc          AES-256-IGE encryption throughput / EVP AES-256-CBC encryption (same buffer)
//   aes_ige_decrypt_vs_cbc  AES-256-IGE decryption throughput / EVP AES-256-CBC decryption
//   aes_ige_decrypt_vs_cbc_encrypt  AES-256-IGE decryption / EVP AES-256-CBC encryption: both are
//                           serial chains (CBC decryption is not), so this is the fair figure
//   message_32k_vs_ige      sealing and opening a 32 KB message / IGE encrypting and decrypting 32 KB
//   wire_vs_sim_requests    requests per second through the local MTProto server / the same calls
//                           over the simulated network
#include "support/coro_harness.h"
#include "support/sim_world_builder.h"
#include "telegram/mtproto/crypto.h"
#include "telegram/mtproto/message.h"
#include "telegram/mtproto/mtproto_backend.h"
#include "telegram/mtproto_server/mtproto_server.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>

namespace {

using Clock = std::chrono::steady_clock;
using namespace tg::mtproto;

// 256 KiB is 16384 whole AES blocks of 16 bytes, which both IGE and unpadded CBC need.
constexpr int kBuffer = 256 * 1024;

// Gives the same bytes on every run: byte i is (i * 131 + 7) modulo 256, so the data starts 7,
// 138, 13.
QByteArray filled(int size) {
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char(i * 131 + 7);
    return out;
}

const QByteArray &key32() {
    // Built on first use and then kept, so making the key adds nothing to later timed calls. The
    // same 32 bytes also serve as the IV: IGE takes two blocks of it, CBC reads only the first 16
    // bytes.
    static const QByteArray key = filled(32);
    return key;
}

// Each call creates and frees its own context and output buffer, so those costs count in the CBC
// baseline.
QByteArray evp_cbc(const QByteArray &in, bool encrypt) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key32().constData()),
                      reinterpret_cast<const unsigned char *>(key32().constData()), encrypt ? 1 : 0);
    // Without padding the output is as long as the input, and EVP_CipherUpdate alone delivers
    // every block, so no final call is needed. With padding on, decryption would hold back the
    // last block. The input length must be a multiple of 16.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    QByteArray out(in.size(), '\0');
    int written = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &written,
                     reinterpret_cast<const unsigned char *>(in.constData()), int(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// This thread's CPU time in nanoseconds: the machine is shared, so wall time would count others' work.
double thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// Best of several rounds, in CPU nanoseconds per call.
double best_ns(const std::function<void()> &body, int calls) {
    // Starts above any real timing, so the first round always replaces it. Taking the minimum
    // drops rounds slowed by a cold cache or interruptions.
    double best = 1e18;
    for (int round = 0; round < 15; ++round) {
        const double start = thread_cpu_ns();
        for (int i = 0; i < calls; ++i)
            body();
        // The mean within one round: 20 calls that use 4,000,000 ns give 200,000 ns per call.
        best = std::min(best, (thread_cpu_ns() - start) / calls);
    }
    return best;
}

void BM_AesCbcEncrypt(benchmark::State &state) {
    const QByteArray data = filled(kBuffer);
    for (auto _ : state)
        benchmark::DoNotOptimize(evp_cbc(data, true));
    state.SetBytesProcessed(state.iterations() * kBuffer);
}

void BM_AesIgeEncrypt(benchmark::State &state) {
    const QByteArray data = filled(kBuffer);
    for (auto _ : state)
        benchmark::DoNotOptimize(aes_ige_encrypt(data, key32(), key32()));
    state.SetBytesProcessed(state.iterations() * kBuffer);
}

// Decrypts the plain pattern rather than real ciphertext. With padding off nothing checks the
// result, so any whole number of blocks will do.
void BM_AesCbcDecrypt(benchmark::State &state) {
    const QByteArray data = filled(kBuffer);
    for (auto _ : state)
        benchmark::DoNotOptimize(evp_cbc(data, false));
    state.SetBytesProcessed(state.iterations() * kBuffer);
}

void BM_AesIgeDecrypt(benchmark::State &state) {
    const QByteArray data = filled(kBuffer);
    for (auto _ : state)
        benchmark::DoNotOptimize(aes_ige_decrypt(data, key32(), key32()));
    state.SetBytesProcessed(state.iterations() * kBuffer);
}

void BM_Message32kSealOpen(benchmark::State &state) {
    const QByteArray auth_key = filled(256);
    Message m;
    m.body = filled(32 * 1024);
    for (auto _ : state) {
        // Sealing and opening must name the same direction, because MTProto derives different
        // message keys for each one.
        const QByteArray packet = seal(auth_key, m, Direction::ClientToServer, *secure_random());
        benchmark::DoNotOptimize(open(auth_key, packet, Direction::ClientToServer));
    }
    // Counts the body once per iteration, although each iteration both seals and opens it.
    state.SetBytesProcessed(state.iterations() * m.body.size());
}

void print_ratios() {
    const QByteArray data = filled(kBuffer);
    const double cbc = best_ns([&] { benchmark::DoNotOptimize(evp_cbc(data, true)); }, 20);
    const double ige = best_ns([&] { benchmark::DoNotOptimize(aes_ige_encrypt(data, key32(), key32())); }, 20);
    const double cbc_d = best_ns([&] { benchmark::DoNotOptimize(evp_cbc(data, false)); }, 20);
    const double ige_d = best_ns([&] { benchmark::DoNotOptimize(aes_ige_decrypt(data, key32(), key32())); }, 20);
    // Both sides process the same buffer, so the throughput ratio is the inverse of the time
    // ratio: CBC at 100 µs and IGE at 400 µs print 0.250.
    std::printf("aes_ige_vs_cbc=%.3f\n", cbc / ige);
    std::printf("aes_ige_decrypt_vs_cbc=%.3f\n", cbc_d / ige_d);
    std::printf("aes_ige_decrypt_vs_cbc_encrypt=%.3f\n", cbc / ige_d);

    const QByteArray auth_key = filled(256);
    Message m;
    m.body = filled(32 * 1024);
    // 32816 bytes, or 2051 whole blocks: the body size plus some room, still a length that IGE
    // accepts.
    const QByteArray block = filled(32 * 1024 + 48);
    const double message = best_ns(
        [&] {
            const QByteArray packet = seal(auth_key, m, Direction::ClientToServer, *secure_random());
            benchmark::DoNotOptimize(open(auth_key, packet, Direction::ClientToServer));
        },
        50);
    const double baseline = best_ns(
        [&] { benchmark::DoNotOptimize(aes_ige_decrypt(aes_ige_encrypt(block, key32(), key32()), key32(), key32())); },
        50);
    // Time of the bare cipher over time of the full message, so 1.0 would mean that sealing and
    // opening add nothing to the encryption.
    std::printf("message_32k_vs_ige=%.3f\n", baseline / message);
}

// Requests per second for `calls` get_me calls on one connected client.
double requests_per_second(tg::TelegramClient &client, int calls) {
    // Wall time here, unlike best_ns: a request is mostly waiting, which this thread's CPU time
    // would leave out.
    const auto start = Clock::now();
    // Each call is awaited before the next starts, so the figure reflects round trips, not
    // parallel load.
    for (int i = 0; i < calls; ++i)
        test_support::await_task(client.get_me(), std::chrono::seconds(30));
    return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

void print_request_ratio() {
    test_support::SimWorldBuilder sim;
    const qint64 alice = sim.user(QStringLiteral("Alice"));
    // The server answers from the same simulated world as the in-process client, so both runs ask
    // for the same user's data.
    MtprotoServer server(sim.world(), tg::system_clock());
    if (!server.listen())
        return;
    server.authorize(alice);
    auto simulated = sim.connected_client(alice);
    // A session path of its own keeps the wire client from sharing a session file with the
    // simulated client of the same user.
    tg::ClientSettings wire_settings = sim.settings(alice, sim.session_path(alice) + QStringLiteral("_wire"));
    MtprotoSettings m;
    m.trust_telegram_keys = false;
    m.extra_keys = {server.key().public_key()};
    tg::BackendEndpoint local;
    local.server_address = QStringLiteral("127.0.0.1");
    // Read only after listen() has succeeded, when the server has its port.
    local.port = server.port();
    m.endpoint_override = local;
    wire_settings.backend_factory = mtproto_backend_factory(m);
    wire_settings.clock = tg::system_clock();
    // Declared after the server, so it is destroyed first, while the server still exists.
    tg::TelegramClient wire(wire_settings);
    test_support::await_task(wire.connect(), std::chrono::seconds(30));
    requests_per_second(wire, 20);  // warm up: salt, session, init
    requests_per_second(*simulated, 20);
    const double over_wire = requests_per_second(wire, 300);
    const double over_sim = requests_per_second(*simulated, 300);
    std::printf("wire_requests_per_second=%.0f sim_requests_per_second=%.0f\n", over_wire, over_sim);
    std::printf("wire_vs_sim_requests=%.3f\n", over_wire / over_sim);
}

}  // namespace

BENCHMARK(BM_AesCbcEncrypt);
BENCHMARK(BM_AesIgeEncrypt);
BENCHMARK(BM_AesCbcDecrypt);
BENCHMARK(BM_AesIgeDecrypt);
BENCHMARK(BM_Message32kSealOpen);

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // These ratios do their own timing, so they are printed even when a benchmark filter skips the
    // registered cases above.
    print_ratios();
    print_request_ratio();
    return 0;
}
