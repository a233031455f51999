// TL codec throughput on a message-heavy messages.messages answer (100 channel messages with text,
// entities and keyboards, 20 users), reported as a ratio against copying the same bytes with memcpy in
// the same run: "x_memcpy" is how many memcpy's of the answer one encode or decode costs.

#include "telegram/tl/tl.h"
#include "tl_samples.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

const TlObject &answer() {
    static const TlObject value = tl_samples::message_heavy_answer(100);
    return value;
}

const QByteArray &answer_bytes() {
    static const QByteArray bytes = tl_serialize(answer());
    return bytes;
}

// Best of several rounds of copying the answer's bytes, in nanoseconds per copy.
double memcpy_ns() {
    const QByteArray &bytes = answer_bytes();
    QByteArray target(bytes.size(), Qt::Uninitialized);
    double best = 1e18;
    for (int round = 0; round < 20; ++round) {
        constexpr int copies = 200;
        const auto start = Clock::now();
        for (int i = 0; i < copies; ++i) {
            std::memcpy(target.data(), bytes.constData(), size_t(bytes.size()));
            benchmark::DoNotOptimize(target.data());
            benchmark::ClobberMemory();
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / copies;
        best = std::min(best, ns);
    }
    return best;
}

template <typename Body>
void run_against_memcpy(benchmark::State &state, Body body) {
    const double baseline = memcpy_ns();
    const auto start = Clock::now();
    for (auto _ : state)
        body();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                      double(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.SetBytesProcessed(state.iterations() * answer_bytes().size());
    state.counters["x_memcpy"] = ns / baseline;
    state.counters["answer_bytes"] = double(answer_bytes().size());
}

void BM_TlMemcpyBaseline(benchmark::State &state) {
    const QByteArray &bytes = answer_bytes();
    QByteArray target(bytes.size(), Qt::Uninitialized);
    for (auto _ : state) {
        std::memcpy(target.data(), bytes.constData(), size_t(bytes.size()));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_TlEncodeMessages(benchmark::State &state) {
    const TlObject &object = answer();
    run_against_memcpy(state, [&] { benchmark::DoNotOptimize(tl_serialize(object)); });
}

void BM_TlDecodeMessages(benchmark::State &state) {
    const QByteArray &bytes = answer_bytes();
    run_against_memcpy(state, [&] { benchmark::DoNotOptimize(tl_parse_object(bytes)); });
}

void BM_TlDictJsonMessages(benchmark::State &state) {
    const TlObject &object = answer();
    run_against_memcpy(state, [&] { benchmark::DoNotOptimize(tl_dict_json(object)); });
}

}  // namespace

BENCHMARK(BM_TlMemcpyBaseline);
BENCHMARK(BM_TlEncodeMessages);
BENCHMARK(BM_TlDecodeMessages);
BENCHMARK(BM_TlDictJsonMessages);
BENCHMARK_MAIN();
