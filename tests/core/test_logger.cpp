/*
 * Drives the process-wide logger from the call to its outputs: log_added is raised during the
 * call, while the file and the bound store are served by writer threads. Tests therefore flush
 * before they read app.log or the store. All of them append to the same log file, so each looks up
 * its own lines by a marker or timestamp. A bound store must be detached before it is destroyed,
 * either by an explicit unbind or by Storage doing so itself.
 */
#include "core/logger.h"
#include "core/paths.h"
#include "storage/storage.h"
#include "support/temp_root.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Returns the matching lines in file order, which the ordering tests rely on. A file that cannot
// be opened gives an empty list, so callers fail on their count or content check. Flush first, or
// queued records may be absent.
QStringList log_file_lines(const QString &tag) {
    QFile file(QDir(logs_dir()).filePath("app.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QString &line : QString::fromUtf8(file.readAll()).split('\n')) {
        if (line.contains(tag))
            lines << line;
    }
    return lines;
}

// A gate a writer thread can be held at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(_mutex);
        // The predicate covers spurious wakeups and a gate opened before anyone waits; once open,
        // it stays open and later calls pass straight through.
        _cv.wait(lock, [this] { return _open; });
    }
    void open() {
        {
            // Setting the flag under the mutex keeps a waiter from checking it, missing the
            // notification and then sleeping for good.
            std::lock_guard lock(_mutex);
            _open = true;
        }
        _cv.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _open = false;
};

// A store that records the batches it is given; the first batch is held at the gate.
class RecordingStore : public LogStore {
public:
    void add_logs(const QList<LogRecord> &records) override {
        bool first = false;
        {
            std::lock_guard lock(mutex);
            batches.append(records);
            first = batches.size() == 1;
        }
        // The wait comes after the mutex is released, so a held writer does not block anyone who
        // needs the batches.
        if (first)
            gate.wait();
    }
    std::mutex mutex;
    QList<QList<LogRecord>> batches;
    Gate gate;
};

}  // namespace

class TestLogger : public QObject {
    Q_OBJECT
    // The logger is process-wide and opens app.log under the root it first sees: one root for all.
    test_support::TempRoot _root;

private Q_SLOTS:
    // Runs after every test function and data row. It removes an observer that a failed check left
    // installed, then drains the queues so leftover records do not spill into the next test.
    void cleanup() {
        LOGGER.set_batch_observer_for_tests({});
        QVERIFY(LOGGER.flush_for_tests());
    }

    // Each row gives the arguments of one log call, followed by the message expected in the record
    // and the icons expected in its text: the level's icon, then the module's if it has one.
    void display_line_data() {
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("module");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("details");
        QTest::addColumn<QString>("stored_message");
        QTest::addColumn<QString>("icons");
        QTest::newRow("listener with details") << "INFO"
                                               << "listener"
                                               << "捕获消息"
                                               << "chat=1"
                                               << "捕获消息 chat=1"
                                               << "\u2139\uFE0F \U0001F3A7";
        QTest::newRow("module without icon") << "WARNING"
                                             << "app"
                                             << "hello"
                                             << ""
                                             << "hello"
                                             << "\u26A0\uFE0F";
        // Only the icon falls back; the record itself must still say DEBUG.
        QTest::newRow("unknown level gets the info icon") << "DEBUG"
                                                          << "review"
                                                          << "x"
                                                          << ""
                                                          << "x"
                                                          << "\u2139\uFE0F \U0001F4DD";
        QTest::newRow("module compared in lower case") << "ERROR"
                                                       << "UI"
                                                       << "boom"
                                                       << ""
                                                       << "boom"
                                                       << "\u274C \U0001F5A5\uFE0F";
        QTest::newRow("level compared in upper case") << "warning"
                                                      << "proxy"
                                                      << "slow"
                                                      << ""
                                                      << "slow"
                                                      << "\u26A0\uFE0F \U0001F310";
        QTest::newRow("message trimmed") << "INFO"
                                         << "send"
                                         << "  padded  "
                                         << ""
                                         << "padded"
                                         << "\u2139\uFE0F \u2709\uFE0F";
        // The details follow the message after one space and the trailing blanks go: "code sent"
        // and "to +1  " become "code sent to +1".
        QTest::newRow("details folded and trimmed") << "INFO"
                                                    << "login"
                                                    << "code sent"
                                                    << "to +1  "
                                                    << "code sent to +1"
                                                    << "\u2139\uFE0F \U0001F510";
        QTest::newRow("empty message") << "INFO"
                                       << "config"
                                       << ""
                                       << ""
                                       << ""
                                       << "\u2139\uFE0F \u2699\uFE0F";
    }

