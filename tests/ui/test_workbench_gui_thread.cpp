// The GUI thread never waits on the workbench: the real page over a sandbox world of workbench
// accounts reloads its accounts, switches accounts by click and by index, lets the delayed dialog
// sync, state refresh and summary refresh run, beats its heartbeat and refreshes every account,
// while a GuiWaitWatch records each SQL statement, SQLite open and configuration read made on the
// GUI thread. The test fails listing them with their call sites.

#include "accounts/proxy_service.h"
#include "accounts/session_manager.h"
#include "core/async/run_blocking.h"
#include "core/config_store.h"
#include "core/gui_wait_watch.h"
#include "core/paths.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/key_dir.h"
#include "support/temp_root.h"
#include "support/workbench_world.h"
#include "telegram/backend.h"
#include "telegram/sim/sandbox.h"
#include "ui/workbench/account_matrix_card.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/account_matrix_view.h"
#include "ui/workbench/workbench_page.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/workbench_timing.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;
using test_support::await_task;
using test_support::spin_for;
using test_support::spin_until;

namespace {

// More accounts than the pool keeps connected, so switching through them trims the pool as well.
constexpr int ACCOUNTS = SessionManager::POOL_LIMIT + 6;

// The page over a sandbox world, with the program's own storage, proxy service and session manager.
struct WorldPage {
    test_support::TempRoot root;
    test_support::KeyDir keys;
    tg::sim::sandbox::InstallResult installed;
    std::shared_ptr<Storage> storage;
    std::unique_ptr<ProxyService> proxies;
    std::unique_ptr<SessionManager> manager;
    std::unique_ptr<WorkbenchPage> page;

    WorldPage() {
        WorkbenchWorldSpec spec;
        spec.accounts = ACCOUNTS;
        spec.customers = 12;
        spec.dialogs_per_account = 3;
        spec.messages_per_dialog = 3;
        spec.alerting_accounts = 5;
        spec.latency_ms = 5;
        const QString world = root.file(QStringLiteral("world.json"));
        if (!write_workbench_world(spec, world))
            return;
        installed = tg::sim::sandbox::install(world);
        storage = std::make_shared<Storage>(database_path());
        proxies = std::make_unique<ProxyService>(*storage, QList<ProxyProbeEndpoint>{});
        manager = std::make_unique<SessionManager>(*storage, *proxies);
        ProxyService *proxy_service = proxies.get();
        page = std::make_unique<WorkbenchPage>(storage, manager.get(),
                                               [proxy_service] { return proxy_service->list_rows(); });
        page->resize(1600, 900);
        page->show();
    }
    ~WorldPage() {
        if (page) {
            page->stop_all_operations();
            spin_until([this] { return page->runner().is_idle(); }, 10s);
            await_task(page->stop_db_writer());
            page.reset();
        }
        if (manager) {
            for (const QString &name : manager->runtime_sessions())
                await_task(manager->_close_runtime(name));
            manager.reset();
        }
        spin_for(50ms);
        tg::set_default_backend_factory({});
    }

    bool settled() const { return page->runner().is_idle(); }
    // Nothing queued or running, and every delayed refresh of the last switch has had its turn.
    bool settle(std::chrono::milliseconds limit = 30s) {
        spin_for(std::chrono::milliseconds(workbench_timing::ACCOUNT_SUMMARY_REFRESH_DELAY_MS + 300));
        return spin_until([this] { return settled() && !page->_is_interaction_busy(); }, limit);
    }
    // Clicks the orb as the operator does.
    void click_orb(int slot) {
        AccountMatrixView *view = page->ui().matrix_card->view();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->orb_rect(slot).center());
    }
};

}  // namespace

