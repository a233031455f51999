#include "telegram/session/tdata_reader.h"

#include "telegram/mtproto/crypto.h"
#include "telegram/session/dc_addresses.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtEndian>

#include <openssl/evp.h>

#include <optional>

namespace tg {
namespace {

constexpr int kKeySize = 256;
constexpr qint32 kMtpAuthorizationBlock = 0x4b;
constexpr int kMaxAccounts = 100;
// Telegram Desktop's files are small; anything bigger is not one.
constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;

[[noreturn]] void damaged(const QString &file) {
    throw TdataError(QStringLiteral("账号文件已损坏：%1").arg(file), false);
}

// Reads Qt's data-stream encoding without ever trusting a length beyond the bytes at hand.
class StreamReader {
public:
    StreamReader(QByteArray bytes, QString file) : _bytes(std::move(bytes)), _file(std::move(file)) {}

    quint32 u32() {
        need(4);
        const quint32 value = qFromBigEndian<quint32>(_bytes.constData() + _at);
        _at += 4;
        return value;
    }
    qint32 i32() { return qint32(u32()); }
    quint64 u64() {
        const quint64 high = u32();
        return (high << 32) | u32();
    }
    QByteArray raw(qsizetype size) {
        need(size);
        const QByteArray out = _bytes.mid(_at, size);
        _at += size;
        return out;
    }
    QByteArray byte_array() {
        const quint32 size = u32();
        if (size == 0xffffffffu)
            return {};
        return raw(qsizetype(size));
    }

private:
    void need(qsizetype size) {
        if (size < 0 || _bytes.size() - _at < size)
            damaged(_file);
    }
    QByteArray _bytes;
    QString _file;
    qsizetype _at = 0;
};

QByteArray md5(const QByteArray &data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

// The data of the first of N "s", N "1", N "0" that is a sound TDF file; `shown` is the name the
// errors use. Refuses when one exists but none is sound.
std::optional<QByteArray> read_tdf(const QString &base, QString *shown) {
    bool any = false;
    for (const char *suffix : {"s", "1", "0"}) {
        const QString path = base + QLatin1String(suffix);
        QFile file(path);
        if (!file.exists())
            continue;
        any = true;
        *shown = QFileInfo(path).fileName();
        if (file.size() > kMaxFileSize || !file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        if (bytes.size() < 4 + 4 + 16 || !bytes.startsWith("TDF$"))
            continue;
        const QByteArray version = bytes.mid(4, 4);
        const QByteArray data = bytes.mid(8, bytes.size() - 8 - 16);
        QByteArray length(4, '\0');
        qToLittleEndian<qint32>(qint32(data.size()), length.data());
        if (md5(data + length + version + QByteArrayLiteral("TDF$")) != bytes.right(16))
            continue;
        return data;
    }
    if (any)
        damaged(*shown);
    return std::nullopt;
}

QByteArray sha512(const QByteArray &data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha512);
}

QByteArray passcode_key(const QByteArray &salt, const QByteArray &passcode) {
    const QByteArray hash = sha512(salt + passcode + salt);
    QByteArray key(kKeySize, '\0');
    const int rounds = passcode.isEmpty() ? 1 : 100000;
    if (PKCS5_PBKDF2_HMAC(hash.constData(), int(hash.size()),
                          reinterpret_cast<const unsigned char *>(salt.constData()), int(salt.size()), rounds,
                          EVP_sha512(), kKeySize, reinterpret_cast<unsigned char *>(key.data())) != 1)
        throw AppError(QStringLiteral("无法计算本地密钥"));
    return key;
}

// MTProto 1.0's AES key and IV for a message key, at the server-to-client offsets.
std::pair<QByteArray, QByteArray> old_key_iv(const QByteArray &key, const QByteArray &msg_key) {
    using mtproto::sha1;
    constexpr int x = 8;
    const QByteArray a = sha1({msg_key, key.mid(x, 32)});
    const QByteArray b = sha1({key.mid(32 + x, 16), msg_key, key.mid(48 + x, 16)});
    const QByteArray c = sha1({key.mid(64 + x, 32), msg_key});
    const QByteArray d = sha1({msg_key, key.mid(96 + x, 32)});
    const QByteArray aes_key = a.left(8) + b.mid(8, 12) + c.mid(4, 12);
    const QByteArray aes_iv = a.mid(8, 12) + b.left(8) + c.mid(16, 4) + d.left(8);
    return {aes_key, aes_iv};
}

// The plain data of an encrypted block, or none when the key does not open it.
std::optional<QByteArray> decrypt_local(const QByteArray &encrypted, const QByteArray &key) {
    if (encrypted.size() <= 16 || encrypted.size() % 16 != 0)
        return std::nullopt;
    const QByteArray msg_key = encrypted.left(16);
    const auto [aes_key, aes_iv] = old_key_iv(key, msg_key);
    const QByteArray plain = mtproto::aes_ige_decrypt(QByteArrayView(encrypted).sliced(16), aes_key, aes_iv);
    if (mtproto::sha1({plain}).left(16) != msg_key)
        return std::nullopt;
    const quint32 length = qFromLittleEndian<quint32>(plain.constData());
    if (length < 4 || length > quint32(plain.size()) || plain.size() - length >= 16)
        return std::nullopt;
    return plain.mid(4, length - 4);
}

QByteArray decrypt_or_refuse(const QByteArray &encrypted, const QByteArray &key, const QString &file) {
    auto plain = decrypt_local(encrypted, key);
    if (!plain)
        damaged(file);
    return *plain;
}

// The file part of a data name: 8 bytes of its MD5 as hex digits, low nibble first.
QString file_part(const QString &data_name) {
    static const char digits[] = "0123456789ABCDEF";
    const QByteArray hash = md5(data_name.toUtf8());
    QString part;
    for (int i = 0; i < 8; ++i) {
        const quint8 byte = quint8(hash[i]);
        part.append(QLatin1Char(digits[byte & 0x0f]));
        part.append(QLatin1Char(digits[byte >> 4]));
    }
    return part;
}

ImportedSession read_account(const QDir &folder, int index, const QByteArray &local_key) {
    const QString data_name = index == 0 ? QStringLiteral("data") : QStringLiteral("data#%1").arg(index + 1);
    const QString part = file_part(data_name);

    QString map_name;
    const auto map = read_tdf(folder.filePath(part + QStringLiteral("/map")), &map_name);
    if (!map)
        throw TdataError(QStringLiteral("账号文件缺少 map 文件：%1/map").arg(part), false);
    map_name = part + QLatin1Char('/') + map_name;
    {
        StreamReader stream(*map, map_name);
        stream.byte_array();  // salt of the older layout, empty today
        stream.byte_array();  // key of the older layout, empty today
        decrypt_or_refuse(stream.byte_array(), local_key, map_name);
    }

    QString auth_name;
    const auto auth = read_tdf(folder.filePath(part), &auth_name);
    if (!auth)
        throw TdataError(QStringLiteral("账号文件缺少登录数据：%1s").arg(part), false);
    StreamReader outer(*auth, auth_name);
    StreamReader block(decrypt_or_refuse(outer.byte_array(), local_key, auth_name), auth_name);
    if (block.i32() != kMtpAuthorizationBlock)
        throw TdataError(QStringLiteral("账号文件中没有登录数据：%1").arg(auth_name), false);
    StreamReader data(block.byte_array(), auth_name);
    const qint32 legacy_user = data.i32();
    const qint32 legacy_dc = data.i32();
    ImportedSession session;
    if (legacy_user == -1 && legacy_dc == -1) {
        session.user_id = qint64(data.u64());
        session.dc_id = data.i32();
    } else {
        session.user_id = legacy_user;
        session.dc_id = legacy_dc;
    }
    const qint32 keys = data.i32();
    if (keys < 0 || keys > 16)
        damaged(auth_name);
    for (qint32 i = 0; i < keys; ++i) {
        const qint32 dc = data.i32();
        const QByteArray key = data.raw(kKeySize);
        if (dc == session.dc_id)
            session.auth_key = key;
    }
    if (session.auth_key.isEmpty())
        throw TdataError(QStringLiteral("账号文件中没有主数据中心的授权密钥：%1").arg(auth_name), false);
    const auto address = known_dc_address(session.dc_id);
    if (!address)
        throw TdataError(QStringLiteral("账号文件的数据中心编号无效：%1").arg(auth_name), false);
    session.server_address = address->server_address;
    session.port = address->port;
    return session;
}

}  // namespace

QList<ImportedSession> TdataReader::read(const QString &tdata_folder, const QString &passcode) {
    const QDir folder(tdata_folder);
    QString key_name;
    const auto key_file = read_tdf(folder.filePath(QStringLiteral("key_data")), &key_name);
    if (!key_file)
        throw TdataError(
            QStringLiteral("文件夹中没有 key_datas 文件：%1").arg(QDir::toNativeSeparators(tdata_folder)),
            false);
    StreamReader stream(*key_file, key_name);
    const QByteArray salt = stream.byte_array();
    const QByteArray key_encrypted = stream.byte_array();
    const QByteArray info_encrypted = stream.byte_array();
    if (salt.size() != 32)
        damaged(key_name);

    const auto local = decrypt_local(key_encrypted, passcode_key(salt, passcode.toUtf8()));
    if (!local)
        throw TdataError(QStringLiteral("本地密码错误，无法打开：%1").arg(key_name), true);
    const QByteArray local_key = StreamReader(*local, key_name).raw(kKeySize);

    StreamReader info(decrypt_or_refuse(info_encrypted, local_key, key_name), key_name);
    const qint32 count = info.i32();
    if (count <= 0 || count > kMaxAccounts)
        damaged(key_name);
    QList<ImportedSession> sessions;
    QSet<qint32> seen;
    for (qint32 i = 0; i < count; ++i) {
        const qint32 index = info.i32();
        if (index < 0 || index >= kMaxAccounts || seen.contains(index))
            damaged(key_name);
        seen.insert(index);
        sessions.append(read_account(folder, index, local_key));
    }
    return sessions;
}

}  // namespace tg
