// Account states and alerts in the workbench matrix: stored marks across a restart, the alert
// sequence from inspections and live messages, the alert-orb click, the fake read, the summary's
// fallbacks, which accounts a refresh inspects and what a failed inspection leaves.

#include "core/app_error.h"
#include "core/async/timing.h"
#include "core/paths.h"
#include "core/ui_text.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "telegram/backend.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/workbench_page.h"

#include <QDateTime>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;
using test_support::run_task;
using test_support::spin_for;
using test_support::spin_until;

namespace {

QString name_of(int i) { return QStringLiteral("acc%1").arg(i, 3, 10, QLatin1Char('0')); }

void store_accounts(Storage &storage, int count, const QHash<QString, QVariantMap> &fields = {}) {
    for (const AccountRecord &old : storage.get_session_accounts())
        storage.remove_session_account(old.session_name);
    for (int i = 0; i < count; ++i) {
        AccountRecord record;
        record.session_name = name_of(i);
        record.account_type = QStringLiteral("workbench");
        record.phone = QStringLiteral("+1555%1").arg(i, 4, 10, QLatin1Char('0'));
        const QVariantMap extra = fields.value(record.session_name);
        if (extra.contains(QStringLiteral("phone")))
            record.phone = extra.value(QStringLiteral("phone")).toString();
        record.first_name = extra.value(QStringLiteral("first_name")).toString();
        record.username = extra.value(QStringLiteral("username")).toString();
        storage.upsert_session_account(record);
    }
}

// Inspections answered from a script: a result map, or an error, per account; the rest normal.
struct ScriptedInspections {
    QHash<QString, QVariantMap> results;
    QHash<QString, std::exception_ptr> failures;
    QStringList started;
};

QCoro::Task<QVariantMap> scripted_inspect(ScriptedInspections *script, QString session, OpContext ctx) {
    script->started.append(session);
    co_await sleep_for(1ms, ctx);
    if (script->failures.contains(session))
        std::rethrow_exception(script->failures.value(session));
    QVariantMap result = script->results.value(
        session, {{QStringLiteral("status"), QStringLiteral("normal")}, {QStringLiteral("status_text"), QStringLiteral("✅ 正常")}});
    result.insert(QStringLiteral("session_name"), session);
    co_return result;
}

struct StatesFixture {
    test_support::TempRoot root;
    std::shared_ptr<Storage> storage;
    std::unique_ptr<WorkbenchPage> page;
    ScriptedInspections script;

    explicit StatesFixture(int accounts, const QHash<QString, QVariantMap> &fields = {}) {
        storage = std::make_shared<Storage>(database_path());
        store_accounts(*storage, accounts, fields);
        build();
    }
    void build() {
        page = std::make_unique<WorkbenchPage>(storage, nullptr, [] { return QList<ProxyRow>{}; });
        page->set_dialog_fetcher([](QString, OpContext) -> QCoro::Task<QList<DialogRow>> { co_return QList<DialogRow>(); });
        page->set_account_inspector([this](QString session, bool, bool, OpContext ctx) {
            return scripted_inspect(&script, std::move(session), std::move(ctx));
        });
    }
    // The same storage, a new page: what a restart shows.
    void rebuild() {
        QVERIFY(spin_until([&] { return page->db_writer()->pending() == 0; }));
        page.reset();
        spin_for(20ms);
        build();
    }
    ~StatesFixture() {
        page.reset();
        spin_for(20ms);
    }
    bool settled() const { return page->runner().is_idle() && page->db_writer()->pending() == 0; }
    AccountController &accounts() const { return page->accounts(); }
    const AccountOrb &orb(int slot) const { return page->matrix_model()->orb(slot); }
    QString status_of(const QString &session) const {
        return accounts().account_statuses().value(session).value(QStringLiteral("status")).toString();
    }
    // Runs one refresh of `targets` as the account switch's does, to its end.
    void inspect(const QStringList &targets) {
        auto outcome = run_task(accounts().refresh_account_states(false, false, targets, true, OpContext()));
        QVERIFY(outcome->finished);
        QVERIFY(!outcome->error);
    }
};

QVariantMap unread_result(int count, const QList<qint64> &peers, const QHash<qint64, double> &times) {
    QVariantList listed;
    for (const qint64 peer : peers)
        listed.append(peer);
    QVariantMap peer_times;
    for (auto it = times.cbegin(); it != times.cend(); ++it)
        peer_times.insert(QString::number(it.key()), static_cast<qint64>(it.value()));
    return {{QStringLiteral("status"), QStringLiteral("normal")},
            {QStringLiteral("status_text"), QStringLiteral("✅ 正常")},
            {QStringLiteral("unread_private"), count},
            {QStringLiteral("unread_private_peers"), listed},
            {QStringLiteral("unread_private_peer_times"), peer_times}};
}

DialogListRow private_row(qint64 peer, int unread) {
    DialogListRow row;
    row.peer_id = peer;
    row.peer_key = QStringLiteral("User:%1").arg(peer);
    row.title = QStringLiteral("user %1").arg(peer);
    row.is_private = true;
    row.unread = unread;
    return row;
}

}  // namespace

