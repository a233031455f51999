/*
 * Pins down the text form of TL values: JSON with a "_" key for the class name, byte strings as
 * quoted b'...' literals, and dates as UTC text. One test compares a full message with a stored
 * JSON file, both as built and after a trip through the codec. The others check one formatting
 * rule each, through tl_dict_json or the helper for that rule. Comparisons are exact, so spacing,
 * key order and escapes all count.
 */
#include "telegram/tl/tl.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// A captured bot message in a supergroup: URL and callback buttons and a mention of a user by id.
TlObject channel_message() {
    // Non-ASCII text, a newline, quotes and a byte that is not valid UTF-8 are included on
    // purpose, since each takes its own path through the escaping rules.
    const TlObject url_button("keyboardButtonUrl", {{"text", "打开"}, {"url", "https://t.me/alice"}});
    const TlObject callback_button("keyboardButtonCallback",
                                   {{"text", "私聊"}, {"data", QByteArray("chat:123456\xff")}});
    const TlObject markup(
        "replyInlineMarkup",
        {{"rows", TlVector{TlObject("keyboardButtonRow", {{"buttons", TlVector{url_button}}}),
                           TlObject("keyboardButtonRow", {{"buttons", TlVector{callback_button}}})}}});
    // The mention starts at offset 3, after two characters and a space, and is 6 long. forwards is
    // 0 but present: it shares a flag bit with views, so serializing the message needs both.
    return TlObject("message",
                    {{"post", true},
                     {"id", 321},
                     {"from_id", TlObject("peerUser", {{"user_id", 5550001}})},
                     {"peer_id", TlObject("peerChannel", {{"channel_id", 1987654321}})},
                     {"date", 1700000000},
                     {"message", "客户 @alice 请联系\n\"引号\""},
                     {"reply_markup", markup},
                     {"entities", TlVector{TlObject("messageEntityMentionName",
                                                    {{"offset", 3}, {"length", 6}, {"user_id", 5550001}})}},
                     {"views", 12},
                     {"forwards", 0},
                     {"edit_date", 1700000100}});
}

