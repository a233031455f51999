// Updates pushed by the simulated network: which clients get them, what the events carry, handler
// failures, and a client living on a second thread with its own event loop.

#include "support/coro_harness.h"
#include "support/sim_world_builder.h"

#include "core/app_error.h"
#include "core/async/spawn.h"
#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"

#include <QThread>
#include <QtTest>

#include <mutex>

using namespace test_support;
using namespace tg;
using namespace tg::sim;
using namespace std::chrono_literals;

namespace {

// The registered callbacks hold this object's address, so a recorder must not be moved or
// destroyed while its client can still deliver events.
struct Recorder {
    QList<TelegramEvent> events;
    // All four kinds go into one list, which keeps the order of arrival across kinds.
    void attach(TelegramClient &client) {
        for (EventKind kind :
             {EventKind::NewMessage, EventKind::MessageEdited, EventKind::MessageRead, EventKind::UserUpdate})
            client.add_event_callback(kind, [this](const TelegramEvent &e) { events.append(e); });
    }
    // Returns copies in order of arrival, so first() is the oldest and last() the newest. An event
    // that arrives later does not change a list already taken.
    QList<TelegramEvent> of(EventKind kind) const {
        QList<TelegramEvent> out;
        for (const auto &e : events)
            if (e.kind == kind)
                out.append(e);
        return out;
    }
};

// The unreachable co_return is what makes this function a coroutine. Without it the exception
// would leave the call itself; with it the exception is stored in the task and appears when the
// task is awaited.
QCoro::Task<void> failing_handler(TelegramEvent) {
    throw AppError(QStringLiteral("handler broke"));
    co_return;
}

}  // namespace

// Clients in one world stand for sessions of different accounts, and what one sends becomes an
// update for others. Pushed events are waited for with spin_until, while events made from a call's
// own answer are checked as soon as that call returns. Recorders are attached before connecting
// wherever early events matter. get_dialogs is called first on a client that has to address
// somebody by id.
class TestClientUpdates : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void new_messages_reach_every_session_of_the_account_only();
    void edits_read_receipts_and_typing();
    void handler_failures_stay_inside_the_handler();
    void fetching_accessors_data();
    void fetching_accessors();
    void a_client_on_another_thread_gets_its_events_there();
};

void TestClientUpdates::new_messages_reach_every_session_of_the_account_only() {
    SimWorldBuilder sim;
    const qint64 alice = sim.user(QStringLiteral("Alice"));
    const qint64 bob = sim.user(QStringLiteral("Bob"), QStringLiteral("Wang"), QStringLiteral("bob_w"));
    const qint64 carol = sim.user(QStringLiteral("Carol"));
    // Gives bob a dialog with alice, from which his client learns her before he writes to her by
    // id.
    sim.message(alice, PeerKey::user(bob), QStringLiteral("hello"));
    // Separate session paths make these two sessions of one account; both must receive the update.
    auto alice1 = sim.client(alice, sim.session_path(alice) + QStringLiteral("_1"));
    auto alice2 = sim.client(alice, sim.session_path(alice) + QStringLiteral("_2"));
    auto bob_client = sim.client(bob);
    auto carol_client = sim.client(carol);
    Recorder r1, r2, rb, rc;
    r1.attach(*alice1);
    r2.attach(*alice2);
    rb.attach(*bob_client);
    rc.attach(*carol_client);
    for (TelegramClient *c : {alice1.get(), alice2.get(), bob_client.get(), carol_client.get()})
        await_task(c->connect());
    // Only bob's client loads dialogs. Alice's sessions do not, so whatever they know about bob
    // afterwards came with the pushed message.
    await_task(bob_client->get_dialogs());

    const TlObject sent =
        await_task(bob_client->send_message(PeerRef::user(alice), QStringLiteral("新订单到了")));
    QVERIFY(spin_until([&] {
        return r1.of(EventKind::NewMessage).size() == 1 && r2.of(EventKind::NewMessage).size() == 1;
    }));
    for (const Recorder *r : {&r1, &r2}) {
        const TelegramEvent e = r->of(EventKind::NewMessage).first();
        QCOMPARE(e.message.get_string("message"), QStringLiteral("新订单到了"));
        QVERIFY(!e.out);
        // In a private chat the chat is the other person, so chat and sender are both bob when
        // seen from alice's side.
        QCOMPARE(e.chat_id, bob);
        QCOMPARE(e.sender_id, bob);
        QCOMPARE(e.sender.get_string("username"), QStringLiteral("bob_w"));
        QCOMPARE(e.chat.get_long("id"), bob);
    }
    // The sender's own client sees its message once, as outgoing, from the answer.
    QCOMPARE(rb.of(EventKind::NewMessage).size(), 1);
    QVERIFY(rb.of(EventKind::NewMessage).first().out);
    QCOMPARE(rb.of(EventKind::NewMessage).first().message.get_int("id"), sent.get_int("id"));
    // The absence of an event cannot be waited for, so the loop gets a short time in which a stray
    // one could arrive.
    spin_for(30ms);
    QVERIFY(rc.events.isEmpty());
    // A user known only from the pushed update is resolvable afterwards.
    QCOMPARE(await_task(alice1->get_input_entity(PeerRef::user(bob))).get_long("user_id"), bob);
}

