// The client over the real wire: our MTProto backend against the local MTProto server on 127.0.0.1,
// with the simulated world answering behind it. Key exchange over every transport, login with a
// two-step password, history, files in parts, updates reaching two clients, and a table of the faults
// a real server plays (salts, clock and sequence notifications, new sessions, -404, drops, delays).
#include "mtproto_wire_fixture.h"
#include "support/coro_harness.h"
#include "support/sim_world_builder.h"
#include "support/telegram_failure.h"
#include "telegram/client/telegram_client.h"
#include "telegram/mtproto/mtproto_backend.h"
#include "telegram/mtproto/transport.h"
#include "telegram/mtproto_server/mtproto_server.h"
#include "telegram/session/session_store.h"
#include "telegram/sim/sim_world.h"

#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::mtproto;
using namespace tg::sim;
using namespace std::chrono_literals;

// QtTest keeps table cells as meta-type values, and these declarations make the two enums usable
// as column types in addColumn and QFETCH. They have to stand outside any namespace and ahead of
// the first use below.
Q_DECLARE_METATYPE(TransportKind)
Q_DECLARE_METATYPE(ServerFault::Kind)

namespace {

// An exception_ptr can't be read directly, so the error is thrown again and caught by type. The
// pointer must not be null, which is why callers check it first. Something not derived from
// std::exception passes through to the caller.
QString text_of(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    // No path gets here, since the rethrow always leaves the try block; the return only gives the
    // function a value at its end.
    return {};
}

// Compares the whole text, not a part of it. Tests expect exactly 1, which rules out both a lost
// message and a doubled one.
int count_text(const QList<TlObject> &messages, const QString &text) {
    int n = 0;
    for (const TlObject &m : messages)
        n += m.get_string("message") == text ? 1 : 0;
    return n;
}

}  // namespace

