// DBWriter: one writer thread, jobs in submission order, errors and time-outs to the caller, late
// results dropped, named Storage operations.

#include "storage/db_writer.h"
#include "storage/storage.h"
#include "storage_fixture.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

using namespace std::chrono_literals;
using test_support::await_task;
using test_support::spin_until;

namespace {

// Written by the writer thread, read by the test.
struct Journal {
    // Guards entries, because jobs append on the writer thread while the test reads. all() returns
    // a copy, so the caller can compare it after the lock is released.
    std::mutex mutex;
    QStringList entries;
    void add(const QString &entry) {
        std::lock_guard lock(mutex);
        entries.append(entry);
    }
    QStringList all() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

QString current_thread_name() {
#if defined(__linux__)
    // Linux thread names take at most 16 bytes with the terminator, so 32 bytes hold the full
    // name.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return QString::fromLatin1(name);
#else
    return {};
#endif
}

// Awaits a writer call and reports the value with the thread the caller resumed on.
QCoro::Task<QPair<int, QThread *>> call_and_report(DBWriter *writer, int value) {
    // The job captures value by copy because it runs on another thread. The writer pointer must
    // stay valid until the call has been submitted.
    const int result = co_await writer->call([value] { return value; });
    // Evaluated after the co_await, so this is the thread the coroutine was resumed on, not the
    // one the job ran on.
    co_return qMakePair(result, QThread::currentThread());
}

}  // namespace

class TestDBWriter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The failure logs go to a throw-away root, not next to the test binary.
    void initTestCase() { _root = std::make_unique<test_support::TempRoot>(); }

    // The writer needs no Storage here, since the jobs are plain lambdas that never touch the
    // database.
    void jobs_run_in_submission_order_on_the_writer_thread() {
        DBWriter writer(nullptr);
        auto journal = std::make_shared<Journal>();
        // Sleeping 100 ms keeps this job running while the next one is queued. If jobs could
        // overlap, "quick" would get into the journal first.
        auto slow = writer.call([journal] {
            QThread::msleep(100);
            journal->add(QStringLiteral("slow@") + current_thread_name());
            return 1;
        });
        auto quick = writer.call([journal] {
            journal->add(QStringLiteral("quick"));
            return 2;
        });
        // The results are awaited in the reverse of submission order, which shows that awaiting a
        // call has no influence on when its job runs.
        QCOMPARE(await_task(std::move(quick)), 2);
        QCOMPARE(await_task(std::move(slow)), 1);
#if defined(__linux__)
        // The thread name was recorded inside the job, so this one comparison checks both the
        // order and that the job ran on the thread named db-writer.
        QCOMPARE(journal->all(), QStringList({"slow@db-writer", "quick"}));
#else
        QCOMPARE(journal->all().size(), 2);
#endif
    }

    // Many results crossing back at once: each arrives, in order, on the awaiting thread.
    void results_arrive_on_the_submitting_thread() {
        DBWriter writer(nullptr);
        // 20 rounds of 50 calls make 1000 crossings between the threads, which gives a wrong
        // resume thread or a mixed-up result many chances to appear.
        for (int round = 0; round < 20; ++round) {
            std::vector<QCoro::Task<QPair<int, QThread *>>> calls;
            // QCoro tasks start eagerly, so all 50 jobs are submitted in this loop before the
            // first result is awaited.
            for (int i = 0; i < 50; ++i)
                calls.push_back(call_and_report(&writer, i));
            for (int i = 0; i < 50; ++i) {
                const auto [value, thread] = await_task(std::move(calls[i]));
                QCOMPARE(value, i);
                QCOMPARE(thread, QThread::currentThread());
            }
        }
    }

