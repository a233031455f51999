// How the client meets a server that refuses it, over the wire: whatever transport error or drop
// repeats, a client opens only a few connections a minute (a key Telegram dropped is not tried
// again at all, a refused data centre once more), and every connection of the process waits its turn
// at one gate. Time is a manual clock the test moves in small steps, so "ten minutes" costs a few
// seconds and the counts do not depend on the machine's speed.
#include "mtproto_wire_fixture.h"
#include "support/coro_harness.h"
#include "support/telegram_failure.h"
#include "telegram/mtproto/connection_gate.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::mtproto;
using namespace std::chrono_literals;

namespace {

// A day on the wire in miniature: the account is asked for its own user again and again, as the
// pool's checks would, while the server keeps refusing. Production pauses throughout.
struct Refusals {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Wire wire{clock};
    qint64 alice = wire.sim.user(QStringLiteral("Alice"));
    std::shared_ptr<ConnectionGate> gate = std::make_shared<ConnectionGate>(clock, 6, 250ms);

    // Moves the clock a quarter second at a time, letting the wire answer in between, until `done`
    // (or a minute of real time, a safety net only).
    bool step_until(const std::function<bool()> &done) {
        QElapsedTimer real;
        real.start();
        while (!done() && real.elapsed() < 60000) {
            clock->advance(250ms);
            spin_for(2ms);
        }
        return done();
    }

    ClientSettings settings(qint64 account, const QString &path = {}) {
        MtprotoSettings m = wire.transport();
        m.clock = clock;
        m.gate = gate;
        m.reconnect_delay = MtprotoSettings().reconnect_delay;
        ClientSettings s = wire.settings(account, m, path);
        s.clock = clock;
        s.retry_delay = ClientSettings().retry_delay;
        s.request_timeout = ClientSettings().request_timeout;
        return s;
    }

    void refuse_always(ServerFault::Kind kind, int code = 0, const QString &method = {}) {
        ServerFault fault;
        fault.kind = kind;
        fault.error_code = code;
        fault.method = method;
        fault.repeat = 0;
        wire.server->add_fault(fault);
    }

    int connections() const { return wire.server->connections_accepted(); }
};

struct Day {
    QList<QPair<qint64, int>> seen;  // (clock ms since the start, connections so far), each round
    std::optional<bool> last_authorized;
    QString last_error;

    // Connections opened from `from_ms` on.
    int since(qint64 from_ms) const {
        int before = 0;
        for (const auto &[at, count] : seen)
            if (at < from_ms)
                before = count;
        return seen.isEmpty() ? 0 : seen.last().second - before;
    }
    double minutes() const { return seen.isEmpty() ? 0 : double(seen.last().first) / 60000.0; }
};

// Asks `client` for its own user every second of `clock` time for at least `span`, whatever happens.
QCoro::Task<void> keep_asking(TelegramClient *client, std::shared_ptr<ManualClock> clock, const Refusals *f,
                              std::chrono::milliseconds span, std::shared_ptr<Day> day) {
    const qint64 start = clock->now_ms();
    for (;;) {
        day->seen.append({clock->now_ms() - start, f->connections()});
        if (clock->now_ms() - start >= span.count())
            break;
        try {
            co_await client->connect();
            day->last_authorized = co_await client->is_user_authorized();
            co_await client->get_me();
        } catch (const std::exception &e) {
            day->last_error = QString::fromUtf8(e.what());
        }
        co_await clock->sleep(1s, {});
    }
}

}  // namespace

