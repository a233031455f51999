/*
 * Turns what callers use to name a peer into a kind with a positive id, and typed links into a
 * join target or a search token. The text overload of _peer_kind_and_id holds the sign rules, and
 * the PeerRef overload sends marked ids through it as decimal text, so both read a number alike.
 * Aliases and peer keys are built from that result. The two join parsers share read_link and
 * invite_code_of but differ in what they do with "@" and with an empty path. Apart from constant
 * patterns nothing is kept between calls.
 */
#include "accounts/peer_reference.h"

#include "core/telegram_links.h"
#include "telegram/client/tl_peers.h"
#include "telegram/peer_id.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

QString kind_name(tg::PeerKind kind) {
    return tg::peer_kind_name(kind);
}

// "User" / "Chat" / "Channel" from any casing.
QString canonical_kind(const QString &text) {
    const QString lower = text.toLower();
    if (lower == QLatin1String("user"))
        return QStringLiteral("User");
    if (lower == QLatin1String("chat"))
        return QStringLiteral("Chat");
    if (lower == QLatin1String("channel"))
        return QStringLiteral("Channel");
    // An empty kind together with a non-zero id means "kind not known", not a failure.
    return {};
}

// The absolute value of a digit text with an optional "-", without overflow; nothing when it does not
// fit. Kept apart from the sign so that -9223372036854775808 is refused rather than wrapped.
std::optional<qint64> absolute_of(const QString &digits) {
    QString body = digits;
    if (body.startsWith(QLatin1Char('-')) || body.startsWith(QLatin1Char('+')))
        body.remove(0, 1);
    bool ok = false;
    const qint64 value = body.toLongLong(&ok);
    // The sign check refuses a text with two signs: "--5" loses one "-" and still converts to -5.
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}

}  // namespace

