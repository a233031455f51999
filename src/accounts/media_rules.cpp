#include "accounts/media_rules.h"

#include "telegram/client/media_info.h"

#include <QRegularExpression>

// Cuts the base name first, so a dot in a folder name is not mistaken for a suffix: "a.b/readme"
// gives "", "dir\photo.JPG" gives ".JPG" and "x.tar.gz" gives ".gz". Without a separator both
// searches return -1, and the cut starts at 0, keeping the whole name.
QString safe_name_suffix(const QString &file_name) {
    // Both separators count: the name may come from any system.
    const qsizetype slash = std::max(file_name.lastIndexOf(QLatin1Char('/')), file_name.lastIndexOf(QLatin1Char('\\')));
    const QString base = file_name.mid(slash + 1);
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    static const QRegularExpression acceptable(QStringLiteral("^\\.[A-Za-z0-9]{1,10}$"));
    const QString suffix = base.mid(dot);
    return acceptable.match(suffix).hasMatch() ? suffix : QString();
}

// Any one sign is enough: the GIF flag, the MIME type or the file name. The animated attribute is
// the last resort and does not count for stickers. The earlier signs have no such exception, so
// callers that treat stickers differently must check for them themselves.
bool _is_telegram_gif(const TlObject &message) {
    const tg::MediaInfo info = tg::media_info(message);
    if (info.is_gif || info.mime_type == QLatin1String("image/gif") ||
        info.file_name.toLower().endsWith(QLatin1String(".gif")))
        return true;
    return !info.document.is_null() && info.kind != tg::MediaKind::Sticker &&
           !tg::document_attribute(info.document, "documentAttributeAnimated").is_null();
}

namespace {

QString sticker_suffix(const QString &mime) {
    if (mime == QLatin1String("application/x-tgsticker"))
        return QStringLiteral(".tgs");
    if (mime == QLatin1String("video/webm"))
        return QStringLiteral(".webm");
    return QStringLiteral(".webp");
}

// Telegram usually delivers animations as silent MP4 video, so only a true image/gif keeps ".gif".
QString gif_suffix(const QString &mime) {
    return mime == QLatin1String("image/gif") ? QStringLiteral(".gif") : QStringLiteral(".mp4");
}

// Matches parts of the MIME type, so variants such as "audio/x-wav" are covered as well as
// "audio/wav".
QString audio_suffix(const QString &mime) {
    if (mime.contains(QLatin1String("ogg")))
        return QStringLiteral(".ogg");
    if (mime.contains(QLatin1String("mpeg")) || mime.contains(QLatin1String("mp3")))
        return QStringLiteral(".mp3");
    if (mime.contains(QLatin1String("wav")))
        return QStringLiteral(".wav");
    return QStringLiteral(".audio");
}

}  // namespace

// Stickers are tested before GIFs so that they keep their sticker suffix, and GIFs before videos
// so that an animation follows the GIF rule.
QString _media_suffix_from_message(const TlObject &message) {
    const tg::MediaInfo info = tg::media_info(message);
    const QString named = safe_name_suffix(info.file_name);
    if (!named.isEmpty())
        return named.toLower();
    if (info.kind == tg::MediaKind::Photo)
        return QStringLiteral(".jpg");
    if (info.kind == tg::MediaKind::Sticker)
        return sticker_suffix(info.mime_type);
    if (_is_telegram_gif(message))
        return gif_suffix(info.mime_type);
    if (info.kind == tg::MediaKind::Video)
        return QStringLiteral(".mp4");
    if (info.kind == tg::MediaKind::Audio || info.mime_type.startsWith(QLatin1String("audio/")))
        return audio_suffix(info.mime_type);
    return QStringLiteral(".bin");
}

QString _full_media_suffix(const TlObject &message) {
    const tg::MediaInfo info = tg::media_info(message);
    const QString named = safe_name_suffix(info.file_name);
    if (!named.isEmpty())
        return named;
    if (info.kind != tg::MediaKind::Sticker && _is_telegram_gif(message))
        return gif_suffix(info.mime_type);
    if (info.kind == tg::MediaKind::Video)
        return QStringLiteral(".mp4");
    if (info.kind == tg::MediaKind::Photo)
        return QStringLiteral(".jpg");
    if (info.kind == tg::MediaKind::Sticker)
        return sticker_suffix(info.mime_type);
    // A voice message or song is handed to the system's player, which goes by the suffix.
    if (info.kind == tg::MediaKind::Audio || info.mime_type.startsWith(QLatin1String("audio/"))) {
        if (info.mime_type == QLatin1String("audio/mp4") || info.mime_type == QLatin1String("audio/x-m4a"))
            return QStringLiteral(".m4a");
        if (const QString suffix = audio_suffix(info.mime_type); suffix != QLatin1String(".audio"))
            return suffix;
    }
    return QStringLiteral(".bin");
}

// Expects the leading dot: ".JPG" passes, while "jpg" and "" do not.
bool _previewable_full_media_suffix(const QString &suffix) {
    static const QStringList previewable{QStringLiteral(".bmp"), QStringLiteral(".jpeg"), QStringLiteral(".gif"),
                                         QStringLiteral(".jpg"), QStringLiteral(".png"), QStringLiteral(".webp")};
    return previewable.contains(suffix.toLower());
}

// Works on a bare document, with no message to tell the media kind. Only the "document"
// constructor is asked for a MIME type; for other objects it stays empty and, like an unknown
// type, ends as ".webp".
QString _document_suffix(const TlObject &document) {
    const QString named = safe_name_suffix(tg::document_file_name(document));
    if (!named.isEmpty())
        return named.toLower();
    const QString mime = document.is("document") ? document.get_string("mime_type").trimmed().toLower() : QString();
    if (mime == QLatin1String("application/x-tgsticker"))
        return QStringLiteral(".tgs");
    if (mime == QLatin1String("video/webm"))
        return QStringLiteral(".webm");
    if (mime == QLatin1String("image/gif"))
        return QStringLiteral(".gif");
    if (mime == QLatin1String("image/png"))
        return QStringLiteral(".png");
    if (mime == QLatin1String("image/jpeg"))
        return QStringLiteral(".jpg");
    return QStringLiteral(".webp");
}
