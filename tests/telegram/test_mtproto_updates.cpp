// Updates over the wire in the order Telegram numbers them: the local server holds the world's pushes
// and lets them out in a scripted order (duplicates, gaps, late arrivals), while the client keeps its
// place, waits for reordering, and asks getDifference / getChannelDifference for what never came.
// Every message reaches the handlers exactly once. The client's clock is a manual one.
#include "mtproto_wire_fixture.h"
#include "support/coro_harness.h"
#include "telegram/client/tl_peers.h"

#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::mtproto;
using namespace tg::sim;
using namespace std::chrono_literals;

namespace {

// Alice listens; Bob writes to her and posts in a channel she reads.
struct Stream {
    // Declared first because members initialise in declaration order: the ids below are made from
    // wire.sim, and the constructor body needs all of them.
    Wire wire;
    qint64 alice = wire.sim.user(QStringLiteral("Alice"));
    qint64 bob = wire.sim.user(QStringLiteral("Bob"));
    qint64 news = wire.sim.channel(QStringLiteral("News"), {bob, alice});
    // The client takes this same object in make_client, so a test's advance() moves the client's
    // time while real time hardly passes.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<TelegramClient> client;
    QMap<QString, int> delivered;  // message text → times handed to the handlers

    // Both chats get one message before the client connects. They are part of the starting
    // position, so the tests expect a delivered count of 0 for "hello" and "welcome".
    Stream() {
        wire.sim.message(bob, PeerKey::user(alice), QStringLiteral("hello"));
        wire.sim.message(bob, PeerKey::channel(news), QStringLiteral("welcome"));
        client = make_client();
        await_task(client->connect());
        await_task(client->get_dialogs());
        QVERIFY(await_task(client->is_user_authorized()));
        // A positive pts shows that the client has taken its place in the account's sequence
        // before a test starts making gaps.
        QVERIFY(client->update_state().pts > 0);
    }

    // The callback captures this Stream, so the counts live in the Stream and not in the client. A
    // second client made here adds to the same map.
    std::unique_ptr<TelegramClient> make_client() {
        ClientSettings s = wire.settings(alice, wire.transport());
        s.clock = clock;
        // Tests advance the clock and then wait in real time, sometimes for only 100 ms, so the
        // idle check has to come round quickly.
        s.idle_check_interval = 20ms;
        auto c = std::make_unique<TelegramClient>(s);
        c->add_event_callback(EventKind::NewMessage, [this](const TelegramEvent &event) {
            // A text seen for the first time starts from 0, so one delivery gives 1 and a repeated
            // delivery shows up as 2.
            delivered[event.message.get_string("message")] += 1;
        });
        return c;
    }

    QString text(int i) const { return QStringLiteral("m%1").arg(i); }

    // Bob writes `count` messages whose pushes the server holds back.
    void write_held(int count, bool in_channel) {
        // Holding starts before the first write and ends only once all `count` pushes are queued.
        // The queued ones stay with the server until a test calls release_pushes, whose numbers
        // are positions in this batch, from 0.
        wire.server->hold_pushes(true);
        for (int i = 0; i < count; ++i)
            wire.sim.message(bob, in_channel ? PeerKey::channel(news) : PeerKey::user(alice), text(i));
        QVERIFY(spin_until([&] { return wire.server->held_pushes() == count; }));
        wire.server->hold_pushes(false);
    }

    // True once each text has come at least once. Repeats do not make it false, so callers compare
    // the exact counts afterwards.
    bool all_delivered(int count) const {
        for (int i = 0; i < count; ++i)
            if (delivered.value(text(i)) == 0)
                return false;
        return true;
    }

    // Counts from the start of the server, so tests that care about one stretch take a reading
    // first and compare with it.
    int asked(const char *method) const { return wire.server->received(QString::fromLatin1(method)); }
};

}  // namespace

