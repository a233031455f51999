#include "core/loop_stall_meter.h"

#include <algorithm>

LoopStallMeter::LoopStallMeter(int interval_ms, QObject *parent) : QObject(parent), _interval_ms(std::max(1, interval_ms)) {
    // A coarse timer may be moved by up to 5 % to batch wake-ups, which would read as lateness.
    _timer.setTimerType(Qt::PreciseTimer);
    _timer.setInterval(_interval_ms);
    connect(&_timer, &QTimer::timeout, this, &LoopStallMeter::_tick);
}

void LoopStallMeter::start() {
    if (_timer.isActive())
        return;
    _clock.start();
    // Goes back to zero together with the restarted clock, so the time spent stopped is not taken
    // for a stall.
    _last_ns = 0;
    _timer.start();
}

void LoopStallMeter::stop() {
    if (!_timer.isActive())
        return;
    _tick();
    _timer.stop();
}

void LoopStallMeter::_tick() {
    const qint64 now = _clock.nsecsElapsed();
    const double gap_ms = double(now - _last_ns) / 1e6;
    _last_ns = now;
    // At an interval of 1 ms a gap of 17 ms is 16 ms late; a gap of 0.8 ms counts as zero.
    const double lateness_ms = std::max(0.0, gap_ms - _interval_ms);
    _record(lateness_ms);
    if (_report_threshold_ms > 0.0 && lateness_ms >= _report_threshold_ms)
        Q_EMIT stalled(lateness_ms);
}

void LoopStallMeter::_record(double lateness_ms) {
    _section.push_back(lateness_ms);
    _all.push_back(lateness_ms);
}

LoopStallMeter::Summary LoopStallMeter::take_section() {
    if (_timer.isActive())
        _tick();
    std::vector<double> section;
    section.swap(_section);
    Summary out = summarize(std::move(section));
    // Sorting a long section is the meter's own work: the next tick must not count it as a stall.
    if (_timer.isActive())
        _last_ns = _clock.nsecsElapsed();
    return out;
}

LoopStallMeter::Summary LoopStallMeter::total() const {
    return summarize(_all);
}

LoopStallMeter::Summary LoopStallMeter::summarize(std::vector<double> lateness_ms) {
    Summary out;
    out.ticks = qsizetype(lateness_ms.size());
    if (lateness_ms.empty())
        return out;
    std::sort(lateness_ms.begin(), lateness_ms.end());
    out.longest_ms = lateness_ms.back();
    // Nearest rank: the smallest sample with at least 99 % of the samples at or below it.
    const size_t rank = (99 * lateness_ms.size() + 99) / 100;
    // For 200 samples the rank is 198, hence index 197; a single sample gives rank 1 and index 0.
    out.p99_ms = lateness_ms[rank - 1];
    return out;
}
