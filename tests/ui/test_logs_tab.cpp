#include "core/logger.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/temp_root.h"
#include "ui/config/logs_tab.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest>

using namespace std::chrono_literals;
using test_support::spin_until;

namespace {

// Text and message differ on purpose, so a check can tell which one was displayed. An empty text
// leaves "message of " as the message.
LogRecord live(const QString &text, const QString &module = QStringLiteral("ui"),
               const QString &level = QStringLiteral("INFO")) {
    LogRecord record;
    record.level = level;
    record.module = module;
    record.message = QStringLiteral("message of ") + text;
    record.text = text;
    return record;
}

// Storage takes its path from root, so root must stay declared first; it is then also destroyed
// last, after the database object.
struct Rig {
    test_support::TempRoot root;
    Storage storage{QDir(root.path()).filePath("data/workbench.db")};

    // Rows are one second apart, so age order equals index order: i = 519 gives minute 8, second
    // 39, or 10:08:39.
    void store(int count) {
        QList<LogRecord> records;
        for (int i = 0; i < count; ++i) {
            LogRecord record;
            record.created_at = QStringLiteral("2026-01-01 10:%1:%2")
                                    .arg(i / 60, 2, 10, QLatin1Char('0'))
                                    .arg(i % 60, 2, 10, QLatin1Char('0'));
            record.level = "INFO";
            record.module = "ui";
            record.message = QStringLiteral("stored %1").arg(i);
            records << record;
        }
        storage.add_logs(records);
    }
};

// An empty view yields one empty string, not an empty list, so a size of 0 never occurs.
QStringList lines_of(LogsTab &tab) {
    return tab.view->toPlainText().split('\n');
}

void wheel(QWidget *target, int delta) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

void wheel_up(QWidget *target) {
    wheel(target, 120);
}

}  // namespace