void TestClientUpdates::edits_read_receipts_and_typing() {
    SimWorldBuilder sim;
    const qint64 alice = sim.user(QStringLiteral("Alice"));
    const qint64 bob = sim.user(QStringLiteral("Bob"));
    // Both accounts are members, so bob can post to the group at the end and alice's sessions
    // receive it.
    const qint64 group = sim.supergroup(QStringLiteral("Group"), {alice, bob});
    sim.message(alice, PeerKey::user(bob), QStringLiteral("hi"));
    auto alice1 = sim.client(alice, sim.session_path(alice) + QStringLiteral("_1"));
    auto alice2 = sim.client(alice, sim.session_path(alice) + QStringLiteral("_2"));
    auto bob_client = sim.client(bob);
    Recorder r1, r2, rb;
    r1.attach(*alice1);
    r2.attach(*alice2);
    rb.attach(*bob_client);
    for (TelegramClient *c : {alice1.get(), alice2.get(), bob_client.get()})
        await_task(c->connect());
    await_task(bob_client->get_dialogs());
    // alice1 has to know bob before it can acknowledge his messages by id. alice2 only listens and
    // needs no such step.
    await_task(alice1->get_dialogs());

    const TlObject sent = await_task(bob_client->send_message(PeerRef::user(alice), QStringLiteral("v1")));
    await_task(bob_client->edit_message(PeerRef::user(alice), sent.get_int("id"), QStringLiteral("v2")));
    // The edit comes as an event of its own kind, so it does not add to the NewMessage counts
    // checked further down.
    QVERIFY(spin_until([&] { return r1.of(EventKind::MessageEdited).size() == 1; }));
    QCOMPARE(r1.of(EventKind::MessageEdited).first().message.get_string("message"), QStringLiteral("v2"));

    // alice reads on session 1: bob learns his message was read, session 2 learns the inbox moved.
    await_task(alice1->send_read_acknowledge(PeerRef::user(bob)));
    QVERIFY(spin_until([&] {
        return !rb.of(EventKind::MessageRead).isEmpty() && !r2.of(EventKind::MessageRead).isEmpty();
    }));
    const TelegramEvent receipt = rb.of(EventKind::MessageRead).first();
    QVERIFY(receipt.outbox);
    // The receipt is addressed to bob, so it carries the id that his own send returned.
    QCOMPARE(receipt.max_id, sent.get_int("id"));
    QCOMPARE(receipt.chat_id, alice);
    // The same reading seen from the other side: for alice these were incoming messages, so outbox
    // is false.
    QVERIFY(!r2.of(EventKind::MessageRead).first().outbox);
    QVERIFY(r1.of(EventKind::MessageRead).isEmpty());  // the reading session already knows

    await_task(bob_client->send_typing(PeerRef::user(alice)));
    QVERIFY(spin_until([&] { return r1.of(EventKind::UserUpdate).size() == 1; }));
    const TelegramEvent typing = r1.of(EventKind::UserUpdate).first();
    QVERIFY(typing.typing);
    QCOMPARE(typing.user_id, bob);

    // Presence changes reach those who chat with the user.
    sim->set_status(bob, SimStatus{StatusKind::Offline, sim.clock()->now_seconds() - 60});
    // Typing and presence share one event kind, so the count goes from 1 to 2 and the typing flag
    // tells them apart.
    QVERIFY(spin_until([&] { return r1.of(EventKind::UserUpdate).size() == 2; }));
    const TelegramEvent presence = r1.of(EventKind::UserUpdate).last();
    QVERIFY(!presence.typing);
    QCOMPARE(presence.user_id, bob);
    QVERIFY(presence.status.is("userStatusOffline"));
    // The cast gives both sides of the comparison the same type, int, as get_int returns.
    QCOMPARE(presence.status.get_int("was_online"), int(sim.clock()->now_seconds() - 60));

    // Supergroup posts arrive as channel messages with the group as chat.
    await_task(bob_client->send_message(PeerRef::channel(group), QStringLiteral("to all")));
    // The first of the two is "v1" from the private chat, so last() is the post in the group.
    QVERIFY(spin_until([&] { return r2.of(EventKind::NewMessage).size() == 2; }));
    const TelegramEvent post = r2.of(EventKind::NewMessage).last();
    // A channel's chat_id is the marked form of its id and not the plain number, unlike the
    // private chats above, where chat_id equals the user's id.
    QCOMPARE(post.chat_id, marked_peer_id(PeerKind::Channel, group).value());
    QVERIFY(post.chat.get_bool("megagroup"));
}

