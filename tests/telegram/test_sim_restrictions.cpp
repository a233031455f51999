// Telegram's restrictions as the simulated network applies them, each reaching the client as the
// Telegram error whose text the program's rules match; and SpamBot's answers in several languages.

#include "support/coro_harness.h"
#include "support/sim_world_builder.h"

#include "telegram/client/telegram_client.h"
#include "telegram/errors.h"
#include "telegram/sim/sim_world_file.h"

#include <QDateTime>
#include <QTimeZone>
#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::sim;

namespace {

// Holds an outcome in comparable form. The name is empty for an error that isn't a TelegramError,
// so such an error can't pass for an expected Telegram one, while its text still shows what
// happened.
struct Failure {
    QString name;
    QString text;  // lower-cased
};

template <typename T>
Failure failure(QCoro::Task<T> task) {
    // The outcome is checked for completion before its error is read, so a task that is still
    // waiting is reported as unfinished and not mistaken for a success.
    auto outcome = run_task(std::move(task));
    if (!outcome->finished)
        return {QStringLiteral("<unfinished>"), {}};
    if (!outcome->error)
        return {QStringLiteral("<no error>"), {}};
    try {
        std::rethrow_exception(outcome->error);
    } catch (const TelegramError &e) {
        // Text and kind are joined so that a needle may be found in either. The line break between
        // them keeps a needle from matching across the seam.
        return {e.telegram_name(), e.text().toLower() + QLatin1Char('\n') + e.kind().toLower()};
    } catch (const std::exception &e) {
        return {QString(), QString::fromUtf8(e.what()).toLower()};
    }
}

// `me` is the account under test; the others are people it may or may not write to.
struct Fixture {
    // This member has to stay first. Members are initialised in declaration order, every id below
    // comes from a call on it, and the two channels also need the ids of stranger and me.
    SimWorldBuilder sim;
    qint64 me = sim.user(QStringLiteral("Me"), {}, QStringLiteral("me_user"));
    qint64 stranger = sim.user(QStringLiteral("Stranger"), {}, QStringLiteral("stranger_x"));
    qint64 friend_ = sim.user(QStringLiteral("Friend"), {}, QStringLiteral("friend_x"));
    qint64 writer = sim.user(QStringLiteral("Writer"), {}, QStringLiteral("writer_x"));
    qint64 spambot = sim.spambot();
    qint64 news = sim.channel(QStringLiteral("News"), {stranger, me}, QStringLiteral("news_x"));
    // Left without a username, unlike news, which makes it the private channel for the removal and
    // invite scenarios.
    qint64 hidden = sim.channel(QStringLiteral("Hidden"), {stranger, me});

    Fixture() {
        // These two lines set up the exceptions to a limit: friend_ is a contact and writer has
        // written first. The stranger is neither, so a limited account is refused there.
        sim.contacts(me, friend_);
        sim.message(writer, PeerKey::user(me), QStringLiteral("hello first"));
    }

    // Account 0 stands for me. Loading the dialogs is part of connecting, so a ban, deactivation
    // or revoked session has to be applied after this call; applied before, the failure would come
    // from here and not from the request under test.
    std::unique_ptr<TelegramClient> connected(qint64 account = 0, const QString &path = {}) {
        auto client = sim.connected_client(account ? account : me, path);
        await_task(client->get_dialogs());
        return client;
    }

    // Callers pass a complete state and not a change to the present one, so a language that should
    // stay has to be set again along with a new limit.
    void state(const SimAccountState &s) { sim.account_state(me, s); }

    // Returns the newest non-blank answer in its original case, because the release time is
    // compared with an upper-case "UTC". Callers that look for phrases lower-case it themselves.
    QString spambot_answer(TelegramClient &client) {
        await_task(client.send_message(PeerRef(QStringLiteral("SpamBot")), QStringLiteral("/start")));
        for (const TlObject &m : await_task(client.get_messages(PeerRef::user(spambot), 8)))
            if (!m.get_bool("out") && !m.get_string("message").trimmed().isEmpty())
                return m.get_string("message");
        return {};
    }

