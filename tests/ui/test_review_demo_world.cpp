// The whole review pipeline on the bundled demo world, as the operator goes through it: the
// listener starts and captures the source bot's leads, they appear in the workbench's review panel,
// a click on ✅ sends the chosen template from the next sendable account of the matrix, and the
// message shows in that account's chat.
#include "accounts/proxy_service.h"
#include "accounts/session_manager.h"
#include "core/event_bus.h"
#include "core/paths.h"
#include "listener/listener_service.h"
#include "services/message_service.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/key_dir.h"
#include "support/temp_root.h"
#include "telegram/backend.h"
#include "telegram/sim/sandbox.h"
#include "telegram/sim/sim_world.h"
#include "ui/workbench/review_list_model.h"
#include "ui/workbench/review_list_view.h"
#include "ui/workbench/review_panel_controller.h"
#include "ui/workbench/workbench_page.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QtTest>

using namespace test_support;
using namespace std::chrono_literals;

namespace {

const QString CUSTOMER = QStringLiteral("@mia_chen_sg");
constexpr qint64 CUSTOMER_ID = 7200000006;

// Session name -> user id of the world's workbench accounts.
QHash<QString, qint64> workbench_users(const QString &world_path) {
    QFile file(world_path);
    QHash<QString, qint64> users;
    if (!file.open(QIODevice::ReadOnly))
        return users;
    const QJsonArray accounts = QJsonDocument::fromJson(file.readAll()).object().value("accounts").toArray();
    for (const QJsonValue &value : accounts) {
        const QJsonObject account = value.toObject();
        if (account.value("type").toString() == QLatin1String("workbench"))
            users.insert(account.value("session").toString(), qint64(account.value("user").toDouble()));
    }
    return users;
}

// The accounts that wrote `text` to the customer, in order.
QList<qint64> senders_of(const QString &text) {
    QList<qint64> senders;
    for (const tg::sim::SimRequestRecord &r : tg::sim::sandbox::active_world()->requests()) {
        if (r.method == QLatin1String("messages.sendMessage") &&
            r.request.get_object("peer").get_long("user_id") == CUSTOMER_ID &&
            r.request.get_string("message") == text)
            senders.append(r.account);
    }
    return senders;
}

}  // namespace

class TestReviewDemoWorld : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void capture_review_approve_and_see_it_in_the_chat() {
        TempRoot root;
        KeyDir keys;
        const QString world = QDir(qEnvironmentVariable("TESSALINE_SOURCE_DIR"))
                                  .filePath(QStringLiteral("data/sandbox/demo_world.json"));
        const tg::sim::sandbox::InstallResult installed = tg::sim::sandbox::install(world);
        QVERIFY2(installed.error.isEmpty(), qPrintable(installed.error));
        const QHash<QString, qint64> user_of = workbench_users(world);
        QVERIFY(!user_of.isEmpty());
        const QString text = QStringLiteral("您好，看到您在群里的询盘，方便聊聊吗？");
        {
            auto storage = std::make_shared<Storage>(database_path());
            ProxyService proxies(*storage, {});
            SessionManager manager(*storage, proxies);
            ListenerConfig config;
            config.listener_session = QStringLiteral("listener_main");
            storage->save_listener_config(config);
            TemplateRecord greeting;
            greeting.name = QStringLiteral("询盘问候");
            greeting.content = text;
            const qint64 template_id = storage->save_template(0, greeting);
            ListenerService listener(*storage, manager);
            AppEventBus bus;
            auto page = std::make_unique<WorkbenchPage>(storage, &manager, [] { return QList<ProxyRow>{}; },
                                                        &listener, &bus);
            page->resize(1500, 850);
            page->show();
            QVERIFY(QTest::qWaitForWindowExposed(page.get()));
            QVERIFY(spin_until([&] { return page->template_combo->count() == 1; }, 10s));
            QCOMPARE(page->selected_template_id(), template_id);

            // 1. The listener starts; its captures reach the panel.
            const Outcome started = await_task(listener.start(), 60s);
            QVERIFY2(started.ok, qPrintable(started.message));
            ReviewListModel *model = page->review_controller->model();
            auto row_of_customer = [&] {
                for (int row = 0; row < model->rowCount(); ++row)
                    if (model->items().at(row).username == CUSTOMER)
                        return row;
                return -1;
            };
            QVERIFY2(spin_until([&] { return row_of_customer() >= 0; }, 30s),
                     qPrintable(page->review_hint->text()));
            QVERIFY(page->review_hint->text().startsWith(QStringLiteral("当前第 1 轮 · 共 ")));

            // 2. ✅ on the customer's row.
            QVERIFY(spin_until([&] { return page->_task_refs.empty(); }, 60s));
            const QStringList sendable = page->review_sender->_ordered_sendable_sessions();
            QVERIFY(!sendable.isEmpty());
            const int row = row_of_customer();
            const qint64 item_id = model->items().at(row).id;
            page->review_list->scrollTo(model->index(row));
            QTest::mouseClick(page->review_list->viewport(), Qt::LeftButton, {},
                              page->review_list->approve_rect(row).center());
            QVERIFY(spin_until([&] { return storage->get_review_item(item_id)->status == "sent_waiting"; }, 60s));

            // 3. Sent once, from the first sendable account of the matrix, or from the next one
            //    when Telegram refused the first.
            const ReviewItem item = *storage->get_review_item(item_id);
            const QList<qint64> senders = senders_of(text);
            QCOMPARE(senders.size() >= 1 && senders.size() <= 2, true);
            QCOMPARE(senders.last(), user_of.value(item.assigned_session));
            QCOMPARE(senders.first(), user_of.value(sendable.first()));
            if (senders.size() == 2)
                QCOMPARE(item.assigned_session, sendable.at(1));

            // 4. In that account's chat, once, also after the refreshes that follow a send.
            const QString key = QStringLiteral("User:%1").arg(CUSTOMER_ID);
            auto shown = [&] {
                int count = 0;
                for (const MessageRow &message : page->message_service->memory_history(item.assigned_session, key))
                    count += message.out && message.text == text ? 1 : 0;
                return count;
            };
            QVERIFY(spin_until([&] { return shown() == 1; }, 10s));
            spin_for(2500ms);
            QCOMPARE(shown(), 1);
            QCOMPARE(page->cached_dialogs(item.assigned_session).first().peer_id, CUSTOMER_ID);

            page->stop_all_operations();
            await_task(page->stop_db_writer());
            page.reset();
            await_task(listener.shutdown(), 30s);
        }
        tg::set_default_backend_factory({});
    }
};

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    TestReviewDemoWorld test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_review_demo_world.moc"
