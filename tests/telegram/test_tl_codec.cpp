/*
 * Checks that TL objects become the right bytes and come back equal, and that broken bytes or
 * incomplete objects raise an error instead of giving a value. Most positive tests serialize an
 * object and parse the bytes again, some also comparing them with hand-written hex; answers go
 * through tl_parse_result, which takes the expected type from the request. The negative tests
 * expect TlDecodeError when reading and TlEncodeError when writing. Each test builds its own
 * input, so the tests can run in any order.
 */
#include "telegram/tl/tl.h"
#include "tl_samples.h"

#include <QtTest>

using tl_samples::Flags;

namespace {

// Spaces only group the digits for the reader and are dropped before decoding. Numbers have to be
// written in wire order, low byte first: the vector id 0x1cb5c415 appears as 15c4b51c.
QByteArray hex(const char *text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Parses a whole buffer the way its kind asks: requests as method calls, everything else as objects.
TlObject parse_back(const TlObject &object, const QByteArray &bytes) {
    // The parsers accept different ids: tl_parse_object reports a method id as an unknown
    // constructor, so a request sent there would fail before its fields are read.
    return object.is_method() ? tl_parse_request(bytes) : tl_parse_object(bytes);
}

}  // namespace

// Qt Test runs each private slot as a test, once per row when a slot of the same name plus _data
// exists. The pairing is by name alone, so both have to be renamed together.
class TestTlCodec : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void every_declaration_round_trips_data() {
        QTest::addColumn<int>("flags");
        QTest::newRow("all optional fields") << int(Flags::All);
        QTest::newRow("no optional fields") << int(Flags::None);
        // Gives objects in which some optional fields are present and others absent, a mix the two
        // rows above cannot produce.
        QTest::newRow("even flag bits") << int(Flags::Even);
    }
    // Covers the whole schema in one test and collects failures by constructor name, so a single
    // run shows how far a codec change reaches.
    void every_declaration_round_trips() {
        QFETCH(int, flags);
        QStringList failures;
        int checked = 0;
        for (const TlConstructor *ctor : TlSchema::instance().all()) {
            try {
                const TlObject object = tl_samples::sample_object(*ctor, Flags(flags));
                const QByteArray bytes = tl_serialize(object);
                // Two comparisons follow. The first shows that no field value was lost or changed,
                // the second that the parsed object serializes to the same bytes again.
                const TlObject back = parse_back(object, bytes);
                if (back != object)
                    failures.append(
                        QStringLiteral("%1: %2 != %3")
                            .arg(QString::fromLatin1(ctor->name), back.debug_text(), object.debug_text()));
                else if (tl_serialize(back) != bytes)
                    failures.append(QString::fromLatin1(ctor->name) + QStringLiteral(": bytes differ"));
                // Counts constructors that got through without an exception, including those with
                // a mismatch, which is already in the failure list.
                ++checked;
            } catch (const TlError &error) {
                // Caught inside the loop, so one constructor that cannot be built, written or read
                // does not hide the results of those after it.
                failures.append(QString::fromLatin1(ctor->name) + QStringLiteral(": ") + error.text());
            }
        }
        // Shows at most 20 failures, since a fault in a basic type could otherwise print a line
        // for nearly every constructor.
        QVERIFY2(failures.isEmpty(), qPrintable(failures.mid(0, 20).join(QLatin1Char('\n'))));
        QCOMPARE(checked, TlSchema::instance().all().size());
    }

