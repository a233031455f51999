// OperationDispatcher: lanes in arrival order, the global limit, latest-wins, time limits and the API
// priority handed to each operation.

#include "core/dispatcher.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"

#include <QtTest>

#include <map>
#include <memory>

using namespace std::chrono_literals;
using test_support::await_task;
using test_support::spin_until;

namespace {

// What the operations saw, in the order they saw it.
struct Journal {
    // A label is added when the operation's body begins, that is, once the call has got past its
    // lane and, if it counts towards the limit, its permit. Calls still queued or skipped are
    // missing from this list.
    QStringList started;
    QStringList finished;
    // gated adds its label here instead of to finished, while deaf adds its label to both when it
    // was asked to stop.
    QStringList cancelled;
    std::map<QString, QString> priority_at_start;  // current_api_priority() before the first suspension
    std::map<QString, QString> context_priority;   // ctx.priority after a suspension
};

// Runs until its gate opens (or its token is cancelled), then returns `value`.
QCoro::Task<int> gated(OpContext ctx, std::shared_ptr<Journal> journal, QString label,
                       PendingResult<void> gate, int value) {
    // The arguments are taken by value because the coroutine frame outlives the call that made it.
    // With lane and permit free, this part runs inside dispatcher.run itself, which is why tests
    // may check started right after that call.
    journal->started.append(label);
    journal->priority_at_start[label] = current_api_priority();
    try {
        co_await gate.wait(ctx.token);
    } catch (const CancelledError &) {
        // The cancellation is noted and then passed on, so that the dispatcher sees the operation
        // end as cancelled and not with a value.
        journal->cancelled.append(label);
        throw;
    }
    journal->context_priority[label] = ctx.priority;
    journal->finished.append(label);
    co_return value;
}

// Like gated, but deaf to its token (blocking work on a worker, a disconnect): it ends only when its
// gate opens, and notes whether it had been asked to stop.
QCoro::Task<int> deaf(OpContext ctx, std::shared_ptr<Journal> journal, QString label,
                      PendingResult<void> gate, int value) {
    journal->started.append(label);
    // Waits without the token, so cancelling can't wake it.
    co_await gate.wait();
    if (ctx.is_cancelled())
        journal->cancelled.append(label);
    journal->finished.append(label);
    co_return value;
}

QCoro::Task<void> failing(OpContext ctx, QString text) {
    // Suspends first, so the error is thrown when the coroutine is resumed later and not while
    // dispatcher.run is still starting it.
    co_await sleep_for(1ms, ctx);
    throw AppError(text);
}

// An operation for dispatcher.run: forwards to the named coroutine, capturing only values.
auto op(std::shared_ptr<Journal> journal, QString label, PendingResult<void> gate, int value = 0) {
    // The lambda isn't a coroutine itself: it copies its captures into the parameters of gated, so
    // the running frame doesn't depend on the lambda's lifetime. Copies of a PendingResult share
    // their state, so opening the test's gate releases the operation too.
    return [journal, label, gate, value](OpContext ctx) { return gated(ctx, journal, label, gate, value); };
}

// For operations that should finish as soon as they are allowed to start.
PendingResult<void> open_gate() {
    PendingResult<void> gate;
    gate.set_value();
    return gate;
}

}  // namespace

