// Groups, channels and the own profile against the simulated network: joining by public name and by
// invite link, leaving, full objects, profile and username changes, notify settings, blocking, and
// the presence kinds of users.

#include "support/coro_harness.h"
#include "support/sim_world_builder.h"

#include "telegram/client/invite_link.h"
#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"
#include "telegram/client/user_status.h"
#include "telegram/errors.h"
#include "telegram/sim/sim_samples.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::sim;

// Lets a QVariant hold the enum, as the "kind" column of the presence table needs.
Q_DECLARE_METATYPE(tg::UserStatusKind)

namespace {

// The Telegram name and the lower-cased text of a failed task.
std::pair<QString, QString> failure_of(const std::exception_ptr &error) {
    // The pointer must not be null, since rethrowing a null one is undefined. failure() rules that
    // out before it calls here.
    try {
        std::rethrow_exception(error);
    } catch (const TelegramError &e) {
        // Lower case lets the tests look for a fragment such as "updateusernamerequest" however
        // the text spells it.
        return {e.telegram_name(), e.text().toLower()};
    } catch (const std::exception &e) {
        // The name stays empty for an error that did not come from Telegram, so it can never equal
        // a name a test expects.
        return {QString(), QString::fromUtf8(e.what()).toLower()};
    }
}

// Runs a task that is expected to fail. If it succeeds or does not finish, the name reads "<no
// error>", so the caller's QCOMPARE fails and shows that value instead of touching a null error.
template <typename T>
std::pair<QString, QString> failure(QCoro::Task<T> task) {
    auto outcome = run_task(std::move(task));
    if (!outcome->finished || !outcome->error)
        return {QStringLiteral("<no error>"), QString()};
    return failure_of(outcome->error);
}

// The starting memberships matter to the tests: the owner is in all four groups and channels,
// "other" is only in the team, and "me" is in none. The secret channel and the team have no public
// name, so tests enter them by invite link. The world is declared first because the ids after it
// come from calls on it.
struct Fixture {
    SimWorldBuilder sim;
    qint64 me = sim.user(QStringLiteral("Me"), QStringLiteral("Old"), QStringLiteral("me_account"));
    qint64 owner = sim.user(QStringLiteral("Owner"), {}, QStringLiteral("owner_x"));
    qint64 other = sim.user(QStringLiteral("Other"), {}, QStringLiteral("taken_name"));
    qint64 leads = sim.supergroup(QStringLiteral("Leads"), {owner}, QStringLiteral("leads_public"));
    qint64 news = sim.channel(QStringLiteral("News"), {owner}, QStringLiteral("news_public"));
    qint64 secret = sim.channel(QStringLiteral("Secret"), {owner});
    qint64 team = sim.chat(QStringLiteral("Team"), {owner, other});

    // Asks the simulated network's own state and not a client, so a test can tell a real change of
    // membership from one that a client merely believes in.
    bool is_member(const PeerKey &peer, qint64 user) {
        return sim->inspect<bool>([&](const SimState &s) { return s.is_member(user, peer); });
    }
};

}  // namespace

// Tests that use the network each build a new Fixture, so joins, blocks and name changes do not
// leak between them. The slots ending in _data fill the tables for their namesakes.
class TestClientChats : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void invite_hashes_are_read_from_links_data();
    void invite_hashes_are_read_from_links();
    void joining_public_groups_and_channels_by_name();
    void joining_by_invite_links();
    void leaving_channels_and_basic_groups();
    void full_objects_of_users_groups_and_channels();
    void profile_update_keeps_going_past_a_taken_username();
    void notify_settings_and_blocking();
    void profile_photo_is_uploaded_and_set();
    void presence_kinds_data();
    void presence_kinds();
};

// The same hash is wrapped in each accepted form. The rows also cover a trailing slash, a missing
// scheme and surrounding spaces. Text that is only spaces must give an empty hash.
void TestClientChats::invite_hashes_are_read_from_links_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("hash");
    QTest::newRow("plus link") << "https://t.me/+AbCd_12"
                               << "AbCd_12";
    QTest::newRow("joinchat link") << "https://t.me/joinchat/AbCd_12/"
                                   << "AbCd_12";
    QTest::newRow("without scheme") << "t.me/+AbCd_12"
                                    << "AbCd_12";
    QTest::newRow("app link") << "tg://join?invite=AbCd_12"
                              << "AbCd_12";
    QTest::newRow("bare hash with plus") << " +AbCd_12 "
                                         << "AbCd_12";
    QTest::newRow("empty") << "  "
                           << "";
}

