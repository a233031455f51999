/*
 * Stores the simulated server's photos and documents, makes up media for messages and puts uploads
 * back together. create_media turns a spec into bytes and attributes, stores files through
 * add_photo or add_document and returns the rendered media object. Rendering adds the access hash,
 * the file reference and the data centre, and with_current_references repeats it for media
 * rendered earlier. Uploads take a separate path: save_part gathers parts by account and file id,
 * and uploaded checks and joins them. Unusable references and uploads end in the SimRpcError
 * thrown by fail.
 */
#include "telegram/sim/sim_files.h"

#include "telegram/sim/sim_samples.h"
#include "telegram/sim/sim_state.h"

#include <QCryptographicHash>
#include <QMimeDatabase>
#include <QtEndian>

namespace tg::sim {
namespace {

[[noreturn]] void fail(int code, const QString &name) {
    throw SimRpcError(code, name);
}

// Encodes anew as JPEG whatever format the image came from. Width and height are taken from the
// image passed in, so it has to be scaled before the call.
SimImageSize image_size(const QString &type, const QImage &image) {
    return {type, image.width(), image.height(), encode_image(image, "JPEG")};
}

// Shrinks an image until its longer side fits and does not enlarge: 2000 by 1000 at side 800
// becomes 800 by 400, while 640 by 480 is returned as it is.
QImage fit(const QImage &image, int side) {
    if (image.width() <= side && image.height() <= side)
        return image;
    return image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// Describes a size to the client by the length of its bytes, not the bytes themselves.
TlObject photo_size_object(const SimImageSize &size) {
    return TlObject("photoSize",
                    {{"type", size.type}, {"w", size.w}, {"h", size.h}, {"size", int(size.bytes.size())}});
}

TlObject sticker_attribute(const QString &alt) {
    return TlObject("documentAttributeSticker", {{"alt", alt.isEmpty() ? QStringLiteral("🙂") : alt},
                                                 {"stickerset", TlObject("inputStickerSetEmpty")}});
}

// The duration goes out as a double here, while create_media writes the audio duration as an
// integer.
TlObject video_attribute(int duration, int w, int h, bool round = false) {
    TlObject out("documentAttributeVideo",
                 {{"duration", double(duration)}, {"w", w}, {"h", h}, {"supports_streaming", true}});
    if (round)
        out.set("round_message", true);
    return out;
}

TlObject file_name_attribute(const QString &name) {
    return TlObject("documentAttributeFilename", {{"file_name", name}});
}

TlObject image_size_attribute(int w, int h) {
    return TlObject("documentAttributeImageSize", {{"w", w}, {"h", h}});
}

bool has_attribute(const TlVector &attributes, QByteArrayView name) {
    for (const TlValue &v : attributes)
        if (v.to_object().is(name))
            return true;
    return false;
}

// Gives the first match, or a null object when there is none; callers have to test is_null before
// reading fields.
TlObject attribute(const TlVector &attributes, QByteArrayView name) {
    for (const TlValue &v : attributes)
        if (v.to_object().is(name))
            return v.to_object();
    return {};
}

}  // namespace

// --- stored files --------------------------------------------------------------------------------

qint64 SimFiles::add_photo(const QImage &image, qint64 date, bool profile, qint64 id) {
    SimPhoto photo;
    // An id of 0 takes the next number from the counter shared with documents and web pages. Any
    // other id is used as given and replaces a photo already stored under it.
    photo.id = id != 0 ? id : _next_id++;
    photo.date = date;
    if (profile) {
        // Both profile sizes are made even for a small image, which fit then leaves unscaled.
        photo.sizes.append(image_size(QStringLiteral("a"), fit(image, 160)));
        photo.sizes.append(image_size(QStringLiteral("c"), fit(image, 640)));
    } else {
        static const std::pair<const char *, int> steps[] = {
            {"s", 100}, {"m", 320}, {"x", 800}, {"y", 1280}, {"w", 2560}};
        const int longest = std::max(image.width(), image.height());
        // The steps must stay in ascending order, since the loop ends at the first one that holds
        // the whole image. 640 by 480 gives s at 100 by 75, m at 320 by 240 and x at the full 640
        // by 480. An image longer than 2560 gets all five, with w scaled down.
        for (const auto &[type, side] : steps) {
            photo.sizes.append(image_size(QString::fromLatin1(type), fit(image, side)));
            if (longest <= side)
                break;
        }
    }
    _photos[photo.id] = photo;
    return photo.id;
}

qint64 SimFiles::add_document(SimDocument document) {
    if (document.id == 0)
        document.id = _next_id++;
    // Read before the move, after which document must not be relied on.
    const qint64 id = document.id;
    _documents[id] = std::move(document);
    return id;
}

// The photo stays owned by this object; the result is null for an unknown id.
const SimPhoto *SimFiles::photo(qint64 id) const {
    auto it = _photos.find(id);
    return it == _photos.end() ? nullptr : &it->second;
}

const SimDocument *SimFiles::document(qint64 id) const {
    auto it = _documents.find(id);
    return it == _documents.end() ? nullptr : &it->second;
}

// A file lives in data centre 2 unless set_home_dc has named another. That call does not ask
// whether the file is stored, so it may come before the file is added.
int SimFiles::home_dc(qint64 file_id) const {
    auto it = _home_dcs.find(file_id);
    return it == _home_dcs.end() ? 2 : it->second;
}

void SimFiles::set_home_dc(qint64 file_id, int dc_id) {
    _home_dcs[file_id] = dc_id;
}

// An unknown id gives photoEmpty with the same id instead of an error. For a known one, the hash,
// the reference and the data centre are worked out at each call, so the result shows their values
// at that moment.
TlObject SimFiles::render_photo(qint64 id) const {
    const SimPhoto *p = photo(id);
    if (!p)
        return TlObject("photoEmpty", {{"id", id}});
    TlVector sizes;
    for (const SimImageSize &size : p->sizes)
        sizes.append(photo_size_object(size));
    return TlObject("photo", {{"id", p->id},
                              {"access_hash", access_hash(p->id)},
                              {"file_reference", file_reference(p->id)},
                              {"date", int(p->date)},
                              {"sizes", sizes},
                              {"dc_id", home_dc(p->id)}});
}

TlObject SimFiles::render_document(qint64 id) const {
    const SimDocument *d = document(id);
    if (!d)
        return TlObject("documentEmpty", {{"id", id}});
    TlObject out("document", {{"id", d->id},
                              {"access_hash", access_hash(d->id)},
                              {"file_reference", file_reference(d->id)},
                              {"date", int(d->date)},
                              {"mime_type", d->mime_type},
                              {"size", qint64(d->bytes.size())},
                              {"dc_id", home_dc(d->id)},
                              {"attributes", d->attributes}});
    // thumbs is an optional field and stays unset when there are none.
    if (!d->thumbs.isEmpty()) {
        TlVector thumbs;
        for (const SimImageSize &size : d->thumbs)
            thumbs.append(photo_size_object(size));
        out.set("thumbs", thumbs);
    }
    return out;
}

TlObject SimFiles::document_media(qint64 id) const {
    TlObject media("messageMediaDocument", {{"document", render_document(id)}});
    const SimDocument *d = document(id);
    // For an unknown id the media wraps a documentEmpty and carries no flags.
    if (!d)
        return media;
    const TlObject video = attribute(d->attributes, "documentAttributeVideo");
    const TlObject audio = attribute(d->attributes, "documentAttributeAudio");
    const bool animated = has_attribute(d->attributes, "documentAttributeAnimated");
    const bool sticker = has_attribute(d->attributes, "documentAttributeSticker");
    // The flags follow from the attributes. Round wins over video, and an animation or a sticker
    // counts as no video although it may have a video attribute: an MP4 animation from
    // create_media gets neither flag.
    if (!video.is_null() && video.get_bool("round_message"))
        media.set("round", true);
    else if (!video.is_null() && !animated && !sticker)
        media.set("video", true);
    if (!audio.is_null() && audio.get_bool("voice"))
        media.set("voice", true);
    return media;
}

// --- media of messages ---------------------------------------------------------------------------

TlObject SimFiles::create_media(const SimMediaSpec &spec, qint64 date) {
    using Kind = SimMediaSpec::Kind;
    // A negative size counts as unset, and 0 makes each kind fall back to its own default.
    const int w = spec.width > 0 ? spec.width : 0;
    const int h = spec.height > 0 ? spec.height : 0;
    // Given bytes that decode decide the size, and width and height are then ignored. Bytes that
    // Qt cannot decode lead to a drawn sample, just as missing bytes do.
    auto picture = [&](int dw, int dh) {
        if (!spec.bytes.isEmpty()) {
            const QImage decoded = QImage::fromData(spec.bytes);
            if (!decoded.isNull())
                return decoded;
        }
        return sample_image(w ? w : dw, h ? h : dh, spec.rgb);
    };
    auto thumb_of = [&](const QImage &image) {
        return QList<SimImageSize>{image_size(QStringLiteral("m"), fit(image, 320))};
    };

    SimDocument doc;
    doc.date = date;
    doc.mime_type = spec.mime_type;
    switch (spec.kind) {
        case Kind::Photo:
            // The stored sizes are encoded afresh from the decoded picture, so given photo bytes
            // are not kept in their own format.
            return TlObject("messageMediaPhoto",
                            {{"photo", render_photo(add_photo(picture(640, 480), date))}});
        case Kind::Sticker: {
            // The picture supplies the dimensions and the thumb even when bytes are given; the
            // bytes themselves are stored unchanged.
            const QImage image = picture(512, 512);
            doc.bytes = spec.bytes;
            if (doc.bytes.isEmpty()) {
                doc.bytes = encode_image(image, "WEBP");
                if (doc.bytes.isEmpty()) {
                    // No WebP writer in this Qt: a PNG sticker, labelled as one.
                    doc.bytes = encode_image(image, "PNG");
                    if (doc.mime_type.isEmpty())
                        doc.mime_type = QStringLiteral("image/png");
                }
            }
            // Has to come after the PNG fallback: filled in earlier, the WebP type would keep the
            // PNG one from being set. A type given in the spec is kept in both cases.
            if (doc.mime_type.isEmpty())
                doc.mime_type = QStringLiteral("image/webp");
            doc.attributes = {image_size_attribute(image.width(), image.height()),
                              sticker_attribute(spec.emoticon),
                              file_name_attribute(spec.file_name.isEmpty() ? QStringLiteral("sticker.webp")
                                                                           : spec.file_name)};
            doc.thumbs = {image_size(QStringLiteral("m"), fit(image, 128))};
            break;
        }
        // Width and height of the spec are not used, as this kind is fixed at 512 by 512. The
        // thumb is a sample in the same colour because the sticker's own bytes are not decoded.
        case Kind::AnimatedSticker:
            doc.bytes = spec.bytes.isEmpty() ? sample_tgs(spec.rgb) : spec.bytes;
            doc.mime_type =
                spec.mime_type.isEmpty() ? QStringLiteral("application/x-tgsticker") : spec.mime_type;
            doc.attributes = {
                image_size_attribute(512, 512), sticker_attribute(spec.emoticon),
                file_name_attribute(spec.file_name.isEmpty() ? QStringLiteral("AnimatedSticker.tgs")
                                                             : spec.file_name)};
            doc.thumbs = {image_size(QStringLiteral("m"), sample_image(128, 128, spec.rgb))};
            break;
        // The size sits in the video attribute here. The sticker attribute beside it keeps
        // document_media from flagging the result as a video.
        case Kind::VideoSticker:
            doc.bytes = spec.bytes.isEmpty() ? sample_webm_placeholder() : spec.bytes;
            doc.mime_type = spec.mime_type.isEmpty() ? QStringLiteral("video/webm") : spec.mime_type;
            doc.attributes = {video_attribute(spec.duration > 0 ? spec.duration : 3, 512, 512),
                              sticker_attribute(spec.emoticon),
                              file_name_attribute(spec.file_name.isEmpty() ? QStringLiteral("sticker.webm")
                                                                           : spec.file_name)};
            doc.thumbs = {image_size(QStringLiteral("m"), sample_image(128, 128, spec.rgb))};
            break;
        case Kind::Gif: {
            const int gw = w ? w : 48, gh = h ? h : 32;
            // Compared without regard to case, so "IMAGE/GIF" is kept as a GIF too, with its type
            // as spelled in the spec. Any other type, or none, gives the MP4 form.
            const bool real_gif =
                spec.mime_type.compare(QLatin1String("image/gif"), Qt::CaseInsensitive) == 0;
            if (real_gif) {
                doc.bytes = spec.bytes.isEmpty() ? sample_gif(gw, gh, spec.rgb) : spec.bytes;
                doc.attributes = {
                    image_size_attribute(gw, gh), TlObject("documentAttributeAnimated"),
                    file_name_attribute(spec.file_name.isEmpty() ? QStringLiteral("animation.gif")
                                                                 : spec.file_name)};
            } else {
                // Telegram turns GIFs into silent MP4 animations.
                doc.mime_type = spec.mime_type.isEmpty() ? QStringLiteral("video/mp4") : spec.mime_type;
                doc.bytes = spec.bytes.isEmpty() ? sample_mp4_placeholder() : spec.bytes;
                TlObject video = video_attribute(spec.duration > 0 ? spec.duration : 2, gw, gh);
                // Marks the clip as having no sound, which tells an animation from an ordinary
                // video.
                video.set("nosound", true);
                doc.attributes = {
                    video, TlObject("documentAttributeAnimated"),
                    file_name_attribute(spec.file_name.isEmpty() ? QStringLiteral("animation.gif.mp4")
                                                                 : spec.file_name)};
            }
            doc.thumbs = thumb_of(sample_image(gw, gh, spec.rgb));
            break;
        }
        case Kind::Video:
        case Kind::RoundVideo: {
            const bool round = spec.kind == Kind::RoundVideo;
            // Each side falls back by itself: an ordinary video with width 320 and no height
            // becomes 320 by 360.
            const int vw = w ? w : (round ? 240 : 640), vh = h ? h : (round ? 240 : 360);
            doc.bytes = spec.bytes.isEmpty() ? sample_mp4_placeholder() : spec.bytes;
            doc.mime_type = spec.mime_type.isEmpty() ? QStringLiteral("video/mp4") : spec.mime_type;
            doc.attributes = {video_attribute(spec.duration > 0 ? spec.duration : 5, vw, vh, round)};
            // A round video carries no file name, so a name in the spec is ignored for it.
            if (!round)
                doc.attributes.append(file_name_attribute(
                    spec.file_name.isEmpty() ? QStringLiteral("video.mp4") : spec.file_name));
            doc.thumbs = thumb_of(sample_image(vw, vh, spec.rgb));
            break;
        }
        case Kind::Voice:
        case Kind::Audio: {
            const bool voice = spec.kind == Kind::Voice;
            TlObject audio("documentAttributeAudio", {{"duration", spec.duration > 0 ? spec.duration : 4}});
            // Only music shows a title; a title given for a voice note is not used.
            if (voice)
                audio.set("voice", true);
            else if (!spec.title.isEmpty())
                audio.set("title", spec.title);
            doc.attributes = {audio};
            if (voice) {
                doc.bytes = spec.bytes.isEmpty() ? sample_ogg_opus() : spec.bytes;
                doc.mime_type = spec.mime_type.isEmpty() ? QStringLiteral("audio/ogg") : spec.mime_type;
            } else {
                doc.bytes = spec.bytes.isEmpty() ? sample_mp3_placeholder() : spec.bytes;
                doc.mime_type = spec.mime_type.isEmpty() ? QStringLiteral("audio/mpeg") : spec.mime_type;
                doc.attributes.append(file_name_attribute(
                    spec.file_name.isEmpty() ? QStringLiteral("audio.mp3") : spec.file_name));
            }
            break;
        }
        case Kind::Document: {
            const QString name = spec.file_name.isEmpty() ? QStringLiteral("document.pdf") : spec.file_name;
            doc.bytes = spec.bytes;
            // Made-up content follows the file name: a .pdf name gets a sample PDF, any other the
            // title or the name as text. "notes.txt" without a title becomes 10 bytes, nine for
            // the name and one for the line break.
            if (doc.bytes.isEmpty())
                doc.bytes = name.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive)
                                ? sample_pdf(spec.title.isEmpty() ? name : spec.title)
                                : (spec.title.isEmpty() ? name : spec.title).toUtf8() + '\n';
            // Judged by the extension alone, because the name need not belong to a file on disk.
            // An extension Qt does not know gives application/octet-stream.
            if (doc.mime_type.isEmpty())
                doc.mime_type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension).name();
            doc.attributes = {file_name_attribute(name)};
            break;
        }
        case Kind::Dice:
            // Without a set value the colour decides, always within 1 to 6: an rgb of 255 leaves 3
            // when divided by 6 and so gives 4. A positive value from the spec is passed on as it
            // is.
            return TlObject("messageMediaDice",
                            {{"value", spec.value > 0 ? spec.value : 1 + int(spec.rgb % 6)},
                             {"emoticon", spec.emoticon.isEmpty() ? QStringLiteral("🎲") : spec.emoticon}});
        case Kind::WebPage: {
            const QString url = spec.url.isEmpty() ? QStringLiteral("https://example.com/") : spec.url;
            // The page takes its id from the same counter as the files but is not stored; it
            // exists only in the media returned.
            TlObject page("webPage", {{"id", _next_id++}, {"url", url}, {"display_url", url}, {"hash", 0}});
            page.set("type", QStringLiteral("article"));
            if (!spec.title.isEmpty())
                page.set("title", spec.title);
            if (!spec.description.isEmpty())
                page.set("description", spec.description);
            return TlObject("messageMediaWebPage", {{"webpage", page}});
        }
        case Kind::Geo:
            return TlObject(
                "messageMediaGeo",
                {{"geo",
                  TlObject("geoPoint", {{"long", 121.4737}, {"lat", 31.2304}, {"access_hash", 1LL}})}});
        case Kind::Contact:
            return TlObject("messageMediaContact",
                            {{"phone_number", QStringLiteral("8613800000000")},
                             {"first_name", spec.title.isEmpty() ? QStringLiteral("Contact") : spec.title},
                             {"last_name", QString()},
                             {"vcard", QString()},
                             {"user_id", 0LL}});
    }
    // Reached by the kinds that are documents; the others have returned their media above. The
    // document must be stored before document_media looks it up by id.
    return document_media(add_document(doc));
}

