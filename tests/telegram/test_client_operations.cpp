// Every client operation against the simulated network: dialogs, history, sending and changing
// messages, read state, peers and their access hashes, and the entity cache in the session file.

#include "support/coro_harness.h"
#include "support/sim_world_builder.h"
#include "support/telegram_failure.h"

#include "telegram/client/resolve_error.h"
#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"
#include "telegram/errors.h"

#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::sim;

namespace {

// Keeps the order of the input, so comparing the result with an expected list checks the sequence
// of the messages as well as their wording.
QStringList texts(const QList<TlObject> &messages) {
    QStringList out;
    for (const TlObject &m : messages)
        out << m.get_string("message");
    return out;
}

// alice, bob and carol have accounts; a basic group, a supergroup and a broadcast channel hold them.
struct Fixture {
    // Must stay the first member: members are initialised in declaration order, and the ids below
    // come from calls on this builder.
    SimWorldBuilder sim;
    qint64 alice = sim.user(QStringLiteral("Alice"), QStringLiteral("Li"), QStringLiteral("alice_li"));
    qint64 bob = sim.user(QStringLiteral("Bob"), QStringLiteral("Wang"), QStringLiteral("bob_wang"));
    qint64 carol = sim.user(QStringLiteral("Carol"), {}, QStringLiteral("carol_c"));
    // Carol belongs to both groups but not to the channel below, while alice is a member of all
    // three. The tests rely on that when they count alice's four dialogs and her unread messages.
    qint64 team = sim.chat(QStringLiteral("Team"), {bob, alice, carol});
    qint64 leads =
        sim.supergroup(QStringLiteral("Leads 线索"), {bob, alice, carol}, QStringLiteral("leads_sg"));
    qint64 news = sim.channel(QStringLiteral("News"), {bob, alice});

    // Posts from the oldest chat to the newest, with a minute of simulated time between chats, so
    // the dialog order is beyond doubt: Bob, Leads, Team, News. The four private messages get no
    // step between them; the tests expect them back in posting order. Adding or moving a message
    // here changes the unread counts and neighbouring ids that the tests spell out.
    Fixture() {
        sim.message(bob, PeerKey::channel(news), QStringLiteral("news one"));
        sim.clock()->advance(std::chrono::seconds(60));
        sim.message(carol, PeerKey::chat(team), QStringLiteral("group hello"));
        sim.clock()->advance(std::chrono::seconds(60));
        sim.message(bob, PeerKey::channel(leads), QStringLiteral("sg hello"));
        sim.clock()->advance(std::chrono::seconds(60));
        sim.message(bob, PeerKey::user(alice), QStringLiteral("hello one"));
        sim.message(alice, PeerKey::user(bob), QStringLiteral("hi bob"));
        sim.message(bob, PeerKey::user(alice), QStringLiteral("how are you"));
        sim.message(bob, PeerKey::user(alice), QStringLiteral("你好吗"));
    }
};

}  // namespace

// Qt Test calls the private slots as test functions. Each test builds a world of its own, so
// nothing one test sends, deletes or caches reaches the next.
class TestClientOperations : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void dialogs_come_in_order_with_counts_and_last_message();
    void dialog_iteration_pages_and_stops_early();
    void history_reads_both_ways_and_by_id();
    void sending_editing_pinning_and_deleting();
    void read_acknowledgement_moves_both_read_positions();
    void deleting_a_dialog_with_revoke_clears_both_sides();
    void peers_are_resolved_by_many_names_data();
    void peers_are_resolved_by_many_names();
    void access_hashes_are_enforced();
    void entity_cache_survives_in_the_session_file();
    void raw_requests_and_full_entities();
    void the_request_record_keeps_the_latest_and_counts_all();
};

