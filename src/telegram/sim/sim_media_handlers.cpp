/*
 * Takes in uploaded file parts, turns them into stored photos, documents and media messages, and
 * serves stored bytes back in slices. Parts go into the file store under the calling account; a
 * later request names them by an input file, and the joined bytes become a photo or document with
 * an id of its own. A download runs the other way: a location is resolved to the whole content and
 * get_file cuts out the requested piece. The handlers share the world through SimCall::state and
 * refuse a request with rpc_fail, which does not return, so the order of checks decides what has
 * already been stored when a request is refused.
 */
#include "telegram/sim/sim_handler_util.h"
#include "telegram/sim/sim_samples.h"

#include <QImage>
#include <QRandomGenerator>

// Uploads, downloads, media messages and albums, profile photos and custom emoji documents.
namespace tg::sim {
namespace {

constexpr qint64 kMegabyte = 1024 * 1024;
// Compared with QString::size(), so the unit is UTF-16 code units: an emoji outside the basic
// plane counts as two.
constexpr int kCaptionLimit = 1024;
// An upper bound only; an album of one item is accepted as well.
constexpr int kAlbumLimit = 10;

// This request carries no total, so -1 stands where save_big_file_part passes the announced number
// of parts. Parts are filed per account, so an upload can be named later only in a call that looks
// it up for the same account.
TlValue save_file_part(SimCall &call) {
    const TlObject &r = call.request;
    call.state.files.save_part(call.account, r.get_long("file_id"), r.get_int("file_part"), -1,
                               r.get_bytes("bytes"));
    return true;
}

TlValue save_big_file_part(SimCall &call) {
    const TlObject &r = call.request;
    call.state.files.save_part(call.account, r.get_long("file_id"), r.get_int("file_part"),
                               r.get_int("file_total_parts"), r.get_bytes("bytes"));
    return true;
}

// The match is exact and case-sensitive. Uploaded documents fit because uploaded_document
// lowercases their type first; a type with parameters, such as "image/png; x=1", ends up as
// storage.fileUnknown.
TlObject storage_type(const QString &mime) {
    static const std::pair<const char *, const char *> types[] = {
        {"image/jpeg", "storage.fileJpeg"},     {"image/png", "storage.filePng"},
        {"image/gif", "storage.fileGif"},       {"image/webp", "storage.fileWebp"},
        {"application/pdf", "storage.filePdf"}, {"audio/mpeg", "storage.fileMp3"},
        {"video/quicktime", "storage.fileMov"}, {"video/mp4", "storage.fileMp4"}};
    for (const auto &[type, name] : types)
        if (mime == QLatin1String(type))
            return TlObject(QByteArrayView(name));
    return TlObject("storage.fileUnknown");
}

// What locate hands to get_file: the complete content, not yet cut to the requested range, with
// the type and date that become the answer's "type" and "mtime".
struct Served {
    QByteArray bytes;
    QString mime;
    qint64 date = 0;
};

// The result points into the given list, so it holds only while that list is alive and unchanged.
// Null when no size has the type, which locate turns into LOCATION_INVALID.
const SimImageSize *size_of_type(const QList<SimImageSize> &sizes, const QString &type) {
    for (const SimImageSize &s : sizes)
        if (s.type == type)
            return &s;
    return nullptr;
}

// Returns 0 both for an unknown peer and for one without a picture, so callers need a single test
// for "no photo".
qint64 profile_photo_of(const SimState &state, const PeerKey &peer) {
    switch (peer.type) {
        case PeerType::User:
            if (const SimUser *u = state.find_user(peer.id))
                return u->photo_id;
            return 0;
        case PeerType::Chat: {
            auto it = state.chats.find(peer.id);
            return it == state.chats.end() ? 0 : it->second.photo_id;
        }
        case PeerType::Channel: {
            auto it = state.channels.find(peer.id);
            return it == state.channels.end() ? 0 : it->second.photo_id;
        }
    }
    return 0;
}

// The bytes a file location names, checked as Telegram checks it.
Served locate(SimCall &call, const TlObject &location) {
    const SimFiles &files = call.state.files;
    if (location.is("inputPhotoFileLocation")) {
        const qint64 id = location.get_long("id");
        const SimPhoto *photo = files.photo(id);
        // An unknown id and a wrong access hash give the same error. The file reference is checked
        // only afterwards, once the id is known to name a stored photo.
        if (!photo || location.get_long("access_hash") != files.access_hash(id))
            rpc_fail(400, "LOCATION_INVALID");
        files.check_reference(id, location.get_bytes("file_reference"));
        const SimImageSize *size = size_of_type(photo->sizes, location.get_string("thumb_size"));
        if (!size)
            rpc_fail(400, "LOCATION_INVALID");
        return {size->bytes, QStringLiteral("image/jpeg"), photo->date};
    }
    if (location.is("inputDocumentFileLocation")) {
        const qint64 id = location.get_long("id");
        const SimDocument *doc = files.document(id);
        if (!doc || location.get_long("access_hash") != files.access_hash(id))
            rpc_fail(400, "LOCATION_INVALID");
        files.check_reference(id, location.get_bytes("file_reference"));
        // Without a thumb_size the location means the document itself, under its own MIME type.
        // With one it means a preview, which is reported as JPEG whatever the document is.
        const QString thumb = location.get_string("thumb_size");
        if (thumb.isEmpty())
            return {doc->bytes, doc->mime_type, doc->date};
        const SimImageSize *size = size_of_type(doc->thumbs, thumb);
        if (!size)
            rpc_fail(400, "LOCATION_INVALID");
        return {size->bytes, QStringLiteral("image/jpeg"), doc->date};
    }
    if (location.is("inputPeerPhotoFileLocation")) {
        const PeerKey peer = call.input_peer(location.get_object("peer"));
        const qint64 id = location.get_long("photo_id");
        const SimPhoto *photo = files.photo(id);
        // Only the peer's current picture can be fetched this way: once the peer has a new photo,
        // the old id is refused here. There is no access hash or file reference in this branch, so
        // input_peer's check of the peer takes their place. The test for empty sizes must stay,
        // since first() and last() below need at least one entry.
        if (id == 0 || profile_photo_of(call.state, peer) != id || !photo || photo->sizes.isEmpty())
            rpc_fail(400, "LOCATION_INVALID");
        // Depends on the order of the sizes: "big" takes the last entry, otherwise the first is
        // served.
        const SimImageSize &size = location.get_bool("big") ? photo->sizes.last() : photo->sizes.first();
        return {size.bytes, QStringLiteral("image/jpeg"), photo->date};
    }
    rpc_fail(400, "LOCATION_INVALID");
}

// The range is checked before the location is looked up, so a request wrong in both ways gets the
// range error.
TlValue get_file(SimCall &call) {
    const TlObject &r = call.request;
    const qint64 offset = r.get_long("offset");
    // Widened to 64 bits so that the sums and divisions with offset below are done in qint64.
    const qint64 limit = r.get_int("limit");
    // Telegram serves aligned pieces: 4 KB steps (1 KB with "precise"), at most 1 MB, never across a
    // megabyte boundary, and (when not precise) a limit that divides 1 MB.
    const qint64 step = r.get_bool("precise") ? 1024 : 4096;
    if (offset < 0 || offset % step != 0)
        rpc_fail(400, "OFFSET_INVALID");
    // For example, at offset 1044480 (1020 KB) a limit of 4096 ends on byte 1048575, still in the
    // first megabyte, and passes; 8192 would end on byte 1052671 in the second and is refused. The
    // -1 is what lets a piece finish exactly on the boundary. A limit of 12288 is a multiple of
    // 4096 but does not divide 1 MB, so it passes only with "precise".
    if (limit <= 0 || limit > kMegabyte || limit % step != 0 ||
        (!r.get_bool("precise") && kMegabyte % limit != 0) ||
        offset / kMegabyte != (offset + limit - 1) / kMegabyte)
        rpc_fail(400, "LIMIT_INVALID");
    const Served served = locate(call, r.get_object("location"));
    // Reading at or past the end is no error but yields empty bytes, and the last piece is simply
    // shorter: for a file of 5000 bytes, offset 4096 with limit 4096 returns 904. A client can
    // read on until it gets less than it asked for.
    return TlObject(
        "upload.file",
        {{"type", storage_type(served.mime)},
         {"mtime", int(served.date)},
         {"bytes", offset >= served.bytes.size() ? QByteArray() : served.bytes.mid(offset, limit)}});
}

bool has_attribute(const TlVector &attributes, QByteArrayView name) {
    for (const TlValue &v : attributes)
        if (v.to_object().is(name))
            return true;
    return false;
}

// Empty input and bytes that Qt cannot decode both come out as a null image, so callers test
// isNull() only.
QImage decode(const QByteArray &bytes) {
    return bytes.isEmpty() ? QImage() : QImage::fromData(bytes);
}

// Unlike a document, a photo must decode; otherwise nothing is added to the store. Returns the id
// of the new photo, and `profile` is passed on to add_photo.
qint64 uploaded_photo(SimCall &call, const TlObject &input_file, bool profile) {
    const QImage image = decode(call.state.files.uploaded(call.account, input_file));
    if (image.isNull())
        rpc_fail(400, "IMAGE_PROCESS_FAILED");
    return call.state.files.add_photo(image, call.state.now, profile);
}

// Builds the document step by step: bytes, type, attributes, then a thumbnail. The steps depend on
// each other, since the type decides whether the bytes are decoded as a picture, and that picture
// supplies both the size attribute and the fallback thumbnail.
TlObject uploaded_document(SimCall &call, const TlObject &input) {
    SimFiles &files = call.state.files;
    const TlObject file = input.get_object("file");
    SimDocument doc;
    doc.date = call.state.now;
    doc.bytes = files.uploaded(call.account, file);
    // Normalised here because later comparisons, the "image/" and "video/" prefixes below and the
    // table in storage_type, expect lower case without surrounding spaces.
    doc.mime_type = input.get_string("mime_type").trimmed().toLower();
    if (doc.mime_type.isEmpty())
        doc.mime_type = QStringLiteral("application/octet-stream");
    TlVector attributes = input.get_vector("attributes");
    if (input.get_bool("force_file")) {
        // Sent as a file: whatever else the sender declared, it is shown as a plain file.
        TlVector kept;
        for (const TlValue &v : attributes)
            if (v.to_object().is("documentAttributeFilename"))
                kept.append(v);
        attributes = kept;
    }
    // The upload's own name is only a fallback. A declared file name survives the force_file
    // filter above, so the document never gets a second one from here.
    if (!has_attribute(attributes, "documentAttributeFilename") && !SimFiles::uploaded_name(file).isEmpty())
        attributes.append(
            TlObject("documentAttributeFilename", {{"file_name", SimFiles::uploaded_name(file)}}));
    // A picture that fails to decode is tolerated: the document is still stored, just without a
    // size attribute or a thumbnail taken from it. With force_file the size attribute is left out
    // too, but the picture can still serve as thumbnail.
    const QImage picture = doc.mime_type.startsWith(QLatin1String("image/")) ? decode(doc.bytes) : QImage();
    if (!picture.isNull() && !has_attribute(attributes, "documentAttributeImageSize") &&
        !input.get_bool("force_file"))
        attributes.append(
            TlObject("documentAttributeImageSize", {{"w", picture.width()}, {"h", picture.height()}}));
    doc.attributes = attributes;
    // Thumbnail sources in order of preference: the one the sender supplied, the picture itself,
    // then a painted frame for videos. A supplied thumbnail that does not decode counts as absent.
    QImage thumb =
        input.has("thumb") ? decode(files.uploaded(call.account, input.get_object("thumb"))) : QImage();
    if (thumb.isNull())
        thumb = picture;
    // Telegram draws a frame of a video itself; the simulation cannot decode video, so it paints one.
    if (thumb.isNull() && doc.mime_type.startsWith(QLatin1String("video/")))
        thumb = sample_image(320, 180, 0x607d8b);
    // Scaled down only, keeping proportions: 1280×720 becomes 320×180, while 200×100 stays as it
    // is. Other kinds of file without a picture get no thumbnail.
    if (!thumb.isNull()) {
        const QImage fitted = thumb.width() > 320 || thumb.height() > 320
                                  ? thumb.scaled(320, 320, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                  : thumb;
        // The type "m" is the name a download must give as thumb_size for locate to find this
        // preview, and locate labels it image/jpeg, so the encoding here has to stay JPEG.
        doc.thumbs = {{QStringLiteral("m"), fitted.width(), fitted.height(), encode_image(fitted, "JPEG")}};
    }
    return files.document_media(files.add_document(doc));
}

int dice_value(const QString &emoticon) {
    static const QList<std::pair<QString, int>> faces = {{QStringLiteral("🎲"), 6}, {QStringLiteral("🎯"), 6},
                                                         {QStringLiteral("🎳"), 6}, {QStringLiteral("🏀"), 5},
                                                         {QStringLiteral("⚽"), 5}, {QStringLiteral("🎰"), 64}};
    // bounded(sides) yields 0 to sides - 1, so adding 1 gives 1 to 6 for 🎲 and 1 to 64 for 🎰.
    for (const auto &[face, sides] : faces)
        if (face == emoticon)
            return 1 + int(QRandomGenerator::global()->bounded(sides));
    rpc_fail(400, "EMOTICON_INVALID");
}

// The stored MessageMedia for an InputMedia. Albums take only media that exist already (uploaded
// with messages.uploadMedia first), as Telegram requires.
TlObject media_from_input(SimCall &call, const TlObject &input, bool album) {
    SimFiles &files = call.state.files;
    if (input.is("inputMediaPhoto")) {
        const TlObject id = input.get_object("id");
        const qint64 photo_id = id.get_long("id");
        // The constructor is checked as well as the id and hash, so an input of another type is
        // refused before its reference is looked at.
        if (!id.is("inputPhoto") || !files.photo(photo_id) ||
            id.get_long("access_hash") != files.access_hash(photo_id))
            rpc_fail(400, "MEDIA_INVALID");
        files.check_reference(photo_id, id.get_bytes("file_reference"));
        return TlObject("messageMediaPhoto", {{"photo", files.render_photo(photo_id)}});
    }
    if (input.is("inputMediaDocument")) {
        const TlObject id = input.get_object("id");
        const qint64 doc_id = id.get_long("id");
        if (!id.is("inputDocument") || !files.document(doc_id) ||
            id.get_long("access_hash") != files.access_hash(doc_id))
            rpc_fail(400, "MEDIA_INVALID");
        files.check_reference(doc_id, id.get_bytes("file_reference"));
        return files.document_media(doc_id);
    }
    // The position of this check is what restricts albums: the branches above only refer to stored
    // media, those below create something new. A new kind of input belongs on the side that fits
    // it.
    if (album)
        rpc_fail(400, "MEDIA_INVALID");
    if (input.is("inputMediaUploadedPhoto")) {
        const qint64 id = uploaded_photo(call, input.get_object("file"), false);
        return TlObject("messageMediaPhoto", {{"photo", files.render_photo(id)}});
    }
    if (input.is("inputMediaUploadedDocument"))
        return uploaded_document(call, input);
    if (input.is("inputMediaDice")) {
        const QString emoticon = input.get_string("emoticon");
        return TlObject("messageMediaDice", {{"value", dice_value(emoticon)}, {"emoticon", emoticon}});
    }
    rpc_fail(400, "MEDIA_INVALID");
}

// Shared by single media and albums. Caption and entities come from the caller, as each album item
// has its own, while "silent" and the reply target are read from the whole request and so are the
// same for every item.
SimContent content_of(SimCall &call, const TlObject &request, const QString &caption,
                      const TlVector &entities) {
    if (caption.size() > kCaptionLimit)
        rpc_fail(400, "MEDIA_CAPTION_TOO_LONG");
    SimContent content;
    content.text = caption;
    content.entities = entities;
    content.silent = request.get_bool("silent");
    const TlObject reply = request.get_object("reply_to");
    if (reply.is("inputReplyToMessage"))
        content.reply_to_msg_id = reply.get_int("reply_to_msg_id");
    return content;
}

// Stores the media without posting a message. The peer is resolved only for the checks input_peer
// makes, and its result is dropped. The returned media carries the id a client needs to send it
// later as inputMediaPhoto or inputMediaDocument, the two forms an album accepts.
TlValue upload_media(SimCall &call) {
    call.input_peer(call.request.get_object("peer"));
    return call.state.files.with_current_references(
        media_from_input(call, call.request.get_object("media"), false));
}

// Permission and caption length are checked before media_from_input, so a sender who may not write
// here, or whose caption is too long, leaves no new photo or document in the store.
TlValue send_media(SimCall &call) {
    const TlObject &r = call.request;
    const PeerKey peer = call.input_peer(r.get_object("peer"));
    sim_check_can_write(call, peer);
    SimContent content = content_of(call, r, r.get_string("message"), r.get_vector("entities"));
    content.media = media_from_input(call, r.get_object("media"), false);
    content.reply_markup = r.get("reply_markup");
    const SimPosted posted = call.state.post(call.account, peer, content);
    // Links the random_id chosen by the client to the number the message received, asked for as
    // the sender's account sees it. The client uses it to match its pending message.
    const TlObject id_update("updateMessageID",
                             {{"id", posted.id_for(call.account)}, {"random_id", r.get_long("random_id")}});
    return own_updates(call, TlVector{id_update}, {peer});
}

// Photos and videos group together; documents and audio files only with their own kind.
QString album_group(const TlObject &media) {
    // The video flags are read from the media itself and win over the attributes: a video goes
    // with photos, whereas an image sent as a document is grouped with documents.
    if (media.is("messageMediaPhoto") || media.get_bool("video") || media.get_bool("round"))
        return QStringLiteral("visual");
    const TlVector attributes = media.get_object("document").get_vector("attributes");
    if (has_attribute(attributes, "documentAttributeAudio"))
        return QStringLiteral("audio");
    return QStringLiteral("document");
}

// Works in two passes. The first builds and checks every item, the second posts them, so a bad
// third item fails the request before the first two have been posted.
TlValue send_multi_media(SimCall &call) {
    const TlObject &r = call.request;
    const PeerKey peer = call.input_peer(r.get_object("peer"));
    sim_check_can_write(call, peer);
    const TlVector items = r.get_vector("multi_media");
    if (items.isEmpty())
        rpc_fail(400, "MEDIA_EMPTY");
    if (items.size() > kAlbumLimit)
        rpc_fail(400, "MULTI_MEDIA_TOO_LONG");
    std::vector<std::pair<SimContent, qint64>> prepared;
    QString group;
    for (const TlValue &v : items) {
        const TlObject item = v.to_object();
        SimContent content = content_of(call, r, item.get_string("message"), item.get_vector("entities"));
        content.media = media_from_input(call, item.get_object("media"), true);
        const QString kind = album_group(content.media.to_object());
        // `group` is empty only for the first item, which sets the kind; each later item must
        // match it.
        if (!group.isEmpty() && kind != group)
            rpc_fail(400, "MEDIA_INVALID");
        group = kind;
        prepared.emplace_back(std::move(content), item.get_long("random_id"));
    }
    // One album id for all of them; Telegram numbers albums with a random 64-bit value.
    const qint64 grouped_id = qint64(QRandomGenerator::global()->generate64() & 0x7fffffffffffffffULL) | 1;
    TlVector id_updates;
    for (auto &[content, random_id] : prepared) {
        // Written through the reference into the prepared content before it is posted. Clearing
        // the sign bit and setting the lowest bit keep the id positive and non-zero.
        content.grouped_id = grouped_id;
        const SimPosted posted = call.state.post(call.account, peer, content);
        id_updates.append(
            TlObject("updateMessageID", {{"id", posted.id_for(call.account)}, {"random_id", random_id}}));
    }
    return own_updates(call, id_updates, {peer});
}

// Only the current picture is known, so the list holds one photo or none. An offset above 0 asks
// for older ones and gets an empty list.
TlValue get_user_photos(SimCall &call) {
    const TlObject &r = call.request;
    const qint64 user = call.input_user(r.get_object("user_id"));
    const qint64 photo = profile_photo_of(call.state, PeerKey::user(user));
    TlVector photos;
    if (photo != 0 && r.get_int("offset") <= 0 && r.get_int("limit") > 0)
        photos.append(call.state.files.render_photo(photo));
    return TlObject("photos.photos", {{"photos", photos}, {"users", TlVector{}}});
}

TlValue upload_profile_photo(SimCall &call) {
    const TlObject &r = call.request;
    if (!r.has("file"))
        rpc_fail(400, "PHOTO_FILE_MISSING");
    const qint64 id = uploaded_photo(call, r.get_object("file"), true);
    // Must come before the answer is built, so that the user rendered there already shows the new
    // photo. An image that fails to decode has stopped the request earlier and leaves the old
    // photo in place.
    call.state.user(call.account).photo_id = id;
    return TlObject("photos.photo",
                    {{"photo", call.state.files.render_photo(id)},
                     {"users", TlVector{render_user(call.state, call.account, call.account)}}});
}

// Unknown ids are skipped without an error, so the answer can be shorter than the request; callers
// must match entries by document id, not by position.
TlValue get_custom_emoji_documents(SimCall &call) {
    TlVector out;
    for (const TlValue &v : call.request.get_vector("document_id"))
        if (call.state.files.document(v.to_long()))
            out.append(call.state.files.render_document(v.to_long()));
    return out;
}

}  // namespace

// The keys are the method names as requests carry them. Inserting a name that is already in the
// table replaces its handler, so each method should be registered in one place only.
void register_media_handlers(SimHandlerTable &table) {
    table.insert("upload.saveFilePart", save_file_part);
    table.insert("upload.saveBigFilePart", save_big_file_part);
    table.insert("upload.getFile", get_file);
    table.insert("messages.uploadMedia", upload_media);
    table.insert("messages.sendMedia", send_media);
    table.insert("messages.sendMultiMedia", send_multi_media);
    table.insert("messages.getCustomEmojiDocuments", get_custom_emoji_documents);
    table.insert("photos.getUserPhotos", get_user_photos);
    table.insert("photos.uploadProfilePhoto", upload_profile_photo);
}

}  // namespace tg::sim
