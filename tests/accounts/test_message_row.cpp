// Message rows: UTF-16 offsets against code points, entities, buttons, dice text, and the persisted
// history form.
#include "accounts/message_row.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>
#include <QtTest>

namespace {

// Feeds hand-built TL objects to the functions that turn a message into row data, and sends
// finished rows through the JSON history and back. No session or network is involved: small
// builders make the input, and the functions under test are called directly. The first tests cover
// offsets, entities, buttons and dice text; the later ones cover the stored form, from
// serialize_history to deserialize_history, including damaged input. Positions matter throughout,
// as Telegram counts UTF-16 units while rows also carry code point ranges.
TlObject button_row(const TlVector &buttons) {
    return TlObject("keyboardButtonRow", {{"buttons", buttons}});
}

// Gives the fields a plain text message needs, with fixed ids and date. Tests that need a keyboard
// or media add it afterwards with set().
TlObject message_with(const QString &text, const TlVector &entities) {
    return TlObject("message", {{"id", 5},
                                {"peer_id", TlObject("peerUser", {{"user_id", 10LL}})},
                                {"date", 1700000000},
                                {"message", text},
                                {"entities", entities}});
}

// The id decides direction, text and date, so a row can be recognised after trimming: 181 is odd,
// hence incoming, and dated 1700000181. The button and the entity are the same in each row and are
// there to test nested data.
MessageRow numbered_row(int id) {
    MessageRow row;
    row.id = id;
    row.out = id % 2 == 0;
    row.text = QStringLiteral("消息 %1 😀").arg(id);
    // The zone is UTC because the stored form keeps only seconds and is read back as UTC; the full
    // comparison of the last row relies on that.
    row.date = QDateTime::fromSecsSinceEpoch(1700000000 + id, QTimeZone::utc());
    row.sender_id = 777;
    ButtonCell cell;
    cell.text = QStringLiteral("打开");
    cell.url = QStringLiteral("https://example.org");
    cell.row = 0;
    cell.col = 1;
    cell.kind = QStringLiteral("url");
    row.buttons = {{cell}};
    MessageEntity entity;
    entity.type = QStringLiteral("MessageEntityBold");
    entity.offset = 0;
    entity.length = 2;
    entity.end = 2;
    entity.text = QStringLiteral("消息");
    row.entities = {entity};
    return row;
}

}  // namespace