    // Byte layouts worked out by hand from the TL rules.
    void known_byte_layouts_data() {
        QTest::addColumn<TlObject>("object");
        QTest::addColumn<QByteArray>("bytes");
        // Four bytes of constructor id, then the long as eight bytes, low byte first:
        // 1234567890123 is 0x11f71fb04cb, hence cb04fb711f010000.
        QTest::newRow("long field") << TlObject("peerChannel", {{"channel_id", 1234567890123LL}})
                                    << hex("1e37a5a2 cb04fb711f010000");
        // A true flag is only a bit in the flag word and has no bytes of its own. Strings and
        // bytes start with a length byte and are zero-filled to a multiple of four: "ok" takes 1 +
        // 2 + 1 bytes, while three data bytes take 1 + 3 and need no filling.
        QTest::newRow("true flag, string and bytes padding")
            << TlObject("keyboardButtonCallback",
                        {{"requires_password", true}, {"text", "ok"}, {"data", QByteArray("\x01\x02\x03")}})
            << hex("60c92be6 01000000 026f6b00 03010203");
        // A vector is its own id, a count and the elements. The ints follow directly as four bytes
        // each, with no id in front of them.
        QTest::newRow("method with Vector<int>")
            << TlObject("messages.deleteMessages", {{"revoke", true}, {"id", TlVector{5, 7}}})
            << hex("d2958ee5 01000000 15c4b51c 02000000 05000000 07000000");
        // offline belongs to the second flag word, so the first stays 0 and the second is 2 (bit
        // 1). Both words are written even when zero, and the empty message still takes four bytes.
        QTest::newRow("second flag word")
            << TlObject("message", {{"offline", true},
                                    {"id", 7},
                                    {"peer_id", TlObject("peerUser", {{"user_id", 42}})},
                                    {"date", 0x01020304},
                                    {"message", ""}})
            << hex("d3b90076 00000000 02000000 07000000 22175159 2a00000000000000 04030201 00000000");
        // views and forwards share bit 10, so the flag word is 1 << 10 = 0x400, written 00040000,
        // and both values follow the message text in declaration order.
        QTest::newRow("two fields on one flag bit")
            << TlObject("message", {{"id", 1},
                                    {"peer_id", TlObject("peerUser", {{"user_id", 1}})},
                                    {"date", 0},
                                    {"message", "a"},
                                    {"views", 3},
                                    {"forwards", 4}})
            << hex("d3b90076 00040000 00000000 01000000 22175159 0100000000000000 00000000 01610000 03000000 "
                   "04000000");
        // Unlike a true flag, a Bool argument is written as a constructor id, so false takes four
        // bytes: boolFalse, 0xbc799737.
        QTest::newRow("Bool argument")
            << TlObject("account.updateStatus", {{"offline", false}}) << hex("2c562866 379779bc");
        // 301 is too long for a single length byte, so the marker fe and a three-byte length come
        // first: 301 = 0x12d gives 2d0100. Header and text make 305 bytes, and three zeros fill
        // them up to 308.
        QByteArray long_text(301, 'x');
        QTest::newRow("long string form")
            << TlObject("keyboardButtonUrl", {{"text", ""}, {"url", QString::fromLatin1(long_text)}})
            << hex("ec250cd8 00000000 00000000 fe2d0100") + long_text + QByteArray(3, '\0');
    }
    void known_byte_layouts() {
        QFETCH(TlObject, object);
        QFETCH(QByteArray, bytes);
        // Compared as spaced hex so that a mismatch can be read in the log. The parse below starts
        // from the expected bytes, so a mistake made alike in writing and reading cannot cancel
        // out.
        QCOMPARE(tl_serialize(object).toHex(' '), bytes.toHex(' '));
        QCOMPARE(parse_back(object, bytes), object);
    }

