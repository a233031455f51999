/*
 * Makes the raw material for the updater tests: fresh keys, signed manifests, zip archives and
 * digests. Keys pass between functions as PEM text, so the private half from generate_keys() can
 * go straight into sign_raw(). OpenSSL objects are held by owning pointers and freed on every
 * path, and most failures are thrown as std::runtime_error to stop a test early.
 */
#include "update_fixture.h"

#include "updater/manifest_signing.h"

#include <QCryptographicHash>
#include <QFile>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

namespace update_fixture {

namespace {

// The pointer leads into memory the BIO owns. QByteArray copies `size` bytes from it, so the
// result stays valid after the BIO is freed.
QByteArray bio_text(BIO *bio) {
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, size);
}

}  // namespace

Ed25519Keys generate_keys() {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key)
        throw std::runtime_error("key generation failed");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> private_bio(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> public_bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(private_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_PUBKEY(public_bio.get(), key);
    return {bio_text(private_bio.get()), bio_text(public_bio.get())};
}

QByteArray generate_ec_public_pem() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                           EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The null check comes first, so a failed key generation never reaches the PEM writer, which
    // returns 1 on success.
    if (!key || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
        throw std::runtime_error("EC key generation failed");
    return bio_text(bio.get());
}

QJsonObject sign_raw(QJsonObject manifest, const QByteArray &private_pem) {
    // A signature cannot cover itself. Removing an old one also lets a manifest that is already
    // signed be changed and signed again.
    manifest.remove(QStringLiteral("signature"));
    // The BIO reads straight from the caller's bytes without copying them, so `private_pem` must
    // outlive it, as it does for the length of this call.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(private_pem.constData(), int(private_pem.size())),
                                                   BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const QByteArray message = manifest_signed_bytes(manifest);
    // An Ed25519 signature is always 64 bytes, so the buffer is sized up front.
    QByteArray signature(64, Qt::Uninitialized);
    size_t length = 64;
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL accepts it only
    // through the one-shot EVP_DigestSign, not piece by piece.
    if (!key || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size())) != 1)
        throw std::runtime_error("signing failed");
    manifest.insert(QStringLiteral("signature"), QString::fromLatin1(encode_manifest_signature(signature)));
    return manifest;
}

void write_zip(const QString &path, const QList<ZipEntry> &entries) {
    QuaZip zip(path);
    // Member names hold characters such as "·", which need the UTF-8 flag to read back unchanged.
    zip.setUtf8Enabled(true);
    if (!zip.open(QuaZip::mdCreate))
        throw std::runtime_error("cannot create zip");
    for (const ZipEntry &entry : entries) {
        QuaZipFile file(&zip);
        QuaZipNewInfo info(entry.name);
        // Unix file modes in octal: folder, executable file, plain file. Zip keeps them in the
        // upper 16 bits of the external attributes, so 0100644 (0x81A4) is stored as 0x81A40000.
        const quint32 mode = entry.name.endsWith(QLatin1Char('/')) ? 040755u : (entry.executable ? 0100755u : 0100644u);
        info.externalAttr = mode << 16;
        if (!file.open(QIODevice::WriteOnly, info))
            throw std::runtime_error("cannot add zip member");
        file.write(entry.data);
        // Each member is closed before the next is opened, since an archive is written one member
        // at a time.
        file.close();
    }
    zip.close();
}

// Gives 64 lower-case hex digits.
QString sha256_hex(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace update_fixture