void TestClientOperations::dialogs_come_in_order_with_counts_and_last_message() {
    Fixture f;
    auto client = f.sim.connected_client(f.alice);
    const QList<Dialog> dialogs = await_task(client->get_dialogs());
    QStringList names;
    for (const Dialog &d : dialogs)
        names << d.name;
    // The reverse of the posting order in Fixture: the chat with the newest message comes first.
    QCOMPARE(names, (QStringList{QStringLiteral("Bob Wang"), QStringLiteral("Leads 线索"),
                                 QStringLiteral("Team"), QStringLiteral("News")}));
    const Dialog &bob = dialogs[0];
    // Four private messages were exchanged, but "hi bob" is alice's own and does not count as
    // unread, which leaves 3.
    QCOMPARE(bob.unread_count, 3);
    QCOMPARE(bob.message.get_string("message"), QStringLiteral("你好吗"));
    QVERIFY(bob.is_user && !bob.is_group && !bob.is_self);
    QCOMPARE(bob.id, f.bob);
    QCOMPARE(bob.input_peer.name(), QByteArray("inputPeerUser"));
    // A supergroup counts as both group and channel, a basic group as a group alone, and a
    // broadcast channel as a channel alone, so neither flag is enough to tell the three apart.
    QVERIFY(dialogs[1].is_group && dialogs[1].is_channel);
    QVERIFY(dialogs[2].is_group && !dialogs[2].is_channel);
    // A basic group's dialog carries the negated chat id, whereas a private dialog carries the
    // plain user id, as checked for Bob above.
    QCOMPARE(dialogs[2].id, -f.team);
    QVERIFY(!dialogs[3].is_group && dialogs[3].is_channel);
    QCOMPARE(dialogs[3].unread_count, 1);
}

void TestClientOperations::dialog_iteration_pages_and_stops_early() {
    SimWorldBuilder sim;
    const qint64 owner = sim.user(QStringLiteral("Owner"));
    QList<qint64> senders;
    // Makes more dialogs than one page holds. The one-second step gives every sender's message a
    // different date, so the expected order runs from Sender 129 down to Sender 0.
    for (int i = 0; i < 130; ++i) {
        senders << sim.user(QStringLiteral("Sender %1").arg(i));
        sim.message(senders.last(), PeerKey::user(owner), QStringLiteral("message %1").arg(i));
        sim.clock()->advance(std::chrono::seconds(1));
    }
    // Writing to oneself opens a dialog too. It is posted last, so it must come first and brings
    // the total to 130 + 1 = 131.
    sim.message(owner, PeerKey::user(owner), QStringLiteral("note to self"));
    auto client = sim.connected_client(owner);

    // Cleared after connecting, so the count below covers just the requests made by get_dialogs().
    sim->clear_requests();
    const QList<Dialog> all = await_task(client->get_dialogs());
    QCOMPARE(all.size(), 131);
    QVERIFY(all[0].is_self);
    QCOMPARE(all[1].name, QStringLiteral("Sender 129"));
    QCOMPARE(all.last().name, QStringLiteral("Sender 0"));
    // A dialog repeated where two pages meet would still count towards the list size but not in
    // this set; 131 in both means that every dialog came once.
    QSet<qint64> ids;
    for (const Dialog &d : all)
        ids.insert(d.id);
    QCOMPARE(ids.size(), 131);
    // 131 dialogs in two requests: the second page is fetched, and no further request is spent on
    // finding the end.
    QCOMPARE(sim->request_count(QStringLiteral("messages.getDialogs")), 2);

    // A caller that stops after three dialogs costs one small page.
    sim->clear_requests();
    DialogIterator it = client->iter_dialogs();
    for (int i = 0; i < 3; ++i)
        QVERIFY(await_task(it.next()).has_value());
    // All three dialogs came out of the first page. An iterator that fetched ahead would show a
    // second request here.
    QCOMPARE(sim->request_count(QStringLiteral("messages.getDialogs")), 1);
    QCOMPARE(await_task(client->get_dialogs(5)).size(), 5);
}