    void answers_parse_as_the_request_result_type() {
        const TlObject get_users("users.getUsers", {{"id", TlVector{TlObject("inputUserSelf")}}});
        const TlVector users{TlObject("userEmpty", {{"id", 1}}), TlObject("userEmpty", {{"id", 2}})};
        // The result type of users.getUsers is a bare list, Vector<User>, so the answer starts
        // with the vector id and the count 2, not with an object id.
        const QByteArray bytes = tl_serialize_result(get_users, TlValue(users));
        QCOMPARE(bytes.left(8), hex("15c4b51c 02000000"));
        QCOMPARE(tl_parse_result(get_users, bytes).to_vector(), users);

        const TlObject read(
            "channels.readHistory",
            {{"channel", TlObject("inputChannel", {{"channel_id", 5}, {"access_hash", 6}})}, {"max_id", 0}});
        // A Bool answer is nothing but a constructor id; b5757299 is boolTrue, 0x997275b5, in wire
        // order.
        QCOMPARE(tl_parse_result(read, hex("b5757299")), TlValue(true));

        // A generic wrapper answers with its inner query's type.
        const TlObject wrapped(
            "invokeWithLayer",
            {{"layer", 228},
             {"query", TlObject("initConnection", {{"api_id", 1},
                                                   {"device_model", "pc"},
                                                   {"system_version", "1"},
                                                   {"app_version", "1"},
                                                   {"system_lang_code", "en"},
                                                   {"lang_pack", ""},
                                                   {"lang_code", "en"},
                                                   {"query", TlObject("help.getNearestDc")}})}});
        // The type is found through two wrappers: invokeWithLayer passes on the type of
        // initConnection, which passes on that of help.getNearestDc.
        QCOMPARE(tl_result_type(wrapped).text(), QByteArray("NearestDc"));
        const TlObject nearest("nearestDc", {{"country", "DE"}, {"this_dc", 2}, {"nearest_dc", 4}});
        QCOMPARE(tl_parse_result(wrapped, tl_serialize_result(wrapped, nearest)).to_object(), nearest);
        QCOMPARE(tl_parse_request(tl_serialize(wrapped)), wrapped);
    }

    void gzip_packed_answers_are_unpacked() {
        const TlObject answer = tl_samples::message_heavy_answer(30);
        const QByteArray plain = tl_serialize(answer);
        const QByteArray packed = tl_gzip_pack(plain);
        // Makes sure the packed form really differs from the plain one; 30 messages repeat enough
        // to shrink.
        QVERIFY(packed.size() < plain.size());
        QCOMPARE(tl_parse_object(packed), answer);
        const TlObject request("messages.getHistory", {{"peer", TlObject("inputPeerEmpty")},
                                                       {"offset_id", 0},
                                                       {"offset_date", 0},
                                                       {"add_offset", 0},
                                                       {"limit", 30},
                                                       {"max_id", 0},
                                                       {"min_id", 0},
                                                       {"hash", 0}});
        QCOMPARE(tl_parse_result(request, packed).to_object(), answer);
        // Packed inside a field too.
        const TlObject user("userEmpty", {{"id", 9}});
        // The vector header is plain and only its one element is packed, so unpacking has to work
        // wherever an object may start, not just at the front of a buffer.
        const QByteArray vector = hex("15c4b51c 01000000") + tl_gzip_pack(tl_serialize(user));
        QCOMPARE(tl_parse_value(vector, TlSchema::instance().get("users.getUsers").result).to_vector(),
                 TlVector{user});
    }

    void every_truncation_is_refused() {
        const QByteArray bytes = tl_serialize(tl_samples::message_heavy_answer(2));
        // Cuts at each length from 0 to size - 1, inside ids, counts and strings alike. The full
        // length is left out because it is the one that parses.
        for (qsizetype n = 0; n < bytes.size(); ++n)
            QVERIFY_THROWS_EXCEPTION(TlDecodeError, tl_parse_object(bytes.left(n)));
    }