    // SpamBot's incoming answers among the chat's latest messages, newest first.
    QList<TlObject> spambot_answers(TelegramClient &client) {
        // The eight messages include the account's own questions, so counts are exact only in a
        // short chat. The longest use here has three questions and two answers, five messages in
        // all.
        QList<TlObject> answers;
        for (const TlObject &m : await_task(client.get_messages(PeerRef::user(spambot), 8)))
            if (!m.get_bool("out"))
                answers << m;
        return answers;
    }

    // Changes the bot's rules in the running world, so connected clients see the effect with their
    // next question. Both values are written on each call; neither keeps its earlier setting.
    void set_spambot(bool silent, qint64 reply_delay_ms) {
        sim->mutate([&](SimState &s) {
            s.rules.bots[spambot].silent = silent;
            s.rules.bots[spambot].reply_delay_ms = reply_delay_ms;
        });
    }
};

// An end of 0 is for limits that have none; LimitedUntil needs a time in seconds on the world's
// clock. The other fields keep their defaults, the language among them.
SimAccountState limited(AccountLimit limit, qint64 until = 0) {
    SimAccountState s;
    s.limit = limit;
    s.limited_until = until;
    return s;
}

}  // namespace

// The tests share nothing: those about a client build a new Fixture, those about world files load
// their own JSON.
class TestSimRestrictions : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void restriction_reaches_the_client_data();
    void restriction_reaches_the_client();
    void limited_account_still_reaches_contacts_first_writers_and_bots();
    void frozen_account_reads_and_appeals();
    void spambot_answers_in_the_accounts_language_data();
    void world_files_carry_restrictions_and_bots();
    void world_file_faults_are_named_data();
    void world_file_faults_are_named();
    void spambot_answers_in_the_accounts_language();
    void spambot_stays_silent_or_answers_late();
};

// The scenario picks a branch in restriction_reaches_the_client(), and the name has to match
// exactly. The needles are lower case like Failure::text, and all of a row's needles have to
// occur, not just one.
void TestSimRestrictions::restriction_reaches_the_client_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("needles");

    // Both spellings are required, with and without the underscore, so that a rule written for
    // either form finds the error.
    QTest::newRow("limited account writes to a stranger")
        << "limited"
        << "PEER_FLOOD" << QStringList{"peer_flood", "peerflood"};
    QTest::newRow("limit with an end writes to a stranger") << "limited_until"
                                                            << "PEER_FLOOD" << QStringList{"peer_flood"};
    // The two frozen rows share one error name. The name of the refused request, which has to be
    // in the text as well, is what tells them apart.
    QTest::newRow("frozen account deletes history")
        << "frozen"
        << "FROZEN_METHOD_INVALID" << QStringList{"frozen_method_invalid", "deletehistoryrequest"};
    QTest::newRow("frozen account marks read")
        << "frozen_read"
        << "FROZEN_METHOD_INVALID" << QStringList{"frozen_method_invalid", "readhistoryrequest"};
    QTest::newRow("banned account") << "banned"
                                    << "USER_DEACTIVATED_BAN" << QStringList{"user is deactivated ban"};
    QTest::newRow("banned number asks for a code")
        << "banned_login"
        << "PHONE_NUMBER_BANNED" << QStringList{"phone_number_banned"};
    // This needle is also the beginning of the banned row's "user is deactivated ban", so only the
    // exact comparison of names separates the two cases.
    QTest::newRow("deactivated account") << "deactivated"
                                         << "USER_DEACTIVATED" << QStringList{"user is deactivated"};
    QTest::newRow("revoked session") << "revoked"
                                     << "AUTH_KEY_UNREGISTERED" << QStringList{"auth_key_unregistered"};
    QTest::newRow("key used from two places")
        << "duplicated"
        << "AUTH_KEY_DUPLICATED"
        << QStringList{"auth key duplicated", "used under two different ip addresses"};
    QTest::newRow("privacy") << "privacy"
                             << "USER_PRIVACY_RESTRICTED"
                             << QStringList{"user_privacy_restricted", "privacy"};
    QTest::newRow("own block") << "you_blocked"
                               << "YOU_BLOCKED_USER" << QStringList{"you_blocked_user"};
    QTest::newRow("blocked by the other")
        << "blocked_by"
        << "USER_IS_BLOCKED" << QStringList{"user_is_blocked", "userisblocked"};
    QTest::newRow("broadcast channel")
        << "channel_write"
        << "CHAT_WRITE_FORBIDDEN" << QStringList{"chat_write_forbidden", "chatwriteforbidden"};
    QTest::newRow("leaving where not a member")
        << "not_participant"
        << "USER_NOT_PARTICIPANT" << QStringList{"user_not_participant"};
    QTest::newRow("removed from a private channel") << "channel_private"
                                                    << "CHANNEL_PRIVATE" << QStringList{"channel_private"};
    QTest::newRow("unknown invite") << "invite_invalid"
                                    << "INVITE_HASH_INVALID" << QStringList{"invite hash invalid"};
    QTest::newRow("invite needs approval") << "invite_request"
                                           << "INVITE_REQUEST_SENT" << QStringList{"invite request sent"};
    QTest::newRow("username taken") << "username_occupied"
                                    << "USERNAME_OCCUPIED" << QStringList{"username_occupied"};
    QTest::newRow("username malformed")
        << "username_invalid"
        << "USERNAME_INVALID" << QStringList{"username_invalid", "username is unacceptable"};
}

