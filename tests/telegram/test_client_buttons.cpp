// Message keyboards: how their buttons are read, and what pressing each kind does against the
// simulated network (bots answering callbacks, the source bot's private-chat buttons).

#include "support/coro_harness.h"
#include "support/sim_world_builder.h"
#include "support/telegram_failure.h"

#include "telegram/client/keyboard.h"
#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"
#include "telegram/errors.h"
#include "telegram/sim/sim_bots.h"

#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::sim;

// Lets a QVariant hold the enum, as the "kind" column of the data table below needs.
Q_DECLARE_METATYPE(tg::ButtonKind)

namespace {

// The position of a button in the vector becomes its column, counted from 0, when a test calls
// button_at or click.
TlObject row(const TlVector &buttons) {
    return TlObject("keyboardButtonRow", {{"buttons", buttons}});
}

// One message with every kind of inline button, an empty caption in the middle of the first row.
TlObject keyboard_message() {
    // The blank caption sits at column 1 on purpose. A reader that dropped blank buttons would
    // move "Chat" from column 2 to column 1, and a press at (0, 2) would then miss it.
    const TlVector first{
        TlObject("keyboardButtonUrl", {{"text", "私聊客户"}, {"url", "https://t.me/alice_01"}}),
        TlObject("keyboardButtonCallback", {{"text", ""}, {"data", QByteArray("noop")}}),
        TlObject("keyboardButtonCallback", {{"text", "Chat"}, {"data", QByteArray("chat-123456789")}}),
    };
    // The two profile buttons carry the user id in different places: 987654321 is a plain number
    // on the button, while 55555 lies inside a nested inputUser. Both must come out as the cell's
    // user_id.
    const TlVector second{
        TlObject("keyboardButtonSwitchInline", {{"text", "分享"}, {"query", "lead 42"}}),
        TlObject("keyboardButtonUserProfile", {{"text", "资料"}, {"user_id", 987654321LL}}),
        TlObject("inputKeyboardButtonUserProfile",
                 {{"text", "私聊"},
                  {"user_id", TlObject("inputUser", {{"user_id", 55555LL}, {"access_hash", 7LL}})}}),
    };
    // The last row has two buttons, so the message holds 3 + 3 + 2 = 8 cells. A change here must
    // be carried into the totals checked after each data row.
    const TlVector third{
        TlObject("keyboardButtonBuy", {{"text", "Buy"}}),
        TlObject("keyboardButtonUrlAuth",
                 {{"text", "Login"}, {"url", "https://example.org/login"}, {"button_id", 9}})};
    const TlObject markup("replyInlineMarkup", {{"rows", TlVector{row(first), row(second), row(third)}}});
    return TlObject("message", {{"id", 7},
                                {"peer_id", TlObject("peerChannel", {{"channel_id", 1700000001LL}})},
                                {"date", 1700000000},
                                {"message", "lead"},
                                {"reply_markup", markup}});
}

// A listener in a supergroup where a source bot posts, and a plain bot with fixed callback answers.
struct Fixture {
    // Members are initialised in the order they are declared. The world has to come first because
    // the ids below are made by calls on it, and the group last because its member list uses those
    // ids. The customer is left out of the group.
    SimWorldBuilder sim;
    qint64 listener = sim.user(QStringLiteral("Listener"));
    qint64 customer = sim.user(QStringLiteral("张"), QStringLiteral("三"), QStringLiteral("zhang_san"));
    qint64 source = sim.source_bot(QStringLiteral("Lead Bot"), QStringLiteral("lead_source_bot"));
    qint64 helper = sim.bot(QStringLiteral("Helper"), QStringLiteral("helper_bot"));
    qint64 mute_bot = sim.bot(QStringLiteral("Mute"), QStringLiteral("mute_bot"));
    qint64 group = sim.supergroup(QStringLiteral("线索群"), {listener, source, helper, mute_bot});

