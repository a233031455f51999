// The bundled demo world as a newcomer meets it: limited and frozen accounts answered by SpamBot and
// refused by Telegram, invite links, the source bot's private-chat buttons of every kind, media and
// custom emoji in histories.

#include "support/coro_harness.h"

#include "telegram/client/keyboard.h"
#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"
#include "telegram/errors.h"
#include "telegram/session/session_store.h"
#include "telegram/sim/sim_backend.h"
#include "telegram/sim/sim_world_file.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::sim;

namespace {

// These ids repeat the ones in the demo world's JSON file, so a changed id there has to be changed
// here too.
constexpr qint64 kChen = 7100000001;
constexpr qint64 kEmma = 7100000002;
constexpr qint64 kHaoran = 7100000003;
constexpr qint64 kLucas = 7100000004;
constexpr qint64 kIvan = 7100000005;
constexpr qint64 kListener = 7100000009;
constexpr qint64 kLeadsHub = 1800000001;
constexpr qint64 kSourceBot = 7300000001;

// Rethrowing is the only way to learn the type behind an exception_ptr. The TelegramError handler
// comes first so that its short name is preferred over what(); an exception matching neither
// handler leaves the function.
QString failure_name(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const TelegramError &e) {
        return e.telegram_name();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

// Takes the task over and runs it to an outcome, so an expected refusal becomes a string to
// compare instead of an exception that ends the test. Success gives a visible marker, never an
// empty string.
template <typename T>
QString failure(QCoro::Task<T> task) {
    auto outcome = run_task(std::move(task));
    return outcome->error ? failure_name(outcome->error) : QStringLiteral("<no error>");
}

struct Demo {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    WorldFile file;
    QTemporaryDir sessions;

    Demo() {
        clock->set_auto_advance(true);
        // The path is built from the source tree named by the environment variable. With the
        // variable unset it resolves against the working directory, and the file is found only if
        // the test is started from the source root.
        file = load_world_file(QDir(qEnvironmentVariable("TESSALINE_SOURCE_DIR"))
                                   .filePath(QStringLiteral("data/sandbox/demo_world.json")),
                               clock);
    }

    // Signs a user in without a code or password: the world issues an auth key, the key is written
    // to a session file of the user's own, and the client then starts from that file against the
    // same world and clock.
    std::unique_ptr<TelegramClient> connected(qint64 user) {
        ClientSettings s;
        s.api_id = file.api_id;
        s.api_hash = file.api_hash;
        s.session_path = sessions.filePath(QString::number(user));
        SessionStore store(s.session_path);
        SessionDc dc;
        dc.dc_id = SimWorld::DC_ID;
        dc.server_address = SimWorld::server_address();
        dc.port = SimWorld::PORT;
        dc.auth_key = file.world->authorize(user);
        store.set_dc(dc);
        // The store is closed before the client is built, because the client is given the same
        // session path.
        store.close();
        s.backend_factory = sim_backend_factory(file.world);
        s.clock = clock;
        auto client = std::make_unique<TelegramClient>(s);
        await_task(client->connect());
        // The dialogs are fetched here so that later steps may name a chat by bare id, as the
        // button test does with kLeadsHub, after the client has already seen it.
        await_task(client->get_dialogs());
        return client;
    }

    // Asks SpamBot and returns the first incoming, non-blank message among the latest eight,
    // skipping the question itself. The text is lower-cased because the phrases in the data table
    // are, and it is empty if nothing came back, which fails the caller's phrase check.
    static QString spambot_answer(TelegramClient &client) {
        await_task(client.send_message(PeerRef(QStringLiteral("SpamBot")), QStringLiteral("/start")));
        const TlObject bot = await_task(client.get_entity(PeerRef(QStringLiteral("SpamBot"))));
        for (const TlObject &m : await_task(client.get_messages(PeerRef(bot), 8)))
            if (!m.get_bool("out") && !m.get_string("message").trimmed().isEmpty())
                return m.get_string("message").toLower();
        return {};
    }
};

}  // namespace

class TestSimDemoWorld : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void restricted_accounts_data();
    void restricted_accounts();
    void invite_links();
    void source_bot_posts_offer_every_kind_of_private_chat_button();
    void histories_carry_media_and_custom_emoji();
    void customers_write_read_and_correct();
};

// Qt Test runs restricted_accounts() once for each row. Phrases are lower case and in the language
// SpamBot uses for that account; an empty error means the message to the stranger has to go
// through.
void TestSimDemoWorld::restricted_accounts_data() {
    QTest::addColumn<qint64>("account");
    QTest::addColumn<QString>("spambot_phrase");
    QTest::addColumn<QString>("error");  // writing to a stranger

    QTest::newRow("free") << kChen << "good news"
                          << "";
    QTest::newRow("limited") << kLucas << "while the account is limited"
                             << "PEER_FLOOD";
    // This row and the one before expect the same error, so only SpamBot's wording tells a limit
    // with an end from one without.
    QTest::newRow("limited until a date") << kHaoran << "限制到"
                                          << "PEER_FLOOD";
    QTest::newRow("frozen") << kIvan << "ваш аккаунт ограничен"
                            << "FROZEN_METHOD_INVALID";
}

