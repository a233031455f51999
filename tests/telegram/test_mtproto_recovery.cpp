// The rest of a day on the wire: answers Telegram gives when it is busy (-503 "Timeout"), the
// server asking after messages (msgs_state_req, msg_resend_req), clock corrections that must not take
// msg_ids back within a session, and sessions that name a data centre without its address.
#include "mtproto_wire_fixture.h"
#include "support/coro_harness.h"
#include "support/telegram_failure.h"
#include "telegram/mtproto/dc_table.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::mtproto;
using namespace tg::sim;
using namespace std::chrono_literals;

namespace {

int count_text(const QList<TlObject> &messages, const QString &text) {
    int n = 0;
    for (const TlObject &m : messages)
        if (m.get_string("message") == text)
            ++n;
    return n;
}

// Both ends on one manual clock that stands still unless told: no request ever times out here, so a
// call that completes was answered, not retried after a time-out.
struct StillTime {
    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<Wire> wire;
    qint64 alice = 0;
    qint64 bob = 0;

    // `fraction_ms`: where within its second the clock stands.
    explicit StillTime(qint64 fraction_ms = 500, qint64 server_ahead_ms = 0) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch() / 1000 * 1000 + fraction_ms;
        clock = std::make_shared<ManualClock>(now);
        wire = std::make_unique<Wire>(server_ahead_ms == 0 ? std::shared_ptr<TelegramClock>(clock)
                                                           : std::make_shared<ManualClock>(now + server_ahead_ms));
        alice = wire->sim.user(QStringLiteral("Alice"));
        bob = wire->sim.user(QStringLiteral("Bob"));
        wire->sim.message(bob, PeerKey::user(alice), QStringLiteral("hi"));
    }

    std::unique_ptr<TelegramClient> client(qint64 account) {
        MtprotoSettings m = wire->transport();
        m.clock = clock;
        ClientSettings s = wire->settings(account, m);
        s.clock = clock;
        auto c = std::make_unique<TelegramClient>(s);
        await_task(c->connect());
        await_task(c->get_dialogs());  // the peers become known
        return c;
    }

    void fault(ServerFault::Kind kind, const QString &method, int code = 0, const QString &message = {}) {
        ServerFault f;
        f.kind = kind;
        f.method = method;
        f.error_code = code;
        f.error_message = message;
        wire->server->add_fault(f);
    }
};

const QString kFullUser = QStringLiteral("users.getFullUser");
const QString kSend = QStringLiteral("messages.sendMessage");

}  // namespace

