/*
 * Fetches the update manifest, verifies its Ed25519 signature and decides whether there is an
 * update to offer. fetch_update_info downloads the body under a size cap and passes it to
 * parse_update_manifest, which hands _verify_manifest_signature to the reader as its callback;
 * get_update_if_available then compares version codes. Postponing the prompt is a separate path:
 * remember_skip_for_days writes a record to the state file and should_skip_auto_prompt reads it
 * back, with that file as their only link.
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
#include <QJsonDocument>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// Null stands for every failure, be it an unreadable PEM or a key of another algorithm, and the
// caller reports them all as one bad key.
std::unique_ptr<EVP_PKEY, PkeyDeleter> load_public_key(const QByteArray &pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), BIO_free);
    if (!bio)
        return {};
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return {};
    return key;
}

QString text_of(const QJsonValue &value) {
    return value.isString() ? value.toString() : QString();
}

QString state_path() {
    return QDir(data_dir()).filePath(UPDATE_STATE_NAME);
}

// A file that is missing, unreadable or not a JSON object gives an empty object, so callers see it
// as having no record.
QJsonObject read_state() {
    QFile file(state_path());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    return document.isObject() ? document.object() : QJsonObject();
}

}  // namespace

// Uses the same parser that the reader applies to a manifest without its own version_code.
qint64 current_version_code() {
    return parse_version_code(VERSION_TEXT);
}

// Needs the manifest with its signature still inside. Returning normally means that the signature
// holds; any other outcome throws.
void _verify_manifest_signature(const QJsonObject &manifest, const QByteArray &public_key_pem) {
    const QString signature_text = text_of(manifest.value(QStringLiteral("signature"))).trimmed();
    if (signature_text.isEmpty())
        throw AppError(MANIFEST_NO_SIGNATURE_TEXT);
    const auto key = load_public_key(public_key_pem);
    if (!key)
        throw AppError(MANIFEST_BAD_KEY_TEXT);
    // Gives 64 bytes or nothing, so a signature of the wrong length never reaches OpenSSL.
    const QByteArray signature = decode_manifest_signature(signature_text);
    if (signature.isEmpty())
        throw AppError(MANIFEST_BAD_SIGNATURE_TEXT);
    // Rebuilds the bytes the signer signed, leaving the signature out.
    const QByteArray message = manifest_signed_bytes(manifest);
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // The digest stays null because Ed25519 hashes the message itself.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw AppError(MANIFEST_BAD_KEY_TEXT);
    const int verified = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                                          size_t(signature.size()),
                                          reinterpret_cast<const unsigned char *>(message.constData()),
                                          size_t(message.size()));
    // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
    // errors, so testing for non-zero would accept an error.
    if (verified != 1)
        throw AppError(MANIFEST_BAD_SIGNATURE_TEXT);
}

UpdateInfo parse_update_manifest(const QByteArray &body, const QUrl &manifest_url,
                                 const QByteArray &public_key_pem) {
    // Capturing the key by reference is enough, since the callback runs before
    // read_update_manifest returns.
    return read_update_manifest(body, manifest_url, [&public_key_pem](const QJsonObject &manifest) {
        _verify_manifest_signature(manifest, public_key_pem);
    });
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
    // Tested before the body is parsed, so an oversized answer is reported as such and not as a
    // format error.
    if (too_large)
        throw AppError(MANIFEST_TOO_LARGE_TEXT);
    // The address also serves as the base for a relative download address.
    return parse_update_manifest(body, url, settings.public_key_pem);
}

std::optional<UpdateInfo> get_update_if_available(std::chrono::milliseconds timeout) {
    UpdateInfo info = fetch_update_info(timeout);
    // An equal code is no update. An empty result means nothing newer was found; a failed fetch or
    // check still throws.
    if (info.version_code <= current_version_code())
        return std::nullopt;
    return info;
}

bool should_skip_auto_prompt(const UpdateInfo &info) {
    // A mandatory update is prompted for whatever was postponed earlier.
    if (info.mandatory)
        return false;
    const QJsonValue skip = read_state().value(QStringLiteral("skip_update_prompt"));
    if (!skip.isObject())
        return false;
    const QJsonObject object = skip.toObject();
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // The record holds for one version text, so another release prompts again at once. A missing
    // until reads as 0 and has therefore expired.
    return object.value(QStringLiteral("version")).toString() == info.version &&
           object.value(QStringLiteral("until")).toDouble() > now;
}

void remember_skip_for_days(const UpdateInfo &info, int days) {
    // Starts from the stored object so that its other entries survive the rewrite.
    QJsonObject state = read_state();
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    QJsonObject skip;
    skip.insert(QStringLiteral("version"), info.version);
    // Kept in seconds since the epoch, as the reading side expects. Anything below one day counts
    // as one; 3 days add 259200.
    skip.insert(QStringLiteral("until"), now + double(std::max(1, days)) * 86400.0);
    state.insert(QStringLiteral("skip_update_prompt"), skip);
    // QSaveFile replaces the old file only on commit, so a failed write leaves the earlier state
    // in place.
    QSaveFile file(state_path());
    const QByteArray text = json_text_indent_2(state);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw AppError(QStringLiteral("无法写入更新状态文件：%1").arg(file.errorString()));
}
