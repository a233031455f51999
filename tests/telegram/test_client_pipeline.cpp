// The request pipeline under faults: flood waits, time-outs, dropped connections, cancellation,
// and many requests in flight on one client. All waiting happens on the world's manual clock.

#include "support/coro_harness.h"
#include "support/sim_world_builder.h"
#include "support/telegram_failure.h"

#include "telegram/client/telegram_client.h"
#include "telegram/errors.h"
#include "telegram/session/session_store.h"

#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::sim;
using namespace std::chrono_literals;

namespace {

// Rethrowing is how the type held by an exception_ptr can be tested. Catching by const reference
// also accepts classes derived from T. The pointer must not be null, because rethrowing a null one
// is undefined, so callers first wait until the outcome has finished.
template <typename T>
bool failed_with(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const T &) {
        return true;
    } catch (...) {
        return false;
    }
}

// The order of the members matters. The ids are made by calls on sim, so sim has to be built
// first, and client comes last so that it is destroyed before the world it talks to.
struct Pair {
    SimWorldBuilder sim;
    qint64 alice = sim.user(QStringLiteral("Alice"));
    qint64 bob = sim.user(QStringLiteral("Bob"));
    std::unique_ptr<TelegramClient> client;

    // The single message from bob is why a successful history call in these tests returns exactly
    // one entry. Clearing the log afterwards removes what the set-up itself requested, so counts
    // start from zero.
    Pair() {
        sim.message(bob, PeerKey::user(alice), QStringLiteral("ping"));
        client = sim.client_with_dialogs(alice);
        sim->clear_requests();
    }
    // Counts tries, not calls: one get_messages that is repeated once adds two.
    int history_requests() const { return sim->request_count(QStringLiteral("messages.getHistory")); }
};

// Starts a task without waiting for it; the outcome fills in as the loop runs.
template <typename T>
std::shared_ptr<TaskOutcome<T>> start(QCoro::Task<T> task) {
    return run_task(std::move(task), 0ms);
}

}  // namespace

// Each slot builds its own world, so no test depends on another. With auto-advance on, run_task
// and await_task get through waits without help. With it off, time stands still until the test
// calls advance, and sleeper_count tells when a coroutine has really reached its pause. spin_until
// and spin_for only let the event loop run. A slot whose name ends in _data supplies the rows for
// the slot it is named after.
class TestClientPipeline : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void flood_waits_data();
    void flood_waits();
    void cancelling_a_pending_call();
    void cancelling_a_flood_wait_sleep();
    void time_outs_are_retried_then_raised();
    void dropped_connections_reconnect();
    void twelve_read_acknowledgements_in_flight_at_once();
    void destroying_the_client_ends_its_pauses_data();
    void destroying_the_client_ends_its_pauses();
    void concurrent_connects_share_one_attempt_data();
    void concurrent_connects_share_one_attempt();
    void a_connect_attempt_lives_while_someone_waits_for_it();
    void answers_are_written_to_the_session_file_off_the_client_thread();
};

// The limit is inclusive: a 60 second wait under a threshold of 60 is slept through, 61 is raised.
// A per-call value replaces the client's in both directions, so 0 makes a 5 second wait fail under
// a client threshold of 60, and 120 lets a 90 second wait pass under the same 60.
void TestClientPipeline::flood_waits_data() {
    QTest::addColumn<int>("seconds");
    QTest::addColumn<int>("threshold");
    QTest::addColumn<int>("per_call");  // -1: the call carries no threshold of its own
    QTest::addColumn<bool>("slept");
    QTest::newRow("below the threshold") << 30 << 60 << -1 << true;
    QTest::newRow("at the threshold") << 60 << 60 << -1 << true;
    QTest::newRow("above the threshold") << 61 << 60 << -1 << false;
    QTest::newRow("threshold lowered for a probe") << 5 << 0 << -1 << false;
    QTest::newRow("one call returns at once") << 5 << 60 << 0 << false;
    QTest::newRow("one call waits longer") << 90 << 60 << 120 << true;
}