void TestClientOperations::history_reads_both_ways_and_by_id() {
    Fixture f;
    auto client = f.sim.connected_client(f.alice);
    // Reading the dialogs stores bob's access hash in the client. Without it PeerRef::user(f.bob)
    // cannot be resolved, as access_hashes_are_enforced shows.
    await_task(client->get_dialogs());
    const QList<TlObject> latest = await_task(client->get_messages(PeerRef::user(f.bob), 3));
    // get_messages returns the newest first, so a limit of 3 drops the oldest of the four, "hello
    // one".
    QCOMPARE(texts(latest), (QStringList{QStringLiteral("你好吗"), QStringLiteral("how are you"),
                                         QStringLiteral("hi bob")}));
    QVERIFY(latest[2].get_bool("out"));
    QVERIFY(!latest[0].get_bool("out"));

    // Works because "hello one" and "hi bob" were posted back to back and so have neighbouring ids
    // in alice's numbering. A message of hers posted between them in the fixture would break this
    // step.
    const int first = latest.last().get_int("id") - 1;  // "hello one"
    const QList<TlObject> after = await_task(client->get_messages_after(PeerRef::user(f.bob), first, 2));
    // The opposite direction: oldest first, starting after the given id and leaving that message
    // itself out. The limit of 2 therefore cuts off the newest message, not the oldest.
    QCOMPARE(texts(after), (QStringList{QStringLiteral("hi bob"), QStringLiteral("how are you")}));
    // Id 0 lies before every message, so the whole conversation of four comes back although ten
    // were allowed.
    QCOMPARE(texts(await_task(client->get_messages_after(PeerRef::user(f.bob), 0, 10))).size(), 4);

    const auto by_id = await_task(client->get_message_by_id(PeerRef::user(f.bob), first));
    QVERIFY(by_id.has_value());
    QCOMPARE(by_id->get_string("message"), QStringLiteral("hello one"));
    // An id that does not exist gives an empty result, not an error.
    QVERIFY(!await_task(client->get_message_by_id(PeerRef::user(f.bob), 999)).has_value());
    // An id of the account's box that belongs to another chat is not this chat's message.
    const int team_message = await_task(client->get_messages(PeerRef::chat(f.team), 1)).first().get_int("id");
    QVERIFY(!await_task(client->get_message_by_id(PeerRef::user(f.bob), team_message)).has_value());

    const TlObject reply =
        await_task(client->send_message(PeerRef::user(f.bob), QStringLiteral("fine"), first));
    // The reply holds no more than a reference to its target; the client has to look up the
    // message with id `first` from it.
    const auto replied = await_task(client->get_reply_message(reply));
    QVERIFY(replied.has_value());
    QCOMPARE(replied->get_string("message"), QStringLiteral("hello one"));
    // "hello one" answers nothing, so asking for its target gives an empty result.
    QVERIFY(!await_task(client->get_reply_message(*replied)).has_value());

    // The search ignores case: "HOW" finds "how are you".
    QCOMPARE(texts(await_task(client->search_messages(PeerRef::user(f.bob), QStringLiteral("HOW"), 10))),
             QStringList{QStringLiteral("how are you")});
    QCOMPARE(texts(await_task(client->get_messages(PeerRef::channel(f.leads), 5))),
             QStringList{QStringLiteral("sg hello")});
}

