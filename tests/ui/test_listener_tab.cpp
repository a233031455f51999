// The listener tab: button states, the stored form and the capture table on their own, then the tab
// driving a listener that runs on its thread over the simulated network.

#include "accounts/proxy_service.h"
#include "accounts/session_fixture.h"
#include "accounts/session_manager.h"
#include "core/event_bus.h"
#include "core/paths.h"
#include "listener/listener_service.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/temp_root.h"
#include "telegram/peer_id.h"
#include "ui/config/listener_tab.h"
#include "ui/message_box_seam.h"

#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QtTest>

#include <atomic>

using namespace std::chrono_literals;
using test_support::spin_until;

namespace {

// Storage and bus without a session manager or a listener, for tests that need only the stored
// data and the form. Members are destroyed in reverse order, so the database closes before its
// temporary directory goes. A tab made here holds raw pointers into the fixture and must not
// outlive it.
struct TabFixture {
    test_support::TempRoot root;
    Storage storage{root.file(QStringLiteral("t.db"))};
    AppEventBus bus;

    void account(const QString &name, const QString &phone) {
        AccountRecord record;
        record.session_name = name;
        record.account_type = QStringLiteral("listener");
        record.phone = phone;
        storage.upsert_session_account(record);
    }
    // Returns a tab whose first load has ended, or null if that did not happen in time, so callers
    // check the result first. The spy is attached after construction and therefore relies on the
    // load ending later, from the event loop.
    std::unique_ptr<ListenerTab> tab() {
        auto made = std::make_unique<ListenerTab>(&storage, nullptr, nullptr, nullptr, &bus);
        QSignalSpy loaded(made.get(), &ListenerTab::config_loaded);
        if (!spin_until([&] { return !loaded.isEmpty(); }))
            return nullptr;
        return made;
    }
};

const QString LISTENER = QStringLiteral("listener_main");

// Descriptors of this process open on `path` or its companions ("-journal", "-wal").
int open_handles(const QString &path) {
    // Reads the links in /proc/self/fd, so it counts only on Linux; where that directory is
    // missing the result is 0. A caller that wants to rely on 0 should first have seen a count
    // above 0 for the same file.
    int count = 0;
    // QDir::System keeps links whose target is no existing file, such as sockets and pipes; they
    // do not start with the path and drop out below.
    QDirIterator fds(QStringLiteral("/proc/self/fd"), QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    while (fds.hasNext()) {
        const QString target = QFileInfo(fds.next()).symLinkTarget();
        if (!target.isEmpty() && target.startsWith(path))
            ++count;
    }
    return count;
}

// A listener account in a supergroup where a bot posts customers, its listener on a thread of its
// own, and the tab over both.
struct RunningFixture {
    test_support::SessionFixture fx;
    qint64 listener = 0;
    qint64 bot = 0;
    qint64 bob = 0;  // a customer without username
    qint64 group = 0;
    // Shared with the service, so a test can move the time the listener waits on.
    std::shared_ptr<tg::ManualClock> clock = std::make_shared<tg::ManualClock>();
    std::unique_ptr<ListenerService> service;
    AppEventBus bus;
    std::unique_ptr<ListenerTab> tab;

    // The first flag is the stored state of the user-id review switch. The second chooses between
    // a signed-in session and a session file that exists but holds no login, which lets the
    // account be selected while a start must fail.
    explicit RunningFixture(bool user_id_review = false, bool signed_in = true) {
        listener = fx.sim.user(QStringLiteral("监听"), QStringLiteral("一号"));
        bot = fx.sim.bot(QStringLiteral("Lead Radar"), QStringLiteral("lead_radar_bot"));
        bob = fx.sim.user(QStringLiteral("Bob"));
        group = fx.sim.supergroup(QStringLiteral("Leads"), {bot, listener});
        if (signed_in)
            fx.signed_in_session(listener, LISTENER, QStringLiteral("listener"));
        else  // a session file that never signed in
            tg::SessionStore(QDir(listener_sessions_dir()).filePath(LISTENER)).close();
        fx.start();
        ListenerConfig config;
        config.listener_session = LISTENER;
        config.source_group_title = QStringLiteral("Leads");
        config.auto_join_source_for_user_id = user_id_review;
        // Saved before the tab is built, so the tab's first load already finds the account and the
        // title that loaded() waits for.
        fx.storage.save_listener_config(config);
        // The heartbeat waits on this clock, which only the test moves.
        clock->set_auto_advance(false);
        service = std::make_unique<ListenerService>(fx.storage, *fx.manager, nullptr, clock);
        tab = std::make_unique<ListenerTab>(&fx.storage, fx.manager.get(), service.get(), nullptr, &bus);
    }
    // The tab holds raw pointers to the service, the manager, the storage and the bus, so it goes
    // first. The service follows while the storage and manager it was built on are still alive in
    // fx.
    ~RunningFixture() {
        tab.reset();
        service.reset();
    }

    // The stored configuration is in the form.
    bool loaded() {
        // Polls the widgets and not a signal, so it also succeeds when the load ended before the
        // call.
        return test_support::spin_until([&] {
            return tab->selected_listener_session() == LISTENER &&
                   tab->group_title_edit->toPlainText() == QStringLiteral("Leads");
        });
    }
    // Clicks a button and waits for the tab's operation to end.
    bool click(QPushButton *button, const QString &operation) {
        // The spy must exist before the click, or an operation that ends at once would be missed.
        // Other operations may finish meanwhile, so the name in the first argument is compared.
        // True means only that the operation ended: a failed start counts too, and callers check
        // the outcome themselves.
        QSignalSpy finished(tab.get(), &ListenerTab::operation_finished);
        button->click();
        return test_support::spin_until([&] {
            for (const QList<QVariant> &args : finished)
                if (args.value(0).toString() == operation)
                    return true;
            return false;
        }, 30s);
    }
    // A bot post about Bob with a private-chat button carrying his id; its id as the listener sees it.
    int lead() {
        // The text names Bob but holds no id; only the button does. If his id were 42, its data
        // would be "user:42", and the review entry would be "User:42".
        tg::sim::SimContent content;
        content.text = QStringLiteral("🔔 拦截触发\n客户：Bob\n内容：询价");
        const TlObject button("keyboardButtonCallback",
                              {{"text", QStringLiteral("私聊客户")},
                               {"data", QByteArray("user:") + QByteArray::number(bob)}});
        content.reply_markup =
            TlObject("replyInlineMarkup",
                     {{"rows", TlVector{TlObject("keyboardButtonRow", {{"buttons", TlVector{button}}})}}});
        return fx.sim->post(bot, tg::sim::PeerKey::channel(group), content).id_for(listener);
    }
    // Counts only requests made by the listener's account, over the whole recorded list. Call
    // clear_requests() first to measure a single step.
    int listener_history_reads() const {
        int reads = 0;
        for (const tg::sim::SimRequestRecord &request : fx.sim->requests())
            reads += request.method == QLatin1String("messages.getHistory") && request.account == listener;
        return reads;
    }
    // One character per button in the order join, start, stop, add, refresh, delete, with '-' for
    // a disabled one. "JS-ARD" thus means that everything but stop can be pressed. The order
    // matches the strings in button_states_data.
    QString buttons() const {
        QString got;
        got += tab->join_btn->isEnabled() ? 'J' : '-';
        got += tab->start_btn->isEnabled() ? 'S' : '-';
        got += tab->stop_btn->isEnabled() ? 'T' : '-';
        got += tab->add_btn->isEnabled() ? 'A' : '-';
        got += tab->refresh_btn->isEnabled() ? 'R' : '-';
        got += tab->delete_btn->isEnabled() ? 'D' : '-';
        return got;
    }
};

}  // namespace

class TestListenerTab : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void button_states_data();
    void button_states();
    void form_from_stored_config_data();
    void form_from_stored_config();
    void save_blank_title_and_account();
    void capture_table_newest_last_and_capped();
    void capture_table_shows_whole_posts();
    void capture_refreshes_coalesce();
    void delete_without_selection_asks_for_one();
    void adding_names_the_type_added_data();
    void adding_names_the_type_added();
    void handed_config_keeps_higher_last_message_id();
    void delete_configured_account();
    void start_and_stop_from_buttons();
    void start_failure_is_shown();
    void delete_running_listener_account();
    void toggle_user_id_review_while_running_data();
    void toggle_user_id_review_while_running();
    void save_while_running_keeps_listener_progress();
};

