#include "core/app_error.h"
#include "core/async/queued_signal_fence.h"
#include "core/async/timing.h"
#include "core/config_store.h"
#include "core/logger.h"
#include "listener/listener_service.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/key_dir.h"
#include "support/temp_root.h"
#include "ui/config/api_tab.h"
#include "ui/config/config_tools_page.h"
#include "ui/main_window.h"
#include "ui/message_box_seam.h"
#include "ui/theme.h"
#include "ui/widgets/avatar_label.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtTest>

using namespace std::chrono_literals;

using test_support::KeyDir;

namespace {

// Records every box and answers it with Ok.
struct BoxRecorder {
    // Declared before responder, whose callback appends to it: members are destroyed in reverse
    // order, so the callback is gone before the list is. The callback captures this, so a recorder
    // must stay where it was constructed.
    QList<MessageBoxRequest> boxes;
    ScopedMessageBoxResponder responder{[this](const MessageBoxRequest &request) {
        boxes.append(request);
        return QMessageBox::Ok;
    }};
};

// The counter goes up before the first suspension, so it counts starts, not completions. It is
// passed as a pointer because a coroutine copies its parameters into its frame; the caller's int
// must outlive the task.
QCoro::Task<void> slow_step(int *calls, std::chrono::milliseconds duration) {
    ++*calls;
    co_await sleep_for(duration);
}

// The exception is stored in the task and surfaces where the task is awaited, not at the call that
// creates it. The pause first makes the failure arrive after the step has really been suspended.
QCoro::Task<void> failing_step(int *calls) {
    ++*calls;
    co_await sleep_for(10ms);
    throw AppError(QStringLiteral("listener would not stop"));
}

// A point inside the button, right of its left-aligned text and clear of the rounded corners.
QColor colour_beside_text(QWidget *window, QWidget *button) {
    // The whole window is grabbed, not the button, so a button without a background of its own
    // shows what lies behind it. The mapped point is in logical coordinates and matches image
    // pixels at a device pixel ratio of 1.
    const QImage image = window->grab().toImage();
    const QPoint inside(button->width() - 12, button->height() / 2);
    return image.pixelColor(button->mapTo(window, inside));
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Every kind of button the style sheet knows looks different when disabled (its background, not
    // only its text), so that "新增监听账号" or "启动监听" while the listener runs reads as unavailable.
    void disabled_buttons_look_disabled_data() {
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("object_name");
        QTest::newRow("plain") << QString() << QString();
        QTest::newRow("secondary") << "secondary" << QString();
        QTest::newRow("danger") << "danger" << QString();
        QTest::newRow("compact") << "compact" << QString();
        QTest::newRow("icon only") << "iconOnly" << QString();
        QTest::newRow("bubble button") << QString() << "bubbleButton";
    }
    void disabled_buttons_look_disabled() {
        QFETCH(QString, property);
        QFETCH(QString, object_name);
        qApp->setStyleSheet(QString::fromUtf8(TELEGRAM_STYLE));
        QWidget host;
        auto *button = new QPushButton(QStringLiteral("启动监听"), &host);
        if (!property.isEmpty())
            button->setProperty(property.toUtf8().constData(), true);
        if (!object_name.isEmpty())
            button->setObjectName(object_name);
        button->resize(160, 44);
        host.resize(200, 60);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const QPoint inside(button->width() / 2, 5);  // above the text, inside the rounded corners
        const QColor enabled = button->grab().toImage().pixelColor(inside);
        button->setEnabled(false);
        const QColor disabled = button->grab().toImage().pixelColor(inside);
        QVERIFY2(enabled != disabled, qPrintable(enabled.name() + QStringLiteral(" = ") + disabled.name()));
        qApp->setStyleSheet(QString());
    }
    void first_use_asks_for_the_api_settings() {
        test_support::TempRoot root;
        KeyDir keys;
        BoxRecorder recorder;
        MainWindow window;
        QVERIFY(window.start_error().isEmpty());
        QCOMPARE(window.windowTitle(), QStringLiteral("Qelvora · Tessaline V1.2.4"));
        QCOMPARE(window.size(), QSize(1920, 1080));
        window.show();

        QTRY_COMPARE(recorder.boxes.size(), 1);
        QCOMPARE(recorder.boxes[0].icon, QMessageBox::Information);
        QCOMPARE(recorder.boxes[0].title, QStringLiteral("首次使用"));
        QCOMPARE(recorder.boxes[0].text, QStringLiteral("请先在配置工具里填写 API 设置，再登录账号。"));
        QCOMPARE(window.stack->currentIndex(), 1);
        QCOMPARE(window.config_page->menu->currentRow(), 0);
        QCOMPARE(window.config_page->menu->item(0)->text(), QStringLiteral("API设置"));
        QVERIFY(qobject_cast<ApiTab *>(window.config_page->pages.value(0)));
        QVERIFY(window.config_page->pages[0]->isVisibleTo(window.config_page));
        for (const char *folder : {"sessions", "listener_sessions", "workspace_cache"})
            QVERIFY2(QFileInfo(root.file(folder)).isDir(), folder);

        // The matrix step at 100 ms leaves the configuration page alone without credentials.
        test_support::spin_for(300ms);
        QCOMPARE(window.stack->currentIndex(), 1);
        QCOMPARE(recorder.boxes.size(), 1);
    }

    void with_credentials_the_chat_page_is_selected() {
        test_support::TempRoot root;
        KeyDir keys;
        // Has to come before the start-up steps run; without it the window would ask for the API
        // settings as on first use.
        save_api_credentials(QStringLiteral("123"), QStringLiteral("hash"));
        BoxRecorder recorder;
        MainWindow window;
        window.show();
        // Moves away from the chat page first, so that ending on index 0 proves the start-up step
        // selected it and it was not merely the initial page.
        window.switch_page(1);  // before the start-up timers run
        QTRY_COMPARE(window.stack->currentIndex(), 0);
        QVERIFY(window.workbench_btn->property("navActive").toBool());
        QVERIFY(!window.config_btn->property("navActive").toBool());
        QVERIFY(recorder.boxes.isEmpty());
    }

    // Qt Test pairs this function with the test of the same name without the _data suffix and runs
    // that test once for each row.
    void switching_pages_moves_the_active_mark_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("logged");
        QTest::newRow("configuration") << 1 << "切换到配置工具";
        QTest::newRow("chat") << 0 << "切换到聊天";
    }

    void switching_pages_moves_the_active_mark() {
        QFETCH(int, index);
        QFETCH(QString, logged);
        test_support::TempRoot root;
        KeyDir keys;
        save_api_credentials(QStringLiteral("1"), QStringLiteral("h"));
        // The colour checks below depend on this sheet. It is set on the application, so it
        // outlives the window and is cleared at the end of the test to keep it from other tests.
        qApp->setStyleSheet(QString::fromUtf8(TELEGRAM_STYLE));
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Start-up selects the chat page by itself; if that happened later, it could change the
        // page and add to the messages counted below.
        test_support::spin_for(250ms);  // let the start-up steps finish first

        QStringList messages;
        // The window's listener thread logs as well: its records arrive queued, through the fence.
        auto connection =
            connect_across_threads(&LOGGER, &AppLogger::log_added, this, [&messages](const LogRecord &record) {
                // Only the window's own page messages count; records from other modules would
                // upset the exact total of two.
                if (record.module == QLatin1String("ui"))
                    messages.append(record.message);
            });
        // Goes to the other page and then to the wanted one, so the mark has to move. For index 1
        // the first call asks for page 0, which start-up already selected, and it still has to
        // log: two calls give two messages either way.
        window.switch_page(1 - index);
        window.switch_page(index);
        disconnect(connection);
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages.last(), logged);
        QCOMPARE(window.stack->currentIndex(), index);
        QPushButton *active = index == 0 ? window.workbench_btn : window.config_btn;
        QPushButton *inactive = index == 0 ? window.config_btn : window.workbench_btn;
        QVERIFY(active->property("navActive").toBool());
        QVERIFY(!inactive->property("navActive").toBool());
        // The re-polish makes the sheet paint the new state.
        QCOMPARE(colour_beside_text(&window, active), QColor("#2b5278"));
        QCOMPARE(colour_beside_text(&window, inactive), QColor("#17212b"));  // the rail shows through
        // The hint shows the same text because the window itself listens to the log.
        QCOMPARE(window.status_hint->text(), logged);
        qApp->setStyleSheet(QString());
    }

