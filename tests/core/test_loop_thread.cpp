// A thread with its own event loop, handed work from the test's loop and awaited without blocking.
#include "core/async/async.h"
#include "core/async/loop_thread.h"
#include "support/coro_harness.h"

#include <QThread>
#include <QtTest>

#include <atomic>

using namespace test_support;
using namespace std::chrono_literals;

namespace {

// Runs on the loop thread: reports where it runs, after a real suspension on that loop.
QCoro::Task<QThread *> thread_after_sleep(std::chrono::milliseconds pause) {
    co_await sleep_for(pause);
    co_return QThread::currentThread();
}

QCoro::Task<int> failing_work() {
    co_await sleep_for(1ms);
    throw AppError(QStringLiteral("工作失败"));
}

// Records the thread its holder's frame is destroyed on (null while the frame lives).
struct FrameGuard {
    std::shared_ptr<std::atomic<QThread *>> released_on;
    ~FrameGuard() { released_on->store(QThread::currentThread()); }
};

// Suspends until the token is cancelled (used to leave work unfinished when the loop ends).
QCoro::Task<void> wait_for_ever(CancelToken token, std::shared_ptr<std::atomic<QThread *>> released_on) {
    FrameGuard guard{released_on};
    co_await sleep_for(std::chrono::hours(1), token);
}

QCoro::Task<bool> ready_then_submit(LoopThread *loop, std::shared_ptr<std::atomic<int>> ticks) {
    const bool ready = co_await loop->wait_ready(5.0);
    if (!ready)
        co_return false;
    auto work = [] { return thread_after_sleep(5ms); };
    QThread *ran_on = co_await loop->submit(std::move(work));
    ticks->fetch_add(1);
    co_return ran_on == loop->thread();
}

}  // namespace

class TestLoopThread : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Work runs on the loop thread, its value comes back on the caller's, and the caller's loop keeps
    // turning meanwhile (a timer of the test's loop fires while the work sleeps there).
    void work_runs_on_the_loop_and_returns_here() {
        LoopThread loop(QStringLiteral("test-loop"));
        loop.start();
        auto ticks = std::make_shared<std::atomic<int>>(0);
        int caller_ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++caller_ticks; });
        timer.start(1);
        QVERIFY(await_task(ready_then_submit(&loop, ticks)));
        QCOMPARE(ticks->load(), 1);
        QVERIFY(caller_ticks > 0);
        QCOMPARE(loop.thread()->objectName(), QStringLiteral("test-loop"));
    }

    // Plain callables and void work; errors cross as thrown.
    void values_void_and_errors() {
        LoopThread loop(QStringLiteral("test-loop"));
        loop.start();
        QVERIFY(await_task(loop.wait_ready(5.0)));
        QCOMPARE(await_task(loop.submit([] { return 41 + 1; })), 42);
        auto ran_on = std::make_shared<std::atomic<QThread *>>(nullptr);
        await_task(loop.submit([ran_on] { ran_on->store(QThread::currentThread()); }));
        QCOMPARE(ran_on->load(), loop.thread());
        try {
            await_task(loop.submit([] { return failing_work(); }));
            QFAIL("the work's error did not arrive");
        } catch (const AppError &error) {
            QCOMPARE(error.text(), QStringLiteral("工作失败"));
        }
    }

    // A loop that is not started is never ready: the wait gives up after its time, and work is
    // refused with the caller's text instead of hanging.
    void not_ready_loop_refuses() {
        LoopThread loop(QStringLiteral("never-started"));
        QVERIFY(!await_task(loop.wait_ready(0.05)));
        try {
            await_task(loop.submit([] { return 1; }, {}, QStringLiteral("线程未就绪")));
            QFAIL("work was accepted by a loop that never started");
        } catch (const AppError &error) {
            QCOMPARE(error.text(), QStringLiteral("线程未就绪"));
        }
    }

    // Quitting runs the work queued before it, fails work still suspended, and refuses new work.
    // The suspended work is unwound on the loop thread before it ends, not left holding its frame.
    void quit_finishes_queued_fails_unfinished() {
        LoopThread loop(QStringLiteral("test-loop"));
        loop.start();
        QVERIFY(await_task(loop.wait_ready(5.0)));
        CancelToken never;  // never cancelled: the work stays suspended
        auto released_on = std::make_shared<std::atomic<QThread *>>(nullptr);
        auto unfinished = run_task(loop.submit([never, released_on] { return wait_for_ever(never, released_on); },
                                               {}, QStringLiteral("线程已结束")),
                                   0ms);
        auto queued = run_task(loop.submit([] { return 7; }), 0ms);
        loop.quit();
        QVERIFY(spin_until([&] { return unfinished->finished && queued->finished; }, 5s));
        QVERIFY(loop.wait(5000));
        QCOMPARE(released_on->load(), loop.thread());
        QVERIFY(!queued->error);
        QCOMPARE(*queued->value, 7);
        QVERIFY(unfinished->error);
        try {
            std::rethrow_exception(unfinished->error);
        } catch (const AppError &error) {
            QCOMPARE(error.text(), QStringLiteral("线程已结束"));
        }
        QVERIFY(loop.has_ended());
        QVERIFY(!await_task(loop.wait_ready(1.0)));
        QVERIFY(!loop.post([] {}));
    }

    // The caller may stop waiting; the work's late outcome is dropped harmlessly.
    void caller_cancels_its_wait() {
        LoopThread loop(QStringLiteral("test-loop"));
        loop.start();
        QVERIFY(await_task(loop.wait_ready(5.0)));
        CancelToken token;
        auto outcome = run_task(loop.submit([] { return thread_after_sleep(50ms); }, token), 0ms);
        token.cancel();
        QVERIFY(spin_until([&] { return outcome->finished; }, 5s));
        QVERIFY_THROWS_EXCEPTION(CancelledError, rethrow(outcome));
        spin_for(80ms);  // the work ends meanwhile and finds its result already settled
    }
};

QTEST_GUILESS_MAIN(TestLoopThread)
#include "test_loop_thread.moc"
