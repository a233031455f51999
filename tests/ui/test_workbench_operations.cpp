/*
 * Submits small coroutines to the workbench page or to a bare operation runner, then checks which
 * of them started and finished and what the status labels, the busy indicator and the log say
 * afterwards. A submission only queues the work, so a test turns the event loop with spin_until
 * before it looks at results. The coroutines report through a Recorder or wait on a release flag
 * owned by the test, which must therefore keep these alive until the runner is idle. Later tests
 * cover the page's timers, stall reports, interaction window and writer, and the page's place in
 * the main window.
 */
#include "core/app_error.h"
#include "core/async/timing.h"
#include "core/dispatcher.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/ui_text.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "core/event_bus.h"
#include "ui/main_window.h"
#include "ui/message_box_seam.h"
#include "ui/workbench/workbench_page.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using test_support::spin_until;

namespace {

// What the operations of a test did, in order.
struct Recorder {
    // Filled before the first suspension, so an operation that is later cancelled, timed out or
    // failed still appears here.
    QStringList started;
    // Filled only when the sleep ran to its end and no failure was asked for; a name in started
    // but not here was cut short or threw.
    QStringList finished;
};

// The name and context are taken by value because the coroutine frame outlives the call that
// created it. The recorder is a bare pointer and must outlive the operation.
QCoro::Task<void> recorded_op(Recorder *recorder, QString name, int ms, bool fail, OpContext ctx) {
    recorder->started.append(name);
    co_await sleep_for(std::chrono::milliseconds(ms), ctx);
    // Thrown after the sleep, so the failure reaches the runner from a resumed coroutine and not
    // from the submitting call, and finished stays without the name.
    if (fail)
        throw AppError(QStringLiteral("账号 %1 未授权").arg(name));
    recorder->finished.append(name);
}

// The returned lambda is not a coroutine itself: it hands its captures to recorded_op as
// arguments, which copies them into the coroutine frame. Were the lambda the coroutine, its
// captures would dangle once the lambda object was destroyed during the sleep.
WorkbenchPage::Operation recorded(Recorder *recorder, QString name, int ms, bool fail = false) {
    return [recorder, name, ms, fail](OpContext ctx) { return recorded_op(recorder, name, ms, fail, ctx); };
}

// A batch operation that shows its own progress and runs until released.
QCoro::Task<void> batch_op(QPointer<WorkbenchPage> page, bool *release, OpContext ctx) {
    // The flag is polled every 20 ms, so the batch ends up to one poll after the test sets it, or
    // earlier when the sleep is cancelled through ctx.
    while (!*release)
        co_await sleep_for(20ms, ctx);
    // The batch does not close its indicator here, unlike exclusive_op; in the indicator test the
    // closing has to come from the owner assigned to the ticket.
    Q_UNUSED(page);
}

// An exclusive operation that, like the batch operations, closes "its" indicator when it ends,
// whichever way; cancelled, it still needs a moment to clean up before it ends.
QCoro::Task<void> exclusive_op(QPointer<WorkbenchPage> page, quint64 ticket, bool *release, OpContext ctx) {
    // The exception is carried out of the handler because C++ forbids co_await inside a catch
    // block, and the clean-up below has to suspend.
    std::exception_ptr error;
    try {
        while (!*release)
            co_await sleep_for(20ms, ctx);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // A new token is needed for the clean-up pause: ctx is already cancelled on this path, and
        // a sleep tied to it would not last the 150 ms.
        CancelToken fresh;
        co_await sleep_for(150ms, fresh);
    }
    // The page may have been deleted during one of the waits, in which case the QPointer is null.
    // The ticket names the indicator this operation opened, so a newer one can be told apart from
    // it.
    if (page)
        page->runner().close_busy(ticket);
    // Passing the exception on lets the runner see a cancellation or failure instead of a normal
    // end.
    if (error)
        std::rethrow_exception(error);
}

// A page with no session manager and no proxy rows, so the tests deal with operations alone. The
// root is declared first: it exists before database_path() is asked for and is destroyed after the
// page.
struct PageFixture {
    test_support::TempRoot root;
    std::unique_ptr<WorkbenchPage> page;
    PageFixture() {
        auto storage = std::make_shared<Storage>(database_path());
        page = std::make_unique<WorkbenchPage>(storage, nullptr, [] { return QList<ProxyRow>{}; });
    }
    bool settled() const { return page->runner().is_idle(); }
};

}  // namespace