// The buttons follow the listener through a start and a stop made from the tab.
void TestListenerTab::start_and_stop_from_buttons() {
    RunningFixture r;
    QVERIFY(r.loaded());
    // The stopped state with an account selected; the same string must come back after the stop.
    QCOMPARE(r.buttons(), QStringLiteral("JS-ARD"));

    QVERIFY(r.click(r.tab->start_btn, QStringLiteral("start")));
    QVERIFY(r.service->running());
    // Both texts are accepted because a first heartbeat may already have replaced the status set
    // by the start.
    const QStringList running_texts{QStringLiteral("监听已启动"), QStringLiteral("监听正常")};
    QVERIFY2(running_texts.contains(r.tab->status_label->text()), qPrintable(r.tab->status_label->text()));
    QCOMPARE(r.buttons(), QStringLiteral("--T--D"));
    // The stored flag follows the buttons: a start sets it and the stop below clears it.
    QVERIFY(r.fx.storage.get_listener_config()->enabled);
    QCOMPARE(r.fx.sim->connection_count(r.listener), 1);

    // A heartbeat's status arrives later and keeps the running states.
    r.clock->advance(5s);
    QVERIFY(test_support::spin_until([&] { return r.tab->status_label->text() == QStringLiteral("监听正常"); }));
    QCOMPARE(r.buttons(), QStringLiteral("--T--D"));

    QVERIFY(r.click(r.tab->stop_btn, QStringLiteral("stop")));
    QVERIFY(!r.service->running());
    QCOMPARE(r.tab->status_label->text(), QStringLiteral("监听已停止"));
    QCOMPARE(r.buttons(), QStringLiteral("JS-ARD"));
    QVERIFY(!r.fx.storage.get_listener_config()->enabled);
    QCOMPARE(r.fx.sim->connection_count(r.listener), 0);
}

