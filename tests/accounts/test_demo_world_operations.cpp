// The bundled demo world shows the account operations: a document whose name keeps its case, two
// channels whose message 1 carries different photos, and a customer without username reachable only
// through the source bot's button after the sending account joins the source group.

#include "session_fixture.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"
#include "telegram/sim/sandbox.h"

#include <QtTest>

using namespace test_support;

class TestDemoWorldOperations : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void the_demo_world_shows_media_and_priming() {
        TempRoot root;
        ScopedKeyDir keys(root.file(QStringLiteral("keys")));
        const QString world =
            qEnvironmentVariable("TESSALINE_SOURCE_DIR") + QStringLiteral("/data/sandbox/demo_world.json");
        const auto installed = tg::sim::sandbox::install(world);
        QVERIFY2(installed.active, qPrintable(installed.error));
        const auto sim = tg::sim::sandbox::active_world();
        sim->set_latency(std::chrono::milliseconds(0));
        Storage storage(database_path());
        ProxyService proxies(storage, {});
        SessionManager manager(storage, proxies);
        const QString sender = QStringLiteral("+8613811110001");

        // Report.PDF, downloaded under its own suffix.
        ClientPtr client = await_task(manager.ensure_workbench_client(sender));
        const QList<TlObject> newest = await_task(client->get_messages(tg::PeerRef(QStringLiteral("olivia_b")), 1));
        QCOMPARE(newest.size(), 1);
        const QString report = await_task(
            manager.download_message_media(sender, tg::PeerRef(QStringLiteral("olivia_b")), newest.first().get_int("id")));
        QVERIFY2(report.endsWith(QLatin1String(".PDF")), qPrintable(report));

        // Message 1 of each sample channel: two files with different pictures.
        const QString a = await_task(manager.download_message_media(sender, tg::PeerRef(QStringLiteral("@samples_a_demo")), 1));
        const QString b = await_task(manager.download_message_media(sender, tg::PeerRef(QStringLiteral("Channel:1800000008")), 1));
        QVERIFY(!a.isEmpty() && !b.isEmpty() && a != b);
        QVERIFY(QImage(a).pixel(10, 10) != QImage(b).pixel(10, 10));

        // The post that names nobody: found through the listener, who reads the source group.
        ClientPtr listener = await_task(manager._get_runtime_client(QStringLiteral("listener_main"), QStringLiteral("listener"),
                                                                    false, false));
        const QList<TlObject> posts = await_task(listener->get_messages(tg::PeerRef(QStringLiteral("leads_hub_demo")), 30));
        int post_id = 0;
        for (const TlObject &post : posts)
            if (post.get_string("message").contains(QStringLiteral("不锈钢保温杯")))
                post_id = post.get_int("id");
        QVERIFY(post_id > 0);
        ListenerConfig config;
        config.listener_session = QStringLiteral("listener_main");
        config.source_group_link = QStringLiteral("https://t.me/leads_hub_demo");
        storage.save_listener_config(config);

        LogCapture logs;
        const bool primed = await_task(manager.prime_user_entity_from_source(
                                           sender, QStringLiteral("-1001800000001"), post_id, QStringLiteral("7200000007"),
                                           {QStringLiteral("私聊")}, true),
                                       30s);
        QVERIFY(primed);
        QCOMPARE(logs.matching(QStringLiteral("send"), QStringLiteral("发送号已加入监听报告群")).size(), 1);
        QCOMPARE(logs.matching(QStringLiteral("send"), QStringLiteral("已通过审核私聊按钮建立目标实体")).size(), 1);
        QVERIFY(sim->request_count(QStringLiteral("messages.getBotCallbackAnswer"), 7100000001) == 1);

        await_task(manager._close_runtime(QStringLiteral("listener_main")));
        await_task(manager.disconnect_workbench());
        tg::set_default_backend_factory({});
    }
};

QTEST_GUILESS_MAIN(TestDemoWorldOperations)
#include "test_demo_world_operations.moc"