class TestMtprotoUpdates : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { qputenv("TESSALINE_LOOPBACK_ONLY", "1"); }

    void every_message_once_data() {
        QTest::addColumn<bool>("in_channel");
        QTest::addColumn<int>("count");
        QTest::addColumn<QList<int>>("order");
        QTest::addColumn<int>("slice");
        QTest::addColumn<int>("too_long");
        QTest::addColumn<int>("differences");
        QTest::addColumn<int>("channel_differences");
        QTest::newRow("in order") << false << 3 << QList<int>{0, 1, 2} << 0 << 0 << 0 << 0;
        // Six pushes for three messages: each count must still end at 1, with no difference asked
        // for.
        QTest::newRow("duplicates") << false << 3 << QList<int>{0, 0, 1, 2, 1, 2} << 0 << 0 << 0 << 0;
        // Push 2 comes before push 1. The manual clock stands still meanwhile, so the reorder wait
        // cannot run out before the gap closes.
        QTest::newRow("gap closed by a late update") << false << 3 << QList<int>{0, 2, 1} << 0 << 0 << 0 << 0;
        // Push 1 is never released, so only the clock's later advance ends the wait, and one
        // getDifference brings the message.
        QTest::newRow("gap needing getDifference") << false << 3 << QList<int>{0, 2} << 0 << 0 << 1 << 0;
        // Only the last of six pushes arrives. With slices of 2, the client needs 6 / 2 = 3
        // getDifference calls.
        QTest::newRow("difference in slices") << false << 6 << QList<int>{5} << 2 << 0 << 3 << 0;
        // The channel keeps its own sequence: losing its push 0 costs one getChannelDifference and
        // no account difference.
        QTest::newRow("channel gap") << true << 3 << QList<int>{1, 2} << 0 << 0 << 0 << 1;
        QTest::newRow("channel too long") << true << 5 << QList<int>{4} << 0 << 3 << 0 << 1;
    }
    void every_message_once() {
        QFETCH(bool, in_channel);
        QFETCH(int, count);
        QFETCH(QList<int>, order);
        QFETCH(int, slice);
        QFETCH(int, too_long);
        QFETCH(int, differences);
        QFETCH(int, channel_differences);
        Stream s;
        // The limits are set before anything is written, so they are in force when the client
        // first asks for a difference.
        s.wire.sim->mutate([slice, too_long](SimState &state) {
            state.difference_slice = slice;
            state.channel_too_long = too_long;
        });
        // Read after the setup, so that requests made while connecting are not charged to the row.
        const int diffs_before = s.asked("updates.getDifference");
        s.write_held(count, in_channel);
        s.wire.server->release_pushes(order);
        spin_for(150ms);
        // The reorder wait is measured on the client's clock.
        if (!s.all_delivered(count))
            s.clock->advance(500ms);
        QVERIFY2(spin_until([&] { return s.all_delivered(count); }, 5s), qPrintable(QStringList(s.delivered.keys()).join(',')));
        // A surplus copy may trail the first one, so time is allowed for it before the counts are
        // compared with exactly 1.
        spin_for(150ms);
        for (int i = 0; i < count; ++i)
            QCOMPARE(s.delivered.value(s.text(i)), 1);
        // Nothing from before the stream came again.
        QCOMPARE(s.delivered.value(QStringLiteral("hello")), 0);
        QCOMPARE(s.delivered.value(QStringLiteral("welcome")), 0);
        QCOMPARE(s.asked("updates.getDifference") - diffs_before, differences);
        QCOMPARE(s.asked("updates.getChannelDifference"), channel_differences);
        const qint64 world_pts = s.wire.sim->inspect<qint64>([&](const SimState &state) {
            return in_channel ? state.channels.at(s.news).box.pts : state.account_pts(s.alice);
        });
        // Delivery alone is not enough: the client's stored place must equal the world's pts, for
        // the channel or for the account, or the next update would look like a gap or a repeat.
        QCOMPARE(in_channel ? s.client->channel_update_pts(s.news) : s.client->update_state().pts, world_pts);
    }

    // The world keeps a few updates per box and a few in all; a client that missed more is told to
    // start over from the world's place (a channel's latest messages come with it) instead of being
    // given the kept tail as if it were all it missed.
    void a_client_behind_the_log_starts_over_data() {
        QTest::addColumn<bool>("in_channel");
        QTest::addColumn<bool>("world_wide");
        QTest::newRow("common box, per box") << false << false;
        QTest::newRow("channel, per box") << true << false;
        QTest::newRow("common box, world-wide") << false << true;
        QTest::newRow("channel, world-wide") << true << true;
    }
    void a_client_behind_the_log_starts_over() {
        QFETCH(bool, in_channel);
        QFETCH(bool, world_wide);
        constexpr int kept = 3;
        constexpr int count = 6;
        Stream s;
        s.wire.sim->mutate([world_wide](SimState &state) {
            (world_wide ? state.update_log_total_limit : state.update_log_limit) = kept;
        });
        s.write_held(count, in_channel);
        s.wire.server->release_pushes({count - 1});
        spin_for(150ms);
        s.clock->advance(500ms);
        const qint64 world_pts = s.wire.sim->inspect<qint64>([&](const SimState &state) {
            return in_channel ? state.channels.at(s.news).box.pts : state.account_pts(s.alice);
        });
        auto client_pts = [&] {
            return in_channel ? s.client->channel_update_pts(s.news) : s.client->update_state().pts;
        };
        QVERIFY(spin_until([&] { return client_pts() == world_pts; }, 5s));
        spin_for(150ms);
        const int logged = s.wire.sim->inspect<int>([&](const SimState &state) {
            if (!world_wide)
                return int(state.update_log.at(s.alice).at(in_channel ? s.news : 0).updates.size());
            int all = 0;
            for (const auto &[account, boxes] : state.update_log)
                for (const auto &[box, kept_updates] : boxes)
                    all += int(kept_updates.updates.size());
            return all;
        });
        if (world_wide)
            QVERIFY2(logged <= kept, qPrintable(QString::number(logged)));
        else
            QCOMPARE(logged, kept);
        for (int i = 0; i < count; ++i)
            QCOMPARE(s.delivered.value(s.text(i)), in_channel ? 1 : 0);
        QCOMPARE(s.delivered.value(QStringLiteral("welcome")), 0);
    }

    void a_lost_connection_is_caught_up() {
        Stream s;
        s.write_held(2, false);
        // The held pushes die with the connection; the client reconnects and asks what it missed.
        const int diffs_before = s.asked("updates.getDifference");
        // The drop comes before the release, so the two pushes have no connection to travel on and
        // only a difference can bring the messages.
        s.wire.server->drop_connections();
        s.wire.server->release_pushes({0, 1});
        QVERIFY(spin_until([&] { return s.all_delivered(2); }, 5s));
        spin_for(100ms);
        QCOMPARE(s.delivered.value(s.text(0)), 1);
        QCOMPARE(s.delivered.value(s.text(1)), 1);
        QVERIFY(s.asked("updates.getDifference") > diffs_before);
    }

    void fifteen_quiet_minutes_ask_for_a_difference() {
        Stream s;
        const int before = s.asked("updates.getDifference");
        // 14 minutes stay below the limit and must cause no request; the further minute makes 15
        // and must cause exactly one.
        s.clock->advance(14min);
        spin_for(100ms);
        QCOMPARE(s.asked("updates.getDifference"), before);
        s.clock->advance(1min);
        QVERIFY(spin_until([&] { return s.asked("updates.getDifference") == before + 1; }, 3s));
    }

    void the_place_survives_a_restart() {
        Stream s;
        const QString path = s.wire.sim.session_path(s.alice);
        // Disconnect, close the store, then destroy the client: the session file has to be
        // released before the block below opens it.
        await_task(s.client->disconnect());
        s.client->close_session_store();
        s.client.reset();
        {
            SessionStore store(path);
            const std::optional<UpdateStateRow> row = store.update_state(0);
            QVERIFY(row.has_value());
            QCOMPARE(row->pts, s.wire.sim->inspect<qint64>([&](const SimState &state) { return state.account_pts(s.alice); }));
            store.close();
        }
        // Written while nobody listened: the next client of the session file catches up on connecting.
        s.wire.sim.message(s.bob, PeerKey::user(s.alice), s.text(0));
        s.wire.sim.message(s.bob, PeerKey::user(s.alice), s.text(1));
        // `delivered` was not cleared, so the counts below cover both clients, and "hello" at 0
        // shows that neither replayed old messages.
        s.client = s.make_client();
        await_task(s.client->connect());
        QVERIFY(spin_until([&] { return s.all_delivered(2); }, 5s));
        spin_for(100ms);
        QCOMPARE(s.delivered.value(s.text(0)), 1);
        QCOMPARE(s.delivered.value(s.text(1)), 1);
        QCOMPARE(s.delivered.value(QStringLiteral("hello")), 0);
    }
};

QTEST_GUILESS_MAIN(TestMtprotoUpdates)
#include "test_mtproto_updates.moc"