    // Gives the helper bot its rules. The data "alert" and "open" have answers of their own, and
    // any other data falls back to default_answer, so "anything" gets 已收到. The values of an answer
    // are its message, its url and whether it is an alert. The mute bot gets no rules here, and a
    // press on its button is expected to time out.
    Fixture() {
        sim->mutate([this](SimState &s) {
            SimBot &bot = s.rules.bots[helper];
            bot.answers[QByteArray("alert")] = SimCallbackAnswer{QStringLiteral("请稍候"), {}, true};
            bot.answers[QByteArray("open")] =
                SimCallbackAnswer{{}, QStringLiteral("https://t.me/zhang_san"), false};
            bot.default_answer = SimCallbackAnswer{QStringLiteral("已收到"), {}, false};
            bot.reply_text = QStringLiteral("收到：菜单");
        });
    }

    // The lambda fills the posted result by reference, and the id is read from it once mutate has
    // returned. Messages in a supergroup have one id for all members, so no particular viewer is
    // named and 0 is passed.
    int post_source(SourceButton button) {
        SimPosted posted;
        sim->mutate([&](SimState &s) {
            posted = s.post(source, PeerKey::channel(group), sim_source_bot_content(s, customer, button));
        });
        return posted.id_for(0);
    }

    // Posts any markup to the group as the given bot, for keyboards that the source bot's
    // ready-made content does not offer.
    int post_with_markup(qint64 bot, const TlObject &markup) {
        SimContent content;
        content.text = QStringLiteral("menu");
        content.reply_markup = markup;
        return sim->post(bot, PeerKey::channel(group), content).id_for(0);
    }

    // Throws when the message is absent, so callers can use the result without a check. QVERIFY
    // would not do here, because it leaves with a plain return and this function has a value to
    // give back.
    TlObject fetch(TelegramClient &client, int id) {
        auto m = await_task(client.get_message_by_id(PeerRef::channel(group), id));
        if (!m)
            throw std::runtime_error("message not found");
        return *m;
    }
};

}  // namespace

// A slot whose name ends in _data fills the table for the slot with the rest of that name, which
// then runs once per row. Tests that need the network build their own Fixture, so posts and
// request counts do not carry over from one to another.
class TestClientButtons : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cells_are_read_with_their_places_and_kinds_data();
    void cells_are_read_with_their_places_and_kinds();
    void reply_keyboards_and_plain_messages();
    void callback_presses_get_the_bots_answer_data();
    void callback_presses_get_the_bots_answer();
    void source_bot_callback_opens_a_private_note_about_the_customer();
    void url_and_profile_buttons_answer_without_a_request();
    void text_button_sends_its_text();
    void missing_button_fails();
};

void TestClientButtons::cells_are_read_with_their_places_and_kinds_data() {
    // Values in a row are matched to these columns by position, and their types must agree. That
    // is why an absent user id is written as qint64(0) and not as a bare 0.
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<ButtonKind>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<qint64>("user_id");
    QTest::addColumn<QString>("type_name");

    // The expected type name is the TL constructor name with its first letter in upper case:
    // keyboardButtonUrl reads as KeyboardButtonUrl.
    QTest::newRow("url") << 0 << 0 << ButtonKind::Url << "私聊客户"
                         << "https://t.me/alice_01" << QByteArray() << qint64(0) << "KeyboardButtonUrl";
    QTest::newRow("empty caption keeps its place")
        << 0 << 1 << ButtonKind::Callback << ""
        << "" << QByteArray("noop") << qint64(0) << "KeyboardButtonCallback";
    QTest::newRow("callback after the empty one")
        << 0 << 2 << ButtonKind::Callback << "Chat"
        << "" << QByteArray("chat-123456789") << qint64(0) << "KeyboardButtonCallback";
    QTest::newRow("switch inline") << 1 << 0 << ButtonKind::SwitchInline << "分享"
                                   << "" << QByteArray() << qint64(0) << "KeyboardButtonSwitchInline";
    QTest::newRow("user profile") << 1 << 1 << ButtonKind::UserProfile << "资料"
                                  << "" << QByteArray() << qint64(987654321) << "KeyboardButtonUserProfile";
    QTest::newRow("input user profile")
        << 1 << 2 << ButtonKind::UserProfile << "私聊"
        << "" << QByteArray() << qint64(55555) << "InputKeyboardButtonUserProfile";
    // A button without special handling still gets a cell with its caption and type name, so the
    // places of the buttons after it stay right.
    QTest::newRow("other kinds") << 2 << 0 << ButtonKind::Other << "Buy"
                                 << "" << QByteArray() << qint64(0) << "KeyboardButtonBuy";
    QTest::newRow("login url counts as url")
        << 2 << 1 << ButtonKind::Url << "Login"
        << "https://example.org/login" << QByteArray() << qint64(0) << "KeyboardButtonUrlAuth";
}

