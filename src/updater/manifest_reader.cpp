/*
 * Turns the raw bytes of an update manifest into an UpdateInfo, and builds the exact bytes that a
 * signature covers. read_update_manifest drives the path: read_manifest_object parses the body and
 * refuses ambiguous text, the caller's callback judges the object while its signature is still
 * inside, and update_info_from_manifest checks the fields and fills the result. The signed bytes
 * are rebuilt from the parsed tree, so they depend on the values and not on the spacing or key
 * order of the received text. No state is kept between calls.
 */
#include "updater/manifest_reader.h"

#include "core/app_error.h"
#include "updater/product_identity.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace {

// Copies the text in runs: run_start is the first unit not yet written, and flush writes from
// there up to the unit that needs an escape. For a"b it writes a, then the escaped quote, and the
// closing flush writes b.
void append_escaped(QByteArray &out, const QString &text) {
    out += '"';
    // Plain runs are converted whole, so surrogate pairs stay pairs.
    qsizetype run_start = 0;
    const auto flush = [&](qsizetype end) {
        if (end > run_start)
            out += QStringView(text).mid(run_start, end - run_start).toUtf8();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t code = text.at(i).unicode();
        const char *escape = nullptr;
        switch (code) {
        case u'"': escape = "\\\""; break;
        case u'\\': escape = "\\\\"; break;
        case u'\n': escape = "\\n"; break;
        case u'\r': escape = "\\r"; break;
        case u'\t': escape = "\\t"; break;
        case u'\b': escape = "\\b"; break;
        case u'\f': escape = "\\f"; break;
        default: break;
        }
        // Units from 0x20 up without a short escape stay in the run, so non-ASCII text leaves as
        // plain UTF-8.
        if (!escape && code >= 0x20)
            continue;
        flush(i);
        run_start = i + 1;
        if (escape)
            out += escape;
        else
            out += QByteArray("\\u") + QByteArray::number(int(code), 16).rightJustified(4, '0');
    }
    // Writes what follows the last escape; a text without escapes is written entirely here.
    flush(text.size());
    out += '"';
}

// The shortest decimal that reads back as the same double, in the usual layout of such writers:
// positional between 1e-4 and 1e16 (with ".0" when integral), else d.ddde+XX.
QByteArray shortest_double(double value) {
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(value))
        return QByteArrayLiteral("null");
    // The scientific form is split into its digits and a power of ten, from which either layout
    // can be built: 1234.5 reads as 1.2345e+03, so digits is 12345 and exponent is 3.
    const QByteArray scientific = QByteArray::number(value, 'e', QLocale::FloatingPointShortest);
    const qsizetype e = scientific.indexOf('e');
    QByteArray mantissa = scientific.left(e);
    const int exponent = scientific.mid(e + 1).toInt();
    // The sign is set aside so that the lengths below count digits alone; the return puts it back.
    const bool negative = mantissa.startsWith('-');
    if (negative)
        mantissa.remove(0, 1);
    QByteArray digits = mantissa;
    digits.replace(".", "");
    QByteArray out;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // For 0.00012 the exponent is -4 and the digits are 12, so three zeros go in between.
            out = "0." + QByteArray(-exponent - 1, '0') + digits;
        } else if (digits.size() <= exponent + 1) {
            // All digits lie before the point: 1500 has digits 15 and exponent 3, so two zeros and
            // ".0" follow.
            out = digits + QByteArray(exponent + 1 - digits.size(), '0') + ".0";
        } else {
            // The point falls inside the digits: 12345 with exponent 3 is cut after four of them,
            // giving 1234.5.
            out = digits.left(exponent + 1) + '.' + digits.mid(exponent + 1);
        }
    } else {
        // The exponent gets a sign and at least two digits: 1.5e+20, 1e-05.
        out = digits.left(1);
        if (digits.size() > 1)
            out += '.' + digits.mid(1);
        out += exponent < 0 ? "e-" : "e+";
        out += QByteArray::number(std::abs(exponent)).rightJustified(2, '0');
    }
    return negative ? '-' + out : out;
}