    void bad_input_is_refused_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("needle");  // part of the error text that names the fault
        const QByteArray peer = hex("22175159 2a00000000000000");
        QTest::newRow("empty") << QByteArray() << "truncated";
        QTest::newRow("unknown id") << hex("efbeadde 00000000") << "unknown constructor id 0xdeadbeef";
        QTest::newRow("trailing bytes") << peer + hex("00000000") << "unexpected bytes";
        QTest::newRow("method where an object is expected") << hex("2a88d4ed") << "unknown constructor";
        // The row id, vector id and count fill bytes 0 to 11, so the misplaced peer starts at
        // offset 12, which the message has to name.
        QTest::newRow("constructor of another type in a field")  // keyboardButtonRow holding a peer
            << hex("838b6077 15c4b51c 01000000") + peer << "peerUser at offset 12 is not a KeyboardButton";
        // The count 0x7fffffff is checked against the 64 bytes that remain, so it is refused as a
        // count and not after a long run of element reads.
        QTest::newRow("huge vector count")
            << hex("838b6077 15c4b51c ffffff7f") + QByteArray(64, '\0') << "cannot fit";
        QTest::newRow("negative vector count") << hex("838b6077 15c4b51c ffffffff") << "cannot fit";
        QTest::newRow("huge string length")
            << hex("ec250cd8 00000000 fe ffffff") + QByteArray(64, 'a') << "truncated";
        QTest::newRow("string length marker 255") << hex("ec250cd8 00000000 ff000000") << "length marker";
        QTest::newRow("not a vector id") << hex("838b6077 01020304 00000000") << "unknown constructor id";
        QTest::newRow("bad Bool") << hex("2c562866 00000000") << "where Bool was expected";
        QTest::newRow("gzip garbage") << hex("a1cf7230 04 01020304 000000") << "not valid gzip";
        // The inner buffer holds a valid peer, so the second layer of packing is the only reason
        // to refuse it.
        QTest::newRow("gzip inside gzip") << tl_gzip_pack(tl_gzip_pack(peer)) << "inside gzip_packed";
        QByteArray deep;  // textBold wrapping textBold ... far deeper than any real answer
        for (int i = 0; i < 5000; ++i)
            deep += hex("c4ab2467");
        // A leaf closes the chain, so the buffer is complete and the depth limit, not a
        // truncation, has to stop it.
        deep += hex("4f823ddc");
        QTest::newRow("nesting too deep") << hex("fdc3ab70") + deep << "nests deeper";  // pageBlockTitle
    }
    void bad_input_is_refused() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, needle);
        // The Bool row starts with the id of account.updateStatus, a method, and tl_parse_object
        // would reject that id before reaching the bad Bool.
        const bool is_request = bytes.startsWith(hex("2c562866"));
        try {
            if (is_request)
                tl_parse_request(bytes);
            else
                tl_parse_object(bytes);
            QFAIL("no error");
        } catch (const TlDecodeError &error) {
            // Checks the reason as well as the refusal; otherwise a row could pass on some other
            // error raised earlier in the buffer.
            QVERIFY2(error.text().contains(needle), qPrintable(error.text()));
        }
    }

    void gzip_output_is_bounded() {
        const QByteArray zeros(1 << 20, '\0');
        const QByteArray packed = tl_gzip_pack(zeros).mid(4);  // drop the id; keep the TL bytes field
        TlReader reader(packed);
        const QByteArray body = reader.read_bytes();
        QCOMPARE(tl_gunzip(body).size(), zeros.size());
        // The same body that unpacks to 1 MiB under the default limit has to fail under a limit of
        // 4096 bytes. Half a body must fail too and not return the part unpacked so far.
        QVERIFY_THROWS_EXCEPTION(TlDecodeError, tl_gunzip(body, 4096));
        QVERIFY_THROWS_EXCEPTION(TlDecodeError, tl_gunzip(body.left(body.size() / 2)));
    }

    void encoding_refuses_incomplete_objects_data() {
        QTest::addColumn<TlObject>("object");
        QTest::newRow("required field empty") << TlObject("peerUser");
        QTest::newRow("null object") << TlObject();
        // views and forwards share one flag bit. With only views set, the bit would promise a
        // forwards value that is not there, and a reader would take the following bytes for it.
        QTest::newRow("shared flag half set")
            << TlObject("message", {{"id", 1},
                                    {"peer_id", TlObject("peerUser", {{"user_id", 1}})},
                                    {"date", 0},
                                    {"message", ""},
                                    {"views", 3}});
        TlObject wrong("peerUser");
        wrong.set_at(0, TlValue("text"));  // bypasses the checks of set()
        QTest::newRow("wrong kind behind set_at") << wrong;
    }
    void encoding_refuses_incomplete_objects() {
        QFETCH(TlObject, object);
        QVERIFY_THROWS_EXCEPTION(TlEncodeError, tl_serialize(object));
    }
};

// The test class is declared in a source file, so the code moc generates for it has to be included
// below, after the class.
QTEST_GUILESS_MAIN(TestTlCodec)
#include "test_tl_codec.moc"