void TestClientUpdates::handler_failures_stay_inside_the_handler() {
    SimWorldBuilder sim;
    const qint64 alice = sim.user(QStringLiteral("Alice"));
    const qint64 bob = sim.user(QStringLiteral("Bob"));
    sim.message(alice, PeerKey::user(bob), QStringLiteral("hi"));
    auto alice_client = sim.client(alice);
    auto bob_client = sim.client(bob);
    int thrower_calls = 0;
    int counter_calls = 0;
    int incoming_only = 0;
    // Registered ahead of the counters on purpose: if an exception stopped the dispatch, the
    // callbacks after it would stay at zero.
    alice_client->add_event_callback(EventKind::NewMessage, [&](const TelegramEvent &) {
        ++thrower_calls;
        throw std::runtime_error("callback broke");
    });
    // Covers the second way to fail: a coroutine handler, whose error comes out of its task and
    // not out of the call.
    alice_client->add_event_handler(EventKind::NewMessage, failing_handler);
    const int counter = alice_client->add_event_callback(EventKind::NewMessage,
                                                         [&](const TelegramEvent &) { ++counter_calls; });
    // The filter lets only incoming messages through, which is what sets this count apart from
    // counter_calls once alice writes herself.
    alice_client->add_event_callback(
        EventKind::NewMessage, [&](const TelegramEvent &) { ++incoming_only; }, EventFilter{true});
    await_task(alice_client->connect());
    await_task(bob_client->connect());
    await_task(bob_client->get_dialogs());
    await_task(alice_client->get_dialogs());

    await_task(bob_client->send_message(PeerRef::user(alice), QStringLiteral("one")));
    await_task(bob_client->send_message(PeerRef::user(alice), QStringLiteral("two")));
    QVERIFY(spin_until([&] { return counter_calls == 2; }));
    QCOMPARE(thrower_calls, 2);  // a failure ends that call only
    await_task(alice_client->send_message(PeerRef::user(bob), QStringLiteral("mine")));
    // Two incoming messages plus alice's own. The filtered callback stays at 2.
    QCOMPARE(counter_calls, 3);
    QCOMPARE(incoming_only, 2);

    QVERIFY(alice_client->remove_event_handler(counter));
    // The id is no longer registered, so the second removal reports false and does no harm.
    QVERIFY(!alice_client->remove_event_handler(counter));
    await_task(bob_client->send_message(PeerRef::user(alice), QStringLiteral("three")));
    // Three incoming and one outgoing. The thrower is still registered, so its count proves that
    // the event was delivered, and only then does the unchanged counter show that the removal
    // worked.
    QVERIFY(spin_until([&] { return thrower_calls == 4; }));
    QCOMPARE(counter_calls, 3);
}

// Each row fixes where the peer can be found and which request, if any, that should cost. "gone"
// expects the same request as "unknown", but with an empty result.
void TestClientUpdates::fetching_accessors_data() {
    QTest::addColumn<QString>("known");
    QTest::addColumn<QString>("request");  // what the accessors ask the server; "" for nothing
    QTest::newRow("carried by the event") << "event"
                                          << "";
    QTest::newRow("learnt after the event") << "later"
                                            << "";
    QTest::newRow("fetched through the message") << "unknown"
                                                 << "messages.getMessages";
    QTest::newRow("a row of the session file only") << "file"
                                                    << "users.getUsers";
    QTest::newRow("a message the server does not have") << "gone"
                                                        << "messages.getMessages";
}

