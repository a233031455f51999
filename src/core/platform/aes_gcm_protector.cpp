/*
 * Seals and opens secrets with AES-256-GCM under a key file that the first seal creates. Both
 * directions fetch the key through _key(), which resolves the current path, consults a
 * mutex-guarded cache and only then reads the disk. A failed seal throws, while a failed open
 * gives an empty optional. The Unix branch and the other one differ in how the key file is
 * published and its folder restricted.
 */
#include "core/platform/aes_gcm_protector.h"

#include "core/app_error.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QString KEY_FILE_NAME = QStringLiteral("credential.key");

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() {
    return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

std::optional<QByteArray> read_key_file(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Asks for one byte more than a key so that an oversized file is noticed: 33 bytes come back
    // and fail the size test.
    const QByteArray key = file.read(AesGcmProtector::KEY_BYTES + 1);
    if (key.size() != AesGcmProtector::KEY_BYTES)
        return std::nullopt;
    return key;
}

#if defined(Q_OS_UNIX)
// write() may take only part of the data: if 20 of 32 bytes go out, the loop continues at offset
// 20 with 12 left.
bool write_all(int fd, const QByteArray &data) {
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Publishes a new key without ever exposing a half-written file: the key is written to a private
// temporary file and hard-linked into place, which fails if another process got there first.
bool create_key_file(const QString &path, const QByteArray &key) {
    const QByteArray target = QFile::encodeName(path);
    // The temporary name sits beside the target because a hard link cannot cross file systems.
    // mkstemp() fills in the X's in place, so the link and unlink below use the real name.
    QByteArray temp = target + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());  // created 0600
    if (fd < 0)
        return false;
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    // Flushed before linking, so that after a crash the final name does not stand for bytes that
    // never reached the disk.
    const bool written = write_all(fd, key) && ::fsync(fd) == 0;
    ::close(fd);
    const bool linked = written && ::link(temp.constData(), target.constData()) == 0;
    ::unlink(temp.constData());
    return linked;
}

void restrict_dir(const QString &dir) {
    ::chmod(QFile::encodeName(dir).constData(), S_IRWXU);
}
#else
bool create_key_file(const QString &path, const QByteArray &key) {
    QFile file(path);
    if (!file.open(QIODevice::NewOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.write(key) == key.size();
}

void restrict_dir(const QString &dir) {
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}
#endif

}  // namespace

// Resolved from the environment at each call. A blank override counts as unset, and a relative one
// is made absolute.
QString AesGcmProtector::key_dir() {
    const QString overridden = qEnvironmentVariable("TESSALINE_KEY_DIR").trimmed();
    if (!overridden.isEmpty())
        return QDir::cleanPath(QDir(overridden).absolutePath());
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("tessaline"));
}

QString AesGcmProtector::key_path() {
    return QDir(key_dir()).filePath(KEY_FILE_NAME);
}

std::optional<QByteArray> AesGcmProtector::_key(bool create) {
    const QString path = key_path();
    // Held across reading, creation and caching, so two threads cannot both generate a key for one
    // path.
    QMutexLocker lock(&_mutex);
    if (const auto cached = _keys.constFind(path); cached != _keys.constEnd())
        return *cached;
    std::optional<QByteArray> key = read_key_file(path);
    // A file that exists but does not yield exactly 32 bytes is left in place: replacing it would
    // make values sealed under the old key impossible to open.
    if (!key && create && !QFile::exists(path)) {
        const QString dir = key_dir();
        if (!QDir().mkpath(dir))
            return std::nullopt;
        restrict_dir(dir);
        QByteArray fresh(KEY_BYTES, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char *>(fresh.data()), KEY_BYTES) != 1)
            return std::nullopt;
        create_key_file(path, fresh);
        // Whoever won the race to create it, the file now holds the key everyone uses.
        key = read_key_file(path);
    }
    // Failures are not cached, so a later call looks at the disk again.
    if (key)
        _keys.insert(path, *key);
    return key;
}

QByteArray AesGcmProtector::seal(const QByteArray &plain) {
    const std::optional<QByteArray> key = _key(true);
    if (!key)
        throw AppError(QStringLiteral("无法加密保存凭据：密钥文件不可用（%1）").arg(key_path()));
    // GCM loses both secrecy and tamper detection when a nonce repeats under one key, hence a
    // fresh random one per call.
    QByteArray nonce(NONCE_BYTES, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), NONCE_BYTES) != 1)
        throw AppError(QStringLiteral("无法加密保存凭据：随机数不可用"));
    const QByteArray aad = prefix().toUtf8();

    QByteArray out = nonce;
    // A 5-byte secret gives 12 + 5 + 16 = 33 bytes, with the ciphertext at offset 12 and the tag
    // at 17.
    out.resize(NONCE_BYTES + plain.size() + TAG_BYTES);
    auto *cipher = reinterpret_cast<unsigned char *>(out.data()) + NONCE_BYTES;
    int len = 0;
    int total = 0;
    CipherContext ctx = new_context();
    bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                           reinterpret_cast<const unsigned char *>(key->constData()),
                           reinterpret_cast<const unsigned char *>(nonce.constData())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(aad.constData()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char *>(plain.constData()),
                          static_cast<int>(plain.size())) == 1;
    // The ciphertext call has overwritten the length left by the associated-data call. GCM adds no
    // padding, so total must end equal to the plaintext size.
    total = len;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), cipher + total, &len) == 1;
    total += len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, cipher + total) == 1;
    if (!ok || total != plain.size())
        throw AppError(QStringLiteral("无法加密保存凭据"));
    return out;
}

std::optional<QByteArray> AesGcmProtector::open(const QByteArray &sealed) {
    // 28 bytes is the smallest valid size, an empty secret; anything shorter would make cipher_len
    // negative.
    if (sealed.size() < NONCE_BYTES + TAG_BYTES)
        return std::nullopt;
    // Opening never creates a key: a missing key means the value was sealed elsewhere.
    const std::optional<QByteArray> key = _key(false);
    if (!key)
        return std::nullopt;
    // Must equal the text used when sealing, so changing the prefix makes existing values fail to
    // open.
    const QByteArray aad = prefix().toUtf8();
    const auto *nonce = reinterpret_cast<const unsigned char *>(sealed.constData());
    const auto *cipher = nonce + NONCE_BYTES;
    const int cipher_len = static_cast<int>(sealed.size() - NONCE_BYTES - TAG_BYTES);
    QByteArray tag = sealed.right(TAG_BYTES);

    QByteArray plain(cipher_len, '\0');
    auto *plain_out = reinterpret_cast<unsigned char *>(plain.data());
    int len = 0;
    int total = 0;
    CipherContext ctx = new_context();
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                           reinterpret_cast<const unsigned char *>(key->constData()), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(aad.constData()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain_out, &len, cipher, cipher_len) == 1;
    total = len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1;
    // The final step checks the tag: a wrong key or changed byte fails here.
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), plain_out + total, &len) == 1;
    total += len;
    // Decrypted bytes are in plain before the tag is checked, so they may leave this function only
    // past this test.
    if (!ok || total != cipher_len)
        return std::nullopt;
    return plain;
}

#if !defined(Q_OS_WIN)
CredentialProtector &platform_credential_protector() {
    // One instance for all callers, so they share the key cache and its mutex.
    static AesGcmProtector protector;
    return protector;
}
#endif