// A start that fails is told in a warning box and the status; the buttons stay as when stopped.
void TestListenerTab::start_failure_is_shown() {
    // The account is listed and selected, so the start button is enabled and the failure comes
    // from the start itself.
    RunningFixture r(false, false);
    QVERIFY(r.loaded());
    QList<MessageBoxRequest> boxes;
    ScopedMessageBoxResponder responder([&boxes](const MessageBoxRequest &request) {
        boxes.append(request);
        return QMessageBox::Ok;
    });
    QVERIFY(r.click(r.tab->start_btn, QStringLiteral("start")));
    // The click helper returned true although the start failed, so the result is read from the
    // service, the box, the status and the stored flag.
    QVERIFY(!r.service->running());
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first().icon, QMessageBox::Warning);
    QCOMPARE(boxes.first().title, QStringLiteral("启动失败"));
    QCOMPARE(boxes.first().text, QStringLiteral("监听账号未授权"));
    QCOMPARE(r.tab->status_label->text(), QStringLiteral("监听账号未授权"));
    QCOMPARE(r.buttons(), QStringLiteral("JS-ARD"));
    QVERIFY(!r.fx.storage.get_listener_config()->enabled);
}

// Deleting the account the listener runs on: the stop is awaited on the listener's thread while the
// GUI loop keeps turning, and only then do the files move.
void TestListenerTab::delete_running_listener_account() {
    RunningFixture r;
    QVERIFY(r.loaded());
    QVERIFY(r.click(r.tab->start_btn, QStringLiteral("start")));
    QVERIFY(r.service->running());
    const QString session_file = QDir(listener_sessions_dir()).filePath(LISTENER + QStringLiteral(".session"));
    QVERIFY(QFile::exists(session_file));
    // Shows that the probe sees the open session file now; without this, the count of 0 expected
    // at the move would prove nothing.
    QVERIFY(open_handles(session_file) > 0);

    // What the account's files see when they move.
    struct AtMove {
        std::atomic<int> moves{0};
        std::atomic<bool> running{false};
        std::atomic<int> connections{0};
        std::atomic<int> handles{0};
    };
    auto at_move = std::make_shared<AtMove>();
    ListenerService *service = r.service.get();
    std::shared_ptr<tg::sim::SimWorld> world = r.fx.sim.world();
    const qint64 listener = r.listener;
    // Captures by value, since the manager may hold the function longer than these locals live. It
    // takes a snapshot and then performs the real move, so the delete runs through to its normal
    // end.
    r.fx.manager->set_file_mover_for_tests([=](const QString &from, const QString &to, QString *error) {
        // fetch_add returns the count before the call, so only the first move takes the snapshot.
        // That is the earliest moment at which a listener still running, connected or holding the
        // file would show.
        if (at_move->moves.fetch_add(1) == 0) {
            at_move->running = service->running();
            at_move->connections = world->connection_count(listener);
            at_move->handles = open_handles(from);
        }
        return SessionManager::move_file(from, to, error);
    });

    // The listener's thread is held busy, so the stop waits; only a GUI timer that keeps firing lets
    // it go: a GUI thread that waited for the stop would leave the hold to time out. The hold lasts
    // until the files would have moved had the delete not waited (or moved them already).
    auto gate = std::make_shared<QSemaphore>();
    // The task blocks the listener's thread for up to 8 seconds and yields true if the gate was
    // released, false if it timed out. It is only started here; its result is read after the
    // delete.
    auto held = test_support::run_task(
        r.service->run_on_listener_thread([gate] { return gate->tryAcquire(1, 8000); }), 0ms);
    int ticks = 0;
    bool released = false;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++ticks;
        // Forty ticks of 10 ms hold the stop for about 400 ms, well under the 8000 ms limit. In
        // that time a delete that did not wait would move the files and be caught by the snapshot.
        // A move seen earlier opens the gate at once, so a failing run does not hang.
        if (!released && (at_move->moves > 0 || ticks >= 40)) {
            released = true;
            gate->release();
        }
    });
    // The delete asks for confirmation first; any other box is just acknowledged.
    ScopedMessageBoxResponder responder([](const MessageBoxRequest &request) {
        return request.icon == QMessageBox::Question ? QMessageBox::Yes : QMessageBox::Ok;
    });
    QSignalSpy accounts_changed(&r.bus, &AppEventBus::listener_accounts_changed);
    ticker.start();
    // The helper turns the event loop while it waits, and that is what lets the ticker fire. A
    // blocked GUI thread would produce no ticks, the hold would time out and the value checked
    // below would be false.
    QVERIFY(r.click(r.tab->delete_btn, QStringLiteral("delete")));
    ticker.stop();

    // Checked before the value is dereferenced, because an unfinished task has none to read.
    QVERIFY(held->finished);
    QVERIFY2(*held->value, "the GUI loop stood still while the listener stopped");
    // Stopped, disconnected and the session file let go before anything moved.
    QVERIFY(at_move->moves > 0);
    QVERIFY(!at_move->running);
    QCOMPARE(at_move->connections.load(), 0);
    QCOMPARE(at_move->handles.load(), 0);
    QCOMPARE(r.tab->status_label->text(), QStringLiteral("监听号已删除：listener_main"));
    // Nothing left running; the configuration no longer names the account; the files are archived.
    QVERIFY(!r.service->running());
    QVERIFY(!r.fx.manager->is_listener_session_active(LISTENER));
    QCOMPARE(r.fx.sim->connection_count(r.listener), 0);
    // Deleting clears the account and the enabled flag but leaves the source group, so another
    // account can take over the same group.
    const ListenerConfig stored = *r.fx.storage.get_listener_config();
    QCOMPARE(stored.listener_session, QString());
    QVERIFY(!stored.enabled);
    QCOMPARE(stored.source_group_title, QStringLiteral("Leads"));
    QVERIFY(!QFile::exists(session_file));
    QVERIFY(!r.fx.storage.get_session_account(LISTENER));
    const QStringList archived =
        QDir(deleted_sessions_dir(QStringLiteral("listener"))).entryList(QDir::Files);
    // Looks for the account name anywhere in the archived file names, so the test does not depend
    // on how the archive extends them.
    QVERIFY2(!archived.filter(LISTENER).isEmpty(), qPrintable(archived.join(u',')));
    QCOMPARE(accounts_changed.count(), 1);
    // The list and the form reload: no account is left to delete.
    QVERIFY(test_support::spin_until([&] { return r.buttons() == QStringLiteral("JS-AR-"); }));
    QCOMPARE(r.tab->account_list->count(), 0);
}

