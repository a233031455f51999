// The workbench page's frame: accounts in the matrix, switching accounts, the delayed dialog sync,
// stale syncs, the timers, "刷新所有账号" and the main window on the demo world.

#include "accounts/session_manager.h"
#include "core/app_error.h"
#include "core/async/timing.h"
#include "core/ui_text.h"
#include "core/logger.h"
#include "core/paths.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/key_dir.h"
#include "support/temp_root.h"
#include "telegram/sim/sandbox.h"
#include "telegram/client/telegram_client.h"
#include "ui/main_window.h"
#include "ui/message_box_seam.h"
#include "ui/workbench/account_matrix_card.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/account_matrix_view.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/workbench_page.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;
using test_support::spin_for;
using test_support::spin_until;

namespace {

// The index is padded to three digits, so 7 gives acc007 and 150 gives acc150. The tests rely on
// slot i of the matrix holding name_of(i), and the padding keeps text order equal to numeric
// order.
QString name_of(int i) { return QStringLiteral("acc%1").arg(i, 3, 10, QLatin1Char('0')); }

// Replaces the whole stored account list instead of adding to it. Old records go first, so a
// smaller count really shrinks the list, and a count of 0 leaves it empty.
void store_accounts(Storage &storage, int count) {
    for (const AccountRecord &old : storage.get_session_accounts())
        storage.remove_session_account(old.session_name);
    for (int i = 0; i < count; ++i) {
        AccountRecord record;
        record.session_name = name_of(i);
        record.account_type = QStringLiteral("workbench");
        // Padded to four digits, so account 7 gets +15550007 and each account in a list has a
        // phone of its own.
        record.phone = QStringLiteral("+1555%1").arg(i, 4, 10, QLatin1Char('0'));
        storage.upsert_session_account(record);
    }
}

// Ids are raised before use, so the first title gets peer 101 with key User:101, the second 102.
// Numbering restarts on each call, so a cached list and a server list that begin with the same
// titles also agree on the ids of those rows.
QList<DialogRow> rows_named(const QStringList &titles) {
    QList<DialogRow> rows;
    qint64 id = 100;
    for (const QString &title : titles) {
        DialogRow row;
        row.peer_id = ++id;
        row.peer_key = QStringLiteral("User:%1").arg(id);
        row.title = title;
        row.is_private = true;
        rows.append(row);
    }
    return rows;
}

template <typename Row>
QStringList titles_of(const QList<Row> &rows) {
    QStringList titles;
    // The loop binds each element as a DialogRow, so Row must be DialogRow itself or something
    // that converts to it, such as a type derived from it.
    for (const DialogRow &row : rows)
        titles << row.title;
    return titles;
}

// A dialog source whose fetches are recorded and, while `hold` is set, wait until it is released
// (ignoring cancellation, like a fetch already past its last check).
struct FakeDialogs {
    QStringList fetched;       // session names, in order
    QStringList priorities;    // the fetch's priority, in order
    bool hold = false;
    // Keyed by session name. A session without an entry yields an empty list, not an error.
    QHash<QString, QList<DialogRow>> server;
};

// The session is recorded before any waiting, so an entry in `fetched` means the fetch has
// started, not that it has returned. Session and context are taken by value because the coroutine
// can outlive the call; `source` is a plain pointer and must stay alive until the fetch ends.
QCoro::Task<QList<DialogRow>> fake_fetch(FakeDialogs *source, QString session, OpContext ctx) {
    source->fetched.append(session);
    source->priorities.append(ctx.priority);
    // The sleep is not given the context, and that is what makes a held fetch deaf to
    // cancellation. After `hold` is cleared it takes up to about 5 ms to notice.
    while (source->hold)
        co_await sleep_for(5ms);
    // The rows are looked up after the wait, so a held fetch answers with what `server` contains
    // at its release.
    co_return source->server.value(session);
}

// Inspections that take `ms` each (cancellable), give "limited" to the names in `limited` and
// count how many run at once.
struct FakeInspections {
    int ms = 10;
    QStringList limited;
    QHash<QString, QString> failures;  // session -> error text its inspection raises
    // Holds inspections in start order, including those that later fail or are cancelled.
    QStringList started;
    int running = 0;
    // Counts inspections whose sleep threw. Errors configured in `failures` are raised after the
    // sleep and are not counted here.
    int cancelled = 0;
};

QVariantMap inspection_result(const QString &session, bool limited) {
    return {{QStringLiteral("session_name"), session},
            {QStringLiteral("status"), limited ? QStringLiteral("limited") : QStringLiteral("normal")},
            {QStringLiteral("status_text"), limited ? QStringLiteral("受限") : QStringLiteral("正常")}};
}

// Waits first, then decides the outcome. An entry in `failures` wins over one in `limited`,
// because it is checked earlier. `fake` must outlive the coroutine.
QCoro::Task<QVariantMap> fake_inspect(FakeInspections *fake, QString session, OpContext ctx) {
    fake->started.append(session);
    ++fake->running;
    // The exception is kept and thrown again further down so that `running` drops on both paths.
    // Without that, a cancelled inspection would leave the count above zero for the rest of the
    // test.
    std::exception_ptr error;
    try {
        co_await sleep_for(std::chrono::milliseconds(fake->ms), ctx);
    } catch (...) {
        error = std::current_exception();
    }
    --fake->running;
    if (error) {
        ++fake->cancelled;
        std::rethrow_exception(error);
    }
    if (fake->failures.contains(session))
        throw AppError(fake->failures.value(session));
    co_return inspection_result(session, fake->limited.contains(session));
}

// Runs a reload outside the page's operation runner and reports its end through `done`. The flag
// is set only when the reload returns normally; if it throws, the flag stays false and a caller
// polling it times out. Both `page` and `done` must outlive the coroutine.
QCoro::Task<void> reload_then_mark(WorkbenchPage *page, QString session, quint64 request, bool *done) {
    QCoro::Task<void> reloading = page->reload_dialogs(std::move(session), request, false, true, OpContext());
    co_await std::move(reloading);
    *done = true;
}

// Builds a page on a storage of its own, with dialogs and inspections answered by the fakes. The
// fakes are declared after `page`, so plain member destruction would end them while the page still
// held callbacks into them; the destructor therefore drops the page itself, first.
struct PageFixture {
    // Declared first so that it exists before the constructor asks for database_path() and is
    // removed after the storage has been released.
    test_support::TempRoot root;
    std::shared_ptr<Storage> storage;
    std::unique_ptr<WorkbenchPage> page;
    FakeDialogs dialogs;
    FakeInspections inspections;

