// Own and peer profiles, presence texts, profile updates that partly fail, and joining groups from
// the workbench and for the listener, over the simulated network.

#include "session_fixture.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"

#include "telegram/peer_id.h"

#include <QTimeZone>
#include "core/gui_wait_watch.h"
#include <QtTest>

#include <sqlite3.h>

#include <optional>

using namespace test_support;
using namespace tg::sim;

namespace {

// The workbench account. The expected log lines and the avatar key peer_me_ followed by an id
// contain this value literally.
const QString ME = QStringLiteral("me");
// The listener account, kept apart from the one above because its session file lives in the
// listener directory and it is signed in with the listener role.
const QString LISTENER = QStringLiteral("listen");

// A null status leaves the field absent, which is a different case from a userStatusEmpty object;
// the table has a row for each.
TlObject user_with(const TlObject &status) {
    TlObject user("user", {{"id", qint64(7)}});
    if (!status.is_null())
        user.set("status", status);
    return user;
}

}  // namespace

// The presence table checks a static function without a session. Every other test starts a manager
// over a simulated world and compares three views of the same action: what the manager returned,
// what it logged or stored, and what the simulator received. World and session files must be in
// place before the manager is started, and log capture begins just before the action, so that
// setup lines don't count.
class TestAccountProfiles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void presence_texts_data() {
        QTest::addColumn<TlObject>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("detail");
        // 2026-03-05 23:30 UTC is 03-06 07:30 in UTC+8.
        const int was = int(QDateTime(QDate(2026, 3, 5), QTime(23, 30), QTimeZone::utc()).toSecsSinceEpoch());
        // The expiry reuses the moment of the offline row, yet the detail stays empty: only
        // was_online of an offline status becomes a time text.
        QTest::newRow("online") << TlObject("userStatusOnline", {{"expires", was}}) << "在线" << "";
        QTest::newRow("recently") << TlObject("userStatusRecently") << "最近在线" << "";
        // Last week still shares the text of recently, while last month falls in with the empty
        // and the missing status.
        QTest::newRow("last week") << TlObject("userStatusLastWeek") << "最近在线" << "";
        QTest::newRow("last month") << TlObject("userStatusLastMonth") << "很久不在线" << "";
        QTest::newRow("offline") << TlObject("userStatusOffline", {{"was_online", was}}) << "最后在线" << "03-06 07:30";
        QTest::newRow("empty") << TlObject("userStatusEmpty") << "很久不在线" << "";
        QTest::newRow("none") << TlObject() << "很久不在线" << "";
    }
    void presence_texts() {
        QFETCH(TlObject, status);
        QFETCH(QString, text);
        QFETCH(QString, detail);
        // The zone is passed in, so the expected 03-06 07:30 doesn't depend on the time zone of
        // the machine running the test.
        const PeerPresence presence =
            SessionManager::_presence_from_user_entity(user_with(status), QTimeZone(QByteArrayLiteral("UTC+08:00")));
        QCOMPARE(presence.status, text);
        QCOMPARE(presence.detail, detail);
        // A user entity says nothing about blocking, so this text stays empty for every status.
        QCOMPARE(presence.blocked, QString());
    }

    // An update has three parts that succeed or fail on their own: names with bio, user name, and
    // picture. The first call makes the last two fail and checks that the first one stays; the
    // second call lets all of them through.
    void a_profile_update_keeps_what_succeeded() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Old"), QStringLiteral("Last"), QStringLiteral("me_before"));
        // This user exists only to occupy the name that the update asks for.
        f.sim.user(QStringLiteral("Other"), {}, QStringLiteral("taken_name"));
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        LogCapture logs;
        // Two parts are set up to fail: the user name belongs to someone else, and missing.jpg was
        // never created. The blanks and the @ around the name are input as a user might type it.
        const ProfileUpdateResult result = await_task(m.update_profile(
            ME, QStringLiteral("New"), QString(), QStringLiteral(" @taken_name "), QStringLiteral("bio text"),
            f.root.file(QStringLiteral("missing.jpg"))));
        QCOMPARE(result.updated, QStringList{QStringLiteral("资料")});
        // Checked before the entries are read: a failed QCOMPARE leaves the test, so the indexes 0
        // and 1 below are always valid.
        QCOMPARE(result.warnings.size(), 2);
        QVERIFY2(result.warnings[0].startsWith(QStringLiteral("用户名未修改：")), qPrintable(result.warnings[0]));
        QVERIFY2(result.warnings[1].startsWith(QStringLiteral("头像未修改：")), qPrintable(result.warnings[1]));
        QCOMPARE(logs.matching(QStringLiteral("profile"), QStringLiteral("用户名修改失败，资料已保留")).size(), 1);
        QCOMPARE(logs.matching(QStringLiteral("profile"), QStringLiteral("头像修改失败，资料已保留")).size(), 1);
        // The success line is logged once even though two parts failed, because the names and the
        // bio did change.
        QCOMPARE(logs.matching(QStringLiteral("profile"), QStringLiteral("资料已更新 me")).size(), 1);

        // The empty last name went out absent, so Telegram kept it.
        for (const SimRequestRecord &record : f.sim->requests())
            if (record.method == QLatin1String("account.updateProfile"))
                QVERIFY(!record.request.has("last_name"));
        // Read back after the partial failure: the new first name joins the kept last name to New
        // Last, and the user name is still the old one.
        const SelfProfile profile = await_task(m.get_self_profile(ME, false));
        QCOMPARE(profile.first_name, QStringLiteral("New"));
        QCOMPARE(profile.last_name, QStringLiteral("Last"));
        QCOMPARE(profile.title, QStringLiteral("New Last"));
        QCOMPARE(profile.username, QStringLiteral("me_before"));
        QCOMPARE(profile.about, QStringLiteral("bio text"));
        // The record follows the profile.
        QCOMPARE(f.storage.get_session_account(ME)->first_name, QStringLiteral("New"));

        // A free username and a real picture both go through.
        const QString picture = f.root.file(QStringLiteral("face.png"));
        // The picture has to be a real image file, since this time the avatar step must succeed.
        QImage image(64, 64, QImage::Format_RGB32);
        image.fill(Qt::red);
        QVERIFY(image.save(picture));
        // Names and bio are empty here, yet the profile part is still listed as updated, ahead of
        // the user name and the picture.
        const ProfileUpdateResult second =
            await_task(m.update_profile(ME, QString(), QString(), QStringLiteral("me_after"), QString(), picture));
        QCOMPARE(second.updated, (QStringList{QStringLiteral("资料"), QStringLiteral("用户名"), QStringLiteral("头像")}));
        QVERIFY(second.warnings.isEmpty());
        QVERIFY(QFileInfo::exists(m.avatar_cache_path(ME)));
        QCOMPARE(f.storage.get_session_account(ME)->username, QStringLiteral("me_after"));
    }

    // Telegram took the change but the local copy could not be stored: the update is reported as
    // made, with the note that the local copy refreshes later, instead of as a failure.
    void a_local_store_failure_after_telegram_accepted_is_no_failure() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"), QStringLiteral("Last"), QStringLiteral("me_before"));
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        // The client is brought up while the account table still exists, so that the failure hits
        // the update and not the sign-in.
        await_task(m.ensure_workbench_client(ME));
        // The account table goes away under the manager: every read and write of it fails.
        sqlite3 *db = nullptr;
        // A second connection to the same database file. The rename is visible to the manager's
        // own connection at its next statement, which then finds no such table.
        QVERIFY(sqlite3_open(database_path().toUtf8().constData(), &db) == SQLITE_OK);
        QVERIFY(sqlite3_exec(db, "ALTER TABLE session_accounts RENAME TO session_accounts_gone", nullptr, nullptr,
                             nullptr) == SQLITE_OK);
        LogCapture logs;
        const ProfileUpdateResult result =
            await_task(m.update_profile(ME, QStringLiteral("Renamed"), QString(), QString(), QStringLiteral("bio")));
        // Undone before the first check, because a failed QCOMPARE returns at once and would leave
        // the table renamed and this handle open.
        sqlite3_exec(db, "ALTER TABLE session_accounts_gone RENAME TO session_accounts", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        QCOMPARE(result.updated, QStringList{QStringLiteral("资料")});
        QCOMPARE(result.warnings, QStringList{QStringLiteral("修改已生效，本地资料稍后刷新")});
        QCOMPARE(logs.matching(QStringLiteral("profile"), QStringLiteral("资料本地保存失败，稍后刷新")).size(), 1);
        // Asks the simulator directly, as the manager's own answer couldn't prove that the change
        // arrived on the server side.
        const QString first = f.sim->inspect<QString>([&](const SimState &s) { return s.users.at(me).first_name; });
        QCOMPARE(first, QStringLiteral("Renamed"));
    }

    // Looks up a user, a supergroup, a channel and a basic group, each through a different
    // spelling of the peer, and checks which fields each kind fills.
    void peer_profiles_by_kind() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 ann = f.sim.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("ann_p"));
        // Blocking is kept in the state of the account that blocks, so it is set on me and then
        // expected as blocked in the profile of Ann.
        f.sim->mutate([&](SimState &s) {
            s.users.at(ann).about = QStringLiteral("hello there");
            s.account(me).blocked.insert(ann);
        });
        f.sim.profile_photo(PeerKey::user(ann));
        const qint64 group = f.sim.supergroup(QStringLiteral("Market"), {me, ann}, QStringLiteral("market_p"));
        const qint64 channel = f.sim.channel(QStringLiteral("News"), {ann, me}, QStringLiteral("news_p"));
        const qint64 chat = f.sim.chat(QStringLiteral("Team"), {me, ann});
        f.sim.message(ann, PeerKey::chat(chat), QStringLiteral("hi"));
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        // The dialogs are loaded first because User:<id> names a peer by number alone. Telegram
        // wants an access hash along with a user id, and the client learns it from lists like this
        // one.
        await_task(m.get_dialogs(ME));

        const PeerProfile user = await_task(m.get_peer_profile(ME, tg::PeerRef(QStringLiteral("User:%1").arg(ann))));
        QCOMPARE(user.type, QStringLiteral("user"));
        QCOMPARE(user.title, QStringLiteral("Ann Lee"));
        QCOMPARE(user.username, QStringLiteral("ann_p"));
        QCOMPARE(user.about, QStringLiteral("hello there"));
        QCOMPARE(user.blocked, std::optional<bool>(true));
        // Only the presence of a detail and a status is checked; the exact texts belong to the
        // presence table above.
        QVERIFY(user.detail.has_value());
        QVERIFY(!user.status.isEmpty());
        // A user gets no link even with a public user name, unlike the supergroup below.
        QVERIFY(user.link.isEmpty());
        QVERIFY(QFileInfo::exists(user.avatar_path));
        // The cache key joins the account name and the peer id, so two accounts that see the same
        // person don't share a file.
        QCOMPARE(user.avatar_path, m.avatar_cache_path(QStringLiteral("peer_me_%1").arg(ann)));

        const PeerProfile super = await_task(m.get_peer_profile(ME, tg::PeerRef(QStringLiteral("@market_p"))));
        QCOMPARE(super.type, QStringLiteral("group"));
        QCOMPARE(super.members, 2);
        QCOMPARE(super.link, QStringLiteral("https://t.me/market_p"));
        // The type says group but the key says Channel, because supergroups are channels in
        // Telegram's protocol.
        QCOMPARE(super.peer_key, QStringLiteral("Channel:%1").arg(group));
        // The detail belongs to users; for a group the key must be missing from the map, not
        // merely empty.
        QVERIFY(!super.to_map().contains(QStringLiteral("detail")));
        const PeerProfile broadcast = await_task(m.get_peer_profile(ME, tg::PeerRef(QStringLiteral("news_p"))));
        QCOMPARE(broadcast.type, QStringLiteral("channel"));
        QCOMPARE(broadcast.peer_key, QStringLiteral("Channel:%1").arg(channel));
        // A basic group has no user name, so it is addressed by its negated id, and for the same
        // reason it has no link.
        const PeerProfile basic = await_task(m.get_peer_profile(ME, tg::PeerRef(QStringLiteral("-%1").arg(chat))));
        QCOMPARE(basic.type, QStringLiteral("group"));
        QCOMPARE(basic.title, QStringLiteral("Team"));
        QCOMPARE(basic.members, 2);
        QVERIFY(basic.link.isEmpty());

        LogCapture logs;
        const PeerPresence presence = await_task(m.get_peer_presence(ME, tg::PeerRef(QStringLiteral("User:%1").arg(ann))));
        // The separate presence call has to agree with the status in the full profile fetched
        // before.
        QCOMPARE(presence.status, user.status);
        QVERIFY(logs.matching(QStringLiteral("session"), QStringLiteral("get_peer_presence session=me peer=User:")).size() == 1);
        // A channel has no presence, so the status is empty and no error is raised.
        QCOMPARE(await_task(m.get_peer_presence(ME, tg::PeerRef(QStringLiteral("news_p")))).status, QString());
    }

    // The request column names the one join request a row may cause, and an empty one means none
    // at all. REVOKED and HASH are placeholders, as the simulator hands out the real hashes only
    // while the test runs.
    void joining_from_the_workbench_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("error");
        // A user name that belongs to a person opens a private dialog, so no join request is
        // expected.
        QTest::newRow("bare user name") << "ann_j" << "user" << "" << "";
        QTest::newRow("user link") << "https://t.me/ann_j" << "user" << "" << "";
        QTest::newRow("public supergroup") << "@market_j" << "group" << "channels.joinChannel" << "";
        QTest::newRow("invite link") << "https://t.me/+HASH" << "invite" << "messages.importChatInvite" << "";
        QTest::newRow("revoked invite") << "t.me/joinchat/REVOKED" << "" << "messages.importChatInvite"
                                        << "INVITE_HASH_EXPIRED";
        // Blanks alone count as a missing link and are refused without a join request.
        QTest::newRow("empty") << "  " << "" << "" << "缺少群/频道链接";
    }
    void joining_from_the_workbench() {
        QFETCH(QString, target);
        QFETCH(QString, peer);
        QFETCH(QString, request);
        QFETCH(QString, error);
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 ann = f.sim.user(QStringLiteral("Ann"), {}, QStringLiteral("ann_j"));
        const qint64 market = f.sim.supergroup(QStringLiteral("Market"), {ann}, QStringLiteral("market_j"));
        const qint64 vip = f.sim.supergroup(QStringLiteral("VIP"), {ann});
        const QString hash = f.sim.invite(PeerKey::channel(vip));
        const QString revoked = f.sim.invite(PeerKey::channel(vip));
        // Both invites lead to the same group and only this one is revoked, so a failure can come
        // only from the hash.
        f.sim->mutate([&](SimState &s) { s.rules.invites[revoked].revoked = true; });
        target.replace(QLatin1String("REVOKED"), revoked).replace(QLatin1String("HASH"), hash);
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        // Both outcomes pass through here: a returned row requires that the table expects no
        // error, and an exception requires that it does. The text is searched rather than
        // compared, because the error code may sit inside a longer message.
        try {
            const DialogRow row = await_task(m.join_public_dialog(ME, target));
            QVERIFY2(error.isEmpty(), "joined although it should fail");
            // A dialog that was just opened has nothing to show yet: no unread count, no date and
            // no avatar.
            QCOMPARE(row.unread, 0);
            QVERIFY(!row.date);
            QVERIFY(row.avatar_path.isEmpty());
            if (peer == QLatin1String("user")) {
                QCOMPARE(row.peer_key, QStringLiteral("User:%1").arg(ann));
                QVERIFY(row.is_private);
                QCOMPARE(row.preview, QStringLiteral("@ann_j"));
                QCOMPARE(row.display_identity, QStringLiteral("@ann_j"));
            } else if (peer == QLatin1String("group")) {
                QCOMPARE(row.peer_key, QStringLiteral("Channel:%1").arg(market));
                QCOMPARE(row.display_identity, QStringLiteral("https://t.me/market_j"));
            } else {
                // The invited group has no public name, so it is recognised by key and title, and
                // its identity text stays empty.
                QCOMPARE(row.peer_key, QStringLiteral("Channel:%1").arg(vip));
                QCOMPARE(row.title, QStringLiteral("VIP"));
                QVERIFY(row.display_identity.isEmpty());
            }
        } catch (const AppError &e) {
            QVERIFY2(!error.isEmpty() && e.text().contains(error), qPrintable(e.text()));
        }
        // Placed after the try block so that the counts are checked for failed joins too: the
        // revoked invite must have been sent exactly once.
        QCOMPARE(f.sim->request_count(QStringLiteral("channels.joinChannel"), me),
                 request == QLatin1String("channels.joinChannel") ? 1 : 0);
        QCOMPARE(f.sim->request_count(QStringLiteral("messages.importChatInvite"), me),
                 request == QLatin1String("messages.importChatInvite") ? 1 : 0);
        // The temporary sending client is gone.
        QCOMPARE(f.sim->connection_count(me), 0);
    }

    // A listener name without a session file is refused before anything is opened: no empty
    // session file is left behind for the next reconciliation to list as an account, and the GUI
    // thread never waits for the configuration or the database.
    void joining_without_a_session_file_leaves_no_account_behind() {
        SessionFixture f;
        SessionManager &m = f.start();
        const QString ghost = QDir(listener_sessions_dir()).filePath(QStringLiteral("ghost.session"));
        // Held in an optional so that the watch can be ended early: it covers the join alone, not
        // the reconciliation and storage reads that follow.
        std::optional<GuiWaitWatch> watch(std::in_place);
        const Outcome outcome =
            await_task(m.join_group(QStringLiteral("ghost"), QString(), QStringLiteral("https://t.me/src_j")));
        // Has to be read before the reset, which destroys the watch together with its entries.
        QVERIFY2(watch->entries().isEmpty(), qPrintable(watch->report()));
        watch.reset();
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.message, QStringLiteral("监听账号未授权"));
        QVERIFY(!QFileInfo::exists(ghost));
        // Runs the reconciliation that would pick up a stray session file, so the next check
        // covers the consequence and not just the file.
        m.sync_known_sessions(true);
        QVERIFY(!f.storage.get_session_account(QStringLiteral("ghost")).has_value());
        QVERIFY(f.sim->requests().isEmpty());
    }

    // fell_back says whether a useless group id must be logged before the link is tried. An empty
    // message means that the text isn't fixed and the failure is looked up in the log instead.
    void joining_for_the_listener_data() {
        QTest::addColumn<QString>("group_id");
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("held");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("fell_back");
        // The link itself is good, the same one that succeeds in other rows; only the running
        // listener makes this fail.
        QTest::newRow("held by the listener") << "" << "https://t.me/src_j" << true << false
                                              << "监听已连接，请先停止监听后再操作监听号" << false;
        // The slash at the end must not become part of the name.
        QTest::newRow("public link") << "" << "https://t.me/src_j/" << false << true << "已通过公开链接加入" << false;
        QTest::newRow("invite link") << "" << "https://t.me/+HASH" << false << true << "已通过邀请链接加入" << false;
        QTest::newRow("id not a number") << "abc" << "https://t.me/src_j" << false << true << "已通过公开链接加入" << true;
        // The number has 20 digits, while a signed 64-bit integer holds at most 19, so it can't be
        // converted and is treated like abc: the link takes over.
        QTest::newRow("oversized id") << "-99999999999999999999" << "https://t.me/src_j" << false << true
                                      << "已通过公开链接加入" << true;
        // ID is replaced by a real id in the test body. The link is empty, so success can only
        // come from the id.
        QTest::newRow("known id") << "ID" << "" << false << true << "已通过群 ID 加入" << false;
        QTest::newRow("http link") << "" << "http://t.me/src_j" << false << false << "请填写有效的群 ID 或链接" << false;
        // The listener accepts only full https links, whereas the workbench also takes
        // t.me/joinchat without a scheme.
        QTest::newRow("no scheme") << "" << "t.me/src_j" << false << false << "请填写有效的群 ID 或链接" << false;
        QTest::newRow("unknown name") << "" << "https://t.me/nobody_here" << false << false << "" << false;
    }
    void joining_for_the_listener() {
        QFETCH(QString, group_id);
        QFETCH(QString, link);
        QFETCH(bool, held);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        QFETCH(bool, fell_back);
        SessionFixture f;
        const qint64 listener = f.sim.user(QStringLiteral("Listener"));
        const qint64 owner = f.sim.user(QStringLiteral("Owner"));
        const qint64 source = f.sim.supergroup(QStringLiteral("Source"), {owner}, QStringLiteral("src_j"));
        const qint64 old = f.sim.supergroup(QStringLiteral("Old"), {owner, listener}, QStringLiteral("old_j"));
        const QString hash = f.sim.invite(PeerKey::channel(source));
        link.replace(QLatin1String("HASH"), hash);
        f.signed_in_session(listener, LISTENER, QStringLiteral("listener"));
        if (group_id == QLatin1String("ID")) {
            // The listener has seen the group before (it left and wants back in).
            tg::TelegramClient seen(f.sim.settings(listener, QDir(listener_sessions_dir()).filePath(LISTENER)));
            // While still a member, the listener loads its dialogs so that the group is remembered
            // in its session file; a number alone isn't enough to join a channel later. The client
            // is then disconnected and its store closed before the manager works with the same
            // file.
            await_task(seen.connect());
            await_task(seen.get_dialogs());
            await_task(seen.disconnect());
            seen.close_session_store();
            // The membership ends only after the dialogs were loaded; the other way round, the
            // group would not have been in the list.
            f.sim->mutate([&](SimState &s) { s.channels.at(old).members.removeAll(listener); });
            // Builds the negative form in which a channel id is written, so that it can't be taken
            // for a user or a basic group.
            group_id = QString::number(-(tg::CHANNEL_ID_OFFSET + old));
        }
        SessionManager &m = f.start();
        // Set before the join, since the held flag is what must stop it. The other rows state
        // explicitly that the account is free.
        m.set_listener_session_active(LISTENER, held);
        LogCapture logs;
        const Outcome outcome = await_task(m.join_group(LISTENER, group_id, link));
        QVERIFY2(outcome.ok == ok, qPrintable(outcome.message));
        if (!message.isEmpty())
            QCOMPARE(outcome.message, message);
        else
            QCOMPARE(logs.matching(QStringLiteral("listener"), QStringLiteral("加入源群失败")).size(), 1);
        QCOMPARE(logs.matching(QStringLiteral("listener"), QStringLiteral("通过群 ID 加入失败，回退链接")).size(),
                 fell_back ? 1 : 0);
        // Holds for every row: whether the join worked, failed or was refused, no connection of
        // the listener account may stay open.
        QCOMPARE(f.sim->connection_count(listener), 0);
        // A refusal because of the running listener has to come before any traffic.
        if (held)
            QVERIFY(f.sim->requests().isEmpty());
        if (ok) {
            const bool member = f.sim->inspect<bool>([&](const SimState &s) {
                // The group to look in depends on the path taken. Without an id, or after a
                // fallback, the link led to Source; in the known id row it must be Old, which the
                // listener had left.
                return s.is_member(listener, PeerKey::channel(group_id.isEmpty() || fell_back ? source : old));
            });
            QVERIFY(member);
        }
    }
};

// This file has a main() of its own, so it is built as a separate test program from the media
// tests.
QTEST_GUILESS_MAIN(TestAccountProfiles)
#include "test_account_profiles.moc"