// After lane and operation, dispatcher.run takes, in order, a time limit (0 for none), whether the
// call is latest-wins, whether it counts towards the global limit, the priority and the caller's
// token. Most tests hold a lane or permit with a closed gate, queue further calls behind it, and
// then open the gate and compare the journal.
class TestDispatcher : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void newest_latest_call_wins_while_the_first_runs() {
        OperationDispatcher dispatcher(4);
        auto journal = std::make_shared<Journal>();
        PendingResult<void> gate_a;
        auto a = dispatcher.run(QStringLiteral("dialogs:acc"), op(journal, "A", gate_a, 1), 0, true);
        auto b = dispatcher.run(QStringLiteral("dialogs:acc"), op(journal, "B", open_gate(), 2), 0, true);
        auto c = dispatcher.run(QStringLiteral("dialogs:acc"), op(journal, "C", open_gate(), 3), 0, true);
        // A holds the lane, so B and C can only queue. When B's turn comes, C is already the
        // newest latest-wins call of that lane, and B is dropped without starting.
        QCOMPARE(journal->started, QStringList({"A"}));
        gate_a.set_value();
        QCOMPARE(await_task(std::move(a)), std::optional<int>(1));
        // An empty optional is how a caller learns that its call was skipped, as opposed to one
        // that returned a value.
        QCOMPARE(await_task(std::move(b)), std::optional<int>());
        QCOMPARE(await_task(std::move(c)), std::optional<int>(3));
        QCOMPARE(journal->started, QStringList({"A", "C"}));
    }

    void non_latest_call_is_never_skipped_nor_skips() {
        OperationDispatcher dispatcher;
        auto journal = std::make_shared<Journal>();
        PendingResult<void> gate;
        auto holder = dispatcher.run(QStringLiteral("lane"), op(journal, "holder", gate, 1));
        auto latest = dispatcher.run(QStringLiteral("lane"), op(journal, "latest", open_gate(), 2), 0, true);
        // Arrives after "latest" in the same lane but without the latest-wins flag, so it must not
        // displace it.
        auto plain = dispatcher.run(QStringLiteral("lane"), op(journal, "plain", open_gate(), 3));
        gate.set_value();
        QCOMPARE(await_task(std::move(holder)), std::optional<int>(1));
        QCOMPARE(await_task(std::move(latest)), std::optional<int>(2));
        QCOMPARE(await_task(std::move(plain)), std::optional<int>(3));
        QCOMPARE(journal->finished, QStringList({"holder", "latest", "plain"}));
    }

    // The superseded check happens when the lane is obtained; a call past it runs even if a newer
    // latest call arrives while it waits for a permit.
    void latest_call_past_its_check_still_runs() {
        OperationDispatcher dispatcher(1);
        auto journal = std::make_shared<Journal>();
        PendingResult<void> busy_gate;
        // Takes the single permit from a different lane, so "first" gets its own lane at once and
        // is then stuck waiting for the permit.
        auto busy = dispatcher.run(QStringLiteral("other"), op(journal, "busy", busy_gate));
        auto first = dispatcher.run(QStringLiteral("lane"), op(journal, "first", open_gate(), 1), 0, true);
        test_support::spin_for(10ms);  // first now holds its lane and waits for the permit
        auto second = dispatcher.run(QStringLiteral("lane"), op(journal, "second", open_gate(), 2), 0, true);
        busy_gate.set_value();
        await_task(std::move(busy));
        // "second" was newer by the time the permit came free, yet "first" had already passed its
        // check and so returns 1 instead of an empty optional.
        QCOMPARE(await_task(std::move(first)), std::optional<int>(1));
        QCOMPARE(await_task(std::move(second)), std::optional<int>(2));
    }

    void global_limit_holds_the_fifth_but_not_a_call_outside_it() {
        OperationDispatcher dispatcher(4);
        auto journal = std::make_shared<Journal>();
        std::vector<PendingResult<void>> gates(6);
        std::vector<QCoro::Task<std::optional<int>>> calls;
        // Five separate lanes, so the limit of 4 is the only thing that can hold a call back.
        for (int i = 0; i < 5; ++i)
            calls.push_back(dispatcher.run(QStringLiteral("lane%1").arg(i),
                                           op(journal, QString::number(i), gates[i], i)));
        test_support::spin_for(10ms);
        QCOMPARE(journal->started, QStringList({"0", "1", "2", "3"}));
        // The last argument keeps this call out of the global limit. It starts straight away, with
        // no event loop run in between, although all four permits are taken.
        calls.push_back(
            dispatcher.run(QStringLiteral("lane5"), op(journal, "5", gates[5], 5), 0, false, false));
        QCOMPARE(journal->started, QStringList({"0", "1", "2", "3", "5"}));
        // Frees one of the four permits, which goes to the waiting call 4. That call then stops at
        // its own closed gate, so finished holds just "2".
        gates[2].set_value();
        QVERIFY(spin_until([&] { return journal->started.contains("4"); }));
        QCOMPARE(journal->finished, QStringList({"2"}));
        for (int i : {0, 1, 3, 4, 5})
            gates[i].set_value();
        for (int i = 0; i < 6; ++i)
            QCOMPARE(await_task(std::move(calls[i])), std::optional<int>(i));
    }

    void non_positive_limit_counts_as_one() {
        OperationDispatcher dispatcher(0);
        QCOMPARE(dispatcher.max_concurrency(), 1);
        auto journal = std::make_shared<Journal>();
        PendingResult<void> gate;
        auto first = dispatcher.run(QStringLiteral("a"), op(journal, "a", gate));
        // Uses another lane than "a", so what keeps it waiting is the single permit and not lane
        // order.
        auto second = dispatcher.run(QStringLiteral("b"), op(journal, "b", open_gate()));
        test_support::spin_for(10ms);
        QCOMPARE(journal->started, QStringList({"a"}));
        gate.set_value();
        await_task(std::move(first));
        await_task(std::move(second));
    }

    void timed_out_operation_is_cancelled_and_the_lane_moves_on() {
        OperationDispatcher dispatcher(1);
        auto journal = std::make_shared<Journal>();
        PendingResult<void> never;
        auto slow = dispatcher.run(QStringLiteral("send:acc"), op(journal, "slow", never), 0.05);
        // Shares both the lane and the only permit with "slow", so it can return 7 only if the
        // time-out gives back both.
        auto next = dispatcher.run(QStringLiteral("send:acc"), op(journal, "next", open_gate(), 7));
        QVERIFY_THROWS_EXCEPTION(TimeoutError, await_task(std::move(slow)));
        QCOMPARE(await_task(std::move(next)), std::optional<int>(7));
        // The caller's error and the operation's own unwinding are separate events, so the journal
        // entry is waited for instead of being expected at once.
        QVERIFY(spin_until([&] { return journal->cancelled.contains("slow"); }));
        QCOMPARE(journal->finished, QStringList({"next"}));
    }

    // A caller released early (time-out or cancellation) gets its error at once, but the operation
    // keeps its lane and its permit until it has unwound, or until the grace runs out when it never
    // does: the lane's next call and a call waiting for the permit must not overlap it.
    void stopped_operation_keeps_its_lane_until_it_unwinds_data() {
        QTest::addColumn<bool>("by_timeout");
        QTest::addColumn<bool>("unwinds");
        QTest::newRow("time-out, unwinds later") << true << true;
        QTest::newRow("cancelled, unwinds later") << false << true;
        QTest::newRow("time-out, stuck past the grace") << true << false;
        QTest::newRow("cancelled, stuck past the grace") << false << false;
    }

    void stopped_operation_keeps_its_lane_until_it_unwinds() {
        QFETCH(bool, by_timeout);
        QFETCH(bool, unwinds);
        test_support::LogCapture logs;
        OperationDispatcher dispatcher(1);
        // With unwinding, a grace of 30 is far longer than the test, so it can't be what lets the
        // queue move. When stuck, 0.5 outlasts the 50 ms check below but ends well within the 5 s
        // wait.
        dispatcher.set_cancel_grace(unwinds ? 30.0 : 0.5);
        auto journal = std::make_shared<Journal>();
        PendingResult<void> gate;
        CancelToken cancel;
        // run_task keeps the outcome in an object that can be polled, because three calls have to
        // be watched side by side here instead of being awaited one after another.
        auto stopped = test_support::run_task(
            dispatcher.run(
                QStringLiteral("send:acc"),
                [journal, gate](OpContext ctx) { return deaf(ctx, journal, "stopped", gate, 1); },
                by_timeout ? 0.05 : 0, false, true, QStringLiteral("normal"), cancel),
            0ms);
        // This call waits for the lane and the next one, in another lane, for the single permit,
        // so the two resources are tested apart.
        auto same_lane = test_support::run_task(
            dispatcher.run(QStringLiteral("send:acc"), op(journal, "same lane", open_gate(), 2)), 0ms);
        auto needs_permit = test_support::run_task(
            dispatcher.run(QStringLiteral("dialogs:acc"), op(journal, "needs permit", open_gate(), 3)), 0ms);
        if (!by_timeout)
            cancel.cancel();

        // The gate is still closed, so the caller is released while the operation itself goes on
        // running.
        QVERIFY(spin_until([&] { return stopped->finished; }, 2s));
        if (by_timeout)
            QVERIFY_THROWS_EXCEPTION(TimeoutError, test_support::rethrow(stopped));
        else
            QVERIFY_THROWS_EXCEPTION(CancelledError, test_support::rethrow(stopped));
        // Gives the two waiting calls a chance to start too early. The stuck rows wait less, to
        // stay inside the grace.
        test_support::spin_for(unwinds ? 100ms : 50ms);
        QCOMPARE(journal->started, QStringList({"stopped"}));

        if (unwinds)
            gate.set_value();
        QVERIFY(spin_until([&] { return same_lane->finished && needs_permit->finished; }, 5s));
        // The outer optional says that the task delivered a result, the inner one that the
        // operation ran and wasn't skipped.
        QCOMPARE(same_lane->value, std::optional<std::optional<int>>(2));
        QCOMPARE(needs_permit->value, std::optional<std::optional<int>>(3));
        const auto warnings =
            logs.matching(QStringLiteral("dispatcher"), QStringLiteral("操作取消后仍未结束，已放行后续操作"));
        if (unwinds) {
            // "stopped" must have ended before either waiting call did, which shows that its
            // unwinding released them.
            QCOMPARE(journal->finished.first(), QStringLiteral("stopped"));
            QCOMPARE(journal->cancelled, QStringList({"stopped"}));
            QCOMPARE(warnings.size(), 0);
        } else {
            QVERIFY(!journal->finished.contains("stopped"));
            // One warning for the abandoned operation, naming its lane, even though two calls were
            // waiting behind it.
            QCOMPARE(warnings.size(), 1);
            QVERIFY(warnings[0].message.contains(QStringLiteral("send:acc")));
            gate.set_value();  // let the stuck frame end before the test does
            QVERIFY(spin_until([&] { return journal->finished.contains("stopped"); }));
        }
    }

    void errors_reach_the_caller_and_free_the_lane() {
        OperationDispatcher dispatcher;
        auto journal = std::make_shared<Journal>();
        auto bad =
            dispatcher.run(QStringLiteral("lane"), [](OpContext ctx) { return failing(ctx, "发送失败"); });
        auto good = dispatcher.run(QStringLiteral("lane"), op(journal, "good", open_gate(), 1));
        // Caught by hand instead of with the exception macro, because the text of the error has to
        // be checked as well.
        try {
            await_task(std::move(bad));
            QFAIL("no error");
        } catch (const AppError &error) {
            QCOMPARE(error.text(), QStringLiteral("发送失败"));
        }
        // Queued behind the failing call in the same lane, so its value proves that an error
        // releases the lane as a normal end does.
        QCOMPARE(await_task(std::move(good)), std::optional<int>(1));
    }

    void cancelled_caller_leaves_the_lane_queue() {
        OperationDispatcher dispatcher;
        auto journal = std::make_shared<Journal>();
        PendingResult<void> gate;
        CancelToken cancel;
        auto holder = dispatcher.run(QStringLiteral("lane"), op(journal, "holder", gate));
        auto dropped = dispatcher.run(QStringLiteral("lane"), op(journal, "dropped", open_gate()), 0, false,
                                      true, QStringLiteral("normal"), cancel);
        auto after = dispatcher.run(QStringLiteral("lane"), op(journal, "after", open_gate(), 2));
        cancel.cancel();
        // The holder's gate is still closed here, so the cancelled caller gets its error without
        // waiting for its turn.
        QVERIFY_THROWS_EXCEPTION(CancelledError, await_task(std::move(dropped)));
        gate.set_value();
        await_task(std::move(holder));
        QCOMPARE(await_task(std::move(after)), std::optional<int>(2));
        // "dropped" never started, and its place in the queue didn't block "after".
        QCOMPARE(journal->started, QStringList({"holder", "after"}));
    }

    void cancelling_the_caller_cancels_the_running_operation() {
        OperationDispatcher dispatcher;
        auto journal = std::make_shared<Journal>();
        CancelToken cancel;
        // Nobody keeps a handle on this gate, so cancellation is the only way the operation can
        // end.
        auto running = dispatcher.run(QStringLiteral("lane"), op(journal, "running", PendingResult<void>()),
                                      0, false, true, QStringLiteral("normal"), cancel);
        QCOMPARE(journal->started, QStringList({"running"}));
        cancel.cancel();
        QVERIFY_THROWS_EXCEPTION(CancelledError, await_task(std::move(running)));
        QVERIFY(spin_until([&] { return journal->cancelled.contains("running"); }));
    }

    void priority_reaches_the_operation_and_is_restored_data() {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("seen");
        QTest::newRow("foreground") << "foreground"
                                    << "foreground";
        QTest::newRow("background") << "background"
                                    << "background";
        QTest::newRow("empty counts as normal") << ""
                                                << "normal";
    }

    void priority_reaches_the_operation_and_is_restored() {
        QFETCH(QString, given);
        QFETCH(QString, seen);
        OperationDispatcher dispatcher;
        auto journal = std::make_shared<Journal>();
        PendingResult<void> gate;
        QCoro::Task<std::optional<int>> call;
        {
            // Gives the caller a priority of its own that differs from the row's value, so an
            // operation that merely inherited it would be noticed.
            ApiPriorityScope caller(QStringLiteral("odd"));
            call = dispatcher.run(QStringLiteral("lane"), op(journal, "op", gate, 1), 0, false, true, given);
            QCOMPARE(journal->started, QStringList({"op"}));
            // The operation is suspended at its gate at this point, yet the caller's own priority
            // is already back in force.
            QCOMPARE(OperationDispatcher::current_api_priority(), QStringLiteral("odd"));
        }
        QCOMPARE(current_api_priority(), QStringLiteral("normal"));
        gate.set_value();
        await_task(std::move(call));
        QCOMPARE(journal->priority_at_start["op"], seen);
        // The context still carries the value after the suspension, when the ambient priority has
        // long been reset to "normal".
        QCOMPARE(journal->context_priority["op"], seen);
    }

    void empty_lane_names_share_the_global_lane() {
        OperationDispatcher dispatcher;
        auto journal = std::make_shared<Journal>();
        PendingResult<void> gate;
        auto first = dispatcher.run(QString(), op(journal, "first", gate));
        auto second = dispatcher.run(QString(), op(journal, "second", open_gate()));
        // The literal name "global" queues behind the two unnamed calls, which shows that an empty
        // name stands for exactly this lane.
        auto named = dispatcher.run(QStringLiteral("global"), op(journal, "named", open_gate()));
        auto other = dispatcher.run(QStringLiteral("elsewhere"), op(journal, "other", open_gate()));
        QVERIFY(spin_until([&] { return journal->finished.contains("other"); }));
        // "other" has run to its end while the shared lane is blocked by "first", with "second"
        // and "named" still queued.
        QCOMPARE(journal->started, QStringList({"first", "other"}));
        gate.set_value();
        await_task(std::move(first));
        await_task(std::move(second));
        await_task(std::move(named));
        await_task(std::move(other));
        QCOMPARE(journal->finished, QStringList({"other", "first", "second", "named"}));
    }

    void void_operations_report_whether_they_ran() {
        OperationDispatcher dispatcher;
        PendingResult<void> gate;
        auto first = dispatcher.run(
            QStringLiteral("lane"), [gate](OpContext ctx) { return sleep_for(5ms, ctx); }, 0, true);
        // Queued while "first" runs and overtaken by "last" before its turn, so it is skipped.
        // With no value to return, a void operation reports this as false.
        auto superseded = dispatcher.run(
            QStringLiteral("lane"), [](OpContext ctx) { return sleep_for(1ms, ctx); }, 0, true);
        auto last = dispatcher.run(
            QStringLiteral("lane"), [](OpContext ctx) { return sleep_for(1ms, ctx); }, 0, true);
        QCOMPARE(await_task(std::move(first)), true);
        QCOMPARE(await_task(std::move(superseded)), false);
        QCOMPARE(await_task(std::move(last)), true);
    }

    // Calls in flight keep the dispatcher's state: destroying it must not strand or crash them.
    void calls_outlive_the_dispatcher() {
        // Held by pointer so that it can be destroyed halfway through the test.
        auto dispatcher = std::make_unique<OperationDispatcher>(1);
        auto journal = std::make_shared<Journal>();
        PendingResult<void> gate;
        auto first = dispatcher->run(QStringLiteral("lane"), op(journal, "first", gate, 1));
        auto second = dispatcher->run(QStringLiteral("lane"), op(journal, "second", open_gate(), 2));
        // At this point "first" is suspended at its gate and "second" is waiting for the lane, so
        // both a running and a queued call have to survive.
        dispatcher.reset();
        gate.set_value();
        QCOMPARE(await_task(std::move(first)), std::optional<int>(1));
        // To return 2, the queued call must still be handed the lane and the permit after the
        // dispatcher object is gone.
        QCOMPARE(await_task(std::move(second)), std::optional<int>(2));
    }
};

QTEST_GUILESS_MAIN(TestDispatcher)
#include "test_dispatcher.moc"
