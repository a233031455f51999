// The dialog list on the real workbench page: stale reloads after a switch, the search box's
// coalesced filter runs, what dropping an account's caches removes, reload failures and the account
// state, the dialog service's lanes, stored preferences and opening a dialog from the list.

#include "core/app_error.h"
#include "core/async/timing.h"
#include "core/event_bus.h"
#include "core/paths.h"
#include "core/ui_text.h"
#include "services/dialog_service.h"
#include "services/message_service.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "telegram/errors.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/dialog_list_model.h"
#include "ui/workbench/dialog_list_view.h"
#include "ui/workbench/workbench_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTimeZone>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;
using test_support::spin_for;
using test_support::spin_until;

namespace {

QString name_of(int i) { return QStringLiteral("acc%1").arg(i, 3, 10, QLatin1Char('0')); }

void store_accounts(Storage &storage, int count) {
    for (int i = 0; i < count; ++i) {
        AccountRecord record;
        record.session_name = name_of(i);
        record.account_type = QStringLiteral("workbench");
        record.phone = QStringLiteral("+1555%1").arg(i, 4, 10, QLatin1Char('0'));
        storage.upsert_session_account(record);
    }
}

DialogRow dialog(qint64 id, const QString &title, qint64 minutes_ago = 0, int unread = 0) {
    DialogRow row;
    row.peer_id = id;
    row.peer_key = QStringLiteral("User:%1").arg(id);
    row.title = title;
    row.unread = unread;
    row.is_private = true;
    if (minutes_ago > 0)
        row.date = QDateTime::currentDateTimeUtc().addSecs(-60 * minutes_ago);
    return row;
}

template <typename Row>
QStringList titles_of(const QList<Row> &rows) {
    QStringList titles;
    for (const DialogRow &row : rows)
        titles << row.title;
    return titles;
}

template <typename Row>
QList<qint64> ids_of(const QList<Row> &rows) {
    QList<qint64> ids;
    for (const DialogRow &row : rows)
        ids << row.peer_id;
    return ids;
}

QList<MessageRow> history(int count) {
    QList<MessageRow> rows;
    for (int id = 1; id <= count; ++id) {
        MessageRow row;
        row.id = id;
        row.text = QStringLiteral("第 %1 条").arg(id);
        row.date = QDateTime::fromSecsSinceEpoch(1700000000 + id, QTimeZone::utc());
        rows << row;
    }
    return rows;
}

// The server side of the page's dialog syncs: answers per account, failures per account, and
// accounts whose answer waits until released. A held fetch gives up when its operation is cancelled;
// one run without an operation (a fetch already past its last check) answers late.
struct DialogSource {
    QHash<QString, QList<DialogRow>> server;
    QHash<QString, std::exception_ptr> failures;
    QSet<QString> held;
    QStringList fetched;
};

QCoro::Task<QList<DialogRow>> fetch_from(DialogSource *source, QString session, OpContext ctx) {
    source->fetched.append(session);
    while (source->held.contains(session)) {
        ctx.throw_if_cancelled();
        co_await sleep_for(5ms);
    }
    if (source->failures.contains(session))
        std::rethrow_exception(source->failures.value(session));
    co_return source->server.value(session);
}

// An inspection that finds nothing new, so the account states stay what the dialog list made them.
QCoro::Task<QVariantMap> inspect_nothing(QString session) {
    co_return QVariantMap{{QStringLiteral("session_name"), session}};
}

struct PageFixture {
    test_support::TempRoot root;
    std::shared_ptr<Storage> storage;
    AppEventBus bus;
    DialogSource source;
    std::unique_ptr<WorkbenchPage> page;

