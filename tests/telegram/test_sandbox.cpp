// Sandbox mode: the bundled demo world loads, its accounts' session files appear in the application
// root, and clients built without a backend of their own land in the simulated world.

#include "support/coro_harness.h"
#include "support/temp_root.h"

#include "core/config_store.h"
#include "core/paths.h"
#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"
#include "telegram/sim/sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <limits>

using namespace test_support;
using namespace tg;
using namespace tg::sim;

namespace {

QString demo_world() {
    return QDir(qEnvironmentVariable("TESSALINE_SOURCE_DIR"))
        .filePath(QStringLiteral("data/sandbox/demo_world.json"));
}

ClientSettings sandbox_settings(const QString &folder, const QString &session) {
    ClientSettings s;
    const auto [api_id, api_hash] = get_api_credentials();
    s.api_id = api_id;
    s.api_hash = api_hash;
    s.session_path = QDir(folder).filePath(session);
    return s;  // no backend of its own: the process default decides
}

}  // namespace

class TestSandbox : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void demo_world_installs_its_accounts();
    void broken_world_keeps_the_program_offline();
    void demo_world_over_the_wire();
    void demo_world_through_its_mtproto_proxy();
};

void TestSandbox::demo_world_installs_its_accounts() {
    TempRoot root;
    const sandbox::InstallResult first = sandbox::install(demo_world());
    QVERIFY2(first.error.isEmpty(), qPrintable(first.error));
    QVERIFY(first.active);
    QFile world_file(demo_world());
    QVERIFY(world_file.open(QIODevice::ReadOnly));
    const int accounts = int(QJsonDocument::fromJson(world_file.readAll())
                                 .object()
                                 .value(QStringLiteral("accounts"))
                                 .toArray()
                                 .size());
    QVERIFY(accounts >= 5);
    QCOMPARE(first.written_sessions.size(), accounts);
    QVERIFY(QFileInfo::exists(QDir(sessions_dir()).filePath(QStringLiteral("team1/haoran.session"))));
    QVERIFY(
        QFileInfo::exists(QDir(listener_sessions_dir()).filePath(QStringLiteral("listener_main.session"))));
    QVERIFY(has_api_credentials());
    sandbox::active_world()->set_latency(std::chrono::milliseconds(0));  // the demo's latency is for people

    {
        TelegramClient client(sandbox_settings(sessions_dir(), QStringLiteral("+8613811110001")));
        await_task(client.connect());
        QVERIFY(await_task(client.is_user_authorized()));
        QCOMPARE(await_task(client.get_me())->get_string("first_name"), QStringLiteral("陈"));
        const QList<Dialog> dialogs = await_task(client.get_dialogs());
        QVERIFY(dialogs.size() >= 4);
        // Telegram's order: the most recent conversation first.
        int previous = std::numeric_limits<int>::max();
        for (const Dialog &d : dialogs) {
            if (d.message.is_null())
                continue;  // a chat without messages yet sorts by when it was joined
            QVERIFY(d.message.get_int("date") <= previous);
            previous = d.message.get_int("date");
        }
        auto named = [&](const QString &name) {
            return std::find_if(dialogs.begin(), dialogs.end(),
                                [&](const Dialog &d) { return d.name == name; });
        };
        const auto zhang = named(QStringLiteral("张 伟"));
        const auto group = named(QStringLiteral("周末羽毛球群"));
        QVERIFY(zhang != dialogs.end() && group != dialogs.end());
        QVERIFY(zhang->unread_count >= 1);
        QVERIFY(group->is_group && !group->is_channel);
        // Histories carry replies and the group's pinned notice.
        const auto zhang_history = await_task(client.get_messages(PeerRef(zhang->entity), 30));
        QVERIFY(std::any_of(zhang_history.begin(), zhang_history.end(),
                            [](const TlObject &m) { return m.has("reply_to"); }));
        const auto group_history = await_task(client.get_messages(PeerRef(group->entity), 10));
        QVERIFY(std::any_of(group_history.begin(), group_history.end(),
                            [](const TlObject &m) { return m.get_bool("pinned"); }));
        await_task(client.disconnect());
    }
    {
        // The listener sits in the leads group, where the bot posts with private-chat buttons.
        TelegramClient listener(sandbox_settings(listener_sessions_dir(), QStringLiteral("listener_main")));
        await_task(listener.connect());
        const QList<Dialog> dialogs = await_task(listener.get_dialogs());
        auto leads = std::find_if(dialogs.begin(), dialogs.end(), [](const Dialog &d) {
            return d.entity.get_string("username") == QLatin1String("leads_hub_demo");
        });
        QVERIFY(leads != dialogs.end());
        QVERIFY(leads->is_group);
        const QList<TlObject> posts = await_task(listener.get_messages(PeerRef(leads->input_peer), 10));
        int with_buttons = 0;
        for (const TlObject &m : posts)
            if (m.get_object("reply_markup").is("replyInlineMarkup"))
                ++with_buttons;
        QVERIFY(with_buttons >= 3);
    }
    // A second start keeps the files it finds, and they still work.
    const sandbox::InstallResult second = sandbox::install(demo_world());
    QVERIFY(second.written_sessions.isEmpty());
    TelegramClient again(sandbox_settings(sessions_dir(), QStringLiteral("team1/haoran")));
    await_task(again.connect());
    QVERIFY(await_task(again.is_user_authorized()));

    // Logging a new session in uses the world's fixed code; this account has a two-step password.
    TelegramClient fresh(sandbox_settings(root.path(), QStringLiteral("fresh")));
    await_task(fresh.connect());
    const QString hash = await_task(fresh.send_code(QStringLiteral("+8613811110003")));
    auto step = run_task(fresh.sign_in_code(QStringLiteral("+8613811110003"), QStringLiteral("24680"), hash));
    QVERIFY(step->error);
    const TlObject me =
        await_task(fresh.sign_in_password(QStringLiteral("demo-2fa")), std::chrono::seconds(30));
    QCOMPARE(me.get_string("username"), QStringLiteral("haoran_w"));
    await_task(fresh.disconnect());
    fresh.close_session_store();

    // The next start of the program (a new world from the same file) still knows that sign-in.
    QVERIFY(sandbox::install(demo_world()).error.isEmpty());
    TelegramClient restarted(sandbox_settings(root.path(), QStringLiteral("fresh")));
    await_task(restarted.connect());
    QVERIFY(await_task(restarted.is_user_authorized()));
}