// The client is connected while the account is still unrestricted; each branch then applies one
// restriction and records the first request that meets it. A new scenario needs both a row in the
// table and a branch here.
void TestSimRestrictions::restriction_reaches_the_client() {
    QFETCH(QString, scenario);
    QFETCH(QString, name);
    QFETCH(QStringList, needles);
    Fixture f;
    // Times are taken from the world's clock, since limits are measured against it and not against
    // the system time.
    const qint64 now = f.sim.clock()->now_seconds();
    auto client = f.connected();
    const PeerRef stranger = PeerRef(QStringLiteral("@stranger_x"));
    const QString hello = QStringLiteral("hello");
    Failure got;
    if (scenario == QLatin1String("limited")) {
        f.state(limited(AccountLimit::Limited));
        got = failure(client->send_message(stranger, hello));
    } else if (scenario == QLatin1String("limited_until")) {
        f.state(limited(AccountLimit::LimitedUntil, now + 3600));
        got = failure(client->send_message(stranger, hello));
    } else if (scenario == QLatin1String("frozen") || scenario == QLatin1String("frozen_read")) {
        SimAccountState s;
        s.frozen = true;
        f.state(s);
        // Deleting a chat and marking it read are both refused, even with someone who wrote first.
        // Fetching messages isn't; frozen_account_reads_and_appeals() covers that.
        got = scenario == QLatin1String("frozen")
                  ? failure(client->delete_dialog(PeerRef::user(f.writer), true))
                  : failure(client->send_read_acknowledge(PeerRef::user(f.writer)));
    } else if (scenario == QLatin1String("banned")) {
        SimAccountState s;
        s.banned = true;
        f.state(s);
        // The same request succeeded inside connected() a moment ago, so the error shows that a
        // ban reaches a session that is already open.
        got = failure(client->get_dialogs());
    } else if (scenario == QLatin1String("banned_login")) {
        SimAccountState s;
        s.banned = true;
        f.state(s);
        // Here 0 means a client that belongs to no account, unlike in Fixture::connected(). It can
        // connect, and the ban shows only when a code is asked for the banned number.
        auto fresh = f.sim.client(0);
        await_task(fresh->connect());
        got = failure(fresh->send_code(f.sim.phone_of(f.me)));
    } else if (scenario == QLatin1String("deactivated")) {
        f.sim->set_deactivated(f.me, true);
        got = failure(client->get_dialogs());
    } else if (scenario == QLatin1String("revoked")) {
        f.sim->revoke_sessions(f.me);
        got = failure(client->get_dialogs());
    } else if (scenario == QLatin1String("duplicated")) {
        SimAccountState s;
        s.single_place = true;
        f.state(s);
        // The second client belongs to the same account but has a session path of its own, which
        // makes it another place. The error is expected on the first client.
        auto second = f.sim.client(f.me, f.sim.session_path(f.me) + QStringLiteral("_elsewhere"));
        // run_task() keeps an error in its outcome, which is dropped here: how the second
        // connection fares isn't part of this scenario.
        run_task(second->connect());
        got = failure(client->get_dialogs());
    } else if (scenario == QLatin1String("privacy")) {
        // The stranger accepts messages from contacts only, and the fixture makes only friend_ a
        // contact of me.
        f.sim->mutate([&](SimState &s) { s.rules.privacy[f.stranger].messages_from_contacts_only = true; });
        got = failure(client->send_message(stranger, hello));
    } else if (scenario == QLatin1String("you_blocked")) {
        await_task(client->block(stranger));
        got = failure(client->send_message(stranger, hello));
    } else if (scenario == QLatin1String("blocked_by")) {
        // The stranger has no client in this test, so the block is written straight into the
        // world; in the branch above, the account blocks through its own client.
        f.sim->mutate([&](SimState &s) { s.account(f.stranger).blocked.insert(f.me); });
        got = failure(client->send_message(stranger, hello));
    } else if (scenario == QLatin1String("channel_write")) {
        got = failure(client->send_message(PeerRef::channel(f.news), hello));
    } else if (scenario == QLatin1String("not_participant")) {
        // The first call has to succeed, since the fixture makes me a member. The channel's
        // username lets the second call still find it after leaving.
        await_task(client->leave_channel(PeerRef(QStringLiteral("news_x"))));
        got = failure(client->leave_channel(PeerRef(QStringLiteral("news_x"))));
    } else if (scenario == QLatin1String("channel_private")) {
        // The membership is removed in the world without the client taking part. The client
        // already knows the channel from its dialogs, so the refusal comes from asking for the
        // history.
        f.sim->mutate([&](SimState &s) { s.channels.at(f.hidden).members.removeAll(f.me); });
        got = failure(client->get_messages(PeerRef::channel(f.hidden), 5));
    } else if (scenario == QLatin1String("invite_invalid")) {
        got = failure(client->import_chat_invite(QStringLiteral("https://t.me/+Nope")));
    } else if (scenario == QLatin1String("invite_request")) {
        // The fixture makes me a member of this channel, so the membership has to go before there
        // is anything to request. The invite is created with approval needed.
        f.sim->mutate([&](SimState &s) { s.channels.at(f.hidden).members.removeAll(f.me); });
        got = failure(client->import_chat_invite(f.sim.invite(PeerKey::channel(f.hidden), true)));
    } else if (scenario == QLatin1String("username_occupied")) {
        got = failure(client->update_username(QStringLiteral("stranger_x")));
    } else if (scenario == QLatin1String("username_invalid")) {
        // Two characters are too few for a Telegram username, so the name is refused for its form
        // and not because someone holds it.
        got = failure(client->update_username(QStringLiteral("ab")));
    } else {
        // Without this branch a misspelt scenario would go on with an empty Failure and be
        // reported as a wrong error name.
        QFAIL("unknown scenario");
    }
    QCOMPARE(got.name, name);
    for (const QString &needle : needles)
        QVERIFY2(got.text.contains(needle), qPrintable(needle + QStringLiteral(" not in: ") + got.text));
}