class TestAccountStates : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A status applied on one page, read back by the next page on the same storage.
    void stored_marks_survive_a_restart_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("stored_note");   // empty: no flag stored
        QTest::addColumn<QString>("shown_text");    // after the restart
        QTest::addColumn<QString>("background");    // after the restart
        QTest::newRow("bidirectional without text") << "bidirectional" << "" << "🟡 永久双向" << "🟡 永久双向" << "#f59e0b";
        QTest::newRow("temporary with its release") << "temporary_bidirectional" << "🟣 临时双向｜解封时间：2030-01-01"
                                                    << "🟣 临时双向｜解封时间：2030-01-01"
                                                    << "🟣 临时双向｜解封时间：2030-01-01" << "#8b5cf6";
        QTest::newRow("limited, any note") << "limited" << "随便什么说明" << "随便什么说明"
                                           << "🔴 封禁：账号已被封禁或者冻结，请手动清理" << "#d95858";
        QTest::newRow("a busy database is never stored") << "abnormal" << "数据库被占用，请稍后重试" << "" << "" << "#31b36b";
    }
    void stored_marks_survive_a_restart() {
        QFETCH(QString, status);
        QFETCH(QString, text);
        QFETCH(QString, stored_note);
        QFETCH(QString, shown_text);
        QFETCH(QString, background);
        test_support::LogCapture logs;
        StatesFixture fixture(3);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        fixture.accounts()._apply_account_runtime_status(QStringLiteral("acc001"), status, text);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        const std::optional<RuntimeFlag> flag = fixture.storage->get_account_runtime_flag(QStringLiteral("acc001"));
        QCOMPARE(flag.has_value(), !stored_note.isEmpty());
        if (flag)
            QCOMPARE(flag->note, stored_note);
        else
            QCOMPARE(logs.matching(QStringLiteral("workbench"), QStringLiteral("跳过数据库占用状态写入")).size(), 1);

        fixture.rebuild();
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QCOMPARE(fixture.orb(1).look.background, background);
        if (!shown_text.isEmpty()) {
            QCOMPARE(fixture.accounts()._account_state_for_session(QStringLiteral("acc001")).value("status_text").toString(),
                     shown_text);
            // "normal" afterwards deletes the mark: the next start shows the account normal.
            fixture.accounts()._apply_account_runtime_status(QStringLiteral("acc001"), QStringLiteral("normal"));
            fixture.rebuild();
            QVERIFY(spin_until([&] { return fixture.settled(); }));
            QVERIFY(!fixture.storage->get_account_runtime_flag(QStringLiteral("acc001")));
            QCOMPARE(fixture.orb(1).look.background, QStringLiteral("#31b36b"));
        }
    }

    // A "busy" inspection shows the stored mark, else normal; no flag is written for it.
    void busy_inspection_shows_the_stored_mark() {
        StatesFixture fixture(3);
        fixture.storage->set_account_runtime_flag(QStringLiteral("acc002"), QStringLiteral("bidirectional"), QString());
        fixture.rebuild();
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        for (const QString &session : {QStringLiteral("acc001"), QStringLiteral("acc002")}) {
            fixture.script.results.insert(session, {{"status", "busy"}, {"status_text", "数据库被占用，请稍后重试"}});
        }
        fixture.inspect({QStringLiteral("acc001"), QStringLiteral("acc002")});
        QCOMPARE(fixture.status_of(QStringLiteral("acc001")), QStringLiteral("normal"));
        QCOMPARE(fixture.orb(1).look.background, QStringLiteral("#31b36b"));
        QCOMPARE(fixture.status_of(QStringLiteral("acc002")), QStringLiteral("bidirectional"));
        QCOMPARE(fixture.orb(2).look.background, QStringLiteral("#f59e0b"));
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QVERIFY(!fixture.storage->get_account_runtime_flag(QStringLiteral("acc001")));
    }

    // Old unread messages never blink; new ones from peers 5 and 9 do, with 9 first; reading them
    // one by one ends the alert; a muted peer never alerts; a peer read elsewhere stops blinking.
    void alert_sequence() {
        StatesFixture fixture(3);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        const QString session = QStringLiteral("acc001");
        fixture.storage->set_dialog_pref(session, 7, std::nullopt, true);
        run_task(fixture.page->dialog_list()->ensure_dialog_prefs(session));
        const double start = fixture.accounts().alerts().started_at();

        fixture.script.results.insert(session, unread_result(2, {3}, {{3, start - 600}}));
        fixture.inspect({session});
        QVERIFY(!fixture.orb(1).alert);

        fixture.script.results.insert(session, unread_result(5, {3, 5, 7, 9}, {{3, start - 600}, {5, start + 1}, {7, start + 2}, {9, start + 3}}));
        fixture.inspect({session});
        QVERIFY(fixture.orb(1).alert);
        QCOMPARE(fixture.accounts().alerts().alert_peers(session), (QList<qint64>{5, 9}));
        QCOMPARE(fixture.accounts().alerts().focus_peer(session), 9);

        fixture.page->dialog_list()->_apply_local_dialog_read(session, 9, QStringLiteral("User:9"));
        QCOMPARE(fixture.accounts().alerts().focus_peer(session), 5);
        QVERIFY(fixture.orb(1).alert);
        fixture.page->dialog_list()->_apply_local_dialog_read(session, 5, QStringLiteral("User:5"));
        QVERIFY(!fixture.orb(1).alert);
        QVERIFY(!fixture.accounts()._session_has_alert(session));

        // A new message of peer 11, then the next inspection finds it read on another device.
        fixture.script.results.insert(session, unread_result(4, {3, 7, 11}, {{3, start - 600}, {7, start + 2}, {11, start + 9}}));
        fixture.inspect({session});
        QCOMPARE(fixture.accounts().alerts().alert_peers(session), QList<qint64>{11});
        fixture.script.results.insert(session, unread_result(2, {3, 7}, {{3, start - 600}, {7, start + 2}}));
        fixture.inspect({session});
        QVERIFY(!fixture.orb(1).alert);

        // A rise with no named dialog is a pending alert.
        fixture.script.results.insert(session, unread_result(6, {}, {}));
        fixture.inspect({session});
        QVERIFY(fixture.accounts().alerts().is_pending(session));
        QVERIFY(fixture.orb(1).alert);
    }

    // The live path's one entry point: which incoming messages alert.
    void live_messages_data() {
        QTest::addColumn<int>("variant");
        QTest::addColumn<bool>("alerts");
        QTest::newRow("incoming private") << 0 << true;
        QTest::newRow("outgoing") << 1 << false;
        QTest::newRow("an edit") << 2 << false;
        QTest::newRow("a group") << 3 << false;
        QTest::newRow("a bot") << 4 << false;
        QTest::newRow("older than the page") << 5 << false;
        QTest::newRow("the open dialog") << 6 << false;
        QTest::newRow("muted") << 7 << false;
    }
    void live_messages() {
        QFETCH(int, variant);
        QFETCH(bool, alerts);
        StatesFixture fixture(3);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        const QString session = QStringLiteral("acc000");
        run_task(fixture.page->dialog_list()->ensure_dialog_prefs(session));
        DialogPref muted;
        muted.session_name = session;
        muted.peer_id = 8;
        muted.muted = true;
        fixture.page->dialog_list()->_store_dialog_pref(session, 8, muted);
        AccountAlerts::LiveMessage message;
        message.session = session;
        message.peer_id = 5;
        message.date_s = fixture.accounts().alerts().started_at() + 1;
        switch (variant) {
        case 1: message.incoming = false; break;
        case 2: message.edit = true; break;
        case 3: message.is_private = false; break;
        case 4: message.is_bot = true; break;
        case 5: message.date_s -= 3600; break;
        case 6:
            fixture.page->open_dialog(private_row(5, 1));
            break;
        case 7: message.peer_id = 8; break;
        default: break;
        }
        QCOMPARE(fixture.accounts().on_live_message(message), alerts);
        QCOMPARE(fixture.orb(0).alert, alerts);
    }

    // A click on an alerting orb of an unselected account selects it and opens the focus dialog from
    // its cached rows; a muted focus dialog gives way to the first unread private one.
    void alert_orb_click_opens_the_dialog_data() {
        QTest::addColumn<bool>("focus_muted");
        QTest::addColumn<qint64>("opened");
        QTest::newRow("focus dialog") << false << qint64(9);
        QTest::newRow("muted focus") << true << qint64(5);
    }
    void alert_orb_click_opens_the_dialog() {
        QFETCH(bool, focus_muted);
        QFETCH(qint64, opened);
        StatesFixture fixture(3);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        const QString session = QStringLiteral("acc002");
        if (focus_muted)
            fixture.storage->set_dialog_pref(session, 9, std::nullopt, true);
        run_task(fixture.page->dialog_list()->ensure_dialog_prefs(session));
        fixture.page->_cache_list_rows(session, {private_row(3, 0), private_row(5, 2), private_row(9, 1)});
        fixture.accounts()._remember_session_alert(session, 5);
        fixture.accounts()._remember_session_alert(session, 9);
        QVERIFY(fixture.orb(2).alert);
        QCOMPARE(fixture.page->current_session(), QStringLiteral("acc000"));

        fixture.page->select_account_by_index(2);
        QVERIFY(spin_until([&] { return fixture.page->current_peer_id() != 0; }, 3s));
        QCOMPARE(fixture.page->current_session(), session);
        QCOMPARE(fixture.page->current_peer_id(), opened);
        QVERIFY(!fixture.page->chat().has_alert_auto_open(session));
    }

    // "已读全部账号消息" for one account: no blink, no badge, before any inspection.
    void fake_read_clears_the_orb_and_the_badges() {
        StatesFixture fixture(3);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        const QString session = QStringLiteral("acc000");
        fixture.page->_show_dialog_rows({private_row(5, 3), private_row(6, 1)});
        fixture.page->_cache_list_rows(session, fixture.page->dialog_list()->dialog_rows());
        fixture.accounts()._remember_session_alert(session, 5);
        fixture.accounts().alerts().remember_pending(QStringLiteral("acc001"));
        fixture.accounts()._apply_fake_read_for_session(session);
        fixture.accounts()._apply_fake_read_for_session(QStringLiteral("acc001"));
        QVERIFY(!fixture.orb(0).alert);
        QVERIFY(!fixture.orb(1).alert);
        for (const DialogListRow &row : fixture.page->dialog_list()->dialog_rows())
            QCOMPARE(row.unread, 0);
        for (const DialogListRow &row : fixture.page->store().dialogs(session))
            QCOMPARE(row.unread, 0);
        QCOMPARE(fixture.accounts().alerts().unread_baseline(session), std::optional<int>(0));
    }

    void summary_fallbacks_data() {
        QTest::addColumn<QString>("first_name");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("shown_phone");
        QTest::newRow("first name only") << "王" << "" << "+15550000" << "王" << "+15550000";
        QTest::newRow("username only") << "" << "@haoran" << "+15550000" << "haoran" << "+15550000";
        QTest::newRow("nothing at all") << "" << "" << "" << "acc000" << "acc000";
    }
    void summary_fallbacks() {
        QFETCH(QString, first_name);
        QFETCH(QString, username);
        QFETCH(QString, phone);
        QFETCH(QString, display);
        QFETCH(QString, shown_phone);
        StatesFixture fixture(1, {{QStringLiteral("acc000"),
                                   {{"first_name", first_name}, {"username", username}, {"phone", phone}}}});
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        const QVariantMap summary = fixture.page->current_account_summary();
        QCOMPARE(summary.value("display_name").toString(), display);
        QCOMPARE(summary.value("phone").toString(), shown_phone);
        QVERIFY(!summary.value("username").toString().startsWith(QLatin1Char('@')));
        QCOMPARE(summary.value("status_text").toString(), QStringLiteral("✅ 正常"));
    }

    // Unforced refreshes over 10 never-inspected accounts: the selected one and two more each time.
    void preferred_batch_over_ten_accounts() {
        StatesFixture fixture(10);
        // The start-up refresh waits for the selection's interaction window, then inspects.
        QVERIFY(spin_until([&] { return fixture.script.started.size() >= 3 && fixture.settled(); }));
        QStringList first = fixture.script.started;
        first.sort();
        QCOMPARE(first, (QStringList{"acc000", "acc001", "acc002"}));
        QCOMPARE(fixture.accounts()._preferred_refresh_batch(3), (QStringList{"acc000", "acc003", "acc004"}));
    }

    // 100 accounts, two alerting, one doubtful: the selected, the alerting, the doubtful, then the
    // least recently refreshed.
    void preferred_batch_with_alerts() {
        StatesFixture fixture(100);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        for (int i = 0; i < 100; ++i)
            fixture.accounts().set_last_refresh_time(name_of(i), 1000.0 + i);
        fixture.accounts()._apply_health_state({{"session_name", "acc090"}, {"status", "unknown"}});
        fixture.accounts()._remember_session_alert(QStringLiteral("acc070"), 5);
        fixture.accounts()._remember_session_alert(QStringLiteral("acc050"), 5);
        QCOMPARE(fixture.accounts()._preferred_refresh_batch(8),
                 (QStringList{"acc000", "acc050", "acc070", "acc090", "acc001", "acc002", "acc003", "acc004"}));
    }

    // What a failed inspection leaves on a bidirectional account with unread messages: a busy
    // database and a network or proxy outage keep everything; other failures mark it abnormal.
    void inspection_outcomes_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("warning");
        QTest::newRow("database locked") << 0 << "bidirectional" << "刷新账号状态遇到数据库占用，保持原状态";
        QTest::newRow("time-out") << 1 << "bidirectional" << "刷新账号状态遇到网络故障，保持原状态";
        QTest::newRow("transport") << 2 << "bidirectional" << "刷新账号状态遇到网络故障，保持原状态";
        QTest::newRow("proxy refused") << 3 << "bidirectional" << "刷新账号状态遇到网络故障，保持原状态";
        QTest::newRow("the account's own error") << 4 << "abnormal" << "";
    }
    void inspection_outcomes() {
        QFETCH(int, kind);
        QFETCH(QString, status);
        QFETCH(QString, warning);
        test_support::LogCapture logs;
        StatesFixture fixture(3);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        const QString session = QStringLiteral("acc002");
        fixture.accounts()._apply_account_runtime_status(session, QStringLiteral("bidirectional"));
        fixture.accounts().apply_unread_state(session, 4, {5});
        const std::exception_ptr errors[] = {
            std::make_exception_ptr(AppError(QStringLiteral("database is locked"))),
            std::make_exception_ptr(TimeoutError()),
            std::make_exception_ptr(tg::TransportError(tg::TransportError::Kind::Closed, QStringLiteral("connection closed"))),
            std::make_exception_ptr(AppError(QStringLiteral("SOCKS5 proxy refused the connection"))),
            std::make_exception_ptr(AppError(QStringLiteral("PEER_FLOOD"))),
        };
        fixture.script.failures.insert(session, errors[kind]);
        fixture.inspect({session});
        const QVariantMap state = fixture.accounts().account_statuses().value(session);
        QCOMPARE(state.value("status").toString(), status);
        if (warning.isEmpty()) {
            QCOMPARE(state.value("unread_private").toInt(), 0);
            QCOMPARE(fixture.orb(2).look.background, QStringLiteral("#e05f4f"));
        } else {
            QCOMPARE(state.value("unread_private").toInt(), 4);
            QCOMPARE(fixture.orb(2).look.background, QStringLiteral("#f59e0b"));
            QCOMPARE(logs.matching(QStringLiteral("workbench"), warning).size(), 1);
        }
        QVERIFY(fixture.accounts().last_refresh_times().contains(session));
    }
};

QTEST_MAIN(TestAccountStates)
#include "test_account_states.moc"
