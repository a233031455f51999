// Cost of logging on the caller's thread, and what batching buys the database writer.
// Figures are reported as ratios against a baseline measured in the same run.
#include "core/local_time.h"
#include "core/logger.h"
#include "storage/storage.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

QTemporaryDir *g_root = nullptr;

Storage &bench_storage() {
    static Storage storage(QDir(g_root->path()).filePath(QStringLiteral("data/bench.db")));
    return storage;
}

QList<LogRecord> make_batch(int size) {
    QList<LogRecord> batch;
    for (int i = 0; i < size; ++i)
        batch.append(LogRecord{local_time_text(), QStringLiteral("INFO"), QStringLiteral("perf"),
                               QStringLiteral("dialog_open_ms=%1 rows=40").arg(i), QString(), QString()});
    return batch;
}

// Baseline for the caller's cost: building the record and its display line, without queueing.
void BM_BuildRecordOnly(benchmark::State &state) {
    for (auto _ : state) {
        LogRecord record;
        record.created_at = local_time_text();
        record.level = QStringLiteral("INFO");
        record.module = QStringLiteral("workbench");
        record.message = QStringLiteral("page switched elapsed_ms=12");
        record.text = AppLogger::display_line(record.created_at, record.level, record.module, record.message);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_BuildRecordOnly)->MinTime(0.2);

// One LOGGER.info call as the GUI thread pays for it: the writers work on their own threads.
void BM_LoggerInfo(benchmark::State &state) {
    for (auto _ : state)
        LOGGER.info(QStringLiteral("workbench"), QStringLiteral("page switched elapsed_ms=12"));
    LOGGER.flush_for_tests(60000);  // after timing: keeps the backlog out of the next benchmark
}
BENCHMARK(BM_LoggerInfo)->Iterations(50000);

// The same with the store bound, so each call also feeds the database queue.
void BM_LoggerInfoBound(benchmark::State &state) {
    LOGGER.bind_storage(&bench_storage());
    for (auto _ : state)
        LOGGER.info(QStringLiteral("perf"), QStringLiteral("page switched elapsed_ms=12"));
    LOGGER.flush_for_tests(120000);
    LOGGER.unbind_storage(&bench_storage());
}
BENCHMARK(BM_LoggerInfoBound)->Iterations(20000);

// Baseline for the writer: one row per transaction (and per connection), as without batching.
void BM_StoreSingleRows(benchmark::State &state) {
    const LogRecord record = make_batch(1).first();
    for (auto _ : state)
        bench_storage().add_log(record);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSingleRows)->MinTime(0.3);

void BM_StoreBatchesOf80(benchmark::State &state) {
    const QList<LogRecord> batch = make_batch(AppLogger::BATCH_LIMIT);
    for (auto _ : state)
        bench_storage().add_logs(batch);
    state.SetItemsProcessed(state.iterations() * batch.size());
}
BENCHMARK(BM_StoreBatchesOf80)->MinTime(0.3);

// Prints the usual table, then the ratios of each figure to its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const std::string name = run.benchmark_name();
            _time_ns[name] = run.GetAdjustedRealTime();  // default unit: ns
            const auto items = run.counters.find("items_per_second");
            if (items != run.counters.end())
                _items_per_second[name] = items->second.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const double build = value(_time_ns, "BM_BuildRecordOnly/min_time:0.200");
        const double info = value(_time_ns, "BM_LoggerInfo/iterations:50000");
        const double bound = value(_time_ns, "BM_LoggerInfoBound/iterations:20000");
        const double single = value(_items_per_second, "BM_StoreSingleRows/min_time:0.300");
        const double batched = value(_items_per_second, "BM_StoreBatchesOf80/min_time:0.300");
        std::printf("\nLOGGER.info on the caller's thread: %.0f ns (%.2fx building the record alone)\n", info,
                    build > 0 ? info / build : 0.0);
        std::printf("LOGGER.info with the store bound:   %.0f ns (%.2fx building the record alone)\n", bound,
                    build > 0 ? bound / build : 0.0);
        std::printf("Rows stored per second: batches of 80 %.0f, single rows %.0f, ratio %.1fx\n", batched,
                    single, single > 0 ? batched / single : 0.0);
    }

private:
    static double value(const std::map<std::string, double> &map, const std::string &key) {
        const auto it = map.find(key);
        return it == map.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> _time_ns;
    std::map<std::string, double> _items_per_second;
};

}  // namespace

int main(int argc, char **argv) {
    QTemporaryDir root;
    root.setAutoRemove(qEnvironmentVariableIsEmpty("TESSALINE_BENCH_KEEP"));
    g_root = &root;
    qputenv("TESSALINE_HOME", root.path().toUtf8());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    LOGGER.flush_for_tests(60000);
    return 0;
}
