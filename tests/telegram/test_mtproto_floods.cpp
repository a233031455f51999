// Waits Telegram imposes, over the wire: a FLOOD_WAIT deadline is remembered per method (a call
// before it waits or fails without asking again), FLOOD_WAIT_0 still waits a second, slow mode holds
// per chat, and FROZEN_METHOD_INVALID is no wait at all. The client's clock is a manual one.
#include "mtproto_wire_fixture.h"
#include "support/coro_harness.h"
#include "support/telegram_failure.h"
#include "telegram/errors.h"

#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::mtproto;
using namespace tg::sim;
using namespace std::chrono_literals;

namespace {

struct Floods {
    Wire wire;
    qint64 alice = wire.sim.user(QStringLiteral("Alice"));
    qint64 bob = wire.sim.user(QStringLiteral("Bob"));
    qint64 first = wire.sim.supergroup(QStringLiteral("First"), {alice, bob});
    qint64 second = wire.sim.supergroup(QStringLiteral("Second"), {alice, bob});
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

    Floods() { wire.sim.message(bob, PeerKey::user(alice), QStringLiteral("hi")); }

    std::unique_ptr<TelegramClient> client(int flood_sleep_threshold) {
        ClientSettings s = wire.settings(alice, wire.transport());
        s.clock = clock;
        s.flood_sleep_threshold = flood_sleep_threshold;
        auto c = std::make_unique<TelegramClient>(s);
        await_task(c->connect());
        await_task(c->get_dialogs());
        return c;
    }

    void refuse_once(const QString &method, const QString &error) {
        ServerFault fault;
        fault.kind = ServerFault::Kind::RpcError;
        fault.method = method;
        fault.error_code = 420;
        fault.error_message = error;
        wire.server->add_fault(fault);
    }

    int asked(const QString &method) const { return wire.server->received(method); }
};

int seconds_of(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const TelegramError &e) {
        return e.seconds();
    } catch (...) {
    }
    return -1;
}

const QString kFullUser = QStringLiteral("users.getFullUser");

}  // namespace

class TestMtprotoFloods : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { qputenv("TESSALINE_LOOPBACK_ONLY", "1"); }

    void a_flood_deadline_holds_for_its_method_only() {
        Floods f;
        auto client = f.client(10);
        f.refuse_once(kFullUser, QStringLiteral("FLOOD_WAIT_30"));
        auto refused = run_task(client->get_full_user(PeerRef::user(f.bob)));
        QVERIFY(refused->error);
        QCOMPARE(error_name_of(refused->error), QStringLiteral("FLOOD_WAIT_30"));
        QCOMPARE(f.asked(kFullUser), 1);

        // Before the deadline the same method fails at once with what is left of the wait.
        auto early = run_task(client->get_full_user(PeerRef::user(f.bob)));
        QVERIFY(early->error);
        QCOMPARE(telegram_name_of(early->error), QStringLiteral("FLOOD_WAIT"));
        QCOMPARE(seconds_of(early->error), 30);
        QCOMPARE(f.asked(kFullUser), 1);
        // Another method is not held back.
        QVERIFY(await_task(client->get_me()).has_value());

        // A second client of the same session file knows the deadline too.
        auto other = f.client(10);
        f.clock->advance(12s);
        auto from_other = run_task(other->get_full_user(PeerRef::user(f.bob)));
        QVERIFY(from_other->error);
        QCOMPARE(seconds_of(from_other->error), 18);
        QCOMPARE(f.asked(kFullUser), 1);

        // Once what is left is within the threshold, the call sits it out and then asks.
        f.clock->advance(13s);
        auto patient = run_task(client->get_full_user(PeerRef::user(f.bob)), 300ms);
        QVERIFY(!patient->finished);
        QCOMPARE(f.asked(kFullUser), 1);
        f.clock->advance(5s);
        QVERIFY(spin_until([&] { return patient->finished; }));
        QVERIFY2(!patient->error, qPrintable(error_text_of(patient->error)));
        QCOMPARE(f.asked(kFullUser), 2);
    }

    void flood_wait_zero_still_waits_a_second() {
        Floods f;
        auto client = f.client(60);
        f.refuse_once(kFullUser, QStringLiteral("FLOOD_WAIT_0"));
        auto call = run_task(client->get_full_user(PeerRef::user(f.bob)), 300ms);
        QVERIFY(!call->finished);
        f.clock->advance(999ms);
        spin_for(200ms);
        QVERIFY(!call->finished);
        QCOMPARE(f.asked(kFullUser), 1);
        f.clock->advance(1ms);
        QVERIFY(spin_until([&] { return call->finished; }));
        QVERIFY2(!call->error, qPrintable(error_text_of(call->error)));
        QCOMPARE(f.asked(kFullUser), 2);
    }

    void a_frozen_account_is_not_told_to_wait() {
        Floods f;
        auto client = f.client(60);
        f.refuse_once(kFullUser, QStringLiteral("FROZEN_METHOD_INVALID"));
        auto refused = run_task(client->get_full_user(PeerRef::user(f.bob)));
        QVERIFY(refused->error);
        QCOMPARE(error_name_of(refused->error), QStringLiteral("FROZEN_METHOD_INVALID"));
        QCOMPARE(f.asked(kFullUser), 1);
        // Nothing remembered: the next call asks Telegram again.
        await_task(client->get_full_user(PeerRef::user(f.bob)));
        QCOMPARE(f.asked(kFullUser), 2);
    }

    void slow_mode_holds_per_chat() {
        Floods f;
        auto client = f.client(60);
        const QString send = QStringLiteral("messages.sendMessage");
        f.refuse_once(send, QStringLiteral("SLOWMODE_WAIT_20"));
        auto refused = run_task(client->send_message(PeerRef::channel(f.first), QStringLiteral("one")));
        QVERIFY(refused->error);
        QCOMPARE(error_name_of(refused->error), QStringLiteral("SLOWMODE_WAIT_20"));
        // Not slept through even below the threshold, and held for that chat only.
        auto again = run_task(client->send_message(PeerRef::channel(f.first), QStringLiteral("two")));
        QVERIFY(again->error);
        QCOMPARE(telegram_name_of(again->error), QStringLiteral("SLOWMODE_WAIT"));
        QCOMPARE(f.asked(send), 1);
        await_task(client->send_message(PeerRef::channel(f.second), QStringLiteral("elsewhere")));
        QCOMPARE(f.asked(send), 2);
        f.clock->advance(20s);
        await_task(client->send_message(PeerRef::channel(f.first), QStringLiteral("three")));
        QCOMPARE(f.asked(send), 3);
    }
};

QTEST_GUILESS_MAIN(TestMtprotoFloods)
#include "test_mtproto_floods.moc"