// The class holds no members, so its tests share no state and can run in any order or alone.
class TestMessageRow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void utf16_offsets_data() {
        QTest::addColumn<QString>("text");
        // units is an offset as Telegram sends it, in UTF-16 units; index is the expected position
        // in code points. They drift apart by one for each character outside the basic plane that
        // lies before the offset.
        QTest::addColumn<qint64>("units");
        QTest::addColumn<qint64>("index");
        const QString astral = QStringLiteral("😀ab");  // 2 + 1 + 1 units, 3 code points
        QTest::newRow("negative counts as 0") << astral << qint64(-3) << qint64(0);
        QTest::newRow("start") << astral << qint64(0) << qint64(0);
        // Offset 1 falls between the two halves of the emoji. It gives 1, the position after the
        // emoji, so a range never starts or ends inside a character.
        QTest::newRow("inside the pair rounds up") << astral << qint64(1) << qint64(1);
        QTest::newRow("after the pair") << astral << qint64(2) << qint64(1);
        QTest::newRow("plain after astral") << astral << qint64(3) << qint64(2);
        QTest::newRow("end") << astral << qint64(4) << qint64(3);
        // Offsets beyond the text are held at its length, here 3, so callers can slice with the
        // result without a further bounds check.
        QTest::newRow("past the end") << astral << qint64(40) << qint64(3);
        // Each of these characters takes one unit, so unit 3 is also index 3.
        QTest::newRow("bmp only") << QStringLiteral("你好ab") << qint64(3) << qint64(3);
        QTest::newRow("empty text") << QString() << qint64(5) << qint64(0);
    }
    void utf16_offsets() {
        QFETCH(QString, text);
        QFETCH(qint64, units);
        QFETCH(qint64, index);
        QCOMPARE(_utf16_offset_to_index(text, units), index);
    }

    // Entity maps per type: ranges in code points after an astral emoji, link targets, custom emoji,
    // and a range beyond the text.
    void entities() {
        const QString text = QStringLiteral("😀 bold @alice https://x.org 🙂 link you");
        // UTF-16 units: 😀=0..1, ' '=2, bold=3..6, ' '=7, @alice=8..13, ' '=14, url=15..27, ' '=28,
        // 🙂=29..30, ' '=31, link=32..35, ' '=36, you=37..39
        const TlVector entities{
            TlObject("messageEntityBold", {{"offset", 3}, {"length", 4}}),
            TlObject("messageEntityMention", {{"offset", 8}, {"length", 6}}),
            TlObject("messageEntityUrl", {{"offset", 15}, {"length", 13}}),
            TlObject("messageEntityCustomEmoji", {{"offset", 29}, {"length", 2}, {"document_id", 9000000000123LL}}),
            TlObject("messageEntityTextUrl", {{"offset", 32}, {"length", 4}, {"url", "https://t.me/x"}}),
            TlObject("messageEntityMentionName", {{"offset", 37}, {"length", 3}, {"user_id", 4242LL}}),
            TlObject("messageEntityItalic", {{"offset", 90}, {"length", 5}}),
        };
        const QList<MessageEntity> got = _extract_message_entities(message_with(text, entities));
        QCOMPARE(got.size(), 7);

        QCOMPARE(got[0].type, QStringLiteral("MessageEntityBold"));
        // offset stays as received, in UTF-16 units, while start and end are code points with end
        // exclusive. The bold range covers units 3 to 7; the emoji before it takes two units but
        // one code point, which gives 2 to 6.
        QCOMPARE(got[0].offset, 3);
        QCOMPARE(got[0].start, 2);
        QCOMPARE(got[0].end, 6);
        QCOMPARE(got[0].text, QStringLiteral("bold"));

        QCOMPARE(got[1].text, QStringLiteral("@alice"));
        // A mention carries no link, so href is built from the covered text without its @ sign.
        QCOMPARE(got[1].href, QStringLiteral("https://t.me/alice"));

        QCOMPARE(got[2].href, QStringLiteral("https://x.org"));
        // For a bare link the address is the covered text and goes into href alone. url is filled
        // only when the entity itself carries one, as in the text link below.
        QVERIFY(got[2].url.isEmpty());

        QCOMPARE(got[3].type, QStringLiteral("MessageEntityCustomEmoji"));
        // The 64-bit document id is kept as text, which avoids the loss of digits a JSON number
        // held as a double can bring.
        QCOMPARE(got[3].document_id, QStringLiteral("9000000000123"));
        QCOMPARE(got[3].text, QStringLiteral("🙂"));
        // The emoji has a length of 2 units but covers one code point.
        QCOMPARE(got[3].end - got[3].start, 1);

        QCOMPARE(got[4].url, QStringLiteral("https://t.me/x"));
        QCOMPARE(got[4].href, QStringLiteral("https://t.me/x"));
        QCOMPARE(got[4].text, QStringLiteral("link"));

        QCOMPARE(got[5].user_id, 4242);
        QCOMPARE(got[5].href, QStringLiteral("tg://user?id=4242"));
        QCOMPARE(got[5].text, QStringLiteral("you"));

        const qint64 length = code_point_length(text);
        // The range at 90 lies beyond the text, so both ends are held at its length and the
        // covered text is empty. The entity is still returned, which is why the list has 7 entries
        // and not 6.
        QCOMPARE(got[6].start, length);
        QCOMPARE(got[6].end, length);
        QCOMPARE(got[6].text, QString());

        QCOMPARE(_custom_emoji_count(got), 1);
        // The map form keeps only the keys an entity has.
        QVERIFY(!got[0].to_map().contains(QStringLiteral("href")));
        // The id is read back from the map as a number, unlike the document id, which is text.
        QCOMPARE(got[5].to_map().value(QStringLiteral("user_id")).toLongLong(), 4242);
    }

    // Empty captions are skipped but keep the positions of the rest; rows left empty are dropped;
    // reply-keyboard buttons keep their constructor name.
    void buttons() {
        // The blank first button is there to shift the second: it becomes the only cell in its
        // list but must keep column 1.
        const TlVector first{TlObject("keyboardButtonCallback", {{"text", "  "}, {"data", QByteArray("x")}}),
                             TlObject("keyboardButtonUrl", {{"text", " 打开 "}, {"url", " https://e.org/a "}})};
        const TlVector only_empty{TlObject("keyboardButtonCallback", {{"text", ""}, {"data", QByteArray("y")}})};
        const TlVector third{TlObject("keyboardButtonCallback", {{"text", "确认"}, {"data", QByteArray("ok")}})};
        const TlObject inline_markup(
            "replyInlineMarkup", {{"rows", TlVector{button_row(first), button_row(only_empty), button_row(third)}}});
        TlObject message = message_with(QStringLiteral("hi"), {});
        message.set("reply_markup", inline_markup);
        const QList<QList<ButtonCell>> rows = _extract_message_buttons(message);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].size(), 1);
        QCOMPARE(rows[0][0].text, QStringLiteral("打开"));
        QCOMPARE(rows[0][0].url, QStringLiteral("https://e.org/a"));
        QCOMPARE(rows[0][0].kind, QStringLiteral("url"));
        QCOMPARE(rows[0][0].row, 0);
        QCOMPARE(rows[0][0].col, 1);
        QCOMPARE(rows[1][0].kind, QStringLiteral("callback"));
        // row and col give the place in the original markup, not in the returned lists. The blank
        // middle row is gone, so the third row sits at index 1 here but still reports row 2.
        QCOMPARE(rows[1][0].row, 2);

        TlObject only_blank = message_with(QStringLiteral("hi"), {});
        only_blank.set("reply_markup", TlObject("replyInlineMarkup", {{"rows", TlVector{button_row(only_empty)}}}));
        // When no caption is left at all the result is an empty list, not a list holding empty
        // rows.
        QVERIFY(_extract_message_buttons(only_blank).isEmpty());

        TlObject reply = message_with(QStringLiteral("hi"), {});
        reply.set("reply_markup",
                  TlObject("replyKeyboardMarkup",
                           {{"rows", TlVector{button_row(TlVector{TlObject("keyboardButton", {{"text", "菜单"}})})}}}));
        const QList<QList<ButtonCell>> keyboard = _extract_message_buttons(reply);
        QCOMPARE(keyboard.size(), 1);
        // The inline buttons above get the short kinds "url" and "callback"; this one keeps its
        // constructor name, with a capital first letter.
        QCOMPARE(keyboard[0][0].kind, QStringLiteral("KeyboardButton"));
    }

    void dice_text_data() {
        QTest::addColumn<QString>("emoticon");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("value") << QStringLiteral("🎲") << 5 << QStringLiteral("🎲 5");
        QTest::newRow("dart") << QStringLiteral("🎯") << 3 << QStringLiteral("🎯 3");
        // A value of 0 means there is no result yet, so the emoji stands alone, without a trailing
        // "0".
        QTest::newRow("no value") << QStringLiteral("🎲") << 0 << QStringLiteral("🎲");
    }
    void dice_text() {
        QFETCH(QString, emoticon);
        QFETCH(int, value);
        QFETCH(QString, text);
        TlObject message = message_with(QString(), {});
        message.set("media", TlObject("messageMediaDice", {{"value", value}, {"emoticon", emoticon}}));
        // The message text is empty here, so the row text is made from the dice. Once text is set,
        // as in the next step, it wins although the media is still attached.
        QCOMPARE(_message_text(message), text);
        message.set("message", QStringLiteral("typed"));
        QCOMPARE(_message_text(message), QStringLiteral("typed"));
    }

    // 300 rows are stored as their last 120, compact, non-ASCII as is, with dates back as UTC.
    void persisted_round_trip() {
        QList<MessageRow> rows;
        // Ids run from 1 to 300, so the last 120 are 181 to 300, which fixes the first and last
        // ids checked below.
        for (int i = 1; i <= 300; ++i)
            rows.append(numbered_row(i));
        const QByteArray payload = serialize_history(rows);
        QVERIFY(payload.contains("消息"));
        QVERIFY(!payload.contains("\\u"));
        // No test row holds a colon followed by a space, so a hit could only come from indented or
        // spaced JSON.
        QVERIFY(!payload.contains(": "));
        QVERIFY(!payload.contains("\n"));
        const QJsonArray raw = QJsonDocument::fromJson(payload).array();
        QCOMPARE(raw.size(), 120);
        // The date is stored as seconds under date_ts and not under its field name. Row 181 gives
        // 1700000000 + 181.
        QVERIFY(!raw[0].toObject().contains(QStringLiteral("date")));
        QCOMPARE(raw[0].toObject().value(QStringLiteral("date_ts")).toDouble(), 1700000181.0);
        // A false value is written out, so incoming rows have the key as well.
        QCOMPARE(raw[0].toObject().value(QStringLiteral("out")), QJsonValue(false));

        const QList<MessageRow> back = deserialize_history(payload);
        QCOMPARE(back.size(), 120);
        QCOMPARE(back.first().id, 181);
        QCOMPARE(back.last().id, 300);
        const QDateTime date = back.first().date.toDateTime();
        // Both zone and offset are checked, because a local time for the same instant would pass
        // the seconds check alone.
        QCOMPARE(date.timeZone(), QTimeZone::utc());
        QCOMPARE(date.offsetFromUtc(), 0);
        QCOMPARE(date.toSecsSinceEpoch(), 1700000181);
        // Comparing whole maps covers the sender, the button and the entity too, without a check
        // for each field.
        QCOMPARE(back.last().to_map(), rows.last().to_map());
    }

    void persisted_dates_data() {
        // The date is a QVariant because a row may hold a date-time, a number, free text or
        // nothing. read_back is what must return, and its type may differ from what went in.
        QTest::addColumn<QVariant>("date");
        QTest::addColumn<QString>("stored_key");
        QTest::addColumn<QVariant>("read_back");
        // The half second is deliberate: it is lost if the stored value is rounded to whole
        // seconds.
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000500, QTimeZone::utc());
        QTest::newRow("date-time") << QVariant(when) << QStringLiteral("date_ts") << QVariant(when);
        // A number is taken as seconds, so 1700000000.5 is the same instant as above and comes
        // back as a date-time, not as a number.
        QTest::newRow("number") << QVariant(1700000000.5) << QStringLiteral("date_ts") << QVariant(when);
        QTest::newRow("text") << QVariant(QStringLiteral("昨天")) << QStringLiteral("date_text")
                              << QVariant(QStringLiteral("昨天"));
        // An empty text is treated like an absent date: no key is written, and an invalid QVariant
        // comes back in place of an empty string.
        QTest::newRow("empty") << QVariant(QString()) << QString() << QVariant();
        QTest::newRow("absent") << QVariant() << QString() << QVariant();
    }
    void persisted_dates() {
        QFETCH(QVariant, date);
        QFETCH(QString, stored_key);
        QFETCH(QVariant, read_back);
        MessageRow row;
        row.id = 1;
        row.date = date;
        const QByteArray payload = serialize_history({row});
        const QJsonObject stored = QJsonDocument::fromJson(payload).array().at(0).toObject();
        // Both keys are checked for each row, so a date stored under the two of them, or under the
        // wrong one, fails. Rows without a stored key expect neither.
        QCOMPARE(stored.contains(QStringLiteral("date_ts")), stored_key == QLatin1String("date_ts"));
        QCOMPARE(stored.contains(QStringLiteral("date_text")), stored_key == QLatin1String("date_text"));
        QCOMPARE(deserialize_history(payload).at(0).date, read_back);
    }

    void tolerant_read_back_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QList<qint64>>("ids");
        // Input cut off in the middle gives an empty history, not an error; even the part that
        // could be read is not used.
        QTest::newRow("bad json") << QByteArray("[{\"id\":1,") << QList<qint64>{};
        QTest::newRow("not an array") << QByteArray("{\"id\":1}") << QList<qint64>{};
        QTest::newRow("empty") << QByteArray() << QList<qint64>{};
        // Numbers, strings and null between the objects are passed over without ending the read.
        // The id "8" is text and must still be read as the number 8, which gives 7 and 8 in order.
        QTest::newRow("non-objects skipped") << QByteArray("[1,\"x\",{\"id\":7,\"out\":true},null,{\"id\":\"8\"}]")
                                             << QList<qint64>{7, 8};
    }
    // Only ids are compared, since the point is which elements survive and in what order, not what
    // fields they hold.
    void tolerant_read_back() {
        QFETCH(QByteArray, payload);
        QFETCH(QList<qint64>, ids);
        QList<qint64> got;
        for (const MessageRow &row : deserialize_history(payload))
            got.append(row.id);
        QCOMPARE(got, ids);
    }
};

// This defines a main function of its own, so the test has to be built as a separate executable
// from the other test classes that do the same.
QTEST_GUILESS_MAIN(TestMessageRow)
#include "test_message_row.moc"
