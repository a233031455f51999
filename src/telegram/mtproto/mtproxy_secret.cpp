#include "telegram/mtproto/mtproxy_secret.h"

#include <algorithm>

namespace tg::mtproto {
namespace {

constexpr int kKeySize = 16;
constexpr char kPadded = '\xdd';
constexpr char kFakeTls = '\xee';

bool is_hex_text(const QString &text) {
    return !text.isEmpty() && text.size() % 2 == 0 && std::all_of(text.cbegin(), text.cend(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
           });
}

bool is_base64_text(const QString &text) {
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'-' ||
                      c == u'_' || c == u'+' || c == u'/' || c == u'=';
           });
}

// A host name the fake-TLS disguise can carry in its server-name extension: letters, digits, "-"
// and "." only, so nothing of the secret turns into another field of the hello.
bool is_domain(const QByteArray &domain) {
    return !domain.isEmpty() && domain.size() <= 253 && std::all_of(domain.cbegin(), domain.cend(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
           });
}

}  // namespace

std::optional<MtproxySecret> MtproxySecret::parse(const QString &text) {
    const QString trimmed = text.trimmed();
    if (is_hex_text(trimmed))
        return from_bytes(QByteArray::fromHex(trimmed.toLatin1()));
    if (!is_base64_text(trimmed))
        return std::nullopt;
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        trimmed.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded)
        return from_bytes(*decoded);
    const QByteArray::FromBase64Result standard =
        QByteArray::fromBase64Encoding(trimmed.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!standard)
        return std::nullopt;
    return from_bytes(*standard);
}

std::optional<MtproxySecret> MtproxySecret::from_bytes(const QByteArray &bytes) {
    MtproxySecret secret;
    if (bytes.size() == kKeySize) {
        secret._mode = Mode::Plain;
        secret._key = bytes;
        return secret;
    }
    if (bytes.size() == kKeySize + 1 && bytes.front() == kPadded) {
        secret._mode = Mode::Padded;
        secret._key = bytes.mid(1);
        return secret;
    }
    if (bytes.size() > kKeySize + 1 && bytes.front() == kFakeTls) {
        secret._mode = Mode::FakeTls;
        secret._key = bytes.mid(1, kKeySize);
        secret._domain = bytes.mid(1 + kKeySize);
        if (!is_domain(secret._domain))
            return std::nullopt;
        return secret;
    }
    return std::nullopt;
}

QByteArray MtproxySecret::bytes() const {
    switch (_mode) {
        case Mode::Plain: return _key;
        case Mode::Padded: return QByteArray(1, kPadded) + _key;
        case Mode::FakeTls: return QByteArray(1, kFakeTls) + _key + _domain;
    }
    return _key;
}

}  // namespace tg::mtproto