class TestLogsTab : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reload_shows_the_newest_500_oldest_first() {
        Rig rig;
        rig.store(520);
        LogsTab tab(&rig.storage);
        QSignalSpy reloaded(&tab, &LogsTab::reloaded);
        // wait() only sees emissions that come after it starts, so the reload has to finish from
        // the event loop, not inside the constructor.
        QVERIFY(reloaded.wait());
        const QStringList lines = lines_of(tab);
        QCOMPARE(lines.size(), 500);
        QCOMPARE(lines.first(), QStringLiteral("2026-01-01 10:00:20  stored 20"));
        QCOMPARE(lines.last(), QStringLiteral("2026-01-01 10:08:39  stored 519"));
        QVERIFY(tab.view->isReadOnly());
        QCOMPARE(tab.refresh_btn->text(), QStringLiteral("刷新日志"));
    }

    // Hidden: lines wait (the newest 200), then all show at once, in order, when the tab appears.
    void a_hidden_tab_holds_the_newest_lines() {
        Rig rig;
        LogsTab tab(&rig.storage);
        QSignalSpy reloaded(&tab, &LogsTab::reloaded);
        QVERIFY(reloaded.wait());
        for (int i = 0; i < 300; ++i)
            tab.on_log_added(live(QStringLiteral("live %1").arg(i)));
        tab.on_log_added(live("timing", "PERF", "info"));
        LogRecord no_text = live(QString());
        tab.on_log_added(no_text);  // falls back to its message
        LogRecord empty;
        tab.on_log_added(empty);
        QCOMPARE(tab.pending_lines().size(), 200);
        QCOMPARE(tab.pending_lines().first(), QStringLiteral("live 101"));
        QCOMPARE(tab.pending_lines().last(), QStringLiteral("message of "));
        QVERIFY(tab.flush_timer->isActive());
        QCOMPARE(tab.flush_timer->interval(), 2500);
        tab._flush_pending();  // still hidden: nothing shown, tried again later
        QVERIFY(tab.view->toPlainText().isEmpty());
        QCOMPARE(tab.flush_timer->interval(), 2500);

        tab.flush_timer->stop();
        tab.show();
        QVERIFY(spin_until([&] { return tab.pending_lines().isEmpty(); }, 1s));
        const QStringList lines = lines_of(tab);
        QCOMPARE(lines.size(), 200);
        QCOMPARE(lines.first(), QStringLiteral("live 101"));
        QCOMPARE(lines.at(198), QStringLiteral("live 299"));
        QVERIFY(!tab.view->toPlainText().contains("timing"));

        tab.on_log_added(live("while visible"));
        QCOMPARE(tab.flush_timer->interval(), 500);
        QVERIFY(spin_until([&] { return lines_of(tab).last() == QStringLiteral("while visible"); }, 2s));
        // Appended batches leave nothing on an undo stack that would grow with the log.
        QCOMPARE(tab.view->document()->availableUndoSteps(), 0);
    }

    void scrolling_away_stops_following_until_the_end_or_a_minute() {
        Rig rig;
        rig.store(300);
        LogsTab tab(&rig.storage);
        tab.resize(600, 300);
        QSignalSpy reloaded(&tab, &LogsTab::reloaded);
        tab.show();
        QVERIFY(reloaded.wait());
        QScrollBar *bar = tab.view->verticalScrollBar();
        // The small height makes 300 lines overflow, which leaves room to scroll away from the
        // end.
        QVERIFY(bar->maximum() > 10);
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(tab.auto_follow());

        for (int i = 0; i < 10; ++i)
            wheel_up(tab.view->viewport());
        QVERIFY(!tab.auto_follow());
        QVERIFY(tab.return_timer->isActive());
        QCOMPARE(tab.return_timer->interval(), 60000);
        test_support::spin_for(20ms);
        const int kept = bar->value();
        QVERIFY(kept < bar->maximum() - 2);

        for (int i = 0; i < 50; ++i)
            tab.on_log_added(live(QStringLiteral("new %1").arg(i)));
        // Flushing by hand proves that appending lines below does not move a reader who scrolled
        // up.
        tab._flush_pending();
        QCOMPARE(lines_of(tab).last(), QStringLiteral("new 49"));
        QCOMPARE(bar->value(), kept);
        QVERIFY(!tab.auto_follow());

        // Scrolled back down to the end: following again at once.
        for (int i = 0; i < 40 && bar->value() < bar->maximum(); ++i)
            wheel(tab.view->viewport(), -120);
        QVERIFY(spin_until([&] { return tab.auto_follow(); }, 1s));
        QVERIFY(!tab.return_timer->isActive());

        // Away again; after a minute of quiet the view jumps to the end.
        wheel_up(tab.view->viewport());
        test_support::spin_for(20ms);
        QVERIFY(!tab.auto_follow());
        // Stands in for the 60000 ms timeout.
        tab._on_return_timer();
        QVERIFY(tab.auto_follow());
        QCOMPARE(bar->value(), bar->maximum());
    }

    void following_trims_back_to_the_newest_rows() {
        Rig rig;
        rig.store(500);
        LogsTab tab(&rig.storage);
        QSignalSpy reloaded(&tab, &LogsTab::reloaded);
        tab.show();
        QVERIFY(reloaded.wait());
        for (int i = 0; i < 200; ++i)
            tab.on_log_added(live(QStringLiteral("burst a%1").arg(i)));
        tab._flush_pending();
        for (int i = 0; i < 200; ++i)
            tab.on_log_added(live(QStringLiteral("burst b%1").arg(i)));
        // Counted before the flush, because the reload it starts may finish within that call.
        const int reloads_before = reloaded.count();
        tab._flush_pending();
        // The trimming reload may already have finished if its worker beat the await.
        QVERIFY(reloaded.count() > reloads_before || lines_of(tab).size() == 900);
        QVERIFY(spin_until([&] { return reloaded.count() > reloads_before; }, 5s));
        // 500 stored rows plus two bursts of 200 make 900; the reload brings the view back to 500.
        QCOMPARE(lines_of(tab).size(), 500);
    }
};

QTEST_MAIN(TestLogsTab)
#include "test_logs_tab.moc"
