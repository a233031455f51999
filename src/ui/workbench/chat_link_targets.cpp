#include "ui/workbench/chat_link_targets.h"

#include "core/telegram_links.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace {

const QRegularExpression &username_form() {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z][A-Za-z0-9_]{4,31}$"));
    return pattern;
}

QString without_leading_at(QString text) {
    while (text.startsWith(QLatin1Char('@')))
        text.remove(0, 1);
    return text.trimmed();
}

bool starts_with_public_host(const QString &text) {
    return text.startsWith(TELEGRAM_LINK_HOST.short_form + QLatin1Char('/'), Qt::CaseInsensitive) ||
           text.startsWith(TELEGRAM_LINK_HOST.long_form + QLatin1Char('/'), Qt::CaseInsensitive);
}

// The host itself or one of its subdomains; "evilt.me" is neither.
bool is_telegram_host(const QString &host) {
    const QString lower = host.toLower();
    for (const QLatin1StringView known : {TELEGRAM_LINK_HOST.short_form, TELEGRAM_LINK_HOST.long_form})
        if (lower == known || lower.endsWith(QLatin1Char('.') + known))
            return true;
    return false;
}

QString decoded_path(const QUrl &url) {
    QString path = QUrl::fromPercentEncoding(url.path(QUrl::FullyEncoded).toUtf8());
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

bool is_invite_path(const QString &path) {
    return path.startsWith(QLatin1Char('+')) ||
           path.startsWith(QLatin1String("joinchat/"), Qt::CaseInsensitive);
}

}  // namespace

QString _profile_target_from_link(const QString &raw) {
    const QString text = raw.trimmed();
    if (text.isEmpty())
        return {};
    static const QRegularExpression peer_form(
        QStringLiteral("^(?:peer)?(user|channel|chat)\\s*:\\s*(-?\\d+)$"),
        QRegularExpression::CaseInsensitiveOption);
    if (const QRegularExpressionMatch match = peer_form.match(text); match.hasMatch()) {
        const QString kind = match.captured(1).toLower();
        bool ok = false;
        const qint64 id = match.captured(2).toLongLong(&ok);
        if (!ok || id == 0)
            return {};
        return QStringLiteral("%1%2:%3").arg(kind.left(1).toUpper(), kind.mid(1)).arg(id < 0 ? -id : id);
    }
    if (text.startsWith(QLatin1Char('@'))) {
        const QString name = without_leading_at(text);
        return username_form().match(name).hasMatch() ? QStringLiteral("@") + name : QString();
    }
    if (text.startsWith(QLatin1String("tg://"), Qt::CaseInsensitive)) {
        const QUrlQuery query(QUrl(text).query());
        for (const char *key : {"domain", "username", "user"}) {
            const QString value =
                without_leading_at(query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded));
            if (!value.isEmpty())
                return username_form().match(value).hasMatch() ? QStringLiteral("@") + value : QString();
        }
        static const QRegularExpression digits(QStringLiteral("^\\d+$"));
        const QString id = query.queryItemValue(QStringLiteral("id")).trimmed();
        if (digits.match(id).hasMatch() && id.toLongLong() > 0)
            return QStringLiteral("User:") + id;
        return {};
    }
    const QString normalised = starts_with_public_host(text) ? QStringLiteral("https://") + text : text;
    const QUrl url(normalised);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        !is_telegram_host(url.host()))
        return {};
    const QString path = decoded_path(url);
    if (path.isEmpty())
        return {};
    if (is_invite_path(path))
        return normalised;
    const QString segment = without_leading_at(path.section(QLatin1Char('/'), 0, 0).trimmed());
    return username_form().match(segment).hasMatch() ? QStringLiteral("@") + segment : QString();
}

bool _is_invite_profile_target(const QString &target) {
    const QString text = target.trimmed();
    if (text.isEmpty())
        return false;
    const QUrl url(text.contains(QLatin1String("://")) ? text
                                                       : public_link_prefix() + without_leading_at(text));
    if (!url.isValid() || !is_telegram_host(url.host()))
        return false;
    return is_invite_path(decoded_path(url));
}

QString infer_media_kind(const QString &path) {
    const QString suffix = QFileInfo(path.trimmed()).suffix().toLower();
    if (suffix == QLatin1String("gif"))
        return QStringLiteral("gif");
    static const QStringList images = {QStringLiteral("bmp"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                       QStringLiteral("png"), QStringLiteral("webp")};
    static const QStringList videos = {QStringLiteral("avi"), QStringLiteral("mkv"), QStringLiteral("mov"),
                                       QStringLiteral("mp4"), QStringLiteral("webm")};
    static const QStringList audio = {QStringLiteral("aac"), QStringLiteral("m4a"), QStringLiteral("mp3"),
                                      QStringLiteral("ogg"), QStringLiteral("wav"), QStringLiteral("flac"),
                                      QStringLiteral("oga"), QStringLiteral("opus")};
    if (images.contains(suffix))
        return QStringLiteral("image");
    if (videos.contains(suffix))
        return QStringLiteral("video");
    if (audio.contains(suffix))
        return QStringLiteral("audio");
    if (suffix == QLatin1String("tgs"))
        return QStringLiteral("sticker");
    return QStringLiteral("file");
}

bool is_direct_preview_path(const QString &path) {
    static const QStringList suffixes = {QStringLiteral("bmp"), QStringLiteral("gif"),
                                         QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                         QStringLiteral("png"), QStringLiteral("webp")};
    return suffixes.contains(QFileInfo(path.trimmed()).suffix().toLower());
}
