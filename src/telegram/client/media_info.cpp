/*
 * Sorts a Telegram message or media object into one MediaKind and collects the facts that go with
 * it. media_info unwraps the media, stores it in a MediaInfo and branches on the constructor;
 * documents go on to classify_document, which decides by their attributes. The attribute,
 * thumbnail and profile-photo helpers also work on bare TL objects and answer with null, an empty
 * string or 0 when the object does not fit. The last two functions judge local files by name,
 * without opening them.
 */
#include "telegram/client/media_info.h"

#include <QFileInfo>
#include <QMimeDatabase>

namespace tg {
namespace {

TlObject media_of(const TlObject &message_or_media) {
    // A media object passes through unchanged, while a message is replaced by its media field.
    // Anything else, such as a service message, ends as null, which media_info reports as no
    // media.
    if (message_or_media.is_null())
        return {};
    if (message_or_media.type() == "MessageMedia")
        return message_or_media;
    if (message_or_media.is("message") && message_or_media.has("media"))
        return message_or_media.get_object("media");
    return {};
}

void classify_document(MediaInfo &info) {
    // A reference into info, so the caller must have set info.document first; info.media must be
    // set as well, because the round and voice flags are read from it too.
    const TlObject &doc = info.document;
    info.mime_type = doc.get_string("mime_type").trimmed().toLower();
    info.file_name = document_file_name(doc);
    // Both attributes are fetched before the branches because a sticker needs the video one as
    // well, to tell a video sticker from a static one.
    const TlObject video = document_attribute(doc, "documentAttributeVideo");
    const TlObject audio = document_attribute(doc, "documentAttributeAudio");
    if (!document_attribute(doc, "documentAttributeSticker").is_null()) {
        info.kind = MediaKind::Sticker;
        // The MIME type decides first: "application/x-tgsticker" is animated even if a video
        // attribute is present. A webp sticker without that attribute falls through to Static.
        if (info.mime_type == QLatin1String("application/x-tgsticker"))
            info.sticker = StickerKind::Animated;
        else if (info.mime_type == QLatin1String("video/webm") || !video.is_null())
            info.sticker = StickerKind::Video;
        else
            info.sticker = StickerKind::Static;
    } else if (!document_attribute(doc, "documentAttributeAnimated").is_null()) {
        info.kind = MediaKind::Gif;
        info.is_gif = true;
    } else if (!video.is_null()) {
        info.kind = MediaKind::Video;
        // The flag may sit on the attribute or on the media object, and either one is enough.
        info.is_round = video.get_bool("round_message") || info.media.get_bool("round");
    } else if (!audio.is_null()) {
        info.kind = MediaKind::Audio;
        info.is_voice = audio.get_bool("voice") || info.media.get_bool("voice");
    } else {
        info.kind = MediaKind::File;
    }
}

}  // namespace

MediaInfo media_info(const TlObject &message_or_media) {
    MediaInfo info;
    const TlObject media = media_of(message_or_media);
    if (media.is_null() || media.is("messageMediaEmpty"))
        return info;
    // Set before the kind is known, so an expired photo or a poll still counts as media although
    // its kind is Other.
    info.has_media = true;
    info.media = media;
    if (media.is("messageMediaPhoto")) {
        info.photo = media.get_object("photo");
        if (info.photo.is("photo")) {
            info.kind = MediaKind::Photo;
            info.mime_type = QStringLiteral("image/jpeg");
        } else {
            // A photo that has expired or was withheld.
            info.photo = TlObject();
            info.kind = MediaKind::Other;
        }
        return info;
    }
    if (media.is("messageMediaDocument")) {
        info.document = media.get_object("document");
        if (info.document.is("document")) {
            classify_document(info);
        } else {
            // Cleared so that a caller testing info.document for null never gets a placeholder
            // such as documentEmpty.
            info.document = TlObject();
            info.kind = MediaKind::Other;
        }
        return info;
    }
    if (media.is("messageMediaDice")) {
        info.kind = MediaKind::Dice;
        info.dice_emoticon = media.get_string("emoticon");
        if (info.dice_emoticon.isEmpty())
            info.dice_emoticon = QStringLiteral("🎲");
        info.dice_value = media.get_int("value");
        return info;
    }
    info.kind = media.is("messageMediaWebPage") ? MediaKind::WebPage : MediaKind::Other;
    return info;
}

QString media_kind_name(MediaKind kind) {
    switch (kind) {
        case MediaKind::None:
            return {};
        case MediaKind::Photo:
            return QStringLiteral("photo");
        case MediaKind::Sticker:
            return QStringLiteral("sticker");
        case MediaKind::Gif:
            return QStringLiteral("gif");
        case MediaKind::Video:
            return QStringLiteral("video");
        case MediaKind::Audio:
            return QStringLiteral("audio");
        case MediaKind::File:
            return QStringLiteral("file");
        case MediaKind::Dice:
            return QStringLiteral("dice");
        case MediaKind::WebPage:
            return QStringLiteral("webpage");
        case MediaKind::Other:
            return QStringLiteral("other");
    }
    // Reached only by a value outside the enumerators. With no default label, compilers can warn
    // when a new kind lacks a name.
    return {};
}

TlObject document_attribute(const TlObject &document, QByteArrayView constructor_name) {
    if (!document.is("document"))
        return {};
    // The first match wins if a constructor name occurs twice.
    for (const TlValue &v : document.get_vector("attributes")) {
        const TlObject a = v.to_object();
        if (a.is(constructor_name))
            return a;
    }
    return {};
}

QString document_file_name(const TlObject &document) {
    const TlObject a = document_attribute(document, "documentAttributeFilename");
    return a.is_null() ? QString() : a.get_string("file_name");
}

qint64 photo_size_bytes(const TlObject &size) {
    if (size.is("photoSize"))
        return size.get_int("size");
    // A cached size carries the picture itself, so its length is counted instead of read from a
    // field.
    if (size.is("photoCachedSize"))
        return size.get_bytes("bytes").size();
    if (size.is("photoSizeProgressive")) {
        qint64 largest = 0;
        // Steps of 5000, 20000 and 60000 give 60000; an empty list gives 0.
        for (const TlValue &v : size.get_vector("sizes"))
            largest = std::max(largest, v.to_long());
        return largest;
    }
    return 0;
}

TlObject largest_thumb(const TlObject &photo_or_document) {
    TlVector sizes;
    if (photo_or_document.is("photo"))
        sizes = photo_or_document.get_vector("sizes");
    else if (photo_or_document.is("document"))
        sizes = photo_or_document.get_vector("thumbs");
    TlObject best;
    // Starting below zero lets a size with 0 pixels and 0 bytes still win when it is the sole
    // candidate.
    qint64 best_pixels = -1;
    qint64 best_bytes = -1;
    for (const TlValue &v : sizes) {
        const TlObject size = v.to_object();
        if (!size.is("photoSize") && !size.is("photoCachedSize") && !size.is("photoSizeProgressive"))
            continue;
        // Widened before multiplying, so large dimensions cannot overflow int. 800 by 600 gives
        // 480000 and beats 320 by 320 with 102400.
        const qint64 pixels = qint64(size.get_int("w")) * size.get_int("h");
        const qint64 bytes = photo_size_bytes(size);
        // On equal pixels and equal bytes the earlier entry stays.
        if (pixels > best_pixels || (pixels == best_pixels && bytes > best_bytes)) {
            best = size;
            best_pixels = pixels;
            best_bytes = bytes;
        }
    }
    return best;
}

qint64 profile_photo_id(const TlObject &entity) {
    if (!entity.is("user") && !entity.is("chat") && !entity.is("channel"))
        return 0;
    // A placeholder such as userProfilePhotoEmpty matches neither name below and yields 0.
    const TlObject photo = entity.get_object("photo");
    if (photo.is("userProfilePhoto") || photo.is("chatPhoto"))
        return photo.get_long("photo_id");
    return 0;
}

UploadKind upload_kind_for(const QString &path) {
    // Just the part after the last dot counts, in lower case: "Clip.MP4" gives "mp4", "a.tar.gz"
    // gives "gz". A name without a suffix ends as Document.
    const QString suffix = QFileInfo(path).suffix().toLower();
    static const QStringList photos = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                       QStringLiteral("webp"), QStringLiteral("bmp")};
    static const QStringList videos = {QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("mkv"),
                                       QStringLiteral("avi"), QStringLiteral("webm")};
    if (photos.contains(suffix))
        return UploadKind::Photo;
    if (suffix == QLatin1String("gif"))
        return UploadKind::Animation;
    if (videos.contains(suffix))
        return UploadKind::Video;
    return UploadKind::Document;
}

QString mime_type_for_file(const QString &path) {
    // MatchExtension looks at the name alone, so the file need not exist or be readable.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault())
        return QStringLiteral("application/octet-stream");
    return type.name();
}

}  // namespace tg