void SimFiles::add_custom_emoji(qint64 document_id, SimMediaSpec::Kind kind, const QString &alt, quint32 rgb,
                                qint64 date) {
    SimDocument doc;
    // The caller chooses the id because message entities refer to a custom emoji by its document
    // id.
    doc.id = document_id;
    doc.date = date;
    const QImage image = sample_image(100, 100, rgb);
    switch (kind) {
        case SimMediaSpec::Kind::AnimatedSticker:
            doc.mime_type = QStringLiteral("application/x-tgsticker");
            doc.bytes = sample_tgs(rgb);
            break;
        case SimMediaSpec::Kind::VideoSticker:
            doc.mime_type = QStringLiteral("video/webm");
            doc.bytes = sample_webm_placeholder();
            break;
        // Any kind but the two sticker formats becomes a still image. The type is simply
        // overwritten on the PNG fallback, since no type from a caller has to be kept here.
        default:
            doc.bytes = encode_image(image, "WEBP");
            doc.mime_type = QStringLiteral("image/webp");
            if (doc.bytes.isEmpty()) {
                doc.bytes = encode_image(image, "PNG");
                doc.mime_type = QStringLiteral("image/png");
            }
            break;
    }
    doc.attributes = {
        image_size_attribute(100, 100),
        TlObject("documentAttributeCustomEmoji", {{"alt", alt.isEmpty() ? QStringLiteral("🙂") : alt},
                                                  {"stickerset", TlObject("inputStickerSetEmpty")}})};
    doc.thumbs = {image_size(QStringLiteral("m"), image)};
    add_document(doc);
}