    void the_card_shows_the_selected_account_data() {
        QTest::addColumn<QVariantMap>("payload");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("about");  // empty: about label hidden
        QTest::addColumn<QString>("initials");

        // The lengths sit on both sides of the limit: 72 characters are kept whole, while 73 are
        // cut to 72 and gain an ellipsis. The Chinese row shows that characters are counted, not
        // UTF-8 bytes, of which it would have three for each character.
        const QString about73 = QString(73, QLatin1Char('a'));
        const QString about72 = QString(72, QLatin1Char('b'));
        const QString chinese73 = QString(73, QChar(0x4e2d));
        // The name is trimmed before display and gives the initials AL. The status goes on the
        // line above the about text, joined by a line break.
        QTest::newRow("full summary") << QVariantMap{{"session_name", "s1"}, {"display_name", " Ann Lee "},
                                                     {"username", "@ann"},   {"phone", "+100"},
                                                     {"about", "hello"},     {"status_text", "正常"}}
                                      << "Ann Lee"
                                      << "@ann"
                                      << "+100"
                                      << "正常\nhello"
                                      << "AL";
        // Without a display name the session name stands in, and the initials come from it too: s1
        // gives S1.
        QTest::newRow("about of 73 cut to 72")
            << QVariantMap{{"session_name", "s1"}, {"about", about73}} << "s1"
            << "无用户名"
            << "" << QString(72, 'a') + "…"
            << "S1";
        QTest::newRow("about of 72 kept") << QVariantMap{{"session_name", "s1"}, {"about", about72}} << "s1"
                                          << "无用户名"
                                          << "" << about72 << "S1";
        QTest::newRow("chinese about cut by characters")
            << QVariantMap{{"session_name", "s1"}, {"about", chinese73}} << "s1"
            << "无用户名"
            << "" << QString(72, QChar(0x4e2d)) + "…"
            << "S1";
        // An about text of blanks counts as empty, and so does an empty status, so nothing is left
        // for the label and it is hidden.
        QTest::newRow("nothing to tell hides about")
            << QVariantMap{{"session_name", "s1"}, {"about", "  "}, {"status_text", ""}} << "s1"
            << "无用户名"
            << ""
            << ""
            << "S1";
        QTest::newRow("status only") << QVariantMap{{"session_name", "s1"}, {"status_text", "受限"}} << "s1"
                                     << "无用户名"
                                     << ""
                                     << "受限"
                                     << "S1";
        // The session name decides whether an account is selected at all. Without it the card
        // returns to its placeholders, whatever the other keys hold.
        QTest::newRow("empty summary resets even with other keys")
            << QVariantMap{{"display_name", "Ghost"}, {"username", "ghost"}, {"phone", "+1"}, {"about", "x"}}
            << "未选择账号"
            << "无用户名"
            << ""
            << ""
            << "?";
        QTest::newRow("no payload") << QVariantMap{} << "未选择账号"
                                    << "无用户名"
                                    << ""
                                    << ""
                                    << "?";
    }

