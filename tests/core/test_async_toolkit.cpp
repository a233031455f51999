// The event-loop toolkit: tokens, pending results across threads, sleeps and time limits, the FIFO
// and priority locks, blocking work on the pool, and the fire-and-forget catch-all.

#include "core/async/async.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using test_support::await_task;
using test_support::spin_until;

namespace {

// Exercises the async primitives on a live event loop, mostly by starting several coroutines and
// comparing the order in which they got their turn. The helper coroutines run as soon as they are
// called, up to their first real suspension, so a holder already owns its lock and a waiter is
// already queued when the call returns; the order of calls is therefore the order of arrival. Each
// holder appends its label once it has the guard, sleeps while holding it, and frees it when the
// coroutine ends. Awaiting a task then runs the loop and passes on the task's error. The helpers
// take raw pointers, so the lock and the list must outlive the tasks.
QCoro::Task<void> hold_lock(PriorityAsyncLock *lock, QString priority, CancelToken token, QStringList *order,
                            QString label, std::chrono::milliseconds hold) {
    AsyncGuard guard = co_await lock->lock(priority, token);
    order->append(label);
    co_await sleep_for(hold);
}

QCoro::Task<void> hold_permit(AsyncSemaphore *semaphore, CancelToken token, QStringList *order, QString label,
                              std::chrono::milliseconds hold) {
    AsyncGuard guard = co_await semaphore->acquire(token);
    order->append(label);
    co_await sleep_for(hold);
}

// Awaits a result settled by another thread and reports the thread it resumed on.
QCoro::Task<QThread *> resume_thread_of(PendingResult<int> result, int expected) {
    const int value = co_await result.wait();
    // The return value is taken up by the thread, so a wrong number is reported as an exception,
    // which reaches the test through await_task.
    if (value != expected)
        throw AppError(QStringLiteral("wrong value"));
    co_return QThread::currentThread();
}

// An operation that notices its token: it sleeps on it and records how it ended.
QCoro::Task<int> slow_operation(OpContext ctx, std::shared_ptr<QString> ended) {
    // The outcome goes into a shared string because with_timeout can throw to its caller while
    // this coroutine is still unwinding; shared ownership keeps the string valid for that late
    // write.
    try {
        co_await sleep_for(5s, ctx);
        *ended = QStringLiteral("finished");
    } catch (const CancelledError &) {
        *ended = QStringLiteral("cancelled");
        // Rethrown so that the task itself still ends as cancelled; the catch is here only to
        // record it.
        throw;
    }
    co_return 1;
}

QCoro::Task<int> quick_operation(OpContext ctx, int value) {
    co_await sleep_for(1ms, ctx);
    co_return value;
}

// The text is taken by value because it is read after a suspension, when a temporary passed by
// reference would be gone.
QCoro::Task<void> failing_operation(QString text) {
    // Suspending first means the error appears only after the caller has the task in hand. The
    // spawn test needs this gap to destroy an owner before the failure arrives.
    co_await sleep_for(1ms);
    throw AppError(text);
}

QCoro::Task<int> blocking_on_pool(int value) {
    co_return co_await run_blocking([value] {
        QThread::msleep(1);
        return value * 2;
    });
}

// Reports where the coroutine continues after pool work. The lambda's 0 is only there to give the
// work a result.
QCoro::Task<QThread *> thread_after_blocking() {
    co_await run_blocking([] { return 0; });
    co_return QThread::currentThread();
}

}  // namespace