// The counterpart of the limited scenario: the same limit must let through a contact, someone who
// wrote first, and a bot. Setting it before connected() also shows that such an account can
// connect and load its dialogs.
void TestSimRestrictions::limited_account_still_reaches_contacts_first_writers_and_bots() {
    Fixture f;
    f.state(limited(AccountLimit::Limited));
    auto client = f.connected();
    await_task(client->send_message(PeerRef(QStringLiteral("friend_x")), QStringLiteral("hi friend")));
    await_task(client->send_message(PeerRef::user(f.writer), QStringLiteral("hi writer")));
    QVERIFY(!f.spambot_answer(*client).isEmpty());

    // A limit whose end has passed is over.
    f.state(limited(AccountLimit::LimitedUntil, f.sim.clock()->now_seconds() + 60));
    QCOMPARE(failure(client->send_message(PeerRef(QStringLiteral("stranger_x")), QStringLiteral("x"))).name,
             QStringLiteral("PEER_FLOOD"));
    // The limit was set to end 60 seconds ahead, so 61 seconds take the clock past it. The state
    // isn't touched in between: the passing of time alone has to lift the limit.
    f.sim.clock()->advance(std::chrono::seconds(61));
    await_task(client->send_message(PeerRef(QStringLiteral("stranger_x")), QStringLiteral("free again")));
}

