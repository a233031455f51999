// Several data centres over the wire: two local MTProto servers on their own loopback ports in
// front of one world, sharing a DC table. A number homed on the other one moves the session there
// (a key made there, the session file's row rewritten, the call repeated), and a restart from that
// file goes straight to the new home.
#include "mtproto_wire_fixture.h"
#include "support/coro_harness.h"
#include "support/telegram_failure.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::mtproto;
using namespace std::chrono_literals;

// Each test seeds a session file with DC 2 as its home, plants a 303 refusal at the DC 2 server,
// then runs a real client against both servers. What the client did is read from outside: the
// servers count calls, connections and finished handshakes, and home_of reads back the row in the
// session file. The client closes its session store before that row is read. TwoDcs is built
// afresh in each test, so the counters start from nothing.
class TestMtprotoDcs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { qputenv("TESSALINE_LOOPBACK_ONLY", "1"); }

    // The digit that ends the error names the data centre to move to. The two sendCode rows move
    // the session before a code exists; the signIn row moves it between the two steps, so the hash
    // obtained at DC 2 has to be accepted at DC 4, which works because both servers share one
    // world.
    void login_on_a_number_homed_elsewhere_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("error");
        QTest::newRow("PHONE_MIGRATE on the code request") << "auth.sendCode" << "PHONE_MIGRATE_4";
        QTest::newRow("NETWORK_MIGRATE on the code request") << "auth.sendCode" << "NETWORK_MIGRATE_4";
        QTest::newRow("USER_MIGRATE on sign-in") << "auth.signIn" << "USER_MIGRATE_4";
    }
    void login_on_a_number_homed_elsewhere() {
        QFETCH(QString, method);
        QFETCH(QString, error);
        TwoDcs dcs;
        const qint64 carol = dcs.wire.sim.user(QStringLiteral("Carol"));
        const QString phone = QStringLiteral("+") + dcs.wire.sim.phone_of(carol);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("carol"));
        // No key is given here, so the first connect has to make one at DC 2. That is the single
        // handshake counted there later.
        write_home(path, 2, dcs.wire.server->port());
        ServerFault migrate;
        migrate.kind = ServerFault::Kind::RpcError;
        migrate.method = method;
        migrate.error_code = 303;
        migrate.error_message = error;
        // The fault is planted at DC 2 only, so the repeated call meets no refusal at DC 4.
        dcs.wire.server->add_fault(migrate);
        {
            // The inner scope ends this client before a second one opens the same session file.
            TelegramClient client(dcs.settings(path));
            await_task(client.connect());
            const QString hash = await_task(client.send_code(phone));
            // The code is looked up only after send_code has finished, since that call is what
            // makes the world issue one.
            const TlObject me = await_task(client.sign_in_code(phone, dcs.wire.sim->last_login_code(phone), hash));
            QCOMPARE(me.get_long("id"), carol);
            QCOMPARE(client.dc_config()->this_dc, 4);
            await_task(client.disconnect());
            client.close_session_store();
        }
        // The call went once to each: refused at DC 2, run at DC 4.
        QCOMPARE(dcs.wire.server->received(method), 1);
        // In the signIn row the counted method is auth.signIn alone; the code request before it
        // ran at DC 2 without a refusal.
        QCOMPARE(dcs.dc4->received(method), 1);
        QCOMPARE(dcs.wire.server->handshakes_completed(), 1);
        QCOMPARE(dcs.dc4->handshakes_completed(), 1);
        // The session file's one row names the new home and the key made there.
        const SessionDc home = home_of(path);
        // this_dc above showed the move in memory; from here on the checks are on what was written
        // to disk, which is all a restart has to go by.
        QCOMPARE(home.dc_id, 4);
        QCOMPARE(home.port, int(dcs.dc4->port()));
        QCOMPARE(home.auth_key.size(), 256);

        // A restart from that file goes straight to DC 4, signed in, without a new key.
        const int accepted_at_2 = dcs.wire.server->connections_accepted();
        TelegramClient again(dcs.settings(path));
        await_task(again.connect());
        QCOMPARE(await_task(again.get_me())->get_long("id"), carol);
        QCOMPARE(dcs.dc4->handshakes_completed(), 1);
        // Compared with the count taken just before the restart, not with zero, because the first
        // client did connect to DC 2.
        QCOMPARE(dcs.wire.server->connections_accepted(), accepted_at_2);
    }

    // Both calls are refused at DC 2 while the other is under way, so two moves to the same place
    // are asked for at once. They have to share one move: a second handshake would leave two keys
    // competing for the one row in the file.
    void two_calls_sent_away_together_make_one_key_there() {
        TwoDcs dcs;
        const qint64 carol = dcs.wire.sim.user(QStringLiteral("Carol"));
        const qint64 dave = dcs.wire.sim.user(QStringLiteral("Dave"));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fresh"));
        write_home(path, 2, dcs.wire.server->port());
        ServerFault migrate;
        migrate.kind = ServerFault::Kind::RpcError;
        migrate.method = QStringLiteral("auth.sendCode");
        migrate.error_code = 303;
        migrate.error_message = QStringLiteral("PHONE_MIGRATE_4");
        dcs.wire.server->add_fault(migrate);
        // A fault is used up by one call, so two calls need two of them.
        dcs.wire.server->add_fault(migrate);
        TelegramClient client(dcs.settings(path));
        await_task(client.connect());
        // A wait of 0ms starts the call without waiting for its end, which lets the second one set
        // out before the first is answered.
        auto first = run_task(client.send_code(QStringLiteral("+") + dcs.wire.sim.phone_of(carol)), 0ms);
        auto second = run_task(client.send_code(QStringLiteral("+") + dcs.wire.sim.phone_of(dave)), 0ms);
        QVERIFY(spin_until([&] { return first->finished && second->finished; }, 20s));
        // Reported before the counters are compared, so a failed call shows its own error text and
        // not just a wrong number.
        if (first->error || second->error)
            QFAIL(qPrintable(error_text_of(first->error ? first->error : second->error)));
        // Two arrivals at DC 2 show that each call was really refused there; had the second waited
        // for the first one's move, the count would be 1.
        QCOMPARE(dcs.wire.server->received(QStringLiteral("auth.sendCode")), 2);
        // Both went on to DC 4 with the one key made there.
        QCOMPARE(dcs.dc4->handshakes_completed(), 1);
        client.close_session_store();
        QCOMPARE(home_of(path).dc_id, 4);
    }

    // A key already authorised for Alice would be lost by moving home, so PHONE_MIGRATE is acted
    // on only before sign-in. Afterwards the error goes to the caller as it came and the session
    // stays put.
    void a_signed_in_session_is_not_moved_by_a_phone_migration() {
        TwoDcs dcs;
        const qint64 alice = dcs.wire.sim.user(QStringLiteral("Alice"));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("alice"));
        write_home(path, 2, dcs.wire.server->port(), dcs.wire.server->authorize(alice));
        TelegramClient client(dcs.settings(path));
        await_task(client.connect());
        // Confirms the client is signed in before the fault is planted, as the rest of the test
        // depends on it.
        QCOMPARE(await_task(client.get_me())->get_long("id"), alice);
        ServerFault migrate;
        migrate.kind = ServerFault::Kind::RpcError;
        migrate.method = QStringLiteral("users.getFullUser");
        migrate.error_code = 303;
        migrate.error_message = QStringLiteral("PHONE_MIGRATE_4");
        dcs.wire.server->add_fault(migrate);
        auto call = run_task(client.get_full_user(PeerRef::user(alice)), 20s);
        QVERIFY(call->error);
        QCOMPARE(error_name_of(call->error), QStringLiteral("PHONE_MIGRATE_4"));
        // Not even a connection was opened to DC 4, so the move was not begun and then dropped.
        QCOMPARE(dcs.dc4->connections_accepted(), 0);
        client.close_session_store();
        QCOMPARE(home_of(path).dc_id, 2);
    }

    // The refusal points at DC 5, for which the client has no address. The call must end with an
    // error that names the number, and the stored home must stay as it was.
    void a_data_centre_missing_from_the_table_fails_the_call() {
        TwoDcs dcs;
        const qint64 carol = dcs.wire.sim.user(QStringLiteral("Carol"));
        const QString phone = QStringLiteral("+") + dcs.wire.sim.phone_of(carol);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("carol"));
        write_home(path, 2, dcs.wire.server->port());
        ServerFault migrate;
        migrate.kind = ServerFault::Kind::RpcError;
        migrate.method = QStringLiteral("auth.sendCode");
        migrate.error_code = 303;
        migrate.error_message = QStringLiteral("PHONE_MIGRATE_5");
        dcs.wire.server->add_fault(migrate);
        TelegramClient client(dcs.settings(path));
        await_task(client.connect());
        auto call = run_task(client.send_code(phone), 20s);
        QVERIFY(call->error);
        // The server only sent PHONE_MIGRATE_5, so the words looked for here come from the
        // client's own error.
        QVERIFY2(error_text_of(call->error).contains(QStringLiteral("data centre 5")), qPrintable(error_text_of(call->error)));
        client.close_session_store();
        // The row is rewritten only for a move that succeeds; otherwise the next start would head
        // for a data centre it cannot reach.
        QCOMPARE(home_of(path).dc_id, 2);
    }
};

QTEST_GUILESS_MAIN(TestMtprotoDcs)
#include "test_mtproto_dcs.moc"