// The sign is kept here, unlike in absolute_of: " -42 " gives -42. The pattern settles the form
// first, so the conversion can then fail only on overflow.
std::optional<qint64> parse_id_text(const QString &text) {
    static const QRegularExpression number(QStringLiteral("^[+-]?\\d+$"));
    const QString trimmed = text.trimmed();
    if (!number.match(trimmed).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

PeerKindId _peer_kind_and_id(const TlObject &object) {
    const auto peer = tg::peer_of(object);
    // Id 0 counts as no peer even when the object has a kind, so callers need to test only the id.
    if (!peer || peer->id == 0)
        return {};
    return {kind_name(peer->kind), peer->id < 0 ? -peer->id : peer->id};
}

PeerKindId _peer_kind_and_id(const QString &value) {
    const QString text = value.trimmed();
    if (text.isEmpty())
        return {};
    // Accepts "PeerUser:7", "user : 7" and "CHANNEL:-7" alike. The sign is dropped because the
    // kind is already spelled out, so the last one gives Channel 7.
    static const QRegularExpression typed(
        QStringLiteral("^(?:(?:Peer)?(User|Channel|Chat))\\s*:\\s*(-?\\d+)$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = typed.match(text);
    if (m.hasMatch()) {
        const auto id = absolute_of(m.captured(2));
        if (!id || *id == 0)
            return {};
        return {canonical_kind(m.captured(1)), *id};
    }
    static const QRegularExpression digits(QStringLiteral("^-?\\d+$"));
    if (!digits.match(text).hasMatch())
        return {};
    const auto id = absolute_of(text);
    if (!id)
        return {};
    // A bare negative number carries its kind in its size: "-7" is Chat 7, while minus
    // (CHANNEL_ID_OFFSET + 7) is Channel 7. The comparison is strict so that a channel id is at
    // least 1 after the subtraction.
    if (text.startsWith(QLatin1Char('-'))) {
        if (*id > tg::CHANNEL_ID_OFFSET)
            return {QStringLiteral("Channel"), *id - tg::CHANNEL_ID_OFFSET};
        if (*id == 0)
            return {};
        return {QStringLiteral("Chat"), *id};
    }
    // Without a sign the number could belong to a user, chat or channel, so the kind stays empty.
    // "0" ends here too and equals the empty result.
    return {QString(), *id};
}

PeerKindId _peer_kind_and_id(const tg::PeerRef &value) {
    if (const TlObject *object = value.object())
        return _peer_kind_and_id(*object);
    if (const QString *text = value.text())
        return _peer_kind_and_id(*text);
    // The sign must survive into the text, since the text overload tells chats from channels by
    // it.
    if (const auto marked = value.marked_id())
        return _peer_kind_and_id(QString::number(*marked));
    return {};
}

QString peer_reference_text(const tg::PeerRef &value) {
    if (const QString *text = value.text())
        return text->trimmed();
    if (const auto marked = value.marked_id())
        return QString::number(*marked);
    if (const TlObject *object = value.object()) {
        const QString key = peer_key_of(*object);
        // An object that names no peer still gets a readable description, so this text is not
        // necessarily a key that can be looked up.
        return key.isEmpty() ? value.describe() : key;
    }
    return {};
}

QStringList _peer_lookup_aliases(const tg::PeerRef &value) {
    QStringList out;
    // Keeps the first occurrence, so aliases stay in the order they are added. The text "-7" gives
    // "-7", "7", "Chat:7", "PeerChat:7"; the text "7" gives only "7".
    auto add = [&out](const QString &alias) {
        if (!alias.isEmpty() && !out.contains(alias))
            out.append(alias);
    };
    // For an object the reference text may be the describe() fallback, which must not become a
    // lookup alias. Its key is added below when it has one.
    if (!value.object())
        add(peer_reference_text(value));
    const PeerKindId kind_id = _peer_kind_and_id(value);
    if (kind_id.id > 0)
        add(QString::number(kind_id.id));
    if (!kind_id.kind.isEmpty() && kind_id.id > 0) {
        add(QStringLiteral("%1:%2").arg(kind_id.kind).arg(kind_id.id));
        add(QStringLiteral("Peer%1:%2").arg(kind_id.kind).arg(kind_id.id));
    }
    return out;
}

// The kind must be spelled exactly as _peer_kind_and_id returns it; "user" or an empty kind gives
// nothing.
std::optional<tg::PeerRef> _peer_candidate_for_kind(const QString &kind, qint64 id) {
    if (id <= 0)
        return std::nullopt;
    if (kind == QLatin1String("User"))
        return tg::PeerRef::user(id);
    if (kind == QLatin1String("Chat"))
        return tg::PeerRef::chat(id);
    if (kind == QLatin1String("Channel"))
        return tg::PeerRef::channel(id);
    return std::nullopt;
}

QString peer_key_of(const TlObject &object) {
    const PeerKindId kind_id = _peer_kind_and_id(object);
    if (kind_id.kind.isEmpty() || kind_id.id <= 0)
        return {};
    return QStringLiteral("%1:%2").arg(kind_id.kind).arg(kind_id.id);
}

namespace {

// The link with the public link prefix when it has no scheme, and its path without surrounding "/".
struct ReadLink {
    QString link;
    QString path;
};

ReadLink read_link(const QString &trimmed) {
    ReadLink out;
    out.link = trimmed;
    // QUrl needs a scheme and host to separate out the path, so a bare name gets the prefix first:
    // "@name" and "name" both end with the path "name".
    if (!trimmed.contains(QLatin1String("://"))) {
        QString rest = trimmed;
        while (rest.startsWith(QLatin1Char('@')))
            rest.remove(0, 1);
        out.link = public_link_prefix() + rest;
    }
    // QUrl::path() leaves out the query and fragment, so "name?start=1" yields "name".
    QString path = QUrl(out.link).path();
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    out.path = path;
    return out;
}

// Handles both invite shapes: "+abc" and "joinchat/abc" give "abc".
QString invite_code_of(const QString &path) {
    QString code = path.section(QLatin1Char('/'), -1);
    while (code.startsWith(QLatin1Char('+')))
        code.remove(0, 1);
    return code.trimmed();
}

}  // namespace

JoinTarget parse_source_join_link(const QString &link, const QString &empty_text, const QString &bad_text) {
    const QString trimmed = link.trimmed();
    if (trimmed.isEmpty())
        return {{}, {}, empty_text};
    const ReadLink read = read_link(trimmed);
    // Invites are tested before usernames; otherwise "+abc" would be returned as a public name.
    if (read.path.startsWith(QLatin1Char('+')) || trimmed.contains(QLatin1String("joinchat/"))) {
        const QString code = invite_code_of(read.path);
        if (code.isEmpty())
            return {{}, {}, bad_text};
        return {code, {}, {}};
    }
    const QString username = read.path.section(QLatin1Char('/'), 0, 0).trimmed();
    if (username.isEmpty())
        return {{}, {}, bad_text};
    return {{}, username, {}};
}

JoinTarget parse_public_join_target(const QString &target) {
    const QString trimmed = target.trimmed();
    if (trimmed.isEmpty())
        return {{}, {}, QStringLiteral("缺少群/频道链接")};
    ReadLink read = read_link(trimmed);
    // Replaces the path from read_link with the typed text itself, so URL rules do not apply:
    // "@name?x" keeps "?x" here, whereas the URL path would lose it.
    if (trimmed.startsWith(QLatin1Char('@')))
        read.path = trimmed.mid(1).trimmed();
    if (read.path.startsWith(QLatin1Char('+')) || trimmed.contains(QLatin1String("joinchat/"))) {
        const QString code = invite_code_of(read.path);
        if (code.isEmpty())
            return {{}, {}, QStringLiteral("缺少群/频道链接")};
        return {code, {}, {}};
    }
    QString username = read.path.section(QLatin1Char('/'), 0, 0).trimmed();
    // A link with a host but no path lands here. Instead of an error the caller gets the typed
    // target as the username, so a failure shows only when the name is looked up.
    if (username.isEmpty()) {
        username = trimmed;
        while (username.startsWith(QLatin1Char('@')))
            username.remove(0, 1);
    }
    return {{}, username.trimmed(), {}};
}

QString dialog_search_token(const QString &query) {
    QString token = query.trimmed();
    // The lower-case copy serves only to compare prefixes; the token is cut from the original and
    // keeps its casing.
    const QString lower = token.toLower();
    const QString host = QString(TELEGRAM_LINK_HOST.short_form) + QLatin1Char('/');
    const QStringList prefixes{public_link_prefix(), QStringLiteral("http://") + host, host};
    for (const QString &prefix : prefixes) {
        if (lower.startsWith(prefix)) {
            // Trailing slashes go first, because the last section of "name/" would be empty.
            while (token.endsWith(QLatin1Char('/')))
                token.chop(1);
            token = token.section(QLatin1Char('/'), -1);
            break;
        }
    }
    // Runs for plain queries and link segments alike, and removes one "@" only.
    if (token.startsWith(QLatin1Char('@')))
        token.remove(0, 1);
    return token.trimmed();
}