void TestListenerTab::toggle_user_id_review_while_running_data() {
    QTest::addColumn<bool>("tick");
    QTest::newRow("ticked: rescans") << true;
    QTest::newRow("unticked: only saves") << false;
}

// The switch is saved at once and the running listener takes it; ticking it rescans the recent posts,
// so a customer captured earlier without a username enters review.
void TestListenerTab::toggle_user_id_review_while_running() {
    QFETCH(bool, tick);
    // Starts in the opposite state, because setChecked() with the value a box already has emits no
    // toggled signal and no operation would follow.
    RunningFixture r(!tick);
    QVERIFY(r.loaded());
    // loaded() looks only at the account and the title, so the box is awaited separately before it
    // is changed.
    QVERIFY(test_support::spin_until([&] { return r.tab->auto_join_box->isChecked() == !tick; }));
    QVERIFY(r.click(r.tab->start_btn, QStringLiteral("start")));
    QVERIFY(r.service->running());
    QSignalSpy captured(r.service.get(), &ListenerService::message_captured);
    const int lead_id = r.lead();
    // The storage keys messages by the negative of offset plus channel id, as text. The lookups
    // below need this form and not the bare group id.
    const QString chat = QString::number(-(tg::CHANNEL_ID_OFFSET + r.group));
    QVERIFY(test_support::spin_until([&] { return !captured.isEmpty(); }));
    QVERIFY(r.fx.storage.get_captured_message(chat, lead_id).has_value());
    const QString target = QStringLiteral("User:%1").arg(r.bob);
    // With the switch on from the start (the untick row) the capture itself creates the review
    // item; with it off the message is stored without one.
    QCOMPARE(r.fx.storage.has_review_item_for_source(chat, lead_id, target), !tick);

    // Drops the history reads of the start, so those counted later belong to the toggle.
    r.fx.sim->clear_requests();
    QSignalSpy review_changed(&r.bus, &AppEventBus::review_items_changed);
    QSignalSpy finished(r.tab.get(), &ListenerTab::operation_finished);
    // No save button is pressed: changing the box must start the operation by itself. The spies
    // are already attached, so a quick end is not missed.
    r.tab->auto_join_box->setChecked(tick);
    QVERIFY(test_support::spin_until([&] { return !finished.isEmpty(); }, 30s));

    // The new value must reach both the stored record and the configuration the running listener
    // works with.
    QCOMPARE(r.fx.storage.get_listener_config()->auto_join_source_for_user_id, tick);
    QCOMPARE(r.service->current_config()->auto_join_source_for_user_id, tick);
    QVERIFY(r.service->running());
    if (tick) {
        QCOMPARE(r.tab->status_label->text(), QStringLiteral("无用户名私聊已生效"));
        // A rescan shows as history requests from the listener's account. The untick row expects
        // none, nor any review change.
        QVERIFY(r.listener_history_reads() > 0);
        QVERIFY(r.fx.storage.has_review_item_for_source(chat, lead_id, target));
        QStringList pending;
        for (const ReviewItem &item : r.fx.storage.get_review_items(QStringLiteral("pending")))
            pending.append(item.username);
        QVERIFY2(pending.contains(target), qPrintable(pending.join(u',')));
        QCOMPARE(review_changed.count(), 1);
    } else {
        QCOMPARE(r.tab->status_label->text(), QStringLiteral("监听配置已保存"));
        QCOMPARE(r.listener_history_reads(), 0);
        QCOMPARE(review_changed.count(), 0);
    }
}