// The chat and the sender of an event: the event's own, else the cache's, else fetched.
void TestClientUpdates::fetching_accessors() {
    QFETCH(QString, known);
    QFETCH(QString, request);
    SimWorldBuilder sim;
    const qint64 alice = sim.user(QStringLiteral("Alice"));
    const qint64 bob = sim.user(QStringLiteral("Bob"), QStringLiteral("Wang"), QStringLiteral("bob_w"));
    sim.message(bob, PeerKey::user(alice), QStringLiteral("earlier"));
    // The message in alice's own numbering, read by another session of hers.
    auto probe = sim.client_with_dialogs(alice);
    // Message ids differ between accounts, so the id for the hand-made update has to be read
    // through one of alice's sessions and not through bob's.
    const TlObject stored = await_task(probe->get_messages(PeerRef::user(bob), 1)).first();
    const QString path = sim.session_path(alice) + QStringLiteral("_listener");
    // An earlier client on the same path leaves its peers in the session file. Closing the store
    // writes them out before the next client opens that file, which then has a row for bob but not
    // his full user object.
    if (known == QLatin1String("file")) {
        auto earlier = sim.connected_client(alice, path);
        await_task(earlier->get_dialogs());
        earlier->close_session_store();
    }
    auto client = sim.connected_client(alice, path);
    Recorder recorder;
    recorder.attach(*client);
    // Here the update comes through the network, and the event already carries the full chat and
    // sender.
    if (known == QLatin1String("event")) {
        auto bob_client = sim.connected_client(bob);
        await_task(bob_client->get_dialogs());
        await_task(client->get_dialogs());
        await_task(bob_client->send_message(PeerRef::user(alice), QStringLiteral("新消息")));
        QVERIFY(spin_until([&] { return recorder.of(EventKind::NewMessage).size() == 1; }));
    } else {
        // A short update names the sender by id only.
        const bool gone = known == QLatin1String("gone");
        // Fed straight into the client, so the server plays no part in the event. For "gone" the
        // ids 99999 and 777 match nothing in this world.
        client->_process_updates(TlObject("updateShortMessage",
                                          {{"id", gone ? 99999 : stored.get_int("id")},
                                           {"user_id", gone ? qint64(777) : bob},
                                           {"message", stored.get_string("message")},
                                           {"pts", 1},
                                           {"pts_count", 1},
                                           {"date", int(sim.clock()->now_seconds())}}));
        // Checked without spinning, because _process_updates has called the handlers by the time
        // it returns.
        QCOMPARE(recorder.of(EventKind::NewMessage).size(), 1);
        QVERIFY(recorder.of(EventKind::NewMessage).first().chat.is_null());
        QVERIFY(recorder.of(EventKind::NewMessage).first().sender.is_null());
        // The dialogs fill the cache after the event was recorded, so the event itself still has
        // no peers and the accessors have to look in the cache.
        if (known == QLatin1String("later"))
            await_task(client->get_dialogs());
    }
    const TelegramEvent event = recorder.of(EventKind::NewMessage).first();
    // Cleared after all the preparation, so that only what the accessors ask for is counted.
    sim->clear_requests();
    const TlObject chat = await_task(client->get_chat(event));
    const TlObject sender = await_task(client->get_sender(event));
    // The overload for a bare message has no event to draw on, so it has to find the sender from
    // the message alone.
    const TlObject message_sender = await_task(client->get_sender(event.message));
    const int fetches = sim->request_count(QStringLiteral("messages.getMessages")) +
                        sim->request_count(QStringLiteral("users.getUsers"));
    if (known == QLatin1String("gone")) {
        QVERIFY(chat.is_null());
        QVERIFY(sender.is_null());
        QVERIFY(message_sender.is_null());
        // Each accessor asked once; an unknown peer never fails the handler.
        QCOMPARE(sim->request_count(request), 3);
        return;
    }
    // Chat and sender are the same person in a private chat, so all three results must be bob,
    // with the username that a short update lacks.
    for (const TlObject &peer : {chat, sender, message_sender}) {
        QVERIFY(peer.is("user"));
        QCOMPARE(peer.get_long("id"), bob);
        QCOMPARE(peer.get_string("username"), QStringLiteral("bob_w"));
    }
    if (request.isEmpty()) {
        QCOMPARE(fetches, 0);
    } else {
        // The first accessor fetched; the others found it in the cache.
        QCOMPARE(sim->request_count(request), 1);
        // Together with the check above this shows that the other kind of request was not made:
        // "file" asks for the user and never for the message.
        QCOMPARE(fetches, 1);
    }
}

namespace {

// Lives on the worker thread: builds the client there and records what its handler sees.
class ListenerSide : public QObject {
    Q_OBJECT
public:
    explicit ListenerSide(ClientSettings settings) : _settings(std::move(settings)) {}