void TestClientChats::invite_hashes_are_read_from_links() {
    QFETCH(QString, link);
    QTEST(invite_hash_of(link), "hash");
}

void TestClientChats::joining_public_groups_and_channels_by_name() {
    Fixture f;
    auto client = f.sim.connected_client(f.me);
    // The three joins in this test spell a public name in three ways: with an @ sign, as a full
    // link, and bare. All must resolve to the same kind of target.
    const TlObject group = await_task(client->join_channel(PeerRef(QStringLiteral("@leads_public"))));
    QVERIFY(group.is("channel"));
    QCOMPARE(group.get_long("id"), f.leads);
    QVERIFY(!group.get_bool("left"));
    // The returned object is the client's view; this checks that the network has recorded the
    // membership as well.
    QVERIFY(f.is_member(PeerKey::channel(f.leads), f.me));
    const TlObject channel =
        await_task(client->join_channel(PeerRef(QStringLiteral("https://t.me/news_public"))));
    QCOMPARE(channel.get_long("id"), f.news);
    // Joining again is no fault.
    QCOMPARE(await_task(client->join_channel(PeerRef(QStringLiteral("leads_public")))).get_long("id"),
             f.leads);

    const QList<Dialog> dialogs = await_task(client->get_dialogs());
    QList<qint64> ids;
    for (const Dialog &d : dialogs)
        ids << d.id;
    // Dialog ids fold the kind of peer into the number. A supergroup or channel is minus the sum
    // of 1000000000000 and its id, so id 77 would be listed as -1000000000077.
    QVERIFY(ids.contains(-(1000000000000LL + f.leads)));
    QVERIFY(ids.contains(-(1000000000000LL + f.news)));
    // A group announces the newcomer; a broadcast channel does not.
    const QList<TlObject> service = await_task(client->get_messages(PeerRef::channel(f.leads), 1));
    QCOMPARE(service.size(), 1);
    QVERIFY(service.first().is("messageService"));
    // Up to five messages are asked for and none may come back, so a join notice in the broadcast
    // channel would be seen.
    QVERIFY(await_task(client->get_messages(PeerRef::channel(f.news), 5)).isEmpty());
}

void TestClientChats::joining_by_invite_links() {
    Fixture f;
    const QString secret_hash = f.sim.invite(PeerKey::channel(f.secret));
    const QString team_hash = f.sim.invite(PeerKey::chat(f.team));
    // The second argument makes a link whose use needs approval. It leads to the same channel as
    // the first link, so the different outcomes below come from the link and not from the channel.
    const QString gated_hash = f.sim.invite(PeerKey::channel(f.secret), true);
    const qint64 stranger = f.sim.user(QStringLiteral("Stranger"));
    auto client = f.sim.connected_client(f.me);

    // Looking at an invite must not join the channel. The import that follows would fail with
    // USER_ALREADY_PARTICIPANT if it did.
    const TlObject preview =
        await_task(client->check_chat_invite(QStringLiteral("https://t.me/+") + secret_hash));
    QVERIFY(preview.is("chatInvite"));
    QCOMPARE(preview.get_string("title"), QStringLiteral("Secret"));
    QVERIFY(preview.get_bool("broadcast"));

    const TlObject joined =
        await_task(client->import_chat_invite(QStringLiteral("https://t.me/+") + secret_hash));
    QCOMPARE(joined.get_long("id"), f.secret);
    QVERIFY(f.is_member(PeerKey::channel(f.secret), f.me));
    // Once the user is a member, the two calls differ: checking the same hash succeeds with
    // another answer type, while importing it is an error. The bare hash is accepted here just as
    // the full link was above.
    QVERIFY(await_task(client->check_chat_invite(secret_hash)).is("chatInviteAlready"));
    QCOMPARE(failure(client->import_chat_invite(secret_hash)).first,
             QStringLiteral("USER_ALREADY_PARTICIPANT"));

    // The team is a basic group, so the answer is a "chat" and not a "channel", and its membership
    // is looked up under a chat key.
    const TlObject chat =
        await_task(client->import_chat_invite(QStringLiteral("t.me/joinchat/") + team_hash));
    QVERIFY(chat.is("chat"));
    QCOMPARE(chat.get_long("id"), f.team);
    QVERIFY(f.is_member(PeerKey::chat(f.team), f.me));
    const QList<TlObject> service = await_task(client->get_messages(PeerRef::chat(f.team), 1));
    // The notice names the way in: this action belongs to joining by link, as opposed to being
    // added by a member.
    QCOMPARE(service.first().get_object("action").name(), QByteArray("messageActionChatJoinedByLink"));

    // An unknown hash must fail in the same way for importing and for checking. The text is
    // compared in lower case, as failure() returns it.
    auto invalid = failure(client->import_chat_invite(QStringLiteral("https://t.me/+NoSuchHash")));
    QCOMPARE(invalid.first, QStringLiteral("INVITE_HASH_INVALID"));
    QVERIFY(invalid.second.contains(QStringLiteral("invite hash invalid")));
    QCOMPARE(failure(client->check_chat_invite(QStringLiteral("NoSuchHash"))).first,
             QStringLiteral("INVITE_HASH_INVALID"));

    // A second account is needed because "me" has already joined this channel. Telegram reports a
    // request awaiting approval as an error, so the call fails although the link is good, and the
    // stranger must still be outside afterwards.
    auto other_client = f.sim.connected_client(stranger);
    auto requested = failure(other_client->import_chat_invite(gated_hash));
    QCOMPARE(requested.first, QStringLiteral("INVITE_REQUEST_SENT"));
    QVERIFY(requested.second.contains(QStringLiteral("invite request sent")));
    QVERIFY(!f.is_member(PeerKey::channel(f.secret), stranger));
}

