#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <vector>

// Measures how long the event loop of the thread it lives on goes without serving a fine timer: a
// precise timer of one millisecond records how late each of its ticks comes, so a busy handler, a
// blocking call or a flood of work shows as one late tick as long as the stall. Samples are kept per
// section (a phase of a workload) and for the whole run.
class LoopStallMeter : public QObject {
    Q_OBJECT
public:
    // One frame at 60 Hz, the unit stalls are reported in.
    static constexpr double FRAME_MS = 1000.0 / 60.0;

    struct Summary {
        double longest_ms = 0.0;
        double p99_ms = 0.0;  // nearest-rank 99th percentile of the ticks' lateness
        qsizetype ticks = 0;
        double longest_frames() const { return longest_ms / FRAME_MS; }
        double p99_frames() const { return p99_ms / FRAME_MS; }
    };

    explicit LoopStallMeter(int interval_ms = 1, QObject *parent = nullptr);

    void start();
    // Stops ticking; what was measured stays.
    void stop();
    bool is_running() const { return _timer.isActive(); }

    // Closes the current section and returns what it measured; the next section starts empty. The
    // gap in progress counts for the section it ends in: the time since the last tick is taken as a
    // sample, so a stall just before the section closes is not lost.
    Summary take_section();
    // Every tick since the first start.
    Summary total() const;

    // Longest and nearest-rank 99th percentile of `lateness_ms` (empty: zeros).
    static Summary summarize(std::vector<double> lateness_ms);

    // Ticks at least this late are announced through stalled() (0, the default: none are).
    void set_report_threshold_ms(double threshold_ms) { _report_threshold_ms = threshold_ms; }

Q_SIGNALS:
    // A tick came `lateness_ms` late; emitted on the tick after the stall, from the loop itself.
    void stalled(double lateness_ms);

private:
    void _tick();
    void _record(double lateness_ms);

    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last_ns = 0;
    int _interval_ms;
    double _report_threshold_ms = 0.0;
    std::vector<double> _section;
    std::vector<double> _all;
};
