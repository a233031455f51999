#include "accounts/proxy_row.h"

#include "core/app_error.h"
#include "telegram/backend.h"
#include "telegram/mtproto/mtproxy_secret.h"

#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <algorithm>

namespace {

const QString MISSING_HOST_OR_PORT = QStringLiteral("代理格式缺少 host 或 port");

// Ports come from operators' typing: a Chinese input method gives full-width digits ("１０８０"),
// which a number conversion reads like any other decimal digits (Unicode category Nd).
bool all_decimal_digits(const QString &text) {
    const QList<uint> code_points = text.toUcs4();
    return !code_points.isEmpty() && std::all_of(code_points.cbegin(), code_points.cend(),
                                                 [](uint c) { return QChar::isDigit(char32_t(c)); });
}

// Whole decimal number with an optional sign, as operators type ports. Anything else is refused with
// the text of the conversion, so the operator sees which part was wrong.
long long to_integer(const QString &text) {
    QString digits = text;
    bool negative = false;
    if (!digits.isEmpty() && (digits.front() == u'+' || digits.front() == u'-')) {
        negative = digits.front() == u'-';
        digits.remove(0, 1);
    }
    if (!all_decimal_digits(digits))
        throw AppError(QStringLiteral("代理端口不是整数: %1").arg(text));
    // Longer numbers are out of range anyway; cap them before they overflow.
    constexpr long long cap = 1'000'000'000'000LL;
    long long value = 0;
    for (uint c : digits.toUcs4())
        value = std::min(cap, value * 10 + QChar::digitValue(char32_t(c)));
    return negative ? -value : value;
}

// A port outside 1..65535 can never be connected to and would be cut down to 16 bits by the socket
// layer, silently testing or using a different port.
int checked_port(const QString &text) {
    const long long value = to_integer(text);
    if (value < 1 || value > 65535)
        throw AppError(QStringLiteral("代理端口超出范围: %1").arg(text));
    return static_cast<int>(value);
}

ProxyRow fresh_row(const QString &name, const QString &host, int port, const QString &username,
                   const QString &password, const QString &note = {}) {
    if (host.trimmed().isEmpty())
        throw AppError(MISSING_HOST_OR_PORT);
    ProxyRow row;
    row.id = new_proxy_id();
    row.name = name;
    row.proxy_type = PROXY_TYPE_SOCKS5;
    row.host = host;
    row.port = port;
    row.username = username;
    row.password = password;
    row.enabled = true;
    row.note = note;
    return row;
}

// The scheme of a URL the way common URL splitters find it: the text before the first ":" when it
// starts with a letter and holds only letters, digits, "+", "-" and "."; otherwise no scheme.
QString url_scheme(const QString &line, QString *rest) {
    const qsizetype colon = line.indexOf(u':');
    if (colon <= 0 || !line.front().isLetter() || line.front().unicode() > 0x7f) {
        *rest = line;
        return {};
    }
    for (qsizetype i = 0; i < colon; ++i) {
        const QChar c = line.at(i);
        const bool allowed =
            c.unicode() <= 0x7f && (c.isLetterOrNumber() || c == u'+' || c == u'-' || c == u'.');
        if (!allowed) {
            *rest = line;
            return {};
        }
    }
    *rest = line.mid(colon + 1);
    return line.left(colon).toLower();
}

ProxyRow parse_url_form(const QString &line) {
    QString rest;
    const QString scheme = url_scheme(line, &rest);
    if (scheme != u"socks5" && scheme != u"socks5h")
        throw AppError(QStringLiteral("不支持的代理协议: %1").arg(scheme));

    QString netloc;
    if (rest.startsWith(QStringLiteral("//"))) {
        netloc = rest.mid(2);
        qsizetype end = netloc.size();
        for (QChar stop : {u'/', u'?', u'#'}) {
            const qsizetype at = netloc.indexOf(stop);
            if (at >= 0 && at < end)
                end = at;
        }
        netloc.truncate(end);
    }

    // Credentials end at the last "@", so a raw "@" inside a password still works in this form.
    const qsizetype at = netloc.lastIndexOf(u'@');
    const QString userinfo = at >= 0 ? netloc.left(at) : QString();
    const QString hostinfo = at >= 0 ? netloc.mid(at + 1) : netloc;

    QString username;
    QString password;
    if (at >= 0) {
        const qsizetype colon = userinfo.indexOf(u':');
        username = colon >= 0 ? userinfo.left(colon) : userinfo;
        password = colon >= 0 ? userinfo.mid(colon + 1) : QString();
        username = QUrl::fromPercentEncoding(username.toUtf8());
        password = QUrl::fromPercentEncoding(password.toUtf8());
    }

    QString host;
    QString port_text;
    const qsizetype bracket = hostinfo.indexOf(u'[');
    if (bracket >= 0) {
        const QString bracketed = hostinfo.mid(bracket + 1);
        const qsizetype close = bracketed.indexOf(u']');
        host = close >= 0 ? bracketed.left(close) : bracketed;
        const QString after = close >= 0 ? bracketed.mid(close + 1) : QString();
        const qsizetype colon = after.indexOf(u':');
        port_text = colon >= 0 ? after.mid(colon + 1) : QString();
    } else {
        const qsizetype colon = hostinfo.indexOf(u':');
        host = colon >= 0 ? hostinfo.left(colon) : hostinfo;
        port_text = colon >= 0 ? hostinfo.mid(colon + 1) : QString();
    }
    host = host.toLower();

    long long port = 0;
    if (!port_text.isEmpty()) {
        // No sign here, unlike the other forms: a URL's port is digits only.
        if (!all_decimal_digits(port_text))
            throw AppError(QStringLiteral("代理端口不是整数: %1").arg(port_text));
        port = to_integer(port_text);
        if (port > 65535)
            throw AppError(QStringLiteral("代理端口超出范围: %1").arg(port_text));
    }
    if (host.isEmpty() || port == 0)
        throw AppError(MISSING_HOST_OR_PORT);

    const QString note = scheme == u"socks5h" ? QStringLiteral("远程解析") : QString();
    return fresh_row(host, host, static_cast<int>(port), username, password, note);
}

// tg://proxy?… and https://t.me/proxy?… (also telegram.me, and http): the links Telegram shares
// MTProto proxies as.
bool is_mtproxy_link(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == u"tg")
        return url.host().toLower() == u"proxy";
    if (scheme != u"https" && scheme != u"http")
        return false;
    const QString host = url.host().toLower();
    return (host == u"t.me" || host == u"telegram.me") && url.path() == u"/proxy";
}