void TestClientPipeline::flood_waits() {
    QFETCH(int, seconds);
    QFETCH(int, threshold);
    QFETCH(int, per_call);
    QFETCH(bool, slept);
    Pair p;
    p.client->set_flood_sleep_threshold(threshold);
    // This fault is used up by the first matching request, so a repeated request gets a normal
    // answer.
    p.sim->inject_fault(
        SimFault::rpc(QStringLiteral("FLOOD_WAIT_%1").arg(seconds), QStringLiteral("messages.getHistory")));
    const qint64 before = p.sim.clock()->now_ms();
    // The threshold travels with the operation, also into its child contexts.
    const OpContext ctx =
        per_call < 0 ? OpContext() : OpContext().with_flood_sleep_threshold(per_call).child();
    auto outcome = run_task(p.client->get_messages(PeerRef::user(p.bob), 5, ctx));
    QVERIFY(outcome->finished);
    // The error text is built only when there is an error, because error_text_of would otherwise
    // be given a null pointer.
    if (slept) {
        QVERIFY2(!outcome->error, qPrintable(outcome->error ? error_text_of(outcome->error) : QString()));
        QCOMPARE(outcome->value->size(), 1);
        // A lower bound is enough, as other simulated delays may add to the pause. For the 90
        // second row at least 90000 ms must have gone by on the simulated clock.
        QVERIFY(p.sim.clock()->now_ms() - before >= seconds * 1000LL);
        // The refused request and its repeat. A count of 1 here would mean that the answer did not
        // come from a second try.
        QCOMPARE(p.history_requests(), 2);
        return;
    }
    // Over the threshold the error goes straight to the caller, with no second request.
    QCOMPARE(p.history_requests(), 1);
    // The error is rethrown to reach its fields. Only TelegramError is caught, so an error of
    // another kind leaves the slot as an exception and cannot pass unnoticed.
    try {
        std::rethrow_exception(outcome->error);
    } catch (const TelegramError &error) {
        QVERIFY(error.is_flood_wait());
        QCOMPARE(error.seconds(), seconds);
        // The operator text takes all digits of the text as the seconds: no other digits allowed.
        QString digits;
        // Joins every digit in the text. For a wait of 61 the result must be "61"; a request
        // number or a code elsewhere in the message would lengthen the string and fail the
        // comparison.
        for (QChar c : error.text())
            if (c.isDigit())
                digits.append(c);
        QCOMPARE(digits, QString::number(seconds));
        QVERIFY(error.text().toLower().contains(QStringLiteral("wait of")));
    }
}

void TestClientPipeline::cancelling_a_pending_call() {
    Pair p;
    // With the clock stopped, the request's own time-out cannot run out, so cancellation is the
    // only thing that can end the call.
    p.sim.clock()->set_auto_advance(false);
    p.sim->inject_fault(SimFault::timeout(QStringLiteral("messages.getHistory")));
    OpContext ctx;
    auto outcome = start(p.client->get_messages(PeerRef::user(p.bob), 5, ctx));
    QVERIFY(spin_until([&] { return p.history_requests() == 1; }, 2s));
    // Gives the loop some real time, so that a call which ends too early is caught by the next
    // check.
    spin_for(20ms);
    QVERIFY(!outcome->finished);  // waiting for an answer that never comes
    // The operation was given ctx before this point, so the token has to reach a call that is
    // already suspended.
    ctx.token.cancel();
    QVERIFY(spin_until([&] { return outcome->finished; }, 2s));
    QVERIFY(failed_with<CancelledError>(outcome->error));
    // The client is still usable afterwards.
    p.sim.clock()->set_auto_advance(true);
    // Called without ctx, whose token stays cancelled. The fault was spent on the first request,
    // so this one is answered.
    QCOMPARE(await_task(p.client->get_messages(PeerRef::user(p.bob), 5)).size(), 1);
}