    void the_card_shows_the_selected_account() {
        QFETCH(QVariantMap, payload);
        QFETCH(QString, name);
        QFETCH(QString, username);
        QFETCH(QString, phone);
        QFETCH(QString, about);
        QFETCH(QString, initials);
        test_support::TempRoot root;
        KeyDir keys;
        BoxRecorder recorder;
        MainWindow window;
        // Start from a different account, so a reset has something to clear.
        window.update_selected_account_card({{"session_name", "old"},
                                             {"display_name", "Old Name"},
                                             {"phone", "+999"},
                                             {"about", "old about"}});
        window.update_selected_account_card(payload);
        QCOMPARE(window.selected_account_name->text(), name);
        QCOMPARE(window.selected_account_username->text(), username);
        QCOMPARE(window.selected_account_phone->text(), phone);
        QCOMPARE(window.selected_account_about->text(), about);
        // The window is never shown in this test, so isVisible() would be false for every label.
        // isHidden() reports the label's own explicit state instead.
        QCOMPARE(window.selected_account_about->isHidden(), about.isEmpty());
        QCOMPARE(window.selected_account_avatar->text(), initials);
    }

    void the_status_hint_follows_the_log_data() {
        QTest::addColumn<QString>("module");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("hint");

        // 60 characters in all; the first 48 are the 30 Chinese ones and 18 of the x's.
        const QString long_text = QString(30, QChar(0x4e2d)) + QString(30, QLatin1Char('x'));
        // Timing records at INFO level must leave the hint alone, whatever the case of the module
        // name. The same module at WARNING level does get through.
        QTest::newRow("perf info ignored") << "perf"
                                           << "INFO"
                                           << "elapsed_ms=12"
                                           << "就绪";
        QTest::newRow("upper-case perf info ignored") << "PERF"
                                                      << "INFO"
                                                      << "elapsed_ms=12"
                                                      << "就绪";
        QTest::newRow("perf warning shown") << "PERF"
                                            << "WARNING"
                                            << "界面卡顿"
                                            << "界面卡顿";
        QTest::newRow("other module") << "account"
                                      << "INFO"
                                      << "账号已连接"
                                      << "账号已连接";
        QTest::newRow("cut to 48") << "app"
                                   << "ERROR" << long_text << long_text.left(48);
    }