// Saving the form while the listener runs: the listener takes the new settings at once, and neither
// it nor the stored record falls back to the progress the form read before the listener's captures.
void TestListenerTab::save_while_running_keeps_listener_progress() {
    RunningFixture r;
    QVERIFY(r.loaded());
    QVERIFY(r.click(r.tab->start_btn, QStringLiteral("start")));
    QVERIFY(r.service->running());
    // The mark as the form holds it before the capture. It must turn out lower than the new post's
    // id, or the save would have nothing to roll back.
    const qint64 form_mark = r.tab->payload().last_message_id;
    const int lead_id = r.lead();
    // The save may come only after the listener has advanced its own mark; earlier, the form's
    // value would not be outdated yet.
    QVERIFY(test_support::spin_until([&] { return r.service->current_config()->last_message_id == lead_id; }));
    QVERIFY(form_mark < lead_id);

    r.tab->group_title_edit->setPlainText(QStringLiteral("新标题"));
    QSignalSpy saved(r.tab.get(), &ListenerTab::config_saved);
    r.tab->save_btn->click();
    QVERIFY(test_support::spin_until([&] { return !saved.isEmpty(); }));

    // One shared snapshot serves both checks, so they cannot mix two configurations if the
    // listener replaces its own in between.
    const std::shared_ptr<const ListenerConfig> taken = r.service->current_config();
    QCOMPARE(taken->source_group_title, QStringLiteral("新标题"));
    QCOMPARE(taken->last_message_id, qint64(lead_id));
    const ListenerConfig stored = *r.fx.storage.get_listener_config();
    QCOMPARE(stored.source_group_title, QStringLiteral("新标题"));
    QCOMPARE(stored.last_message_id, qint64(lead_id));
    QVERIFY2(stored.enabled, "a save while running recorded the listener as stopped");
    QVERIFY(r.service->running());
    QCOMPARE(r.tab->status_label->text(), QStringLiteral("监听配置已保存"));
}

void TestListenerTab::delete_configured_account() {
    TabFixture f;
    QDir().mkpath(listener_sessions_dir());
    const QString file = QDir(listener_sessions_dir()).filePath(QStringLiteral("watcher.session"));
    {
        // The block closes the file, and so flushes it, before the manager looks through the
        // directory.
        QFile session(file);
        QVERIFY(session.open(QIODevice::WriteOnly));
        session.write("x");
    }
    ProxyService proxies(f.storage, {});
    SessionManager manager(f.storage, proxies);  // reconciles the file into a record
    QVERIFY(f.storage.get_session_account(QStringLiteral("watcher")));
    // Never started, so this covers a delete with no stop to wait for, unlike
    // delete_running_listener_account.
    ListenerService listener(f.storage, manager);
    ListenerConfig config;
    config.listener_session = QStringLiteral("watcher");
    // Stored as enabled although nothing runs, so the later check shows that the delete itself
    // clears the flag.
    config.enabled = true;
    config.source_group_id = QStringLiteral("-1001");
    f.storage.save_listener_config(config);

    ListenerTab tab(&f.storage, &manager, &listener, nullptr, &f.bus);
    QVERIFY(spin_until([&] { return tab.selected_listener_session() == QStringLiteral("watcher"); }));
    QVERIFY(tab.delete_btn->isEnabled());
    QList<MessageBoxRequest> boxes;
    ScopedMessageBoxResponder responder([&boxes](const MessageBoxRequest &request) {
        boxes.append(request);
        return request.icon == QMessageBox::Question ? QMessageBox::Yes : QMessageBox::Ok;
    });
    QSignalSpy finished(&tab, &ListenerTab::operation_finished);
    tab.delete_btn->click();
    QVERIFY(spin_until([&] { return !finished.isEmpty(); }));
    // The confirmation is the only box; success is reported in the status label.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first().text, QStringLiteral("是否删除监听号 watcher？"));
    QCOMPARE(tab.status_label->text(), QStringLiteral("监听号已删除：watcher"));
    QVERIFY(!QFile::exists(file));
    QVERIFY(!f.storage.get_session_account(QStringLiteral("watcher")));
    const ListenerConfig stored = *f.storage.get_listener_config();
    QCOMPARE(stored.listener_session, QString());
    QVERIFY(!stored.enabled);
    QCOMPARE(stored.source_group_id, QStringLiteral("-1001"));
    // The list is refilled after the operation has finished, so its count is polled.
    QVERIFY(spin_until([&] { return tab.account_list->count() == 0; }));
}