    // Guards event_thread, text, ready and failure, which the worker writes and the test reads.
    // The client is not covered, because it is used on the worker thread only.
    std::mutex mutex;
    QThread *event_thread = nullptr;
    QString text;
    // Set on failure as well, so the waiting test goes on to report the failure text and does not
    // simply run out of time.
    bool ready = false;
    QString failure;

    // Has to be called on the worker thread, since run() creates the client on the thread it
    // starts on.
    void start() { spawn(run(), this, QStringLiteral("listener side")); }
    // Lets the client be destroyed on the thread that built it, while that thread's event loop
    // still runs. It is invokable because the test calls it by name.
    Q_INVOKABLE void stop() { client.reset(); }

    std::unique_ptr<TelegramClient> client;

private:
    QCoro::Task<void> run() {
        client = std::make_unique<TelegramClient>(_settings);
        // Registered before connecting, so no message can slip in ahead of the handler.
        client->add_event_callback(
            EventKind::NewMessage,
            [this](const TelegramEvent &e) {
                std::lock_guard lock(mutex);
                event_thread = QThread::currentThread();
                text = e.message.get_string("message");
            },
            EventFilter{true});
        // An exception that got past this point would leave ready false and the test without a
        // reason for the failure.
        try {
            co_await client->connect();
            co_await client->get_dialogs();
        } catch (const std::exception &e) {
            std::lock_guard lock(mutex);
            failure = QString::fromUtf8(e.what());
        }
        // Taken after the last co_await: a lock held across a suspension would block both the
        // handler and the polling test. The lock in the catch block has been released by now,
        // which matters because the mutex is not recursive.
        std::lock_guard lock(mutex);
        ready = true;
    }

    ClientSettings _settings;
};

}  // namespace

void TestClientUpdates::a_client_on_another_thread_gets_its_events_there() {
    SimWorldBuilder sim;
    const qint64 listener = sim.user(QStringLiteral("Listener"));
    const qint64 bot = sim.user(QStringLiteral("Poster"));
    const qint64 group = sim.supergroup(QStringLiteral("Leads"), {bot, listener});
    sim.message(bot, PeerKey::channel(group), QStringLiteral("first"));

    QThread worker;
    worker.setObjectName(QStringLiteral("listener-worker"));
    // Created without a parent, as moveToThread refuses an object that has one. Its deletion is
    // tied to the end of the thread below.
    auto side = new ListenerSide(sim.settings(listener));
    side->moveToThread(&worker);
    // Everything handed to the worker is queued before it starts: Qt's event queue hands work over
    // under its own lock, which a ThreadSanitizer build cannot see (Qt is not instrumented), while
    // the thread's start orders all that came before it.
    QObject::connect(&worker, &QThread::finished, side, &QObject::deleteLater);
    // The object already belongs to the worker, so the call is queued and runs once that thread's
    // event loop starts.
    QMetaObject::invokeMethod(side, [side] { side->start(); });
    worker.start();
    QVERIFY(spin_until([&] {
        std::lock_guard lock(side->mutex);
        return side->ready;
    }));
    {
        // The wait above also ends when the listener failed, so the reason is checked before
        // anything is posted.
        std::lock_guard lock(side->mutex);
        QVERIFY2(side->failure.isEmpty(), qPrintable(side->failure));
    }

    // Meanwhile a client on this thread works as usual, and posts into the group.
    auto poster = sim.connected_client(bot);
    await_task(poster->get_dialogs());
    await_task(poster->send_message(PeerRef::channel(group), QStringLiteral("来自主线程的消息")));
    // "first" was posted before the listener's client existed and produces no event, so the first
    // text seen should be the new post.
    QVERIFY(spin_until([&] {
        std::lock_guard lock(side->mutex);
        return !side->text.isEmpty();
    }));
    {
        std::lock_guard lock(side->mutex);
        QCOMPARE(side->text, QStringLiteral("来自主线程的消息"));
        // The handler must have run on the worker, although the message was sent from this thread.
        QCOMPARE(side->event_thread, &worker);
    }
    // By name: no functor of this thread's making crosses to the worker.
    QMetaObject::invokeMethod(side, "stop", Qt::BlockingQueuedConnection);
    worker.quit();
    // A QThread must not be destroyed while it is running, so the test waits up to five seconds
    // for it to end before the local object goes out of scope.
    QVERIFY(worker.wait(5000));
}

// The moc include that follows covers both Q_OBJECT classes here, including ListenerSide in the
// unnamed namespace, so it has to come after their definitions.
QTEST_MAIN(TestClientUpdates)
#include "test_client_updates.moc"