    void errors_reach_the_caller_are_logged_and_the_next_job_runs() {
        test_support::LogCapture logs;
        DBWriter writer(nullptr);
        // Thrown on the writer thread, the exception has to be carried across and rethrown where
        // the task is awaited, with its type and text intact.
        auto failing = writer.call([]() -> int { throw AppError(QStringLiteral("写入失败")); });
        // Queued before the failure is looked at, so it runs on the same thread right after the
        // throw and shows that the thread survived it.
        auto next = writer.call([] { return 3; });
        try {
            await_task(std::move(failing));
            QFAIL("no error");
        } catch (const AppError &error) {
            QCOMPARE(error.text(), QStringLiteral("写入失败"));
        }
        QCOMPARE(await_task(std::move(next)), 3);
        const auto lines = logs.matching(QStringLiteral("db"), QStringLiteral("数据库 actor 执行失败"));
        // Exactly one line per failed job. Its message is the fixed prefix, a space and the
        // error's own text.
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0].level, QStringLiteral("WARNING"));
        QCOMPARE(lines[0].message, QStringLiteral("数据库 actor 执行失败 写入失败"));
    }

    void timed_out_call_fails_early_and_the_job_still_runs() {
        DBWriter writer(nullptr);
        // Shared ownership matters: the job may still be running after the call has thrown, so it
        // must not refer to a local of the test.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        QElapsedTimer clock;
        clock.start();
        // The time-out is in seconds: 0.1 gives up after about 100 ms, while the job sleeps for
        // 1000 ms.
        QVERIFY_THROWS_EXCEPTION(TimeoutError, await_task(writer.call(
                                                   [finished] {
                                                       QThread::msleep(1000);
                                                       finished->store(true);
                                                       return 1;
                                                   },
                                                   0.1)));
        // A caller that waited for the job would need at least 1000 ms. The limit of 900 leaves a
        // slow machine plenty of slack above the expected 100.
        QVERIFY(clock.elapsed() < 900);
        // The time-out ends only the waiting. The job itself is not interrupted and sets its flag
        // later, as the next check confirms.
        QVERIFY(!finished->load());
        QVERIFY(spin_until([&] { return finished->load(); }));
        // The abandoned result must not be handed to a later call, so this one has to get its own
        // 4.
        QCOMPARE(await_task(writer.call([] { return 4; })), 4);
    }

    void cancelled_caller_is_not_failed_by_the_late_result() {
        DBWriter writer(nullptr);
        // A gate that holds the writer thread until the test opens it. The order of events then
        // depends on the test and not on sleep lengths.
        auto release = std::make_shared<std::atomic<bool>>(false);
        CancelToken token;
        auto outcome = test_support::run_task(writer.call(
                                                  [release] {
                                                      while (!release->load())
                                                          QThread::msleep(1);
                                                      return 5;
                                                  },
                                                  20.0, token),
                                              20ms);
        // The gate is still closed and the 20 second time-out is far away, so nothing but the
        // cancel below can end this call.
        QVERIFY(!outcome->finished);
        token.cancel();
        QVERIFY(spin_until([&] { return outcome->finished; }));
        // The caller gets CancelledError while its job still occupies the writer thread;
        // cancelling does not wait for the job.
        QVERIFY_THROWS_EXCEPTION(CancelledError, test_support::rethrow(outcome));
        release->store(true);
        // Jobs run in order, so once 6 is back the released job has returned its 5 as well. The
        // late result therefore exists before the final check.
        QCOMPARE(await_task(writer.call([] { return 6; })), 6);
        test_support::spin_for(20ms);  // the late delivery, had there been one, is processed now
        // The cancellation error is still recorded, so the late 5 did not replace it.
        QVERIFY(outcome->error);
    }

    void unknown_operation_names_fail_the_job() {
        test_support::LogCapture logs;
        DBWriter writer(nullptr);
        // An unknown name fails when the job is run, so it is reported and logged the same way as
        // a lambda that throws.
        QVERIFY_THROWS_EXCEPTION(AppError, await_task(writer.call(QStringLiteral("drop_everything"))));
        // Nobody awaits this call, so the log is the only place where its failure can show.
        writer.call_nowait(QStringLiteral("no_such_operation"), {1, 2});
        // Serves as a barrier: when this result arrives, both jobs queued before it have run and
        // their log lines can be counted.
        QCOMPARE(await_task(writer.call([] { return 7; })), 7);
        const auto lines = logs.matching(QStringLiteral("db"), QStringLiteral("数据库 actor 执行失败"));
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[1].message.contains(QStringLiteral("no_such_operation")));
    }

    void fire_and_forget_errors_are_only_logged() {
        test_support::LogCapture logs;
        DBWriter writer(nullptr);
        auto journal = std::make_shared<Journal>();
        writer.call_nowait([]() { throw AppError(QStringLiteral("后台写入失败")); });
        writer.call_nowait([journal] { journal->add(QStringLiteral("after")); });
        // The journal is read from a third job, which cannot run before the two above. Finding
        // "after" in it shows that the uncaught throw did not end the thread.
        QCOMPARE(await_task(writer.call([journal] { return journal->all(); })), QStringList({"after"}));
        const auto lines = logs.matching(QStringLiteral("db"), QStringLiteral("数据库 actor 执行失败"));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0].message, QStringLiteral("数据库 actor 执行失败 后台写入失败"));
    }

    // The writer's owner (a page on the GUI thread) goes away while a job is stuck in the database:
    // its destructor returns at once, the queued jobs still run in order, and the Storage they use
    // stays alive until the last of them, even though its owner has let go of it too.
    void destroying_the_writer_neither_waits_nor_strands_its_storage() {
        auto fixture = std::make_unique<test_support::StorageFixture>();
        // A weak reference observes the Storage without keeping it alive, so it expires exactly
        // when the last real owner lets go.
        std::weak_ptr<Storage> storage = fixture->storage;
        // Copied now because the Storage is gone by the time the file is reopened.
        const QString db_path = fixture->storage->db_path();
        auto journal = std::make_shared<Journal>();
        auto release = std::make_shared<std::atomic<bool>>(false);
        QElapsedTimer clock;
        {
            DBWriter writer(fixture->storage);
            writer.call_nowait([release, journal] {
                while (!release->load())
                    QThread::msleep(1);
                journal->add(QStringLiteral("stuck"));
            });
            writer.call_nowait(QStringLiteral("set_account_runtime_flag"),
                               {QStringLiteral("acc1"), QStringLiteral("limited"), QStringLiteral("late")});
            writer.call_nowait([journal] { journal->add(QStringLiteral("last")); });
            // Started as the last statement of the block, so the measured time covers little more
            // than the writer's destructor at the closing brace.
            clock.start();
        }
        // The gate is still closed here, so a destructor that joined the thread would never
        // return.
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        // Drops only the fixture's reference. The fixture itself stays, and with it the temporary
        // root that holds the database file.
        fixture->storage.reset();
        // With the fixture's reference gone, what keeps the Storage alive is the work still
        // pending on the writer thread.
        QVERIFY(!storage.expired());
        QVERIFY(journal->all().isEmpty());

        release->store(true);
        // Expiry doubles as the end signal: the Storage is released after the last queued job, so
        // the journal is complete from here on.
        QVERIFY(spin_until([&] { return storage.expired(); }));
        QCOMPARE(journal->all(), QStringList({"stuck", "last"}));
        // Opens the same file afresh, so the flag can only come from the write that was queued
        // behind the stuck job.
        Storage reopened(db_path);
        const auto flag = reopened.get_account_runtime_flag(QStringLiteral("acc1"));
        QVERIFY(flag.has_value());
        QCOMPARE(flag->note, QStringLiteral("late"));
    }

    // stop() lets what was queued run and is awaited without blocking the loop; whatever comes after
    // it is refused with an error instead of waiting for a thread that has ended.
    void stop_drains_the_queue_then_refuses_new_jobs() {
        test_support::LogCapture logs;
        auto writer = std::make_unique<DBWriter>(nullptr);
        auto journal = std::make_shared<Journal>();
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto queued = writer->call([release, journal] {
            while (!release->load())
                QThread::msleep(1);
            journal->add(QStringLiteral("queued"));
            return 1;
        });
        // The gate is closed, so this stop stays pending while the test looks at the state in
        // between.
        auto stop = test_support::run_task(writer->stop(5.0), 0ms);
        bool loop_turned = false;
        // A zero timer fires only when the event loop turns, so seeing it fire proves that the
        // pending stop does not block this thread.
        QTimer::singleShot(0, [&] { loop_turned = true; });
        QVERIFY(spin_until([&] { return loop_turned; }));
        QVERIFY(!stop->finished);
        // True as soon as stop() is called, while the queued job is still running: it means that
        // new jobs are refused, not that the thread has ended.
        QVERIFY(writer->is_stopped());

        auto refused = test_support::run_task(writer->call([journal] {
            journal->add(QStringLiteral("refused"));
            return 2;
        }));
        // Finished although the gate is still closed, so the refusal does not pass through the
        // queue.
        QVERIFY(refused->finished);
        try {
            test_support::rethrow(refused);
            QFAIL("no error");
        } catch (const AppError &error) {
            QCOMPARE(error.text(), QStringLiteral("数据库 actor 已停止"));
        }
        // Without a caller to throw to, this refusal is only logged. Together with the refused
        // call above that makes the two lines counted next.
        writer->call_nowait([journal] { journal->add(QStringLiteral("refused too")); });
        QCOMPARE(logs.matching(QStringLiteral("db"), QStringLiteral("数据库 actor 已停止")).size(), 2);

        writer.reset();  // the awaited stop outlives the writer
        release->store(true);
        // A result accepted before the stop is still delivered, even though the writer object no
        // longer exists.
        QCOMPARE(await_task(std::move(queued)), 1);
        QVERIFY(spin_until([&] { return stop->finished; }));
        // True means the queue was drained within the 5 seconds.
        QCOMPARE(stop->value, std::optional<bool>(true));
        // Neither refused job ever ran.
        QCOMPARE(journal->all(), QStringList({"queued"}));
    }

    void stop_gives_up_waiting_after_its_timeout() {
        DBWriter writer(nullptr);
        auto release = std::make_shared<std::atomic<bool>>(false);
        writer.call_nowait([release] {
            while (!release->load())
                QThread::msleep(1);
        });
        // Running out of time is reported as false and not as an exception; after 0.05 seconds the
        // job is still held by the gate.
        QCOMPARE(await_task(writer.stop(0.05)), false);
        release->store(true);
        // stop() may be awaited again after it gave up. With the gate open the thread can finish,
        // so this one reports true.
        QCOMPARE(await_task(writer.stop(5.0)), true);
    }

    void named_storage_operations() {
        test_support::StorageFixture fixture;
        test_support::LogCapture logs;
        DBWriter writer(fixture.storage);

        // Named operations take their arguments by position, in one list of variants.
        writer.call_nowait(QStringLiteral("set_account_runtime_flag"),
                           {QStringLiteral("acc1"), QStringLiteral("limited"), QStringLiteral("spam")});
        // A raw pointer is enough, since each read using it is awaited while the fixture is alive.
        Storage *storage = fixture.storage.get();
        // A read submitted later sees the write submitted before it.
        auto flag = await_task(writer.read([storage] { return storage->get_account_runtime_flag("acc1"); }));
        QVERIFY(flag.has_value());
        QCOMPARE(flag->forced_status, QStringLiteral("limited"));
        QCOMPARE(flag->note, QStringLiteral("spam"));
        writer.call_nowait(QStringLiteral("clear_account_runtime_flag"), {QStringLiteral("acc1")});
        QVERIFY(!await_task(writer.read([storage] { return storage->get_account_runtime_flag("acc1"); })));

        // A lookup that finds no row gives a null variant, while a list operation gives an empty
        // list of its type. Neither counts as a failure, as the log count at the end shows.
        QVERIFY(await_task(writer.call(QStringLiteral("get_review_item"), {qint64(999)})).isNull());
        QCOMPARE(
            await_task(writer.call(QStringLiteral("get_review_items"))).value<QList<ReviewItem>>().size(), 0);
        QVERIFY(await_task(writer.call(QStringLiteral("get_template"), {qint64(1)})).isNull());
        QVERIFY(await_task(writer.call(QStringLiteral("get_captured_message"), {QStringLiteral("-100"), 5}))
                    .isNull());

        const auto slot =
            await_task(writer.call(QStringLiteral("reserve_round_robin_slot"), {QStringList{"b1", "b2"}}))
                .value<RoundRobinSlot>();
        // Slots count from 1, and on an empty state the first candidate is taken: {b1, b2} gives
        // b1 in slot 1, after which b1 is listed as used.
        QCOMPARE(slot.session_name, QStringLiteral("b1"));
        QCOMPARE(slot.slot, 1);
        const auto state =
            await_task(writer.call(QStringLiteral("get_round_robin_state"))).value<RoundRobinState>();
        QCOMPARE(state.used_sessions, QStringList({"b1"}));

        // The store's own error reaches the caller, and is logged once.
        try {
            await_task(writer.call(QStringLiteral("reserve_round_robin_slot"), {QStringList{}}));
            QFAIL("no error");
        } catch (const AppError &error) {
            QCOMPARE(error.text(), QStringLiteral("没有可用发送账号"));
        }
        QCOMPARE(logs.matching(QStringLiteral("db"), QStringLiteral("数据库 actor 执行失败")).size(), 1);
    }

    void named_review_status_update_with_optional_fields() {
        test_support::StorageFixture fixture;
        DBWriter writer(fixture.storage);
        const auto created = fixture.db().create_review_items_from_text(QStringLiteral("客户 @someone_here"));
        QCOMPARE(created.size(), 1);
        const qint64 id = created[0].id;
        // The null variant only holds the fifth place. Without it the 2 would move up one position
        // and no longer arrive as round_no.
        await_task(writer.call(QStringLiteral("update_review_item_status"),
                               {id, QStringLiteral("scheduled"), QStringLiteral("acc2"), 3, QVariant(), 2}));
        const auto item =
            await_task(writer.call(QStringLiteral("get_review_item"), {id})).value<ReviewItem>();
        QCOMPARE(item.status, QStringLiteral("scheduled"));
        QCOMPARE(item.assigned_session, QStringLiteral("acc2"));
        QCOMPARE(item.assigned_slot, 3);
        QCOMPARE(item.round_no, 2);
    }

private:
    // Held by the test object, so the root lasts for the whole run and not just for one test.
    std::unique_ptr<test_support::TempRoot> _root;
};

// Runs with a QCoreApplication and no GUI, which is enough for the event loop that timers and
// coroutines need.
QTEST_GUILESS_MAIN(TestDBWriter)
#include "test_db_writer.moc"