class TestMtprotoRefusals : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { qputenv("TESSALINE_LOOPBACK_ONLY", "1"); }

    // Under each refusal, ten minutes of asking make only a few connections a minute, and fewer
    // still once the backoff has grown; a dropped key and a refused data centre stop for good.
    void a_refusing_server_sees_few_connections_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("key");     // "stored", "unknown" to the server, "none" (made here)
        QTest::addColumn<int>("most");        // connections for good (0: no such bound)
        QTest::addColumn<double>("rate");     // at most this many a minute over the whole span
        QTest::addColumn<double>("later");    // ... and over its second half
        const int transport = int(ServerFault::Kind::TransportError);
        // A -404 after valid traffic may be a spoilt packet: one more connection tells.
        QTest::newRow("-404 on the stored key") << transport << -404 << "stored" << 2 << 0.0 << 0.0;
        QTest::newRow("-404 on a key the server never knew") << transport << -404 << "unknown" << 1 << 0.0 << 0.0;
        QTest::newRow("-444 wrong data centre") << transport << -444 << "stored" << 2 << 0.0 << 0.0;
        QTest::newRow("-429 transport flood") << transport << -429 << "stored" << 0 << 2.0 << 1.0;
        QTest::newRow("dropped before the answer") << int(ServerFault::Kind::DropUnanswered) << 0 << "stored" << 0
                                                   << 3.0 << 1.0;
        QTest::newRow("-404 in the key exchange") << transport << -404 << "none" << 0 << 3.0 << 1.0;
        QTest::newRow("-429 in the key exchange") << transport << -429 << "none" << 0 << 2.0 << 1.0;
    }
    void a_refusing_server_sees_few_connections() {
        QFETCH(int, kind);
        QFETCH(int, code);
        QFETCH(QString, key);
        QFETCH(int, most);
        QFETCH(double, rate);
        QFETCH(double, later);
        Refusals f;
        f.refuse_always(ServerFault::Kind(kind), code, key == QLatin1String("none") ? QString::fromLatin1(kKeyExchange) : QString());
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("session"));
        if (key == QLatin1String("unknown"))
            write_home(path, 2, f.wire.server->port(), QByteArray(256, '\x5a'));
        auto client = std::make_unique<TelegramClient>(key == QLatin1String("stored") ? f.settings(f.alice)
                                                                                      : f.settings(0, path));
        auto day = std::make_shared<Day>();
        auto run = run_task(keep_asking(client.get(), f.clock, &f, 10min, day), 0ms);
        QVERIFY2(f.step_until([&] { return run->finished; }), qPrintable(QStringLiteral("%1 connections, %2 min of clock time")
                                               .arg(f.connections())
                                               .arg(day->minutes())));
        const int total = f.connections();
        const double minutes = day->minutes();
        QVERIFY(minutes >= 10);
        QVERIFY(total >= 1);
        const QString counts = QStringLiteral("%1 connections in %2 min, %3 in its second half")
                                   .arg(total)
                                   .arg(minutes, 0, 'f', 1)
                                   .arg(day->since(qint64(minutes * 30000)));
        if (most > 0) {
            QVERIFY2(total <= most, qPrintable(counts));
            QVERIFY2(day->since(qint64(minutes * 30000)) == 0, qPrintable(counts));
        } else {
            QVERIFY2(total <= rate * minutes, qPrintable(counts));
            QVERIFY2(day->since(qint64(minutes * 30000)) <= later * minutes / 2, qPrintable(counts));
        }
        // Every one of them went through the gate.
        QCOMPARE(f.gate->granted(), total);
        if (code == -404 && key != QLatin1String("none")) {
            // Telegram dropped the key: the account reads as signed out, and nothing reconnects it.
            QVERIFY2(day->last_authorized == std::optional<bool>(false), qPrintable(day->last_error));
            auto call = run_task(client->get_me(), 0ms);
            QVERIFY(f.step_until([&] { return call->finished; }));
            QVERIFY2(!call->error && !call->value->has_value(), qPrintable(error_text_of(call->error)));
            QCOMPARE(f.connections(), total);
        }
        await_task(client->disconnect());
    }

    // A burst of six, then one connection per interval, for all clients together; nothing else opens.
    void the_gate_holds_every_client_back() {
        Refusals f;
        std::vector<std::unique_ptr<TelegramClient>> clients;
        std::vector<std::shared_ptr<TaskOutcome<void>>> connecting;
        for (int i = 0; i < 9; ++i) {
            clients.push_back(std::make_unique<TelegramClient>(f.settings(f.alice)));
            connecting.push_back(run_task(clients.back()->connect(), 0ms));
        }
        QVERIFY(spin_until([&] { return f.connections() == 6; }));
        spin_for(300ms);
        QCOMPARE(f.connections(), 6);
        f.clock->advance(250ms);
        QVERIFY(spin_until([&] { return f.connections() == 7; }));
        spin_for(100ms);
        QCOMPARE(f.connections(), 7);
        f.clock->advance(500ms);
        QVERIFY(spin_until([&] { return f.connections() == 9; }));
        QVERIFY(spin_until([&] {
            return std::all_of(connecting.begin(), connecting.end(), [](const auto &c) { return c->finished; });
        }));
        for (auto &c : clients)
            await_task(c->disconnect());
    }

    // Clients built without a gate of their own share the process's; so do the connections a
    // client makes to other data centres.
    void connections_share_the_process_gate() {
        MtprotoBackend first{MtprotoSettings()};
        MtprotoBackend second{MtprotoSettings()};
        QVERIFY(first.gate() != nullptr);
        QCOMPARE(first.gate(), process_connection_gate());
        QCOMPARE(second.gate(), first.gate());

        TwoDcs dcs;
        auto gate = std::make_shared<ConnectionGate>(system_clock(), 6, 1ms);
        auto seen = std::make_shared<QPointer<MtprotoBackend>>();
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("carol"));
        const qint64 carol = dcs.wire.sim.user(QStringLiteral("Carol"));
        const QString phone = QStringLiteral("+") + dcs.wire.sim.phone_of(carol);
        write_home(path, 2, dcs.wire.server->port());
        ClientSettings s = dcs.settings(path);
        MtprotoSettings m = dcs.wire.transport();
        m.endpoint_override.reset();
        m.extra_keys = {dcs.wire.server->key().public_key(), dcs.dc4->key().public_key()};
        m.gate = gate;
        s.backend_factory = mtproto_backend_factory(m);
        ServerFault migrate;
        migrate.kind = ServerFault::Kind::RpcError;
        migrate.method = QStringLiteral("auth.sendCode");
        migrate.error_code = 303;
        migrate.error_message = QStringLiteral("PHONE_MIGRATE_4");
        dcs.wire.server->add_fault(migrate);
        TelegramClient client(s);
        await_task(client.connect());
        await_task(client.send_code(phone));
        QCOMPARE(dcs.dc4->connections_accepted(), 1);
        QCOMPARE(gate->granted(), dcs.wire.server->connections_accepted() + dcs.dc4->connections_accepted());
        await_task(client.disconnect());
    }
};

QTEST_GUILESS_MAIN(TestMtprotoRefusals)
#include "test_mtproto_refusals.moc"