ProxyRow parse_mtproxy_link(const QUrl &url) {
    const QUrlQuery query(url);
    const QString host = query.queryItemValue(QStringLiteral("server"), QUrl::FullyDecoded).trimmed().toLower();
    const QString port_text = query.queryItemValue(QStringLiteral("port"), QUrl::FullyDecoded).trimmed();
    const QString secret_text = query.queryItemValue(QStringLiteral("secret"), QUrl::FullyDecoded).trimmed();
    if (host.isEmpty() || port_text.isEmpty())
        throw AppError(MISSING_HOST_OR_PORT);
    if (secret_text.isEmpty())
        throw AppError(QStringLiteral("MTProto 代理链接缺少 secret"));
    const int port = checked_port(port_text);
    const std::optional<tg::mtproto::MtproxySecret> secret = tg::mtproto::MtproxySecret::parse(secret_text);
    if (!secret)
        throw AppError(QStringLiteral("MTProto 代理密钥格式错误"));
    ProxyRow row = fresh_row(host, host, port, {}, secret->hex());
    row.proxy_type = PROXY_TYPE_MTPROXY;
    return row;
}

ProxyRow parse_credentials_form(const QString &line) {
    const qsizetype at = line.indexOf(u'@');
    const QString left = line.left(at);
    const QString right = line.mid(at + 1);
    if (!left.contains(u':') || !right.contains(u':'))
        throw AppError(QStringLiteral("代理格式错误"));
    const qsizetype user_colon = left.indexOf(u':');
    const qsizetype port_colon = right.lastIndexOf(u':');
    const QString raw_host = right.left(port_colon);
    // A second "@" means the password held one; taking the rest as the host would store a proxy that
    // can never work, with a cut password.
    if (raw_host.contains(u'@'))
        throw AppError(QStringLiteral("代理格式错误"));
    const QString host = raw_host.trimmed();
    const int port = checked_port(right.mid(port_colon + 1).trimmed());
    return fresh_row(raw_host, host, port, left.left(user_colon).trimmed(),
                     left.mid(user_colon + 1).trimmed());
}