void TestClientButtons::cells_are_read_with_their_places_and_kinds() {
    QFETCH(int, row);
    QFETCH(int, column);
    const TlObject message = keyboard_message();
    const auto cell = button_at(message, row, column);
    // Must pass before the cell is dereferenced below. On failure QVERIFY leaves the test
    // function.
    QVERIFY(cell);
    QCOMPARE(cell->row, row);
    QCOMPARE(cell->column, column);
    QTEST(cell->kind, "kind");
    QTEST(cell->text, "text");
    QTEST(cell->url, "url");
    QTEST(cell->data, "data");
    QTEST(cell->user_id, "user_id");
    QTEST(cell->type_name, "type_name");
    QVERIFY(cell->inline_keyboard);

    // These totals do not depend on the data row. They catch cells that are lost or invented
    // anywhere in the message, even when the cell looked up above is right.
    const QList<ButtonCell> all = message_buttons(message);
    QCOMPARE(all.size(), 8);
    QCOMPARE(message_button_rows(message).size(), 3);
}

void TestClientButtons::reply_keyboards_and_plain_messages() {
    // A reply keyboard sits under the input field and not under the message, so its cells are not
    // marked as inline. Only the plain button is of kind Text; the one that asks for a phone
    // number falls under Other.
    const TlObject markup(
        "replyKeyboardMarkup",
        {{"rows",
          TlVector{row(TlVector{TlObject("keyboardButton", {{"text", "菜单"}}),
                                TlObject("keyboardButtonRequestPhone", {{"text", "发送手机号"}})})}}});
    const TlObject message("message", {{"id", 1},
                                       {"peer_id", TlObject("peerUser", {{"user_id", 5LL}})},
                                       {"date", 1},
                                       {"message", "x"},
                                       {"reply_markup", markup}});
    const QList<ButtonCell> cells = message_buttons(message);
    QCOMPARE(cells.size(), 2);
    QCOMPARE(cells[0].kind, ButtonKind::Text);
    QVERIFY(!cells[0].inline_keyboard);
    QCOMPARE(cells[1].kind, ButtonKind::Other);

    // Two ways to have no buttons: a markup object that carries no rows, and no markup at all.
    // Both must give an empty list, and a lookup in the second must give an empty result and not
    // fail.
    TlObject hidden = message;
    hidden.set("reply_markup", TlObject("replyKeyboardHide"));
    QVERIFY(message_buttons(hidden).isEmpty());
    hidden.clear("reply_markup");
    QVERIFY(message_buttons(hidden).isEmpty());
    QVERIFY(!button_at(hidden, 0, 0));
}

void TestClientButtons::callback_presses_get_the_bots_answer_data() {
    QTest::addColumn<QString>("bot");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("alert");
    QTest::addColumn<QString>("error");

    QTest::newRow("alert") << "helper" << QByteArray("alert") << "请稍候"
                           << "" << true << "";
    QTest::newRow("url answer") << "helper" << QByteArray("open") << ""
                                << "https://t.me/zhang_san" << false << "";
    QTest::newRow("default answer") << "helper" << QByteArray("anything") << "已收到"
                                    << "" << false << "";
    // A non-empty error column means the press must fail with that Telegram name. The message, url
    // and alert values of such a row are then never compared.
    QTest::newRow("bot that never answers") << "mute" << QByteArray("x") << ""
                                            << "" << false << "BOT_RESPONSE_TIMEOUT";
}

