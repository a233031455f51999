/*
 * Checks how an update manifest is parsed, verified, fetched and turned into a prompt decision.
 * Most tests take the same path: base_manifest() gives an unsigned object, a test alters it,
 * sign_raw signs it, compact() turns it into bytes, and outcome_of() reduces the parse to "ok" or
 * the error text for one comparison. An alteration made before signing tests a field rule, while
 * one made after signing tests the signature or the reading of the text. The HTTP and prompt tests
 * work on shared updater settings and a state file on disk, so they set up their own root folder
 * first.
 */
#include "core/app_error.h"
#include "support/http_test_server.h"
#include "support/temp_root.h"
#include "update_fixture.h"
#include "updater/update_manifest.h"
#include "updater/update_settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <algorithm>

using namespace update_fixture;
using test_support::HttpTestServer;

namespace {

// The pair is made once, on the first call, and kept for the life of the process. That matters
// because signing and checking ask for it separately: a fresh pair on each call would make every
// signature here fail.
const Ed25519Keys &keys() {
    static const Ed25519Keys k = generate_keys();
    return k;
}

// A second pair, independent of keys(), used to make a well-formed signature that does not match
// the public key the parser is given.
const Ed25519Keys &other_keys() {
    static const Ed25519Keys k = generate_keys();
    return k;
}

// Returns an unsigned manifest that passes every check once signed. Several values are untidy on
// purpose: the checksum is in upper case, and the notes hold blanks around a text, an empty entry
// and one of spaces only, so that the tests can see them normalised. It is built anew on each
// call, so a test may change its copy freely.
QJsonObject base_manifest() {
    return QJsonObject{{"product_id", PRODUCT_ID},
                       {"version", "V1.2.5"},
                       {"download_url", "https://updates.example.test/client.zip"},
                       {"sha256", "ABCDEF0123"},
                       {"size", 1234},
                       {"notes", QJsonArray{" 修复若干问题 ", "", "  ", "新增代理池"}},
                       {"mandatory", false},
                       {"extra", QJsonObject{{"b", 1}, {"a", "ü"}}}};
}

// Compact output puts no blanks between tokens. The duplicate key tests rely on that when they
// search the bytes for the text "extra":{ as it stands.
QByteArray compact(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The members in reverse order, as another writer might put them.
QByteArray reversed_json(const QJsonObject &object) {
    // QJsonObject hands out its keys in sorted order, so reversing them gives an order its own
    // writer would not produce.
    QStringList keys = object.keys();
    std::reverse(keys.begin(), keys.end());
    QByteArray out = "{ ";
    for (const QString &key : keys) {
        // QJsonDocument writes only objects and arrays at the top level, so each value is wrapped
        // in a one-element array and the brackets are cut off again: 1234 becomes [1234], and
        // mid(1, size - 2) leaves 1234. The key is copied without escaping, so it must hold no
        // quote, backslash or control character.
        QByteArray value = QJsonDocument(QJsonArray{object.value(key)}).toJson(QJsonDocument::Compact);
        out += "\"" + key.toUtf8() + "\" : " + value.mid(1, value.size() - 2) + " ,";
    }
    // Drops the comma after the last member, which JSON does not allow. For an empty object it
    // drops the blank after the brace instead, and the result is still valid.
    out.chop(1);
    return out + "}";
}

// Folds success and failure into one string, so a table row can expect either. Only AppError is
// caught; another exception type leaves this function and is not mistaken for a refusal. The key
// defaults to the public half of the pair the tests sign with.
QString outcome_of(const QByteArray &body, const QByteArray &public_pem = keys().public_pem) {
    try {
        parse_update_manifest(body, QUrl(QStringLiteral("https://updates.example.test/update.json")), public_pem);
        return QStringLiteral("ok");
    } catch (const AppError &error) {
        return error.text();
    }
}

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills a table first,
// and the slot of the same name without the ending then runs once per row, reading the columns
// with QFETCH. Column names and types must therefore agree between the two.
class TestUpdateManifest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each part of the version takes three decimal places, most significant first: V1.2.4 gives 1
    // * 1000000 + 2 * 1000 + 4 = 1002004.
    void version_codes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("code");
        QTest::newRow("current") << "V1.2.4" << qint64(1002004);
        QTest::newRow("two digit part") << "V1.2.10" << qint64(1002010);
        // Missing parts are not filled with zeros, so V1.3 is 1 * 1000 + 3 = 1003, which is below
        // the 1002004 of V1.2.4. Codes therefore order versions as expected only when both have
        // the same number of parts.
        QTest::newRow("short, not padded") << "V1.3" << qint64(1003);
        QTest::newRow("major only two parts") << "V2.0" << qint64(2000);
        QTest::newRow("four parts") << "V1.2.4.1" << qint64(1002004001);
        QTest::newRow("fifth part ignored") << "1.2.3.4.5" << qint64(1002003004);
        // A part above 999 would spill into the one before it, so it is held at 999: 1 * 1000000 +
        // 999 * 1000 + 6 = 1999006.
        QTest::newRow("clamped") << "V1.2345.6" << qint64(1999006);
        QTest::newRow("no digits") << "beta" << qint64(0);
        QTest::newRow("leading zeros") << "v01.002.0003" << qint64(1002003);
    }
    void version_codes() {
        QFETCH(QString, text);
        QFETCH(qint64, code);
        QCOMPARE(parse_version_code(text), code);
    }