void TestSimDemoWorld::restricted_accounts() {
    QFETCH(qint64, account);
    QFETCH(QString, spambot_phrase);
    QFETCH(QString, error);
    Demo demo;
    auto client = demo.connected(account);
    // SpamBot is asked first and has to answer in each row, the frozen one included, although the
    // same account is then refused when it writes to a stranger.
    const QString answer = Demo::spambot_answer(*client);
    QVERIFY2(answer.contains(spambot_phrase), qPrintable(answer));
    // Mia Chen has never talked to any of them.
    const QString got =
        failure(client->send_message(PeerRef(QStringLiteral("mia_chen_sg")), QStringLiteral("hi")));
    QCOMPARE(got, error.isEmpty() ? QStringLiteral("<no error>") : error);
}

// The four links cover the four outcomes: joined at once, waiting for approval, expired and
// unknown. Approval also arrives as an error, although the request has been made.
void TestSimDemoWorld::invite_links() {
    Demo demo;
    auto emma = demo.connected(kEmma);
    const TlObject vip = await_task(emma->import_chat_invite(QStringLiteral("https://t.me/+VipLeads2026")));
    QCOMPARE(vip.get_string("title"), QStringLiteral("VIP 客户群"));
    QCOMPARE(failure(emma->import_chat_invite(QStringLiteral("https://t.me/+InternalDocs"))),
             QStringLiteral("INVITE_REQUEST_SENT"));
    QCOMPARE(failure(emma->import_chat_invite(QStringLiteral("https://t.me/+OldLink2024"))),
             QStringLiteral("INVITE_HASH_EXPIRED"));
    QCOMPARE(failure(emma->import_chat_invite(QStringLiteral("https://t.me/+Missing"))),
             QStringLiteral("INVITE_HASH_INVALID"));
}

void TestSimDemoWorld::source_bot_posts_offer_every_kind_of_private_chat_button() {
    Demo demo;
    auto listener = demo.connected(kListener);
    QSet<int> kinds;
    TlObject callback_post;
    for (const TlObject &m : await_task(listener->get_messages(PeerRef::channel(kLeadsHub), 30))) {
        // Only the button in the first row and first column is looked at. Posts without one, and
        // posts by other senders, don't count towards the kinds.
        const auto first = button_at(m, 0, 0);
        if (!first || message_sender_id(m) != kSourceBot)
            continue;
        kinds.insert(int(first->kind));
        // The data prefix picks the callback buttons that lead to a private chat. A later match
        // replaces an earlier one, so the last matching post in the list is the one clicked.
        if (first->kind == ButtonKind::Callback && first->data.startsWith("chat-"))
            callback_post = m;
    }
    QVERIFY(kinds.contains(int(ButtonKind::Url)));
    QVERIFY(kinds.contains(int(ButtonKind::Callback)));
    QVERIFY(kinds.contains(int(ButtonKind::UserProfile)));
    // QVERIFY leaves the test here if no such post was found, so click() never gets a null
    // message.
    QVERIFY(!callback_post.is_null());
    const ButtonAnswer answer = await_task(listener->click(callback_post, 0, 0));
    QVERIFY2(answer.message.contains(QStringLiteral("Olivia")), qPrintable(answer.message));
}

void TestSimDemoWorld::histories_carry_media_and_custom_emoji() {
    Demo demo;
    auto chen = demo.connected(kChen);
    int media = 0;
    int custom_emoji = 0;
    // Media are counted per message but custom emoji per entity: one message with a photo and two
    // custom emoji would add 1 to the first count and 2 to the second.
    for (const TlObject &m : await_task(chen->get_messages(PeerRef(QStringLiteral("zhangwei_88")), 50))) {
        if (m.has("media"))
            ++media;
        for (const TlValue &e : m.get_vector("entities"))
            if (e.to_object().is("messageEntityCustomEmoji"))
                ++custom_emoji;
    }
    QVERIFY(media >= 3);
    QCOMPARE(custom_emoji, 2);
}

// The customers' tickers as 陈晓雨's client sees them: each tick first reads what she sent, then a
// new message arrives; every edit_every-th tick corrects the last message instead.
void TestSimDemoWorld::customers_write_read_and_correct() {
    Demo demo;
    const WorldTicker *zhang = nullptr;
    for (const WorldTicker &ticker : demo.file.tickers)
        if (ticker.to == PeerKey::user(kChen) && ticker.edit_every > 0)
            zhang = &ticker;
    QVERIFY(zhang);
    QVERIFY(zhang->reads && zhang->types);
    auto chen = demo.connected(kChen);
    QStringList texts;
    QStringList edits;
    int read_up_to = 0;
    chen->add_event_callback(EventKind::NewMessage, [&](const TelegramEvent &e) {
        if (!e.out)
            texts << e.message.get_string("message");
    });
    chen->add_event_callback(EventKind::MessageEdited,
                             [&](const TelegramEvent &e) { edits << e.message.get_string("message"); });
    chen->add_event_callback(EventKind::MessageRead, [&](const TelegramEvent &e) {
        if (e.outbox)
            read_up_to = e.max_id;
    });
    const TlObject sent = await_task(chen->send_message(PeerRef(QStringLiteral("zhangwei_88")), QStringLiteral("报价已发")));
    WorldTickerState state;
    for (int tick = 1; tick <= zhang->edit_every; ++tick) {
        run_ticker_step(*demo.file.world, *zhang, state);
        QVERIFY(spin_until([&] { return texts.size() + edits.size() >= tick; }));
    }
    QCOMPARE(read_up_to, sent.get_int("id"));
    QCOMPARE(texts, zhang->texts.mid(0, zhang->edit_every - 1));
    QCOMPARE(edits, QStringList{zhang->edits.first()});
    QCOMPARE(state.next_text, zhang->edit_every - 1);
}

QTEST_MAIN(TestSimDemoWorld)
#include "test_sim_demo_world.moc"
