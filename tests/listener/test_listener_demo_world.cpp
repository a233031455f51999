// The bundled demo world in sandbox mode: a started listener captures the source bot's posts in the
// groups it belongs to into review items, and nothing from the broadcast channel or private chats.
#include "accounts/proxy_service.h"
#include "accounts/session_manager.h"
#include "core/paths.h"
#include "listener/listener_service.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/key_dir.h"
#include "support/temp_root.h"
#include "telegram/backend.h"
#include "telegram/sim/sandbox.h"

#include <QDir>
#include <QtTest>

using namespace test_support;
using namespace std::chrono_literals;

class TestListenerDemoWorld : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void started_listener_captures_the_demo_posts() {
        TempRoot root;
        KeyDir keys;
        const QString world = QDir(qEnvironmentVariable("TESSALINE_SOURCE_DIR"))
                                  .filePath(QStringLiteral("data/sandbox/demo_world.json"));
        const tg::sim::sandbox::InstallResult installed = tg::sim::sandbox::install(world);
        QVERIFY2(installed.error.isEmpty(), qPrintable(installed.error));
        {
            Storage storage(database_path());
            ProxyService proxies(storage, {});
            SessionManager manager(storage, proxies);
            ListenerConfig config;
            config.listener_session = QStringLiteral("listener_main");
            storage.save_listener_config(config);
            ListenerService service(storage, manager);

            const Outcome started = await_task(service.start(), 60s);
            QVERIFY2(started.ok, qPrintable(started.message));

            // Leads Hub, the VIP group and the basic group Quick Leads; never the broadcast channel.
            const QList<qint64> watched = service.watched_chat_ids();
            QVERIFY(watched.contains(-1001800000001LL));
            QVERIFY(watched.contains(-1001800000003LL));
            QVERIFY(watched.contains(-4100002LL));
            QVERIFY(!watched.contains(-1001800000005LL));

            const QList<CapturedMessage> captured = storage.get_captured_messages(500);
            QVERIFY(!captured.isEmpty());
            bool basic_group = false;
            for (const CapturedMessage &row : captured) {
                QVERIFY(row.chat_id != QStringLiteral("-1001800000005"));
                QVERIFY(row.chat_id != QStringLiteral("7300000001"));
                QVERIFY(
                    !row.text_content.contains(QStringLiteral("今日询盘汇总")));  // no private-chat button
                QCOMPARE(row.sender_id, QStringLiteral("7300000001"));
                basic_group = basic_group || row.chat_id == QStringLiteral("-4100002");
            }
            QVERIFY(basic_group);

            // "Chat privately" names the customer through its link, not the word after "Chat".
            QStringList targets;
            for (const ReviewItem &item : storage.get_review_items())
                targets.append(item.username);
            QVERIFY2(targets.contains(QStringLiteral("@mia_chen_sg")), qPrintable(targets.join(u',')));
            QVERIFY(targets.contains(QStringLiteral("@noah_wilson_buyer")));
            QVERIFY(!targets.contains(QStringLiteral("@privately")));
            // Two posts whose button reads "Contact": each customer its own, never "@Contact".
            QVERIFY(!targets.contains(QStringLiteral("@Contact"), Qt::CaseInsensitive));
            QVERIFY(targets.contains(QStringLiteral("@zhangwei_88")));
            QVERIFY(!targets.contains(QStringLiteral("@liufang_design")));
            // Olivia comes from the Leads Hub post naming her by id and by username, never from the
            // bot's private message to the listener.
            for (const ReviewItem &item : storage.get_review_items())
                if (item.username == QStringLiteral("@olivia_b"))
                    QCOMPARE(item.source_chat_id, QStringLiteral("-1001800000001"));

            await_task(service.shutdown(), 30s);
        }
        tg::set_default_backend_factory({});
    }
};

QTEST_GUILESS_MAIN(TestListenerDemoWorld)
#include "test_listener_demo_world.moc"