// Replaces only the inner photo or document with a fresh rendering, so that an old message shows
// the current file reference and data centre. Outer flags such as voice or round stay as they
// were. Other media, and files not stored here, come back with their contents unchanged.
TlValue SimFiles::with_current_references(const TlValue &media) const {
    TlObject m = media.to_object();
    if (m.is("messageMediaPhoto") && m.get_object("photo").is("photo")) {
        const qint64 id = m.get_object("photo").get_long("id");
        if (photo(id))
            m.set("photo", render_photo(id));
    } else if (m.is("messageMediaDocument") && m.get_object("document").is("document")) {
        const qint64 id = m.get_object("document").get_long("id");
        if (document(id))
            m.set("document", render_document(id));
    } else {
        return media;
    }
    return m;
}

// --- file references -----------------------------------------------------------------------------

qint64 SimFiles::access_hash(qint64 file_id) const {
    // Worked out from the id alone, so a file has the same hash each time and none needs storing.
    // The product may exceed 64 bits, which wraps without harm in unsigned arithmetic. The mask
    // clears the sign bit, so the result is never negative.
    quint64 x = quint64(file_id) * 0x9e3779b97f4a7c15ULL;
    x ^= x >> 31;
    return qint64(x & 0x7fffffffffffffffULL);
}

