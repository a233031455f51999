/*
 * Fetches an update manifest, checks its Ed25519 signature over a canonical JSON form and turns
 * its fields into an UpdateInfo. A body passes the size limit, JSON parsing, signature check,
 * product check and field checks in that order, and the first failure throws. The canonical writer
 * defines the signed bytes, so a change to its escaping, key order or number layout makes existing
 * signatures fail. Separately, a JSON state file in the data folder holds the skip-prompt choice
 * and is read and rewritten whole.
 */
#include "updater/update_manifest.h"

#include "core/app_error.h"
#include "core/config_store.h"
#include "core/paths.h"
#include "updater/http_fetch.h"
#include "updater/update_settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QVariant>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// Collects characters that need no escape into a run and writes the run when an escape or the end
// comes. For a, newline, b it flushes a at index 1, writes the escape, restarts the run at index 2
// and flushes b after the loop.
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
        if (!escape && code >= 0x20)
            continue;
        flush(i);
        run_start = i + 1;
        if (escape)
            out += escape;
        else
            out += QByteArray("\\u") + QByteArray::number(int(code), 16).rightJustified(4, '0');
    }
    flush(text.size());
    out += '"';
}

// The shortest decimal that reads back as the same double, in the usual layout of such writers:
// positional between 1e-4 and 1e16 (with ".0" when integral), else d.ddde+XX.
QByteArray shortest_double(double value) {
    // JSON has no infinity or NaN, so both are written as null.
    if (!std::isfinite(value))
        return QByteArrayLiteral("null");
    const QByteArray scientific = QByteArray::number(value, 'e', QLocale::FloatingPointShortest);
    const qsizetype e = scientific.indexOf('e');
    QByteArray mantissa = scientific.left(e);
    const int exponent = scientific.mid(e + 1).toInt();
    const bool negative = mantissa.startsWith('-');
    if (negative)
        mantissa.remove(0, 1);
    QByteArray digits = mantissa;
    digits.replace(".", "");
    QByteArray out;
    if (exponent >= -4 && exponent < 16) {
        // Zeros fill the gap after the point: 1.5e-04 has digits 15 and exponent -4, so three
        // zeros go in and give 0.00015.
        if (exponent < 0) {
            out = "0." + QByteArray(-exponent - 1, '0') + digits;
        } else if (digits.size() <= exponent + 1) {
            // Zeros fill up to the units place: 1.5e+03 needs four places and has two digits,
            // which gives 1500.0. Zero comes out as 0.0.
            out = digits + QByteArray(exponent + 1 - digits.size(), '0') + ".0";
        } else {
            // The point falls inside the digits: 1.2325e+02 has three places before it, which
            // gives 123.25.
            out = digits.left(exponent + 1) + '.' + digits.mid(exponent + 1);
        }
    } else {
        // The exponent keeps a sign and at least two digits: 2.5e-7 gives 2.5e-07, and 1e16 gives
        // 1e+16 without a point.
        out = digits.left(1);
        if (digits.size() > 1)
            out += '.' + digits.mid(1);
        out += exponent < 0 ? "e-" : "e+";
        out += QByteArray::number(std::abs(exponent)).rightJustified(2, '0');
    }
    return negative ? '-' + out : out;
}

void append_canonical(QByteArray &out, const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: out += "null"; break;
    case QJsonValue::Bool: out += value.toBool() ? "true" : "false"; break;
    case QJsonValue::Double: {
        // Qt keeps integers written without a fraction or exponent as integers.
        const QVariant variant = value.toVariant();
        // Integers bypass double, so values above 2^53 keep their exact digits and 5 is written as
        // 5, not 5.0.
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
        // UTF-16 order puts U+1F600, whose first unit is 0xD83D, before U+FF01; by code point it
        // comes after. The signer has to sort the same way.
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

struct PkeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// Returns null for PEM text that does not parse and also for a key of another type, such as RSA.
// The BIO reads pem's own buffer without copying it, so pem has to outlive the read.
std::unique_ptr<EVP_PKEY, PkeyDeleter> load_public_key(const QByteArray &pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), BIO_free);
    if (!bio)
        return {};
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return {};
    return key;
}

// A field of the wrong type reads as empty, so callers treat it exactly like an absent one.
QString text_of(const QJsonValue &value) {
    return value.isString() ? value.toString() : QString();
}