    void the_status_hint_follows_the_log() {
        QFETCH(QString, module);
        QFETCH(QString, level);
        QFETCH(QString, message);
        QFETCH(QString, hint);
        test_support::TempRoot root;
        KeyDir keys;
        BoxRecorder recorder;
        MainWindow window;
        // A known starting text: rows that expect the record to be ignored check that exactly this
        // survives.
        window.status_hint->setText(QStringLiteral("就绪"));
        LogRecord record;
        record.module = module;
        record.level = level;
        record.message = message;
        // Calling the slot directly skips the logger. No event loop runs before the check, so
        // records queued from other threads cannot overwrite the hint in between.
        window._on_log_added(record);
        QCOMPARE(window.status_hint->text(), hint);
    }

    // Through the logger as the program logs: internal events, raw library errors and background
    // failures never reach the hint; an operator's failure reads in Chinese, a flood wait with its
    // seconds.
    void the_status_hint_shows_only_operator_texts_data() {
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("details");
        QTest::addColumn<bool>("background");
        QTest::addColumn<QString>("hint");
        const QString flood = QStringLiteral("FLOOD_WAIT [FloodWaitError]: A wait of 30 seconds is required "
                                             "(caused by GetFullUserRequest)");
        QTest::newRow("internal event") << "INFO" << "get_peer_presence"
                                        << "session=+8613811110001 peer=User:7100000002 cost=12.0ms status=在线"
                                        << false << "就绪";
        QTest::newRow("internal event with a Chinese tail") << "WARNING" << "get_dialogs超时"
                                                            << "session=a limit=60 cost=35000.0ms" << false << "就绪";
        QTest::newRow("raw library error") << "WARNING" << flood << "" << false << "就绪";
        QTest::newRow("operator failure") << "WARNING" << "刷新在线状态失败" << flood << false
                                          << "刷新在线状态失败：操作过快，请等待 30 秒";
        QTest::newRow("background failure") << "WARNING" << "刷新在线状态失败" << flood << true << "就绪";
        QTest::newRow("info without its details") << "INFO" << "验证码已发送" << "team1/mei +8613812345678" << false
                                                  << "验证码已发送";
        QTest::newRow("failure whose details no rule knows") << "ERROR" << "发送验证码失败"
                                                             << "SOME_NEW_ERROR happened" << false << "发送验证码失败";
    }
    void the_status_hint_shows_only_operator_texts() {
        QFETCH(QString, level);
        QFETCH(QString, message);
        QFETCH(QString, details);
        QFETCH(bool, background);
        QFETCH(QString, hint);
        test_support::TempRoot root;
        KeyDir keys;
        BoxRecorder recorder;
        MainWindow window;
        window.status_hint->setText(QStringLiteral("就绪"));
        // Logged on the window's own thread, the record reaches the hint at once.
        LOGGER.log(level, QStringLiteral("workbench"), message, details, background);
        QCOMPARE(window.status_hint->text(), hint);
    }

