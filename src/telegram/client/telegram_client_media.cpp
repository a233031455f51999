#include "core/app_error.h"
#include "core/async/run_blocking.h"
#include "core/async/spawn.h"
#include "core/async/timing.h"
#include "core/gui_wait_watch.h"
#include "telegram/client/media_info.h"
#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"
#include "telegram/client/tl_updates.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>

#include <deque>
#include <functional>
#include <memory>

// Sending files and albums, uploads in parts, downloads in pieces, profile photos and custom emoji.
namespace tg {
namespace {

// Telegram's part size for uploads and the piece size for downloads (a divisor of 1 MB, so no piece
// crosses a megabyte boundary).
constexpr int kPart = 512 * 1024;
// Files above this size are uploaded as big files.
constexpr qint64 kBigFile = 10 * 1024 * 1024;
// Telegram takes at most ten items in one album; send_files cuts longer lists at this count.
constexpr int kAlbum = 10;
// Parts of one transfer in flight at a time: enough to hide the round trip, few enough that a
// transfer never crowds the account's other requests (downloads are further bounded per data centre).
constexpr int kUploadWindow = 3;
// Pieces fetched ahead are held in memory until their turn to be written, so this also bounds the
// buffer: four pieces of 512 KB are 2 MB per download.
constexpr int kDownloadWindow = 4;
// FILE_PART_X_MISSING answers a request repairs by sending the part again before it gives up.
constexpr int kPartRepairs = 3;

// How a local file goes out: by suffix, except that pictures above Telegram's photo size limit go as
// documents (a photo upload that large would be refused).
UploadKind sending_kind(const QString &path) {
    const UploadKind kind = upload_kind_for(path);
    if (kind == UploadKind::Photo && QFileInfo(path).size() > kBigFile)
        return UploadKind::Document;
    return kind;
}

// Clearing the top bit leaves 63 random bits, so the id is never negative. It serves both as the
// file id of an upload and as the random id of a message.
qint64 new_random_id() {
    return qint64(QRandomGenerator::system()->generate64() & 0x7fffffffffffffffULL);
}

// What one download fetches: a file location, or bytes Telegram sent inline.
struct Download {
    TlObject location;
    QByteArray inline_bytes;
    // A flag of its own, so that inline content of zero bytes still counts as something to write
    // and is not mistaken for an empty plan.
    bool has_inline = false;
    qint64 size = -1;  // -1: unknown
    int dc_id = 0;     // where the file lives; 0: the home data centre
    // An empty plan means there is nothing to fetch; the download methods answer it with an empty
    // path instead of an error.
    bool empty() const { return location.is_null() && !has_inline; }
};

// Plans the download of one size of a photo. A null size, as for a photo without a usable one,
// gives an empty plan.
Download photo_download(const TlObject &photo, const TlObject &size) {
    Download d;
    if (!photo.is("photo") || size.is_null())
        return d;
    // The bytes of a cached size are already in the object, so no location is set; fetch_to looks
    // at has_inline first and never uses the size or data centre of such a plan.
    if (size.is("photoCachedSize")) {
        d.inline_bytes = size.get_bytes("bytes");
        d.has_inline = true;
        return d;
    }
    d.location = TlObject("inputPhotoFileLocation", {{"id", photo.get_long("id")},
                                                     {"access_hash", photo.get_long("access_hash")},
                                                     {"file_reference", photo.get_bytes("file_reference")},
                                                     {"thumb_size", size.get_string("type")}});
    d.size = photo_size_bytes(size);
    d.dc_id = photo.get_int("dc_id");
    return d;
}

// Plans the download of a document, or of its thumbnail when one is given. A null thumb therefore
// means the whole file, and a caller that wants only a thumbnail must rule out null itself.
Download document_download(const TlObject &document, const TlObject &thumb = {}) {
    Download d;
    if (!document.is("document"))
        return d;
    if (thumb.is("photoCachedSize")) {
        d.inline_bytes = thumb.get_bytes("bytes");
        d.has_inline = true;
        return d;
    }
    d.location = TlObject("inputDocumentFileLocation",
                          {{"id", document.get_long("id")},
                           {"access_hash", document.get_long("access_hash")},
                           {"file_reference", document.get_bytes("file_reference")},
                           {"thumb_size", thumb.is_null() ? QString() : thumb.get_string("type")}});
    // The size must belong to what is fetched: taking the document's size for a thumbnail would
    // make fetch_to start pieces far beyond the thumbnail's end.
    d.size = thumb.is_null() ? document.get_long("size") : photo_size_bytes(thumb);
    d.dc_id = document.get_int("dc_id");
    return d;
}

// The Photo or Document a source stands for: itself, or the file of a message's media (a web page's
// photo or document included).
TlObject file_object_of(const TlObject &source) {
    if (source.is("photo") || source.is("document"))
        return source;
    const MediaInfo info = media_info(source);
    if (!info.photo.is_null())
        return info.photo;
    if (!info.document.is_null())
        return info.document;
    if (info.kind == MediaKind::WebPage) {
        const TlObject page = info.media.get_object("webpage");
        if (page.is("webPage")) {
            // A page that has both gives its document, as the photo is looked at only afterwards.
            if (page.get_object("document").is("document"))
                return page.get_object("document");
            if (page.get_object("photo").is("photo"))
                return page.get_object("photo");
        }
    }
    return {};
}

// Tells whether a file already at the target can stand in for the download. Only its existence is
// checked, not its size or content, which relies on fetch_to putting a file there only once it is
// complete.
bool usable_target(const QString &target, bool keep_existing) {
    return keep_existing && QFileInfo(target).isFile();
}

// One piece of a file: `offset` is a multiple of the piece size, which divides a megabyte, so the
// piece never crosses a megabyte boundary as Telegram requires. Taken on the data centre `dc` names;
// a FILE_MIGRATE answer moves `dc` for this piece and every later one of the file.
QCoro::Task<QByteArray> fetch_piece(QPointer<TelegramClient> client, TlObject location, qint64 offset,
                                    std::shared_ptr<int> dc, OpContext ctx) {
    // Counted per piece: two moves are followed and a third is thrown to the caller, so data
    // centres that point at each other cannot keep a piece going round forever.
    int moves = 0;
    for (;;) {
        if (!client)
            throw CancelledError();
        // Read afresh on each turn, because another piece of the same file may have changed it
        // meanwhile. The copy keeps the slot and the request on the same data centre even if the
        // shared number changes while this piece waits.
        const int target = *dc;
        // The slot lives for one turn of the loop. After a move it is given back before a slot of
        // the new data centre is awaited, so a piece never holds one while it waits for another.
        AsyncGuard slot = co_await client->file_part_slot(target, ctx.token);
        if (!client)
            throw CancelledError();
        int moved_to = 0;
        try {
            const TlObject request("upload.getFile", {{"location", location}, {"offset", offset}, {"limit", kPart}});
            const TlValue value = co_await client->invoke_on_dc(target, request, ctx);
            const TlObject answer = value.to_object();
            if (!answer.is("upload.file"))
                throw AppError(
                    QStringLiteral("Telegram sent the file through a CDN, which this client does not use"));
            co_return answer.get_bytes("bytes");
        } catch (const TelegramError &error) {
            if (!error.is(QStringLiteral("FILE_MIGRATE")) || !error.value() || ++moves > 2)
                throw;
            // Only noted here and stored after the handler. The next turn then takes a slot on the
            // new data centre and asks for the same offset again.
            moved_to = int(*error.value());
        }
        *dc = moved_to;
    }
}

// The file of a download. Its work (opening, writing each piece, the commit that syncs it to
// disk) runs on a worker, one step at a time in order, so the client's thread, the GUI thread for
// the workbench, never waits for the disk.
struct DownloadFile {
    explicit DownloadFile(const QString &path) : target(path), file(path) {}
    QString target;
    QSaveFile file;
};
using DownloadFilePtr = std::shared_ptr<DownloadFile>;

// Runs one step of the download's file work on a worker; `step` false: the file could not be written.
QCoro::Task<void> on_file(DownloadFilePtr f, std::function<bool(QSaveFile &)> step) {
    auto run = [f, step] {
        gui_wait_watch::note("file", f->target);
        if (!step(f->file))
            throw AppError(QStringLiteral("Cannot write %1: %2").arg(f->target, f->file.errorString()));
    };
    QCoro::Task<void> running = run_blocking(std::move(run));
    co_await std::move(running);
}

QCoro::Task<void> open_download(DownloadFilePtr f) {
    const QString folder = QFileInfo(f->target).absolutePath();
    return on_file(std::move(f), [folder](QSaveFile &file) {
        QDir().mkpath(folder);
        return file.open(QIODevice::WriteOnly);
    });
}

QCoro::Task<void> write_piece(DownloadFilePtr f, QByteArray bytes) {
    return on_file(std::move(f), [bytes](QSaveFile &file) { return file.write(bytes) == bytes.size(); });
}

QCoro::Task<void> commit_download(DownloadFilePtr f) {
    return on_file(std::move(f), [](QSaveFile &file) { return file.commit(); });
}

// Fetches the pieces into `target` through a QSaveFile, so an interrupted download leaves no file
// that a later existence check would take for the whole one. A file of known size is fetched a few
// pieces at a time and written in order; one of unknown size piece by piece until a short one.
QCoro::Task<QString> fetch_to(QPointer<TelegramClient> client, Download plan, QString target, OpContext ctx) {
    if (target.isEmpty())
        throw AppError(QStringLiteral("No target path given for the download"));
    const DownloadFilePtr file = std::make_shared<DownloadFile>(target);
    co_await open_download(file);
    const auto dc = std::make_shared<int>(plan.dc_id);
    if (plan.has_inline) {
        co_await write_piece(file, plan.inline_bytes);
    } else if (plan.size >= 0) {
        const qint64 pieces = (plan.size + kPart - 1) / kPart;
        // The pieces still running stop with the download, however it ends.
        const OpContext pieces_ctx = ctx.child();
        struct StopPieces {
            CancelToken token;
            ~StopPieces() { token.cancel(); }
        } stop{pieces_ctx.token};
        std::deque<PendingResult<QByteArray>> window;
        qint64 started = 0;
        for (qint64 piece = 0; piece < pieces; ++piece) {
            while (started < pieces && started < piece + kDownloadWindow) {
                PendingResult<QByteArray> result;
                spawn(async_detail::settle_from<QByteArray>(
                          fetch_piece(client, plan.location, started * kPart, dc, pieces_ctx), result),
                      nullptr, QStringLiteral("download piece"));
                window.push_back(result);
                ++started;
            }
            const PendingResult<QByteArray> next = window.front();
            window.pop_front();
            const QByteArray bytes = co_await next.wait(ctx.token);
            co_await write_piece(file, bytes);
            if (bytes.size() < kPart)
                break;  // the file ends sooner than announced
        }
    } else {
        for (qint64 offset = 0;;) {
            const QByteArray bytes = co_await fetch_piece(client, plan.location, offset, dc, ctx);
            co_await write_piece(file, bytes);
            offset += bytes.size();
            if (bytes.size() < kPart)
                break;
        }
    }
    co_await commit_download(file);
    co_return target;
}

// A file being uploaded: where its parts come from (read again when Telegram reports one missing)
// and how it was announced.
struct UploadSource {
    // Held open for as long as the source lives, since invoke_with_upload may have to read a part
    // again after the whole upload is done.
    std::shared_ptr<QIODevice> device;
    QString name;
    // Ties the parts together: the same id goes into every part request, into the final InputFile
    // and into a later repair.
    qint64 file_id = 0;
    qint64 size = 0;
    int parts = 0;
    bool big = false;
    TlObject input_file;  // inputFile / inputFileBig, once every part is saved
};

// Saves one part and throws unless Telegram confirms it. The parameters are taken by value because
// the coroutine is started on its own and outlives the loop turn that read the chunk.
QCoro::Task<void> save_part(QPointer<TelegramClient> client, std::shared_ptr<UploadSource> upload, int part,
                            QByteArray chunk, OpContext ctx) {
    // The two requests differ in more than name: the one for big files also carries the total
    // number of parts, so that number must be known before the first part goes out.
    const TlObject request = upload->big ? TlObject("upload.saveBigFilePart", {{"file_id", upload->file_id},
                                                                               {"file_part", part},
                                                                               {"file_total_parts", upload->parts},
                                                                               {"bytes", chunk}})
                                         : TlObject("upload.saveFilePart", {{"file_id", upload->file_id},
                                                                            {"file_part", part},
                                                                            {"bytes", chunk}});
    if (!client)
        throw CancelledError();
    const TlValue saved = co_await client->invoke(request, ctx);
    if (!saved.to_bool())
        throw AppError(QStringLiteral("Telegram did not keep part %1 of %2").arg(part).arg(upload->name));
}

// Reads from wherever the device stands; the part number serves only to work out the expected
// length. A caller must therefore read the parts in order from the start, or seek first as the
// repair does.
QByteArray read_part(UploadSource &upload, int part) {
    const QByteArray chunk = upload.device->read(kPart);
    // Full length for all but the last part: with 1,200,000 bytes, part 2 expects 1,200,000 -
    // 1,048,576 = 151,424. A file that shrank gives less and is refused, as its parts would no
    // longer match the announced size.
    const qint64 expected = std::min<qint64>(kPart, upload.size - qint64(part) * kPart);
    if (chunk.size() != expected)
        throw AppError(QStringLiteral("Cannot read %1: the file changed while it was uploaded").arg(upload.name));
    return chunk;
}

// Saves every part, a few in flight at a time (upload.saveBigFilePart above 10 MB), and fills in the
// InputFile that names the result.
QCoro::Task<std::shared_ptr<UploadSource>> upload_from(QPointer<TelegramClient> client,
                                                       std::shared_ptr<QIODevice> device, QString name,
                                                       OpContext ctx) {
    auto upload = std::make_shared<UploadSource>();
    upload->device = device;
    upload->name = name;
    upload->size = device->size();
    // Exactly 10 MB is still a small file with 20 parts; one byte more makes it big, with 21. This
    // one flag selects both the part request and the form of the InputFile, which have to agree.
    upload->big = upload->size > kBigFile;
    upload->parts = int((upload->size + kPart - 1) / kPart);
    upload->file_id = new_random_id();
    QCryptographicHash md5(QCryptographicHash::Md5);
    const OpContext parts_ctx = ctx.child();
    // When one part fails, the wait below throws and this destructor cancels the parts still
    // running. After a full upload none are left to stop.
    struct StopParts {
        CancelToken token;
        ~StopParts() { token.cancel(); }
    } stop{parts_ctx.token};
    std::deque<PendingResult<void>> window;
    for (int part = 0; part < upload->parts; ++part) {
        const QByteArray chunk = read_part(*upload, part);
        // Only the small form of the InputFile carries a checksum. It is fed while reading, not
        // when a part is saved, because saves can finish out of order and the digest depends on
        // the order of the bytes.
        if (!upload->big)
            md5.addData(chunk);
        PendingResult<void> result;
        spawn(async_detail::settle_from<void>(save_part(client, upload, part, chunk, parts_ctx), result), nullptr,
              QStringLiteral("upload part"));
        window.push_back(result);
        // The third part started makes the loop wait for the oldest, so no more than three are
        // unsettled and their chunks in memory stay bounded however large the file is.
        if (int(window.size()) >= kUploadWindow) {
            const PendingResult<void> oldest = window.front();
            window.pop_front();
            co_await oldest.wait(ctx.token);
        }
    }
    // Up to two parts are still open when the loop ends. They must be awaited before the InputFile
    // is built, or a failed part would go unnoticed and the file would be named before it is
    // complete.
    while (!window.empty()) {
        const PendingResult<void> oldest = window.front();
        window.pop_front();
        co_await oldest.wait(ctx.token);
    }
    if (upload->big)
        upload->input_file = TlObject("inputFileBig", {{"id", upload->file_id}, {"parts", upload->parts}, {"name", name}});
    else
        upload->input_file = TlObject("inputFile", {{"id", upload->file_id},
                                                    {"parts", upload->parts},
                                                    {"name", name},
                                                    {"md5_checksum", QString::fromLatin1(md5.result().toHex())}});
    co_return upload;
}

// Sends a request that uses an uploaded file. Telegram may have lost a part meanwhile
// (FILE_PART_X_MISSING): that part is saved again and the request repeated. The request did nothing
// on that answer, so repeating it (with its random_id unchanged) sends nothing twice.
QCoro::Task<TlValue> invoke_with_upload(QPointer<TelegramClient> client, TlObject request,
                                        std::shared_ptr<UploadSource> upload, OpContext ctx) {
    // The first try and three repairs make four sends at most; a part missing on the fourth is
    // thrown to the caller.
    for (int repairs = 0;; ++repairs) {
        if (!client)
            throw CancelledError();
        int missing = -1;
        try {
            co_return co_await client->invoke(request, ctx);
        } catch (const TelegramError &error) {
            // A part number outside the upload cannot be repaired: with 3 parts only 0, 1 and 2
            // are accepted. Any other error passes through unchanged.
            if (!error.is(QStringLiteral("FILE_PART_MISSING")) || !error.value() || repairs >= kPartRepairs ||
                *error.value() < 0 || *error.value() >= upload->parts)
                throw;
            // The number is carried out of the handler because C++ does not allow co_await inside
            // a catch block, and saving the part has to wait.
            missing = int(*error.value());
        }
        // The upload left the device at its end, so it is set back to the start of the part: part
        // 2 begins at byte 1,048,576.
        if (!upload->device->seek(qint64(missing) * kPart))
            throw AppError(QStringLiteral("Cannot read %1 again to repeat part %2").arg(upload->name).arg(missing));
        const QByteArray chunk = read_part(*upload, missing);
        co_await save_part(client, upload, missing, chunk, ctx);
    }
}

QCoro::Task<std::shared_ptr<UploadSource>> upload_source_of(QString path, QPointer<TelegramClient> client,
                                                            OpContext ctx) {
    auto file = std::make_shared<QFile>(path);
    // The check for a regular file comes first, so a folder or a missing path is turned away
    // before an attempt to open it.
    if (!QFileInfo(path).isFile() || !file->open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("Cannot read %1: %2").arg(path, file->errorString()));
    co_return co_await upload_from(client, file, QFileInfo(path).fileName(), ctx);
}

TlObject file_name_attribute(const QString &path) {
    return TlObject("documentAttributeFilename", {{"file_name", QFileInfo(path).fileName()}});
}

// The InputMedia that sends an uploaded file as `kind`.
TlObject uploaded_media(const TlObject &file, const QString &path, UploadKind kind, bool force_document) {
    // Overrides whatever the suffix suggested. send_files relies on this to give all items of a
    // mixed album the same kind.
    if (force_document)
        kind = UploadKind::Document;
    switch (kind) {
        case UploadKind::Photo:
            return TlObject("inputMediaUploadedPhoto", {{"file", file}});
        case UploadKind::Animation:
            return TlObject(
                "inputMediaUploadedDocument",
                {{"file", file},
                 {"mime_type", QStringLiteral("image/gif")},
                 {"attributes", TlVector{file_name_attribute(path), TlObject("documentAttributeAnimated")}}});
        case UploadKind::Video: {
            QString mime = mime_type_for_file(path);
            if (!mime.startsWith(QLatin1String("video/")))
                mime = QStringLiteral("video/mp4");
            // Telegram measures the video itself; zeros stand for "unknown".
            const TlObject video("documentAttributeVideo",
                                 {{"duration", 0.0}, {"w", 0}, {"h", 0}, {"supports_streaming", true}});
            return TlObject("inputMediaUploadedDocument",
                            {{"file", file},
                             {"mime_type", mime},
                             {"attributes", TlVector{video, file_name_attribute(path)}}});
        }
        case UploadKind::Document:
            break;
    }
    TlObject media("inputMediaUploadedDocument", {{"file", file},
                                                  {"mime_type", mime_type_for_file(path)},
                                                  {"attributes", TlVector{file_name_attribute(path)}}});
    // Set only on the caller's wish. A file that is a document by its suffix or size goes without
    // the flag.
    if (force_document)
        media.set("force_file", true);
    return media;
}

// The InputMedia that names media Telegram already holds (an album item).
TlObject existing_media(const TlObject &media, const QString &path) {
    // Turns the answer of messages.uploadMedia into a reference made of id, access hash and file
    // reference. Media that holds neither a photo nor a document has nothing to refer to and is
    // refused, with the path used only for the message.
    const TlObject photo = media.is("messageMediaPhoto") ? media.get_object("photo") : TlObject();
    if (photo.is("photo")) {
        return TlObject(
            "inputMediaPhoto",
            {{"id", TlObject("inputPhoto", {{"id", photo.get_long("id")},
                                            {"access_hash", photo.get_long("access_hash")},
                                            {"file_reference", photo.get_bytes("file_reference")}})}});
    }
    const TlObject doc = media.is("messageMediaDocument") ? media.get_object("document") : TlObject();
    if (doc.is("document")) {
        return TlObject(
            "inputMediaDocument",
            {{"id", TlObject("inputDocument", {{"id", doc.get_long("id")},
                                               {"access_hash", doc.get_long("access_hash")},
                                               {"file_reference", doc.get_bytes("file_reference")}})}});
    }
    throw AppError(
        QStringLiteral("Telegram did not accept %1 as album media").arg(QFileInfo(path).fileName()));
}

// The sent messages of an Updates answer, in the order of the random ids that asked for them.
QList<TlObject> sent_messages(const TlValue &answer, const QList<qint64> &random_ids) {
    // The answer links request and message in two steps: one update maps a random id to a message
    // id, another carries the message with that id. Both are collected before any lookup, so their
    // order in the list does not matter.
    const TlVector list = update_list_of(answer.to_object());
    QHash<qint64, int> id_of_random;
    QHash<int, TlObject> by_id;
    for (const TlValue &v : list) {
        const TlObject u = v.to_object();
        if (u.is("updateMessageID"))
            id_of_random.insert(u.get_long("random_id"), u.get_int("id"));
        else if (u.is("updateNewMessage") || u.is("updateNewChannelMessage"))
            by_id.insert(u.get_object("message").get_int("id"), u.get_object("message"));
    }
    QList<TlObject> out;
    for (qint64 random_id : random_ids) {
        // With random id 77 mapped to message 501, this finds message 501. An unknown random id
        // falls back to 0 and then to a null object, which is reported as an error so that the
        // result has one message per id.
        const TlObject m = by_id.value(id_of_random.value(random_id, 0));
        if (m.is_null())
            throw AppError(QStringLiteral("Telegram did not return the sent message"));
        out.append(m);
    }
    return out;
}

}  // namespace

// --- uploads -------------------------------------------------------------------------------------

QCoro::Task<TlObject> TelegramClient::upload_file(QString path, OpContext ctx) {
    const std::shared_ptr<UploadSource> upload = co_await upload_source_of(path, QPointer<TelegramClient>(this), ctx);
    // Only the InputFile is handed out; the source and its open device end with this call. A part
    // reported missing later can be repaired by send_file and send_files, which keep the source,
    // but not for a file uploaded here.
    co_return upload->input_file;
}

QCoro::Task<TlObject> TelegramClient::upload_bytes(QByteArray data, QString name, OpContext ctx) {
    auto buffer = std::make_shared<QBuffer>();
    // The data goes in before the buffer is opened, as QBuffer ignores setData while it is open.
    buffer->setData(data);
    buffer->open(QIODevice::ReadOnly);
    const std::shared_ptr<UploadSource> upload = co_await upload_from(QPointer<TelegramClient>(this), buffer, name, ctx);
    co_return upload->input_file;
}

// --- sending -------------------------------------------------------------------------------------

QCoro::Task<TlObject> TelegramClient::send_file(PeerRef peer, QString path, QString caption, int reply_to,
                                                bool force_document, OpContext ctx) {
    // Taken before the first wait, so that the helpers can tell whether the client was destroyed
    // while this coroutine was suspended.
    QPointer<TelegramClient> self(this);
    const TlObject input = co_await get_input_entity(peer, ctx);
    const std::shared_ptr<UploadSource> upload = co_await upload_source_of(path, self, ctx);
    const qint64 random_id = new_random_id();
    TlObject request("messages.sendMedia",
                     {{"peer", input},
                      {"media", uploaded_media(upload->input_file, path, sending_kind(path), force_document)},
                      {"message", caption},
                      {"random_id", random_id}});
    // Zero or a negative number means that the message answers nothing, and the field is left out.
    if (reply_to > 0)
        request.set("reply_to", TlObject("inputReplyToMessage", {{"reply_to_msg_id", reply_to}}));
    const TlValue answer = co_await invoke_with_upload(self, request, upload, ctx);
    // Taking the first element needs no check: sent_messages either returns one message for the
    // one id or throws.
    co_return sent_messages(answer, {random_id}).first();
}

QCoro::Task<QList<TlObject>> TelegramClient::send_files(PeerRef peer, QStringList paths, QString caption,
                                                        int reply_to, OpContext ctx) {
    QPointer<TelegramClient> self(this);
    if (paths.isEmpty())
        throw AppError(QStringLiteral("No files to send"));
    // A single file is sent as an ordinary message and not as an album of one, with its kind
    // chosen by the file and not forced to document.
    if (paths.size() == 1) {
        const TlObject message = co_await send_file(peer, paths.first(), caption, reply_to, false, ctx);
        co_return QList<TlObject>{message};
    }
    // Decided over the whole list before any upload, not per album. One animation or document
    // among the photos makes this false, and then every item of every album is sent as a forced
    // document, because Telegram does not mix documents with photos in an album.
    bool all_visual = true;
    for (const QString &path : paths) {
        const UploadKind kind = sending_kind(path);
        all_visual = all_visual && (kind == UploadKind::Photo || kind == UploadKind::Video);
    }
    const TlObject input = co_await get_input_entity(peer, ctx);
    QList<TlObject> sent;
    // 23 paths make albums of 10, 10 and 3. Each is uploaded and sent before the next one begins,
    // so the messages arrive in the order of the paths.
    for (qsizetype start = 0; start < paths.size(); start += kAlbum) {
        TlVector items;
        QList<qint64> random_ids;
        for (qsizetype i = start; i < std::min<qsizetype>(start + kAlbum, paths.size()); ++i) {
            const QString path = paths[i];
            const std::shared_ptr<UploadSource> upload = co_await upload_source_of(path, self, ctx);
            // Album items must exist on Telegram's side first.
            const TlObject request(
                "messages.uploadMedia",
                {{"peer", input}, {"media", uploaded_media(upload->input_file, path, sending_kind(path), !all_visual)}});
            const TlValue made = co_await invoke_with_upload(self, request, upload, ctx);
            const TlObject media = made.to_object();
            // Appended in step with the items, so the ids stand in path order and sent_messages
            // returns the messages in that order too.
            random_ids.append(new_random_id());
            // The index runs over all paths, so the caption goes to the very first item only and a
            // second album has none. The reply below, in contrast, is set on each album.
            items.append(TlObject("inputSingleMedia", {{"media", existing_media(media, path)},
                                                       {"random_id", random_ids.last()},
                                                       {"message", i == 0 ? caption : QString()}}));
        }
        TlObject request("messages.sendMultiMedia", {{"peer", input}, {"multi_media", items}});
        if (reply_to > 0)
            request.set("reply_to", TlObject("inputReplyToMessage", {{"reply_to_msg_id", reply_to}}));
        // The uploads above may have waited long, and the next line uses the client directly
        // instead of through a helper that checks it.
        if (!self)
            throw CancelledError();
        const TlValue answer = co_await invoke(request, ctx);
        sent.append(sent_messages(answer, random_ids));
    }
    co_return sent;
}

// --- downloads -----------------------------------------------------------------------------------

QCoro::Task<QString> TelegramClient::download_media(TlObject source, QString target, bool keep_existing,
                                                    OpContext ctx) {
    const TlObject file = file_object_of(source);
    // A photo is fetched in its largest size, a document as the whole file. When the source holds
    // neither, document_download gets a null object and the plan stays empty.
    const Download plan =
        file.is("photo") ? photo_download(file, largest_thumb(file)) : document_download(file);
    if (plan.empty())
        co_return QString();
    // Asked after the plan, so a source without a file gives an empty path even when some file
    // already lies at the target.
    if (usable_target(target, keep_existing))
        co_return target;
    co_return co_await fetch_to(QPointer<TelegramClient>(this), plan, target, ctx);
}

QCoro::Task<QString> TelegramClient::download_thumb_largest(TlObject source, QString target,
                                                            bool keep_existing, OpContext ctx) {
    const TlObject file = file_object_of(source);
    const TlObject thumb = largest_thumb(file);
    // The null check matters for documents: without it a document that has no thumbnail would be
    // downloaded whole. Photos need none, as photo_download gives an empty plan for a null size.
    const Download plan = file.is("photo") ? photo_download(file, thumb)
                                           : (thumb.is_null() ? Download() : document_download(file, thumb));
    if (plan.empty())
        co_return QString();
    if (usable_target(target, keep_existing))
        co_return target;
    co_return co_await fetch_to(QPointer<TelegramClient>(this), plan, target, ctx);
}

// Takes the document itself, not a message that holds one; anything else gives an empty path.
QCoro::Task<QString> TelegramClient::download_document(TlObject document, QString target, bool keep_existing,
                                                       OpContext ctx) {
    const Download plan = document_download(document);
    if (plan.empty())
        co_return QString();
    if (usable_target(target, keep_existing))
        co_return target;
    co_return co_await fetch_to(QPointer<TelegramClient>(this), plan, target, ctx);
}

QCoro::Task<QString> TelegramClient::download_profile_photo(PeerRef peer, QString target, bool big,
                                                            bool keep_existing, OpContext ctx) {
    QPointer<TelegramClient> self(this);
    TlObject entity;
    const TlObject *given = peer.object();
    // An entity passed in whole is used as it is and saves a request. It is then also the source
    // of the photo id, so an outdated object names the photo it had at that time.
    if (given && (given->is("user") || given->is("chat") || given->is("channel"))) {
        // Copied, because the pointer leads into the peer parameter while the entity is needed
        // after further waits.
        entity = *given;
    } else if (peer.text() && peer.text()->trimmed().compare(QLatin1String("me"), Qt::CaseInsensitive) == 0) {
        const std::optional<TlObject> me = co_await get_me(ctx);
        if (!me)
            throw AppError(QStringLiteral("The session is not signed in"));
        entity = *me;
    } else {
        entity = co_await get_entity(peer, ctx);
    }
    // Zero stands for no photo, which is an ordinary outcome and gives an empty path without a
    // request for the file.
    const qint64 photo_id = profile_photo_id(entity);
    if (photo_id == 0)
        co_return QString();
    if (usable_target(target, keep_existing))
        co_return target;
    if (!self)
        throw CancelledError();
    TlObject input = input_peer_of_entity(entity);
    // The entity alone does not always yield an input peer; then the client is asked to resolve
    // it, which may wait.
    if (input.is_null())
        input = co_await get_input_entity(PeerRef(entity), ctx);
    Download plan;
    // Nothing here tells how long the photo is, so the size stays at -1 and fetch_to reads piece
    // by piece until a short one.
    plan.location = TlObject("inputPeerPhotoFileLocation", {{"peer", input}, {"photo_id", photo_id}});
    // The location itself carries no data centre, so it is read from the entity's photo field. If
    // that is out of date, fetch_piece follows the move.
    plan.dc_id = entity.get_object("photo").get_int("dc_id");
    if (big)
        plan.location.set("big", true);
    co_return co_await fetch_to(self, plan, target, ctx);
}

QCoro::Task<QList<TlObject>> TelegramClient::get_custom_emoji_documents(QList<qint64> document_ids,
                                                                        OpContext ctx) {
    QList<TlObject> out;
    // An empty list is answered at once, without a request.
    if (document_ids.isEmpty())
        co_return out;
    TlVector ids;
    for (qint64 id : document_ids)
        ids.append(id);
    const TlObject request("messages.getCustomEmojiDocuments", {{"document_id", ids}});
    const TlValue answer = co_await invoke(request, ctx);
    for (const TlValue &v : answer.to_vector()) {
        const TlObject doc = v.to_object();
        // Entries that are not full documents are dropped, so the result can be shorter than the
        // list of ids. Callers should match by document id and not by position.
        if (doc.is("document"))
            out.append(doc);
    }
    co_return out;
}

}  // namespace tg