// Appends to one shared buffer and calls itself for nested values, with no white space between
// tokens. Any change to this output changes the signed bytes, and signatures made before it would
// no longer match.
void append_canonical(QByteArray &out, const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: out += "null"; break;
    case QJsonValue::Bool: out += value.toBool() ? "true" : "false"; break;
    case QJsonValue::Double: {
        // Qt keeps integers written without a fraction or exponent as integers.
        const QVariant variant = value.toVariant();
        // An integer must not pass through double, which is exact only up to 2^53:
        // 9007199254740993 would come out as 9007199254740992.
        if (variant.typeId() == QMetaType::LongLong)
            out += QByteArray::number(variant.toLongLong());
        else
            out += shortest_double(value.toDouble());
        break;
    }
    case QJsonValue::String: append_escaped(out, value.toString()); break;
    case QJsonValue::Array: {
        out += '[';
        const QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (i > 0)
                out += ',';
            append_canonical(out, array.at(i));
        }
        out += ']';
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        QStringList keys = object.keys();
        // Code point order, which differs from UTF-16 order above the basic plane.
        std::sort(keys.begin(), keys.end(),
                  [](const QString &a, const QString &b) { return a.toUcs4() < b.toUcs4(); });
        out += '{';
        bool first = true;
        for (const QString &key : std::as_const(keys)) {
            if (!first)
                out += ',';
            first = false;
            append_escaped(out, key);
            out += ':';
            append_canonical(out, object.value(key));
        }
        out += '}';
        break;
    }
    }
}

// Object members counted as the text writes them: every ':' outside a string separates one. Only
// meaningful for text that parsed as JSON.
qsizetype written_member_count(QByteArrayView text) {
    // For {"a:b":{"c":1}} the result is 2, since the colon inside the first key is skipped.
    // Working on bytes is enough: in UTF-8 no part of a multi-byte character equals a quote, colon
    // or backslash.
    qsizetype count = 0;
    bool in_string = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (in_string) {
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                in_string = false;
        } else if (ch == '"') {
            in_string = true;
        } else if (ch == ':') {
            ++count;
        }
    }
    return count;
}

// A high surrogate must be followed at once by a low one, and the pair is stepped over together. A
// lone half is refused because UTF-8 cannot carry it, so the canonical bytes could not represent
// the text faithfully.
bool valid_utf16(const QString &text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (ch.isSurrogate())
            return false;
    }
    return true;
}

// Object members as the parser kept them, and whether every text in the tree is valid Unicode.
// A parser keeps one member per key, so fewer members here than in the text means a key was repeated.
qsizetype kept_member_count(const QJsonValue &value, bool *valid_text) {
    // valid_text is only ever cleared here, so the caller must start it as true. An array adds the
    // members of its items but nothing for itself.
    qsizetype count = 0;
    if (value.isString()) {
        *valid_text = *valid_text && valid_utf16(value.toString());
    } else if (value.isArray()) {
        for (const QJsonValue &item : value.toArray())
            count += kept_member_count(item, valid_text);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        // Keys are kept sorted; two that read alike sit side by side. Counted as one, they show up
        // as fewer members than the text writes.
        const QStringList keys = object.keys();
        count -= std::adjacent_find(keys.begin(), keys.end()) != keys.end() ? 1 : 0;
        for (auto it = object.begin(); it != object.end(); ++it) {
            *valid_text = *valid_text && valid_utf16(it.key());
            // One for the member itself plus those below it: {"a":{"b":1}} gives 2.
            count += 1 + kept_member_count(it.value(), valid_text);
        }
    }
    return count;
}

// A number such as 1.5 also answers isDouble, so the type of the variant decides.
bool is_integer(const QJsonValue &value) {
    // Qt keeps an integral number that fits 64 bits as an integer, however it was spelt.
    return value.isDouble() && value.toVariant().typeId() == QMetaType::LongLong;
}

// An absent key passes; a field that must be present is demanded elsewhere. An explicit null is
// not undefined, so it reaches ok, and the checks used in this file refuse it.
void require_type(const QJsonObject &manifest, const char *key, bool (*ok)(const QJsonValue &)) {
    const QJsonValue value = manifest.value(QLatin1String(key));
    if (!value.isUndefined() && !ok(value))
        throw AppError(MANIFEST_FIELD_TYPE_TEXT.arg(QLatin1String(key)));
}