QString state_path() {
    return QDir(data_dir()).filePath(UPDATE_STATE_NAME);
}

// A file that is absent, unreadable or not a JSON object counts as an empty state.
QJsonObject read_state() {
    QFile file(state_path());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    return document.isObject() ? document.object() : QJsonObject();
}

}  // namespace

// Each run of ASCII digits becomes one base-1000 place: V1.02.3 gives 1, then 1 * 1000 + 2 = 1002,
// then 1002 * 1000 + 3 = 1002003. Shorter versions are not padded: 1.2 gives 1002 and 1.2.0 gives
// 1002000, so comparing codes presumes the same count of numbers. Four places stay below 10^12,
// well inside qint64.
qint64 parse_version_code(const QString &text) {
    qint64 code = 0;
    int numbers = 0;
    qsizetype i = 0;
    while (i < text.size() && numbers < 4) {
        // isDigit also accepts digits of other scripts; the second test makes them act as
        // separators.
        if (!text.at(i).isDigit() || text.at(i).unicode() > 0x7f) {
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < text.size() && text.at(end).unicode() >= '0' && text.at(end).unicode() <= '9')
            ++end;
        QStringView run = QStringView(text).mid(i, end - i);
        // Leading zeros go first so that the length test measures the value: 0012 is 12, while
        // 2024 has four digits and becomes 999. The length test also spares toLongLong a run too
        // long for it.
        while (run.size() > 1 && run.front() == u'0')
            run = run.mid(1);
        const qint64 number = run.size() > 3 ? 999 : run.toLongLong();
        code = code * 1000 + std::clamp<qint64>(number, 0, 999);
        ++numbers;
        i = end;
    }
    return code;
}

qint64 current_version_code() {
    return parse_version_code(VERSION_TEXT);
}

QByteArray canonical_json(const QJsonValue &value) {
    QByteArray out;
    append_canonical(out, value);
    return out;
}

QByteArray manifest_signed_bytes(QJsonObject manifest) {
    manifest.remove(QStringLiteral("signature"));
    return canonical_json(manifest);
}

QByteArray decode_manifest_signature(const QString &text) {
    // toLatin1 turns characters outside Latin-1 into a question mark, which is in neither
    // alphabet, so the decoder rejects them. A 64-byte signature takes 86 characters once the
    // padding is stripped.
    QByteArray encoded = text.trimmed().toLatin1();
    encoded.replace('-', '+').replace('_', '/');
    while (encoded.endsWith('='))
        encoded.chop(1);
    const auto decoded = QByteArray::fromBase64Encoding(
        encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 64)
        return {};
    return decoded.decoded;
}

void _verify_manifest_signature(const QJsonObject &manifest, const QByteArray &public_key_pem) {
    const QString signature_text = text_of(manifest.value(QStringLiteral("signature"))).trimmed();
    if (signature_text.isEmpty())
        throw AppError(MANIFEST_NO_SIGNATURE_TEXT);
    const auto key = load_public_key(public_key_pem);
    if (!key)
        throw AppError(MANIFEST_BAD_KEY_TEXT);
    const QByteArray signature = decode_manifest_signature(signature_text);
    if (signature.isEmpty())
        throw AppError(MANIFEST_BAD_SIGNATURE_TEXT);
    const QByteArray message = manifest_signed_bytes(manifest);
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest is named and the whole message goes through the
    // one-shot EVP_DigestVerify.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw AppError(MANIFEST_BAD_KEY_TEXT);
    const int verified = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                                          size_t(signature.size()),
                                          reinterpret_cast<const unsigned char *>(message.constData()),
                                          size_t(message.size()));
    // Only 1 means verified: 0 is a mismatch and other values are errors, so a test for nonzero
    // would let errors pass.
    if (verified != 1)
        throw AppError(MANIFEST_BAD_SIGNATURE_TEXT);
}