void TestClientButtons::callback_presses_get_the_bots_answer() {
    QFETCH(QString, bot);
    QFETCH(QByteArray, data);
    QFETCH(QString, error);
    Fixture f;
    const TlObject markup(
        "replyInlineMarkup",
        {{"rows",
          TlVector{row(TlVector{TlObject("keyboardButtonCallback", {{"text", "Go"}, {"data", data}})})}}});
    // The table names the bot by a word because the bot ids exist only once the Fixture has been
    // built, which happens after the table is filled.
    const int id = f.post_with_markup(bot == QLatin1String("mute") ? f.mute_bot : f.helper, markup);
    auto client = f.sim.client_with_dialogs(f.listener);
    const TlObject message = f.fetch(*client, id);

    // run_task keeps a failure in the outcome, where await_task would throw it. A failed task
    // counts as finished too: the mute row passes the next check and then has its error examined.
    auto outcome = run_task(client->click(message, 0, 0));
    QVERIFY(outcome->finished);
    if (!error.isEmpty()) {
        QVERIFY(outcome->error);
        QCOMPARE(telegram_name_of(outcome->error), error);
        return;
    }
    // Reports the Telegram name of an unexpected failure, before the value is dereferenced.
    if (outcome->error)
        QFAIL(qPrintable(telegram_name_of(outcome->error)));
    const ButtonAnswer answer = *outcome->value;
    QCOMPARE(answer.kind, ButtonKind::Callback);
    QTEST(answer.message, "message");
    QTEST(answer.url, "url");
    QTEST(answer.alert, "alert");
    QVERIFY(answer.answer.is("messages.botCallbackAnswer"));
    // One press must cost exactly one callback request, so a hidden retry or a double send would
    // show up here.
    QCOMPARE(f.sim->request_count(QStringLiteral("messages.getBotCallbackAnswer"), f.listener), 1);
}

void TestClientButtons::source_bot_callback_opens_a_private_note_about_the_customer() {
    Fixture f;
    // The test follows one press through all its effects: the callback's own answer, a private
    // message from the bot, and the mention inside that message.
    const int id = f.post_source(SourceButton::Callback);
    auto client = f.sim.client_with_dialogs(f.listener);
    const TlObject message = f.fetch(*client, id);
    QVERIFY(message.get_string("message").contains(QStringLiteral("客户：张 三")));
    const auto cell = button_at(message, 0, 0);
    QVERIFY(cell);
    // The button's data names the customer, so a customer with id 42 would give "chat-42".
    QCOMPARE(cell->data, QByteArray("chat-") + QByteArray::number(f.customer));

    int private_notes = 0;
    // Registered before the press, so the note cannot arrive unnoticed. The chat filter keeps
    // messages in the group out of the count.
    client->add_event_callback(EventKind::NewMessage, [&](const TelegramEvent &event) {
        if (event.chat_id == f.source)
            ++private_notes;
    });
    const ButtonAnswer answer = await_task(client->click(message, 0, 0));
    QVERIFY(answer.message.contains(QStringLiteral("张 三")));
    // The note reaches the pressing client itself, mentioning the customer by id.
    QVERIFY(spin_until([&] { return private_notes == 1; }, 5s));
    const QList<TlObject> notes = await_task(client->get_messages(PeerRef::user(f.source), 1));
    QCOMPARE(notes.size(), 1);
    const TlVector entities = notes.first().get_vector("entities");
    QCOMPARE(entities.size(), 1);
    QCOMPARE(entities.first().to_object().get_long("user_id"), f.customer);
    // The customer is not in the group, yet the client must be able to address them by id at this
    // point.
    QVERIFY(!await_task(client->get_input_entity(PeerRef::user(f.customer))).is_null());

    // The details button of the same post is a plain callback of the bot.
    QCOMPARE(button_at(message, 1, 0)->text, QStringLiteral("查看详情"));
}