// A missing value and one of another type both read as empty, so callers need a single isEmpty
// test.
QString text_of(const QJsonValue &value) {
    return value.isString() ? value.toString() : QString();
}

}  // namespace

// "V1.2.4" goes 1, 1002, 1002004. Missing parts are not padded: "V2.0" gives 2000, which is the
// smaller number. Four full groups reach 999999999999, well inside qint64.
qint64 parse_version_code(const QString &text) {
    qint64 code = 0;
    int numbers = 0;
    qsizetype i = 0;
    while (i < text.size() && numbers < 4) {
        // isDigit also accepts digits of other scripts; the second test turns those into
        // separators.
        if (!text.at(i).isDigit() || text.at(i).unicode() > 0x7f) {
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < text.size() && text.at(end).unicode() >= '0' && text.at(end).unicode() <= '9')
            ++end;
        QStringView run = QStringView(text).mid(i, end - i);
        // Leading zeros go before the length is judged, so "0007" is 7 and not 999.
        while (run.size() > 1 && run.front() == u'0')
            run = run.mid(1);
        // Four or more digits are taken as 999 without converting them, so a very long run cannot
        // overflow.
        const qint64 number = run.size() > 3 ? 999 : run.toLongLong();
        code = code * 1000 + std::clamp<qint64>(number, 0, 999);
        ++numbers;
        i = end;
    }
    return code;
}

QByteArray canonical_json(const QJsonValue &value) {
    QByteArray out;
    append_canonical(out, value);
    return out;
}

// Works on a copy, so the caller's object keeps its signature. A member named "signature" deeper
// in the tree stays and is covered like any other.
QByteArray manifest_signed_bytes(QJsonObject manifest) {
    manifest.remove(QStringLiteral("signature"));
    return canonical_json(manifest);
}

QByteArray decode_manifest_signature(const QString &text) {
    QByteArray encoded = text.trimmed().toLatin1();
    // Both alphabets are brought to the standard one, and the optional padding is cut, before a
    // single strict decode.
    encoded.replace('-', '+').replace('_', '/');
    while (encoded.endsWith('='))
        encoded.chop(1);
    // Without the abort flag, Qt would skip foreign characters and still return bytes.
    const auto decoded = QByteArray::fromBase64Encoding(
        encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // An Ed25519 signature has 64 bytes, which is 86 characters without padding.
    if (!decoded || decoded.decoded.size() != 64)
        return {};
    return decoded.decoded;
}

QJsonObject read_manifest_object(const QByteArray &body_in) {
    if (body_in.size() > MAX_MANIFEST_BYTES)
        throw AppError(MANIFEST_TOO_LARGE_TEXT);
    // The parser and the member count below must both see this same text, without the leading
    // mark.
    QByteArray body = body_in;
    if (body.startsWith("\xEF\xBB\xBF"))
        body.remove(0, 3);
    // Qt's reader drops a byte-order mark anywhere in the text, so "\uFEFFurl" would read as "url"
    // here and as another key everywhere else.
    if (body.contains("\xEF\xBB\xBF"))
        throw AppError(MANIFEST_FORMAT_TEXT);
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject())
        throw AppError(MANIFEST_FORMAT_TEXT);
    const QJsonObject manifest = document.object();
    bool valid_text = true;
    // {"a":1,"a":2} writes two members but keeps one, so the comparison below refuses it.
    const qsizetype kept = kept_member_count(manifest, &valid_text);
    if (!valid_text)
        throw AppError(MANIFEST_FORMAT_TEXT);
    // Qt keeps the last of repeated keys; another reader may keep the first. Either way the text
    // would say two things, so it says nothing.
    if (kept != written_member_count(body))
        throw AppError(MANIFEST_DUPLICATE_KEY_TEXT);
    return manifest;
}

