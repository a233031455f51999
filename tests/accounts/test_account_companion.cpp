// The seller's "name.json" beside a session: its device profile is what every connection of the
// account sends, its API credentials are that account's alone, its proxy binds when none is bound,
// its two-step password fills the login's password step; its secrets end up protected, never logged.

#include "accounts/account_companion.h"
#include "core/credential_protection.h"
#include "session_fixture.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"
#include "support/session_forms.h"
#include "telegram/mtproto/mtproto_backend.h"
#include "telegram/mtproto_server/mtproto_server.h"
#include "telegram/session/dc_addresses.h"
#include "telegram/sim/sim_world.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace test_support;
using namespace std::chrono_literals;

namespace {

void write_json(const QString &path, const QByteArray &json) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json);
}

QJsonObject read_json(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

}  // namespace

class TestAccountCompanion : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void every_connection_sends_the_accounts_own_device_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("seller's keys") << QByteArray(
            "{\"app_id\": 2040, \"app_hash\": \"b18441a1ff607e10a989891a5462e627\", \"device\": \"Redmi Note "
            "8\", \"sdk\": \"Android 10\", \"app_version\": \"8.4.1\", \"lang_pack\": \"ru\", "
            "\"system_lang_pack\": \"ru-RU\", \"twoFA\": \"p4ss\"}");
        QTest::newRow("initConnection's keys") << QByteArray(
            "{\"api_id\": \"2040\", \"api_hash\": \"b18441a1ff607e10a989891a5462e627\", \"device_model\": "
            "\"Redmi Note 8\", \"system_version\": \"Android 10\", \"app_version\": \"8.4.1\", "
            "\"lang_code\": \"ru\", \"system_lang_code\": \"ru-RU\", \"password\": \"p4ss\"}");
    }
    void every_connection_sends_the_accounts_own_device() {
        QFETCH(QByteArray, json);
        SessionFixture f;
        // Over the wire, so the initConnection that reaches the server is the one checked.
        tg::mtproto::MtprotoServer server(f.sim.world(), tg::system_clock());
        QVERIFY(server.listen());
        tg::mtproto::MtprotoSettings wire;
        wire.trust_telegram_keys = false;
        wire.extra_keys = {server.key().public_key()};
        tg::BackendEndpoint local;
        local.server_address = QStringLiteral("127.0.0.1");
        local.port = server.port();
        wire.endpoint_override = local;
        tg::set_default_backend_factory(tg::mtproto::mtproto_backend_factory(wire));

        const qint64 seller = f.sim.user(QStringLiteral("Seller"));
        const qint64 own = f.sim.user(QStringLiteral("Own"));
        for (const auto &[user, name] :
             {std::pair{seller, QStringLiteral("bought")}, std::pair{own, QStringLiteral("own")}}) {
            server.authorize(user);
            f.sim.settings(user, QDir(sessions_dir()).filePath(name));
        }
        // The sessions name the simulated data centre; the transport sends every one to the server.
        write_json(QDir(sessions_dir()).filePath(QStringLiteral("bought.json")), json);
        LogCapture logs;
        SessionManager &m = f.start();

        for (int round = 0; round < 2; ++round) {
            await_task(m.ensure_workbench_client(QStringLiteral("bought")), 20s);
            await_task(m.detach_workbench_session(QStringLiteral("bought")));
        }
        await_task(m.ensure_workbench_client(QStringLiteral("own")), 20s);
        // Closed before the server and the folder go, so no late session write recreates them.
        await_task(m.detach_workbench_session(QStringLiteral("own")));

        const QList<TlObject> inits = server.connection_inits();
        QVERIFY(inits.size() >= 3);
        const tg::DeviceProfile defaults = tg::DeviceProfile::defaults();
        int bought = 0;
        for (const TlObject &init : inits) {
            if (init.get_int("api_id") == 12345) {
                // The account without a companion: this machine, the global credentials.
                QCOMPARE(init.get_string("device_model"), defaults.device_model);
                continue;
            }
            ++bought;
            QCOMPARE(init.get_int("api_id"), 2040);
            QCOMPARE(init.get_string("device_model"), QStringLiteral("Redmi Note 8"));
            QCOMPARE(init.get_string("system_version"), QStringLiteral("Android 10"));
            QCOMPARE(init.get_string("app_version"), QStringLiteral("8.4.1"));
            QCOMPARE(init.get_string("lang_code"), QStringLiteral("ru"));
            QCOMPARE(init.get_string("system_lang_code"), QStringLiteral("ru-RU"));
        }
        QVERIFY2(bought >= 2, "both connections of the bought account");
        QVERIFY(bought < inits.size());

        // Its secrets are protected in the file now, read back the same, and never logged.
        const QJsonObject stored = read_json(QDir(sessions_dir()).filePath(QStringLiteral("bought.json")));
        const QString hash_key = stored.contains(QStringLiteral("app_hash")) ? QStringLiteral("app_hash")
                                                                             : QStringLiteral("api_hash");
        const QString password_key =
            stored.contains(QStringLiteral("twoFA")) ? QStringLiteral("twoFA") : QStringLiteral("password");
        QVERIFY(is_protected_credential(stored.value(hash_key).toString()));
        QVERIFY(is_protected_credential(stored.value(password_key).toString()));
        QCOMPARE(reveal_credential(stored.value(hash_key).toString()),
                 QStringLiteral("b18441a1ff607e10a989891a5462e627"));
        QVERIFY(!QString::fromUtf8(QJsonDocument(stored).toJson()).contains(QStringLiteral("p4ss")));
        for (const LogRecord &record : logs.records()) {
            QVERIFY(!record.message.contains(QStringLiteral("b18441a1ff607e10")));
            QVERIFY(!record.message.contains(QStringLiteral("p4ss")));
        }
    }

    void the_proxy_line_binds_when_none_is_bound_data() {
        QTest::addColumn<QByteArray>("proxy");
        QTest::newRow("line") << QByteArray("\"socks5://seller:pw@10.1.2.3:1080\"");
        QTest::newRow("array") << QByteArray("[2, \"10.1.2.3\", 1080, true, \"seller\", \"pw\"]");
        QTest::newRow("object") << QByteArray(
            "{\"host\": \"10.1.2.3\", \"port\": 1080, \"username\": \"seller\", \"password\": \"pw\"}");
    }
    void the_proxy_line_binds_when_none_is_bound() {
        QFETCH(QByteArray, proxy);
        SessionFixture f;
        SessionFixture::bare_session(QStringLiteral("fresh"));
        SessionFixture::bare_session(QStringLiteral("bound"));
        write_json(QDir(sessions_dir()).filePath(QStringLiteral("fresh.json")), "{\"proxy\": " + proxy + "}");
        write_json(QDir(sessions_dir()).filePath(QStringLiteral("bound.json")), "{\"proxy\": " + proxy + "}");
        SessionManager &m = f.start();
        ProxyRow mine = f.proxies.parse_line(QStringLiteral("10.9.9.9:1081"));
        f.storage.add_proxy(mine);
        AccountRecord bound = *f.storage.get_session_account(QStringLiteral("bound"));
        bound.proxy_id = mine.id;
        f.storage.upsert_session_account(bound);

        for (const QString &name :
             {QStringLiteral("fresh"), QStringLiteral("bound"), QStringLiteral("fresh")})
            QVERIFY(await_task(m.build_client_async(name, QStringLiteral("workbench"), true)));

        const QString fresh_proxy = f.storage.get_session_account(QStringLiteral("fresh"))->proxy_id;
        QVERIFY(!fresh_proxy.isEmpty());
        const auto description = f.proxies.proxy_for_session(QStringLiteral("fresh"));
        QVERIFY(description);
        QCOMPARE(description->host, QStringLiteral("10.1.2.3"));
        QCOMPARE(description->port, 1080);
        QCOMPARE(description->username, std::optional<QString>(QStringLiteral("seller")));
        QCOMPARE(description->password, std::optional<QString>(QStringLiteral("pw")));
        // The operator's own binding stays, and the seller's proxy is stored once.
        QCOMPARE(f.storage.get_session_account(QStringLiteral("bound"))->proxy_id, mine.id);
        QCOMPARE(f.storage.get_proxies().size(), 2);
    }

    void the_two_step_password_fills_the_login() {
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Ana"), {}, {}, QStringLiteral("8613811112222"));
        f.sim->set_password(user, QStringLiteral("from-seller"));
        write_json(QDir(sessions_dir()).filePath(QStringLiteral("ana.json")), "{\"twoFA\": \"from-seller\"}");
        SessionManager &m = f.start();
        LoginContext context = await_task(m.send_login_code(
            QStringLiteral("+8613811112222"), QStringLiteral("ana"), QStringLiteral("workbench")));
        const Outcome done = await_task(
            m.complete_login(context, QStringLiteral("12345"), QString(), QStringLiteral("ana"),
                             QStringLiteral("workbench")));
        QVERIFY2(done.ok, qPrintable(done.message));
        QCOMPARE(f.storage.get_session_account(QStringLiteral("ana"))->user_id, QString::number(user));
    }

    void export_writes_a_string_session_and_a_companion_for_another_tool() {
        SKIP_WITHOUT_PYTHON3();
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Moving"));
        f.signed_in_session(user, QStringLiteral("team/moving"));
        write_json(
            QDir(sessions_dir()).filePath(QStringLiteral("team/moving.json")),
            "{\"app_id\": 2040, \"app_hash\": \"feedbeef\", \"device\": \"PC 64bit\", \"twoFA\": \"pw2\"}");
        { tg::SessionStore empty(QDir(sessions_dir()).filePath(QStringLiteral("unsigned"))); }
        QByteArray key;
        {
            tg::SessionStore store(QDir(sessions_dir()).filePath(QStringLiteral("team/moving")));
            key = store.dc().auth_key;
        }
        SessionManager &m = f.start();
        const QString out = f.root.file(QStringLiteral("out"));
        const ExportResult result =
            await_task(m.export_accounts({QStringLiteral("team/moving"), QStringLiteral("unsigned")}, out,
                                         QStringLiteral("workbench"), true));
        QCOMPARE(result.moved, QStringList{QStringLiteral("team/moving")});
        QCOMPARE(result.failed.size(), 1);
        QCOMPARE(result.failed.first().error, QStringLiteral("账号尚未授权，无法导出字符串会话"));
        QVERIFY(QFileInfo::exists(QDir(sessions_dir()).filePath(QStringLiteral("unsigned.session"))));
        QVERIFY(!QFileInfo::exists(QDir(out).filePath(QStringLiteral("unsigned.txt"))));

        // Telethon reads the string: Telegram's address for DC 2 stands in for the sandbox's host name.
        QFile text(QDir(out).filePath(QStringLiteral("moving.txt")));
        QVERIFY(text.open(QIODevice::ReadOnly));
        QByteArray read;
        QVERIFY(session_forms(
            {QStringLiteral("telethon-string-in"), QString::fromLatin1(text.readAll().trimmed())}, &read));
        QCOMPARE(read, QByteArray("2 149.154.167.51 443 ") + key.toHex());
        const QJsonObject companion = read_json(QDir(out).filePath(QStringLiteral("moving.json")));
        QCOMPARE(companion.value(QStringLiteral("app_id")).toInt(), 2040);
        QCOMPARE(companion.value(QStringLiteral("app_hash")).toString(), QStringLiteral("feedbeef"));
        QCOMPARE(companion.value(QStringLiteral("twoFA")).toString(), QStringLiteral("pw2"));
        QCOMPARE(companion.value(QStringLiteral("device")).toString(), QStringLiteral("PC 64bit"));
        QCOMPARE(companion.value(QStringLiteral("sdk")).toString(),
                 tg::DeviceProfile::defaults().system_version);
        QVERIFY(QFileInfo::exists(QDir(out).filePath(QStringLiteral("moving.session"))));

        // And the pair comes back as the same account, which signs in.
        tg::set_known_dc_address(tg::sim::SimWorld::DC_ID,
                                 {tg::sim::SimWorld::server_address(), tg::sim::SimWorld::PORT});
        const ImportOutcome back =
            await_task(m.import_account_files(text.fileName(), QStringLiteral("workbench")));
        QCOMPARE(back.imported, QStringList{QStringLiteral("moving")});
        await_task(m.ensure_workbench_client(QStringLiteral("moving")));
        QCOMPARE(f.storage.get_session_account(QStringLiteral("moving"))->user_id, QString::number(user));
        const auto companion_back =
            AccountCompanion::read(QDir(sessions_dir()).filePath(QStringLiteral("moving.json")));
        QVERIFY(companion_back);
        QCOMPARE(companion_back->two_fa(), QStringLiteral("pw2"));
    }
};

QTEST_GUILESS_MAIN(TestAccountCompanion)
#include "test_account_companion.moc"
