/*
 * Probes a list of proxies in order and reports each result as it comes, then the totals. Normally
 * run ends with the finished signal carrying the successful rows, while a standard exception ends
 * it with failed and drops the tallies. The cancel flag is shared with whoever started the run.
 */
#include "ui/config/proxy_test_worker.h"

#include "core/app_error.h"
#include "core/async/queued_signal_fence.h"

#include <chrono>

ProxyTestWorker::ProxyTestWorker(QList<ProxyProbeEndpoint> endpoints, QList<ProxyRow> rows,
                                 std::shared_ptr<std::atomic<bool>> cancelled)
    : _endpoints(std::move(endpoints)), _rows(std::move(rows)), _cancelled(std::move(cancelled)) {}

void ProxyTestWorker::run() {
    try {
        int successes = 0;
        int failures = 0;
        QVariantList ok_rows;
        const int total = int(_rows.size());
        for (int i = 0; i < total; ++i) {
            // Cancelling still leads to finished, with the tallies so far: stopped after 3 of 10
            // proxies, successes plus failures is 3.
            if (_cancelled->load())
                break;
            const ProxyRow &row = _rows.at(i);
            const ProxyTestResult result = test_proxy_connection(row, std::chrono::seconds(8), 2, _endpoints);
            if (result.ok) {
                ++successes;
                // A missing latency becomes 0 in the note and the progress signal, but stays a
                // null QVariant in the row's map, so receivers of finished can tell it from a
                // measured 0.
                const int latency = result.latency_ms.value_or(0);
                QVariantMap map = row.to_map();
                map.insert(QStringLiteral("latency_ms"),
                           result.latency_ms ? QVariant(*result.latency_ms) : QVariant());
                ok_rows.append(map);
                emit_across_threads(this, &ProxyTestWorker::progress, i + 1, total, row.id,
                                    QStringLiteral("最近测试：成功 %1 ms").arg(latency), true, latency);
            } else {
                ++failures;
                const QString message = result.message.trimmed().isEmpty() ? QStringLiteral("未知错误") : result.message;
                emit_across_threads(this, &ProxyTestWorker::progress, i + 1, total, row.id,
                                    QStringLiteral("最近测试：失败 %1").arg(message), false, 0);
            }
        }
        emit_across_threads(this, &ProxyTestWorker::finished, successes, failures, ok_rows);
    } catch (const std::exception &error) {
        emit_across_threads(this, &ProxyTestWorker::failed, error_text(error));
    }
}