void TestSimRestrictions::frozen_account_reads_and_appeals() {
    Fixture f;
    SimAccountState s;
    s.frozen = true;
    f.state(s);
    auto client = f.connected();
    // The one message is the writer's "hello first" from the fixture.
    QCOMPARE(await_task(client->get_messages(PeerRef::user(f.writer), 5)).size(), 1);
    // Writing to this person is allowed under a limit, because they wrote first; freezing makes no
    // such exception. Only the chat with SpamBot, used next, stays open.
    QCOMPARE(failure(client->send_message(PeerRef::user(f.writer), QStringLiteral("x"))).name,
             QStringLiteral("FROZEN_METHOD_INVALID"));
    const QString answer = f.spambot_answer(*client).toLower();
    QVERIFY2(answer.contains(QStringLiteral("your account was blocked")), qPrintable(answer));
}

// Each row gives a language, a state and lower-case phrases that all have to be in the answer. The
// state words are read only by the test below, and "free" stands for an account with no
// restriction.
void TestSimRestrictions::spambot_answers_in_the_accounts_language_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("phrases");

    QTest::newRow("en free") << "en"
                             << "free"
                             << QStringList{"good news", "no limits are currently applied to your account"};
    QTest::newRow("en limited") << "en"
                                << "limited"
                                << QStringList{"while the account is limited", "submit a complaint",
                                               "anti-spam systems"};
    QTest::newRow("en until") << "en"
                              << "until" << QStringList{"your account is now limited until"};
    QTest::newRow("en frozen") << "en"
                               << "frozen"
                               << QStringList{"your account was blocked", "telegram terms of service"};
    QTest::newRow("zh free") << "zh"
                             << "free" << QStringList{"没有对您的账号施加任何限制"};
    QTest::newRow("zh limited") << "zh"
                                << "limited"
                                << QStringList{"账号受限", "如果您认为限制有误", "不在通讯录的人发消息"};
    // The time zone is written in lower case here because phrases are looked up in the lower-cased
    // answer.
    QTest::newRow("zh until") << "zh"
                              << "until" << QStringList{"限制到", "年", "utc"};
    QTest::newRow("zh frozen") << "zh"
                               << "frozen" << QStringList{"您的账号已被限制", "提交申诉"};
    QTest::newRow("ru free") << "ru"
                             << "free" << QStringList{"к вашему аккаунту не применены ограничения"};
    QTest::newRow("ru limited") << "ru"
                                << "limited"
                                << QStringList{"ваш аккаунт ограничен", "подать жалобу",
                                               "не сможете писать незнакомым"};
    QTest::newRow("ru until") << "ru"
                              << "until" << QStringList{"ограничен до"};
    QTest::newRow("es free") << "es"
                             << "free" << QStringList{"no hay restricciones"};
    QTest::newRow("es limited") << "es"
                                << "limited" << QStringList{"tu cuenta está limitada", "presentar una queja"};
    QTest::newRow("es until") << "es"
                              << "until" << QStringList{"limitada hasta"};
}