QByteArray SimFiles::file_reference(qint64 file_id) const {
    // A reference has twelve bytes: the tag, the generation and the low half of the access hash,
    // both numbers big-endian. With _generation 3, bytes 4 to 7 are 00 00 00 03. A change of
    // _generation makes the references given out before it expire together.
    QByteArray out("SIMR");
    // The bytes added by the resize have no defined value until the two writes below fill them.
    out.resize(12);
    qToBigEndian<quint32>(quint32(_generation), out.data() + 4);
    qToBigEndian<quint32>(quint32(access_hash(file_id) & 0xffffffff), out.data() + 8);
    return out;
}

void SimFiles::check_reference(qint64 file_id, const QByteArray &reference) const {
    // The size is tested first because the reads at offsets 4 and 8 need all twelve bytes. A
    // reference made for another file is invalid whatever its generation; only one that fits the
    // file can be expired.
    if (reference.size() != 12 || !reference.startsWith("SIMR") ||
        qFromBigEndian<quint32>(reference.constData() + 8) != quint32(access_hash(file_id) & 0xffffffff))
        fail(400, QStringLiteral("FILE_REFERENCE_INVALID"));
    if (int(qFromBigEndian<quint32>(reference.constData() + 4)) != _generation)
        fail(400, QStringLiteral("FILE_REFERENCE_EXPIRED"));
}