void TestClientChats::leaving_channels_and_basic_groups() {
    Fixture f;
    const QString secret_hash = f.sim.invite(PeerKey::channel(f.secret));
    auto client = f.sim.connected_client(f.other);
    await_task(client->get_dialogs());
    // The channel is private and "other" is not in it at first, so the test has to join before it
    // can leave.
    await_task(client->import_chat_invite(secret_hash));
    await_task(client->leave_channel(PeerRef::channel(f.secret)));
    QVERIFY(!f.is_member(PeerKey::channel(f.secret), f.other));
    // The client still knows the private channel, but it is closed to non-members.
    auto closed = failure(client->get_full_channel(PeerRef::channel(f.secret)));
    QCOMPARE(closed.first, QStringLiteral("CHANNEL_PRIVATE"));
    QVERIFY(closed.second.contains(QStringLiteral("channel_private")));
    // Leaving twice is an error, unlike joining a public group twice, which succeeds.
    auto again = failure(client->leave_channel(PeerRef::channel(f.secret)));
    QCOMPARE(again.first, QStringLiteral("USER_NOT_PARTICIPANT"));
    QVERIFY(again.second.contains(QStringLiteral("user_not_participant")));
    // Having been a member gives no way back by id. The channel has no public name, so the attempt
    // fails as private; a new entry would need an invite.
    auto joined_by_id = failure(client->join_channel(PeerRef::channel(f.secret)));
    QCOMPARE(joined_by_id.first, QStringLiteral("CHANNEL_PRIVATE"));

    await_task(client->leave_chat(PeerRef::chat(f.team)));
    QVERIFY(!f.is_member(PeerKey::chat(f.team), f.other));
    // A basic group is listed under minus its plain id, without the large offset used for
    // channels. With id 5 the entry to look for would be -5.
    for (const Dialog &d : await_task(client->get_dialogs()))
        QVERIFY(d.id != -f.team);
    // One member leaving must not remove the others.
    QVERIFY(f.is_member(PeerKey::chat(f.team), f.owner));
}