void TestListenerTab::handed_config_keeps_higher_last_message_id() {
    TabFixture f;
    ProxyService proxies(f.storage, {});
    SessionManager manager(f.storage, proxies);
    ListenerService listener(f.storage, manager);
    ListenerConfig seen;
    seen.last_message_id = 100;
    // Puts the mark at 100 directly, without running a listener.
    listener.set_current_config(seen);

    // A form read before the listener saw message 100 must not roll it back.
    ListenerConfig from_form;
    from_form.source_group_title = QStringLiteral("新标题");
    from_form.last_message_id = 5;
    // Taking a configuration keeps the larger mark and the new settings: 100 against 5 stays 100,
    // while the title changes. The second call brings 250, which is larger and replaces the 100.
    test_support::await_task(listener.take_config(from_form));
    QCOMPARE(listener.current_config()->last_message_id, 100);
    QCOMPARE(listener.current_config()->source_group_title, QStringLiteral("新标题"));

    from_form.last_message_id = 250;
    test_support::await_task(listener.take_config(from_form));
    QCOMPARE(listener.current_config()->last_message_id, 250);
}

void TestListenerTab::button_states_data() {
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("enabled");  // join start stop add refresh delete
    // Start, add and refresh are on exactly while stopped, stop exactly while running, and delete
    // exactly with an account. Join is off only when both flags are set, so it stays on in the row
    // that runs without an account.
    QTest::newRow("stopped, no account") << false << false << "JS-AR-";
    QTest::newRow("stopped, account") << false << true << "JS-ARD";
    QTest::newRow("running, no account") << true << false << "J-T---";
    QTest::newRow("running, account") << true << true << "--T--D";
}

void TestListenerTab::button_states() {
    QFETCH(bool, running);
    QFETCH(bool, active);
    QFETCH(QString, enabled);
    // Static, so the table of states can be checked without building a tab or a listener.
    const ListenerTab::ButtonStates s = ListenerTab::button_states(running, active);
    QString got;
    got += s.join ? 'J' : '-';
    got += s.start ? 'S' : '-';
    got += s.stop ? 'T' : '-';
    got += s.add ? 'A' : '-';
    got += s.refresh ? 'R' : '-';
    got += s.remove ? 'D' : '-';
    QCOMPARE(got, enabled);
}

void TestListenerTab::form_from_stored_config_data() {
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("shown");
    // The interval is held to the range 5 to 60 when shown: 0, used here for no stored value, and
    // 3 become 5, 17 stays, and 90 becomes 60.
    QTest::newRow("absent") << 0 << 5;
    QTest::newRow("below") << 3 << 5;
    QTest::newRow("inside") << 17 << 17;
    QTest::newRow("above") << 90 << 60;
}