    void the_status_hint_shows_listener_states() {
        test_support::TempRoot root;
        KeyDir keys;
        BoxRecorder recorder;
        MainWindow window;
        // The prefix has 4 characters, so the message has 64 and the hint keeps the prefix and 44
        // of the g's.
        const QString message = QStringLiteral("监听中：") + QString(60, QLatin1Char('g'));
        window._on_listener_state({{"message", message}});
        QCOMPARE(window.status_hint->text(), message.left(48));
    }

    void a_double_close_shuts_down_once() {
        test_support::TempRoot root;
        KeyDir keys;
        save_api_credentials(QStringLiteral("1"), QStringLiteral("h"));
        BoxRecorder recorder;
        MainWindow window;
        int slow_calls = 0;
        int failing_calls = 0;
        int after_calls = 0;
        // The failing step is registered first, so the counters of the later two show whether its
        // exception ended the shutdown.
        window.add_shutdown_step(QStringLiteral("listener"),
                                 [&failing_calls] { return failing_step(&failing_calls); });
        window.add_shutdown_step(QStringLiteral("clients"),
                                 [&slow_calls] { return slow_step(&slow_calls, 300ms); });
        window.add_shutdown_step(QStringLiteral("after"),
                                 [&after_calls] { return slow_step(&after_calls, 1ms); });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QSignalSpy finished(&window, &MainWindow::shutdown_finished);

        // close() returns false because the window refuses the close event while its asynchronous
        // shutdown runs. The second call must neither close the window early nor start the steps
        // again, hence the counts of exactly one below.
        QVERIFY(!window.close());
        QVERIFY(!window.close());
        QVERIFY(window.is_closing());
        QVERIFY(!window.isEnabled());
        QVERIFY(window.isVisible());
        QCOMPARE(window.status_hint->text(), QStringLiteral("正在关闭并清理连接…"));

        // Still open while the slow step runs, then closed by itself.
        test_support::spin_for(100ms);
        QVERIFY(window.isVisible());
        QVERIFY(!window.is_shutdown_complete());
        // No further close() is made here: the window has to close itself once the steps are done.
        QTRY_VERIFY(!window.isVisible());
        QCOMPARE(finished.size(), 1);
        QVERIFY(window.is_shutdown_complete());
        QCOMPARE(failing_calls, 1);
        QCOMPARE(slow_calls, 1);
        QCOMPARE(after_calls, 1);  // the failing step did not stop the others
        QVERIFY(recorder.boxes.isEmpty());
    }