ProxyRow parse_colon_form(const QString &line) {
    QStringList parts = line.split(u':');
    for (QString &part : parts)
        part = part.trimmed();
    if (parts.size() == 2)
        return fresh_row(parts[0], parts[0], checked_port(parts[1]), {}, {});
    if (parts.size() == 4)
        return fresh_row(parts[0], parts[0], checked_port(parts[1]), parts[2], parts[3]);
    throw AppError(QStringLiteral("无法识别代理格式: %1").arg(line));
}

}  // namespace

QString new_proxy_id() {
    return QUuid::createUuid().toString(QUuid::Id128);
}

std::optional<ProxyDescription> proxy_description(const ProxyRow &row) {
    const QString type = row.proxy_type.toLower();
    if (type == PROXY_TYPE_MTPROXY) {
        const std::optional<tg::mtproto::MtproxySecret> secret = tg::mtproto::MtproxySecret::parse(row.password);
        if (!secret)
            return std::nullopt;
        ProxyDescription description;
        description.kind = ProxyKind::MtProxy;
        description.host = row.host;
        description.port = row.port;
        description.mtproxy_secret = secret->bytes();
        return description;
    }
    if (type != PROXY_TYPE_SOCKS5)
        return std::nullopt;
    ProxyDescription description;
    description.kind = ProxyKind::Socks5;
    description.host = row.host;
    description.port = row.port;
    description.remote_resolution = true;
    if (!row.username.isEmpty())
        description.username = row.username;
    if (!row.password.isEmpty())
        description.password = row.password;
    return description;
}

QString proxy_kind_label(const ProxyRow &row) {
    const QString type = row.proxy_type.toLower();
    if (type == PROXY_TYPE_MTPROXY)
        return QStringLiteral("MTProto");
    if (type == PROXY_TYPE_SOCKS5 || type.isEmpty())
        return QStringLiteral("SOCKS5");
    return row.proxy_type;
}

tg::ProxySettings client_proxy_settings(const ProxyDescription &description) {
    tg::ProxySettings settings;
    settings.kind = description.kind == ProxyKind::MtProxy ? tg::ProxySettings::Kind::MtProxy
                                                           : tg::ProxySettings::Kind::Socks5;
    settings.mtproxy_secret = description.mtproxy_secret;
    settings.host = description.host;
    settings.port = description.port;
    settings.remote_dns = description.remote_resolution;
    settings.username = description.username;
    settings.password = description.password;
    return settings;
}

ProxyRowKey proxy_row_key(const ProxyRow &row) {
    return {row.host, row.port, row.username, row.password};
}

ProxyRow parse_proxy_line(const QString &line) {
    const QString text = line.trimmed();
    if (text.contains(QStringLiteral("://"))) {
        const QUrl url(text, QUrl::StrictMode);
        if (url.isValid() && is_mtproxy_link(url))
            return parse_mtproxy_link(url);
        return parse_url_form(text);
    }
    if (text.contains(u'@') && text.contains(u':'))
        return parse_credentials_form(text);
    return parse_colon_form(text);
}