// Each test that talks to a server builds its own Wire, so server counters can be compared with
// exact numbers without regard to earlier tests. Calls expected to succeed go through await_task;
// where the failure itself is examined, run_task hands back an object with finished, error and
// value.
class TestMtprotoWire : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest runs this once before the first test function, so the variable is set before any
    // connection is opened. The end of refusals() depends on it.
    void initTestCase() {
        // Whatever else a test does, the transport refuses anything but loopback in this process.
        qputenv("TESSALINE_LOOPBACK_ONLY", "1");
    }

    void fresh_session_makes_its_key_and_logs_in_with_a_password_data() {
        QTest::addColumn<TransportKind>("kind");
        QTest::addColumn<bool>("obfuscated");
        QTest::newRow("intermediate") << TransportKind::Intermediate << false;
        QTest::newRow("abridged") << TransportKind::Abridged << false;
        QTest::newRow("padded intermediate") << TransportKind::PaddedIntermediate << false;
        QTest::newRow("obfuscated intermediate") << TransportKind::Intermediate << true;
        QTest::newRow("obfuscated abridged") << TransportKind::Abridged << true;
    }
    // Two clients use one session file in turn. The first starts with no key, so it has to do the
    // key exchange and the whole login; the second may rely only on what the file kept. The
    // handshake counter tells them apart: 1 after the first connect and still 1 at the end.
    void fresh_session_makes_its_key_and_logs_in_with_a_password() {
        QFETCH(TransportKind, kind);
        QFETCH(bool, obfuscated);
        Wire wire;
        const qint64 carol = wire.sim.user(QStringLiteral("Carol"));
        wire.sim->set_password(carol, QStringLiteral("correct horse"), QStringLiteral("horse"));
        const QString phone = QStringLiteral("+") + wire.sim.phone_of(carol);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("carol"));
        {
            // The inner scope destroys this client before the file is opened again below.
            auto client = wire.client(0, wire.transport(kind, obfuscated), path);
            await_task(client->connect());
            QCOMPARE(wire.server->handshakes_completed(), 1);
            // The code has to be requested first: the next line reads the login code from the
            // world and sends it along with this hash.
            const QString hash = await_task(client->send_code(phone));
            // The code is right, yet the account has a password, so this step must end in an error
            // that asks for it and not in a login.
            auto step = run_task(client->sign_in_code(phone, wire.sim->last_login_code(phone), hash));
            QCOMPARE(error_name_of(step->error), QStringLiteral("SESSION_PASSWORD_NEEDED"));
            // The wrong password goes first, on the same client, to show that a failed try leaves
            // the login open for the right one.
            auto wrong = run_task(client->sign_in_password(QStringLiteral("wrong")), 30s);
            QCOMPARE(error_name_of(wrong->error), QStringLiteral("PASSWORD_HASH_INVALID"));
            const TlObject me = await_task(client->sign_in_password(QStringLiteral("correct horse")), 30s);
            QCOMPARE(me.get_long("id"), carol);
            // Disconnect first, then close the store, so that nothing is still using the session
            // file when it is read directly.
            await_task(client->disconnect());
            client->close_session_store();
        }
        {
            // The session file keeps the key the exchange made and where it was made.
            SessionStore store(path);
            // An MTProto authorization key is 2048 bits long, which is 256 bytes.
            QCOMPARE(store.dc().auth_key.size(), 256);
            QCOMPARE(store.dc().dc_id, 2);
            store.close();
        }
        // A new client on that file is signed in at once, without a second key exchange.
        auto again = wire.client(0, wire.transport(kind, obfuscated), path);
        await_task(again->connect());
        QVERIFY(await_task(again->is_user_authorized()));
        QCOMPARE(await_task(again->get_me())->get_long("id"), carol);
        QCOMPARE(wire.server->handshakes_completed(), 1);
    }

    void history_files_and_updates_over_the_wire() {
        Wire wire;
        const qint64 alice = wire.sim.user(QStringLiteral("Alice"));
        const qint64 bob = wire.sim.user(QStringLiteral("Bob"), QStringLiteral("Wang"), QStringLiteral("bob_w"));
        wire.sim.message(bob, PeerKey::user(alice), QStringLiteral("早上好"));
        auto alice_client = wire.client(alice);
        auto bob_client = wire.client(bob);
        QList<TelegramEvent> seen_by_bob;
        // Registered before connecting, so that no pushed message can come in ahead of the
        // handler.
        bob_client->add_event_callback(EventKind::NewMessage, [&](const TelegramEvent &e) { seen_by_bob.append(e); });
        await_task(alice_client->connect());
        await_task(bob_client->connect());
        // The greeting written above gives the two a dialog with each other. Both lists are loaded
        // before the calls that name the other side by user id alone.
        await_task(alice_client->get_dialogs());
        await_task(bob_client->get_dialogs());

        // History comes back, then a new message reaches the other client as a pushed update.
        const QList<TlObject> history = await_task(alice_client->get_messages(PeerRef::user(bob), 10));
        QCOMPARE(count_text(history, QStringLiteral("早上好")), 1);
        await_task(alice_client->send_message(PeerRef::user(bob), QStringLiteral("新订单到了")));
        QVERIFY(spin_until([&] { return !seen_by_bob.isEmpty(); }, 10s));
        QCOMPARE(seen_by_bob.first().message.get_string("message"), QStringLiteral("新订单到了"));
        QCOMPARE(seen_by_bob.first().sender_id, alice);

        // A file of several parts goes up, and comes back whole on the other side (answers that
        // large travel gzip-packed).
        QTemporaryDir dir;
        // 1300 KiB doesn't divide evenly into parts of 512 KiB, Telegram's largest: 512 + 512 +
        // 276 makes the three uploads counted below, with a short last one.
        QByteArray bytes(1300 * 1024, '\0');
        // i * 31 alone would repeat every 256 bytes and hide swapped parts; i / 977 shifts the
        // pattern as it goes. At offsets 0, 524288 and 1048576 the bytes are 0, 24 and 49, so each
        // 512 KiB part starts differently.
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 31 + i / 977) & 0xff);
        const QString path = dir.filePath(QStringLiteral("report.pdf"));
        {
            // The file closes at the end of this block, which flushes the data before the upload
            // reads it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        // Drops the requests logged so far, so the count below belongs to this upload alone.
        wire.sim->clear_requests();
        const TlObject sent = await_task(alice_client->send_file(PeerRef::user(bob), path), 60s);
        QCOMPARE(wire.sim->request_count(QStringLiteral("upload.saveFilePart")), 3);
        // The text message was the first event and the file is the second, so last() below is the
        // one with the media.
        QVERIFY(spin_until([&] { return seen_by_bob.size() == 2; }, 10s));
        const QString back = await_task(bob_client->download_media(seen_by_bob.last().message, dir.filePath(QStringLiteral("back.pdf"))), 60s);
        QFile in(back);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QCOMPARE(in.readAll(), bytes);
        QVERIFY(sent.get_int("id") > 0);

        // A session signed out on the server side answers as unauthorised.
        wire.sim->revoke_sessions(alice);
        // get_me reports a signed-out session as an empty optional; await_task would not give a
        // value to test if the call had failed.
        QVERIFY(!await_task(alice_client->get_me()).has_value());
    }

    // Arrivals count the first sending too: 2 means one resend. Connections count the one already
    // open: 2 means one reconnect. A bad salt is thus 2 and 1, resent on the same connection,
    // while a drop is 2 and 2.
    void faults_the_server_plays_data() {
        QTest::addColumn<ServerFault::Kind>("kind");
        QTest::addColumn<int>("error_code");           // for a scripted rpc_error
        QTest::addColumn<QString>("error_message");
        QTest::addColumn<QString>("failure");          // empty: the call is answered; else its error text has this
        QTest::addColumn<QString>("telegram_name");    // the Telegram error the caller gets, if any
        QTest::addColumn<int>("arrivals");             // times the call reached the server
        QTest::addColumn<int>("connections");          // connections the client needed
        const QString none;
        QTest::newRow("bad server salt") << ServerFault::Kind::BadServerSalt << 0 << none << none << none << 2 << 1;
        QTest::newRow("msg_id too low (16)") << ServerFault::Kind::BadMsgTooLow << 0 << none << none << none << 2 << 1;
        QTest::newRow("msg_id too high (17)") << ServerFault::Kind::BadMsgTooHigh << 0 << none << none << none << 2 << 1;
        QTest::newRow("seq_no too low (32)") << ServerFault::Kind::BadSeqTooLow << 0 << none << none << none << 2 << 1;
        QTest::newRow("seq_no too high (33)") << ServerFault::Kind::BadSeqTooHigh << 0 << none << none << none << 2 << 1;
        QTest::newRow("new session created") << ServerFault::Kind::NewSession << 0 << none << none << none << 1 << 1;
        QTest::newRow("transport -404 mid-session") << ServerFault::Kind::Transport404 << 0 << none << none << none << 2 << 2;
        QTest::newRow("dropped with the call unanswered")
            << ServerFault::Kind::DropUnanswered << 0 << none << none << none << 2 << 2;
        // One arrival is the point here: a slow answer must not be taken for a lost one and sent
        // again.
        QTest::newRow("delayed answer") << ServerFault::Kind::DelayAnswer << 0 << none << none << none << 1 << 1;
        // Unlike codes 16, 17, 32 and 33, this one isn't repaired by sending again. It goes to the
        // caller as an error, and since it isn't an rpc_error there is no Telegram name to check.
        QTest::newRow("invalid container (64)")
            << ServerFault::Kind::BadMsgOther << 0 << none << QStringLiteral("bad_msg_notification 64") << none << 1 << 1;
        // The login is gone or the key was used twice: terminal, never sent again.
        QTest::newRow("AUTH_KEY_UNREGISTERED")
            << ServerFault::Kind::RpcError << 401 << QStringLiteral("AUTH_KEY_UNREGISTERED")
            << QStringLiteral("AUTH_KEY_UNREGISTERED [AuthKeyUnregisteredError]: The authorization key is not "
                              "registered with Telegram; the account has to log in again")
            << QStringLiteral("AUTH_KEY_UNREGISTERED") << 1 << 1;
        QTest::newRow("AUTH_KEY_DUPLICATED")
            << ServerFault::Kind::RpcError << 406 << QStringLiteral("AUTH_KEY_DUPLICATED")
            << QStringLiteral("AUTH_KEY_DUPLICATED [AuthKeyDuplicatedError]: Auth key duplicated")
            << QStringLiteral("AUTH_KEY_DUPLICATED") << 1 << 1;
        // The only scripted rpc_error here that the client gets over by itself: the first arrival
        // fails, the second is answered, and the caller sees no error.
        QTest::newRow("internal server error, retried")
            << ServerFault::Kind::RpcError << 500 << QStringLiteral("INTERNAL") << none << none << 2 << 1;
    }
    // Brings a client to a settled state, plants one fault on one method, makes that call, then
    // compares the outcome and the server's counters with the row.
    void faults_the_server_plays() {
        QFETCH(ServerFault::Kind, kind);
        QFETCH(int, error_code);
        QFETCH(QString, error_message);
        QFETCH(QString, failure);
        QFETCH(QString, telegram_name);
        QFETCH(int, arrivals);
        QFETCH(int, connections);
        Wire wire;
        const qint64 alice = wire.sim.user(QStringLiteral("Alice"), {}, QStringLiteral("alice_li"));
        auto client = wire.client(alice);
        await_task(client->connect());
        QCOMPARE(await_task(client->get_me())->get_long("id"), alice);  // the session is up and salted
        // Both counters are read before the fault is planted, so connecting and the first call
        // don't weigh on the result.
        const int before = wire.server->connections_accepted();
        const int handshakes = wire.server->handshakes_completed();
        ServerFault fault;
        fault.kind = kind;
        fault.method = QStringLiteral("users.getFullUser");
        // Far below the 20 s allowed for the call, so the delayed row still ends with an answer.
        fault.delay_ms = 300;
        fault.error_code = error_code;
        fault.error_message = error_message;
        // One planted fault spoils one arrival. In the rows with two arrivals the first meets the
        // fault and the second is answered normally.
        wire.server->add_fault(fault);
        // run_task, because several rows expect an error and need to look at it.
        auto call = run_task(client->get_full_user(PeerRef::user(alice)), 20s);
        QVERIFY(call->finished);
        if (failure.isEmpty()) {
            // Checked before value is used, and reported with the error's text so that a failing
            // row explains itself.
            if (call->error)
                QFAIL(qPrintable(text_of(call->error)));
            QCOMPARE(call->value->get_object("full_user").get_long("id"), alice);
        } else {
            QVERIFY(call->error);
            QVERIFY2(text_of(call->error).contains(failure), qPrintable(text_of(call->error)));
            if (!telegram_name.isEmpty())
                QCOMPARE(error_name_of(call->error), telegram_name);
            // Nothing goes again behind the caller's back: no resend, no new connection or key.
            QVERIFY(!spin_until([&] { return wire.server->received(QStringLiteral("users.getFullUser")) > arrivals; },
                                300ms));
            QCOMPARE(wire.server->handshakes_completed(), handshakes);
        }
        QCOMPARE(wire.server->received(QStringLiteral("users.getFullUser")), arrivals);
        // The + 1 stands for the connection open before the fault. With before at 1 and one
        // reconnect, 2 - 1 + 1 gives 2.
        QCOMPARE(wire.server->connections_accepted() - before + 1, connections);
        // The connection is still good for the next call.
        QCOMPARE(await_task(client->get_me())->get_long("id"), alice);
    }

    // The answer to a send is lost, so the client can't know whether the server acted on it. The
    // test checks the outcome from three sides: the caller gets a message id, the server ran the
    // method once, and the recipient's history holds one copy.
    void a_resend_after_a_drop_is_not_a_second_message() {
        Wire wire;
        const qint64 alice = wire.sim.user(QStringLiteral("Alice"));
        const qint64 bob = wire.sim.user(QStringLiteral("Bob"));
        wire.sim.message(bob, PeerKey::user(alice), QStringLiteral("hi"));
        auto alice_client = wire.client(alice);
        await_task(alice_client->connect());
        await_task(alice_client->get_dialogs());
        ServerFault drop;
        drop.kind = ServerFault::Kind::DropUnanswered;
        drop.method = QStringLiteral("messages.sendMessage");
        wire.server->add_fault(drop);
        const TlObject sent = await_task(alice_client->send_message(PeerRef::user(bob), QStringLiteral("只发一次")), 20s);
        QVERIFY(sent.get_int("id") > 0);
        // The server ran it once; the resend (same bytes, same random_id) got the first answer.
        QCOMPARE(wire.server->executed(QStringLiteral("messages.sendMessage")), 1);
        QCOMPARE(wire.server->duplicates_answered(), 1);
        // A lower bound is enough: the drop forces at least one reconnect, and the exact number
        // doesn't matter here.
        QVERIFY(wire.server->connections_accepted() >= 2);
        // Bob connects only now, so his view comes from the stored history and not from a push.
        auto bob_client = wire.client(bob);
        await_task(bob_client->connect());
        await_task(bob_client->get_dialogs());
        const QList<TlObject> history = await_task(bob_client->get_messages(PeerRef::user(alice), 20));
        QCOMPARE(count_text(history, QStringLiteral("只发一次")), 1);
    }

    // A msg_id carries the sender's Unix time in its upper half, and the server turns down ids too
    // far from its own time. Being 7,200 s behind is well outside the 300 s MTProto allows, so the
    // call below can succeed only after the client has corrected its time.
    void a_wrong_client_clock_is_repaired_from_the_server() {
        // The server runs two hours ahead: the client's first msg_id is "too low" (16) and it takes
        // the time from the server's own msg_id.
        auto ahead = std::make_shared<ManualClock>(QDateTime::currentMSecsSinceEpoch() + 2 * 3600 * 1000);
        Wire wire(ahead);
        const qint64 alice = wire.sim.user(QStringLiteral("Alice"));
        auto client = wire.client(alice);
        await_task(client->connect());
        QCOMPARE(await_task(client->get_me())->get_long("id"), alice);
    }

    // Runs a real SOCKS5 proxy as a child process, goes through it once with the right password,
    // then starts a second client with a wrong one and expects connect to fail.
    void through_a_socks5_proxy_with_a_password() {
        const QString microsocks = QStringLiteral("/usr/bin/microsocks");
        if (!QFileInfo(microsocks).isExecutable())
            QFAIL("microsocks is missing: run scripts/install-deps");
        // Listening on port 0 lets the system pick a free port. The probe is closed again so that
        // the proxy can bind the same number.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 proxy_port = probe.serverPort();
        probe.close();
        QProcess proxy;
        proxy.setStandardOutputFile(QProcess::nullDevice());
        proxy.setStandardErrorFile(QProcess::nullDevice());
        proxy.start(microsocks, {QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                 QString::number(proxy_port), QStringLiteral("-u"), QStringLiteral("relay"),
                                 QStringLiteral("-P"), QStringLiteral("s3cret")});
        // A started process isn't yet a listening one, so the loop after this keeps trying to
        // connect, up to 200 ms a try and 5 s in all.
        QVERIFY(proxy.waitForStarted(5000));
        QVERIFY(spin_until([&] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, proxy_port);
            return socket.waitForConnected(200);
        }, 5s));

        Wire wire;
        const qint64 alice = wire.sim.user(QStringLiteral("Alice"));
        MtprotoSettings m = wire.transport(TransportKind::Intermediate, true);
        ProxySettings socks;
        socks.host = QStringLiteral("127.0.0.1");
        socks.port = proxy_port;
        // User name and password must equal the -u and -P arguments given to the proxy above.
        socks.username = QStringLiteral("relay");
        socks.password = QStringLiteral("s3cret");
        m.proxy = socks;
        auto client = wire.client(alice, m);
        await_task(client->connect(), 20s);
        QCOMPARE(await_task(client->get_me(), 20s)->get_long("id"), alice);

        // A wrong password never reaches the server.
        socks.password = QStringLiteral("wrong");
        // The settings hold their own copy of the proxy, so the changed password has to be
        // assigned again.
        m.proxy = socks;
        // The first client is still alive with its session file, so the second gets a path of its
        // own.
        ClientSettings s = wire.settings(alice, m, wire.sim.session_path(alice) + QStringLiteral("_2"));
        // Keeps the number of attempts small, so that connect gives up within the 20 s below.
        s.connection_retries = 1;
        TelegramClient refused(s);
        auto connect = run_task(refused.connect(), 20s);
        QVERIFY(connect->finished);
        QVERIFY(connect->error);
        proxy.kill();
        proxy.waitForFinished(3000);
    }

    // Four refusals in a row: the client turns down a server key, the server turns down a client
    // key, the server won't listen beyond loopback, and the transport won't dial beyond it.
    void refusals() {
        Wire wire;
        // A server whose key we do not trust: no key exchange.
        MtprotoSettings strange = wire.transport();
        // Assigning replaces the whole list with a newly made key, so nothing in it matches the
        // key this server offers.
        strange.extra_keys = {RsaKeyPair::generate(2048).public_key()};
        auto client = wire.client(0, strange);
        auto connect = run_task(client->connect(), 20s);
        QVERIFY(connect->error);
        QVERIFY2(text_of(connect->error).contains(QStringLiteral("no RSA key we trust")), qPrintable(text_of(connect->error)));
        // The exchange stopped before the server could finish it, so no key was made on either
        // side.
        QCOMPARE(wire.server->handshakes_completed(), 0);

        // A key the server never made: transport error -404. Telegram does not know the key: the
        // session is signed out, and the client does not come back with it.
        const QByteArray stranger_key = QByteArray(256, '\x5a');
        QTemporaryDir dir;
        {
            // The store is filled and closed before the client opens it. The key has the proper
            // 256 bytes, so the client uses it as it is and starts no exchange.
            SessionStore store(dir.filePath(QStringLiteral("stranger")));
            SessionDc dc;
            dc.dc_id = 2;
            dc.server_address = QStringLiteral("127.0.0.1");
            dc.port = wire.server->port();
            dc.auth_key = stranger_key;
            store.set_dc(dc);
            store.close();
        }
        ClientSettings s = wire.settings(0, wire.transport(), dir.filePath(QStringLiteral("stranger")));
        s.request_retries = 1;
        TelegramClient stranger(s);
        // connect itself goes through; that the key is unknown shows in the calls after it.
        await_task(stranger.connect());
        auto call = run_task(stranger.get_me(), 20s);
        QVERIFY(call->finished);
        QVERIFY2(!call->error, qPrintable(call->error ? text_of(call->error) : QString()));
        // Two layers: the outer value says the task returned something, the inner optional is
        // empty because nobody is signed in.
        QVERIFY(!call->value->has_value());
        QVERIFY(!await_task(stranger.is_user_authorized()));
        // Taken once the client has noticed the sign-out. The 200 ms wait and another get_me would
        // both bring a reconnect to light, and the count must not move.
        const int connections = wire.server->connections_accepted();
        spin_for(200ms);
        QVERIFY(!await_task(stranger.get_me()).has_value());
        QCOMPARE(wire.server->connections_accepted(), connections);

        // The server listens on loopback only, and the transport goes nowhere else in this run.
        MtprotoServer open_server(wire.sim.world());
        // Any-address would take connections from other machines, so listen has to fail and say
        // why.
        QVERIFY(!open_server.listen(QHostAddress::AnyIPv4));
        QVERIFY(open_server.error_text().contains(QStringLiteral("loopback")));
        TransportConnection outside(TransportConnection::Options{});
        auto attempt = run_task(outside.open(QStringLiteral("149.154.167.51"), 443, 2s, CancelToken()));
        // The text is checked as well as the error, because a timeout or an unreachable network
        // would fail too without showing that the address was refused.
        QVERIFY(attempt->error);
        QVERIFY(text_of(attempt->error).contains(QStringLiteral("loopback")));
    }
};

// Runs the tests under a QCoreApplication, which gives sockets and timers their event loop without
// needing a display. The .moc include after it is required because the Q_OBJECT class is defined
// in a source file.
QTEST_GUILESS_MAIN(TestMtprotoWire)
#include "test_mtproto_wire.moc"
