// What a session learns from the server over the wire and keeps: the data-centre table every
// connection asks for as it opens, and the salts handed out ahead, which carry the session from one
// salt window to the next without a bad_server_salt round trip.
#include "mtproto_wire_fixture.h"
#include "support/coro_harness.h"
#include "telegram/mtproto/salts.h"

#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::mtproto;
using namespace std::chrono_literals;

namespace {

FutureSalt window(qint64 since, qint64 until, qint64 salt) {
    FutureSalt s;
    s.valid_since = since;
    s.valid_until = until;
    s.salt = salt;
    return s;
}

DcOption option(int id, const QString &ip, int port) {
    DcOption o;
    o.id = id;
    o.ip_address = ip;
    o.port = port;
    return o;
}

}  // namespace

class TestMtprotoSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { qputenv("TESSALINE_LOOPBACK_ONLY", "1"); }

    void every_connection_opens_with_the_config_and_keeps_the_dc_table() {
        Wire wire;
        const qint64 alice = wire.sim.user(QStringLiteral("Alice"));
        auto client = wire.client(alice);
        QVERIFY(!client->dc_config());
        await_task(client->connect());
        QCOMPARE(await_task(client->get_me())->get_long("id"), alice);
        QVERIFY(spin_until([&] { return client->dc_config().has_value(); }, 5s));

        // The table is the server's, decoded field by field.
        const DcConfig first = *client->dc_config();
        QCOMPARE(first.this_dc, 2);
        QCOMPARE(first.dc_options, wire.server->dc_config().dc_options);
        QCOMPARE(first.dc_options.size(), 4);
        QVERIFY(first.dc_options[1].ipv6 && first.dc_options[2].media_only && first.dc_options[3].is_static);
        const std::optional<DcOption> home = first.main_option(2);
        QVERIFY(home);
        QCOMPARE(home->ip_address, QStringLiteral("127.0.0.1"));
        QCOMPARE(home->port, int(wire.server->port()));
        QVERIFY(!first.main_option(4));  // media only

        // One introduction on the connection, around help.getConfig, with the client's identity; the
        // client's own first call is not wrapped a second time.
        QList<TlObject> inits = wire.server->connection_inits();
        QCOMPARE(inits.size(), 1);
        QCOMPARE(inits[0].get_object("query").name(), QByteArray("help.getConfig"));
        QCOMPARE(inits[0].get_int("api_id"), int(client->settings().api_id));
        QCOMPARE(inits[0].get_string("lang_code"), QStringLiteral("zh"));

        // The table changes on the server (a second data centre behind an MTProxy secret that is not
        // text); a dropped connection reopens, asks again, and the session holds the new table.
        DcOption other = option(3, QStringLiteral("127.0.0.1"), wire.server->port() + 1);
        other.tcpo_only = true;
        other.secret = QByteArray::fromHex("ee00ff80c3fe");
        const QList<DcOption> table{option(2, QStringLiteral("127.0.0.1"), wire.server->port()), other};
        wire.server->set_dc_table(2, table);
        const int handshakes = wire.server->handshakes_completed();
        wire.server->drop_connections();
        QVERIFY(spin_until([&] { return client->dc_config() && client->dc_config()->dc_options == table; }, 10s));
        QCOMPARE(client->dc_config()->dc_options[1].secret, QByteArray::fromHex("ee00ff80c3fe"));
        inits = wire.server->connection_inits();
        QCOMPARE(inits.size(), 2);
        QCOMPARE(inits[1].get_object("query").name(), QByteArray("help.getConfig"));
        QCOMPARE(wire.server->handshakes_completed(), handshakes);  // the same key on the new connection
        QCOMPARE(await_task(client->get_me())->get_long("id"), alice);
    }

    void salt_schedule_picks_the_window_in_force_data() {
        QTest::addColumn<QList<FutureSalt>>("salts");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<qint64>("expected");  // 0: none
        QTest::addColumn<bool>("running_low");
        // Windows of 1800 s, each salt accepted through the next window too.
        const QList<FutureSalt> three{window(0, 3600, 11), window(1800, 5400, 22), window(3600, 7200, 33)};
        QTest::newRow("first window") << three << qint64(100) << qint64(11) << false;
        QTest::newRow("next window just opened: the old salt a little longer")
            << three << qint64(1810) << qint64(11) << false;
        QTest::newRow("next window settled") << three << qint64(1900) << qint64(22) << false;
        QTest::newRow("last window, nothing after it") << three << qint64(5500) << qint64(33) << true;
        QTest::newRow("all closed") << three << qint64(7200) << qint64(0) << true;
        QTest::newRow("before any window") << QList<FutureSalt>{window(1000, 2000, 5)} << qint64(999) << qint64(0) << true;
        QTest::newRow("only one left, near its end") << QList<FutureSalt>{window(0, 1800, 7)} << qint64(1790) << qint64(7)
                                                     << true;
    }
    void salt_schedule_picks_the_window_in_force() {
        QFETCH(QList<FutureSalt>, salts);
        QFETCH(qint64, now);
        QFETCH(qint64, expected);
        QFETCH(bool, running_low);
        SaltSchedule schedule;
        schedule.merge(salts, 0);
        QCOMPARE(schedule.salt_at(now).value_or(0), expected);
        QCOMPARE(schedule.running_low(now), running_low);
        // The answer survives the wire form.
        const FutureSalts back = read_future_salts(future_salts(77, now, salts));
        QCOMPARE(back.req_msg_id, 77);
        QCOMPARE(back.salts, salts);
    }

    void the_salt_moves_with_the_clock_without_a_round_trip() {
        // One clock for both ends, started just inside a salt window.
        constexpr qint64 kWindow = 1800;
        const qint64 start = 1767225600;  // a window boundary
        auto clock = std::make_shared<ManualClock>((start + 100) * 1000);
        Wire wire(clock);
        wire.server->set_max_future_salts(2);  // so the client has to come back for more
        const qint64 alice = wire.sim.user(QStringLiteral("Alice"));
        MtprotoSettings m = wire.transport();
        m.clock = clock;
        auto seen = std::make_shared<QPointer<MtprotoBackend>>();
        ClientSettings s = keeping_backend(wire.settings(alice, m), seen);
        s.clock = clock;
        TelegramClient client(s);
        await_task(client.connect());
        QCOMPARE(await_task(client.get_me())->get_long("id"), alice);
        QVERIFY(*seen);
        QVERIFY(spin_until([&] { return (*seen)->future_salts().salts().size() == 2; }, 5s));
        QCOMPARE(wire.server->future_salt_requests(), 1);
        // A stored key starts without a salt: that one refusal is the only one.
        QCOMPARE(wire.server->bad_salts_sent(), 1);

        MtprotoServer::KeyState *state = wire.server->key_state(auth_key_id(wire.server->authorize(alice)));
        QVERIFY(state);
        const auto salt_of = [&](qint64 at) { return wire.server->current_salt(*state, at); };
        QCOMPARE((*seen)->server_salt(), salt_of(start));

        // Into the next window: the next salt, from what the client was told ahead.
        clock->advance(std::chrono::seconds(kWindow));
        QCOMPARE(await_task(client.get_me())->get_long("id"), alice);
        QCOMPARE((*seen)->server_salt(), salt_of(start + kWindow));
        QVERIFY(salt_of(start + kWindow) != salt_of(start));

        // One more: the last salt known is in use, so the client asks for more while it still works.
        clock->advance(std::chrono::seconds(kWindow));
        QCOMPARE(await_task(client.get_me())->get_long("id"), alice);
        QVERIFY(spin_until([&] { return wire.server->future_salt_requests() == 2; }, 5s));
        QVERIFY(spin_until([&] { return (*seen)->future_salts().salts().size() >= 2; }, 5s));

        // And on into a window it only knows from the second answer.
        clock->advance(std::chrono::seconds(kWindow));
        QCOMPARE(await_task(client.get_me())->get_long("id"), alice);
        QCOMPARE((*seen)->server_salt(), salt_of(start + 3 * kWindow));
        QCOMPARE(wire.server->bad_salts_sent(), 1);
    }
};

QTEST_GUILESS_MAIN(TestMtprotoSession)
#include "test_mtproto_session.moc"