    // The expected values are exact bytes, since the signature is made over this form: a different
    // escape, blank or number spelling would give other bytes, and a correct signature would no
    // longer match.
    void canonical_form_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("canonical");
        QTest::newRow("keys sorted, no blanks") << QByteArray("{ \"b\" : 1, \"a\" : [ true, null, false ] }")
                                                << QByteArray("{\"a\":[true,null,false],\"b\":1}");
        QTest::newRow("nested objects sorted") << QByteArray("{\"z\":{\"y\":1,\"x\":2}}") << QByteArray("{\"z\":{\"x\":2,\"y\":1}}");
        QTest::newRow("non-ASCII kept") << QByteArray("{\"n\":\"更新 ü\"}") << QByteArray("{\"n\":\"更新 ü\"}");
        // An escape that is not needed is undone, so both spellings of the same character end in
        // the same bytes.
        QTest::newRow("escaped as itself") << QByteArray("{\"s\":\"\\u00e9\"}") << QByteArray("{\"s\":\"é\"}");
        QTest::newRow("short escapes") << QByteArray("{\"s\":\"a\\\"b\\\\c\\n\\r\\t\\b\\f\"}")
                                       << QByteArray("{\"s\":\"a\\\"b\\\\c\\n\\r\\t\\b\\f\"}");
        // Control characters without a short escape keep the four-digit form, with lower-case hex
        // digits.
        QTest::newRow("other controls") << QByteArray("{\"s\":\"\\u0001\\u001f\"}") << QByteArray("{\"s\":\"\\u0001\\u001f\"}");
        QTest::newRow("slash not escaped") << QByteArray("{\"s\":\"a\\/b\"}") << QByteArray("{\"s\":\"a/b\"}");
        QTest::newRow("integers plain") << QByteArray("{\"i\":1002005,\"n\":-3}") << QByteArray("{\"i\":1002005,\"n\":-3}");
        // Qt keeps an integral number as an integer whatever its spelling, so 1.5e3 is written 1500.
        QTest::newRow("fractions shortest") << QByteArray("{\"f\":0.10,\"g\":1.5e3,\"h\":1e-7,\"k\":2.5e20}")
                                            << QByteArray("{\"f\":0.1,\"g\":1500,\"h\":1e-07,\"k\":2.5e+20}");
        // U+FFFD sorts before U+1F600 by code point, though its UTF-16 unit is larger than a surrogate.
        QTest::newRow("code point order") << QByteArray("{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBF\xBD\":2}")
                                          << QByteArray("{\"\xEF\xBF\xBD\":2,\"\xF0\x9F\x98\x80\":1}");
    }
    void canonical_form() {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, canonical);
        // A row whose input is not a valid JSON object would reach canonical_json as an empty
        // object, so the inputs in the table must parse.
        QCOMPARE(canonical_json(QJsonDocument::fromJson(json).object()), canonical);
    }

    void manifest_checks_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        // Signed once and then copied by the rows below. A change to a copy leaves the old
        // signature in place, which is what the rows on changed content need.
        const QJsonObject good = sign_raw(base_manifest(), keys().private_pem);

        QTest::newRow("signed") << compact(good) << "ok";
        QByteArray spaced = QJsonDocument(good).toJson(QJsonDocument::Indented);
        // Neither a leading byte-order mark nor the line breaks and indentation belong to the
        // signed form, so both may differ from what was signed.
        QTest::newRow("other layout, BOM") << QByteArray("\xEF\xBB\xBF") + spaced << "ok";
        // The same members written in another order still verify: the signature covers the canonical form.
        QTest::newRow("other key order") << reversed_json(good) << "ok";
        QString padded = good.value("signature").toString();
        QJsonObject with_padding = good;
        // An Ed25519 signature is 64 bytes, which is 86 base64 characters plus two of padding.
        // Adding the padding to the signature as written must not change what it decodes to.
        with_padding["signature"] = padded + QStringLiteral("==");
        QTest::newRow("padding accepted") << compact(with_padding) << "ok";
        QJsonObject standard_alphabet = good;
        // Maps the URL alphabet of base64 to the standard one. replace() edits the string in
        // place, so the variable no longer holds the signature as written after this line, and the
        // padding row has to be built above it.
        standard_alphabet["signature"] = padded.replace('-', '+').replace('_', '/');
        QTest::newRow("standard alphabet") << compact(standard_alphabet) << "ok";

        QJsonObject notes_changed = good;
        notes_changed["notes"] = QJsonArray{"后来改的说明"};
        QTest::newRow("notes changed after signing") << compact(notes_changed) << MANIFEST_BAD_SIGNATURE_TEXT;
        QTest::newRow("signed by another key")
            << compact(sign_raw(base_manifest(), other_keys().private_pem)) << MANIFEST_BAD_SIGNATURE_TEXT;
        // A signature that cannot be decoded is reported like one that does not match, not as a
        // format error.
        QJsonObject garbage = good;
        garbage["signature"] = "not base64 at all!";
        QTest::newRow("undecodable signature") << compact(garbage) << MANIFEST_BAD_SIGNATURE_TEXT;
        QJsonObject unsigned_manifest = base_manifest();
        QTest::newRow("no signature") << compact(unsigned_manifest) << MANIFEST_NO_SIGNATURE_TEXT;
        // A signature of blanks counts as missing, so it gets the same text as a manifest without
        // the member.
        QJsonObject blank = good;
        blank["signature"] = "   ";
        QTest::newRow("blank signature") << compact(blank) << MANIFEST_NO_SIGNATURE_TEXT;

        // The foreign id is set before signing, so the signature is valid and only the product
        // check can refuse the manifest. The address and checksum rows below are signed after
        // their change for the same reason.
        QJsonObject foreign = base_manifest();
        foreign["product_id"] = "some-other-product";
        QTest::newRow("foreign product") << compact(sign_raw(foreign, keys().private_pem)) << MANIFEST_FOREIGN_TEXT;
        QJsonObject no_url = base_manifest();
        no_url.remove("download_url");
        QTest::newRow("no download address") << compact(sign_raw(no_url, keys().private_pem)) << MANIFEST_NO_URL_TEXT;
        // Starts from the manifest without download_url, so only the url member can supply the
        // address. It is a relative one, which is accepted too.
        QJsonObject url_only = no_url;
        url_only["url"] = "client.zip";
        QTest::newRow("url as fallback") << compact(sign_raw(url_only, keys().private_pem)) << "ok";
        QJsonObject no_sha = base_manifest();
        no_sha["sha256"] = "  ";
        QTest::newRow("no checksum") << compact(sign_raw(no_sha, keys().private_pem)) << MANIFEST_NO_SHA_TEXT;

        QTest::newRow("not an object") << QByteArray("[1,2]") << MANIFEST_FORMAT_TEXT;
        QTest::newRow("not JSON") << QByteArray("<html>") << MANIFEST_FORMAT_TEXT;
        // One byte over the limit, and blanks only. Blanks are not valid JSON, so getting the size
        // text rather than the format text shows that the length is checked before parsing.
        QTest::newRow("oversize body") << QByteArray(MAX_MANIFEST_BYTES + 1, ' ') << MANIFEST_TOO_LARGE_TEXT;
    }
    void manifest_checks() {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QCOMPARE(outcome_of(body), expected);
    }

    // Every known field has one type, and the package one bounded size; a signed manifest that says
    // otherwise is refused rather than read as something else.
    void field_types_and_size_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");  // undefined: the key is left out
        QTest::addColumn<QString>("expected");
        const QString bad_size = MANIFEST_BAD_SIZE_TEXT;
        // Builds the expected text from the key, since the message names the field that was
        // refused.
        const auto wrong = [](const char *key) { return MANIFEST_FIELD_TYPE_TEXT.arg(QLatin1String(key)); };
        QTest::newRow("no size") << "size" << QJsonValue(QJsonValue::Undefined) << bad_size;
        QTest::newRow("size 0") << "size" << QJsonValue(0) << bad_size;
        QTest::newRow("negative size") << "size" << QJsonValue(-5) << bad_size;
        QTest::newRow("fractional size") << "size" << QJsonValue(1234.5) << bad_size;
        QTest::newRow("size as text") << "size" << QJsonValue("1234") << bad_size;
        // This row and the next hold the limit from both sides: the ceiling itself is allowed, one
        // byte more is not.
        QTest::newRow("size above the ceiling") << "size" << QJsonValue(MAX_UPDATE_PACKAGE_BYTES + 1) << bad_size;
        QTest::newRow("size at the ceiling") << "size" << QJsonValue(MAX_UPDATE_PACKAGE_BYTES) << "ok";
        // A flag must be a JSON boolean. The number 1, the text "true" and null are refused rather
        // than converted, and null is not the same as leaving the key out, which is allowed for
        // this field.
        QTest::newRow("mandatory 1") << "mandatory" << QJsonValue(1) << wrong("mandatory");
        QTest::newRow("force \"true\"") << "force" << QJsonValue("true") << wrong("force");
        QTest::newRow("mandatory null") << "mandatory" << QJsonValue(QJsonValue::Null) << wrong("mandatory");
        QTest::newRow("force true") << "force" << QJsonValue(true) << "ok";
        QTest::newRow("version_code as text") << "version_code" << QJsonValue("1002005") << wrong("version_code");
        QTest::newRow("fractional version_code") << "version_code" << QJsonValue(1002005.5) << wrong("version_code");
        QTest::newRow("negative version_code") << "version_code" << QJsonValue(-1) << wrong("version_code");
        QTest::newRow("version as a number") << "version" << QJsonValue(125) << wrong("version");
        QTest::newRow("download_url as a list") << "download_url" << QJsonValue(QJsonArray{"a.zip"}) << wrong("download_url");
        QTest::newRow("url as a number") << "url" << QJsonValue(7) << wrong("url");
        QTest::newRow("sha256 as an object") << "sha256" << QJsonValue(QJsonObject{{"v", "ab"}}) << wrong("sha256");
        QTest::newRow("notes as a number") << "notes" << QJsonValue(3) << wrong("notes");
        QTest::newRow("a note that is not text") << "notes" << QJsonValue(QJsonArray{"好", 2}) << wrong("notes");
        QTest::newRow("notes as one text") << "notes" << QJsonValue("一条") << "ok";
        QTest::newRow("further keys hold anything") << "channel" << QJsonValue(QJsonArray{1, true}) << "ok";
    }
    // The value goes in before signing, so the signature holds for every row and the outcome
    // depends on the field alone. Some keys, such as force and version_code, are not in the base
    // manifest and are added rather than replaced.
    void field_types_and_size() {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QString, expected);
        QJsonObject manifest = base_manifest();
        if (value.isUndefined())
            manifest.remove(key);
        else
            manifest.insert(key, value);
        QCOMPARE(outcome_of(compact(sign_raw(manifest, keys().private_pem))), expected);
    }

    // A key given twice, at any level, is refused: the reader keeps the last, an auditor or a CDN rule
    // may keep the first, and the two would see different addresses under one valid signature.
    void duplicate_keys_data() {
        QTest::addColumn<QByteArray>("inserted_after");  // text the extra member follows
        QTest::addColumn<QByteArray>("member");
        // The extra member goes right after the first brace, so the real one follows it. Qt keeps
        // the last of two equal keys, so the parsed object is the same as the signed one and the
        // signature check alone would let it through. The member text ends in a comma because
        // another member must follow.
        QTest::newRow("a download_url before the real one") << QByteArray("{") << QByteArray("\"download_url\":\"https://evil.test/x.zip\",");
        QTest::newRow("a signature before the real one") << QByteArray("{") << QByteArray("\"signature\":\"AAAA\",");
        QTest::newRow("the same key escaped") << QByteArray("{") << QByteArray("\"download\\u005furl\":\"https://evil.test/x.zip\",");
        QTest::newRow("inside a nested object") << QByteArray("\"extra\":{") << QByteArray("\"a\":\"x\",");
    }
    void duplicate_keys() {
        QFETCH(QByteArray, inserted_after);
        QFETCH(QByteArray, member);
        const QByteArray signed_text = compact(sign_raw(base_manifest(), keys().private_pem));
        // Shows that the text is accepted before the insertion, so the refusal below can only come
        // from the added member.
        QCOMPARE(outcome_of(signed_text), QStringLiteral("ok"));  // colons inside texts are not members
        QByteArray body = signed_text;
        const qsizetype at = body.indexOf(inserted_after);
        QVERIFY(at >= 0);
        body.insert(at + inserted_after.size(), member);
        QCOMPARE(outcome_of(body), MANIFEST_DUPLICATE_KEY_TEXT);
    }

    // Text that other readers would read otherwise: a lone surrogate, or a byte-order mark inside the
    // text, which Qt drops (so "\uFEFFdownload_url" would be a second download_url to it alone).
    void text_other_readers_read_otherwise_is_refused_data() {
        QTest::addColumn<QByteArray>("member");
        QTest::newRow("lone surrogate") << QByteArray("\"x\":\"\\ud800\",");
        // The literal is split because a C++ hex escape takes every hex digit that follows. Joined
        // up, the d of download_url would become part of \xBF; in the next row the letter b would
        // do the same.
        QTest::newRow("byte-order mark in a key") << QByteArray("\"\xEF\xBB\xBF" "download_url\":\"https://evil.test/x.zip\",");
        QTest::newRow("byte-order mark in a text") << QByteArray("\"x\":\"a\xEF\xBB\xBF" "b\",");
    }
    void text_other_readers_read_otherwise_is_refused() {
        QFETCH(QByteArray, member);
        QByteArray body = compact(sign_raw(base_manifest(), keys().private_pem));
        // Position 1 is just behind the opening brace, so the member becomes the first of the
        // object and its closing comma leads on to the rest.
        body.insert(1, member);
        QCOMPARE(outcome_of(body), MANIFEST_FORMAT_TEXT);
    }

    // The manifest itself is correctly signed here. An unusable key must have its own text, so
    // that it is not taken for a bad signature on the manifest.
    void an_invalid_public_key_is_its_own_failure() {
        const QByteArray body = compact(sign_raw(base_manifest(), keys().private_pem));
        QCOMPARE(outcome_of(body, QByteArray()), MANIFEST_BAD_KEY_TEXT);
        // A valid PEM public key of another kind is refused as well.
        const QByteArray ec_public = generate_ec_public_pem();
        QVERIFY(ec_public.startsWith("-----BEGIN PUBLIC KEY-----"));
        QCOMPARE(outcome_of(body, ec_public), MANIFEST_BAD_KEY_TEXT);
    }

    // Follows the values through to UpdateInfo. The blanks around the address are trimmed and it
    // is resolved against the folder of the manifest address, the checksum is lower-cased, and a
    // single text becomes a list of one note.
    void manifest_fields_are_read() {
        QJsonObject manifest = base_manifest();
        manifest["download_url"] = " packages/client.zip ";
        manifest["notes"] = "只有一条";
        manifest["force"] = true;
        manifest.remove("mandatory");
        const UpdateInfo info = parse_update_manifest(compact(sign_raw(manifest, keys().private_pem)),
                                                      QUrl("https://updates.example.test/channel/update.json"),
                                                      keys().public_pem);
        QCOMPARE(info.download_url, QStringLiteral("https://updates.example.test/channel/packages/client.zip"));
        QCOMPARE(info.sha256, QStringLiteral("abcdef0123"));
        QCOMPARE(info.notes, QStringList{QStringLiteral("只有一条")});
        // mandatory was removed and only force is set, so force alone is enough to make the update
        // mandatory.
        QVERIFY(info.mandatory);
        QCOMPARE(info.version_code, qint64(1002005));
        // The raw object is kept without the signature but with members the updater does not know,
        // such as extra.
        QVERIFY(!info.raw.contains("signature"));
        QCOMPARE(info.raw.value("extra").toObject().value("a").toString(), QStringLiteral("ü"));

        // With only a numeric code given, the shown version is built from it as V3000000. The
        // untouched notes also show the clean-up: four entries become two, trimmed, and
        // notes_text() joins them with a line break.
        QJsonObject coded = base_manifest();
        coded.remove("version");
        coded["version_code"] = 3000000;
        const UpdateInfo by_code = parse_update_manifest(compact(sign_raw(coded, keys().private_pem)),
                                                         QUrl("https://u.test/update.json"), keys().public_pem);
        QCOMPARE(by_code.version, QStringLiteral("V3000000"));
        QCOMPARE(by_code.notes, (QStringList{QStringLiteral("修复若干问题"), QStringLiteral("新增代理池")}));
        QCOMPARE(by_code.notes_text(), QStringLiteral("修复若干问题\n新增代理池"));
    }

    // Over a loopback server: headers, the size cap on the wire, newer-or-not, failures.
    void fetching_over_http() {
        test_support::TempRoot root;
        HttpTestServer server;
        UpdateSettings settings = build_update_settings();
        settings.manifest_url = server.url("/update.json").toString();
        settings.public_key_pem = keys().public_pem;
        SettingsScope scope(settings);

        const auto serve = [&](const QJsonObject &manifest, qsizetype pad_to = 0) {
            QByteArray body = compact(sign_raw(manifest, keys().private_pem));
            // pad_to is the total length wanted, not the number of blanks to add, so it must not
            // be smaller than the signed body.
            if (pad_to > 0)
                body += QByteArray(pad_to - body.size(), ' ');  // blanks do not change the signed form
            HttpTestServer::Route route;
            route.body = body;
            route.content_type = "application/json";
            server.set_route("/update.json", route);
        };

        QJsonObject newer = base_manifest();
        newer["download_url"] = "client.zip";
        // Exactly at the limit, which must still be accepted; the same manifest with one more byte
        // is refused further down.
        serve(newer, MAX_MANIFEST_BYTES);
        const std::optional<UpdateInfo> found = get_update_if_available();
        QVERIFY(found.has_value());
        QCOMPARE(found->download_url, server.url("/client.zip").toString());
        QCOMPARE(server.last_header("user-agent"), QByteArray("telegram-tessaline-enterprise-v1/V1.2.4"));
        QCOMPARE(server.last_header("accept"), QByteArray("application/json"));
        QCOMPARE(server.last_header("cache-control"), QByteArray("no-cache"));

        serve(newer, MAX_MANIFEST_BYTES + 1);
        // The macro checks only the type of the exception, so the call is made a second time to
        // compare its text.
        QVERIFY_THROWS_EXCEPTION(AppError, fetch_update_info());
        try {
            fetch_update_info();
        } catch (const AppError &error) {
            QCOMPARE(error.text(), MANIFEST_TOO_LARGE_TEXT);
        }

        // Neither version counts as newer than the running V1.2.4. The first has an equal code;
        // V2.0 has only two parts and gives 2000, which is below 1002004.
        for (const char *version : {"V1.2.4", "V2.0"}) {
            QJsonObject same = base_manifest();
            same["version"] = version;
            serve(same);
            QVERIFY2(!get_update_if_available().has_value(), version);
        }
        QJsonObject ten = base_manifest();
        // As text, V1.2.10 sorts before V1.2.4. By code it is 1002010 against 1002004, so it is
        // offered.
        ten["version"] = "V1.2.10";
        serve(ten);
        QCOMPARE(get_update_if_available()->version_code, qint64(1002010));

        settings.manifest_url = server.url("/missing.json").toString();
        set_update_settings(settings);
        try {
            fetch_update_info();
            QFAIL("a 404 must fail");
        } catch (const AppError &error) {
            QVERIFY(!error.text().isEmpty());
            // A 404 must be reported as a failed request; its body must not be parsed as if it
            // were a manifest.
            QVERIFY(error.text() != MANIFEST_FORMAT_TEXT);
        }
    }

    // With no address set, the call must fail with its own text rather than with an error from a
    // connection attempt.
    void a_build_without_update_server_opens_no_connection() {
        UpdateSettings settings = build_update_settings();
        QVERIFY2(settings.manifest_url.isEmpty(), "the default build names no update server");
        QVERIFY(!update_server_configured());
        try {
            fetch_update_info();
            QFAIL("must fail");
        } catch (const AppError &error) {
            QCOMPARE(error.text(), NO_UPDATE_SERVER_TEXT);
        }
    }

    void skipping_the_prompt() {
        test_support::TempRoot root;
        const QString state_path = QDir(root.path()).filePath("data/update_state.json");
        QDir().mkpath(QFileInfo(state_path).absolutePath());
        QFile seed(state_path);
        QVERIFY(seed.open(QIODevice::WriteOnly));
        // An unrelated entry is already in the state file. Remembering a skip has to merge into
        // the file and keep this entry.
        seed.write("{\"other\": {\"kept\": true}}");
        seed.close();

        UpdateInfo info;
        info.version = "V1.2.5";
        QVERIFY(!should_skip_auto_prompt(info));
        remember_skip_for_days(info, 7);
        QVERIFY(should_skip_auto_prompt(info));

        QFile file(state_path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY2(text.contains("\n  \"other\""), text.constData());  // indented by two
        const QJsonObject state = QJsonDocument::fromJson(text).object();
        QCOMPARE(state.value("other").toObject().value("kept").toBool(), true);
        // The end of the skip is stored as seconds since the epoch: seven days are 7 * 86400 =
        // 604800 seconds from now. The five seconds of tolerance below cover the time that passes
        // between writing and checking.
        const double until = state.value("skip_update_prompt").toObject().value("until").toDouble();
        const double expected = double(QDateTime::currentSecsSinceEpoch()) + 7 * 86400.0;
        QVERIFY(qAbs(until - expected) < 5.0);

        // The skip belongs to one version, so a newer one prompts again. A mandatory update
        // prompts even for the version that was skipped.
        UpdateInfo newer = info;
        newer.version = "V1.2.6";
        QVERIFY(!should_skip_auto_prompt(newer));
        UpdateInfo mandatory = info;
        mandatory.mandatory = true;
        QVERIFY(!should_skip_auto_prompt(mandatory));

        remember_skip_for_days(info, 0);  // at least one day
        QVERIFY(should_skip_auto_prompt(info));
        QFile garbage(state_path);
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        // Valid JSON, but not an object. It must read as no skip at all, and the next remember
        // call must be able to replace it.
        garbage.write("[]");
        garbage.close();
        QVERIFY(!should_skip_auto_prompt(info));
        remember_skip_for_days(info, 7);
        QVERIFY(should_skip_auto_prompt(info));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc file is included below
// because a Q_OBJECT class defined in a .cpp file needs its generated code in the same unit.
QTEST_GUILESS_MAIN(TestUpdateManifest)
#include "test_update_manifest.moc"
