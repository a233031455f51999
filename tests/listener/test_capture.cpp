// Reading a bot's post for its customer: review buttons, targets, customer names and the captured
// payload. Messages are built in code as Telegram sends them.
#include "listener/capture.h"
#include "listener/captured_payload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// One button: "url|label|https://…", "cb|label|data", "text|label".
TlObject button_of(const QString &spec) {
    // Empty fields keep their place here, and value(i) gives an empty string past the end, so
    // "text|label" needs no third part. Each bar cuts, so neither a label nor a link can contain
    // one.
    const QStringList parts = spec.split(QLatin1Char('|'));
    const QString kind = parts.value(0);
    const QString label = parts.value(1);
    if (kind == QLatin1String("url"))
        return TlObject("keyboardButtonUrl", {{"text", label}, {"url", parts.value(2)}});
    // Data goes through UTF-8, so this helper can only produce valid byte sequences; a test that
    // needs broken bytes has to build its button by hand.
    if (kind == QLatin1String("cb"))
        return TlObject("keyboardButtonCallback", {{"text", label}, {"data", parts.value(2).toUtf8()}});
    // Any kind other than "url" and "cb" ends up here, a misspelled one included, and its third
    // part is dropped.
    return TlObject("keyboardButton", {{"text", label}});
}

// Rows separated by "^", buttons of a row by ";".
TlObject markup_of(const QString &rows_spec) {
    // For example "cb|A|x;cb|B|y^cb|C|z" gives two rows, the first with two buttons. Empty pieces
    // are skipped, so a stray separator adds no empty row or button.
    TlVector rows;
    for (const QString &row_spec : rows_spec.split(QLatin1Char('^'), Qt::SkipEmptyParts)) {
        TlVector buttons;
        for (const QString &button : row_spec.split(QLatin1Char(';'), Qt::SkipEmptyParts))
            buttons.append(button_of(button));
        rows.append(TlObject("keyboardButtonRow", {{"buttons", buttons}}));
    }
    return TlObject("replyInlineMarkup", {{"rows", rows}});
}

