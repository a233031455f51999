/*
 * Turns a manifest draft into a signed manifest. sign_update_manifest applies the reader's field
 * checks, fills in product_id and version_code, and signs the canonical bytes with an Ed25519 key.
 * Each change to the object has to come before manifest_signed_bytes, because a later one would
 * break the signature; the signature itself is the sole addition after it. The work is done on a
 * copy, so a failure leaves the caller's draft as it was.
 */
#include "updater/manifest_signing.h"

#include "core/app_error.h"
#include "updater/update_manifest.h"
#include "updater/update_settings.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace {

// Frees the key on every way out, the throws included.
struct PkeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// Trimmed, so a blank field counts as missing.
QString text_of(const QJsonObject &object, const char *key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString().trimmed() : QString();
}

}  // namespace

// A version_code of 0 counts as absent: "V1.2.4" alone then gives 1002004.
qint64 manifest_version_code(const QJsonObject &manifest) {
    const qint64 code = manifest.value(QStringLiteral("version_code")).toInteger();
    return code != 0 ? code : parse_version_code(text_of(manifest, "version"));
}

QByteArray encode_manifest_signature(const QByteArray &signature) {
    return signature.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QJsonObject sign_update_manifest(QJsonObject manifest, const QByteArray &private_key_pem,
                                 std::optional<qint64> previous_version_code) {
    // A draft that was signed before loses its old signature here and gets a new one.
    manifest.remove(QStringLiteral("signature"));
    // The program refuses a field of the wrong type, or a missing or unbounded size: so does the signer.
    check_manifest_fields(manifest);
    const QString product = text_of(manifest, "product_id");
    // An absent product_id is filled in below; one that names another product is refused, not
    // overwritten.
    if (!product.isEmpty() && product != PRODUCT_ID)
        throw AppError(QStringLiteral("清单的 product_id 不是 %1。").arg(PRODUCT_ID));
    manifest.insert(QStringLiteral("product_id"), PRODUCT_ID);
    if (text_of(manifest, "download_url").isEmpty() && text_of(manifest, "url").isEmpty())
        throw AppError(MANIFEST_NO_URL_TEXT);
    if (text_of(manifest, "sha256").isEmpty())
        throw AppError(MANIFEST_NO_SHA_TEXT);
    const qint64 code = manifest_version_code(manifest);
    // Zero means that neither field gave a usable number.
    if (code <= 0)
        throw AppError(QStringLiteral("清单缺少版本号（version 或 version_code）。"));
    // An equal code is refused too: after 1002004 the next must be at least 1002005.
    if (previous_version_code && code <= *previous_version_code)
        throw AppError(QStringLiteral("版本号 %1 不高于上一版本的 %2，已拒绝签名。").arg(code).arg(*previous_version_code));
    // Written out even when it equals the code of the version text: the program compares codes, and
    // a version text such as "V2.0" would otherwise compare below "V1.2.4".
    manifest.insert(QStringLiteral("version_code"), code);

    // The BIO reads the PEM bytes in place, so private_key_pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(private_key_pem.constData(), int(private_key_pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                                   : nullptr);
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        throw AppError(QStringLiteral("私钥不是 Ed25519 私钥（PEM）。"));
    const QByteArray message = manifest_signed_bytes(manifest);
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    QByteArray signature(64, Qt::Uninitialized);
    size_t length = size_t(signature.size());
    // Ed25519 does its own hashing, so no digest is named and the message goes in as one piece.
    // length enters as the buffer's size and returns as the bytes written.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size())) != 1 ||
        length != 64)
        throw AppError(QStringLiteral("签名失败。"));
    manifest.insert(QStringLiteral("signature"), QString::fromLatin1(encode_manifest_signature(signature)));
    return manifest;
}