void TestSimRestrictions::spambot_answers_in_the_accounts_language() {
    QFETCH(QString, language);
    QFETCH(QString, state);
    QFETCH(QStringList, phrases);
    Fixture f;
    // A release time on a whole hour three days ahead.
    const qint64 until = (f.sim.clock()->now_seconds() / 3600 + 72) * 3600;
    SimAccountState s;
    s.language = language;
    // A free account matches no branch and keeps only its language. The "until" branch replaces
    // the whole state with the result of limited(), so it has to set the language a second time.
    if (state == QLatin1String("limited"))
        s.limit = AccountLimit::Limited;
    else if (state == QLatin1String("until"))
        s = limited(AccountLimit::LimitedUntil, until), s.language = language;
    else if (state == QLatin1String("frozen"))
        s.frozen = true;
    f.state(s);
    auto client = f.connected();
    const QString answer = f.spambot_answer(*client);
    const QString lowered = answer.toLower();
    for (const QString &phrase : phrases)
        QVERIFY2(lowered.contains(phrase), qPrintable(phrase + QStringLiteral(" not in: ") + answer));
    // The release is worked out in UTC, so the expected text doesn't depend on the time zone of
    // the machine running the test.
    const QDateTime release = QDateTime::fromSecsSinceEpoch(until, QTimeZone::utc());
    const bool names_release = answer.contains(QString::number(release.date().year())) &&
                               answer.contains(release.toString(QStringLiteral("HH:mm")));
    // The comparison works both ways: an answer about a limit with an end has to give both the
    // year and the time, and the other answers mustn't contain the two together.
    QCOMPARE(names_release, state == QLatin1String("until"));
    // The full date is checked in English only, because month names and date order differ by
    // language. The expected form is like "5 Jan 2030, 14:00 UTC"; the quotes in the format keep
    // UTC from being read as format letters.
    if (state == QLatin1String("until") && language == QLatin1String("en"))
        QVERIFY(answer.contains(release.toString(QStringLiteral("d MMM yyyy, HH:mm 'UTC'"))));
}

void TestSimRestrictions::spambot_stays_silent_or_answers_late() {
    Fixture f;
    // Time may move only through the advance() calls below. If it ran on by itself, the moment
    // between "not yet" and "answered" couldn't be pinned down.
    f.sim.clock()->set_auto_advance(false);
    auto client = f.connected();
    QVERIFY(!f.spambot_answer(*client).isEmpty());
    // This first answer, given without any delay, is the baseline: the counts below stay at 1
    // until a further answer arrives.
    QCOMPARE(f.spambot_answers(*client).size(), 1);

    // Silent: the question stays unanswered however long one waits.
    f.set_spambot(true, 0);
    await_task(client->send_message(PeerRef::user(f.spambot), QStringLiteral("/start")));
    f.sim.clock()->advance(std::chrono::seconds(30));
    QCOMPARE(f.spambot_answers(*client).size(), 1);

    // Late: nothing after 1.2 s, the answer (about the state when asked) once its time has come.
    f.set_spambot(false, 2000);
    f.state(limited(AccountLimit::Limited));
    // Noted before the question is sent, while the clock stands still, so it is the exact moment
    // from which the delay of 2000 ms counts.
    const qint64 asked_ms = f.sim.clock()->now_ms();
    await_task(client->send_message(PeerRef::user(f.spambot), QStringLiteral("/start")));
    // The limit is lifted between question and answer. The late answer must still speak of it,
    // which shows that the text is settled when the question is asked.
    f.state(SimAccountState{});
    f.sim.clock()->advance(std::chrono::milliseconds(1200));
    QCOMPARE(f.spambot_answers(*client).size(), 1);
    // 1200 + 800 makes exactly 2000 ms, so an answer has to be there at the very moment its delay
    // ends, not only after it.
    f.sim.clock()->advance(std::chrono::milliseconds(800));
    const QList<TlObject> answers = f.spambot_answers(*client);
    // Two answers to three questions: the one asked while the bot was silent isn't answered later,
    // once the silence is over.
    QCOMPARE(answers.size(), 2);
    QVERIFY2(answers.first().get_string("message").toLower().contains(
                 QStringLiteral("while the account is limited")),
             qPrintable(answers.first().get_string("message")));
    // The message carries the time of delivery in whole seconds, rounded down. Asked at 10500 ms,
    // it is dated (10500 + 2000) / 1000 = 12.
    QCOMPARE(qint64(answers.first().get_int("date")), (asked_ms + 2000) / 1000);
}