// Both optional parts are left out of the message when unused: an empty rows_spec sets no
// reply_markup at all, and a mention id of 0 sets no entities.
TlObject message_of(const QString &text, const QString &rows_spec, qint64 mention_user_id = 0) {
    TlObject message("message", {{"id", 501},
                                 {"peer_id", TlObject("peerChannel", {{"channel_id", 1800000001LL}})},
                                 {"from_id", TlObject("peerUser", {{"user_id", 7300000001LL}})},
                                 {"date", 1767225600},
                                 {"message", text}});
    if (!rows_spec.isEmpty())
        message.set("reply_markup", markup_of(rows_spec));
    // The entity covers the first two characters, which is why the rows that use a mention start
    // their text with "Ab".
    if (mention_user_id != 0)
        message.set("entities",
                    TlVector{TlObject("messageEntityMentionName",
                                      {{"offset", 0}, {"length", 2}, {"user_id", mention_user_id}})});
    return message;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data fills the table
// for the slot of the same name without that ending. Renaming one of a pair means renaming the
// other.
class TestCapture : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The expected target takes one of three forms: "@name" for a username, "User:digits" for an
    // id, or an empty string when the post names no customer.
    void review_target_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("rows");
        QTest::addColumn<qint64>("mention");
        QTest::addColumn<QString>("target");

        QTest::newRow("url button to a public link")
            << "新询盘"
            << "url|私聊客户|https://t.me/alice_01" << qint64(0) << "@alice_01";
        QTest::newRow("callback chat- id") << ""
                                           << "cb|Chat|chat-123456789" << qint64(0) << "User:123456789";
        // Only the separator differs from the row before: with a hyphen the digits are an id,
        // while with an underscore the whole word has the shape of a username and is taken as one.
        QTest::newRow("callback chat_ digits reads as a username")
            << ""
            << "cb|Chat|chat_123456789" << qint64(0) << "@chat_123456789";
        // Taking the first mention in the text would give the bot; the expected name comes from
        // the line labelled 客户.
        QTest::newRow("bot mentioned first, customer on a trigger line")
            << "@lead_radar_bot 推送\n客户：@carol_99"
            << "cb|私聊|noop" << qint64(0) << "@carol_99";
        // The text holds no @ and the data is "noop", so the id can only come from the mention
        // entity.
        QTest::newRow("only a mention by name") << "Ab 有新询盘"
                                                << "cb|私聊|noop" << qint64(123456789) << "User:123456789";
        QTest::newRow("id link") << ""
                                 << "url|联系用户|tg://user?id=123456789" << qint64(0) << "User:123456789";
        QTest::newRow("username parameter") << ""
                                            << "cb|私聊|uname=alice_02" << qint64(0) << "@alice_02";
        // Here the id stands in the label rather than in the callback data.
        QTest::newRow("inline id after pm") << ""
                                            << "cb|pm 1234567|noop" << qint64(0) << "User:1234567";
        // This number is above the 64-bit signed maximum of 9223372036854775807, so the target
        // must be carried as text; converting it to a number on the way would lose it.
        QTest::newRow("20-digit id stays text")
            << ""
            << "cb|私聊买家|user:12345678901234567890" << qint64(0) << "User:12345678901234567890";
        // The label does mark a review button, yet the result is empty because the only name on
        // offer ends in "bot".
        QTest::newRow("a bot is never the target")
            << ""
            << "url|私聊|https://t.me/some_helper_bot" << qint64(0) << "";
        // 查看详情 is not a review label, so neither the id in its data nor the username on the 客户
        // line may be used.
        QTest::newRow("no review button") << "客户：@zoe_12345"
                                          << "cb|查看详情|user:123456" << qint64(0) << "";
        // Even a clear customer line gives no target when the post has no buttons.
        QTest::newRow("no keyboard") << "客户：@zoe_12345"
                                     << "" << qint64(0) << "";

        // Prose in a label is not a username when the button names the customer.
        QTest::newRow("chat privately with a link")
            << "[New lead] paper bags"
            << "url|Chat privately|https://t.me/mia_chen_sg;cb|Contact|x" << qint64(0) << "@mia_chen_sg";
        // "buyer" alone would pass for a username by its letters; the id in the callback data has
        // to win over it.
        QTest::newRow("contact buyer with a callback id")
            << ""
            << "cb|Contact buyer|user:7200000006" << qint64(0) << "User:7200000006";
        QTest::newRow("prose loses to a trigger line") << "客户：@dave_77"
                                                       << "cb|Contact buyer|noop" << qint64(0) << "@dave_77";
        QTest::newRow("prose loses to a mention by name")
            << "Ab"
            << "cb|Chat privately|noop" << qint64(987654321) << "User:987654321";
        // The first row's button offers only prose, so the search must go on to the second row
        // instead of settling for a word of the first label.
        QTest::newRow("prose loses to a later button")
            << ""
            << "cb|Chat privately|noop^url|私聊|https://t.me/erin_55" << qint64(0) << "@erin_55";
        // One customer named by id and by username is one item, by username.
        QTest::newRow("id button, username on a trigger line")
            << "🔔 拦截触发\n客户：张伟 @zhangwei_88" << "cb|私聊客户|user:7200000006" << qint64(0) << "@zhangwei_88";
        QTest::newRow("prose alone names nobody") << "New lead"
                                                  << "cb|Chat privately|noop" << qint64(0) << "";
        QTest::newRow("prose in the text names nobody") << "Chat privately with the buyer"
                                                        << "cb|私聊|noop" << qint64(0) << "";
        // A one-word English label is never the customer: the URL or the callback data is.
        QTest::newRow("label Contact, url") << ""
                                            << "url|Contact|https://t.me/alice_01" << qint64(0) << "@alice_01";
        QTest::newRow("label Message, url") << ""
                                            << "url|Message|https://t.me/bob_lee_9" << qint64(0) << "@bob_lee_9";
        QTest::newRow("label Dialog, callback id")
            << "" << "cb|Dialog|user:7200000006" << qint64(0) << "User:7200000006";
        QTest::newRow("label Private, callback id")
            << "" << "cb|Private|user:7200000006" << qint64(0) << "User:7200000006";
        // With no link, id or text to fall back on, the label word must not turn into "@Contact".
        QTest::newRow("label alone names nobody") << ""
                                                  << "cb|Contact|noop" << qint64(0) << "";
        // The @ sign is what separates this label from prose such as "Chat privately".
        QTest::newRow("a label written as a name counts") << ""
                                                          << "cb|Contact @frank_cust|noop" << qint64(0) << "@frank_cust";
        QTest::newRow("prose naming a bot is nothing") << ""
                                                       << "cb|Chat lead_radar_bot|noop" << qint64(0) << "";
    }

    void review_target() {
        QFETCH(QString, text);
        QFETCH(QString, rows);
        QFETCH(qint64, mention);
        QFETCH(QString, target);
        QCOMPARE(capture::review_target(message_of(text, rows, mention)), target);
    }

    // The listener's reading of one candidate, step by step.
    void normalize_listener_target_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("target");
        QTest::newRow("plain digits") << "1234567"
                                      << "User:1234567";
        // Four digits are too few for an id and give an empty target, where the seven digits of
        // the row above are accepted.
        QTest::newRow("too short") << "1234"
                                   << "";
        QTest::newRow("direct id") << "target=7654321"
                                   << "User:7654321";
        // Digits after "pm_" are read as an id, unlike "chat_123456789" in the review_target
        // table, which stays a username.
        QTest::newRow("callback underscore") << "go pm_7654321"
                                             << "User:7654321";
        // The type word and the space after the colon are both normalized away, so different
        // spellings of one id end as the same "User:" text.
        QTest::newRow("typed") << "PeerUser: 7654321"
                               << "User:7654321";
        QTest::newRow("mention") << "hi @someone_1"
                                 << "@someone_1";
        QTest::newRow("blank") << "   "
                               << "";
        QTest::newRow("nothing") << "查看详情"
                                 << "";
    }

    void normalize_listener_target() {
        QFETCH(QString, value);
        QFETCH(QString, target);
        QCOMPARE(capture::normalize_listener_target(value), target);
    }

    void review_buttons_candidates() {
        // The literal is split after \xff because a hex escape takes in every hex digit that
        // follows, and the "c" of "chat" is one. In this string the escape is the character
        // U+00FF, which the helper then encodes as valid UTF-8.
        const TlObject message = message_of(
            QStringLiteral("正文"), QStringLiteral("url|  私聊客户 |https://t.me/a_b_c_d;cb|查看|x^cb|PM|\xff"
                                                   "chat-12345"));
        const QList<capture::ReviewButton> buttons = capture::review_buttons(message);
        // Three buttons go in and two come out: 查看 is not a review label.
        QCOMPARE(buttons.size(), 2);
        QCOMPARE(buttons[0].label, QStringLiteral("私聊客户"));
        // The order matters to whoever takes the first usable candidate: the trimmed label, then
        // the button's link, then the text of the message.
        QCOMPARE(buttons[0].candidates,
                 QStringList({QStringLiteral("私聊客户"), QStringLiteral("https://t.me/a_b_c_d"),
                              QStringLiteral("正文")}));
        // Rows count from zero, so the PM button after the "^" is in row 1.
        QCOMPARE(buttons[1].row, 1);
        QCOMPARE(buttons[1].candidates.value(0), QStringLiteral("PM"));
        QVERIFY(capture::has_review_button(message));
        QVERIFY(!capture::has_review_button(message_of(QStringLiteral("x"), QStringLiteral("cb|详情|y"))));
    }

    void invalid_callback_bytes_are_dropped() {
        // Empty arguments give a message without a keyboard; the button is attached below by hand
        // because its data must hold bytes that are not valid UTF-8.
        TlObject message = message_of(QString(), QString());
        const TlObject button("keyboardButtonCallback", {{"text", QStringLiteral("私聊")},
                                                         {"data", QByteArray("chat-\xff\xfe"
                                                                             "123456789")}});
        message.set(
            "reply_markup",
            TlObject("replyInlineMarkup",
                     {{"rows", TlVector{TlObject("keyboardButtonRow", {{"buttons", TlVector{button}}})}}}));
        // Candidate 1 is the callback data, after the label. The two bad bytes vanish without a
        // replacement character, which would otherwise stand between "chat-" and the digits and
        // keep the id from being recognised.
        QCOMPARE(capture::review_buttons(message).value(0).candidates.value(1),
                 QStringLiteral("chat-123456789"));
        QCOMPARE(capture::review_target(message), QStringLiteral("User:123456789"));
    }

    void trigger_usernames() {
        // A lone carriage return must end a line, or @first_bot1 would stand on the customer's
        // line. Both names of that line are returned in order, and @gamma_3 from the line after it
        // is not.
        QCOMPARE(capture::trigger_usernames(
                     QStringLiteral("@first_bot1 推送\r客户：@alpha_1 @beta_22\n用户：@gamma_3")),
                 QStringList({QStringLiteral("@alpha_1"), QStringLiteral("@beta_22")}));
        // 联系 does not make a line a trigger line, so its mention is ignored.
        QCOMPARE(capture::trigger_usernames(QStringLiteral("联系 @alpha_1")), QStringList());
    }

    void customer_name_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("name");
        // Both the label with its colon and the target's own mention are removed, leaving just the
        // name between them.
        QTest::newRow("label, full-width colon, mention") << "新询盘\n姓名：Alice Wong @alice_01"
                                                          << "@alice_01"
                                                          << "Alice Wong";
        QTest::newRow("simulated bot post") << "🔔 拦截触发\n客户：张伟 @zhangwei_88\n内容：针织衫"
                                            << "@zhangwei_88"
                                            << "张伟";
        // The limit applies after the label is removed: 60 letters become 40, and "name: " does
        // not count towards them.
        QTest::newRow("cut to 40 characters") << QStringLiteral("name: ") + QString(60, QLatin1Char('x'))
                                              << "" << QString(40, QLatin1Char('x'));
        QTest::newRow("links, mentions and username lines skipped")
            << "https://t.me/bob_01\n@bob_01\n用户名：bob_01\nBob Lee"
            << "@bob_01"
            << "Bob Lee";
        // Once label and mention are gone the first line is empty, so the search moves on rather
        // than returning an empty name.
        QTest::newRow("label only leaves nothing, next line counts") << "姓名： @bob_01\nBob"
                                                                     << "@bob_01"
                                                                     << "Bob";
        QTest::newRow("user-id target removed") << "客户：王五 User:1234567"
                                                << "User:1234567"
                                                << "王五";
        // An emoji in front does not keep the label from being removed, and the expected name
        // still has its 【】 brackets.
        QTest::newRow("second pass strips a leading label and brackets") << "🔔 用户：【李四】"
                                                                         << ""
                                                                         << "【李四】";
        // With no label in the text, the first line serves as the name, and its square bracket is
        // not mistaken for one.
        QTest::newRow("a title's own bracket stays") << "[New lead] 2,000 recycled paper bags\n联系 @buyer_01"
                                                     << "@buyer_01"
                                                     << "[New lead] 2,000 recycled paper bags";
        // A post of blank lines gives an empty name; the target is not used in its place.
        QTest::newRow("nothing") << "  \n \r\n"
                                 << "@x_12345"
                                 << "";
    }

    void customer_name() {
        QFETCH(QString, text);
        QFETCH(QString, target);
        QFETCH(QString, name);
        QCOMPARE(capture::customer_name(text, target), name);
    }

    void emoji_names_cut_by_character() {
        // This character lies outside the 16-bit range and takes two QChars, so 45 of them have a
        // size() of 90. A plain left(40) would keep only 20, while the expected 40 characters
        // measure 80.
        const QString smile = QString::fromUcs4(U"\U0001F600");
        QString long_name;
        for (int i = 0; i < 45; ++i)
            long_name += smile;
        QString expected;
        for (int i = 0; i < 40; ++i)
            expected += smile;
        QCOMPARE(capture::customer_name(QStringLiteral("姓名：") + long_name, QString()), expected);
    }

    void user_id_targets() {
        // Blanks around the value and the colon are tolerated, and "PeerUser" counts as well as
        // "User".
        QVERIFY(capture::is_user_id_target(QStringLiteral(" PeerUser : 123456 ")));
        // This check looks at the form of the text only, so an id too long for qint64 still
        // passes; user_id_of_target must therefore be tested for a value before use.
        QVERIFY(capture::is_user_id_target(QStringLiteral("user:12345678901234567890")));
        QVERIFY(!capture::is_user_id_target(QStringLiteral("@user_12345")));
        QCOMPARE(capture::user_id_of_target(QStringLiteral("User:7200000006")),
                 std::optional<qint64>(7200000006LL));
        // Twenty digits do not fit a 64-bit id: no number rather than a wrapped one.
        QCOMPARE(capture::user_id_of_target(QStringLiteral("User:99999999999999999999")), std::nullopt);
    }

    // The stored form of a captured message, as the review sender later walks it.
    void raw_json_of_a_captured_post() {
        TlObject message = message_of(QStringLiteral("新询盘 Lead ✓"),
                                      QStringLiteral("url|私聊客户|https://t.me/alice_01;cb|Chat|chat-'1'"));
        // The helper's date is midnight; adding 3722 seconds gives different hour and minute
        // values, so a time zone shift or a dropped part shows in the texts compared below.
        message.set("date", 1767229322);  // 2026-01-01 01:02:02 UTC
        const TlObject sender("user", {{"id", 7300000001LL},
                                       {"first_name", QStringLiteral("Lead")},
                                       {"last_name", QStringLiteral("Radar")},
                                       {"username", QStringLiteral("lead_radar_bot")},
                                       {"bot", true}});
        // The chat id is passed in its marked form: channel 1800000001 becomes -1001800000001,
        // that is, minus the sum of 1000000000000 and the channel id.
        const CapturedPayload payload = CapturedPayload::from_message(
            message, -1001800000001LL, sender, 7300000001LL, QStringLiteral("listener_main"));
        QCOMPARE(payload.chat_id, QStringLiteral("-1001800000001"));
        QCOMPARE(payload.sender_id, QStringLiteral("7300000001"));
        QCOMPARE(payload.sender_name, QStringLiteral("Lead Radar"));
        QCOMPARE(payload.sender_username, QStringLiteral("lead_radar_bot"));
        QCOMPARE(payload.sender_is_bot, std::optional<bool>(true));
        // The payload's own time field carries no zone, whereas the date inside raw_json ends in
        // "+00:00".
        QCOMPARE(payload.message_time, QStringLiteral("2026-01-01 01:02:02"));
        QCOMPARE(payload.message_id, qint64(501));

        // Non-ASCII written as itself, not escaped.
        QVERIFY2(payload.raw_json.contains(QStringLiteral("\"message\": \"新询盘 Lead ✓\"")),
                 qPrintable(payload.raw_json));
        const QJsonObject json = QJsonDocument::fromJson(payload.raw_json.toUtf8()).object();
        // Type names are stored with a capital first letter, so "message" becomes "Message"; code
        // that walks the stored JSON must compare against that form.
        QCOMPARE(json.value(QStringLiteral("_")).toString(), QStringLiteral("Message"));
        QCOMPARE(json.value(QStringLiteral("id")).toInt(), 501);
        QCOMPARE(json.value(QStringLiteral("date")).toString(), QStringLiteral("2026-01-01 01:02:02+00:00"));
        QCOMPARE(json.value(QStringLiteral("peer_id")).toObject().value(QStringLiteral("_")).toString(),
                 QStringLiteral("PeerChannel"));
        // The message never set this field, yet it is written with an explicit null, so a reader
        // cannot take the presence of a key as a sign of a value.
        QVERIFY(json.contains(QStringLiteral("fwd_from")));
        QVERIFY(json.value(QStringLiteral("fwd_from")).isNull());
        const QJsonObject markup = json.value(QStringLiteral("reply_markup")).toObject();
        QCOMPARE(markup.value(QStringLiteral("_")).toString(), QStringLiteral("ReplyInlineMarkup"));
        const QJsonObject row = markup.value(QStringLiteral("rows")).toArray().at(0).toObject();
        QCOMPARE(row.value(QStringLiteral("_")).toString(), QStringLiteral("KeyboardButtonRow"));
        const QJsonArray buttons = row.value(QStringLiteral("buttons")).toArray();
        QCOMPARE(buttons.at(0).toObject().value(QStringLiteral("_")).toString(),
                 QStringLiteral("KeyboardButtonUrl"));
        QCOMPARE(buttons.at(0).toObject().value(QStringLiteral("text")).toString(),
                 QStringLiteral("私聊客户"));
        QCOMPARE(buttons.at(0).toObject().value(QStringLiteral("url")).toString(),
                 QStringLiteral("https://t.me/alice_01"));
        QCOMPARE(buttons.at(1).toObject().value(QStringLiteral("_")).toString(),
                 QStringLiteral("KeyboardButtonCallback"));
        // Bytes as their quoted literal; a single quote inside picks double quotes.
        QCOMPARE(buttons.at(1).toObject().value(QStringLiteral("data")).toString(),
                 QStringLiteral("b\"chat-'1'\""));

        // An absent key would read as false through toBool(), so the true value also proves that
        // the key was written.
        const QVariantMap map = payload.to_map();
        QVERIFY(!map.contains(QStringLiteral("review_items")));
        QCOMPARE(map.value(QStringLiteral("sender_is_bot")).toBool(), true);
        // An empty object with id 0 stands for a sender that could not be determined.
        CapturedPayload unknown_sender =
            CapturedPayload::from_message(message, -1001800000001LL, TlObject(), 0, QStringLiteral("l"));
        // Unknown is kept apart from "not a bot": the key is left out instead of being stored as
        // false. In the same way the sender id becomes an empty string, not "0".
        QVERIFY(!unknown_sender.to_map().contains(QStringLiteral("sender_is_bot")));
        QCOMPARE(unknown_sender.sender_id, QString());
    }
};

// The guiless main creates a QCoreApplication, so the tests run without a display. The moc file
// has to be included after the class because a Q_OBJECT class defined in a .cpp file has no header
// for moc to process.
QTEST_GUILESS_MAIN(TestCapture)
#include "test_capture.moc"