UpdateInfo parse_update_manifest(const QByteArray &body_in, const QUrl &manifest_url,
                                 const QByteArray &public_key_pem) {
    if (body_in.size() > MAX_MANIFEST_BYTES)
        throw AppError(MANIFEST_TOO_LARGE_TEXT);
    QByteArray body = body_in;
    if (body.startsWith("\xEF\xBB\xBF"))
        body.remove(0, 3);
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject())
        throw AppError(MANIFEST_FORMAT_TEXT);
    QJsonObject manifest = document.object();
    // This comes before any field is read, so the values below are taken from signed content only.
    _verify_manifest_signature(manifest, public_key_pem);
    manifest.remove(QStringLiteral("signature"));

    if (text_of(manifest.value(QStringLiteral("product_id"))) != PRODUCT_ID)
        throw AppError(MANIFEST_FOREIGN_TEXT);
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
    // A single string and an array both work. Array entries that are not strings become empty and
    // drop out in the loop below.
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
    // toInteger gives 0 for a missing or non-integer value, which counts as not declared. V2.1.0
    // without a code then gives 2001000, and a code of 5 without a version is shown as V5.
    const qint64 declared_code = manifest.value(QStringLiteral("version_code")).toInteger();
    info.version_code = declared_code != 0 ? declared_code : parse_version_code(version);
    info.version = version.isEmpty() ? QStringLiteral("V%1").arg(info.version_code) : version;
    // A manifest at /a/m.json that names p.zip gives /a/p.zip on the same host; an absolute
    // address stays as it is.
    info.download_url = manifest_url.resolved(QUrl(download_url)).toString();
    info.sha256 = sha256;
    info.size = manifest.value(QStringLiteral("size")).toInteger();
    // Either flag is enough, but only JSON true counts: toBool reads 1 or "true" as false.
    info.mandatory = manifest.value(QStringLiteral("mandatory")).toBool() ||
                     manifest.value(QStringLiteral("force")).toBool();
    info.raw = manifest;
    return info;
}

UpdateInfo fetch_update_info(std::chrono::milliseconds timeout) {
    const UpdateSettings settings = update_settings();
    if (settings.manifest_url.isEmpty())
        throw AppError(NO_UPDATE_SERVER_TEXT);
    const QUrl url(settings.manifest_url);
    const HttpHeaders headers = {{"User-Agent", UPDATE_USER_AGENT.toUtf8()},
                                 {"Accept", "application/json"},
                                 {"Cache-Control", "no-cache"}};
    bool too_large = false;
    const QByteArray body = http_get_capped(url, headers, timeout, MAX_MANIFEST_BYTES, &too_large);
    // Tested before parsing, so an oversized reply gets its own message instead of a format error.
    if (too_large)
        throw AppError(MANIFEST_TOO_LARGE_TEXT);
    return parse_update_manifest(body, url, settings.public_key_pem);
}

std::optional<UpdateInfo> get_update_if_available(std::chrono::milliseconds timeout) {
    UpdateInfo info = fetch_update_info(timeout);
    // An equal code counts as up to date and a lower one is not offered. A manifest with neither
    // code nor version has code 0, which cannot exceed the running one.
    if (info.version_code <= current_version_code())
        return std::nullopt;
    return info;
}

bool should_skip_auto_prompt(const UpdateInfo &info) {
    if (info.mandatory)
        return false;
    // With no stored choice the value is undefined, not an object, and the prompt appears.
    const QJsonValue skip = read_state().value(QStringLiteral("skip_update_prompt"));
    if (!skip.isObject())
        return false;
    const QJsonObject object = skip.toObject();
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // The choice holds for this exact version text until a time in epoch seconds, so a release
    // with another version prompts again at once.
    return object.value(QStringLiteral("version")).toString() == info.version &&
           object.value(QStringLiteral("until")).toDouble() > now;
}

void remember_skip_for_days(const UpdateInfo &info, int days) {
    // The state is read first so that its other entries survive the rewrite.
    QJsonObject state = read_state();
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    QJsonObject skip;
    skip.insert(QStringLiteral("version"), info.version);
    // Anything below 1 counts as one day; 7 days add 604800 seconds.
    skip.insert(QStringLiteral("until"), now + double(std::max(1, days)) * 86400.0);
    state.insert(QStringLiteral("skip_update_prompt"), skip);
    // QSaveFile replaces the old file only on commit, so a failed write leaves the earlier state
    // in place.
    QSaveFile file(state_path());
    const QByteArray text = json_text_indent_2(state);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw AppError(QStringLiteral("无法写入更新状态文件：%1").arg(file.errorString()));
}