void TestListenerTab::form_from_stored_config() {
    QFETCH(int, stored);
    QFETCH(int, shown);
    TabFixture f;
    f.account(QStringLiteral("alpha"), QStringLiteral("+111"));
    // An account without a phone number is listed by its name alone, without the two spaces that
    // separate the two parts for alpha.
    f.account(QStringLiteral("beta"), QString());
    ListenerConfig config;
    // Names the second account in the list, so a form that merely picked the first row would fail.
    config.listener_session = QStringLiteral("beta");
    config.source_group_id = QStringLiteral("-100123");
    config.heartbeat_seconds = stored;
    config.auto_join_source_for_user_id = true;
    f.storage.save_listener_config(config);
    // Attached before the tab exists, so a save set off while the form is being filled is counted
    // as well.
    QSignalSpy saved(&f.bus, &AppEventBus::listener_config_changed);
    auto tab = f.tab();
    QVERIFY(tab);
    QVERIFY(spin_until([&] { return tab->account_list->count() == 2; }));
    QCOMPARE(tab->account_list->item(0)->text(), QStringLiteral("alpha  +111"));
    QCOMPARE(tab->account_list->item(1)->text(), QStringLiteral("beta"));
    QCOMPARE(tab->selected_listener_session(), QStringLiteral("beta"));
    QCOMPARE(tab->heartbeat_box->value(), shown);
    QVERIFY(tab->auto_join_box->isChecked());
    QCOMPARE(tab->group_id_edit->toPlainText(), QStringLiteral("-100123"));
    // Filling the form is no operator change: nothing was saved.
    test_support::spin_for(30ms);
    QCOMPARE(saved.count(), 0);
    QCOMPARE(tab->status_label->text(), QStringLiteral("监听未启动"));
}

void TestListenerTab::save_blank_title_and_account() {
    TabFixture f;
    f.account(QStringLiteral("alpha"), QStringLiteral("+111"));
    ListenerConfig config;
    config.last_message_id = 77;
    config.enabled = true;
    f.storage.save_listener_config(config);
    auto tab = f.tab();
    QVERIFY(tab);
    QVERIFY(spin_until([&] { return tab->selected_listener_session() == QStringLiteral("alpha"); }));
    // No source group: the listener listens to every bot.
    tab->group_title_edit->setPlainText(QStringLiteral("   "));
    QSignalSpy loaded(tab.get(), &ListenerTab::config_loaded);
    tab->save_btn->click();
    QVERIFY(spin_until([&] { return !loaded.isEmpty(); }));  // the bus refilled the form
    QCOMPARE(f.storage.get_listener_config()->source_group_title, QStringLiteral("全bot监听"));
    QCOMPARE(tab->group_title_edit->toPlainText(), QStringLiteral("全bot监听"));

    // A group link set later: the default title gives way to the group it names.
    tab->group_link_edit->setPlainText(QStringLiteral("  https://t.me/demo  "));
    loaded.clear();
    tab->save_btn->click();
    QVERIFY(spin_until([&] { return !loaded.isEmpty(); }));
    const ListenerConfig stored = *f.storage.get_listener_config();
    QCOMPARE(stored.source_group_title, QStringLiteral("https://t.me/demo"));
    QCOMPARE(stored.source_group_link, QStringLiteral("https://t.me/demo"));
    QCOMPARE(stored.listener_session, QStringLiteral("alpha"));
    QCOMPARE(stored.last_message_id, 77);
    QVERIFY(stored.enabled);
    QCOMPARE(tab->group_title_edit->toPlainText(), QStringLiteral("https://t.me/demo"));
    QCOMPARE(tab->status_label->text(), QStringLiteral("监听配置已保存"));

    // A title the operator typed is kept.
    tab->group_title_edit->setPlainText(QStringLiteral("纸袋询盘群"));
    loaded.clear();
    tab->save_btn->click();
    QVERIFY(spin_until([&] { return !loaded.isEmpty(); }));
    QCOMPARE(f.storage.get_listener_config()->source_group_title, QStringLiteral("纸袋询盘群"));
}

void TestListenerTab::capture_table_newest_last_and_capped() {
    TabFixture f;
    // Stores more messages than the table has rows, with rising ids and the id repeated in the
    // text so that a row can be recognized.
    for (int i = 1; i <= 130; ++i) {
        CapturedMessage message;
        message.listener_session = QStringLiteral("alpha");
        message.chat_id = QStringLiteral("-1001");
        message.message_id = i;
        message.sender_name = QStringLiteral("bot");
        message.text_content = QStringLiteral("m%1").arg(i);
        QVERIFY(f.storage.store_captured_message(message));
    }
    auto tab = f.tab();
    QVERIFY(tab);
    // The table may be filled later than the configuration, so the first rows are awaited
    // separately.
    QVERIFY(spin_until([&] { return tab->capture_table->rowCount() > 0; }));
    QCOMPARE(tab->capture_table->rowCount(), ListenerTab::CAPTURE_ROWS);
    // The newest 120 of 130 messages remain: the first row is 130 - 120 + 1 = 11 and the last is
    // 130. The oldest ten are left out.
    QCOMPARE(tab->capture_table->item(0, 3)->text(), QStringLiteral("m11"));
    QCOMPARE(tab->capture_table->item(ListenerTab::CAPTURE_ROWS - 1, 3)->text(), QStringLiteral("m130"));
    QCOMPARE(tab->capture_table->editTriggers(), QAbstractItemView::NoEditTriggers);
}