void TestSandbox::broken_world_keeps_the_program_offline() {
    TempRoot root;
    const QString path = root.file(QStringLiteral("broken.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(
        "{ \"users\": [ {\"id\": 5} ], \"messages\": [ {\"from\": 6, \"to\": \"user:5\", \"text\": \"x\"} ] "
        "}");
    file.close();
    const sandbox::InstallResult result = sandbox::install(path);
    QVERIFY(result.active);
    QVERIFY(result.error.contains(QStringLiteral("unknown user")));
    ClientSettings settings = sandbox_settings(sessions_dir(), QStringLiteral("any"));
    settings.connection_retries = 1;  // the refusal is permanent; no need to wait for retries
    TelegramClient client(settings);
    auto outcome = run_task(client.connect());
    QVERIFY(outcome->finished);
    QVERIFY(outcome->error);
    try {
        std::rethrow_exception(outcome->error);
    } catch (const std::exception &e) {
        QVERIFY(QString::fromUtf8(e.what()).contains(QStringLiteral("unknown user")));
    }
}

void TestSandbox::demo_world_over_the_wire() {
    // The same world behind a local MTProto server: the session files the sandbox writes are signed in
    // over the real transport, on 127.0.0.1 only.
    TempRoot root;
    qputenv("TESSALINE_SANDBOX_WIRE", "1");
    const sandbox::InstallResult result = sandbox::install(demo_world());
    qunsetenv("TESSALINE_SANDBOX_WIRE");
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QVERIFY(result.wire_port > 0);
    sandbox::active_world()->set_latency(std::chrono::milliseconds(0));
    TelegramClient client(sandbox_settings(sessions_dir(), QStringLiteral("+8613811110001")));
    await_task(client.connect());
    QVERIFY(await_task(client.is_user_authorized()));
    QCOMPARE(await_task(client.get_me())->get_string("first_name"), QStringLiteral("陈"));
    QVERIFY(await_task(client.get_dialogs()).size() >= 4);
    await_task(client.disconnect());
}

void TestSandbox::demo_world_through_its_mtproto_proxy() {
    // The wire sandbox opens the same server as an MTProto proxy on a second port; a client bound to
    // it with the secret reaches the world through it.
    TempRoot root;
    const QByteArray secret = "ee3f6a09e2b47c5d18a2c4e6f80b1d3f57" + QByteArray("cdn.example.com").toHex();
    qputenv("TESSALINE_SANDBOX_WIRE", "1");
    qputenv("TESSALINE_SANDBOX_MTPROXY_SECRET", secret);
    const sandbox::InstallResult result = sandbox::install(demo_world());
    qunsetenv("TESSALINE_SANDBOX_WIRE");
    qunsetenv("TESSALINE_SANDBOX_MTPROXY_SECRET");
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QVERIFY(result.mtproxy_port > 0 && result.mtproxy_port != result.wire_port);
    sandbox::active_world()->set_latency(std::chrono::milliseconds(0));
    ClientSettings settings = sandbox_settings(sessions_dir(), QStringLiteral("+8613811110001"));
    ProxySettings proxy;
    proxy.kind = ProxySettings::Kind::MtProxy;
    proxy.host = QStringLiteral("127.0.0.1");
    proxy.port = result.mtproxy_port;
    proxy.mtproxy_secret = QByteArray::fromHex(secret);
    settings.proxy = proxy;
    TelegramClient client(settings);
    await_task(client.connect());
    QVERIFY(await_task(client.is_user_authorized()));
    QVERIFY(await_task(client.get_dialogs()).size() >= 4);
    await_task(client.disconnect());
    // A wrong secret gets nowhere.
    proxy.mtproxy_secret[5] = char(proxy.mtproxy_secret[5] ^ 0x01);
    settings.proxy = proxy;
    settings.request_timeout = std::chrono::seconds(3);
    settings.retry_delay = std::chrono::milliseconds(50);
    TelegramClient refused(settings);
    bool failed = false;
    try {
        await_task(refused.connect(), std::chrono::seconds(30));
    } catch (const std::exception &) {
        failed = true;
    }
    QVERIFY(failed);
}

QTEST_GUILESS_MAIN(TestSandbox)
#include "test_sandbox.moc"