    explicit PageFixture(int accounts) {
        storage = std::make_shared<Storage>(database_path());
        // The accounts must be stored before the page is built, since tests expect acc000 to be
        // selected without a reload.
        store_accounts(*storage, accounts);
        page = std::make_unique<WorkbenchPage>(storage, nullptr, [] { return QList<ProxyRow>{}; });
        // The callbacks are set before control returns to the event loop, so work the page has put
        // off to a later turn meets the fakes. They capture `this`, which ties them to this
        // fixture's address and lifetime.
        page->set_dialog_fetcher([this](QString session, OpContext ctx) {
            return fake_fetch(&dialogs, std::move(session), std::move(ctx));
        });
        page->set_account_inspector([this](QString session, bool, bool, OpContext ctx) {
            return fake_inspect(&inspections, std::move(session), std::move(ctx));
        });
    }
    // The order matters: releasing `hold` lets waiting fetches leave their loop, then the page
    // goes, then the loop spins for 20 ms, about four polls of 5 ms. Coroutines that are still
    // unwinding can finish there while the fakes they point to exist.
    ~PageFixture() {
        dialogs.hold = false;
        page.reset();
        spin_for(20ms);
    }
    // Looks only at the operation runner. Timers may still be running, and an interaction window
    // may still be open, which interaction_over() tells separately.
    bool settled() const { return page->runner().is_idle(); }
    bool interaction_over() const { return !page->_is_interaction_busy(); }
    // A task may be registered under either kind of key, so both are compared. Returns null when
    // no task matches. The shared pointer keeps the task readable after the runner has let go of
    // it.
    std::shared_ptr<OperationRunner::OperationTask> task_with_key(const QString &key) const {
        for (const auto &entry : page->runner().tasks()) {
            if (entry.second->dedupe_key == key || entry.second->replace_key == key)
                return entry.second;
        }
        return nullptr;
    }
    // Counts over all orbs instead of looking at the expected one, so a previous orb that stayed
    // active shows up as 2.
    int active_orbs() const {
        int active = 0;
        for (const AccountOrb &orb : page->matrix_model()->orbs())
            active += orb.active ? 1 : 0;
        return active;
    }
};

// The reload reads off the GUI thread: it has landed when the page tells so.
bool reload_and_wait(WorkbenchPage &page) {
    QSignalSpy reloaded(&page, &WorkbenchPage::accounts_reloaded);
    page.reload_accounts();
    // wait() reports only a signal that arrives while it is waiting; one sent during
    // reload_accounts() itself would not satisfy it. False means that nothing landed within 5 s.
    return reloaded.wait(5000);
}

// The stall timer belongs to the runner, not to the page, but it has to stop and start together
// with the other four.
QList<QTimer *> page_timers(const WorkbenchPage &page) {
    return {page.heartbeat_timer(), page.presence_timer(), page.blink_timer(), page.review_refresh_timer(),
            page.runner().stall_timer()};
}

}  // namespace

