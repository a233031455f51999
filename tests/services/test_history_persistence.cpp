// Persisted histories: what survives a restart, how bursts are coalesced, and that a forgotten
// history never comes back, whatever stage its pending write had reached.

#include "core/async/run_blocking.h"
#include "services_fixture.h"

#include <QSignalSpy>
#include <QtTest>

#include <QSemaphore>
#include <QThreadPool>

using namespace test_support;

class TestHistoryPersistence : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // 300 rows keep their last 120; a restarted service reads them back with UTC dates and keeps them
    // in memory. A payload that is not JSON reads as no history, without an error.
    void the_last_rows_survive_a_restart() {
        ServicesFixture f;
        QSignalSpy written(&f.messages->persistence(), &HistoryPersistence::history_written);
        f.messages->remember_history(QStringLiteral(" me "), QStringLiteral(" User:42 "),
                                     numbered_rows(1, 300));
        QCOMPARE(f.messages->memory_history(ME, QStringLiteral("User:42")).size(), 300);
        QVERIFY(spin_until([&] { return written.count() == 1; }));
        QCOMPARE(written.at(0).at(0).toString(), ME);
        QCOMPARE(written.at(0).at(1).toString(), QStringLiteral("User:42"));

        std::unique_ptr<MessageService> again = f.restarted();
        QVERIFY(again->memory_history(ME, QStringLiteral("User:42")).isEmpty());
        const QList<MessageRow> rows = await_task(again->cached_history(ME, QStringLiteral("User:42")));
        QCOMPARE(rows.size(), HISTORY_PERSIST_LIMIT);
        QCOMPARE(rows.first().id, 181);
        QCOMPARE(rows.last().id, 300);
        for (const MessageRow &row : rows) {
            const QDateTime date = row.date.toDateTime();
            QCOMPARE(date.timeZone(), QTimeZone::utc());
            QCOMPARE(date.toSecsSinceEpoch(), 1700000000 + row.id);
            QCOMPARE(row.text, QStringLiteral("第 %1 条 😀").arg(row.id));
        }
        QCOMPARE(ids_of(again->memory_history(ME, QStringLiteral("User:42"))), ids_of(rows));

        f.storage.set_message_history_cache(ME, QStringLiteral("User:7"), QStringLiteral("[{\"id\": 1,"));
        QVERIFY(await_task(again->cached_history(ME, QStringLiteral("User:7"))).isEmpty());
        QVERIFY(await_task(again->cached_history(ME, QStringLiteral("User:8"))).isEmpty());
    }

    // Ten updates of one dialog within the write delay cost at most two writes, and the last state is
    // the one stored.
    void a_burst_is_written_at_most_twice() {
        ServicesFixture f;
        QSignalSpy written(&f.messages->persistence(), &HistoryPersistence::history_written);
        for (int i = 1; i <= 10; ++i) {
            f.messages->remember_history(ME, f.alice_key, numbered_rows(i, i + 4));
            spin_for(std::chrono::milliseconds(10));
        }
        QVERIFY(spin_until([&] { return written.count() >= 1; }));
        spin_for(std::chrono::milliseconds(3 * HistoryPersistence::WRITE_DELAY_MS));
        f.drain_writer();
        QVERIFY2(written.count() <= 2, QByteArray::number(written.count()));
        QCOMPARE(ids_of(f.persisted(ME, f.alice_key)), (QList<qint64>{10, 11, 12, 13, 14}));
    }

    // Forgetting a history wins over its pending write at every stage: while the write waits out its
    // delay, while its rows are being serialised, and once it sits in the writer's queue behind other
    // work. An older persisted history goes too, and a restart finds nothing.
    void a_forgotten_history_does_not_come_back_data() {
        QTest::addColumn<QString>("stage");
        QTest::newRow("during the delay") << "delay";
        QTest::newRow("while serialising") << "serialising";
        QTest::newRow("queued in the writer") << "queued";
    }
    void a_forgotten_history_does_not_come_back() {
        QFETCH(QString, stage);
        ServicesFixture f;
        f.storage.set_message_history_cache(ME, f.alice_key,
                                            QString::fromUtf8(serialize_history(numbered_rows(1, 3))));
        QSignalSpy written(&f.messages->persistence(), &HistoryPersistence::history_written);

        // Holds every worker of the blocking pool, or the writer's thread, until released.
        auto gate = std::make_shared<QSemaphore>();
        const int workers = blocking_pool()->maxThreadCount();
        if (stage == QLatin1String("serialising")) {
            for (int i = 0; i < workers; ++i)
                blocking_pool()->start([gate] { gate->acquire(); });
        } else if (stage == QLatin1String("queued")) {
            f.writer->call_nowait([gate] { gate->acquire(); });
        }
        f.messages->remember_history(ME, f.alice_key, numbered_rows(1, 5));
        if (stage == QLatin1String("serialising"))
            spin_for(std::chrono::milliseconds(2 * HistoryPersistence::WRITE_DELAY_MS));
        else if (stage == QLatin1String("queued"))
            QVERIFY(spin_until([&] { return f.writer->pending() == 2; }));
        f.messages->invalidate_history(ME, f.alice_key);
        gate->release(workers);

        spin_for(std::chrono::milliseconds(2 * HistoryPersistence::WRITE_DELAY_MS));
        blocking_pool()->waitForDone();
        f.drain_writer();
        QCOMPARE(written.count(), stage == QLatin1String("queued") ? 1 : 0);
        QVERIFY(f.messages->memory_history(ME, f.alice_key).isEmpty());
        QVERIFY(f.storage.get_message_history_cache(ME, f.alice_key).isEmpty());
        QVERIFY(await_task(f.restarted()->cached_history(ME, f.alice_key)).isEmpty());

        // Rows remembered after the invalidation are a new history and are kept.
        const int before = written.count();
        f.messages->remember_history(ME, f.alice_key, numbered_rows(6, 7));
        QVERIFY(spin_until([&] { return written.count() == before + 1; }));
        f.drain_writer();
        QCOMPARE(ids_of(f.persisted(ME, f.alice_key)), (QList<qint64>{6, 7}));
    }

    // Without a peer every history of the account goes, in memory and in the database; other accounts
    // keep theirs.
    void forgetting_an_account_removes_all_of_its_histories() {
        ServicesFixture f;
        QSignalSpy written(&f.messages->persistence(), &HistoryPersistence::history_written);
        f.messages->remember_history(ME, QStringLiteral("User:1"), numbered_rows(1, 2));
        f.messages->remember_history(ME, QStringLiteral("Channel:2"), numbered_rows(1, 2));
        f.messages->remember_history(QStringLiteral("other"), QStringLiteral("User:1"), numbered_rows(1, 2));
        QVERIFY(spin_until([&] { return written.count() == 3; }));

        f.messages->invalidate_history(QStringLiteral(" me"));
        f.drain_writer();
        QVERIFY(f.messages->memory_history(ME, QStringLiteral("User:1")).isEmpty());
        QVERIFY(f.messages->memory_history(ME, QStringLiteral("Channel:2")).isEmpty());
        QVERIFY(f.storage.get_message_history_cache(ME, QStringLiteral("User:1")).isEmpty());
        QVERIFY(f.storage.get_message_history_cache(ME, QStringLiteral("Channel:2")).isEmpty());
        QCOMPARE(f.messages->memory_history(QStringLiteral("other"), QStringLiteral("User:1")).size(), 2);
        QCOMPARE(f.persisted(QStringLiteral("other"), QStringLiteral("User:1")).size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestHistoryPersistence)
#include "test_history_persistence.moc"