void TestClientPipeline::cancelling_a_flood_wait_sleep() {
    Pair p;
    p.sim.clock()->set_auto_advance(false);
    // 30 seconds is expected to be within the client's default threshold, since no threshold is
    // set here and the test needs the client to sleep, not raise.
    p.sim->inject_fault(
        SimFault::rpc(QStringLiteral("FLOOD_WAIT_30"), QStringLiteral("messages.getHistory")));
    OpContext ctx;
    auto outcome = start(p.client->get_messages(PeerRef::user(p.bob), 5, ctx));
    // The first answer came back and the client sleeps on the clock.
    QVERIFY(spin_until([&] { return p.history_requests() == 1 && p.sim.clock()->sleeper_count() == 1; }, 2s));
    // A third of the wait: 20 of the 30 seconds remain, so the call must still be asleep.
    // Advancing before the sleeper is registered would not count towards its wait.
    p.sim.clock()->advance(10s);
    spin_for(20ms);
    QVERIFY(!outcome->finished);
    ctx.token.cancel();
    QVERIFY(spin_until([&] { return outcome->finished; }, 2s));
    QVERIFY(failed_with<CancelledError>(outcome->error));
    // The clock now stands at 70 seconds, well past the 30 second deadline. A sleep that outlived
    // the cancellation would wake here and send a second request.
    p.sim.clock()->advance(60s);
    spin_for(20ms);
    QCOMPARE(p.history_requests(), 1);  // never repeated
}

void TestClientPipeline::time_outs_are_retried_then_raised() {
    Pair p;
    // One time-out only: the first try costs 12000 ms on the clock and the second is answered,
    // which makes two requests.
    p.sim->inject_fault(SimFault::timeout(QStringLiteral("messages.getHistory")));
    qint64 before = p.sim.clock()->now_ms();
    QCOMPARE(await_task(p.client->get_messages(PeerRef::user(p.bob), 5)).size(), 1);
    QVERIFY(p.sim.clock()->now_ms() - before >= 12000);
    QCOMPARE(p.history_requests(), 2);

    // Without this the two requests from the first half would be added to the count of five below.
    p.sim->clear_requests();
    // The final false keeps the fault in force after its first use, so every try times out.
    p.sim->inject_fault(SimFault::timeout(QStringLiteral("messages.getHistory"), 0, false));
    before = p.sim.clock()->now_ms();
    auto outcome = run_task(p.client->get_messages(PeerRef::user(p.bob), 5));
    QVERIFY(outcome->finished);
    QVERIFY(failed_with<TimeoutError>(outcome->error));
    QVERIFY(error_text_of(outcome->error).toLower().contains(QStringLiteral("timed out")));
    QCOMPARE(p.history_requests(), 5);
    // Five tries of 12 seconds each, so at least 60000 ms, must pass before the error reaches the
    // caller.
    QVERIFY(p.sim.clock()->now_ms() - before >= 5 * 12000);
}

void TestClientPipeline::dropped_connections_reconnect() {
    Pair p;
    p.sim->inject_fault(SimFault::drop(QStringLiteral("messages.getHistory")));
    QCOMPARE(await_task(p.client->get_messages(PeerRef::user(p.bob), 5)).size(), 1);
    QCOMPARE(p.history_requests(), 2);
    QVERIFY(p.client->is_connected());
    // The server's count is waited for separately, as the dropped connection and its replacement
    // need not be settled there when the call returns.
    QVERIFY(spin_until([&] { return p.sim->connection_count(p.alice) == 1; }, 2s));

    // A network cut outside any call: the client reconnects by itself and updates flow again.
    p.sim->drop_connections(p.alice);
    // Both views are needed. Just after a drop the client can still report itself connected
    // because the news has not reached it yet.
    QVERIFY(
        spin_until([&] { return p.client->is_connected() && p.sim->connection_count(p.alice) == 1; }, 2s));

    p.sim->clear_requests();
    // Here the drop repeats for alice's requests, so each reconnect is followed by another loss
    // until the fifth try, after which the error is raised.
    p.sim->inject_fault(SimFault::drop(QStringLiteral("messages.getHistory"), p.alice, false));
    auto outcome = run_task(p.client->get_messages(PeerRef::user(p.bob), 5));
    QVERIFY(outcome->finished);
    const QString text = error_text_of(outcome->error).toLower();
    QVERIFY2(text.contains(QStringLiteral("connection")) && text.contains(QStringLiteral("closed")),
             qPrintable(text));
    QCOMPARE(p.history_requests(), 5);
}