class TestWorkbenchGuiThread : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The watch itself: work on the GUI thread is caught with its statement and its caller; the same
    // work on a worker, or with no watch open, is not.
    void the_watch_catches_work_on_the_gui_thread_only() {
        test_support::TempRoot root;
        Storage storage(database_path());
        storage.get_templates();  // no watch open: nothing is kept
        GuiWaitWatch watch;
        QVERIFY(watch.entries().isEmpty());
        await_task(run_blocking([&storage] { return storage.get_templates(); }));
        QVERIFY2(watch.entries().isEmpty(), qPrintable(watch.report()));

        storage.get_templates();
        const QList<GuiWaitWatch::Entry> caught = watch.entries();
        QVERIFY(!caught.isEmpty());
        QCOMPARE(caught.first().kind, QStringLiteral("sqlite-open"));
        bool statement = false;
        for (const GuiWaitWatch::Entry &entry : caught)
            statement = statement || (entry.kind == QLatin1String("sql") && entry.what.contains("templates"));
        QVERIFY2(statement, qPrintable(watch.report()));
        // The call site names the storage operation (the test binary exports its symbols).
        QVERIFY2(watch.report().contains(QStringLiteral("Storage::get_templates")), qPrintable(watch.report()));
        load_config();
        QVERIFY(watch.report().contains(QStringLiteral("file: ") + config_path()));

        watch.clear();
        QVERIFY(watch.entries().isEmpty());
        QVERIFY(watch.report().isEmpty());
    }

    // The workload of an operator's session on the page; nothing of it may block the GUI thread.
    // Every phase runs whatever an earlier one found, and the failure lists each phase's findings.
    void the_workbench_never_waits_on_the_gui_thread() {
        WorldPage world;
        QVERIFY2(world.installed.active && world.installed.error.isEmpty(), qPrintable(world.installed.error));
        WorkbenchPage &page = *world.page;
        // Building the page is not watched: the watch opens before the loop's first turn.
        GuiWaitWatch watch;
        QStringList findings;
        auto phase_done = [&watch, &findings](const char *phase) {
            if (!watch.entries().isEmpty())
                findings.append(QStringLiteral("%1:\n%2").arg(QString::fromLatin1(phase), watch.report()));
            watch.clear();
        };
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QCOMPARE(page.matrix_model()->occupied_count(), ACCOUNTS);
        QCOMPARE(page.current_session(), workbench_world_session(0));

        // Start-up: the first account's dialog sync, state refresh and summary run.
        QVERIFY(world.settle());
        QVERIFY2(!page.dialog_list()->dialog_rows().isEmpty(), qPrintable(page.ui().chat_subtitle->text()));
        phase_done("start-up");

        // A reload keeps the selection and lists every account again.
        QSignalSpy reloaded(&page, &WorkbenchPage::accounts_reloaded);
        page.reload_accounts();
        QVERIFY(!reloaded.isEmpty() || reloaded.wait(5000));
        QCOMPARE(page.matrix_model()->occupied_count(), ACCOUNTS);
        QCOMPARE(page.current_session(), workbench_world_session(0));
        QVERIFY(world.settle());
        phase_done("reload_accounts");

        // Switching by click through more accounts than the pool keeps, letting each dialog sync
        // start; the pool connects and trims meanwhile.
        for (int slot = 1; slot < ACCOUNTS; ++slot) {
            world.click_orb(slot);
            QCOMPARE(page.current_session(), workbench_world_session(slot));
            spin_for(60ms);
        }
        QVERIFY(world.settle());
        QVERIFY2(!page.dialog_list()->dialog_rows().isEmpty(), qPrintable(page.ui().chat_subtitle->text()));
        phase_done("switching by click");

        // Switching by index, back to accounts the pool let go; the last one's refreshes all run.
        for (const int slot : {2, 0, 5, 1}) {
            page.select_account_by_index(slot);
            QCOMPARE(page.current_session(), workbench_world_session(slot));
            spin_for(150ms);
        }
        QVERIFY(world.settle());
        QVERIFY(page.accounts().account_statuses().contains(workbench_world_session(1)));
        phase_done("switching by index");

        // The heartbeat inspects a batch; "刷新所有账号" reloads and inspects every account.
        page.accounts()._heartbeat_tick();
        QVERIFY(world.settle());
        phase_done("the heartbeat");
        page.ui().matrix_card->refresh_all_btn->click();
        QVERIFY(world.settle(60s));
        QCOMPARE(page.accounts().account_statuses().size(), ACCOUNTS);
        phase_done("refreshing every account");

        QVERIFY2(findings.isEmpty(), qPrintable(QStringLiteral("the GUI thread waited on SQL or files:\n") +
                                                findings.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(TestWorkbenchGuiThread)
#include "test_workbench_gui_thread.moc"