class TestWorkbenchOperations : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row describes one or two submissions, "a" and an optional "b" under the same keys, and
    // the expected traces: the recorder's lists, both labels and the single warning, where an
    // empty warning means none may be logged.
    void submission_data() {
        QTest::addColumn<QString>("dedupe");
        QTest::addColumn<QString>("replace");
        QTest::addColumn<int>("second_ms");  // -1: no second submission
        QTest::addColumn<bool>("same_turn");  // the second comes in the first one's turn
        QTest::addColumn<int>("first_ms");
        QTest::addColumn<bool>("first_fails");
        QTest::addColumn<double>("timeout");
        QTest::addColumn<QString>("sink");
        QTest::addColumn<QStringList>("started");
        QTest::addColumn<QStringList>("finished");
        QTest::addColumn<QString>("review_text");
        QTest::addColumn<QString>("chat_text");
        QTest::addColumn<QString>("warning");

        // The text the review status bar holds when no operation has reported on it; rows
        // expecting it assert that the bar was left alone.
        const QString idle = QStringLiteral("等待审核");
        const QStringList a{QStringLiteral("a")}, b{QStringLiteral("b")};
        const QStringList ab{QStringLiteral("a"), QStringLiteral("b")};
        // Built with the same simplify_error_text the page's message is expected to match, so a
        // change in the simplified wording does not break the row.
        const QString failed = QStringLiteral("测试失败：") + simplify_error_text(QStringLiteral("账号 a 未授权"));
        // "a" sleeps 300 ms, and "b" arrives with the same key once "a" has started, so "b" is
        // dropped without starting and "a" still finishes.
        QTest::newRow("dedupe while running") << "d" << "" << 10 << false << 300 << false << 25.0 << "review"
                                              << a << a << idle << "" << "";
        QTest::newRow("dedupe in one turn") << "d" << "" << 10 << true << 100 << false << 25.0 << "review" << a
                                            << a << idle << "" << "";
        // "a" would sleep 5000 ms, but "b" takes over its replace key: both start, only "b"
        // finishes, and the cancelled "a" leaves no text and no warning.
        QTest::newRow("replace while running is silent")
            << "" << "r" << 10 << false << 5000 << false << 25.0 << "review" << ab << b << idle << "" << "";
        // Without a loop turn between the two, "a" is replaced while still queued, so it is
        // missing from started as well as from finished.
        QTest::newRow("two replaces in one turn")
            << "" << "r" << 10 << true << 10 << false << 25.0 << "review" << b << b << idle << "" << "";
        // Both keys are shared here. If the dedupe key were decisive "b" would be dropped; the
        // expected start of "b" shows that the replace key takes precedence.
        QTest::newRow("replace key ignores the dedupe key")
            << "d" << "r" << 10 << false << 5000 << false << 25.0 << "review" << ab << b << idle << "" << "";
        // The limit is 0.1 s against a 3000 ms sleep, so "a" starts and never finishes. The label
        // keeps the comma of the message while the log line has a space in its place.
        QTest::newRow("timeout on review") << "" << "" << -1 << false << 3000 << false << 0.1 << "review" << a
                                           << QStringList{} << "测试超时，已自动中止" << "" << "测试超时 已自动中止";
        QTest::newRow("timeout on chat") << "" << "" << -1 << false << 3000 << false << 0.1 << "chat" << a
                                         << QStringList{} << idle << "测试超时，已自动中止" << "测试超时 已自动中止";
        // The silent sink leaves both labels as they were, but the timeout must still reach the
        // log.
        QTest::newRow("timeout silent is only logged") << "" << "" << -1 << false << 3000 << false << 0.1
                                                       << "silent" << a << QStringList{} << idle << "" << "测试超时 已自动中止";
        QTest::newRow("failure") << "" << "" << -1 << false << 10 << true << 25.0 << "review" << a
                                 << QStringList{} << failed << "" << "测试失败 账号 a 未授权";
        QTest::newRow("silent failure") << "" << "" << -1 << false << 10 << true << 25.0 << "silent" << a
                                        << QStringList{} << idle << "" << "测试失败 账号 a 未授权";
    }

    // Plays one row: submit "a", perhaps submit "b", wait until the runner is idle, then compare
    // all traces. The log capture is set up before the first submission so that no warning is
    // missed.
    void submission() {
        QFETCH(QString, dedupe);
        QFETCH(QString, replace);
        QFETCH(int, second_ms);
        QFETCH(bool, same_turn);
        QFETCH(int, first_ms);
        QFETCH(bool, first_fails);
        QFETCH(double, timeout);
        QFETCH(QString, sink);
        PageFixture fixture;
        WorkbenchPage &page = *fixture.page;
        test_support::LogCapture logs;
        Recorder recorder;

        page._submit_operation(recorded(&recorder, QStringLiteral("a"), first_ms, first_fails),
                               QStringLiteral("测试"), dedupe, replace, timeout, false, sink);
        // Nothing runs inside the call.
        QVERIFY(recorder.started.isEmpty());
        if (second_ms >= 0) {
            // Waiting for "a" to start makes "b" meet a running operation. When same_turn is set
            // the wait is skipped, and "b" meets one that is only queued.
            if (!same_turn)
                QVERIFY(spin_until([&] { return !recorder.started.isEmpty(); }));
            page._submit_operation(recorded(&recorder, QStringLiteral("b"), second_ms), QStringLiteral("测试"),
                                   dedupe, replace, timeout, false, sink);
        }
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        // The loop turns a little longer after idle, so that a dropped operation starting late or
        // a second warning would still be noticed.
        test_support::spin_for(30ms);

        QTEST(recorder.started, "started");
        QTEST(recorder.finished, "finished");
        QTEST(page.ui().review_statusbar->text(), "review_text");
        QTEST(page.ui().chat_subtitle->text(), "chat_text");
        QFETCH(QString, warning);
        const QList<LogRecord> warnings = logs.matching(QStringLiteral("workbench"), QStringLiteral("测试"));
        if (warning.isEmpty()) {
            QVERIFY(warnings.isEmpty());
        } else {
            QCOMPARE(warnings.size(), 1);
            QCOMPARE(warnings[0].message, warning);
            QCOMPARE(warnings[0].level, QStringLiteral("WARNING"));
            // A silent operation is background work: its failure is kept out of the status hint.
            QCOMPARE(warnings[0].background, sink == QLatin1String("silent"));
        }
        // A replace key left behind after its operation ended would make the bookkeeping grow, so
        // it has to be empty whichever way the row ended.
        QVERIFY(!page.runner().has_replace_tasks());
    }

    // The runner stands on its own over a dispatcher: no page, no layout. Latest wins within one
    // loop turn, a duplicate is dropped, a failure is told on its sink and the task set empties.
    void runner_stands_alone() {
        OperationRunner runner(std::make_shared<OperationDispatcher>(4));
        QLabel chat;
        QLabel review;
        runner.set_status_sinks(&chat, &review);
        Recorder recorder;
        // "older" and "newer" share the replace key "open" and are submitted with no loop turn
        // between them, so only "newer" may start.
        runner.submit(recorded(&recorder, QStringLiteral("older"), 10), QStringLiteral("打开"), {},
                      QStringLiteral("open"), 5.0, false);
        runner.submit(recorded(&recorder, QStringLiteral("newer"), 10), QStringLiteral("打开"), {},
                      QStringLiteral("open"), 5.0, false);
        // submit returns a non-zero id for an accepted operation and 0 for a dropped duplicate;
        // the next call repeats the key "sync" and must get 0.
        QVERIFY(runner.submit(recorded(&recorder, QStringLiteral("first"), 50), QStringLiteral("同步"),
                              QStringLiteral("sync"), {}, 5.0, false) != 0);
        QCOMPARE(runner.submit(recorded(&recorder, QStringLiteral("again"), 50), QStringLiteral("同步"),
                               QStringLiteral("sync"), {}, 5.0, false),
                 quint64(0));
        runner.submit(recorded(&recorder, QStringLiteral("bad"), 1, true), QStringLiteral("测试"), {}, {}, 5.0,
                      false, QString::fromLatin1(OperationRunner::SINK_CHAT));
        QVERIFY(spin_until([&] { return runner.is_idle(); }, 5s));
        // Of the five submissions "older" is replaced, "again" is dropped and "bad" throws, which
        // leaves two that finish. Their order is not checked, as they run side by side.
        QCOMPARE(recorder.finished.size(), 2);
        QVERIFY(recorder.finished.contains(QStringLiteral("newer")));
        QVERIFY(recorder.finished.contains(QStringLiteral("first")));
        QVERIFY(!recorder.started.contains(QStringLiteral("older")));
        QVERIFY(!recorder.started.contains(QStringLiteral("again")));
        QCOMPARE(chat.text(), QStringLiteral("测试失败：") + simplify_error_text(QStringLiteral("账号 bad 未授权")));
        QVERIFY(!runner.has_replace_tasks());
    }

    // The limit counts from the operation's own start: waiting behind another serial operation
    // does not eat into it.
    void serial_wait_does_not_count_against_the_limit() {
        // "a" takes 500 ms and "b" has a limit of 400 ms. Counted from submission, "b" would time
        // out before it could start; counted from its own start, its 200 ms fit. A timeout would
        // also have replaced the idle text checked at the end.
        PageFixture fixture;
        WorkbenchPage &page = *fixture.page;
        Recorder recorder;
        page._submit_operation(recorded(&recorder, QStringLiteral("a"), 500), QStringLiteral("甲"), {}, {}, 25.0);
        page._submit_operation(recorded(&recorder, QStringLiteral("b"), 200), QStringLiteral("乙"), {}, {}, 0.4);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QCOMPARE(recorder.finished, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(page.ui().review_statusbar->text(), QStringLiteral("等待审核"));
    }

    // Rows for the order of precedence: a given priority wins over everything, then the foreground
    // flag, then a silent sink means background, and what remains is normal.
    void priorities_and_lanes_reach_the_dispatcher_data() {
        QTest::addColumn<bool>("foreground");
        QTest::addColumn<QString>("sink");
        QTest::addColumn<QString>("priority");
        QTest::addColumn<QString>("expected");
        QTest::newRow("foreground") << true << "chat" << "" << "foreground";
        QTest::newRow("silent") << false << "silent" << "" << "background";
        QTest::newRow("default") << false << "review" << "" << "normal";
        QTest::newRow("given wins") << false << "silent" << "foreground" << "foreground";
    }
    void priorities_and_lanes_reach_the_dispatcher() {
        QFETCH(bool, foreground);
        QFETCH(QString, sink);
        QFETCH(QString, priority);
        PageFixture fixture;
        QString seen;
        // The probe notes the priority when the operation is invoked and returns the sleep's task
        // directly. It is not a coroutine, so its reference capture is not used after a
        // suspension.
        auto probe = [&seen](OpContext ctx) -> QCoro::Task<void> {
            seen = ctx.priority;
            return sleep_for(1ms, ctx);
        };
        fixture.page->_submit_operation(probe, QStringLiteral("测试"), {}, {}, 25.0, false, sink, foreground,
                                        priority);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QTEST(seen, "expected");
    }

    void soft_tasks_are_cancelled_on_deactivation() {
        PageFixture fixture;
        WorkbenchPage &page = *fixture.page;
        Recorder recorder;
        // Keys that deactivation must cancel. Three of them are a prefix with a suffix after the
        // colon.
        const QStringList soft{QStringLiteral("account-heartbeat"), QStringLiteral("account-summary:a1"),
                               QStringLiteral("warm:1"), QStringLiteral("history-prefetch:x")};
        // Keys that must survive. "account-summary" without a colon is kept while
        // "account-summary:a1" is cancelled, so matching has to include the colon.
        const QStringList kept{QStringLiteral("exclusive"), QStringLiteral("send:1"), QStringLiteral("open-dialog"),
                               QStringLiteral("account-summary")};
        // The key serves as recorded name, title and replace key at once. The keys differ, so no
        // submission displaces another, and the finished names can be compared with the kept keys
        // directly.
        for (const QString &key : soft + kept)
            page._submit_operation(recorded(&recorder, key, 400), key, {}, key, 25.0, false, QStringLiteral("silent"),
                                   true);
        // This one carries its key as the dedupe key and has no replace key, so cancellation has
        // to look at both kinds.
        page._submit_operation(recorded(&recorder, QStringLiteral("presence"), 400), QStringLiteral("在线"),
                               QStringLiteral("presence-refresh"), {}, 25.0, false, QStringLiteral("silent"), true);
        // Four soft, four kept and the presence refresh make nine. All must be running before the
        // page is deactivated, or an operation missing from finished might merely never have
        // started.
        QVERIFY(spin_until([&] { return recorder.started.size() == 9; }));

        page.set_page_active(false);
        for (QTimer *timer : {page.heartbeat_timer(), page.presence_timer(), page.blink_timer(),
                              page.review_refresh_timer(), page.runner().stall_timer()})
            QVERIFY(!timer->isActive());
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        // Compared as sets because operations of equal length may end in any order. The soft ones
        // and "presence" must be absent, their 400 ms having been cut short.
        QCOMPARE(QSet<QString>(recorder.finished.cbegin(), recorder.finished.cend()),
                 QSet<QString>(kept.cbegin(), kept.cend()));
        QCOMPARE(page.ui().review_statusbar->text(), QStringLiteral("等待审核"));

        page.set_page_active(true);
        for (QTimer *timer : {page.heartbeat_timer(), page.presence_timer(), page.blink_timer(),
                              page.review_refresh_timer(), page.runner().stall_timer()})
            QVERIFY(timer->isActive());
    }

    // The indicator of a batch survives an unrelated failure, with its cancel button and the cancel
    // the operator asked for; it closes when the batch itself ends.
    void busy_indicator_belongs_to_its_operation() {
        PageFixture fixture;
        WorkbenchPage &page = *fixture.page;
        QList<MessageBoxRequest> questions;
        QMessageBox::StandardButton answer = QMessageBox::No;
        // Stands in for the modal box, which would otherwise block the test. The answer is
        // captured by reference, so changing the variable changes the reply to the next click.
        ScopedMessageBoxResponder responder([&](const MessageBoxRequest &request) {
            questions.append(request);
            return answer;
        });
        bool release = false;
        QPointer<WorkbenchPage> guard(&page);
        // The returned ticket identifies this indicator. It opens at 0 of 4 with a cancel button,
        // and the callback sets the cancel flag only after the question is answered with yes.
        const quint64 ticket = page._set_busy_dialog(
            QStringLiteral("已读所有账号消息"), QStringLiteral("准备处理 1/4"), 0, 4, true,
            [&page] { page.runner().set_cancel_clear_alerts(true); }, QStringLiteral("确认取消已读所有账号消息吗？"));
        const quint64 batch = page._submit_operation(
            [guard, &release](OpContext ctx) { return batch_op(guard, &release, ctx); },
            QStringLiteral("已读所有账号消息"), QStringLiteral("clear-alerts"), QStringLiteral("exclusive"), 3600);
        // The owner can be named only now, because its id comes from the submission. Nothing of
        // the batch has run yet, so it cannot end before the indicator is tied to it.
        page.runner().assign_busy_owner(ticket, batch);
        page._update_busy_dialog(2, 4);
        QCOMPARE(page.ui().header_task_label->text(), QStringLiteral("处理中 2/4"));
        QCOMPARE(page.ui().header_task_progress->maximum(), 4);
        QCOMPARE(page.ui().header_task_progress->value(), 2);

        // The operator is asked first; "no" runs nothing.
        page.ui().header_task_cancel_btn->click();
        QCOMPARE(questions.size(), 1);
        QCOMPARE(questions[0].title, QStringLiteral("确认取消"));
        QCOMPARE(questions[0].text, QStringLiteral("确认取消已读所有账号消息吗？"));
        QVERIFY(!page.runner().cancel_clear_alerts());
        answer = QMessageBox::Yes;
        page.ui().header_task_cancel_btn->click();
        QVERIFY(page.runner().cancel_clear_alerts());

        // A silent presence refresh and a failing heartbeat end while the batch runs.
        Recorder recorder;
        // "p" throws after 10 ms on the silent sink; "h" needs 2000 ms but may take 50 ms, so it
        // times out. Neither owns the ticket, so neither may close the indicator or clear the
        // cancel flag.
        page._submit_operation(recorded(&recorder, QStringLiteral("p"), 10, true), QStringLiteral("刷新在线状态"),
                               QStringLiteral("presence-refresh"), {}, 6.0, false, QStringLiteral("silent"));
        page._submit_operation(recorded(&recorder, QStringLiteral("h"), 2000), QStringLiteral("账号心跳"),
                               QStringLiteral("account-heartbeat"), {}, 0.05, false);
        // One task left means that both short operations have ended and only the batch is still
        // running.
        QVERIFY(spin_until([&] { return page.runner().tasks().size() == 1; }));
        QVERIFY(page.ui().header_task_frame->isVisibleTo(&page));
        QVERIFY(page.ui().header_task_cancel_btn->isVisibleTo(&page));
        QVERIFY(page.runner().cancel_clear_alerts());

        release = true;
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QVERIFY(!page.ui().header_task_frame->isVisibleTo(&page));
        // The cancel request must not outlive the batch, or the next run would start out already
        // cancelled.
        QVERIFY(!page.runner().cancel_clear_alerts());
        QCOMPARE(page.ui().header_task_progress->maximum(), 1);
    }

    // A replaced exclusive operation that closes "its" indicator late leaves its successor's open.
    void replaced_operation_keeps_its_successors_indicator() {
        PageFixture fixture;
        WorkbenchPage &page = *fixture.page;
        // With no grace the second operation does not wait for the first one's 150 ms clean-up, so
        // the late close_busy falls while the successor is running.
        page.dispatcher()->set_cancel_grace(0.0);
        bool release_first = false, release_second = false;
        QPointer<WorkbenchPage> guard(&page);

        const quint64 first_ticket = page._set_busy_dialog(QStringLiteral("检测所有账号双向"), {}, 0, 3);
        const quint64 first = page._submit_operation(
            [guard, first_ticket, &release_first](OpContext ctx) {
                return exclusive_op(guard, first_ticket, &release_first, ctx);
            },
            QStringLiteral("检测所有账号双向"), QStringLiteral("batch-bidirectional"), QStringLiteral("exclusive"),
            3600, false);
        page.runner().assign_busy_owner(first_ticket, first);
        // Gives the first operation time to enter its loop. Replaced while still queued, it would
        // never reach the clean-up this test is about.
        test_support::spin_for(50ms);

        // The second indicator replaces the first under a new ticket before the second submission
        // cancels the first operation, so the late close arrives with an outdated ticket.
        const quint64 second_ticket = page._set_busy_dialog(QStringLiteral("删除所有失效账号"), {}, 0, 5);
        const quint64 second = page._submit_operation(
            [guard, second_ticket, &release_second](OpContext ctx) {
                return exclusive_op(guard, second_ticket, &release_second, ctx);
            },
            QStringLiteral("删除所有失效账号"), QStringLiteral("delete-dead"), QStringLiteral("exclusive"), 3600,
            false);
        page.runner().assign_busy_owner(second_ticket, second);
        QVERIFY(spin_until([&] { return page.runner().tasks().size() == 1; }));
        // Past the first one's late clean-up.
        test_support::spin_for(300ms);
        QVERIFY(page.ui().header_task_frame->isVisibleTo(&page));
        QCOMPARE(page.ui().header_task_label->text(), QStringLiteral("删除所有失效账号 · 0/5"));
        QCOMPARE(page.ui().review_statusbar->text(), QStringLiteral("删除所有失效账号 · 0/5"));

        // Only the second flag is ever set; the first operation leaves its loop through
        // cancellation.
        release_second = true;
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QVERIFY(!page.ui().header_task_frame->isVisibleTo(&page));
    }

    // A posted one-second busy wait that straddles a tick is reported once; a second one within 3 s
    // is not reported again.
    void stall_detector_warns_once() {
        PageFixture fixture;
        WorkbenchPage &page = *fixture.page;
        test_support::LogCapture logs;
        // Spins instead of sleeping in the event loop, so no timer can fire for 1000 ms.
        auto busy_wait = [] {
            const auto until = std::chrono::steady_clock::now() + 1000ms;
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        bool ticked = false;
        // Lets the test line up with the detector's ticks: the delays below count from just after
        // a tick.
        QObject::connect(page.runner().stall_timer(), &QTimer::timeout, &page, [&ticked] { ticked = true; });
        QVERIFY(spin_until([&] { return ticked; }, 3s));
        // Late in the tick's period, so the next tick comes at least 900 ms late.
        QTimer::singleShot(950, busy_wait);
        // Cleared after the wait is scheduled, so the next spin returns on the delayed tick and
        // not on the one already seen.
        ticked = false;
        QVERIFY(spin_until([&] { return ticked; }, 5s));
        QTimer::singleShot(950, busy_wait);
        ticked = false;
        QVERIFY(spin_until([&] { return ticked; }, 5s));

        const QList<LogRecord> stalls = logs.matching(QStringLiteral("perf"), QStringLiteral("UI主线程阻塞"));
        QCOMPARE(stalls.size(), 1);
        QCOMPARE(stalls[0].level, QStringLiteral("WARNING"));
        // With no account open the page state is a dash and zeros. The two captures are the
        // lateness of the tick and the whole time since the previous one.
        const QRegularExpression shape(QStringLiteral(
            "^UI主线程阻塞 stall=(\\d+\\.\\d)ms total=(\\d+\\.\\d)ms \\| session=- peer=0 dialogs=0 filtered=0 messages=0 "
            "ui_action=idle$"));
        const QRegularExpressionMatch match = shape.match(stalls[0].message);
        QVERIFY2(match.hasMatch(), qPrintable(stalls[0].message));
        QVERIFY(match.captured(1).toDouble() >= 900.0);
        // The total is the 1000 ms period plus the stall, for example 1950.0 and 950.0. Each
        // figure is rounded to one decimal and can be off by 0.05, hence the tolerance just above
        // 0.1.
        QVERIFY(qAbs(match.captured(2).toDouble() - 1000.0 - match.captured(1).toDouble()) < 0.11);
    }

    // A protection of 400 ms sets the end of the window; 220 ms and -50 ms would end earlier and
    // must leave it untouched, which is why the stored time is compared for equality. The window
    // then has to run out by itself.
    void interaction_window_only_grows() {
        PageFixture fixture;
        WorkbenchPage &page = *fixture.page;
        QVERIFY(!page._is_interaction_busy());
        page._protect_interaction(400);
        const double until = page.runner().interaction_busy_until();
        page._protect_interaction(220);
        QCOMPARE(page.runner().interaction_busy_until(), until);
        page._protect_interaction(-50);
        QCOMPARE(page.runner().interaction_busy_until(), until);
        QVERIFY(page._is_interaction_busy());
        QVERIFY(spin_until([&] { return !page._is_interaction_busy(); }, 2s));
    }

    // For the "ui" phase 119 ms is below the limit and 125 ms above it, while "done" is logged
    // even at 1 ms. The test backdates the start by the cost instead of waiting for it.
    void perf_log_threshold_data() {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<double>("cost_ms");
        QTest::addColumn<bool>("logged");
        QTest::newRow("ui 119") << "ui" << 119.0 << false;
        QTest::newRow("ui 125") << "ui" << 125.0 << true;
        QTest::newRow("done 1") << "done" << 1.0 << true;
    }
    void perf_log_threshold() {
        QFETCH(QString, phase);
        QFETCH(double, cost_ms);
        PageFixture fixture;
        // A cost just under the threshold stays under it however slow the machine: the entry is
        // only logged once the measured cost reaches 120 ms.
        const double started = WorkbenchPage::monotonic_seconds() - cost_ms / 1000.0;
        QTEST(fixture.page->_perf_log(phase, QStringLiteral("render"), started), "logged");
    }

    // The window builds the event bus and the workbench in the first page slot; hiding the page
    // pauses its timers, showing it again resumes them.
    void main_window_hosts_the_workbench() {
        test_support::TempRoot root;
        // Answers any message box during start-up, so a modal dialog cannot hold up the test.
        ScopedMessageBoxResponder responder([](const MessageBoxRequest &) { return QMessageBox::Ok; });
        MainWindow window;
        QVERIFY(window.start_error().isEmpty());
        QVERIFY(window.event_bus);
        QVERIFY(window.workbench_page);
        // The cast gives both sides the same type, which QCOMPARE's template needs.
        QCOMPARE(window.stack->widget(0), static_cast<QWidget *>(window.workbench_page));
        QCOMPARE(window.workbench_page->event_bus(), window.event_bus.get());
        window.switch_page(1);
        QVERIFY(!window.workbench_page->is_page_active());
        QVERIFY(!window.workbench_page->runner().stall_timer()->isActive());
        QVERIFY(!window.workbench_page->heartbeat_timer()->isActive());
        window.switch_page(0);
        QVERIFY(window.workbench_page->is_page_active());
        QVERIFY(window.workbench_page->runner().stall_timer()->isActive());
        QVERIFY(window.workbench_page->heartbeat_timer()->isActive());
    }

    // Calls a storage operation by name through the page and waits for its result, then stops the
    // writer. The stop comes last because the call needs the writer running, and it must report
    // success.
    void db_call_runs_on_the_writer() {
        PageFixture fixture;
        const QVariant flags = test_support::await_task(
            fixture.page->_db_call(QStringLiteral("get_round_robin_state")));
        QVERIFY(flags.isValid());
        QVERIFY(test_support::await_task(fixture.page->stop_db_writer()));
    }
};

// Supplies main() with an application object, which the widgets need. The moc output is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestWorkbenchOperations)
#include "test_workbench_operations.moc"
