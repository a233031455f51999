// The bundled demo world: the session files the sandbox writes at start become the program's
// accounts, and a workbench account connects to the simulated network.

#include "session_fixture.h"
#include "support/coro_harness.h"
#include "telegram/sim/sandbox.h"

#include <QtTest>

using namespace test_support;

class TestSandboxAccounts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void demo_world_accounts_are_listed_from_the_session_folders() {
        TempRoot root;
        ScopedKeyDir keys(root.file(QStringLiteral("keys")));
        const QString world =
            qEnvironmentVariable("TESSALINE_SOURCE_DIR") + QStringLiteral("/data/sandbox/demo_world.json");
        const auto installed = tg::sim::sandbox::install(world);
        QVERIFY2(installed.active, qPrintable(installed.error));
        QVERIFY(!installed.written_sessions.isEmpty());

        Storage storage(database_path());
        ProxyService proxies(storage, {});
        SessionManager manager(storage, proxies);
        const QList<AccountRecord> accounts = manager.list_all_accounts();

        // Every written session file is an account of the folder it lies in, under its relative name.
        QCOMPARE(accounts.size(), installed.written_sessions.size());
        QStringList expected;
        for (const QString &path : installed.written_sessions) {
            const bool listener = QFileInfo(path).absoluteFilePath().startsWith(
                QDir(listener_sessions_dir()).absolutePath() + QLatin1Char('/'));
            const QDir folder(listener ? listener_sessions_dir() : sessions_dir());
            QString name = folder.relativeFilePath(path);
            name.chop(QStringLiteral(".session").size());
            expected << name + (listener ? QStringLiteral("@listener") : QStringLiteral("@workbench"));
        }
        QStringList listed;
        for (const AccountRecord &account : accounts)
            listed << account.session_name + QLatin1Char('@') + account.account_type;
        expected.sort();
        listed.sort();
        QCOMPARE(listed, expected);
        QVERIFY(listed.contains(QStringLiteral("team1/haoran@workbench")));
        QVERIFY(listed.contains(QStringLiteral("listener_main@listener")));

        // The account connects to the simulated network and its profile reaches the record.
        ClientPtr client = await_task(manager.ensure_workbench_client(QStringLiteral("team1/haoran")));
        QVERIFY(client->is_connected());
        QCOMPARE(storage.get_session_account(QStringLiteral("team1/haoran"))->user_id,
                 QStringLiteral("7100000003"));
        await_task(manager.disconnect_workbench());
        tg::set_default_backend_factory({});
    }
};

QTEST_GUILESS_MAIN(TestSandboxAccounts)
#include "test_sandbox_accounts.moc"
