// The listener tab without a running listener: button states, the stored form, the capture table.

#include "accounts/proxy_service.h"
#include "accounts/session_manager.h"
#include "core/event_bus.h"
#include "core/paths.h"
#include "listener/listener_service.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/temp_root.h"
#include "ui/config/listener_tab.h"
#include "ui/message_box_seam.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QtTest>

using namespace std::chrono_literals;
using test_support::spin_until;

namespace {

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
    std::unique_ptr<ListenerTab> tab() {
        auto made = std::make_unique<ListenerTab>(&storage, nullptr, nullptr, nullptr, &bus);
        QSignalSpy loaded(made.get(), &ListenerTab::config_loaded);
        if (!spin_until([&] { return !loaded.isEmpty(); }))
            return nullptr;
        return made;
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
    void capture_refreshes_coalesce();
    void delete_without_selection_asks_for_one();
    void handed_config_keeps_higher_last_message_id();
    void delete_configured_account();
};

void TestListenerTab::delete_configured_account() {
    TabFixture f;
    QDir().mkpath(listener_sessions_dir());
    const QString file = QDir(listener_sessions_dir()).filePath(QStringLiteral("watcher.session"));
    {
        QFile session(file);
        QVERIFY(session.open(QIODevice::WriteOnly));
        session.write("x");
    }
    ProxyService proxies(f.storage, {});
    SessionManager manager(f.storage, proxies);  // reconciles the file into a record
    QVERIFY(f.storage.get_session_account(QStringLiteral("watcher")));
    ListenerService listener(f.storage, manager);
    ListenerConfig config;
    config.listener_session = QStringLiteral("watcher");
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
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first().text, QStringLiteral("是否删除监听号 watcher？"));
    QCOMPARE(tab.status_label->text(), QStringLiteral("监听号已删除：watcher"));
    QVERIFY(!QFile::exists(file));
    QVERIFY(!f.storage.get_session_account(QStringLiteral("watcher")));
    const ListenerConfig stored = *f.storage.get_listener_config();
    QCOMPARE(stored.listener_session, QString());
    QVERIFY(!stored.enabled);
    QCOMPARE(stored.source_group_id, QStringLiteral("-1001"));
    QVERIFY(spin_until([&] { return tab.account_list->count() == 0; }));
}

void TestListenerTab::handed_config_keeps_higher_last_message_id() {
    TabFixture f;
    ProxyService proxies(f.storage, {});
    SessionManager manager(f.storage, proxies);
    ListenerService listener(f.storage, manager);
    ListenerConfig seen;
    seen.last_message_id = 100;
    listener.set_current_config(seen);

    // A form read before the listener saw message 100 must not roll it back.
    ListenerConfig from_form;
    from_form.source_group_title = QStringLiteral("新标题");
    from_form.last_message_id = 5;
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
    QTest::newRow("stopped, no account") << false << false << "JS-AR-";
    QTest::newRow("stopped, account") << false << true << "JS-ARD";
    QTest::newRow("running, no account") << true << false << "J-T---";
    QTest::newRow("running, account") << true << true << "--T--D";
}

void TestListenerTab::button_states() {
    QFETCH(bool, running);
    QFETCH(bool, active);
    QFETCH(QString, enabled);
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
    f.account(QStringLiteral("beta"), QString());
    ListenerConfig config;
    config.listener_session = QStringLiteral("beta");
    config.source_group_id = QStringLiteral("-100123");
    config.heartbeat_seconds = stored;
    config.auto_join_source_for_user_id = true;
    f.storage.save_listener_config(config);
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
    tab->group_title_edit->setPlainText(QStringLiteral("   "));
    tab->group_link_edit->setPlainText(QStringLiteral("  https://t.me/demo  "));
    QSignalSpy loaded(tab.get(), &ListenerTab::config_loaded);
    tab->save_btn->click();
    QVERIFY(spin_until([&] { return !loaded.isEmpty(); }));  // the bus refilled the form
    const ListenerConfig stored = *f.storage.get_listener_config();
    QCOMPARE(stored.source_group_title, QStringLiteral("全bot监听"));
    QCOMPARE(stored.source_group_link, QStringLiteral("https://t.me/demo"));
    QCOMPARE(stored.listener_session, QStringLiteral("alpha"));
    QCOMPARE(stored.last_message_id, 77);
    QVERIFY(stored.enabled);
    QCOMPARE(tab->group_title_edit->toPlainText(), QStringLiteral("全bot监听"));
    QCOMPARE(tab->status_label->text(), QStringLiteral("监听配置已保存"));
}

void TestListenerTab::capture_table_newest_last_and_capped() {
    TabFixture f;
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
    QVERIFY(spin_until([&] { return tab->capture_table->rowCount() > 0; }));
    QCOMPARE(tab->capture_table->rowCount(), ListenerTab::CAPTURE_ROWS);
    QCOMPARE(tab->capture_table->item(0, 3)->text(), QStringLiteral("m11"));
    QCOMPARE(tab->capture_table->item(ListenerTab::CAPTURE_ROWS - 1, 3)->text(), QStringLiteral("m130"));
    QCOMPARE(tab->capture_table->editTriggers(), QAbstractItemView::NoEditTriggers);
}

void TestListenerTab::capture_refreshes_coalesce() {
    TabFixture f;
    auto tab = f.tab();
    QVERIFY(tab);
    QCOMPARE(tab->message_reads(), 1);  // the construction's read
    test_support::spin_for(50ms);
    QSignalSpy rendered(tab.get(), &ListenerTab::messages_rendered);
    for (int i = 0; i < 50; ++i)
        tab->request_reload_messages();  // a backfill burst
    QVERIFY(spin_until([&] { return rendered.count() >= 1; }));
    test_support::spin_for(std::chrono::milliseconds(ListenerTab::REFRESH_COALESCE_MS * 2));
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
    tab->delete_listener_account();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first().text, QStringLiteral("请先选择要删除的监听号。"));
    QVERIFY(!tab->delete_btn->isEnabled());
}

QTEST_MAIN(TestListenerTab)
#include "test_listener_tab.moc"