void TestClientPipeline::twelve_read_acknowledgements_in_flight_at_once() {
    SimWorldBuilder sim;
    const qint64 owner = sim.user(QStringLiteral("Owner"));
    QList<qint64> senders;
    for (int i = 0; i < 12; ++i) {
        senders << sim.user(QStringLiteral("S%1").arg(i));
        sim.message(senders.last(), PeerKey::user(owner), QStringLiteral("unread %1").arg(i));
    }
    auto client = sim.client_with_dialogs(owner);
    sim->clear_requests();
    // The clock is stopped and the latency set only after the client is ready; set earlier, they
    // would hold up the requests of the set-up as well.
    sim.clock()->set_auto_advance(false);
    sim->set_latency(50ms);

    QList<std::shared_ptr<TaskOutcome<void>>> outcomes;
    for (qint64 sender : senders)
        outcomes << start(client->send_read_acknowledge(PeerRef::user(sender)));
    // All twelve reached the server before any answer came back.
    QVERIFY(spin_until([&] { return sim->request_count(QStringLiteral("messages.readHistory")) == 12; }, 2s));
    for (const auto &o : outcomes)
        QVERIFY(!o->finished);
    // One step of 50 ms releases all twelve answers. Sent one after another they would need 12 x
    // 50 = 600 ms.
    sim.clock()->advance(50ms);
    QVERIFY(spin_until(
        [&] {
            return std::all_of(outcomes.begin(), outcomes.end(), [](const auto &o) { return o->finished; });
        },
        2s));
    for (const auto &o : outcomes)
        QVERIFY(!o->error);
    // Needed before get_dialogs, whose answer would otherwise wait for a clock that nobody moves.
    sim.clock()->set_auto_advance(true);
    sim->set_latency(0ms);
    // Asks the server again, which shows that the acknowledgements took effect there and did not
    // merely finish without error.
    for (const Dialog &d : await_task(client->get_dialogs()))
        QCOMPARE(d.unread_count, 0);
}

// An empty fault selects the dropped connection, which is not an error answer and therefore has no
// error text to give.
void TestClientPipeline::destroying_the_client_ends_its_pauses_data() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("flood-wait sleep") << "FLOOD_WAIT_30";
    QTest::newRow("pause after a server error") << "INTERNAL_SERVER_ERROR";
    QTest::newRow("pause after a dropped connection") << "";
}

// A request sleeping before its next try must not wake up inside a destroyed client: its pause
// ends with the client, not only when the caller gives up.
void TestClientPipeline::destroying_the_client_ends_its_pauses() {
    QFETCH(QString, fault);
    Pair p;
    p.sim.clock()->set_auto_advance(false);
    p.sim->inject_fault(fault.isEmpty() ? SimFault::drop(QStringLiteral("messages.getHistory"))
                                        : SimFault::rpc(fault, QStringLiteral("messages.getHistory")));
    OpContext ctx;  // the caller never gives up
    auto outcome = start(p.client->get_messages(PeerRef::user(p.bob), 5, ctx));
    // Waiting for the sleeper makes sure the client is destroyed during the pause and not while
    // the answer is still on its way.
    QVERIFY(spin_until([&] { return p.history_requests() == 1 && p.sim.clock()->sleeper_count() == 1; }, 2s));
    // The coroutine is suspended inside the client at this moment. It has to end with
    // CancelledError even though the caller's token was never cancelled.
    p.client.reset();
    QVERIFY(spin_until([&] { return outcome->finished; }, 2s));
    QVERIFY(failed_with<CancelledError>(outcome->error));
    // A sleeper left on the clock would resume later into freed memory. The 120 seconds that
    // follow exceed the 30 second flood wait and would bring such a wake-up to light.
    QCOMPARE(p.sim.clock()->sleeper_count(), 0);
    p.sim.clock()->advance(120s);
    spin_for(20ms);
    QCOMPARE(p.history_requests(), 1);
}