// --- uploads -------------------------------------------------------------------------------------

void SimFiles::save_part(qint64 account, qint64 file_id, int part, int total_parts, const QByteArray &bytes) {
    if (bytes.isEmpty())
        fail(400, QStringLiteral("FILE_PART_EMPTY"));
    if (bytes.size() > kPartLimit)
        fail(400, QStringLiteral("FILE_PART_TOO_BIG"));
    // A negative total_parts marks a small file, whose number of parts is named only when it is
    // used. A big file states it with each part.
    const bool big = total_parts >= 0;
    if (big && (total_parts < 1 || total_parts > 8000))
        fail(400, QStringLiteral("FILE_PARTS_INVALID"));
    // Part numbers start at 0: a big file of 3 parts takes 0 to 2, a small one up to 3999.
    if (part < 0 || (big && part >= total_parts) || (!big && part >= 4000))
        fail(400, QStringLiteral("FILE_PART_INVALID"));
    // The entry is created only after the checks, so a refused part leaves nothing behind. The
    // account in the key keeps equal file ids of two accounts apart. Parts may arrive in any
    // order, and one sent again replaces the earlier one.
    Upload &upload = _uploads[{account, file_id}];
    if (big)
        upload.total_parts = total_parts;
    upload.parts[part] = bytes;
}