// Each test builds its own fixture or main window, so the tests share no state and can run alone
// or in any order. Slots ending in _data feed rows to the slot of the same name. The two main
// window tests also replace the process-wide backend factory and must put it back.
class TestWorkbenchPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A page built on three accounts with acc000 selected is reloaded over `listed` accounts.
    void reload_over_account_counts_data() {
        QTest::addColumn<int>("listed");
        QTest::addColumn<int>("shown");
        QTest::addColumn<int>("heartbeat_ms");
        // The rows sit on the edges of the heartbeat steps: 24 accounts still get 12 s while 25
        // get 18 s, and 81 get 24 s. An empty list has its own value of 20 s.
        QTest::newRow("none") << 0 << 0 << 20000;
        QTest::newRow("24") << 24 << 24 << 12000;
        QTest::newRow("25") << 25 << 25 << 18000;
        QTest::newRow("81") << 81 << 81 << 24000;
        // One account more than the matrix has slots: the labels and the occupied count must say
        // 200, and acc200 is left out.
        QTest::newRow("201 keeps the first 200") << 201 << 200 << 24000;
    }
    void reload_over_account_counts() {
        QFETCH(int, listed);
        QFETCH(int, shown);
        QFETCH(int, heartbeat_ms);
        PageFixture fixture(3);
        WorkbenchPage &page = *fixture.page;
        // Watches the model through the whole reload and turns an inconsistent row or data change
        // into a test failure.
        QAbstractItemModelTester tester(page.matrix_model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(page.current_session(), QStringLiteral("acc000"));
        // Work from building the page has to finish first, otherwise its signals could be mistaken
        // for those of the reload that the spy is meant to record.
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QSignalSpy summaries(&page, &WorkbenchPage::account_summary_changed);

        store_accounts(*fixture.storage, listed);
        QVERIFY(reload_and_wait(page));

        QCOMPARE(page.ui().account_count_label->text(), QStringLiteral("%1 个账号").arg(shown));
        QCOMPARE(page.ui().matrix_card->matrix_count_label->text(), QStringLiteral("%1 / 200").arg(shown));
        QCOMPARE(page.matrix_model()->occupied_count(), shown);
        QCOMPARE(page.heartbeat_timer()->interval(), heartbeat_ms);
        QVERIFY(page.heartbeat_timer()->isActive());
        if (shown == 0) {
            QVERIFY(page.current_session().isEmpty());
            QCOMPARE(fixture.active_orbs(), 0);
            QVERIFY(page.dialog_list()->dialog_rows().isEmpty());
            QCOMPARE(page.message_area_text(), QStringLiteral("暂无会话"));
            QVERIFY(!summaries.isEmpty());
            // The last signal has to carry an empty summary, so that listeners drop the account
            // that is gone.
            QVERIFY(summaries.last().at(0).toMap().isEmpty());
            QVERIFY(page.current_account_summary().isEmpty());
            for (const AccountOrb &orb : page.matrix_model()->orbs())
                QCOMPARE(orb.look.background, QStringLiteral("#8b97a5"));
        } else {
            QCOMPARE(page.current_session(), QStringLiteral("acc000"));
            QCOMPARE(fixture.active_orbs(), 1);
            QVERIFY(page.matrix_model()->orb(0).active);
            QCOMPARE(page.current_account_summary().value("session_name").toString(), QStringLiteral("acc000"));
            // Checks the last filled slot: with 24 accounts, slot 23 must hold acc023. Together
            // with the count this shows that the order was kept to the end.
            QCOMPARE(page.matrix_model()->session_at(shown - 1), name_of(shown - 1));
            // The slot after the last account must be empty. With 200 shown, index 200 is already
            // past the last slot, so the result is not judged there.
            QVERIFY(page.matrix_model()->session_at(shown).isEmpty() || shown == 200);
        }
    }

    void reload_keeps_selection_and_stored_marks() {
        PageFixture fixture(5);
        WorkbenchPage &page = *fixture.page;
        page.select_account_by_index(3);
        QCOMPARE(page.current_session(), QStringLiteral("acc003"));
        // The stored text is deliberately unlike the label, so the later check proves that the
        // orb's text comes from the status and not from this note.
        fixture.storage->set_account_runtime_flag(QStringLiteral("acc001"), QStringLiteral("limited"),
                                                  QStringLiteral("whatever"));
        fixture.storage->set_account_runtime_flag(QStringLiteral("acc002"), QStringLiteral("abnormal"),
                                                  QStringLiteral("database is locked"));
        QVERIFY(reload_and_wait(page));
        QCOMPARE(page.current_session(), QStringLiteral("acc003"));
        QVERIFY(page.matrix_model()->orb(3).active);
        QCOMPARE(fixture.active_orbs(), 1);
        // A stored ban shows red with its label; a stored locked-database note is no mark and is dropped.
        QCOMPARE(page.matrix_model()->orb(1).look.background, QStringLiteral("#d95858"));
        QCOMPARE(page.matrix_model()->orb(1).look.status_text, runtime_status_label(QStringLiteral("limited")));
        QCOMPARE(page.matrix_model()->orb(2).look.background, QStringLiteral("#31b36b"));
        // Polled, because the dropped mark may leave the storage some time after the reload has
        // been announced.
        QVERIFY(spin_until([&] { return !fixture.storage->get_account_runtime_flag(QStringLiteral("acc002")); }));
        // An empty slot does nothing.
        page.select_account_by_index(150);
        QCOMPARE(page.current_session(), QStringLiteral("acc003"));

        // The selected account gone: the first listed one is selected and its first dialog opened.
        fixture.dialogs.server.insert(QStringLiteral("acc000"), rows_named({"newest", "older"}));
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        fixture.storage->remove_session_account(QStringLiteral("acc003"));
        QVERIFY(reload_and_wait(page));
        QCOMPARE(page.current_session(), QStringLiteral("acc000"));
        QVERIFY(page.matrix_model()->orb(0).active);
        QCOMPARE(fixture.active_orbs(), 1);
        // 101 is the id rows_named() gives to its first title, here "newest".
        QVERIFY(spin_until([&] { return page.current_peer_id() == 101; }, 5s));
    }

    // Cached rows show at once; the background sync starts 1.2 s later and keeps waiting while the
    // operator keeps interacting. Without cached rows the sync starts at once, in the foreground.
    void switching_shows_cached_rows_and_defers_the_sync() {
        PageFixture fixture(3);
        WorkbenchPage &page = *fixture.page;
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        // Clears what start-up recorded, so that the counts of 1 and 2 below refer to this test's
        // switches alone.
        fixture.dialogs.fetched.clear();
        fixture.dialogs.priorities.clear();
        fixture.dialogs.server.insert(QStringLiteral("acc001"), rows_named({"Ann", "Bo", "Cy"}));
        // The cache lacks "Cy", which the server has. Two rows therefore mean the cache is
        // showing, three mean the sync has landed.
        page.cache_dialogs(QStringLiteral("acc001"), rows_named({"Ann", "Bo"}));
        QSignalSpy shown(&page, &WorkbenchPage::dialog_rows_changed);

        page.select_account_by_index(1);
        QCOMPARE(page.current_session(), QStringLiteral("acc001"));
        QCOMPARE(titles_of(page.dialog_list()->dialog_rows()), (QStringList{"Ann", "Bo"}));
        // Exactly one change: the cached rows replace the old ones directly, without an empty list
        // in between.
        QCOMPARE(shown.count(), 1);
        QCOMPARE(page.ui().chat_title->text(), QStringLiteral("acc001"));
        QCOMPARE(page.ui().chat_subtitle->text(), QStringLiteral("已载入缓存，稍后后台同步最新会话…"));
        QCOMPARE(page.message_area_text(), QStringLiteral("请选择一个会话"));
        QVERIFY(page.matrix_model()->orb(1).active);
        QCOMPARE(fixture.active_orbs(), 1);

        // The operator keeps clicking for 1.8 s: no sync meanwhile.
        QElapsedTimer clicking;
        clicking.start();
        // Each pass renews a 300 ms protection about every 50 ms, so it does not run out. The 1.8
        // s total is well past the 1.2 s delay, so a sync that ignored the interaction would have
        // been seen.
        while (clicking.elapsed() < 1800) {
            page._protect_interaction(300);
            spin_for(50ms);
        }
        QVERIFY(fixture.dialogs.fetched.isEmpty());
        QVERIFY(spin_until([&] { return !fixture.dialogs.fetched.isEmpty(); }, 3s));
        QCOMPARE(fixture.dialogs.fetched, QStringList{QStringLiteral("acc001")});
        QCOMPARE(fixture.dialogs.priorities, QStringList{QStringLiteral("background")});
        QVERIFY(spin_until([&] { return page.dialog_list()->dialog_rows().size() == 3; }));
        QCOMPARE(titles_of(page.cached_dialogs(QStringLiteral("acc001"))), (QStringList{"Ann", "Bo", "Cy"}));
        QCOMPARE(page.ui().chat_subtitle->text(), QStringLiteral("请选择一个会话"));

        // Re-selecting the shown account reloads nothing.
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        page.select_account_by_index(1);
        spin_for(50ms);
        QCOMPARE(fixture.dialogs.fetched.size(), 1);

        // Nothing cached: the previous rows go at once and the sync starts on the next turn.
        page.select_account(QStringLiteral("acc002"));
        QVERIFY(page.dialog_list()->dialog_rows().isEmpty());
        QCOMPARE(page.ui().chat_subtitle->text(), QStringLiteral("正在切换账号…"));
        // The 1 s limit is shorter than the 1.2 s delay of a background sync, so a sync that was
        // wrongly deferred fails here.
        QVERIFY(spin_until([&] { return fixture.dialogs.fetched.size() == 2; }, 1s));
        QCOMPARE(fixture.dialogs.fetched.last(), QStringLiteral("acc002"));
        QCOMPARE(fixture.dialogs.priorities.last(), QStringLiteral("foreground"));
    }

    // A sync of the previous account that finishes after the switch changes nothing.
    void stale_reload_changes_nothing() {
        PageFixture fixture(3);
        WorkbenchPage &page = *fixture.page;
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        fixture.dialogs.server.insert(QStringLiteral("acc001"), rows_named({"Old1", "Old2"}));
        page.cache_dialogs(QStringLiteral("acc002"), rows_named({"Mine"}));

        page.select_account(QStringLiteral("acc001"));
        // The number must be read while acc001 is selected. It is what the late reload will
        // present after the switch.
        const quint64 request = page.chat().dialog_request_id();
        // Set before the event loop runs again. With nothing cached for acc001 its sync starts on
        // the next turn, so it is sure to run into the hold.
        fixture.dialogs.hold = true;
        QVERIFY(spin_until([&] { return fixture.dialogs.fetched.contains(QStringLiteral("acc001")); }));
        // Called directly as well, so the stale result arrives even if the machinery's own run is
        // cancelled by the switch.
        bool direct_done = false;
        QCoro::Task<void> running = reload_then_mark(&page, QStringLiteral("acc001"), request, &direct_done);

        page.select_account(QStringLiteral("acc002"));
        const quint64 after_switch = page.chat().dialog_request_id();
        // Each switch has to raise the number; a reload carrying a smaller one is thereby known to
        // be out of date.
        QVERIFY(after_switch > request);
        fixture.dialogs.hold = false;
        QVERIFY(spin_until([&] { return direct_done; }));
        // Leaves time for effects queued by the stale result, so the checks below do not pass
        // merely by being early.
        spin_for(50ms);
        QCOMPARE(page.current_session(), QStringLiteral("acc002"));
        QCOMPARE(titles_of(page.dialog_list()->dialog_rows()), QStringList{QStringLiteral("Mine")});
        // The late rows must not reach the cache either, although they do belong to acc001.
        QVERIFY(page.cached_dialogs(QStringLiteral("acc001")).isEmpty());
        QCOMPARE(page.ui().chat_title->text(), QStringLiteral("acc002"));
        QCOMPARE(page.chat().dialog_request_id(), after_switch);
        QVERIFY(page.matrix_model()->orb(2).active);
    }

    // Hidden, the page stops its five timers and its heartbeat; shown again, all five run, the
    // heartbeat at the interval for its accounts.
    void inactive_page_stops_timers_and_cancels_the_heartbeat() {
        PageFixture fixture(30);
        WorkbenchPage &page = *fixture.page;
        // An open interaction window would hold the heartbeat back, so both conditions are needed
        // before the test opens a window of its own.
        QVERIFY(spin_until([&] { return fixture.settled() && fixture.interaction_over(); }));
        fixture.inspections.started.clear();

        // While the operator interacts the heartbeat waits.
        page._protect_interaction(500);
        // The tick is called directly, because with 30 accounts the timer would take 18 s to fire.
        page.accounts()._heartbeat_tick();
        spin_for(30ms);
        QVERIFY(fixture.task_with_key(QStringLiteral("account-heartbeat")) == nullptr);
        QVERIFY(spin_until([&] { return fixture.interaction_over(); }));

        // A minute per inspection keeps the batch in flight until the page is hidden, so that
        // there is something to cancel.
        fixture.inspections.ms = 60000;
        // Gives acc001 to acc003 a fresh time, which moves them behind the accounts without one.
        // That is why the batch expected below jumps from acc000 to acc004.
        for (const QString &recent : QStringList{"acc001", "acc002", "acc003"})
            page.accounts().set_last_refresh_time(recent, WorkbenchPage::monotonic_seconds());
        page.accounts()._heartbeat_tick();
        QVERIFY(spin_until([&] { return fixture.inspections.running >= 4; }));
        // An unforced refresh of 30 accounts inspects a batch of 4: the selected account, one never
        // inspected, then the least recently inspected (never counts as oldest), in slot order.
        QCOMPARE(fixture.inspections.started.mid(0, 4), (QStringList{"acc000", "acc004", "acc005", "acc006"}));
        // Noted before hiding, since cancellation brings the live count down to 0. All of these
        // must then appear in `cancelled`.
        const int running = fixture.inspections.running;

        page.set_page_active(false);
        for (QTimer *timer : page_timers(page))
            QVERIFY(!timer->isActive());
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QCOMPARE(fixture.inspections.running, 0);
        QCOMPARE(fixture.inspections.cancelled, running);
        // A session left in this set would still count as being refreshed after its inspection was
        // cancelled.
        QVERIFY(page.accounts().refresh_inflight_sessions().isEmpty());
        QCOMPARE(page.ui().review_statusbar->text(), QStringLiteral("等待审核"));

        page.set_page_active(true);
        for (QTimer *timer : page_timers(page))
            QVERIFY(timer->isActive());
        // 30 accounts fall in the step that starts at 25, hence 18 s.
        QCOMPARE(page.heartbeat_timer()->interval(), 18000);
    }

    // "刷新所有账号" inspects every account with its progress in the busy indicator and a limit
    // sized to the batch; the indicator closes when it ends.
    void refresh_all_shows_progress_with_a_batch_limit() {
        PageFixture fixture(40);
        WorkbenchPage &page = *fixture.page;
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        fixture.inspections.started.clear();
        fixture.inspections.ms = 30;
        // One account early in the list and the very last one, so a result lost at the end of the
        // run is noticed.
        fixture.inspections.limited = {QStringLiteral("acc007"), QStringLiteral("acc039")};
        QList<int> progress_seen;
        // The bar can serve other operations with other ranges; only values seen while its maximum
        // is 40 belong to this refresh.
        connect(page.ui().header_task_progress, &QProgressBar::valueChanged, &page, [&](int value) {
            if (page.ui().header_task_progress->maximum() == 40)
                progress_seen.append(value);
        });

        page.ui().matrix_card->refresh_all_btn->click();
        // Looked up without spinning the event loop, so the click itself must have registered the
        // task.
        const auto task = fixture.task_with_key(QStringLiteral("refresh-accounts"));
        QVERIFY(task);
        QCOMPARE(task->action, QStringLiteral("刷新账号"));
        QCOMPARE(task->timeout, AccountController::refresh_all_timeout_s(40));
        // The page is not shown in this test, so isVisible() would be false throughout.
        // isVisibleTo() tells whether the frame would be visible if the page were.
        QVERIFY(spin_until([&] { return page.ui().header_task_frame->isVisibleTo(&page); }));
        QCOMPARE(page.ui().header_task_progress->maximum(), 40);
        QVERIFY(page.ui().header_task_cancel_btn->isVisibleTo(&page));
        // A second click while it runs starts nothing new.
        page.ui().matrix_card->refresh_all_btn->click();

        QVERIFY(spin_until([&] { return fixture.settled(); }, 10s));
        // Exactly one inspection per account. A second run started by the second click would push
        // this above 40.
        QCOMPARE(fixture.inspections.started.size(), 40);
        QVERIFY(progress_seen.size() > 2);
        QCOMPARE(progress_seen.last(), 40);
        // Inspections overlap and may finish in any order, but the displayed progress must not go
        // backwards.
        QVERIFY(std::is_sorted(progress_seen.cbegin(), progress_seen.cend()));
        QVERIFY(!page.ui().header_task_frame->isVisibleTo(&page));
        QCOMPARE(page.matrix_model()->orb(7).look.background, QStringLiteral("#d95858"));
        QCOMPARE(page.matrix_model()->orb(39).look.background, QStringLiteral("#d95858"));
        QCOMPARE(page.matrix_model()->orb(8).look.background, QStringLiteral("#31b36b"));
        QCOMPARE(page.accounts().account_statuses().value(QStringLiteral("acc007")).value("status").toString(),
                 QStringLiteral("limited"));
        QCOMPARE(page.ui().review_statusbar->text(), QStringLiteral("刷新账号 · 40/40"));
    }

    // A failed inspection of a bidirectional account: a busy database keeps what the orb shows, any
    // other failure marks the account abnormal with the error's user text.
    void inspection_failures_data() {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("background");
        // Amber is the look of a bidirectional account, the state set before the failure, so this
        // row expects no change at all.
        QTest::newRow("database locked") << "database is locked" << "bidirectional" << "#f59e0b";
        QTest::newRow("other failure") << "连接已断开" << "abnormal" << "#e05f4f";
    }
    void inspection_failures() {
        QFETCH(QString, error);
        QFETCH(QString, status);
        QFETCH(QString, background);
        PageFixture fixture(4);
        WorkbenchPage &page = *fixture.page;
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        // Puts the account in a state that differs from both a normal and an abnormal result, so
        // keeping it and replacing it can be told apart.
        page.accounts()._apply_health_state({{"session_name", "acc002"}, {"status", "bidirectional"}, {"status_text", "双向账号"}});
        QCOMPARE(page.matrix_model()->orb(2).look.background, QStringLiteral("#f59e0b"));
        fixture.inspections.failures.insert(QStringLiteral("acc002"), error);

        page.accounts().request_refresh_all_accounts();
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QCOMPARE(page.accounts().account_statuses().value("acc002").value("status").toString(), status);
        QCOMPARE(page.matrix_model()->orb(2).look.background, background);
        if (status == QLatin1String("abnormal")) {
            QCOMPARE(page.accounts().account_statuses().value("acc002").value("status_text").toString(),
                     simplify_error_text(error));
        }
        // The other accounts were inspected as usual.
        QCOMPARE(page.matrix_model()->orb(1).look.background, QStringLiteral("#31b36b"));
        // Holds for both rows: an account whose inspection failed still has a refresh time.
        QVERIFY(page.accounts().last_refresh_times().contains(QStringLiteral("acc002")));
    }

    void refresh_all_limit_grows_with_the_accounts_data() {
        QTest::addColumn<int>("accounts");
        QTest::addColumn<double>("at_least");
        QTest::addColumn<double>("at_most");
        // Never below an ordinary operation's limit; 200 accounts six at a time need far more than 25 s.
        QTest::newRow("none") << 0 << 25.0 << 25.0;
        QTest::newRow("one round") << 6 << 25.0 << 60.0;
        // 200 accounts at six a time make 34 rounds, the last one with two accounts. The upper
        // bound keeps the limit from growing without measure.
        QTest::newRow("200") << 200 << 600.0 << 3600.0;
    }
    void refresh_all_limit_grows_with_the_accounts() {
        QFETCH(int, accounts);
        QFETCH(double, at_least);
        QFETCH(double, at_most);
        const double limit = AccountController::refresh_all_timeout_s(accounts);
        QVERIFY2(limit >= at_least && limit <= at_most, qPrintable(QString::number(limit)));
        // Adding a full round of six must not lower the limit, which also covers the step from 0
        // accounts to 6.
        QVERIFY(AccountController::refresh_all_timeout_s(accounts + 6) >= limit);
    }

    // A session file dropped into the workbench folder while the window runs shows in the matrix by
    // itself, without "刷新所有账号".
    void a_dropped_session_file_reaches_the_matrix_on_its_own() {
        // These objects stand outside the inner block, so they outlive the window, which may still
        // use the folders and show message boxes while it closes.
        test_support::TempRoot root;
        test_support::KeyDir keys;
        // Answers each message box with OK; a real modal box would block the test with nobody
        // there to close it.
        ScopedMessageBoxResponder responder([](const MessageBoxRequest &) { return QMessageBox::Ok; });
        const auto installed = tg::sim::sandbox::install(qEnvironmentVariable("TESSALINE_SOURCE_DIR") +
                                                         QStringLiteral("/data/sandbox/demo_world.json"));
        QVERIFY2(installed.active && installed.error.isEmpty(), qPrintable(installed.error));
        {
            MainWindow window;
            QVERIFY(window.start_error().isEmpty());
            WorkbenchPage *page = window.workbench_page;
            QVERIFY(spin_until([&] { return !page->accounts()._all_orb_session_names().isEmpty(); }, 10s));
            // Makes sure the name is not there beforehand, so that its later appearance can only
            // come from the new file.
            QVERIFY(!page->accounts()._all_orb_session_names().contains(QStringLiteral("dropped_in")));
            QFile file(QDir(sessions_dir()).filePath(QStringLiteral("dropped_in.session")));
            // Opening for writing creates the file, and nothing is written to it. An empty file
            // with the right name and place is enough to be listed.
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            QVERIFY2(spin_until([&] { return page->accounts()._all_orb_session_names().contains(QStringLiteral("dropped_in")); },
                                10s),
                     qPrintable(page->accounts()._all_orb_session_names().join(QLatin1Char(','))));
            // Attached before close(), so a shutdown that finishes inside that call is recorded
            // too. The wait below looks at the recorded count and therefore accepts an early
            // signal.
            QSignalSpy finished(&window, &MainWindow::shutdown_finished);
            window.close();
            // The window must not be destroyed before its shutdown has ended, so the block is left
            // only after the signal.
            QVERIFY(spin_until([&] { return !finished.isEmpty(); }, 20s));
        }
        // The factory is global to the process. It is reset once the window is gone, so that later
        // tests do not run on the demo world.
        tg::set_default_backend_factory({});
    }

    // The run command's window: the demo world's workbench accounts fill the matrix, the first is
    // selected at start-up, a click on another orb selects it, and the window stays 1920 px wide.
    void main_window_on_the_demo_world() {
        test_support::TempRoot root;
        test_support::KeyDir keys;
        ScopedMessageBoxResponder responder([](const MessageBoxRequest &) { return QMessageBox::Ok; });
        const auto installed = tg::sim::sandbox::install(qEnvironmentVariable("TESSALINE_SOURCE_DIR") +
                                                         QStringLiteral("/data/sandbox/demo_world.json"));
        QVERIFY2(installed.active && installed.error.isEmpty(), qPrintable(installed.error));
        {
            MainWindow window;
            QVERIFY(window.start_error().isEmpty());
            WorkbenchPage *page = window.workbench_page;
            bool startup_selected = false;
            // Start-up selection happens after the constructor, once the event loop runs. The log
            // message is the test's sign that it has taken place.
            connect(&LOGGER, &AppLogger::log_added, &window, [&](const LogRecord &record) {
                if (record.message == QStringLiteral("切换到聊天"))
                    startup_selected = true;
            });
            const QStringList expected = [&] {
                QStringList names;
                for (const AccountRecord &record : window.session_manager->list_accounts(QStringLiteral("workbench")))
                    names << record.session_name;
                return names;
            }();
            // One account is selected at start-up and a different one is clicked later, so a
            // single account would not do.
            QVERIFY(expected.size() >= 2);
            QCOMPARE(page->accounts()._all_orb_session_names(), expected);
            QCOMPARE(page->ui().account_count_label->text(), QStringLiteral("%1 个账号").arg(expected.size()));
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QCOMPARE(window.width(), 1920);

            // Start-up shows the workbench with the first account, in the card as well.
            QVERIFY(spin_until([&] { return startup_selected; }));
            QCOMPARE(window.stack->currentIndex(), 0);
            QCOMPARE(page->current_session(), expected.first());
            // The name in the card is filled separately from the page's selection, so it is waited
            // for instead of compared at once.
            QVERIFY(spin_until([&] {
                return window.selected_account_name->text() != QStringLiteral("未选择账号");
            }));
            QCOMPARE(window.selected_account_actions_layout->count(), 3);
            QCOMPARE(page->ui().remove_current_btn->width(), 106);

            // Every orb lies inside the matrix card.
            AccountMatrixView *view = page->ui().matrix_card->view();
            // orb_rect() works in viewport coordinates. Card and orbs are both mapped to the
            // window, as rectangles can only be compared in one coordinate system.
            const QRect card(page->ui().matrix_card->mapTo(&window, QPoint(0, 0)), page->ui().matrix_card->size());
            // Goes through all 200 slots, empty ones included, so the layout is checked for a full
            // matrix even though the demo world may fill only part of it.
            for (int slot = 0; slot < 200; ++slot) {
                const QRect orb = view->orb_rect(slot);
                const QRect in_window(view->viewport()->mapTo(&window, orb.topLeft()), orb.size());
                QVERIFY2(card.contains(in_window), qPrintable(QString::number(slot)));
            }

            // A click on another account's orb switches to it and its dialogs arrive.
            const QString other = QStringLiteral("+8613811110001");
            const int slot = page->matrix_model()->orb_for_session(other);
            // Above zero means that the account was found and is not in slot 0, which is already
            // selected; clicking that one would prove nothing.
            QVERIFY(slot > 0);
            // The event goes to the viewport because the orb's rectangle is given in its
            // coordinates, and the centre stays clear of the edges.
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->orb_rect(slot).center());
            // Checked without spinning, so the selection must change within the click; only the
            // dialogs and the name may come later.
            QCOMPARE(page->current_session(), other);
            QVERIFY(page->matrix_model()->orb(slot).active);
            QVERIFY(!page->matrix_model()->orb(0).active);
            QVERIFY2(spin_until([&] { return !page->dialog_list()->dialog_rows().isEmpty(); }, 10s),
                     qPrintable(page->ui().chat_subtitle->text()));
            // The account's own inspection follows and its name reaches the card.
            QVERIFY2(spin_until([&] { return window.selected_account_name->text() == QStringLiteral("陈 晓雨"); }, 10s),
                     qPrintable(window.selected_account_name->text()));

            QSignalSpy finished(&window, &MainWindow::shutdown_finished);
            window.close();
            QVERIFY(spin_until([&] { return !finished.isEmpty(); }, 20s));
        }
        tg::set_default_backend_factory({});
    }
};

// Supplies main() with a QApplication, which the widgets need, and runs the slots above. The moc
// output is included after it because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_MAIN(TestWorkbenchPage)
#include "test_workbench_page.moc"