namespace {

// A small world whose users carry every restriction and bot key.
QByteArray rules_world(const QString &extra_user = {}, const QString &extra_top = {}) {
    // The markers follow the last user and the last top-level entry, so an insertion has to start
    // with its own comma. Left empty, they leave valid JSON behind.
    QString json = QStringLiteral(R"({
  "users": [
    {"id": 1001, "phone": "100100100", "first_name": "A",
     "account": {"limit": "limited_until", "limited_until_hours": 5, "language": "ru"},
     "contacts": [1002], "blocked": [1003]},
    {"id": 1002, "phone": "100100200", "first_name": "B", "privacy": {"messages": "contacts"}},
    {"id": 1003, "phone": "100100300", "first_name": "C", "account": {"frozen": true, "single_place": true}},
    {"id": 1009, "first_name": "Menu", "username": "menu_bot", "bot": true, "bot_role": "source",
     "reply_text": "hi", "callback_answers": [{"data": "x", "message": "X", "alert": true}, {"message": "default"}]},
    {"id": 1008, "first_name": "Spam", "username": "SpamBot", "bot": true, "bot_role": "spambot",
     "reply_delay_ms": 2500}
    %1
  ],
  "channels": [{"id": 2001, "title": "G", "megagroup": true, "creator": 1001, "members": [1001, 1009]}],
  "invites": [{"hash": "H1", "to": "channel:2001", "request_needed": true}],
  "source_posts": [{"bot": 1009, "to": "channel:2001", "customer": 1002, "button": "user_profile"}]
  %2
})");
    // Passing both texts in one arg() call replaces both markers in a single pass, so a percent
    // sign inside the first insertion can't be taken for a marker.
    return json.arg(extra_user, extra_top).toUtf8();
}

}  // namespace

void TestSimRestrictions::world_files_carry_restrictions_and_bots() {
    auto clock = std::make_shared<ManualClock>();
    const WorldFile file = load_world_json(rules_world(), clock, QStringLiteral("rules.json"));
    // Loading doesn't keep the clock's time for the test, so it is read again here; the expected
    // end of the limit holds as long as the clock hasn't moved since.
    const qint64 now = clock->now_seconds();
    file.world->inspect<bool>([&](const SimState &s) {
        const SimAccountState *a = s.rules.state_of(1001);
        // QVERIFY and QCOMPARE leave their function with a plain return when they fail, which a
        // callback returning bool doesn't allow. The inner lambda returns nothing, so the checks
        // can stand there, and the outer one then supplies the value.
        [&] {
            // Has to come before the lines that read through the pointer, because state_of() gives
            // null for a user without a state.
            QVERIFY(a);
            QCOMPARE(a->limit, AccountLimit::LimitedUntil);
            // The file gives hours, counted from the start of the current hour: at 7300 seconds, 5
            // hours give (2 + 5) * 3600 = 25200.
            QCOMPARE(a->limited_until, (now / 3600 + 5) * 3600);
            QCOMPARE(a->language, QStringLiteral("ru"));
            QVERIFY(s.rules.state_of(1003)->frozen);
            QVERIFY(s.rules.state_of(1003)->single_place);
            // This user has a privacy rule but no "account" entry, and a privacy rule alone
            // doesn't create an account state.
            QVERIFY(!s.rules.state_of(1002));
            // The file lists the contact only under 1001, yet the link has to exist on both sides.
            QVERIFY(s.accounts.at(1001).contacts.count(1002) && s.accounts.at(1002).contacts.count(1001));
            QVERIFY(s.accounts.at(1001).blocked.count(1003));
            QVERIFY(s.rules.privacy.at(1002).messages_from_contacts_only);
            const SimBot &bot = s.rules.bots.at(1009);
            QCOMPARE(bot.role, SimBot::Role::Source);
            QCOMPARE(bot.reply_text, QStringLiteral("hi"));
            // Callback answers are stored by their button data. The entry without data becomes the
            // default answer, checked on the next line.
            QVERIFY(bot.answers.at(QByteArray("x")).alert);
            QCOMPARE(bot.default_answer.message, QStringLiteral("default"));
            QCOMPARE(s.rules.bots.at(1008).role, SimBot::Role::SpamBot);
            QCOMPARE(s.rules.bots.at(1008).reply_delay_ms, 2500);
            QVERIFY(!s.rules.bots.at(1008).silent);
            QVERIFY(s.rules.invites.at(QStringLiteral("H1")).request_needed);
            const auto &messages = s.channels.at(2001).box.messages;
            // The single source post in the file has to arrive as one message in the channel. The
            // cast is there because QCOMPARE wants both sides to have the same type.
            QCOMPARE(messages.size(), size_t(1));
            const TlObject markup = messages.begin()->second.reply_markup.to_object();
            const TlObject button =
                markup.get_vector("rows").first().to_object().get_vector("buttons").first().to_object();
            QVERIFY(button.is("keyboardButtonUserProfile"));
            // The button has to open the customer named in the source post, not the bot that
            // posted it.
            QCOMPARE(button.get_long("user_id"), 1002);
        }();
        return true;
    });
}