void TestClientChats::full_objects_of_users_groups_and_channels() {
    Fixture f;
    // The descriptions are written straight into the network's state before the client connects,
    // so the test depends on reading them and not on any client call that sets them.
    f.sim->mutate([&](SimState &s) {
        s.user(f.other).about = QStringLiteral("卖家 bio");
        s.channels.at(f.leads).about = QStringLiteral("线索群介绍");
    });
    auto client = f.sim.connected_client(f.owner);
    await_task(client->get_dialogs());
    const TlObject user = await_task(client->get_full_user(PeerRef(QStringLiteral("taken_name"))));
    QCOMPARE(user.get_object("full_user").get_string("about"), QStringLiteral("卖家 bio"));
    // The full answer carries the short user object in a separate list beside full_user, and the
    // username is read from there.
    QCOMPARE(user.get_vector("users").first().to_object().get_string("username"),
             QStringLiteral("taken_name"));
    QVERIFY(!user.get_object("full_user").get_bool("blocked"));

    const TlObject channel = await_task(client->get_full_channel(PeerRef::channel(f.leads)));
    QCOMPARE(channel.get_object("full_chat").get_string("about"), QStringLiteral("线索群介绍"));
    // The owner is the only member of the group at this point, so the count is 1. The team further
    // down starts with the owner and "other", which gives 2.
    QCOMPARE(channel.get_object("full_chat").get_int("participants_count"), 1);
    QVERIFY(channel.get_vector("chats").first().to_object().get_bool("megagroup"));

    const TlObject chat = await_task(client->get_full_chat(PeerRef::chat(f.team)));
    QVERIFY(chat.get_object("full_chat").is("chatFull"));
    QCOMPARE(chat.get_object("full_chat").get_object("participants").get_vector("participants").size(), 2);
}

void TestClientChats::profile_update_keeps_going_past_a_taken_username() {
    Fixture f;
    auto client = f.sim.connected_client(f.me);
    // std::nullopt means "leave this field alone", which is different from passing an empty
    // string. Here the first name and the bio change while the last name is not sent.
    TlObject me =
        await_task(client->update_profile(QStringLiteral("New"), std::nullopt, QStringLiteral("新的简介")));
    QCOMPARE(me.get_string("first_name"), QStringLiteral("New"));
    QCOMPARE(me.get_string("last_name"), QStringLiteral("Old"));  // absent: kept

    // The name belongs to "other" as taken_name. The leading @ and the capital letters must not
    // get it past the check.
    auto taken = failure(client->update_username(QStringLiteral("@Taken_Name")));
    QCOMPARE(taken.first, QStringLiteral("USERNAME_OCCUPIED"));
    QVERIFY(taken.second.contains(QStringLiteral("username_occupied")));
    QVERIFY(taken.second.contains(QStringLiteral("updateusernamerequest")));
    // Users and groups share one set of public names, so the name of the supergroup is occupied
    // for a user too.
    QCOMPARE(failure(client->update_username(QStringLiteral("leads_public"))).first,
             QStringLiteral("USERNAME_OCCUPIED"));
    // A malformed name must fail under its own error and not be reported as occupied.
    auto invalid = failure(client->update_username(QStringLiteral("9bad")));
    QCOMPARE(invalid.first, QStringLiteral("USERNAME_INVALID"));
    QVERIFY(invalid.second.contains(QStringLiteral("username_invalid")));

    // The names and bio stayed, the username did not change.
    const TlObject full = await_task(client->get_full_user(PeerRef(QStringLiteral("me"))));
    QCOMPARE(full.get_object("full_user").get_string("about"), QStringLiteral("新的简介"));
    // Read from the network's state, so a client that changed its own copy too early could not
    // hide a wrong result.
    QCOMPARE(f.sim->inspect<QString>([&](const SimState &s) { return s.find_user(f.me)->username; }),
             QStringLiteral("me_account"));

    me = await_task(client->update_username(QStringLiteral("fresh_name")));
    QCOMPARE(me.get_string("username"), QStringLiteral("fresh_name"));
    // A client of another account resolves the new name, which shows that the change is visible
    // beyond the client that made it.
    auto observer = f.sim.connected_client(f.owner);
    QVERIFY(!await_task(observer->get_input_entity(PeerRef(QStringLiteral("@fresh_name")))).is_null());
}