// The expected text lives in a file so that it reads as the JSON it is.
QString expected_channel_message_json() {
    // The folder comes from the environment, so the test depends on how it is launched. When the
    // file cannot be opened the result is empty, which the caller has to check.
    QFile file(qEnvironmentVariable("TESSALINE_SOURCE_DIR") +
               QStringLiteral("/tests/telegram/data/tl_dict_channel_message.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Trimming drops the newline at the end of the file, which the generated text does not have.
    return QString::fromUtf8(file.readAll()).trimmed();
}

}  // namespace

// The expected strings are a format contract: changing one means that stored text and newly
// written text no longer look alike.
class TestTlDict : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void channel_message_with_keyboard_and_mention() {
        const TlObject message = channel_message();
        const QString expected = expected_channel_message_json();
        // Stops here when the file is missing, so the log shows that and not a long mismatch
        // against an empty string.
        QVERIFY(!expected.isEmpty());
        QCOMPARE(tl_dict_json(message), expected);
        // What the listener stores is what came over the wire.
        QCOMPARE(tl_dict_json(tl_parse_object(tl_serialize(message))), expected);

        QJsonParseError error;
        // Equal text does not prove valid JSON, so the expected text also goes through Qt's
        // parser, and the message has to come back with its newline and quotes intact.
        const QJsonDocument doc = QJsonDocument::fromJson(expected.toUtf8(), &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(doc.object().value(QStringLiteral("message")).toString(),
                 QStringLiteral("客户 @alice 请联系\n\"引号\""));
    }

    // The expected forms match Python's way of printing bytes: printable ASCII stays as it is,
    // other bytes become two-digit \x escapes, and tab, newline and return have short forms.
    void byte_literals_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << QByteArray() << "b''";
        QTest::newRow("printable") << QByteArray("chat:42 ok~") << "b'chat:42 ok~'";
        // The explicit size 5 is needed because the data starts with a zero byte, at which a plain
        // C string would end.
        QTest::newRow("control and high bytes")
            << QByteArray("\x00\x1f\x7f\x80\xff", 5) << "b'\\x00\\x1f\\x7f\\x80\\xff'";
        QTest::newRow("whitespace escapes") << QByteArray("\t\n\r") << "b'\\t\\n\\r'";
        // Double quotes are used only when the data holds a single quote and no double quote. With
        // both present, single quotes stay and the inner single quote is escaped, as the next row
        // shows.
        QTest::newRow("single quote switches quotes") << QByteArray("it's") << "b\"it's\"";
        QTest::newRow("both quotes") << QByteArray("it's \"q\"") << "b'it\\'s \"q\"'";
        QTest::newRow("double quote only") << QByteArray("\"") << "b'\"'";
        QTest::newRow("backslash") << QByteArray("a\\b") << "b'a\\\\b'";
        // Bytes are never decoded as text: this one character is three UTF-8 bytes and comes out
        // as three escapes.
        QTest::newRow("utf-8 is not text here") << QByteArray("私") << "b'\\xe7\\xa7\\x81'";
    }
    void byte_literals() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QCOMPARE(tl_bytes_literal(bytes), expected);
    }

    // A field counts as a date by its name alone, since TL sends dates as plain ints.
    void date_fields_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("is_date");
        for (const char *name : {"date", "edit_date", "until_date", "mute_until", "expires", "expires_at",
                                 "was_online", "valid_since", "date_from", "report_delivery_until_date"})
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        // Near misses: "candidate" ends in "date" without an underscore, "dates" and "updated"
        // merely contain it, and expires_in differs from expires_at by its ending, so a simple
        // substring test would fail here.
        for (const char *name : {"id", "dates", "candidate", "updated", "expires_in", "ttl_period", "min_id"})
            QTest::newRow(name) << QString::fromLatin1(name) << false;
    }
    void date_fields() {
        QFETCH(QString, name);
        QFETCH(bool, is_date);
        QCOMPARE(tl_is_date_field(name.toLatin1()), is_date);
    }

    // Doubles keep a ".0" when whole and switch to an exponent between 1e15 and 1e16 at the upper
    // end, and below 0.0001 at the lower. The exponent has at least two digits.
    void scalar_forms_data() {
        QTest::addColumn<TlValue>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("whole double") << TlValue(1.0) << "1.0";
        QTest::newRow("fraction") << TlValue(0.1) << "0.1";
        QTest::newRow("negative") << TlValue(-2.5) << "-2.5";
        QTest::newRow("large positional") << TlValue(1e15) << "1000000000000000.0";
        QTest::newRow("exponent") << TlValue(1e16) << "1e+16";
        QTest::newRow("small exponent") << TlValue(1.5e-5) << "1.5e-05";
        QTest::newRow("small positional") << TlValue(0.0001) << "0.0001";
        // This is -(2^53 + 1), which a double cannot hold; a detour through one would print a last
        // digit of 2.
        QTest::newRow("long") << TlValue(-9007199254740993LL) << "-9007199254740993";
        // int128 values are 16 bytes, low byte first, read as signed two's complement: all ff is
        // -1, and a lone 0x80 in the last byte is the minimum, -2^127.
        QTest::newRow("int128 minus one") << TlValue::int128(QByteArray(16, '\xff')) << "-1";
        QTest::newRow("int128 one") << TlValue::int128(QByteArray("\x01", 1) + QByteArray(15, '\0')) << "1";
        QTest::newRow("int128 minimum") << TlValue::int128(QByteArray(15, '\0') + QByteArray("\x80"))
                                        << "-170141183460469231731687303715884105728";
        QTest::newRow("text escapes") << TlValue("a\"b\\c\x01") << "\"a\\\"b\\\\c\\u0001\"";
        // An empty value inside a vector prints as null and keeps its place.
        QTest::newRow("vector") << TlValue(TlVector{1, TlValue(), true}) << "[1, null, true]";
    }
    void scalar_forms() {
        QFETCH(TlValue, value);
        QFETCH(QString, expected);
        QCOMPARE(tl_dict_json(value), expected);
    }

    // The offset is always +00:00, so the result must not depend on the time zone of the machine.
    // A negative time counts back from 1970.
    void dates_are_utc_data() {
        QTest::addColumn<qint64>("time");
        QTest::addColumn<QString>("expected");
        QTest::newRow("epoch") << qint64(0) << "1970-01-01 00:00:00+00:00";
        QTest::newRow("max int") << qint64(2147483647) << "2038-01-19 03:14:07+00:00";
        QTest::newRow("before epoch") << qint64(-1) << "1969-12-31 23:59:59+00:00";
    }
    void dates_are_utc() {
        QFETCH(qint64, time);
        QFETCH(QString, expected);
        QCOMPARE(tl_date_text(time), expected);
    }

    // The namespace "messages." is dropped from the class name, and empty vectors are printed as
    // [] and not left out.
    void namespaced_answers_use_class_names() {
        const TlObject slice("messages.dialogsSlice", {{"count", 1},
                                                       {"dialogs", TlVector{}},
                                                       {"messages", TlVector{}},
                                                       {"chats", TlVector{}},
                                                       {"users", TlVector{}}});
        QCOMPARE(
            tl_dict_json(slice),
            QStringLiteral(
                R"({"_": "DialogsSlice", "count": 1, "dialogs": [], "messages": [], "chats": [], "users": []})"));
    }
};

QTEST_GUILESS_MAIN(TestTlDict)
#include "test_tl_dict.moc"