void TestClientOperations::sending_editing_pinning_and_deleting() {
    Fixture f;
    auto alice = f.sim.connected_client(f.alice);
    auto bob = f.sim.connected_client(f.bob);
    // Both clients read their dialogs first, because each needs its own access hash for the other
    // user.
    await_task(alice->get_dialogs());
    await_task(bob->get_dialogs());

    const TlObject sent =
        await_task(alice->send_message(PeerRef::user(f.bob), QStringLiteral("报价单已发送")));
    QVERIFY(sent.get_bool("out"));
    // In a private chat the chat id is the other person, here bob, while the sender is alice
    // herself.
    QCOMPARE(message_chat_id(sent), f.bob);
    QCOMPARE(message_sender_id(sent), f.alice);
    QVERIFY(sent.get_int("date") > 0);
    // Bob's copy is fetched as his newest message instead of by sent's id, since the two accounts
    // number their private messages separately.
    TlObject seen = await_task(bob->get_messages(PeerRef::user(f.alice), 1)).first();
    QCOMPARE(seen.get_string("message"), QStringLiteral("报价单已发送"));
    QVERIFY(!seen.get_bool("out"));

    const TlObject edited = await_task(
        alice->edit_message(PeerRef::user(f.bob), sent.get_int("id"), QStringLiteral("报价单 v2")));
    QCOMPARE(edited.get_string("message"), QStringLiteral("报价单 v2"));
    QVERIFY(edited.has("edit_date"));
    seen = await_task(bob->get_messages(PeerRef::user(f.alice), 1)).first();
    QCOMPARE(seen.get_string("message"), QStringLiteral("报价单 v2"));
    // run_task hands back the outcome with its error, so an expected failure can be examined.
    // Sending the text the message already has is refused.
    auto same =
        run_task(alice->edit_message(PeerRef::user(f.bob), sent.get_int("id"), QStringLiteral("报价单 v2")));
    QVERIFY(error_text_of(same->error).contains(QStringLiteral("MESSAGE_NOT_MODIFIED")));

    await_task(alice->pin_message(PeerRef::user(f.bob), sent.get_int("id")));
    QVERIFY(
        await_task(alice->get_message_by_id(PeerRef::user(f.bob), sent.get_int("id")))->get_bool("pinned"));
    // One pin request from alice marks bob's copy as well.
    QVERIFY(await_task(bob->get_messages(PeerRef::user(f.alice), 1)).first().get_bool("pinned"));

    // Deleting for everyone removes both copies; deleting for oneself leaves the other side's.
    await_task(alice->delete_messages(PeerRef::user(f.bob), {sent.get_int("id")}, true));
    // With the quotation gone, bob's newest message is again the last one from the fixture.
    QCOMPARE(texts(await_task(bob->get_messages(PeerRef::user(f.alice), 1))),
             QStringList{QStringLiteral("你好吗")});
    const TlObject second =
        await_task(alice->send_message(PeerRef::user(f.bob), QStringLiteral("keep for bob")));
    await_task(alice->delete_messages(PeerRef::user(f.bob), {second.get_int("id")}, false));
    QVERIFY(!await_task(alice->get_message_by_id(PeerRef::user(f.bob), second.get_int("id"))).has_value());
    QCOMPARE(texts(await_task(bob->get_messages(PeerRef::user(f.alice), 1))),
             QStringList{QStringLiteral("keep for bob")});

    // Channels: posting is for members of a supergroup, and for the owner of a broadcast channel.
    const TlObject posted =
        await_task(alice->send_message(PeerRef::channel(f.leads), QStringLiteral("in the group")));
    // A channel's chat id is in marked form, not the bare id in f.leads, so the expected value
    // goes through marked_peer_id.
    QCOMPARE(message_chat_id(posted), marked_peer_id(PeerKind::Channel, f.leads).value());
    // Alice is a member of the channel, so she can resolve it; it is the server that refuses the
    // post.
    auto refused = run_task(alice->send_message(PeerRef::channel(f.news), QStringLiteral("not mine")));
    QVERIFY(error_text_of(refused->error).contains(QStringLiteral("CHAT_WRITE_FORBIDDEN")));
    // No revoke argument is given: a supergroup has one history shared by its members, so bob
    // loses the post too.
    await_task(alice->delete_messages(PeerRef::channel(f.leads), {posted.get_int("id")}));
    QCOMPARE(texts(await_task(bob->get_messages(PeerRef::channel(f.leads), 1))),
             QStringList{QStringLiteral("sg hello")});
}