    // `with_source` false: the syncs go to the page's dialog service (without a session manager).
    explicit PageFixture(int accounts, bool with_source = true) {
        storage = std::make_shared<Storage>(database_path());
        store_accounts(*storage, accounts);
        page = std::make_unique<WorkbenchPage>(storage, nullptr, [] { return QList<ProxyRow>{}; }, nullptr, &bus);
        if (with_source) {
            page->set_dialog_fetcher([this](QString session, OpContext ctx) {
                return fetch_from(&source, std::move(session), std::move(ctx));
            });
        }
        page->set_account_inspector([](QString session, bool, bool, OpContext) { return inspect_nothing(session); });
    }
    ~PageFixture() {
        source.held.clear();
        page.reset();
        spin_for(20ms);
    }
    bool settled() const { return page->runner().is_idle(); }
    bool writes_landed() const { return page->db_writer()->pending() == 0; }
    QList<DialogListRow> shown() const { return page->dialog_list()->model()->rows(); }
};

}  // namespace

class TestWorkbenchPageDialogs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A sync of A whose answer lands after the switch to B (and after B's own sync) leaves B's list
    // on screen, caches nothing for A and opens nothing.
    void reload_for_the_previous_account_leaves_the_new_list() {
        PageFixture fixture(3);
        WorkbenchPage &page = *fixture.page;
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        fixture.source.server.insert(QStringLiteral("acc001"), {dialog(11, "a one", 5), dialog(12, "a two", 9)});
        fixture.source.server.insert(QStringLiteral("acc002"),
                                     {dialog(21, "b one", 1), dialog(22, "b two", 2), dialog(23, "b three", 3)});
        fixture.source.held.insert(QStringLiteral("acc001"));

        page.select_account(QStringLiteral("acc001"));
        const quint64 request_a = page.chat().dialog_request_id();
        QVERIFY(spin_until([&] { return fixture.source.fetched.contains(QStringLiteral("acc001")); }));
        // Also run directly, with the first-row auto-open, so A's answer arrives even if the
        // machinery's own run is dropped with the switch.
        auto direct = test_support::run_task(
            page.reload_dialogs(QStringLiteral("acc001"), request_a, true, true, OpContext()), 20ms);

        page.select_account(QStringLiteral("acc002"));
        QVERIFY(spin_until([&] { return fixture.shown().size() == 3; }));
        QCOMPARE(page.ui().chat_subtitle->text(), QStringLiteral("请选择一个会话"));
        fixture.source.held.clear();
        QVERIFY(spin_until([&] { return direct->finished; }));
        QVERIFY(!direct->error);
        spin_for(50ms);

        QCOMPARE(page.current_session(), QStringLiteral("acc002"));
        QCOMPARE(titles_of(fixture.shown()), (QStringList{"b one", "b two", "b three"}));
        QCOMPARE(page.ui().dialog_list_view->model()->rowCount(), 3);
        QCOMPARE(titles_of(page.dialog_list()->dialog_rows()), (QStringList{"b one", "b two", "b three"}));
        QVERIFY(page.cached_dialogs(QStringLiteral("acc001")).isEmpty());
        QCOMPARE(page.current_peer_id(), qint64(0));
        QCOMPARE(page.ui().chat_title->text(), QStringLiteral("acc002"));
    }

    // Typing in the search box runs the filter once per 40 ms window, with the text typed last.
    void typing_runs_one_filter_per_window() {
        PageFixture fixture(2);
        WorkbenchPage &page = *fixture.page;
        fixture.source.server.insert(QStringLiteral("acc001"), {dialog(1, "alpha", 1), dialog(2, "beta", 2),
                                                                dialog(3, "alpine", 3), dialog(4, "gamma", 4)});
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        page.select_account(QStringLiteral("acc001"));
        // The sync and the preference read have landed; no run is pending.
        QVERIFY(spin_until([&] {
            return fixture.settled() && fixture.shown().size() == 4 &&
                   page.store().has_prefs(QStringLiteral("acc001")) &&
                   !page.dialog_list()->filter_scheduled();
        }));
        QSignalSpy runs(page.dialog_list(), &DialogListController::dialogs_filtered);

        QTest::keyClicks(page.ui().dialog_search, QStringLiteral("al"));
        QCOMPARE(runs.size(), 0);
        spin_for(15ms);
        QCOMPARE(runs.size(), 0);
        QVERIFY(spin_until([&] { return runs.size() == 1; }, 1s));
        QCOMPARE(titles_of(fixture.shown()), (QStringList{"alpha", "alpine"}));

        QTest::keyClicks(page.ui().dialog_search, QStringLiteral("pi"));
        QVERIFY(spin_until([&] { return runs.size() == 2; }, 1s));
        spin_for(100ms);
        QCOMPARE(runs.size(), 2);
        QCOMPARE(titles_of(fixture.shown()), QStringList{QStringLiteral("alpine")});
        QCOMPARE(page.ui().dialog_list_view->model()->rowCount(), 1);

        // Clearing the box shows every row again.
        page.ui().dialog_search->clear();
        QVERIFY(spin_until([&] { return fixture.shown().size() == 4; }, 1s));
    }

    // Muting a dialog (or the bus telling the account's caches are stale) drops every history of
    // that account, in memory and persisted, and the services' dialog lists, before the page tells
    // account_caches_dropped; other accounts keep theirs.
    void dropping_an_account_removes_its_histories_data() {
        QTest::addColumn<bool>("by_mute");
        QTest::addColumn<int>("unread_after");
        QTest::newRow("mute") << true << 2;
        QTest::newRow("event bus") << false << 5;
    }
    void dropping_an_account_removes_its_histories() {
        QFETCH(bool, by_mute);
        QFETCH(int, unread_after);
        PageFixture fixture(3);
        WorkbenchPage &page = *fixture.page;
        const QString a = QStringLiteral("acc001");
        const QString b = QStringLiteral("acc002");
        page.message_service()->persistence().set_write_delay_for_tests(0);
        fixture.source.server.insert(a, {dialog(101, "muted soon", 1, 3), dialog(102, "stays", 2, 2)});
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        page.select_account(a);
        QVERIFY(spin_until([&] { return fixture.settled() && fixture.shown().size() == 2; }));
        QCOMPARE(page.accounts().account_statuses().value(a).value(QStringLiteral("unread_private")).toInt(), 5);

        MessageService &messages = *page.message_service();
        messages.remember_history(a, QStringLiteral("User:101"), history(3));
        messages.remember_history(a, QStringLiteral("User:102"), history(2));
        messages.remember_history(b, QStringLiteral("User:201"), history(4));
        page.dialog_service()->set_cached_dialogs(a, {dialog(101, "muted soon")});
        page.dialog_service()->set_cached_dialogs(b, {dialog(201, "other")});
        auto persisted = [&](const QString &session, const QString &peer) {
            return !fixture.storage->get_message_history_cache(session, peer).isEmpty();
        };
        QVERIFY(spin_until([&] {
            return persisted(a, QStringLiteral("User:101")) && persisted(a, QStringLiteral("User:102")) &&
                   persisted(b, QStringLiteral("User:201"));
        }));

        QSignalSpy dropped(&page, &WorkbenchPage::account_caches_dropped);
        bool gone_when_told = false;
        connect(&page, &WorkbenchPage::account_caches_dropped, &page, [&](const QString &session) {
            gone_when_told = messages.memory_history(session, QStringLiteral("User:101")).isEmpty() &&
                             page.dialog_service()->cached_dialogs(session).isEmpty();
        });
        if (by_mute) {
            // What the mute action does: the preference is saved, then the list follows it.
            const auto saved = fixture.storage->set_dialog_pref(a, 101, std::nullopt, true);
            QVERIFY(saved);
            page.dialog_list()->_store_dialog_pref(a, 101, saved);
            page.dialog_list()->_apply_local_dialog_mute(a, 101, true);
        } else {
            fixture.bus.emit_workbench_cache_invalidated(QStringLiteral(" acc001 "));
        }

        QCOMPARE(dropped.size(), 1);
        QCOMPARE(dropped.at(0).at(0).toString(), a);
        QVERIFY(gone_when_told);
        QVERIFY(messages.memory_history(a, QStringLiteral("User:102")).isEmpty());
        QCOMPARE(messages.memory_history(b, QStringLiteral("User:201")).size(), 4);
        QVERIFY(page.cached_dialogs(a).isEmpty());
        QCOMPARE(ids_of(page.cached_dialogs(b)), QList<qint64>{201});
        QVERIFY(spin_until([&] { return fixture.writes_landed(); }));
        QVERIFY(!persisted(a, QStringLiteral("User:101")));
        QVERIFY(!persisted(a, QStringLiteral("User:102")));
        QVERIFY(persisted(b, QStringLiteral("User:201")));
        // A later read of the account's histories finds nothing either.
        QVERIFY(test_support::await_task(messages.cached_history(a, QStringLiteral("User:101"))).isEmpty());

        QCOMPARE(page.accounts().account_statuses().value(a).value(QStringLiteral("unread_private")).toInt(), unread_after);
        // The list keeps its rows; a muted dialog shows no badge, also once its preferences are read
        // again from storage.
        QCOMPARE(fixture.shown().size(), 2);
        page.dialog_list()->filter_dialogs();
        QVERIFY(spin_until([&] { return page.store().has_prefs(a); }));
        page.dialog_list()->filter_dialogs();
        const int row = page.dialog_list()->model()->row_of_identity(QStringLiteral("User:101"));
        QVERIFY(row >= 0);
        const QString badge = page.dialog_list()->model()->index(row).data(DialogListModel::BadgeRole).toString();
        QCOMPARE(badge, by_mute ? QString() : QStringLiteral("3"));
    }

    // A restriction error marks the account limited with the note (orb, state and the stored flag);
    // any other failure only says so in the chat line. The rows already shown stay.
    void reload_failure_data() {
        QTest::addColumn<int>("kind");  // 0 restriction, 1 flood wait, 2 plain failure
        QTest::addColumn<bool>("limited");
        QTest::newRow("restriction") << 0 << true;
        QTest::newRow("flood wait") << 1 << false;
        QTest::newRow("plain failure") << 2 << false;
    }
    void reload_failure() {
        QFETCH(int, kind);
        QFETCH(bool, limited);
        test_support::LogCapture logs;
        PageFixture fixture(3);
        WorkbenchPage &page = *fixture.page;
        const QString session = QStringLiteral("acc001");
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        std::exception_ptr error;
        if (kind == 0)
            error = std::make_exception_ptr(tg::TelegramError::from_name("USER_RESTRICTED", "messages.getDialogs"));
        else if (kind == 1)
            error = std::make_exception_ptr(tg::TelegramError::from_name("FLOOD_WAIT_30", "messages.getDialogs"));
        else
            error = std::make_exception_ptr(AppError(QStringLiteral("connection reset by peer")));
        fixture.source.failures.insert(session, error);
        page.cache_dialogs(session, {dialog(5, "kept", 1)});
        // The cached switch syncs in the background after 1.2 s.
        page.select_account(session);
        QVERIFY(spin_until([&] { return fixture.source.fetched.contains(session) && fixture.settled(); }, 5s));

        QCOMPARE(logs.matching(QStringLiteral("workbench"), QStringLiteral("刷新会话失败")).size(), 1);
        QCOMPARE(titles_of(fixture.shown()), QStringList{QStringLiteral("kept")});
        const QString note = QStringLiteral("账号已被封禁或者冻结，请手动清理");
        const QVariantMap state = page.accounts().account_statuses().value(session);
        const QString background = page.matrix_model()->orb(1).look.background;
        QVERIFY(spin_until([&] { return fixture.writes_landed(); }));
        const std::optional<RuntimeFlag> flag = fixture.storage->get_account_runtime_flag(session);
        if (limited) {
            QCOMPARE(state.value(QStringLiteral("status")).toString(), QStringLiteral("invalid"));
            QCOMPARE(state.value(QStringLiteral("status_text")).toString(), note);
            QCOMPARE(background, QStringLiteral("#d95858"));
            QVERIFY(flag);
            QCOMPARE(flag->forced_status, QStringLiteral("invalid"));
            QCOMPARE(flag->note, note);
            // A dead account shows its notice while no dialog is open.
            QCOMPARE(page.ui().chat_subtitle->text(), note);
        } else {
            QVERIFY(state.value(QStringLiteral("status")).toString() != QLatin1String("invalid"));
            QCOMPARE(background, QStringLiteral("#31b36b"));
            QVERIFY(!flag);
            QCOMPARE(page.ui().chat_subtitle->text(), QStringLiteral("刷新失败：") + simplify_error_text(error));
        }
        // The other accounts are untouched.
        QVERIFY(!fixture.storage->get_account_runtime_flag(QStringLiteral("acc002")));
    }

    // Without a replaced fetch the syncs go through the dialog service, in the switch's lane, in the
    // foreground only when nothing was cached; the service's last list counts as cached.
    void syncs_go_through_the_dialog_service() {
        PageFixture fixture(3, false);
        WorkbenchPage &page = *fixture.page;
        QList<ServiceLane> lanes;
        page.dialog_service()->set_lane_observer_for_tests([&lanes](const ServiceLane &lane) { lanes << lane; });
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        lanes.clear();

        page.select_account(QStringLiteral("acc001"));
        QVERIFY(spin_until([&] { return lanes.size() == 1; }, 2s));
        QCOMPARE(lanes.at(0), (ServiceLane{QStringLiteral("dialogs-switch:acc001"), DialogService::DIALOGS_TIMEOUT_S,
                                           true, false, ServiceLane::FOREGROUND}));

        page.dialog_service()->set_cached_dialogs(QStringLiteral("acc002"), {dialog(7, "from the service", 1)});
        page.select_account(QStringLiteral("acc002"));
        QCOMPARE(titles_of(fixture.shown()), QStringList{QStringLiteral("from the service")});
        QCOMPARE(page.ui().chat_subtitle->text(), QStringLiteral("已载入缓存，稍后后台同步最新会话…"));
        QVERIFY(spin_until([&] { return lanes.size() == 2; }, 4s));
        QCOMPARE(lanes.at(1), (ServiceLane{QStringLiteral("dialogs-switch:acc002"), DialogService::DIALOGS_TIMEOUT_S,
                                           true, true, ServiceLane::BACKGROUND}));
        // The service could not list (no session manager): the cached rows stay.
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QCOMPARE(titles_of(fixture.shown()), QStringList{QStringLiteral("from the service")});
    }

    // Stored preferences, read off the GUI thread, order and hide the rows once they arrive.
    void stored_preferences_decorate_the_list() {
        PageFixture fixture(2);
        WorkbenchPage &page = *fixture.page;
        const QString session = QStringLiteral("acc001");
        QVERIFY(fixture.storage->set_dialog_pref(session, 13, true));
        QVERIFY(fixture.storage->set_dialog_pref(session, 12, std::nullopt, std::nullopt, std::nullopt, true));
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        page.cache_dialogs(session, {dialog(11, "newest", 1), dialog(12, "hidden", 2), dialog(13, "pinned", 3)});
        page.select_account(session);
        QVERIFY(spin_until([&] { return ids_of(fixture.shown()) == QList<qint64>{13, 11}; }, 2s));
        QVERIFY(fixture.shown().at(0).pinned);
    }

    // A click on a row opens its dialog; a sync asked to open the first dialog opens it by itself.
    void rows_open_their_dialog() {
        PageFixture fixture(3);
        WorkbenchPage &page = *fixture.page;
        page.resize(1600, 900);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        fixture.source.server.insert(QStringLiteral("acc001"), {dialog(31, "first", 1), dialog(32, "second", 2)});
        QVERIFY(spin_until([&] { return fixture.settled(); }));

        page.select_account(QStringLiteral("acc001"), true);
        QVERIFY(spin_until([&] { return page.current_peer_id() == 31; }, 2s));

        DialogListView *view = page.ui().dialog_list_view;
        QVERIFY(spin_until([&] { return view->model()->rowCount() == 2; }));
        const QRect second = view->visualRect(view->model()->index(1, 0));
        QVERIFY(second.isValid());
        // The click submits the open as an operation, which starts on the dispatcher's turn.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, second.center());
        QVERIFY(spin_until([&] { return page.current_peer_id() == 32; }, 2s));
        QCOMPARE(page.current_peer_ref(), QStringLiteral("User:32"));
    }
};

QTEST_MAIN(TestWorkbenchPageDialogs)
#include "test_workbench_page_dialogs.moc"