    // The window builds the listener (its thread runs at once, the listener itself stays stopped) and
    // shuts it down on close: recorded as disabled, its loop ended, its state shown in the hint.
    void closing_shuts_the_listener_down() {
        test_support::TempRoot root;
        KeyDir keys;
        save_api_credentials(QStringLiteral("1"), QStringLiteral("h"));
        BoxRecorder recorder;
        MainWindow window;
        QVERIFY(window.listener_service);
        QVERIFY(!window.listener_service->running());
        QTRY_VERIFY(window.listener_service->listener_thread()->isRunning());
        ListenerConfig config;
        config.listener_session = QStringLiteral("listener_main");
        // Stored as enabled so that finding it disabled after the close can only be the work of
        // the shutdown.
        config.enabled = true;
        window.storage->save_listener_config(config);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QVERIFY(!window.close());
        // Allows 10 seconds instead of the default 5, since the shutdown also has to stop the
        // listener on its own thread.
        QTRY_VERIFY_WITH_TIMEOUT(window.is_shutdown_complete(), 10000);
        QVERIFY(!window.storage->get_listener_config()->enabled);
        QCOMPARE(window.listener_service->last_status().value(QStringLiteral("message")).toString(),
                 QStringLiteral("监听已停止"));
        // Polled separately, because the thread may end slightly after the window reports its
        // shutdown complete.
        QTRY_VERIFY(window.listener_service->listener_thread()->isFinished());
    }

    void the_configuration_page_holds_one_tab_at_a_time() {
        test_support::TempRoot root;
        KeyDir keys;
        ConfigToolsPage page(nullptr);
        QCOMPARE(page.update_btn->text(), QStringLiteral("检查更新  当前 V1.2.4"));
        QSignalSpy update_requests(&page, &ConfigToolsPage::check_update_requested);
        QTest::mouseClick(page.update_btn, Qt::LeftButton);
        QCOMPARE(update_requests.size(), 1);

        QCOMPARE(page.menu->count(), page.pages.size());
        QCOMPARE(page.page_holder->count(), 1);
        QPointer<QWidget> tab = page.pages.value(0);
        // An index outside the menu empties the holder; the tab is kept, not destroyed.
        page.switch_page(-1);
        QCOMPARE(page.page_holder->count(), 0);
        QVERIFY(tab);
        QVERIFY(!tab->parent());
        page.switch_page(page.pages.size());
        QCOMPARE(page.page_holder->count(), 0);
        page.menu->setCurrentRow(-1);
        page.menu->setCurrentRow(0);
        QCOMPARE(page.page_holder->count(), 1);
        QCOMPARE(page.page_holder->itemAt(0)->widget(), tab.data());
        // Inside the tool card, in the holder that scrolls a tab taller than the window.
        QVERIFY(page.isAncestorOf(tab));
        QVERIFY(qobject_cast<QScrollArea *>(tab->parentWidget()->parentWidget()->parentWidget()));
    }

    void an_unusable_database_stops_the_start() {
        test_support::TempRoot root;
        KeyDir keys;
        // A folder where the database file should be: it can be neither created nor opened.
        QVERIFY(QDir().mkpath(root.file("data/workbench.db")));
        BoxRecorder recorder;
        MainWindow window;
        // A failed start is reported through start_error() and leaves a window without storage or
        // pages, so code that runs after construction must not assume that these pointers are set.
        QVERIFY(!window.start_error().isEmpty());
        QVERIFY(!window.storage);
        QVERIFY(!window.stack);
        // Longer than the 100 ms start-up step. No credentials are saved, so a start-up step that
        // still ran would show the first-use box and the recorder would catch it.
        test_support::spin_for(150ms);  // no start-up step may run on a window that did not start
        QVERIFY(recorder.boxes.isEmpty());
    }
};

// Supplies main() with a QApplication, which widgets need. The moc file is included below because
// a Q_OBJECT class defined in a source file needs its generated code in the same translation unit.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