void TestClientOperations::read_acknowledgement_moves_both_read_positions() {
    Fixture f;
    auto alice = f.sim.connected_client(f.alice);
    auto bob = f.sim.connected_client(f.bob);
    await_task(alice->get_dialogs());
    await_task(bob->get_dialogs());
    // Taken from bob's client because read_outbox_max_id uses his numbering. His newest message is
    // also one he sent himself, so the position should land exactly on this id.
    const int bob_last = await_task(bob->get_messages(PeerRef::user(f.alice), 1)).first().get_int("id");
    // Asks the server how far alice has read bob's messages. The request is built by hand for the
    // one dialog, with the input peer from bob's own cache, and is sent anew on every call, so it
    // can be compared before and after.
    auto bob_outbox = [&]() {
        const TlObject peer = await_task(bob->get_input_entity(PeerRef::user(f.alice)));
        const TlObject request("messages.getPeerDialogs",
                               {{"peers", TlVector{TlObject("inputDialogPeer", {{"peer", peer}})}}});
        return await_task(bob->invoke(request))
            .to_object()
            .get_vector("dialogs")
            .first()
            .to_object()
            .get_int("read_outbox_max_id");
    };
    // Zero means that alice has not read any of bob's messages yet.
    QCOMPARE(bob_outbox(), 0);
    await_task(alice->send_read_acknowledge(PeerRef::user(f.bob)));
    // Bob's dialog is still the newest, hence first; its count falls from 3 to 0.
    QCOMPARE(await_task(alice->get_dialogs()).first().unread_count, 0);
    QCOMPARE(bob_outbox(), bob_last);
    // Counted for alice alone, so requests from bob's client cannot blur the result.
    QCOMPARE(f.sim->request_count(QStringLiteral("messages.readHistory"), f.alice), 1);

    // Channels and supergroups take channels.readHistory.
    await_task(alice->send_read_acknowledge(PeerRef::channel(f.leads)));
    QCOMPARE(f.sim->request_count(QStringLiteral("channels.readHistory"), f.alice), 1);
    for (const Dialog &d : await_task(alice->get_dialogs()))
        if (d.id == marked_peer_id(PeerKind::Channel, f.leads).value())
            QCOMPARE(d.unread_count, 0);
}

void TestClientOperations::deleting_a_dialog_with_revoke_clears_both_sides() {
    Fixture f;
    auto alice = f.sim.connected_client(f.alice);
    auto bob = f.sim.connected_client(f.bob);
    await_task(alice->get_dialogs());
    await_task(alice->delete_dialog(PeerRef::user(f.bob), true));
    for (const Dialog &d : await_task(alice->get_dialogs()))
        QVERIFY(d.id != f.bob);
    // Bob reads his dialogs for the first time here, so the list comes from the server's state
    // after the deletion, not from anything his client held before.
    for (const Dialog &d : await_task(bob->get_dialogs()))
        QVERIFY(d.id != f.alice);
    // A single request clears both sides; bob's client sends none for it.
    QCOMPARE(f.sim->request_count(QStringLiteral("messages.deleteHistory"), f.alice), 1);
}

// Qt Test calls this function, named after the test plus "_data", to get the rows and then runs
// the test once per row. PHONE and BOB are placeholders, because the real digits and id exist only
// once the test has built its world.
void TestClientOperations::peers_are_resolved_by_many_names_data() {
    QTest::addColumn<QString>("reference");
    QTest::addColumn<bool>("found");
    QTest::newRow("at username") << "@bob_wang" << true;
    QTest::newRow("bare username, other case") << "Bob_Wang" << true;
    QTest::newRow("web link") << "https://t.me/bob_wang" << true;
    QTest::newRow("short link") << "t.me/bob_wang" << true;
    QTest::newRow("resolve link") << "tg://resolve?domain=bob_wang" << true;
    QTest::newRow("phone") << "+PHONE" << true;
    QTest::newRow("typed text") << "User:BOB" << true;
    QTest::newRow("typed peer text") << "PeerUser : BOB" << true;
    QTest::newRow("unknown username") << "@nobody_here" << false;
    QTest::newRow("unknown phone") << "+19995550000" << false;
    QTest::newRow("invite link") << "https://t.me/+AbCdEf" << false;
}

void TestClientOperations::peers_are_resolved_by_many_names() {
    QFETCH(QString, reference);
    QFETCH(bool, found);
    Fixture f;
    auto client = f.sim.connected_client(f.alice);
    await_task(client->get_dialogs());
    // The replacement is case-sensitive, so "@bob_wang" and "Bob_Wang" stay as they are and only
    // the upper-case markers change.
    reference.replace(QStringLiteral("PHONE"), f.sim.phone_of(f.bob))
        .replace(QStringLiteral("BOB"), QString::number(f.bob));
    auto outcome = run_task(client->get_input_entity(PeerRef(reference)));
    QVERIFY(outcome->finished);
    if (found) {
        QVERIFY2(!outcome->error, qPrintable(outcome->error ? error_text_of(outcome->error) : QString()));
        QCOMPARE(marked_id_of(*outcome->value), f.bob);
    } else {
        QVERIFY(outcome->error);
        const QString text = error_text_of(outcome->error).toLower();
        // The failing rows end in different messages depending on how the lookup was made, so
        // either wording passes.
        QVERIFY2(text.contains(QStringLiteral("no user has")) ||
                     text.contains(QStringLiteral("cannot find any entity")),
                 qPrintable(text));
    }
}

