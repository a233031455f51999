// Stall detection of the GUI thread and the workbench's performance log.
#include "ui/workbench/operation_runner.h"

#include "core/logger.h"

#include <QElapsedTimer>

double OperationRunner::monotonic_seconds() {
    static const QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.nsecsElapsed() / 1e9;
}

void OperationRunner::heartbeat_ui_thread() {
    const double now = monotonic_seconds();
    const double elapsed_ms = (now - _ui_last_pulse) * 1000.0;
    _ui_last_pulse = now;
    const double overrun_ms = elapsed_ms - workbench_timing::STALL_CHECK_INTERVAL_MS;
    if (overrun_ms < workbench_timing::UI_STALL_OVERRUN_WARN_MS)
        return;
    if (now - _last_ui_stall_warning_at < workbench_timing::UI_STALL_WARNING_SPACING_S)
        return;
    _last_ui_stall_warning_at = now;
    LOGGER.warning(QStringLiteral("perf"), QStringLiteral("UI主线程阻塞"),
                   QStringLiteral("stall=%1ms total=%2ms | %3")
                       .arg(overrun_ms, 0, 'f', 1)
                       .arg(elapsed_ms, 0, 'f', 1)
                       .arg(perf_context()));
}

void OperationRunner::reset_stall_baseline() { _ui_last_pulse = monotonic_seconds(); }

QString OperationRunner::perf_context() const {
    return _context_provider ? _context_provider() : QString();
}

bool OperationRunner::perf_log(const QString &phase, const QString &action, double started_at,
                              const std::vector<std::pair<QString, QVariant>> &extra) {
    const double cost_ms = (monotonic_seconds() - started_at) * 1000.0;
    if (phase == QLatin1String("ui") && cost_ms < workbench_timing::PERF_LOG_UI_THRESHOLD_MS)
        return false;
    QStringList parts{QStringLiteral("cost=%1ms").arg(cost_ms, 0, 'f', 1)};
    const QString context = perf_context();
    if (!context.isEmpty())
        parts.append(context);
    for (const auto &field : extra) {
        if (field.second.isNull() || !field.second.isValid())
            continue;
        parts.append(field.first + QLatin1Char('=') + field.second.toString());
    }
    LOGGER.info(QStringLiteral("perf"), phase + QLatin1Char(':') + action, parts.join(QStringLiteral(" | ")));
    return true;
}