void TestClientPipeline::concurrent_connects_share_one_attempt_data() {
    QTest::addColumn<bool>("after_a_drop");
    QTest::newRow("two callers on a new client") << false;
    QTest::newRow("automatic reconnect and a request after a drop") << true;
}

// However many callers want the connection at once, the network sees one connection being opened
// (a second handshake on the same key is a duplicated auth key on the real network).
void TestClientPipeline::concurrent_connects_share_one_attempt() {
    QFETCH(bool, after_a_drop);
    SimWorldBuilder sim;
    const qint64 alice = sim.user(QStringLiteral("Alice"));
    const qint64 bob = sim.user(QStringLiteral("Bob"));
    sim.message(bob, PeerKey::user(alice), QStringLiteral("ping"));
    auto client = after_a_drop ? sim.client_with_dialogs(alice) : sim.client(alice);
    // The row with a drop has already opened a connection during set-up, so the final check
    // compares the difference and not the total.
    const int opened_before = sim->connections_opened(alice);
    sim.clock()->set_auto_advance(false);
    sim->set_connect_latency(300ms);

    // Stays null in the row with a drop, where the client's own reconnect takes the place of the
    // first caller. The later checks on first allow for that.
    std::shared_ptr<TaskOutcome<void>> first;
    std::shared_ptr<TaskOutcome<std::optional<TlObject>>> second;
    if (after_a_drop) {
        sim->drop_connections(alice);
        // The drop reaches the client, which starts reconnecting by itself.
        QVERIFY(spin_until([&] { return !client->is_connected() && sim.clock()->sleeper_count() == 1; }, 2s));
        second = start(client->get_me());
    } else {
        first = start(client->connect());
        // get_me needs a connection as well, so it has to join the attempt begun by connect.
        second = start(client->get_me());
    }
    // Time for the second caller to start an attempt of its own, if it were going to.
    spin_for(20ms);
    QCOMPARE(sim.clock()->sleeper_count(), 1);  // one connection being opened, not two
    sim.clock()->advance(300ms);
    QVERIFY(spin_until([&] { return second->finished && (!first || first->finished); }, 2s));
    QVERIFY2(!second->error, qPrintable(second->error ? error_text_of(second->error) : QString()));
    QVERIFY(!first || !first->error);
    // There are two layers to unwrap: the value of the outcome, then the optional that get_me
    // returns.
    QCOMPARE((*second->value)->get_long("id"), alice);
    QVERIFY(client->is_connected());
    spin_for(20ms);
    // connections_opened is a running total and connection_count is what is open now. Together
    // they also reveal a second connection that was opened and closed again.
    QCOMPARE(sim->connections_opened(alice) - opened_before, 1);
    QCOMPARE(sim->connection_count(alice), 1);
}