// QtTest runs the private slots in order of declaration. A slot whose name ends in _data is not a
// test itself but supplies the rows for the slot it is named after.
class TestAsyncToolkit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the first test, and _root keeps the object until the test class is
    // destroyed, so it spans all the tests.
    void initTestCase() { _root = std::make_unique<test_support::TempRoot>(); }

    void cancel_token_runs_callbacks_once_and_links_children() {
        CancelToken parent;
        CancelToken child = parent.child();
        CancelToken grandchild = child.child();
        int parent_calls = 0;
        int removed_calls = 0;
        CancelRegistration kept = parent.on_cancel([&] { ++parent_calls; });
        CancelRegistration removed = parent.on_cancel([&] { ++removed_calls; });
        // Resetting the registration withdraws its callback, which is why removed_calls is still 0
        // after the parent is cancelled.
        removed.reset();

        // Cancellation travels down and not up: the grandchild follows the child, while the parent
        // and its callback stay untouched.
        child.cancel();
        QVERIFY(child.is_cancelled());
        QVERIFY(grandchild.is_cancelled());
        QVERIFY(!parent.is_cancelled());
        QCOMPARE(parent_calls, 0);

        CancelToken second_child = parent.child();
        parent.cancel();
        // The second cancel must do nothing, so parent_calls stays at 1.
        parent.cancel();
        QCOMPARE(parent_calls, 1);
        QCOMPARE(removed_calls, 0);
        QVERIFY(second_child.is_cancelled());
        // A child taken from a token that is already cancelled starts out cancelled, so late work
        // cannot slip past.
        QVERIFY(parent.child().is_cancelled());

        int late_calls = 0;
        // Registering on a cancelled token runs the callback inside on_cancel itself. Nothing is
        // left to withdraw, so the registration comes back inactive.
        CancelRegistration late = parent.on_cancel([&] { ++late_calls; });
        QCOMPARE(late_calls, 1);
        QVERIFY(!late.active());
        QVERIFY_THROWS_EXCEPTION(CancelledError, parent.throw_if_cancelled());
    }

    void short_lived_children_do_not_pile_up_on_the_parent() {
        CancelToken parent;
        // Each child is a temporary that dies at the end of its statement. The later cancel must
        // cope with 1000 departed children and still run the one live callback once.
        for (int i = 0; i < 1000; ++i)
            parent.child();
        int calls = 0;
        CancelRegistration registration = parent.on_cancel([&] { ++calls; });
        parent.cancel();
        QCOMPARE(calls, 1);
    }

    // Another thread settles; the awaiting coroutine must resume on its own thread every time.
    void results_from_other_threads_arrive_on_the_awaiting_thread() {
        for (int round = 0; round < 200; ++round) {
            PendingResult<int> result;
            // The coroutine is already suspended in wait() before the setter thread exists, and
            // join() returns before the loop runs again. If set_value resumed the coroutine
            // directly, it would report the setter's thread instead of this one.
            auto task = resume_thread_of(result, round);
            std::thread([result, round] { result.set_value(round); }).join();
            QCOMPARE(await_task(std::move(task)), QThread::currentThread());
        }
    }

    void racing_settles_and_cancels_settle_exactly_once() {
        for (int round = 0; round < 300; ++round) {
            PendingResult<int> result;
            CancelToken token;
            // The lambda captures nothing and takes its inputs as parameters. The closure is a
            // temporary that dies with this statement, while parameters are copied into the
            // coroutine frame and survive the suspension.
            auto task = [](PendingResult<int> r, CancelToken t) -> QCoro::Task<int> {
                co_return co_await r.wait(t);
            }(result, token);
            // Counts whether set_value reported that it settled the result: 1 means the value came
            // first, 0 means the cancellation did.
            std::atomic<int> wins{0};
            std::thread setter([&] { wins += result.set_value(7) ? 1 : 0; });
            std::thread canceller([&] { token.cancel(); });
            setter.join();
            canceller.join();
            // Both threads have been joined, so the winner is fixed, and the awaiting side must
            // agree with it: 7 if the setter won, CancelledError otherwise.
            if (wins.load() == 1) {
                QCOMPARE(await_task(std::move(task)), 7);
            } else {
                QVERIFY_THROWS_EXCEPTION(CancelledError, await_task(std::move(task)));
            }
            // Whoever won, the result is settled by now and must refuse another value.
            QVERIFY(!result.set_value(8));
        }
    }

    void sleep_resumes_with_cancellation_at_once() {
        CancelToken token;
        QElapsedTimer clock;
        clock.start();
        // The timer fires while await_task is running the loop. The lambda holds a copy of the
        // token, and copies share one cancelled state.
        QTimer::singleShot(20, [token] { token.cancel(); });
        QVERIFY_THROWS_EXCEPTION(CancelledError, await_task(sleep_for(10s, token)));
        // The bound is far above the 20 ms timer, to tolerate a slow machine, yet well below the
        // 10 s that an uninterrupted sleep would take.
        QVERIFY(clock.elapsed() < 5000);
        // The token is still cancelled, so this sleep has to fail without waiting for its 10 s.
        QVERIFY_THROWS_EXCEPTION(CancelledError, await_task(sleep_for(10s, token)));
        await_task(sleep_for(5ms));
    }

    void time_limit_gives_timeout_and_cancels_the_operation() {
        OpContext ctx(QStringLiteral("background"));
        auto ended = std::make_shared<QString>();
        // The limit is in seconds, so 0.05 is 50 ms against an operation that sleeps for 5 s.
        QVERIFY_THROWS_EXCEPTION(TimeoutError, await_task(with_timeout(slow_operation(ctx, ended), 0.05, ctx,
                                                                       QStringLiteral("慢"))));
        // The time-out cancels the operation's own context. That is what wakes the sleep in
        // slow_operation; otherwise it would run on with nobody waiting for it.
        QVERIFY(ctx.is_cancelled());
        // The caller may see TimeoutError before the operation has unwound, so the loop is run
        // until the operation has recorded its end.
        QVERIFY(spin_until([&] { return !ended->isEmpty(); }));
        QCOMPARE(*ended, QStringLiteral("cancelled"));

        OpContext quick;
        QCOMPARE(await_task(with_timeout(quick_operation(quick, 5), 2.0, quick)), 5);
        QVERIFY(!quick.is_cancelled());
        // A limit of 0 means no limit: the operation needs about 1 ms and still returns 6, where a
        // deadline of zero would have timed out.
        QCOMPARE(await_task(with_timeout(quick_operation(quick, 6), 0, quick)), 6);

        OpContext failing;
        // An operation's own error must come through with type and text intact. TimeoutError is
        // caught first so that a converted error gets its own message.
        try {
            await_task(with_timeout(failing_operation(QStringLiteral("坏了")), 2.0, failing));
            QFAIL("no error");
        } catch (const TimeoutError &) {
            QFAIL("an error of the operation became a time-out");
        } catch (const AppError &error) {
            QCOMPARE(error.text(), QStringLiteral("坏了"));
        }
    }

    void owner_cancellation_beats_the_time_limit() {
        OpContext ctx;
        auto ended = std::make_shared<QString>();
        // The owner cancels after 10 ms, long before the 5 s limit, so the caller must get
        // CancelledError and not TimeoutError.
        QTimer::singleShot(10, [token = ctx.token] { token.cancel(); });
        QVERIFY_THROWS_EXCEPTION(CancelledError,
                                 await_task(with_timeout(slow_operation(ctx, ended), 5.0, ctx)));
    }

    void semaphore_serves_in_arrival_order_and_skips_cancelled_waiters() {
        AsyncSemaphore semaphore(2);
        QStringList order;
        CancelToken third_token;
        std::vector<QCoro::Task<void>> tasks;
        // There are two permits, so a and b take them at once and c, d and e queue. The 30 ms
        // holds keep both permits out while d is removed; otherwise waiting() could also drop
        // because c or e was served.
        tasks.push_back(hold_permit(&semaphore, {}, &order, "a", 30ms));
        tasks.push_back(hold_permit(&semaphore, {}, &order, "b", 30ms));
        tasks.push_back(hold_permit(&semaphore, {}, &order, "c", 1ms));
        tasks.push_back(hold_permit(&semaphore, third_token, &order, "d", 1ms));
        tasks.push_back(hold_permit(&semaphore, {}, &order, "e", 1ms));
        QCOMPARE(order, QStringList({"a", "b"}));
        QCOMPARE(semaphore.waiting(), 3);
        // A free permit does not let a newcomer overtake the queue.
        QVERIFY(!semaphore.try_acquire().owns());
        third_token.cancel();
        QVERIFY(spin_until([&] { return semaphore.waiting() == 2; }));
        // Index 3 is d. It fails inside acquire, before it appends its label, so it is missing
        // from the final order.
        QVERIFY_THROWS_EXCEPTION(CancelledError, await_task(std::move(tasks[3])));
        // Index 3 is left out because that task has already been moved from and awaited.
        for (int i : {0, 1, 2, 4})
            await_task(std::move(tasks[i]));
        QCOMPARE(order, QStringList({"a", "b", "c", "e"}));
        // Both permits are back, so the cancelled waiter did not take one with it.
        QCOMPARE(semaphore.available(), 2);
    }

    void mutex_is_exclusive_and_fifo() {
        AsyncMutex mutex;
        AsyncGuard first = mutex.try_lock();
        QVERIFY(first.owns());
        QVERIFY(mutex.is_locked());
        QVERIFY(!mutex.try_lock().owns());
        auto second = test_support::run_task(mutex.lock(), 30ms);
        QVERIFY(!second->finished);
        first.release();
        QVERIFY(spin_until([&] { return second->finished; }));
        // Releasing passes the mutex to the waiter, so it is locked again, now by the second
        // guard.
        QVERIFY(mutex.is_locked());
        // The second guard lives in the stored outcome and would keep the mutex locked until that
        // is destroyed, hence the explicit release.
        second->value->release();
        QVERIFY(!mutex.is_locked());
    }

    void destroying_a_lock_releases_its_waiters() {
        auto mutex = std::make_unique<AsyncMutex>();
        AsyncGuard held = mutex->try_lock();
        auto waiter = test_support::run_task(mutex->lock(), 20ms);
        QVERIFY(!waiter->finished);
        // The mutex goes away while one guard is held and one waiter is queued. The waiter must
        // end with CancelledError instead of staying suspended forever.
        mutex.reset();
        QVERIFY(spin_until([&] { return waiter->finished; }));
        QVERIFY_THROWS_EXCEPTION(CancelledError, test_support::rethrow(waiter));
        held.release();  // the state outlives the lock: releasing late is harmless
    }

    void priority_lock_orders_waiters_data() {
        QTest::addColumn<QStringList>("arrivals");
        // Holds arrival indexes as text, in the order in which the waiters should be served.
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("later foreground overtakes two background")
            << QStringList{"background", "background", "foreground"} << QStringList{"2", "0", "1"};
        // Foreground is index 2, the normals are 1 and 4, the backgrounds 0 and 3, which gives 2,
        // 1, 4, 0, 3.
        QTest::newRow("levels, then arrival within a level")
            << QStringList{"background", "normal", "foreground", "background", "normal"}
            << QStringList{"2", "1", "4", "0", "3"};
        // Indexes 1, 2 and 3 all rank as normal and keep their arrival order; index 0, the
        // background one, goes last although it came first.
        QTest::newRow("unknown and empty texts count as normal")
            << QStringList{"background", "urgent", "", "normal"} << QStringList{"1", "2", "3", "0"};
        QTest::newRow("one level is first come first served")
            << QStringList{"foreground", "foreground", "foreground"} << QStringList{"0", "1", "2"};
    }

    void priority_lock_orders_waiters() {
        QFETCH(QStringList, arrivals);
        QFETCH(QStringList, expected);
        PriorityAsyncLock lock(QStringLiteral("acc"));
        QStringList order;
        std::vector<QCoro::Task<void>> tasks;
        // The holder finds the lock free, so its own priority plays no part. It only keeps the
        // lock taken while the others line up.
        tasks.push_back(hold_lock(&lock, QStringLiteral("background"), {}, &order, "holder", 30ms));
        for (int i = 0; i < arrivals.size(); ++i)
            tasks.push_back(hold_lock(&lock, arrivals[i], {}, &order, QString::number(i), 1ms));
        // All waiters are queued before the loop has run at all, so the order below depends on
        // rank and arrival and not on timing.
        QCOMPARE(lock.waiting(), arrivals.size());
        // Awaiting one task runs the loop for all of them, so the order of this loop does not
        // influence who gets the lock.
        for (auto &task : tasks)
            await_task(std::move(task));
        QCOMPARE(order, QStringList{"holder"} + expected);
        QVERIFY(!lock.is_locked());
    }

    void priority_lock_ranks_the_given_priority_not_the_running_operations() {
        // The running operation's priority is readable only until its first suspension, so the lock
        // must rank what the caller hands it, even inside a foreground scope.
        PriorityAsyncLock lock;
        QStringList order;
        std::vector<QCoro::Task<void>> tasks;
        tasks.push_back(hold_lock(&lock, QStringLiteral("normal"), {}, &order, "holder", 30ms));
        tasks.push_back(hold_lock(&lock, QStringLiteral("normal"), {}, &order, "plain", 1ms));
        {
            ApiPriorityScope scope(QStringLiteral("foreground"));
            // An empty priority ranks as normal even inside the foreground scope. It therefore
            // lands behind "plain", which is also normal and arrived earlier.
            tasks.push_back(hold_lock(&lock, QString(), {}, &order, "unnamed", 1ms));
            tasks.push_back(hold_lock(&lock, QStringLiteral("background"), {}, &order, "background", 1ms));
            tasks.push_back(hold_lock(&lock, QStringLiteral("foreground"), {}, &order, "foreground", 1ms));
        }
        for (auto &task : tasks)
            await_task(std::move(task));
        QCOMPARE(order, QStringList({"holder", "foreground", "plain", "unnamed", "background"}));
    }

    void cancelled_priority_waiter_leaves_and_the_next_proceeds() {
        PriorityAsyncLock lock(QStringLiteral("acc"));
        QStringList order;
        CancelToken token;
        // The 40 ms hold keeps the lock taken until waiting() has been checked for the second
        // time; an earlier release would let "next" leave the queue too.
        auto holder = hold_lock(&lock, QStringLiteral("normal"), {}, &order, "holder", 40ms);
        // This waiter ranks highest and would be served first. If its entry stayed queued after
        // the cancel, the holder's release would go to a waiter that is gone and "next" would
        // hang.
        auto cancelled = hold_lock(&lock, QStringLiteral("foreground"), token, &order, "cancelled", 1ms);
        auto next = hold_lock(&lock, QStringLiteral("background"), {}, &order, "next", 1ms);
        QCOMPARE(lock.waiting(), 2);
        token.cancel();
        QVERIFY_THROWS_EXCEPTION(CancelledError, await_task(std::move(cancelled)));
        QCOMPARE(lock.waiting(), 1);
        await_task(std::move(holder));
        await_task(std::move(next));
        QCOMPARE(order, QStringList({"holder", "next"}));
        QVERIFY(!lock.is_locked());
    }

    void long_priority_waits_are_logged() {
        test_support::LogCapture logs;
        PriorityAsyncLock lock(QStringLiteral("acc/one"));
        QStringList order;
        // The 80 ms hold makes both waiters wait long enough to be logged. The holder gets the
        // lock without waiting and produces no line, hence two lines for three tasks.
        auto holder = hold_lock(&lock, QStringLiteral("normal"), {}, &order, "holder", 80ms);
        auto waiter = hold_lock(&lock, QStringLiteral("foreground"), {}, &order, "waiter", 1ms);
        auto queued = hold_lock(&lock, QStringLiteral("background"), {}, &order, "queued", 1ms);
        await_task(std::move(holder));
        await_task(std::move(waiter));
        await_task(std::move(queued));
        const auto lines = logs.matching(QStringLiteral("session"), QStringLiteral("api_lock_wait"));
        QCOMPARE(lines.size(), 2);
        // The queue figure counts those still waiting when the lock is obtained: 1 for the
        // foreground waiter, with "queued" behind it, and then 0 for "queued".
        static const QRegularExpression first(
            QStringLiteral("^api_lock_wait session=acc/one priority=foreground cost=\\d+\\.\\dms queue=1$"));
        QVERIFY2(first.match(lines[0].message).hasMatch(), qPrintable(lines[0].message));
        QVERIFY2(lines[1].message.endsWith(QStringLiteral("queue=0")), qPrintable(lines[1].message));
        QCOMPARE(lines[0].level, QStringLiteral("INFO"));

        test_support::LogCapture unnamed_logs;
        // A lock without a name is logged as "-", and a priority is logged as the caller gave it,
        // even if it is an unknown text.
        PriorityAsyncLock unnamed;
        auto a = hold_lock(&unnamed, QStringLiteral("odd"), {}, &order, "a", 60ms);
        auto b = hold_lock(&unnamed, QStringLiteral("odd"), {}, &order, "b", 1ms);
        await_task(std::move(a));
        await_task(std::move(b));
        const auto unnamed_lines =
            unnamed_logs.matching(QStringLiteral("session"), QStringLiteral("api_lock_wait"));
        QCOMPARE(unnamed_lines.size(), 1);
        QVERIFY(unnamed_lines[0].message.startsWith(
            QStringLiteral("api_lock_wait session=- priority=odd cost=")));
    }

    void blocking_work_returns_on_the_awaiting_thread() {
        for (int round = 0; round < 100; ++round)
            QCOMPARE(await_task(blocking_on_pool(round)), round * 2);
        QCOMPARE(await_task(thread_after_blocking()), QThread::currentThread());
        // An exception thrown on a pool thread must reach the awaiting coroutine. The lambda never
        // returns, so its int result type has to be spelled out.
        QVERIFY_THROWS_EXCEPTION(AppError,
                                 await_task(run_blocking([]() -> int { throw AppError("磁盘满"); })));
    }

    void cancelled_wait_for_blocking_work_returns_at_once() {
        CancelToken token;
        // Both flags are shared and captured by value, because the work goes on after the wait for
        // it has ended.
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto outcome = test_support::run_task(run_blocking(
                                                  [release, finished] {
                                                      // The work cannot finish before it is released, so
                                                      // the wait can end early only through the
                                                      // cancellation.
                                                      while (!release->load())
                                                          QThread::msleep(1);
                                                      finished->store(true);
                                                      return 1;
                                                  },
                                                  token),
                                              20ms);
        QVERIFY(!outcome->finished);
        // Cancelling ends the wait and not the work: the lambda is still looping on its pool
        // thread when the outcome is checked.
        token.cancel();
        QVERIFY(spin_until([&] { return outcome->finished; }));
        QVERIFY_THROWS_EXCEPTION(CancelledError, test_support::rethrow(outcome));
        release->store(true);
        QVERIFY(spin_until([&] { return finished->load(); }));
        // The finished flag is set before the lambda returns, so this also waits for its last
        // steps and leaves no work running into the next test.
        blocking_pool()->waitForDone();
    }

    void loop_handler_filters_and_cuts_data() {
        QTest::addColumn<QString>("text");
        // False marks texts the handler has to drop; the rows vary the case and the words around
        // the phrase.
        QTest::addColumn<bool>("logged");
        QTest::newRow("plain error") << QStringLiteral("something broke") << true;
        QTest::newRow("deleted wrapped object")
            << QStringLiteral("Internal C++ object (QLabel) already deleted.") << false;
        QTest::newRow("closed loop, any case")
            << QStringLiteral("RuntimeError: Event loop is closed") << false;
        QTest::newRow("executor shut down")
            << QStringLiteral("cannot schedule new futures after shutdown") << false;
        QTest::newRow("cannot enter task")
            << QStringLiteral("Cannot enter into task <Task> while ...") << false;
        QTest::newRow("destroyed pending task")
            << QStringLiteral("Task was destroyed but it is pending!") << false;
        QTest::newRow("closed event loop") << QStringLiteral("attached to a closed event loop") << false;
        QTest::newRow("locked database") << QStringLiteral("sqlite: Database is locked") << false;
        // At 1000 characters this text is over the limit, so 800 of them should be logged after
        // the prefix.
        QTest::newRow("long text") << QString(1000, QLatin1Char('x')) << true;
    }

    void loop_handler_filters_and_cuts() {
        QFETCH(QString, text);
        QFETCH(bool, logged);
        test_support::LogCapture logs;
        handle_loop_exception({QStringLiteral("task"), std::make_exception_ptr(AppError(text))});
        // A cancellation is never logged. It is passed in for every row, so the count below still
        // depends on the text alone.
        handle_loop_exception({QStringLiteral("task"), std::make_exception_ptr(CancelledError())});
        const auto lines = logs.matching(QStringLiteral("app"), QStringLiteral("事件循环异常"));
        QCOMPARE(lines.size(), logged ? 1 : 0);
        if (logged) {
            QCOMPARE(lines[0].level, QStringLiteral("WARNING"));
            // The cut applies to the error text and not to the prefix. left(800) returns shorter
            // texts unchanged, so one check fits all logged rows.
            QCOMPARE(lines[0].message, QStringLiteral("事件循环异常 ") + text.left(800));
        }
    }

    void loop_handler_without_an_error_logs_the_context() {
        test_support::LogCapture logs;
        handle_loop_exception({QStringLiteral("future exception was never retrieved"), nullptr});
        // With no exception, the context message stands in for the error text and goes through the
        // same filter, so only the first call leaves a line.
        handle_loop_exception({QStringLiteral("Event loop is closed"), nullptr});
        const auto lines = logs.matching(QStringLiteral("app"), QStringLiteral("事件循环异常"));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0].message, QStringLiteral("事件循环异常 future exception was never retrieved"));
    }

    void spawn_reports_what_escapes_unless_its_owner_died() {
        test_support::LogCapture logs;
        QObject owner;
        spawn(failing_operation(QStringLiteral("刷新失败")), &owner, QStringLiteral("refresh"));
        // The lambda is called on the spot to build a token that is already cancelled, so this
        // task ends with CancelledError, which must not be logged.
        spawn(sleep_for(1ms,
                        [] {
                            CancelToken token;
                            token.cancel();
                            return token;
                        }()),
              &owner, QStringLiteral("cancelled"));
        auto dying = std::make_unique<QObject>();
        spawn(failing_operation(QStringLiteral("晚了")), dying.get(), QStringLiteral("late"));
        // The operation is still in its 1 ms sleep here, so its owner is gone before the error is
        // thrown and the error is dropped.
        dying.reset();
        // A null owner is accepted, and a task that succeeds logs nothing.
        spawn(quick_operation(OpContext(), 3), nullptr, QStringLiteral("ok"));
        // Gives all four tasks time to end. Only the first has both an error worth reporting and a
        // living owner, hence the single line.
        test_support::spin_for(50ms);
        const auto lines = logs.matching(QStringLiteral("app"), QStringLiteral("事件循环异常"));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0].message, QStringLiteral("事件循环异常 刷新失败"));
    }

private:
    std::unique_ptr<test_support::TempRoot> _root;
};

// Provides a core application without a GUI, which the timers and the event loop need. The moc
// include below is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestAsyncToolkit)
#include "test_async_toolkit.moc"