void TestClientOperations::access_hashes_are_enforced() {
    Fixture f;
    const qint64 dave = f.sim.user(QStringLiteral("Dave"));
    // Adds dave straight to the stored member list, since he was created after the supergroup; the
    // next line posts as him there.
    f.sim->mutate([&](SimState &s) { s.channels.at(f.leads).members.append(dave); });
    f.sim.message(dave, PeerKey::channel(f.leads), QStringLiteral("dave was here"));
    f.sim.message(f.bob, PeerKey::channel(f.leads),
                  QStringLiteral("bob again"));  // dave is not the last word
    auto alice = f.sim.connected_client(f.alice);

    // Never shown: neither by id nor as a typed peer.
    auto unseen = run_task(alice->get_input_entity(PeerRef::user(f.bob)));
    QVERIFY(error_text_of(unseen->error)
                .toLower()
                .contains(QStringLiteral("could not find the input entity for peeruser")));
    QVERIFY(error_text_of(unseen->error).contains(QStringLiteral("entity-resolution")));
    auto empty = run_task(alice->get_input_entity(PeerRef()));
    QVERIFY(error_text_of(empty->error).toLower().contains(QStringLiteral("cannot cast nonetype")));

    // Seen in the dialogs: resolvable with the hash Telegram gave this account.
    await_task(alice->get_dialogs());
    const TlObject input = await_task(alice->get_input_entity(PeerRef::user(f.bob)));
    QCOMPARE(input.get_long("user_id"), f.bob);

    // A hash shown to another account, or a made-up one, is refused by the server.
    auto carol = f.sim.connected_client(f.carol);
    // A username can be looked up without reading the dialogs first, and the answer carries the
    // hash made for carol's account.
    const TlObject carols = await_task(carol->get_input_entity(PeerRef(QStringLiteral("@bob_wang"))));
    QVERIFY(carols.get_long("access_hash") != input.get_long("access_hash"));
    // Two forgeries: the peer exactly as carol received it, and a copy of alice's own peer with
    // its hash raised by one.
    for (const TlObject &forged :
         {carols, TlObject(input).set("access_hash", input.get_long("access_hash") + 1)}) {
        // Sent as a raw request so that the forged peer reaches the server unchanged, without the
        // client resolving it first.
        const TlObject request("messages.getHistory", {{"peer", forged},
                                                       {"offset_id", 0},
                                                       {"offset_date", 0},
                                                       {"add_offset", 0},
                                                       {"limit", 5},
                                                       {"max_id", 0},
                                                       {"min_id", 0},
                                                       {"hash", 0LL}});
        auto refused = run_task(alice->invoke(request));
        QVERIFY(error_text_of(refused->error).contains(QStringLiteral("PEER_ID_INVALID")));
    }

    // A user met only as the sender of a fetched message becomes resolvable.
    QVERIFY(run_task(alice->get_input_entity(PeerRef::user(dave)))->error);
    // A limit of 5 covers the three posts in the group, dave's among them, and the client
    // remembers the senders that come with them.
    await_task(alice->get_messages(PeerRef::channel(f.leads), 5));
    QCOMPARE(await_task(alice->get_input_entity(PeerRef::user(dave))).get_long("user_id"), dave);
}