// Each row adds one faulty entry to a world that otherwise loads, and names a piece of text the
// error has to contain so that the entry can be found.
void TestSimRestrictions::world_file_faults_are_named_data() {
    QTest::addColumn<QString>("extra_user");
    QTest::addColumn<QString>("extra_top");
    QTest::addColumn<QString>("fault");
    QTest::newRow("unknown bot role")
        << R"(, {"id": 1010, "first_name": "X", "bot": true, "bot_role": "boss"})"
        << ""
        << "boss";
    // The message has to name the key here, while the rows around it look for the offending value.
    QTest::newRow("negative reply delay")
        << R"(, {"id": 1012, "first_name": "Z", "bot": true, "bot_role": "spambot", "reply_delay_ms": -5})"
        << ""
        << "reply_delay_ms";
    QTest::newRow("unknown contact") << R"(, {"id": 1011, "first_name": "Y", "contacts": [4242]})"
                                     << ""
                                     << "4242";
    // The quotes belong to the expected text: a bare U could match by chance anywhere in the
    // message.
    QTest::newRow("invite to a user") << ""
                                      << R"(, "invites": [{"hash": "U", "to": "user:1001"}])"
                                      << "\"U\"";
    QTest::newRow("unknown source button")
        << ""
        << R"(, "source_posts": [{"bot": 1009, "to": "channel:2001", "customer": 1002, "button": "x"}])"
        << "source button";
}

// The name given to load_world_json() has to open the message, so a fault can be traced to its
// file as well as to its entry. An exception other than AppError isn't caught and doesn't count as
// a named fault.
void TestSimRestrictions::world_file_faults_are_named() {
    QFETCH(QString, extra_user);
    QFETCH(QString, extra_top);
    QFETCH(QString, fault);
    try {
        load_world_json(rules_world(extra_user, extra_top), std::make_shared<ManualClock>(),
                        QStringLiteral("rules.json"));
        // Reached only if the faulty world was accepted; without it, a load that raises nothing
        // would let the row pass.
        QFAIL("the world loaded");
    } catch (const AppError &error) {
        QVERIFY2(error.text().startsWith(QStringLiteral("rules.json")), qPrintable(error.text()));
        QVERIFY2(error.text().contains(fault), qPrintable(error.text()));
    }
}

QTEST_MAIN(TestSimRestrictions)
#include "test_sim_restrictions.moc"