// A bot's post of several lines reads whole on one line of the table (the tool tip keeps it as
// written), and the short columns are as wide as what they hold.
void TestListenerTab::capture_table_shows_whole_posts() {
    TabFixture f;
    CapturedMessage message;
    message.listener_session = QStringLiteral("alpha");
    message.chat_id = QStringLiteral("-1001");
    message.message_id = 1;
    message.message_time = QStringLiteral("2027-01-04 10:15:00");
    message.sender_name = QStringLiteral("Lead Radar");
    message.sender_username = QStringLiteral("lead_radar_bot");
    message.text_content = QStringLiteral("🔔 拦截触发\r\n客户：张伟 @zhangwei_88\n\n内容：针织衫");
    QVERIFY(f.storage.store_captured_message(message));
    auto tab = f.tab();
    QVERIFY(tab);
    tab->resize(1200, 700);
    tab->show();
    QVERIFY(spin_until([&] { return tab->capture_table->rowCount() == 1; }));
    QCOMPARE(tab->capture_table->item(0, 3)->text(),
             QStringLiteral("🔔 拦截触发 · 客户：张伟 @zhangwei_88 · 内容：针织衫"));
    QCOMPARE(tab->capture_table->item(0, 3)->toolTip(), message.text_content);
    const QHeaderView *header = tab->capture_table->horizontalHeader();
    for (int column = 0; column < 3; ++column) {
        const QString text = tab->capture_table->item(0, column)->text();
        const int needed = tab->capture_table->fontMetrics().horizontalAdvance(text);
        QVERIFY2(header->sectionSize(column) > needed, qPrintable(text));
    }
}

void TestListenerTab::capture_refreshes_coalesce() {
    TabFixture f;
    auto tab = f.tab();
    QVERIFY(tab);
    QCOMPARE(tab->message_reads(), 1);  // the construction's read
    // Lets the first read finish rendering before the spy is attached; otherwise its signal could
    // pass for the one from the burst.
    test_support::spin_for(50ms);
    QSignalSpy rendered(tab.get(), &ListenerTab::messages_rendered);
    for (int i = 0; i < 50; ++i)
        tab->request_reload_messages();  // a backfill burst
    QVERIFY(spin_until([&] { return rendered.count() >= 1; }));
    // Waits two coalescing intervals past the first rendering, so a second read triggered by the
    // same burst would show up in the count.
    test_support::spin_for(std::chrono::milliseconds(ListenerTab::REFRESH_COALESCE_MS * 2));
    // One read from the construction and one for all 50 requests together.
    QCOMPARE(tab->message_reads(), 2);
}

void TestListenerTab::delete_without_selection_asks_for_one() {
    TabFixture f;
    auto tab = f.tab();
    QVERIFY(tab);
    QList<MessageBoxRequest> boxes;
    ScopedMessageBoxResponder responder([&boxes](const MessageBoxRequest &request) {
        boxes.append(request);
        return QMessageBox::Ok;
    });
    // Called directly because the delete button is disabled without a selection, and a click on it
    // would do nothing. The tab has no session manager here, so the call must end at the prompt.
    tab->delete_listener_account();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first().text, QStringLiteral("请先选择要删除的监听号。"));
    QVERIFY(!tab->delete_btn->isEnabled());
}

void TestListenerTab::adding_names_the_type_added_data() {
    QTest::addColumn<QString>("added");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("listener_signal");
    QTest::addColumn<bool>("workbench_signal");
    QTest::newRow("listener") << "listener" << "监听账号已新增，可直接选择并启动" << true << false;
    // The operator switched the dialog to a workbench account.
    QTest::newRow("workbench") << "workbench" << "工作台账号已新增，可在聊天工作台中选择使用" << false << true;
    QTest::newRow("nothing added") << "" << "" << false << false;
}

void TestListenerTab::adding_names_the_type_added() {
    QFETCH(QString, added);
    QFETCH(QString, status);
    QFETCH(bool, listener_signal);
    QFETCH(bool, workbench_signal);
    TabFixture f;
    auto tab = f.tab();
    QVERIFY(tab);
    bool asked = false;
    tab->run_add_dialog = [&](const QList<ProxyRow> &) {
        asked = true;
        return added;
    };
    const QString before = tab->status_label->text();
    QSignalSpy listeners(&f.bus, &AppEventBus::listener_accounts_changed);
    QSignalSpy workbench(&f.bus, &AppEventBus::workbench_accounts_changed);
    tab->add_btn->click();
    QVERIFY(spin_until([&] { return asked; }));
    test_support::spin_for(20ms);
    QCOMPARE(tab->status_label->text(), status.isEmpty() ? before : status);
    QCOMPARE(!listeners.isEmpty(), listener_signal);
    QCOMPARE(!workbench.isEmpty(), workbench_signal);
}

QTEST_MAIN(TestListenerTab)
#include "test_listener_tab.moc"