void TestClientOperations::entity_cache_survives_in_the_session_file() {
    Fixture f;
    const QString path = f.sim.session_path(f.alice);
    {
        auto first = f.sim.connected_client(f.alice, path);
        await_task(first->get_dialogs());
        // The first client disconnects and closes its store before the second one opens the same
        // file, so what it learned is in the file by then.
        await_task(first->disconnect());
        first->close_session_store();
    }
    auto again = f.sim.connected_client(f.alice, path);
    // Cleared after the second client has connected, so the check for zero requests below covers
    // the lookups alone.
    f.sim->clear_requests();
    QCOMPARE(await_task(again->get_input_entity(PeerRef::user(f.bob))).get_long("user_id"), f.bob);
    QCOMPARE(marked_id_of(await_task(again->get_input_entity(PeerRef(QStringLiteral("@bob_wang"))))), f.bob);
    QCOMPARE(marked_id_of(await_task(again->get_input_entity(PeerRef::channel(f.leads)))),
             marked_peer_id(PeerKind::Channel, f.leads).value());
    QCOMPARE(f.sim->requests().size(), 0);  // all from the file
    // The cache row alone lets the client fetch the full object with the stored hash.
    const TlObject bob = await_task(again->get_cached_entity(f.bob));
    QCOMPARE(bob.get_string("first_name"), QStringLiteral("Bob"));
    QCOMPARE(f.sim->request_count(QStringLiteral("users.getUsers")), 1);
    // An id that no client has ever met has no row in the cache, and the call ends in an error.
    QVERIFY(run_task(again->get_cached_entity(424242))->error);
}

void TestClientOperations::raw_requests_and_full_entities() {
    Fixture f;
    auto client = f.sim.connected_client(f.alice);
    const TlObject state = await_task(client->invoke(TlObject("updates.getState"))).to_object();
    QVERIFY(state.is("updates.state"));
    // The unread messages over all of alice's chats: 3 from Bob and 1 each in Leads, Team and
    // News.
    QCOMPARE(state.get_int("unread_count"), 3 + 1 + 1 + 1);
    // The dialogs were not read here, so the bare username alone has to lead to the full object.
    const TlObject group = await_task(client->get_entity(PeerRef(QStringLiteral("leads_sg"))));
    QVERIFY(group.is("channel"));
    // A supergroup has the same type as a broadcast channel; this flag tells them apart.
    QVERIFY(group.get_bool("megagroup"));
    QCOMPARE(group.get_string("title"), QStringLiteral("Leads 线索"));
    const auto me = await_task(client->get_me());
    QCOMPARE(me->get_long("id"), f.alice);
    QCOMPARE(client->self_id(), f.alice);
    // A method the simulated world does not handle comes back as an error and not as an empty
    // answer.
    auto unknown = run_task(client->invoke(TlObject("help.getConfig")));
    QVERIFY(error_text_of(unknown->error).contains(QStringLiteral("INPUT_METHOD_INVALID")));
}

// A world that runs for a day must not keep every request it answered: the record keeps the
// latest, the counts stay exact.
void TestClientOperations::the_request_record_keeps_the_latest_and_counts_all() {
    Fixture f;
    auto client = f.sim.connected_client(f.alice);
    // Clearing comes first, so requests from connecting neither fill the record nor count.
    f.sim->clear_requests();
    f.sim->set_request_record_limit(3);
    for (int i = 0; i < 5; ++i)
        await_task(client->get_dialogs());
    await_task(client->get_messages(PeerRef::user(f.bob), 2));
    const QList<SimRequestRecord> kept = f.sim->requests();
    // Six requests are made, five for dialogs and one for history, so the limit of 3 leaves the
    // last two dialog requests and the history request.
    QCOMPARE(kept.size(), 3);
    QCOMPARE(kept.last().method, QStringLiteral("messages.getHistory"));
    // Still 5 although the record now holds two of them: the counts do not come from the kept
    // list.
    QCOMPARE(f.sim->request_count(QStringLiteral("messages.getDialogs")), 5);
    QCOMPARE(f.sim->request_count(QStringLiteral("messages.getDialogs"), f.alice), 5);
    QCOMPARE(f.sim->request_count(QStringLiteral("messages.getDialogs"), f.bob), 0);
    QCOMPARE(f.sim->request_count(QStringLiteral("messages.getHistory")), 1);
}

// Supplies main(), which runs the slots above. The include after it is needed because a Q_OBJECT
// class declared in a .cpp file has its generated code compiled in that same file.
QTEST_MAIN(TestClientOperations)
#include "test_client_operations.moc"