class TestMtprotoRecovery : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { qputenv("TESSALINE_LOOPBACK_ONLY", "1"); }

    // -503 is not in Telegram's list: treated like 500, the read is asked again.
    void a_busy_answer_is_asked_again() {
        Wire wire;
        const qint64 alice = wire.sim.user(QStringLiteral("Alice"));
        const qint64 bob = wire.sim.user(QStringLiteral("Bob"));
        wire.sim.message(bob, PeerKey::user(alice), QStringLiteral("hi"));
        auto client = wire.client(alice);
        await_task(client->connect());
        await_task(client->get_dialogs());
        ServerFault busy;
        busy.kind = ServerFault::Kind::RpcError;
        busy.method = kFullUser;
        busy.error_code = -503;
        busy.error_message = QStringLiteral("Timeout");
        wire.server->add_fault(busy);
        auto call = run_task(client->get_full_user(PeerRef::user(bob)), 20s);
        QVERIFY(call->finished);
        QVERIFY2(!call->error, qPrintable(error_text_of(call->error)));
        QCOMPARE(wire.server->received(kFullUser), 2);
    }

    // A send Telegram ran before it answered -503: repeated with the same random_id, it is dropped
    // as the duplicate it is, and the peer sees one message.
    void a_busy_send_is_repeated_as_the_same_message() {
        Wire wire;
        const qint64 alice = wire.sim.user(QStringLiteral("Alice"));
        const qint64 bob = wire.sim.user(QStringLiteral("Bob"));
        wire.sim.message(bob, PeerKey::user(alice), QStringLiteral("hi"));
        auto client = wire.client(alice);
        await_task(client->connect());
        await_task(client->get_dialogs());
        ServerFault busy;
        busy.kind = ServerFault::Kind::RpcErrorAfterRun;
        busy.method = kSend;
        busy.error_code = -503;
        busy.error_message = QStringLiteral("Timeout");
        wire.server->add_fault(busy);
        const TlObject sent = await_task(client->send_message(PeerRef::user(bob), QStringLiteral("忙时只发一次")), 20s);
        QVERIFY(sent.get_int("id") > 0);
        QCOMPARE(wire.server->received(kSend), 2);
        QCOMPARE(wire.server->executed(kSend), 1);
        QCOMPARE(wire.server->duplicates_answered(), 1);
        auto bob_client = wire.client(bob);
        await_task(bob_client->connect());
        await_task(bob_client->get_dialogs());
        const QList<TlObject> history = await_task(bob_client->get_messages(PeerRef::user(alice), 20));
        QCOMPARE(count_text(history, QStringLiteral("忙时只发一次")), 1);
    }

    // The server asks what became of messages it sent: the client answers, one state per id.
    void the_server_is_told_what_arrived() {
        StillTime t;
        auto client = t.client(t.alice);
        await_task(client->get_me());
        t.fault(ServerFault::Kind::StateRequest, kFullUser);
        await_task(client->get_full_user(PeerRef::user(t.bob)));
        QVERIFY(spin_until([&] { return !t.wire->server->state_answers().isEmpty(); }));
        const auto [asked, info] = t.wire->server->state_answers().first();
        QCOMPARE(info.size(), asked.size());
        QVERIFY(asked.size() >= 3);
        // What was just sent arrived; an id far above anything sent did not; one from before the
        // session is unknown.
        for (int i = 0; i < asked.size() - 2; ++i)
            QCOMPARE(info[i] & 7, 4);
        QCOMPARE(int(info[asked.size() - 2]), 3);
        QCOMPARE(int(info[asked.size() - 1]), 1);
    }

    // The server lost a call and asks for it again: it goes again and is answered, without waiting
    // for a time-out.
    void a_lost_call_is_sent_again_when_asked() {
        StillTime t;
        auto client = t.client(t.alice);
        await_task(client->get_me());
        t.fault(ServerFault::Kind::ResendRequest, kFullUser);
        const TlObject full = await_task(client->get_full_user(PeerRef::user(t.bob)));
        QVERIFY(!full.is_null());
        QCOMPARE(t.wire->server->received(kFullUser), 2);
        QCOMPARE(t.wire->server->executed(kFullUser), 1);
    }

    // A clock correction takes the client's time back (the server's msg_id carries whole seconds,
    // or the client ran ahead): the msg_ids of the session still only grow.
    void msg_ids_keep_growing_across_a_clock_correction_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("fraction_ms");
        QTest::addColumn<qint64>("server_ahead_ms");
        QTest::newRow("16 late in a second") << int(ServerFault::Kind::BadMsgTooLow) << qint64(900) << qint64(0);
        QTest::newRow("17 late in a second") << int(ServerFault::Kind::BadMsgTooHigh) << qint64(900) << qint64(0);
        QTest::newRow("client two hours ahead") << -1 << qint64(300) << qint64(-2 * 3600 * 1000);
    }
    void msg_ids_keep_growing_across_a_clock_correction() {
        QFETCH(int, kind);
        QFETCH(qint64, fraction_ms);
        QFETCH(qint64, server_ahead_ms);
        StillTime t(fraction_ms, server_ahead_ms);
        auto client = t.client(t.alice);
        await_task(client->get_me());
        if (kind >= 0)
            t.fault(ServerFault::Kind(kind), kFullUser);
        const TlObject full = await_task(client->get_full_user(PeerRef::user(t.bob)));
        QVERIFY(!full.is_null());
        QVERIFY(await_task(client->get_me()).has_value());
        QCOMPARE(t.wire->server->ids_out_of_order(), 0);
    }

    // The home data centre's IPv4 address stops answering: the client goes to its IPv6 address from
    // the configuration; with IPv6 preferred it goes there first.
    void ipv6_when_ipv4_cannot_be_reached_data() {
        QTest::addColumn<bool>("prefer_ipv6");
        QTest::newRow("IPv4 gone") << false;
        QTest::newRow("IPv6 preferred") << true;
    }
    void ipv6_when_ipv4_cannot_be_reached() {
        QFETCH(bool, prefer_ipv6);
        auto v4 = std::make_unique<Wire>();
        const qint64 alice = v4->sim.user(QStringLiteral("Alice"));
        MtprotoServer v6(v4->sim.world(), system_clock());
        QVERIFY2(v6.listen(QHostAddress::LocalHostIPv6), qPrintable(v6.error_text()));
        DcOption six = loopback_option(2, v6.port());
        six.ip_address = QStringLiteral("::1");
        six.ipv6 = true;
        const QList<DcOption> table = {loopback_option(2, v4->server->port()), six};
        v4->server->set_dc_table(2, table);
        v6.set_dc_table(2, table);
        const QByteArray key = v4->server->authorize(alice);
        v6.authorize(alice);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("alice"));
        write_home(path, 2, v4->server->port(), key);
        MtprotoSettings m = v4->transport();
        m.endpoint_override.reset();
        m.extra_keys = {v4->server->key().public_key(), v6.key().public_key()};
        ClientSettings s = v4->settings(0, m, path);
        s.prefer_ipv6 = prefer_ipv6;
        TelegramClient client(s);
        await_task(client.connect());
        QVERIFY(await_task(client.get_me()).has_value());
        QCOMPARE(v6.connections_accepted(), 0);  // the session file's address first
        if (prefer_ipv6) {
            await_task(client.disconnect());
            await_task(client.connect());
        } else {
            // The IPv4 address goes away for good.
            v4->server.reset();
        }
        const auto me = run_task(client.get_me(), 30s);
        QVERIFY(me->finished);
        QVERIFY2(!me->error, qPrintable(error_text_of(me->error)));
        QVERIFY(me->value->has_value());
        QCOMPARE(v6.connections_accepted(), 1);
        await_task(client.disconnect());
    }

    // A session file that names its data centre but no address goes to that data centre's address
    // in the built-in table, never to the default one with another data centre's key.
    void a_data_centre_without_an_address_is_found_in_the_table() {
        for (int dc = 1; dc <= 5; ++dc) {
            int v4 = 0;
            int v6 = 0;
            for (const DcOption &o : production_dc_options())
                if (o.id == dc)
                    (o.ipv6 ? v6 : v4) += 1;
            QVERIFY2(v4 >= 1 && v6 >= 1, qPrintable(QString::number(dc)));
        }
        const std::optional<DcOption> dc4 = production_dc_config().main_option(4);
        QVERIFY(dc4.has_value());

        Wire wire;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("dc4"));
        {
            SessionStore store(path);
            SessionDc home;
            home.dc_id = 4;
            home.auth_key = QByteArray(256, '\x33');
            store.set_dc(home);
            store.close();
        }
        MtprotoSettings m = wire.transport();
        m.endpoint_override.reset();  // where the session would really go (refused: loopback only)
        ClientSettings s = wire.settings(0, m, path);
        s.connection_retries = 1;
        TelegramClient client(s);
        auto connect = run_task(client.connect(), 20s);
        QVERIFY(connect->finished);
        QVERIFY(connect->error);
        const QString text = error_text_of(connect->error);
        QVERIFY2(text.contains(QStringLiteral("%1:%2").arg(dc4->ip_address).arg(dc4->port)), qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(TestMtprotoRecovery)
#include "test_mtproto_recovery.moc"
