#include "telegram/session/session_string.h"

#include "core/app_error.h"
#include "telegram/session/dc_addresses.h"

#include <QHostAddress>
#include <QtEndian>

namespace tg {
namespace {

constexpr int kKeySize = 256;
constexpr int kV7Ipv4Size = 1 + 4 + 2 + kKeySize;
constexpr int kV7Ipv6Size = 1 + 16 + 2 + kKeySize;
constexpr int kOldSize = 1 + 1 + kKeySize + 4 + 1;
constexpr int kOld64Size = 1 + 1 + kKeySize + 8 + 1;
constexpr int kNewSize = 1 + 4 + 1 + kKeySize + 8 + 1;
// Nothing longer is any of the forms: a pasted file is not decoded past this.
constexpr int kMaxTextSize = 1024;

const auto kBase64 = QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors;

[[noreturn]] void refuse(const QString &why) {
    throw AppError(why);
}

std::optional<QByteArray> from_base64(const QByteArray &text) {
    auto decoded = QByteArray::fromBase64Encoding(text, kBase64);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

quint64 read_be(const QByteArray &bytes, int at, int size) {
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | quint8(bytes[at + i]);
    return value;
}

ImportedSession with_known_address(ImportedSession session) {
    const auto address = known_dc_address(session.dc_id);
    if (!address)
        refuse(QStringLiteral("字符串会话的数据中心编号无效：%1").arg(session.dc_id));
    session.server_address = address->server_address;
    session.port = address->port;
    return session;
}

ImportedSession decode_v7(const QByteArray &raw) {
    ImportedSession session;
    session.dc_id = quint8(raw[0]);
    const int address_size = raw.size() == kV7Ipv4Size ? 4 : 16;
    QHostAddress address;
    if (address_size == 4) {
        address.setAddress(quint32(read_be(raw, 1, 4)));
    } else {
        Q_IPV6ADDR ip;
        memcpy(ip.c, raw.constData() + 1, 16);
        address.setAddress(ip);
    }
    session.server_address = address.toString();
    session.port = int(read_be(raw, 1 + address_size, 2));
    session.auth_key = raw.right(kKeySize);
    if (session.dc_id <= 0 || session.port <= 0)
        refuse(QStringLiteral("字符串会话的数据中心无效"));
    if (const auto named = dc_address_override(session.dc_id)) {
        session.server_address = named->server_address;
        session.port = named->port;
    }
    return session;
}

ImportedSession decode_other(const QByteArray &raw, SessionString::Form form) {
    ImportedSession session;
    session.dc_id = quint8(raw[0]);
    int at = 1;
    if (form == SessionString::Form::OtherClient) {
        session.api_id = qint64(read_be(raw, at, 4));
        at += 4;
    }
    const bool test_mode = raw[at] != 0;
    at += 1;
    session.auth_key = raw.mid(at, kKeySize);
    at += kKeySize;
    const int id_size = form == SessionString::Form::OtherClientOld ? 4 : 8;
    session.user_id = qint64(read_be(raw, at, id_size));
    at += id_size;
    session.is_bot = raw[at] != 0;
    if (test_mode)
        refuse(QStringLiteral("测试服务器的会话无法导入"));
    return with_known_address(session);
}

}  // namespace

QString SessionString::encode(const SessionDc &dc) {
    if (dc.auth_key.size() != kKeySize || dc.dc_id <= 0 || dc.dc_id > 255)
        refuse(QStringLiteral("账号尚未授权，无法导出字符串会话"));
    QHostAddress address;
    int port = dc.port;
    if (!address.setAddress(dc.server_address)) {
        // The form holds an IP address only: a session kept under a host name (the sandbox's) is
        // written with Telegram's own address for its data centre.
        const auto published = published_dc_address(dc.dc_id);
        if (!published)
            refuse(QStringLiteral("账号的服务器地址无效，无法导出字符串会话：%1").arg(dc.server_address));
        address.setAddress(published->server_address);
        port = published->port;
    }
    if (port <= 0 || port > 0xffff)
        refuse(QStringLiteral("账号的服务器地址无效，无法导出字符串会话：%1").arg(dc.server_address));
    QByteArray raw;
    raw.append(char(dc.dc_id));
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        quint32 ip = qToBigEndian(address.toIPv4Address());
        raw.append(reinterpret_cast<const char *>(&ip), 4);
    } else {
        const Q_IPV6ADDR ip = address.toIPv6Address();
        raw.append(reinterpret_cast<const char *>(ip.c), 16);
    }
    raw.append(char((port >> 8) & 0xff));
    raw.append(char(port & 0xff));
    raw.append(dc.auth_key);
    return QStringLiteral("1") + QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding));
}

ImportedSession SessionString::decode(const QString &text, Form *form) {
    const QByteArray trimmed = text.trimmed().toLatin1();
    if (trimmed.isEmpty())
        refuse(QStringLiteral("文件中没有字符串会话"));
    if (trimmed.size() > kMaxTextSize || text.trimmed().size() != trimmed.size())
        refuse(QStringLiteral("不是字符串会话"));
    if (trimmed.startsWith('1')) {
        const auto raw = from_base64(trimmed.mid(1));
        if (raw && (raw->size() == kV7Ipv4Size || raw->size() == kV7Ipv6Size)) {
            if (form)
                *form = Form::V7;
            return decode_v7(*raw);
        }
    }
    const auto raw = from_base64(trimmed);
    if (!raw)
        refuse(QStringLiteral("不是字符串会话"));
    Form found;
    switch (raw->size()) {
        case kOldSize:
            found = Form::OtherClientOld;
            break;
        case kOld64Size:
            found = Form::OtherClientOld64;
            break;
        case kNewSize:
            found = Form::OtherClient;
            break;
        default:
            refuse(QStringLiteral("不是字符串会话"));
    }
    if (form)
        *form = found;
    return decode_other(*raw, found);
}

}  // namespace tg