// require_type lets absent fields pass, so size, tested at the end, is the one field whose absence
// is refused here.
void check_manifest_fields(const QJsonObject &manifest) {
    const auto is_text = [](const QJsonValue &value) { return value.isString(); };
    for (const char *key : {"signature", "product_id", "version", "download_url", "url", "sha256"})
        require_type(manifest, key, is_text);
    const auto is_bool = [](const QJsonValue &value) { return value.isBool(); };
    for (const char *key : {"mandatory", "force"})
        require_type(manifest, key, is_bool);
    // Zero is allowed and has the same effect as leaving the field out: the code is then computed
    // from the version text.
    require_type(manifest, "version_code",
                 [](const QJsonValue &value) { return is_integer(value) && value.toInteger() >= 0; });
    require_type(manifest, "notes", [](const QJsonValue &value) {
        if (value.isString())
            return true;
        if (!value.isArray())
            return false;
        const QJsonArray notes = value.toArray();
        // An empty list passes, since all_of holds for no elements.
        return std::all_of(notes.begin(), notes.end(), [](const QJsonValue &note) { return note.isString(); });
    });
    const QJsonValue size = manifest.value(QStringLiteral("size"));
    // An absent size is undefined and fails is_integer. The upper bound itself, 314572800 bytes,
    // is accepted.
    if (!is_integer(size) || size.toInteger() <= 0 || size.toInteger() > MAX_UPDATE_PACKAGE_BYTES)
        throw AppError(MANIFEST_BAD_SIZE_TEXT);
}

// The product is compared before the field types, so another product's manifest is reported as
// foreign even when its fields would fail too. A missing product_id reads as empty and is refused
// the same way.
UpdateInfo update_info_from_manifest(const QJsonObject &manifest, const QUrl &manifest_url) {
    if (text_of(manifest.value(QStringLiteral("product_id"))) != PRODUCT_ID)
        throw AppError(MANIFEST_FOREIGN_TEXT);
    check_manifest_fields(manifest);
    // download_url wins; url is used when it is absent or blank.
    QString download_url = text_of(manifest.value(QStringLiteral("download_url"))).trimmed();
    if (download_url.isEmpty())
        download_url = text_of(manifest.value(QStringLiteral("url"))).trimmed();
    if (download_url.isEmpty())
        throw AppError(MANIFEST_NO_URL_TEXT);
    const QString sha256 = text_of(manifest.value(QStringLiteral("sha256"))).trimmed().toLower();
    if (sha256.isEmpty())
        throw AppError(MANIFEST_NO_SHA_TEXT);

    UpdateInfo info;
    const QJsonValue notes = manifest.value(QStringLiteral("notes"));
    QStringList raw_notes;
    // A single text becomes one note, even when it holds several lines.
    if (notes.isString()) {
        raw_notes << notes.toString();
    } else if (notes.isArray()) {
        for (const QJsonValue &note : notes.toArray())
            raw_notes << text_of(note);
    }
    for (const QString &note : std::as_const(raw_notes)) {
        if (!note.trimmed().isEmpty())
            info.notes << note.trimmed();
    }
    const QString version = text_of(manifest.value(QStringLiteral("version"))).trimmed();
    // An absent version_code reads as 0, which selects the code of the version text.
    const qint64 declared_code = manifest.value(QStringLiteral("version_code")).toInteger();
    info.version_code = declared_code != 0 ? declared_code : parse_version_code(version);
    // Without a version text the code stands in for it: 5 is shown as V5.
    info.version = version.isEmpty() ? QStringLiteral("V%1").arg(info.version_code) : version;
    // A relative address such as pkg.zip replaces the last path segment of the manifest's own
    // address; an absolute one stays as it is.
    info.download_url = manifest_url.resolved(QUrl(download_url)).toString();
    info.sha256 = sha256;
    info.size = manifest.value(QStringLiteral("size")).toInteger();
    // Either flag is enough, and an absent one counts as false.
    info.mandatory = manifest.value(QStringLiteral("mandatory")).toBool() ||
                     manifest.value(QStringLiteral("force")).toBool();
    info.raw = manifest;
    return info;
}

// The order matters: verify needs the signature still in the object, and the field values are used
// only once it has returned. Removing the signature afterwards keeps it out of UpdateInfo::raw.
UpdateInfo read_update_manifest(const QByteArray &body, const QUrl &manifest_url, const ManifestVerifier &verify) {
    QJsonObject manifest = read_manifest_object(body);
    verify(manifest);
    manifest.remove(QStringLiteral("signature"));
    return update_info_from_manifest(manifest, manifest_url);
}