// A caller that gives up leaves the shared attempt to the others; once nobody waits, the attempt
// stops and opens nothing.
void TestClientPipeline::a_connect_attempt_lives_while_someone_waits_for_it() {
    SimWorldBuilder sim;
    const qint64 alice = sim.user(QStringLiteral("Alice"));
    auto client = sim.client(alice);
    sim.clock()->set_auto_advance(false);
    sim->set_connect_latency(300ms);

    OpContext impatient;
    OpContext patient;
    auto gives_up = start(client->connect(impatient));
    auto waits = start(client->connect(patient));
    // Two callers but one sleeper, so both wait on the same attempt.
    QVERIFY(spin_until([&] { return sim.clock()->sleeper_count() == 1; }, 2s));
    impatient.token.cancel();
    QVERIFY(spin_until([&] { return gives_up->finished; }, 2s));
    QVERIFY(failed_with<CancelledError>(gives_up->error));
    // The attempt goes on although the caller that started it has gone.
    QCOMPARE(sim.clock()->sleeper_count(), 1);
    sim.clock()->advance(300ms);
    QVERIFY(spin_until([&] { return waits->finished; }, 2s));
    QVERIFY(!waits->error);
    QVERIFY(client->is_connected());
    QCOMPARE(sim->connections_opened(alice), 1);

    // A separate session path gives the second client its own session while the first stays
    // connected, so the total of opened connections starts from 1 here.
    auto other = sim.client(alice, sim.session_path(alice) + QStringLiteral("_other"));
    OpContext only;
    auto alone = start(other->connect(only));
    QVERIFY(spin_until([&] { return sim.clock()->sleeper_count() == 1; }, 2s));
    only.token.cancel();
    // It is not enough that the caller returns: the sleeper has to disappear too, which shows that
    // the attempt itself was stopped.
    QVERIFY(spin_until([&] { return alone->finished && sim.clock()->sleeper_count() == 0; }, 2s));
    QVERIFY(failed_with<CancelledError>(alone->error));
    // One second is well beyond the 300 ms connect latency, so an attempt still alive would open
    // its connection now and raise the total to 2.
    sim.clock()->advance(1s);
    spin_for(20ms);
    QCOMPARE(sim->connections_opened(alice), 1);
    QVERIFY(!other->is_connected());
    // A later connect starts afresh.
    sim.clock()->set_auto_advance(true);
    await_task(other->connect());
    QCOMPARE(sim->connections_opened(alice), 2);
}

// Peers learnt from answers reach the session file through the session writer, never on the
// client's thread; closing the store writes what is still queued.
void TestClientPipeline::answers_are_written_to_the_session_file_off_the_client_thread() {
    SimWorldBuilder sim;
    const qint64 alice = sim.user(QStringLiteral("Alice"));
    const qint64 bob = sim.user(QStringLiteral("Bob"), {}, QStringLiteral("bob_w"));
    const qint64 carol = sim.user(QStringLiteral("Carol"));
    sim.message(bob, PeerKey::user(alice), QStringLiteral("one"));
    sim.message(carol, PeerKey::user(alice), QStringLiteral("two"));
    // Declared before the client because the executor keeps a reference to it; it must outlive
    // whatever may still hand over jobs.
    std::vector<std::function<void()>> held;
    ClientSettings settings = sim.settings(alice);
    // Takes the place of the writer's thread: jobs are collected and not run, so the test decides
    // when, if ever, queued writes happen.
    settings.session_write_executor = [&held](std::function<void()> job) { held.push_back(std::move(job)); };
    TelegramClient client(settings);
    await_task(client.connect());
    QCOMPARE(await_task(client.get_dialogs()).size(), 2);
    // Opens the file anew on each call, so it sees what has been written and nothing that the
    // client holds in memory.
    const auto stored_peers = [&] {
        SessionStore reader(settings.session_path);
        QList<qint64> ids;
        for (const EntityRow &row : reader.entities())
            ids << row.id;
        return ids;
    };
    QVERIFY(stored_peers().isEmpty());  // nothing written where the answers arrived
    // Shows that the peers were queued for writing and not simply dropped.
    QVERIFY(!held.empty());
    // None of the held jobs has run yet, so the rows found next can only have been written by the
    // close.
    client.close_session_store();
    const QList<qint64> flushed = stored_peers();
    QVERIFY(flushed.contains(bob) && flushed.contains(carol));
    // The writer's job, run late, finds the store closed and its work done.
    for (auto &job : held)
        job();
    // The lists are compared in order and in full, so a row that was added twice, lost or moved by
    // a late job would show.
    QCOMPARE(stored_peers(), flushed);
}

// Provides main and the application object whose event loop the spins run. The moc include after
// it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestClientPipeline)
#include "test_client_pipeline.moc"