void TestClientButtons::url_and_profile_buttons_answer_without_a_request() {
    Fixture f;
    const int by_name = f.post_source(SourceButton::UsernameUrl);
    const int by_id = f.post_source(SourceButton::UserIdUrl);
    const int profile = f.post_source(SourceButton::UserProfile);
    auto client = f.sim.client_with_dialogs(f.listener);
    // Clears what connecting and loading the dialogs recorded, so the count at the end covers the
    // presses alone.
    f.sim->clear_requests();

    const ButtonAnswer name_answer = await_task(client->click(f.fetch(*client, by_name), 0, 0));
    QCOMPARE(name_answer.kind, ButtonKind::Url);
    QCOMPARE(name_answer.url, QStringLiteral("https://t.me/zhang_san"));
    const ButtonAnswer id_answer = await_task(client->click(f.fetch(*client, by_id), 0, 0));
    QCOMPARE(id_answer.url, QStringLiteral("tg://user?id=%1").arg(f.customer));
    const ButtonAnswer profile_answer = await_task(client->click(f.fetch(*client, profile), 0, 0));
    QCOMPARE(profile_answer.kind, ButtonKind::UserProfile);
    QCOMPARE(profile_answer.user_id, f.customer);
    QCOMPARE(f.sim->request_count(QStringLiteral("messages.getBotCallbackAnswer")), 0);
}

void TestClientButtons::text_button_sends_its_text() {
    Fixture f;
    const TlObject markup(
        "replyKeyboardMarkup",
        {{"rows", TlVector{row(TlVector{TlObject("keyboardButton", {{"text", "菜单"}})})}}});
    SimContent content;
    content.text = QStringLiteral("choose");
    content.reply_markup = markup;
    // In a private chat each side numbers messages on its own, so the id is asked for as the
    // listener sees it. The bot addresses the listener, and the client later reads the same chat
    // under the bot's id.
    const int id = f.sim->post(f.helper, PeerKey::user(f.listener), content).id_for(f.listener);
    auto client = f.sim.client_with_dialogs(f.listener);
    const auto message = await_task(client->get_message_by_id(PeerRef::user(f.helper), id));
    QVERIFY(message);
    const ButtonAnswer answer = await_task(client->click(*message, 0, 0));
    QCOMPARE(answer.kind, ButtonKind::Text);
    QCOMPARE(answer.sent.get_string("message"), QStringLiteral("菜单"));
    // The bot answers the text like any message it is sent.
    const QList<TlObject> latest = await_task(client->get_messages(PeerRef::user(f.helper), 1));
    // This is the reply_text set in the Fixture. It is read at once without waiting, so the bot's
    // reply has to be stored by the time the click has finished.
    QCOMPARE(latest.first().get_string("message"), QStringLiteral("收到：菜单"));
}

void TestClientButtons::missing_button_fails() {
    Fixture f;
    const int id = f.post_source(SourceButton::Callback);
    auto client = f.sim.client_with_dialogs(f.listener);
    const TlObject message = f.fetch(*client, id);
    // The first press names a row that exists but a column past its end. The next one names a row
    // past the last.
    QVERIFY_THROWS_EXCEPTION(AppError, await_task(client->click(message, 0, 5)));
    QVERIFY_THROWS_EXCEPTION(AppError, await_task(client->click(message, 3, 0)));
    TlObject plain = message;
    plain.clear("reply_markup");
    QVERIFY_THROWS_EXCEPTION(AppError, await_task(client->click(plain, 0, 0)));
    // A callback whose data the message does not carry is refused by the server.
    TlObject forged = message;
    // Only the local copy changes; the message held by the simulated network keeps its real
    // button. The click therefore finds a button at (0, 0) and sends its data, and the failure
    // comes back under a Telegram name.
    forged.set(
        "reply_markup",
        TlObject(
            "replyInlineMarkup",
            {{"rows", TlVector{row(TlVector{TlObject("keyboardButtonCallback",
                                                     {{"text", "x"}, {"data", QByteArray("forged")}})})}}}));
    auto outcome = run_task(client->click(forged, 0, 0));
    QVERIFY(outcome->error);
    QCOMPARE(telegram_name_of(outcome->error), QStringLiteral("DATA_INVALID"));
}

QTEST_MAIN(TestClientButtons)
#include "test_client_buttons.moc"
