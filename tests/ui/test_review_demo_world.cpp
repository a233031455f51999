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

// Compared with the review item's username as it stands, so the @ belongs to it.
const QString CUSTOMER = QStringLiteral("@mia_chen_sg");

// Session name -> user id of the world's workbench accounts.
QHash<QString, qint64> workbench_users(const QString &world_path) {
    // A file that can't be opened or parsed gives an empty hash, which the caller must check.
    QFile file(world_path);
    QHash<QString, qint64> users;
    if (!file.open(QIODevice::ReadOnly))
        return users;
    const QJsonArray accounts = QJsonDocument::fromJson(file.readAll()).object().value("accounts").toArray();
    for (const QJsonValue &value : accounts) {
        const QJsonObject account = value.toObject();
        // JSON numbers are read as doubles, which hold integers exactly up to 2^53, before the
        // cast to qint64.
        if (account.value("type").toString() == QLatin1String("workbench"))
            users.insert(account.value("session").toString(), qint64(account.value("user").toDouble()));
    }
    return users;
}

// The accounts that wrote `text` to `customer_id`, in order.
QList<qint64> senders_of(const QString &text, qint64 customer_id) {
    QList<qint64> senders;
    // Needs an installed sandbox world. The log holds requests and not deliveries, so an account
    // whose send was refused is listed too.
    for (const tg::sim::SimRequestRecord &r : tg::sim::sandbox::active_world()->requests()) {
        if (r.method == QLatin1String("messages.sendMessage") &&
            r.request.get_object("peer").get_long("user_id") == customer_id &&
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
            QVERIFY(spin_until([&] { return page->ui().template_combo->count() == 1; }, 10s));
            QCOMPARE(page->selected_template_id(), template_id);

            // 1. The listener starts; its captures reach the panel.
            const Outcome started = await_task(listener.start(), 60s);
            QVERIFY2(started.ok, qPrintable(started.message));
            ReviewListModel *model = page->review_controller()->model();
            auto row_of = [&](const QString &target) {
                for (int row = 0; row < model->rowCount(); ++row)
                    if (model->items().at(row).username == target)
                        return row;
                return -1;
            };
            QVERIFY2(spin_until([&] { return row_of(CUSTOMER) >= 0; }, 30s), qPrintable(page->ui().review_hint->text()));
            QVERIFY(page->ui().review_hint->text().startsWith(QStringLiteral("当前第 1 轮 · 共 ")));

            // 2. ✅ on one row after another until one is sent. The world's first accounts are
            //    banned or limited, which nothing shows before they try: each such approval fails
            //    after two accounts, and SpamBot's verdicts take them out of the sending order.
            std::optional<ReviewItem> done;
            QStringList order;
            for (int approval = 0; approval < 5 && !done; ++approval) {
                QVERIFY(spin_until([&] { return page->runner().is_idle(); }, 60s));
                order = page->review_sender()->_ordered_sendable_sessions();
                QVERIFY(!order.isEmpty());
                int row = -1;
                for (int r = 0; r < model->rowCount() && row < 0; ++r)
                    if (model->index(r).data(ReviewListModel::HasActionsRole).toBool())
                        row = r;
                QVERIFY(row >= 0);
                const qint64 item_id = model->items().at(row).id;
                page->ui().review_list->scrollTo(model->index(row));
                QTest::mouseClick(page->ui().review_list->viewport(), Qt::LeftButton, {},
                                  page->ui().review_list->approve_rect(row).center());
                QVERIFY(spin_until(
                    [&] {
                        const QString status = storage->get_review_item(item_id)->status;
                        return status == QLatin1String("sent_waiting") || status == QLatin1String("failed");
                    },
                    120s));
                const ReviewItem item = *storage->get_review_item(item_id);
                if (item.status == QLatin1String("sent_waiting"))
                    done = item;
            }
            QVERIFY(done);

            // 3. Sent once, from the first account of the sending order, or from the next one when
            //    Telegram refused the first.
            const qint64 sender_user = user_of.value(done->assigned_session);
            qint64 customer_id = 0;
            int delivered = 0;
            for (const tg::sim::SimRequestRecord &r : tg::sim::sandbox::active_world()->requests()) {
                if (r.method == QLatin1String("messages.sendMessage") && r.account == sender_user &&
                    r.request.get_string("message") == text) {
                    customer_id = r.request.get_object("peer").get_long("user_id");
                    ++delivered;
                }
            }
            QCOMPARE(delivered, 1);
            QVERIFY(done->assigned_session == order.value(0) || done->assigned_session == order.value(1));
            // The first was tried: Telegram refused its send, or (a banned account) already its
            // connection.
            if (done->assigned_session != order.value(0)) {
                const qint64 first = user_of.value(order.value(0));
                bool tried = senders_of(text, customer_id).contains(first);
                for (const tg::sim::SimRequestRecord &r : tg::sim::sandbox::active_world()->requests())
                    tried = tried || r.account == first;
                QVERIFY(tried);
            }

            // 4. In that account's chat, once, also after the refreshes that follow a send.
            const QString key = QStringLiteral("User:%1").arg(customer_id);
            auto shown = [&] {
                int count = 0;
                for (const MessageRow &message : page->message_service()->memory_history(done->assigned_session, key))
                    count += message.out && message.text == text ? 1 : 0;
                return count;
            };
            QVERIFY(spin_until([&] { return shown() == 1; }, 10s));
            spin_for(2500ms);
            QCOMPARE(shown(), 1);
            QCOMPARE(page->cached_dialogs(done->assigned_session).first().peer_id, customer_id);

            page->stop_all_operations();
            await_task(page->stop_db_writer());
            page.reset();
            await_task(listener.shutdown(), 30s);
        }
        tg::set_default_backend_factory({});
    }
};

// The application object must exist before any widget is created. qExec's result, nonzero on
// failure, becomes the exit code.
int main(int argc, char **argv) {
    QApplication app(argc, argv);
    TestReviewDemoWorld test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_review_demo_world.moc"
