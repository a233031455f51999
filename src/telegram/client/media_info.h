#pragma once

#include "telegram/tl/tl_object.h"
#include "telegram/tl/tl_value.h"

#include <QString>

// What kind of media a message carries and the facts the program reads from it: the file's MIME
// type and name, the GIF and voice flags, thumbnails. Pure functions over TL objects; any thread.
namespace tg {

enum class MediaKind {
    None,     // no media
    Photo,    // messageMediaPhoto with a photo
    Sticker,  // a document with documentAttributeSticker
    Gif,      // an animation: documentAttributeAnimated on a document that is not a sticker
    Video,    // documentAttributeVideo (round video messages too)
    Audio,    // documentAttributeAudio (voice notes too)
    File,     // any other document
    Dice,     // messageMediaDice
    WebPage,  // a link preview
    Other,    // places, contacts, polls, games, invoices, stories, unsupported media...
};

enum class StickerKind { None, Static, Animated, Video };

struct MediaInfo {
    MediaKind kind = MediaKind::None;
    // The message carries media of any kind (web pages and polls included).
    bool has_media = false;
    bool is_gif = false;
    bool is_voice = false;
    bool is_round = false;
    StickerKind sticker = StickerKind::None;
    // The file's MIME type in lower case: a document's own, "image/jpeg" for photos, "" otherwise.
    QString mime_type;
    // The document's file-name attribute, "" when it has none.
    QString file_name;
    TlObject media;     // the MessageMedia; null when none
    TlObject photo;     // Photo, for photos
    TlObject document;  // Document, for stickers, GIFs, videos, audio and files
    // Dice: the emoticon ("🎲" when Telegram sent none) and the value shown (0 while unknown).
    QString dice_emoticon;
    int dice_value = 0;
};

// Classifies a Message or a MessageMedia. Stickers come before GIFs, GIFs before videos (Telegram's
// animations carry a video attribute too), videos before audio, and audio before plain files.
MediaInfo media_info(const TlObject &message_or_media);
// "photo", "sticker", "gif", "video", "audio", "file", "dice", "webpage", "other" or "".
QString media_kind_name(MediaKind kind);

// The attribute of a Document with this constructor name; null when it has none.
TlObject document_attribute(const TlObject &document, QByteArrayView constructor_name);
// The file-name attribute's name; "" when none.
QString document_file_name(const TlObject &document);

// The largest picture a Photo's sizes or a Document's thumbnails offer: the most pixels, then the
// most bytes. Stripped previews and vector outlines are not pictures of their own and never count.
// Null when there is none.
TlObject largest_thumb(const TlObject &photo_or_document);
// Bytes of a PhotoSize as Telegram reports them (the largest step of a progressive size).
qint64 photo_size_bytes(const TlObject &size);

// The profile photo id of a User, Chat or Channel; 0 when it has none.
qint64 profile_photo_id(const TlObject &entity);

// How a local file is sent, decided by its suffix.
enum class UploadKind { Photo, Animation, Video, Document };
UploadKind upload_kind_for(const QString &path);
// The MIME type of a local file by its name; "application/octet-stream" when unknown.
QString mime_type_for_file(const QString &path);

}  // namespace tg