    void display_line() {
        QFETCH(QString, level);
        QFETCH(QString, module);
        QFETCH(QString, message);
        QFETCH(QString, details);
        QFETCH(QString, stored_message);
        QFETCH(QString, icons);
        QSignalSpy spy(&LOGGER, &AppLogger::log_added);
        LOGGER.log(level, module, message, details);
        // Checked without a flush or an event loop turn, so the signal has to be emitted inside
        // log() itself.
        QCOMPARE(spy.size(), 1);
        const LogRecord record = spy.at(0).at(0).value<LogRecord>();
        // Level and module are stored as the caller wrote them; case is folded only to choose the
        // icons.
        QCOMPARE(record.level, level);
        QCOMPARE(record.module, module);
        QCOMPARE(record.message, stored_message);
        QCOMPARE(record.details, QString());
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")
                    .match(record.created_at)
                    .hasMatch());
        // The trim matters for the empty message, where the joined text would otherwise end in the
        // separating space.
        const QString expected = (record.created_at + "  " + icons + " " + stored_message).trimmed();
        QCOMPARE(record.text, expected);

        QVERIFY(LOGGER.flush_for_tests());
        // The timestamp has a resolution of one second, so the search may also return neighbouring
        // records; hence contains() and not an exact list.
        QVERIFY(log_file_lines(record.created_at).contains(expected));
    }

    void file_gets_batches_of_at_most_80_in_order() {
        Gate gate;
        std::mutex mutex;
        QList<int> sizes;
        // The observer is called for both writers, on their threads, and captures locals by
        // reference. That is why it filters for the file writer, locks around sizes and has to be
        // removed before the test returns.
        LOGGER.set_batch_observer_for_tests([&](AppLogger::Writer writer, int size) {
            if (writer != AppLogger::Writer::File)
                return;
            bool first = false;
            {
                std::lock_guard lock(mutex);
                sizes << size;
                first = sizes.size() == 1;
            }
            if (first)
                gate.wait();  // hold the writer while the rest piles up
        });
        // Callers never wait for the writer: all 200 are queued while it is held.
        for (int i = 0; i < 200; ++i)
            LOGGER.info("app", QStringLiteral("file-batch %1").arg(i, 3, 10, QLatin1Char('0')));
        // The gate must open before the flush, which would otherwise wait for a writer that is
        // still held.
        gate.open();
        QVERIFY(LOGGER.flush_for_tests());
        LOGGER.set_batch_observer_for_tests({});

        int total = 0;
        for (int size : sizes) {
            QVERIFY2(size <= AppLogger::BATCH_LIMIT, qPrintable(QString::number(size)));
            total += size;
        }
        QCOMPARE(total, 200);
        // The held first batch takes between 1 and 80 records, so at least 120 are left to pile up
        // and a full batch must follow, for instance 1, 80, 80, 39.
        QVERIFY(sizes.contains(80));
        // The numbers are padded to three digits, so record 7 ends in "file-batch 007".
        const QStringList lines = log_file_lines("file-batch");
        QCOMPARE(lines.size(), 200);
        for (int i = 0; i < 200; ++i)
            QVERIFY(lines[i].endsWith(QStringLiteral("file-batch %1").arg(i, 3, 10, QLatin1Char('0'))));
    }

    void store_gets_batches_of_at_most_80_in_order() {
        RecordingStore store;
        // From here the database writer delivers to this local store, whose own gate holds the
        // first batch in the same way as the file test does.
        LOGGER.bind_storage(&store);
        for (int i = 0; i < 200; ++i)
            LOGGER.warning("db", QStringLiteral("db-batch %1").arg(i));
        store.gate.open();
        QVERIFY(LOGGER.flush_for_tests());
        // Once flushed and unbound, the writer is done with the store, so the batches can be read
        // below without the mutex and the local can go out of scope.
        LOGGER.unbind_storage(&store);

        QStringList messages;
        bool saw_full_batch = false;
        for (const auto &batch : store.batches) {
            QVERIFY(batch.size() <= AppLogger::BATCH_LIMIT);
            saw_full_batch = saw_full_batch || batch.size() == AppLogger::BATCH_LIMIT;
            for (const LogRecord &record : batch)
                messages << record.message;
        }
        QVERIFY(saw_full_batch);
        QCOMPARE(messages.size(), 200);
        // Joining the batches end to end must give back the logging order, which checks the order
        // both within and across batches.
        for (int i = 0; i < 200; ++i)
            QCOMPARE(messages[i], QStringLiteral("db-batch %1").arg(i));
    }

    void records_before_binding_reach_only_the_file() {
        Storage storage;  // database_path() under the test root
        // No store is bound at this point, and binding one later must not replay this record. This
        // depends on the earlier tests having detached theirs.
        LOGGER.info("app", "bind-marker before");
        LOGGER.bind_storage(&storage);
        LOGGER.info("listener", "bind-marker after", "with details");
        QVERIFY(LOGGER.flush_for_tests());

        QCOMPARE(log_file_lines("bind-marker").size(), 2);
        const auto rows = storage.get_logs();
        QStringList stored;
        // Tests that open a default Storage share the database under the test root, so rows are
        // picked by marker.
        for (const LogRecord &row : rows) {
            if (row.message.startsWith("bind-marker"))
                stored << row.message;
        }
        QCOMPARE(stored, QStringList{"bind-marker after with details"});
        // The comparison above has already shown that a matching row exists, so first() does not
        // run on an empty list.
        const LogRecord row = storage.get_logs("INFO", "listener", 1).first();
        QCOMPARE(row.details, QString());
        QVERIFY(!row.created_at.isEmpty());
        // The store unbinds itself when it goes away; later records must not reach it.
    }

    // Informational records of the perf module, in either letter case, skip the signal but still
    // reach the file and the store. A perf warning is signalled as usual.
    void perf_info_is_not_signalled() {
        Storage storage;
        LOGGER.bind_storage(&storage);
        QSignalSpy spy(&LOGGER, &AppLogger::log_added);
        LOGGER.info("perf", "perf-marker quiet elapsed_ms=12");
        LOGGER.info("PERF", "perf-marker quiet too");
        LOGGER.warning("perf", "perf-marker loud elapsed_ms=900");
        LOGGER.info("ui", "perf-marker ui");
        // Of the four records, the perf warning and the ui one are signalled, in that order.
        QCOMPARE(spy.size(), 2);
        QCOMPARE(spy.at(0).at(0).value<LogRecord>().message,
                 QStringLiteral("perf-marker loud elapsed_ms=900"));
        QVERIFY(LOGGER.flush_for_tests());
        QCOMPARE(log_file_lines("perf-marker").size(), 4);
        int stored = 0;
        for (const LogRecord &row : storage.get_logs())
            stored += row.message.startsWith("perf-marker") ? 1 : 0;
        QCOMPARE(stored, 4);
        LOGGER.unbind_storage(&storage);
    }

    void an_ended_writer_is_started_by_the_next_record() {
        Storage storage;
        LOGGER.bind_storage(&storage);
        // Ends both threads while the store stays bound, so the next record has to bring back the
        // database writer as well as the file writer.
        QVERIFY(LOGGER.stop_writers_for_tests());
        QVERIFY(!LOGGER.writer_running_for_tests(AppLogger::Writer::File));
        QVERIFY(!LOGGER.writer_running_for_tests(AppLogger::Writer::Database));
        LOGGER.info("app", "restart-marker");
        // Asked before any flush, so the restart has to happen within the logging call.
        QVERIFY(LOGGER.writer_running_for_tests(AppLogger::Writer::File));
        QVERIFY(LOGGER.writer_running_for_tests(AppLogger::Writer::Database));
        QVERIFY(LOGGER.flush_for_tests());
        QCOMPARE(log_file_lines("restart-marker").size(), 1);
#ifdef Q_OS_LINUX
        QStringList names;
        // Linux lists each thread of the process as a directory here, with its name in comm. The
        // kernel keeps at most 15 characters, and "log-file-writer" is exactly that long, so a
        // longer name would appear cut off.
        for (const QString &task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
            if (comm.open(QIODevice::ReadOnly))
                names << QString::fromUtf8(comm.readAll()).trimmed();
        }
        QVERIFY2(names.contains("log-file-writer") && names.contains("log-db-writer"), qPrintable(names.join(',')));
#endif
        QCOMPARE(storage.get_logs("INFO", "app", 1).first().message, QStringLiteral("restart-marker"));
    }

    void a_failing_store_loses_only_its_batch() {
        struct Failing : LogStore {
            // The exception is raised on the writer's thread, where letting it escape would
            // terminate the process.
            void add_logs(const QList<LogRecord> &) override {
                throw std::runtime_error("database is locked");
            }
        } failing;
        LOGGER.bind_storage(&failing);
        LOGGER.error("app", "failing-marker");
        QVERIFY(LOGGER.flush_for_tests());
        LOGGER.unbind_storage(&failing);
        // The writer must outlive the failure, and the file must still receive the record that the
        // store refused.
        QVERIFY(LOGGER.writer_running_for_tests(AppLogger::Writer::Database));
        QCOMPARE(log_file_lines("failing-marker").size(), 1);
    }

    // Four threads log at once. Their lines may interleave in any way, but each thread's own
    // numbers have to appear in rising order.
    void every_thread_keeps_its_order() {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // t is captured by value because the loop changes it while the threads are running.
            threads.emplace_back([t] {
                for (int i = 0; i < 100; ++i)
                    LOGGER.info("app", QStringLiteral("thread-marker %1 %2").arg(t).arg(i));
            });
        }
        // Joining first ensures that all 400 records have been handed over before the flush.
        for (auto &thread : threads)
            thread.join();
        QVERIFY(LOGGER.flush_for_tests());
        const QStringList lines = log_file_lines("thread-marker");
        QCOMPARE(lines.size(), 400);
        for (int t = 0; t < 4; ++t) {
            int next = 0;
            const QString prefix = QStringLiteral("thread-marker %1 ").arg(t);
            for (const QString &line : lines) {
                const int at = line.indexOf(prefix);
                if (at < 0)
                    continue;
                // The rest of the line after the prefix is the counter: "thread-marker 2 37" gives
                // 37, which must equal the count of that thread's lines seen so far.
                QCOMPARE(line.mid(at + prefix.size()).toInt(), next);
                ++next;
            }
            // Catches records missing at the end of a thread's run, which the comparison inside
            // the loop would not notice.
            QCOMPARE(next, 100);
        }
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "test_logger.moc"