QString SimFiles::uploaded_name(const TlObject &input_file) {
    return input_file.has("name") ? input_file.get_string("name") : QString();
}

QByteArray SimFiles::uploaded(qint64 account, const TlObject &input_file) const {
    const bool big = input_file.is("inputFileBig");
    if (!big && !input_file.is("inputFile"))
        fail(400, QStringLiteral("FILE_ID_INVALID"));
    // The count comes from the request because a small upload has none stored.
    const int parts = input_file.get_int("parts");
    if (parts < 1 || parts > (big ? 8000 : 4000))
        fail(400, QStringLiteral("FILE_PARTS_INVALID"));
    // With no upload at all the error names part 0, the first one the loop below would miss.
    auto it = _uploads.find({account, input_file.get_long("id")});
    if (it == _uploads.end())
        fail(400, QStringLiteral("FILE_PART_0_MISSING"));
    const Upload &upload = it->second;
    if (big && upload.total_parts != parts)
        fail(400, QStringLiteral("FILE_PARTS_INVALID"));
    QByteArray out;
    qsizetype part_size = 0;
    // Goes through the numbers in order, so the error names the first gap. Parts of a small file
    // beyond the stated count are left out.
    for (int i = 0; i < parts; ++i) {
        auto part = upload.parts.find(i);
        if (part == upload.parts.end())
            fail(400, QStringLiteral("FILE_PART_%1_MISSING").arg(i));
        const qsizetype size = part->second.size();
        if (i == 0)
            part_size = size;
        // Every part but the last has the first part's size, a whole number of KB dividing 512 KB.
        const bool last = i == parts - 1;
        // With a first part of 262144 bytes the middle ones must match it and the last may be
        // shorter. A single part may have any length. The division is by a size above zero because
        // save_part refuses empty parts.
        if ((!last && size != part_size) || (last && size > part_size) ||
            (parts > 1 && (part_size % 1024 != 0 || kPartLimit % part_size != 0)))
            fail(400, QStringLiteral("FILE_PART_SIZE_INVALID"));
        out.append(part->second);
    }
    if (!big && out.size() > kSmallFileLimit)
        fail(400, QStringLiteral("FILE_PARTS_INVALID"));
    // A big file has no checksum, and a small one is checked only when the client sent one. The
    // hex digits may be in either case.
    const QString md5 = big ? QString() : input_file.get_string("md5_checksum");
    if (!md5.isEmpty() &&
        md5.compare(QString::fromLatin1(QCryptographicHash::hash(out, QCryptographicHash::Md5).toHex()),
                    Qt::CaseInsensitive) != 0)
        fail(400, QStringLiteral("MD5_CHECKSUM_INVALID"));
    // The parts stay stored, so the same upload can be used again.
    return out;
}

}  // namespace tg::sim
