// LoopStallMeter: a loop kept busy shows as a stall of that length, an idle loop does not; sections
// split the measurement; the percentile is the nearest rank. And the process's peak memory follows
// what it touched.

#include "core/loop_stall_meter.h"
#include "core/platform/process_memory.h"
#include "support/coro_harness.h"

#include <QElapsedTimer>
#include <QtTest>

#include <cstring>
#include <memory>

using namespace std::chrono_literals;
using test_support::spin_for;

namespace {

// Keeps the GUI thread's loop from running for `ms`, as a handler doing blocking work would.
void busy_wait(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
    }
}

}  // namespace

class TestLoopStallMeter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void a_posted_busy_wait_is_measured_data() {
        QTest::addColumn<int>("busy_ms");
        QTest::addColumn<double>("min_frames");
        QTest::addColumn<double>("max_frames");
        QTest::newRow("idle loop") << 0 << 0.0 << 2.0;
        QTest::newRow("posted 200 ms busy wait") << 200 << 10.0 << 1e9;
        QTest::newRow("posted 60 ms busy wait") << 60 << 3.0 << 1e9;
    }
    void a_posted_busy_wait_is_measured() {
        QFETCH(int, busy_ms);
        QFETCH(double, min_frames);
        QFETCH(double, max_frames);
        LoopStallMeter meter;
        // Stalls of 150 ms and more are announced, each once.
        meter.set_report_threshold_ms(150.0);
        QList<double> reported;
        connect(&meter, &LoopStallMeter::stalled, this, [&reported](double lateness_ms) { reported.append(lateness_ms); });
        meter.start();
        spin_for(50ms);
        if (busy_ms > 0)
            QMetaObject::invokeMethod(this, [busy_ms] { busy_wait(busy_ms); }, Qt::QueuedConnection);
        spin_for(150ms);
        const LoopStallMeter::Summary section = meter.take_section();
        QVERIFY2(section.ticks > 20, qPrintable(QString::number(section.ticks)));
        QVERIFY2(section.longest_frames() >= min_frames && section.longest_frames() < max_frames,
                 qPrintable(QString::number(section.longest_frames())));
        // One stall among a hundred and more quick ticks leaves the 99th percentile short of it.
        QVERIFY(section.p99_ms <= section.longest_ms);
        QCOMPARE(meter.total().longest_ms, section.longest_ms);
        QCOMPARE(reported.size(), busy_ms >= 150 ? 1 : 0);
        if (!reported.isEmpty())
            QCOMPARE(reported.first(), section.longest_ms);
    }

    // A stall belongs to the section it happened in; the run's total keeps it.
    void sections_split_the_run() {
        LoopStallMeter meter;
        meter.start();
        QMetaObject::invokeMethod(this, [] { busy_wait(200); }, Qt::QueuedConnection);
        spin_for(100ms);
        const LoopStallMeter::Summary busy = meter.take_section();
        spin_for(150ms);
        const LoopStallMeter::Summary idle = meter.take_section();
        meter.stop();
        QVERIFY2(busy.longest_frames() >= 10.0, qPrintable(QString::number(busy.longest_frames())));
        QVERIFY2(idle.longest_frames() < 2.0, qPrintable(QString::number(idle.longest_frames())));
        QCOMPARE(meter.total().longest_ms, busy.longest_ms);
        QCOMPARE(meter.total().ticks, busy.ticks + idle.ticks + 1);  // stop() takes the gap in progress
        QVERIFY(!meter.is_running());
    }

    // The stall the section ends in counts, though no tick has come after it yet.
    void a_stall_before_the_section_closes_counts() {
        LoopStallMeter meter;
        meter.start();
        spin_for(20ms);
        busy_wait(120);
        const LoopStallMeter::Summary section = meter.take_section();
        QVERIFY2(section.longest_ms >= 100.0, qPrintable(QString::number(section.longest_ms)));
    }

    void summary_is_longest_and_nearest_rank_p99_data() {
        QTest::addColumn<QList<double>>("samples");
        QTest::addColumn<double>("longest");
        QTest::addColumn<double>("p99");
        QTest::newRow("none") << QList<double>{} << 0.0 << 0.0;
        QTest::newRow("one") << QList<double>{7.0} << 7.0 << 7.0;
        // 100 samples: rank 99 is the second largest, so one outlier does not make the percentile.
        QList<double> hundred;
        for (int i = 1; i <= 100; ++i)
            hundred.append(i == 100 ? 500.0 : double(i));
        QTest::newRow("100 with one outlier") << hundred << 500.0 << 99.0;
        // 101 samples: rank ceil(99.99) = 100, so the second largest again.
        QList<double> hundred_one = hundred;
        hundred_one.prepend(0.5);
        QTest::newRow("101, unsorted") << hundred_one << 500.0 << 99.0;
        // 200 samples with two outliers: rank 198, the largest ordinary sample.
        QList<double> two_hundred;
        for (int i = 0; i < 198; ++i)
            two_hundred.append(1.0);
        two_hundred.append(300.0);
        two_hundred.insert(50, 250.0);
        QTest::newRow("200 with two outliers") << two_hundred << 300.0 << 1.0;
    }
    void summary_is_longest_and_nearest_rank_p99() {
        QFETCH(QList<double>, samples);
        QFETCH(double, longest);
        QFETCH(double, p99);
        const LoopStallMeter::Summary summary =
            LoopStallMeter::summarize(std::vector<double>(samples.begin(), samples.end()));
        QCOMPARE(summary.ticks, samples.size());
        QCOMPARE(summary.longest_ms, longest);
        QCOMPARE(summary.p99_ms, p99);
        QCOMPARE(summary.longest_frames(), longest / LoopStallMeter::FRAME_MS);
    }

    // Touching 64 MB more than ever before raises the peak by about that much (units are bytes).
    void peak_memory_follows_what_was_touched() {
        const qint64 before = peak_resident_bytes();
        QVERIFY(before > 0);
        constexpr qint64 size = 64 * 1024 * 1024;
        auto block = std::make_unique<char[]>(size_t(before + size));
        std::memset(block.get(), 1, size_t(before + size));
        const qint64 after = peak_resident_bytes();
        QVERIFY2(after >= before + size, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(after)));
        QVERIFY2(after < 8 * (before + size), qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(after)));
        QCOMPARE(block[size_t(before + size - 1)], char(1));
    }
};

QTEST_MAIN(TestLoopStallMeter)
#include "test_loop_stall_meter.moc"