void TestClientChats::notify_settings_and_blocking() {
    Fixture f;
    // An incoming message creates the dialog with "other". Without it, mute_of would find no entry
    // to read.
    f.sim.message(f.other, PeerKey::user(f.me), QStringLiteral("hi"));
    auto client = f.sim.connected_client(f.me);
    await_task(client->get_dialogs());
    const PeerRef peer = PeerRef::user(f.other);
    // 2147483647 is the largest signed 32-bit number; as a mute time it lies so far ahead that it
    // means muted for good.
    await_task(client->set_notify_settings(peer, 2147483647, true));
    // Fetches the dialogs anew on each call, so it sees the stored setting. It gives -1 if the
    // dialog is not there, which matches neither of the values compared below.
    auto mute_of = [&] {
        for (const Dialog &d : await_task(client->get_dialogs()))
            if (d.id == f.other)
                return d.dialog.get_object("notify_settings").get_int("mute_until");
        return -1;
    };
    QCOMPARE(mute_of(), 2147483647);
    await_task(client->set_notify_settings(peer, 0, false));
    QCOMPARE(mute_of(), 0);

    // The result says whether anything changed: the first block gives true, and repeating it gives
    // false without an error.
    QVERIFY(await_task(client->block(peer)));
    QVERIFY(!await_task(client->block(peer)));
    QVERIFY(await_task(client->get_full_user(peer)).get_object("full_user").get_bool("blocked"));
    QVERIFY(await_task(client->unblock(peer)));
    QVERIFY(!await_task(client->get_full_user(peer)).get_object("full_user").get_bool("blocked"));
}

void TestClientChats::profile_photo_is_uploaded_and_set() {
    Fixture f;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("avatar.jpg"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A real 64 by 64 picture is encoded, because the simulated network tells images from other
    // data.
    file.write(encode_image(sample_image(64, 64, 0x3d7be0), "JPEG"));
    // Closing writes out buffered bytes, so the upload reads the complete file by its path.
    file.close();
    auto client = f.sim.connected_client(f.me);
    const TlObject answer = await_task(client->upload_profile_photo(path));
    QVERIFY(answer.is("photos.photo"));
    const qint64 photo = answer.get_object("photo").get_long("id");
    // Rules out zero first, so the comparison below cannot pass with two ids that were never set.
    QVERIFY(photo != 0);
    const TlObject me = *await_task(client->get_me());
    QCOMPARE(me.get_object("photo").get_long("photo_id"), photo);

    // Something that is no picture is refused, and the old photo stays.
    const QString text = dir.filePath(QStringLiteral("notes.jpg"));
    // The name ends in .jpg but the content is text, so the refusal has to come from the bytes and
    // not from the file name.
    QFile bad(text);
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("not an image");
    bad.close();
    QCOMPARE(failure(client->upload_profile_photo(text)).first, QStringLiteral("IMAGE_PROCESS_FAILED"));
    QCOMPARE((*await_task(client->get_me())).get_object("photo").get_long("photo_id"), photo);
}

void TestClientChats::presence_kinds_data() {
    // The simulated kind travels as an int and is cast back in the test; only UserStatusKind is
    // registered for use in a QVariant above.
    QTest::addColumn<int>("sim_kind");
    QTest::addColumn<UserStatusKind>("kind");
    QTest::newRow("online") << int(StatusKind::Online) << UserStatusKind::Online;
    QTest::newRow("recently") << int(StatusKind::Recently) << UserStatusKind::Recently;
    QTest::newRow("last week") << int(StatusKind::LastWeek) << UserStatusKind::LastWeek;
    QTest::newRow("last month") << int(StatusKind::LastMonth) << UserStatusKind::LastMonth;
    QTest::newRow("offline") << int(StatusKind::Offline) << UserStatusKind::Offline;
    // A user without any status reads as Unknown, the same kind that an empty object gives at the
    // end of the test.
    QTest::newRow("none") << int(StatusKind::Empty) << UserStatusKind::Unknown;
}

void TestClientChats::presence_kinds() {
    QFETCH(int, sim_kind);
    Fixture f;
    const qint64 seen = 1765000000;
    // The time is stored for every kind, even those that should not reveal it. In the "recently"
    // row, for example, 1765000000 is set and last_seen must still be invalid; only the offline
    // row may show it.
    f.sim->mutate([&](SimState &s) { s.user(f.other).status = SimStatus{StatusKind(sim_kind), seen}; });
    auto client = f.sim.connected_client(f.owner);
    const TlObject user = await_task(client->get_entity(PeerRef(QStringLiteral("taken_name"))));
    const UserPresence presence = user_presence(user);
    QTEST(presence.kind, "kind");
    if (presence.kind == UserStatusKind::Offline)
        QCOMPARE(presence.last_seen.toSecsSinceEpoch(), seen);
    else
        QVERIFY(!presence.last_seen.isValid());
    QCOMPARE(user_presence(TlObject()).kind, UserStatusKind::Unknown);
}

// Supplies main(); the include below it belongs to the Q_OBJECT class defined in this .cpp file.
QTEST_MAIN(TestClientChats)
#include "test_client_chats.moc"
