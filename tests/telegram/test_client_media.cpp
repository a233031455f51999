// Media and files over the simulated network: sending by suffix and as albums, downloads of every
// media kind and of thumbnails, profile photos, custom emoji, expired file references and uploads in
// small and big parts.

#include "support/coro_harness.h"
#include "support/sim_world_builder.h"
#include "support/telegram_failure.h"

#include "telegram/client/media_info.h"
#include "telegram/client/telegram_client.h"
#include "telegram/errors.h"
#include "telegram/sim/sim_samples.h"
#include "telegram/tl/tl_codec.h"

#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::sim;
using Kind = SimMediaSpec::Kind;

// Sends, downloads and uploads files through a client joined to a simulated server that keeps its
// own copy of the bytes. Each test body builds a fresh Fixture, acts as one of its users, and
// compares the outcome with files on disk, with the server's stored bytes, with the recorded
// requests or with an expected error name. Request counts mean something only from the last
// clear_requests on, so that call comes before the action being measured. Files are written below
// the Fixture's temporary directory, which is removed together with it.
Q_DECLARE_METATYPE(tg::sim::SimMediaSpec)
Q_DECLARE_METATYPE(tg::MediaKind)

namespace {

// A file that can't be opened gives an empty array, just like an empty file. Comparing the result
// with known, non-empty bytes catches both cases.
QByteArray read_all(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QVERIFY needs a void function, and on a failed open it returns from this helper only, so the
// calling test still goes on. QFile flushes and closes when it leaves scope, so the bytes are on
// disk once the call returns.
void write_file(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Fields other than these three keep their defaults. An empty mime type leaves the format to the
// simulator: Kind::Gif then yields an MP4, and it yields a real GIF only when given image/gif.
SimMediaSpec spec(Kind kind, const QString &mime = {}, const QString &file_name = {}) {
    SimMediaSpec s;
    s.kind = kind;
    s.mime_type = mime;
    s.file_name = file_name;
    return s;
}

// bob owns a channel alice reads; both have accounts and a basic group together.
struct Fixture {
    // Must stay the first member. Members are initialised in the order of declaration, and the ids
    // below are made by calls on sim; team and news also need alice and bob to exist already.
    SimWorldBuilder sim;
    qint64 alice = sim.user(QStringLiteral("Alice"), {}, QStringLiteral("alice_m"));
    qint64 bob = sim.user(QStringLiteral("Bob"), {}, QStringLiteral("bob_m"));
    qint64 team = sim.chat(QStringLiteral("Team"), {bob, alice});
    qint64 news = sim.channel(QStringLiteral("News"), {bob, alice});
    QTemporaryDir dir;

    // Only joins names and creates nothing. Tests pass targets such as back/ or media/ whose
    // directories don't exist yet, so they also rely on the client creating them.
    QString path(const QString &name) const { return dir.filePath(name); }

    // The bytes the world keeps for a document, or for a photo's size of `type` ("" = largest).
    QByteArray document_bytes(qint64 id, const QString &thumb = {}) const {
        // The bytes are returned by value, so no pointer into the SimState outlives the inspect
        // call.
        return sim->inspect<QByteArray>([&](const SimState &s) {
            // An unknown document and an unknown thumb type both end in an empty array, which
            // can't be told apart from each other but differs from any real content.
            const SimDocument *d = s.files.document(id);
            if (!d)
                return QByteArray();
            if (thumb.isEmpty())
                return d->bytes;
            for (const SimImageSize &size : d->thumbs)
                if (size.type == thumb)
                    return size.bytes;
            return QByteArray();
        });
    }
    // Relies on sizes running from smallest to largest, and on a found photo having at least one
    // size, because first() and last() need a non-empty list. An unknown id gives an empty array.
    QByteArray photo_bytes(qint64 id, bool largest = true) const {
        return sim->inspect<QByteArray>([&](const SimState &s) {
            const SimPhoto *p = s.files.photo(id);
            return p ? (largest ? p->sizes.last().bytes : p->sizes.first().bytes) : QByteArray();
        });
    }
};

}  // namespace

// A slot ending in _data fills the table for the test of the same name, which then runs once per
// row. The two names must keep matching, and so must the column names and the variables in QFETCH.
class TestClientMedia : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sending_one_file_by_suffix_data();
    void sending_one_file_by_suffix();
    void albums_group_pictures_and_send_mixes_as_documents();
    void every_media_kind_downloads_once_data();
    void every_media_kind_downloads_once();
    void profile_photos_of_users_groups_channels_and_self();
    void custom_emoji_documents_and_their_files();
    void expired_file_reference_is_reported_and_refetching_helps();
    void big_files_upload_in_big_parts_and_come_back_whole();
    void uploads_are_checked_as_telegram_checks_them();
};

// --- sending ---------------------------------------------------------------------------------------

void TestClientMedia::sending_one_file_by_suffix_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("force_document");
    QTest::addColumn<MediaKind>("kind");
    QTest::addColumn<QString>("mime");

    // A photo comes back as image/jpeg whatever picture was sent, so even the PNG source expects
    // that type.
    QTest::newRow("png photo") << "shot.png" << false << MediaKind::Photo << "image/jpeg";
    // The upper-case suffix checks that the choice of kind ignores case.
    QTest::newRow("jpg photo") << "shot.JPG" << false << MediaKind::Photo << "image/jpeg";
    QTest::newRow("mp4 video") << "clip.mp4" << false << MediaKind::Video << "video/mp4";
    QTest::newRow("gif animation") << "fun.gif" << false << MediaKind::Gif << "image/gif";
    QTest::newRow("pdf document") << "Report.pdf" << false << MediaKind::File << "application/pdf";
    QTest::newRow("text document") << "notes.txt" << false << MediaKind::File << "text/plain";
    // A suffix with no known type still goes out, as a file with the general binary type.
    QTest::newRow("unknown suffix") << "data.xyz1" << false << MediaKind::File << "application/octet-stream";
    // The same file name as in the first row. The flag alone changes the kind, and the type then
    // stays image/png.
    QTest::newRow("png forced as document") << "shot.png" << true << MediaKind::File << "image/png";
}

void TestClientMedia::sending_one_file_by_suffix() {
    QFETCH(QString, name);
    QFETCH(bool, force_document);
    QFETCH(MediaKind, kind);
    QFETCH(QString, mime);

    Fixture f;
    // Also used for the pdf, txt and unknown rows. Report.pdf therefore holds plain text and must
    // still arrive as application/pdf, which shows that the type comes from the name and not from
    // the content.
    QByteArray bytes = QByteArray("plain file\n");
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (suffix == QLatin1String("png") || suffix == QLatin1String("jpg"))
        bytes = encode_image(sample_image(64, 48, 0xcc3333), suffix == QLatin1String("png") ? "PNG" : "JPEG");
    else if (suffix == QLatin1String("gif"))
        bytes = sample_gif(16, 16, 0x3333cc);
    else if (suffix == QLatin1String("mp4"))
        bytes = sample_mp4_placeholder();
    write_file(f.path(name), bytes);

    // Posted before Alice's client is made, so the dialog and a message to answer are already
    // there.
    f.sim.message(f.bob, PeerKey::user(f.alice), QStringLiteral("send me the file"));
    auto alice = f.sim.client_with_dialogs(f.alice);
    // The id is read through Alice's own client because in Telegram's private chats each account
    // numbers its messages separately. An id seen by Bob need not fit here.
    const TlObject asked = await_task(alice->get_messages(PeerRef::user(f.bob), 1)).first();
    const TlObject sent = await_task(alice->send_file(
        PeerRef::user(f.bob), f.path(name), QStringLiteral("给你"), asked.get_int("id"), force_document));
    QCOMPARE(sent.get_string("message"), QStringLiteral("给你"));
    QCOMPARE(sent.get_object("reply_to").get_int("reply_to_msg_id"), asked.get_int("id"));
    QCOMPARE(media_info(sent).kind, kind);
    // grouped_id marks the members of an album, so a file sent alone must not carry one.
    QVERIFY(!sent.has("grouped_id"));

    // The other side receives the same kind, and the file comes back byte for byte.
    auto bob = f.sim.client_with_dialogs(f.bob);
    const TlObject received = await_task(bob->get_messages(PeerRef::user(f.alice), 1)).first();
    const MediaInfo info = media_info(received);
    QCOMPARE(info.kind, kind);
    QCOMPARE(info.mime_type, mime);
    // Telegram photos carry no file name and are not kept as the file that was sent, so name and
    // bytes are compared for the other kinds only.
    if (kind != MediaKind::Photo) {
        QCOMPARE(info.file_name, name);
        const QString back =
            await_task(bob->download_media(received, f.path(QStringLiteral("back/") + name)));
        QCOMPARE(read_all(back), bytes);
    }
}

void TestClientMedia::albums_group_pictures_and_send_mixes_as_documents() {
    Fixture f;
    const QByteArray png = encode_image(sample_image(40, 30, 0x22aa22), "PNG");
    write_file(f.path(QStringLiteral("a.png")), png);
    write_file(f.path(QStringLiteral("b.jpg")), encode_image(sample_image(30, 40, 0x2222aa), "JPEG"));
    write_file(f.path(QStringLiteral("c.mp4")), sample_mp4_placeholder());
    write_file(f.path(QStringLiteral("d.pdf")), sample_pdf(QStringLiteral("offer")));
    auto alice = f.sim.client_with_dialogs(f.alice);
    const int anchor = f.sim.message(f.alice, PeerKey::chat(f.team), QStringLiteral("album below"));

    f.sim->clear_requests();
    const QList<TlObject> album = await_task(alice->send_files(
        PeerRef::chat(f.team),
        {f.path(QStringLiteral("a.png")), f.path(QStringLiteral("b.jpg")), f.path(QStringLiteral("c.mp4"))},
        QStringLiteral("三张"), anchor));
    QCOMPARE(album.size(), 3);
    QCOMPARE(media_info(album[0]).kind, MediaKind::Photo);
    QCOMPARE(media_info(album[1]).kind, MediaKind::Photo);
    QCOMPARE(media_info(album[2]).kind, MediaKind::Video);
    // The caption goes on the first item only; the others have empty text.
    QCOMPARE(album[0].get_string("message"), QStringLiteral("三张"));
    QCOMPARE(album[1].get_string("message"), QString());
    // Checked before the loop because the comparison there would also pass if every id were 0.
    QVERIFY(album[0].get_long("grouped_id") != 0);
    for (const TlObject &m : album) {
        QCOMPARE(m.get_object("reply_to").get_int("reply_to_msg_id"), anchor);
        QCOMPARE(m.get_long("grouped_id"), album[0].get_long("grouped_id"));
    }
    // Three files take three uploadMedia calls, one for each file, and then a single
    // sendMultiMedia that refers to the results. No file may go out by sendMedia, which would make
    // it a message of its own.
    QCOMPARE(f.sim->request_count(QStringLiteral("messages.sendMultiMedia")), 1);
    QCOMPARE(f.sim->request_count(QStringLiteral("messages.uploadMedia")), 3);
    QCOMPARE(f.sim->request_count(QStringLiteral("messages.sendMedia")), 0);

    // A picture with a PDF: one album of documents, the mix Telegram accepts.
    const QList<TlObject> mixed = await_task(alice->send_files(
        PeerRef::chat(f.team), {f.path(QStringLiteral("a.png")), f.path(QStringLiteral("d.pdf"))}));
    QCOMPARE(mixed.size(), 2);
    // The same a.png was a photo in the first album. Next to a PDF it goes as a file, and so it
    // keeps its name.
    QCOMPARE(media_info(mixed[0]).kind, MediaKind::File);
    QCOMPARE(media_info(mixed[0]).file_name, QStringLiteral("a.png"));
    QCOMPARE(media_info(mixed[1]).mime_type, QStringLiteral("application/pdf"));

    // Twelve pictures: albums of ten and two, in the files' order.
    QStringList many;
    for (int i = 0; i < 12; ++i) {
        many << f.path(QStringLiteral("p%1.png").arg(i));
        write_file(many.last(), png);
    }
    f.sim->clear_requests();
    const QList<TlObject> twelve = await_task(alice->send_files(PeerRef::chat(f.team), many));
    QCOMPARE(twelve.size(), 12);
    QCOMPARE(f.sim->request_count(QStringLiteral("messages.sendMultiMedia")), 2);
    // Ids must also rise from item 9 to item 10, where the second album begins, so the albums have
    // to be posted one after the other.
    for (int i = 1; i < twelve.size(); ++i)
        QVERIFY(twelve[i].get_int("id") > twelve[i - 1].get_int("id"));

    // The simulated server refuses what Telegram refuses: uploaded files inside an album.
    const TlObject file = await_task(alice->upload_bytes(png, QStringLiteral("x.png")));
    const TlObject input = await_task(alice->get_input_entity(PeerRef::chat(f.team)));
    // Built by hand because send_files would call messages.uploadMedia first. Here the uploaded
    // file is put straight into the album item, which is the form the server must refuse.
    const TlObject raw(
        "messages.sendMultiMedia",
        {{"peer", input},
         {"multi_media", TlVector{TlObject("inputSingleMedia",
                                           {{"media", TlObject("inputMediaUploadedPhoto", {{"file", file}})},
                                            {"random_id", 1LL},
                                            {"message", QString()}})}}});
    auto refused = run_task(alice->invoke(raw));
    QCOMPARE(error_name_of(refused->error), QStringLiteral("MEDIA_INVALID"));
}

// --- downloads -------------------------------------------------------------------------------------

void TestClientMedia::every_media_kind_downloads_once_data() {
    // QVariant can carry SimMediaSpec in a data row because of the Q_DECLARE_METATYPE at the top;
    // MediaKind needs the same for the sending table.
    QTest::addColumn<SimMediaSpec>("media");
    // Used only to build the target path. The client writes to the path it is given and is not
    // asked to pick a suffix.
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("image_format");  // what the full file decodes as; "" when not an image
    QTest::addColumn<QByteArray>("magic");         // how the full file starts

    QTest::newRow("photo") << spec(Kind::Photo) << ".jpg" << QByteArray("jpeg") << QByteArray("\xff\xd8");
    QTest::newRow("static sticker") << spec(Kind::Sticker) << ".webp" << QByteArray("webp")
                                    << QByteArray("RIFF");
    QTest::newRow("animated sticker")
        << spec(Kind::AnimatedSticker) << ".tgs" << QByteArray() << QByteArray("\x1f\x8b");
    QTest::newRow("video sticker") << spec(Kind::VideoSticker) << ".webm" << QByteArray()
                                   << QByteArray("\x1a\x45\xdf\xa3");
    QTest::newRow("gif file") << spec(Kind::Gif, QStringLiteral("image/gif")) << ".gif" << QByteArray("gif")
                              << QByteArray("GIF89a");
    // The length 8 is needed because the text starts with zero bytes. Without it QByteArray would
    // stop at once and be empty, and startsWith would then accept every file. The literal is split
    // after \x18 because f is a hex digit and would otherwise be read as part of the escape. The
    // video row below needs both for the same reasons.
    QTest::newRow("gif as mp4") << spec(Kind::Gif) << ".mp4" << QByteArray()
                                << QByteArray(
                                       "\0\0\0\x18"
                                       "ftyp",
                                       8);
    QTest::newRow("video") << spec(Kind::Video) << ".mp4" << QByteArray()
                           << QByteArray(
                                  "\0\0\0\x18"
                                  "ftyp",
                                  8);
    QTest::newRow("voice") << spec(Kind::Voice) << ".ogg" << QByteArray() << QByteArray("OggS");
    QTest::newRow("audio") << spec(Kind::Audio) << ".mp3" << QByteArray() << QByteArray("ID3");
    QTest::newRow("document") << spec(Kind::Document, {}, QStringLiteral("Report.PDF")) << ".PDF"
                              << QByteArray() << QByteArray("%PDF-");
}

void TestClientMedia::every_media_kind_downloads_once() {
    QFETCH(SimMediaSpec, media);
    QFETCH(QString, suffix);
    QFETCH(QByteArray, image_format);
    QFETCH(QByteArray, magic);

    Fixture f;
    // A channel has one numbering for all its readers, so the id from Bob's post also finds the
    // message for Alice.
    const int id = f.sim.media_message(f.bob, PeerKey::channel(f.news), media, QStringLiteral("caption"));
    auto alice = f.sim.client_with_dialogs(f.alice);
    // The dereference relies on the message being found; get_message_by_id returns an empty
    // optional or pointer otherwise.
    const TlObject message = *await_task(alice->get_message_by_id(PeerRef::channel(f.news), id));
    const MediaInfo info = media_info(message);
    QCOMPARE(message.get_string("message"), QStringLiteral("caption"));

    f.sim->clear_requests();
    const QString target = f.path(QStringLiteral("media/msg_%1%2").arg(id).arg(suffix));
    QCOMPARE(await_task(alice->download_media(message, target, true)), target);
    // Kept for the second download below, which must leave the count exactly here. At least one
    // transfer is required, or that comparison would prove nothing.
    const int transfers = f.sim->request_count(QStringLiteral("upload.getFile"));
    QVERIFY(transfers >= 1);
    const QByteArray got = read_all(target);
    QVERIFY2(got.startsWith(magic), got.left(16).toHex().constData());
    // Photos and documents are stored apart in the simulator, so the kind decides where the
    // reference bytes come from. For a photo that is the largest size, the one download_media is
    // expected to fetch.
    const QByteArray kept = info.kind == MediaKind::Photo ? f.photo_bytes(info.photo.get_long("id"))
                                                          : f.document_bytes(info.document.get_long("id"));
    QCOMPARE(got, kept);
    if (!image_format.isEmpty()) {
        // The webp row needs Qt's WebP image plugin at run time, as QtGui alone does not read that
        // format.
        QImageReader reader(target);
        QCOMPARE(reader.format(), image_format);
        QVERIFY(!reader.read().isNull());
    }
    if (media.kind == Kind::AnimatedSticker) {
        // An animated sticker is gzipped JSON. Unpacking it and finding layers shows that the
        // content is usable, beyond the first bytes already matched.
        const QJsonObject lottie = QJsonDocument::fromJson(tl_gunzip(got)).object();
        QVERIFY(lottie.contains(QStringLiteral("layers")));
    }
    // Tested by mime type and not by kind, because the other Kind::Gif row is an MP4 that
    // QImageReader can't count. Two frames show that the animation was not reduced to a still.
    if (media.mime_type == QLatin1String("image/gif")) {
        QImageReader reader(target);
        QCOMPARE(reader.imageCount(), 2);
    }

    // A second download that may keep the file transfers nothing.
    QCOMPARE(await_task(alice->download_media(message, target, true)), target);
    QCOMPARE(f.sim->request_count(QStringLiteral("upload.getFile")), transfers);

    // Thumbnails: every kind with a picture of its own has one, and it is a real image.
    const QString preview = f.path(QStringLiteral("media/msg_%1_preview.jpg").arg(id));
    const QString thumb = await_task(alice->download_thumb_largest(message, preview, true));
    // These three kinds have no picture of their own in this table, so no preview is expected for
    // them.
    const bool expects_thumb =
        media.kind != Kind::Voice && media.kind != Kind::Audio && media.kind != Kind::Document;
    // Checks both directions: a path must come back where a thumbnail is expected, and an empty
    // string where it is not.
    QCOMPARE(thumb.isEmpty(), !expects_thumb);
    if (expects_thumb) {
        QVERIFY(!QImage(thumb).isNull());
        // Taken after the first thumbnail, so the repeated call must add no transfer.
        const int after_thumb = f.sim->request_count(QStringLiteral("upload.getFile"));
        await_task(alice->download_thumb_largest(message, preview, true));
        QCOMPARE(f.sim->request_count(QStringLiteral("upload.getFile")), after_thumb);
    } else {
        // An absent thumbnail must not leave an empty file behind.
        QVERIFY(!QFileInfo::exists(preview));
    }
}

void TestClientMedia::profile_photos_of_users_groups_channels_and_self() {
    Fixture f;
    const qint64 carol = f.sim.user(QStringLiteral("Carol"));
    // The two private messages give Alice dialogs with Carol and Bob before her client is made, so
    // both can be addressed by id later.
    f.sim.message(carol, PeerKey::user(f.alice), QStringLiteral("hi from carol"));
    f.sim.message(f.bob, PeerKey::user(f.alice), QStringLiteral("hi from bob"));
    // Each photo is made with a different value, so mixing up two peers would show in the byte
    // comparison.
    const qint64 alice_photo = f.sim.profile_photo(PeerKey::user(f.alice), 0x112233);
    const qint64 bob_photo = f.sim.profile_photo(PeerKey::user(f.bob), 0x445566);
    const qint64 team_photo = f.sim.profile_photo(PeerKey::chat(f.team), 0x778899);
    const qint64 news_photo = f.sim.profile_photo(PeerKey::channel(f.news), 0xaabbcc);
    auto alice = f.sim.client_with_dialogs(f.alice);

    // name serves only to build file names. It has to differ between cases, or one peer's picture
    // would be written over another's.
    struct Case {
        PeerRef peer;
        qint64 photo;
        const char *name;
    };
    const QList<Case> cases = {{PeerRef("me"), alice_photo, "me"},
                               {PeerRef::user(f.bob), bob_photo, "bob"},
                               {PeerRef::chat(f.team), team_photo, "team"},
                               {PeerRef::channel(f.news), news_photo, "news"}};
    for (const Case &c : cases) {
        const QString target = f.path(QStringLiteral("avatar_%1.jpg").arg(QLatin1String(c.name)));
        QCOMPARE(await_task(alice->download_profile_photo(c.peer, target)), target);
        QCOMPARE(read_all(target), f.photo_bytes(c.photo, true));
        QVERIFY(!QImage(target).isNull());
        const QString small = f.path(QStringLiteral("small_%1.jpg").arg(QLatin1String(c.name)));
        // false asks for the small version, matched by the first entry of sizes. The path returned
        // is not checked here, as the content of the file settles it.
        await_task(alice->download_profile_photo(c.peer, small, false));
        QCOMPARE(read_all(small), f.photo_bytes(c.photo, false));
    }
    // A user without a photo gives "" and costs no transfer.
    f.sim->clear_requests();
    const QString none = f.path(QStringLiteral("avatar_carol.jpg"));
    // Nothing may be written or fetched: the empty string is the only sign that there is no photo.
    QCOMPARE(await_task(alice->download_profile_photo(PeerRef::user(carol), none)), QString());
    QVERIFY(!QFileInfo::exists(none));
    QCOMPARE(f.sim->request_count(QStringLiteral("upload.getFile")), 0);

    // photos.getUserPhotos shows the same photo.
    const TlObject input_bob = await_task(alice->get_input_entity(PeerRef::user(f.bob)));
    const TlObject photos =
        await_task(
            alice->invoke(TlObject(
                "photos.getUserPhotos",
                {{"user_id", TlObject("inputUser", {{"user_id", input_bob.get_long("user_id")},
                                                    {"access_hash", input_bob.get_long("access_hash")}})},
                 {"offset", 0},
                 {"max_id", 0LL},
                 {"limit", 10}})))
            .to_object();
    QCOMPARE(photos.get_vector("photos").size(), 1);
    QCOMPARE(photos.get_vector("photos").first().to_object().get_long("id"), bob_photo);
}

void TestClientMedia::custom_emoji_documents_and_their_files() {
    Fixture f;
    f.sim.custom_emoji(5368324170671202286LL, Kind::Sticker, QStringLiteral("😀"));
    f.sim.custom_emoji(5368324170671202287LL, Kind::AnimatedSticker, QStringLiteral("🔥"));
    auto alice = f.sim.client_with_dialogs(f.alice);
    // The middle id, 42, belongs to no emoji.
    const QList<TlObject> docs =
        await_task(alice->get_custom_emoji_documents({5368324170671202286LL, 42LL, 5368324170671202287LL}));
    // The unknown id is left out without an error and the others keep their order. Positions
    // therefore shift: the third id asked for is docs[1], so callers should match by document id
    // and not by index.
    QCOMPARE(docs.size(), 2);
    QCOMPARE(docs[0].get_long("id"), 5368324170671202286LL);
    QVERIFY(!document_attribute(docs[1], "documentAttributeCustomEmoji").is_null());
    QCOMPARE(docs[1].get_string("mime_type"), QStringLiteral("application/x-tgsticker"));

    const QString still =
        await_task(alice->download_document(docs[0], f.path(QStringLiteral("emoji/a.webp"))));
    QVERIFY(!QImage(still).isNull());
    // The animated emoji is not an image itself, but its thumbnail must decode as one.
    const QString preview =
        await_task(alice->download_thumb_largest(docs[1], f.path(QStringLiteral("emoji/b_preview.jpg"))));
    QVERIFY(!QImage(preview).isNull());
    const QString tgs = await_task(alice->download_document(docs[1], f.path(QStringLiteral("emoji/b.tgs"))));
    QVERIFY(QJsonDocument::fromJson(tl_gunzip(read_all(tgs))).isObject());
    QVERIFY(await_task(alice->get_custom_emoji_documents({})).isEmpty());
}

void TestClientMedia::expired_file_reference_is_reported_and_refetching_helps() {
    Fixture f;
    const int id = f.sim.media_message(f.bob, PeerKey::channel(f.news), spec(Kind::Photo));
    auto alice = f.sim.client_with_dialogs(f.alice);
    // This copy keeps the file reference it was fetched with. Expiring the references on the
    // server does not touch it, so it goes stale on the next line.
    const TlObject old = *await_task(alice->get_message_by_id(PeerRef::channel(f.news), id));
    f.sim.expire_file_references();

    const QString target = f.path(QStringLiteral("photo.jpg"));
    auto failed = run_task(alice->download_media(old, target));
    QVERIFY(failed->error);
    QVERIFY2(error_text_of(failed->error).toLower().contains(QStringLiteral("file reference expired")),
             qPrintable(error_text_of(failed->error)));
    // An exception_ptr shows its type only once rethrown. The check above reads the text of the
    // error, while this one needs the TelegramError itself to compare the code. An exception of
    // another type would leave the test uncaught.
    try {
        std::rethrow_exception(failed->error);
    } catch (const TelegramError &e) {
        QVERIFY(e.is(QStringLiteral("FILE_REFERENCE_EXPIRED")));
    }
    // The failed download must leave no file, since the next one uses the same path.
    QVERIFY(!QFileInfo::exists(target));

    // Nothing but the message is fetched again; the new copy brings a valid reference and the same
    // call then works.
    const TlObject fresh = *await_task(alice->get_message_by_id(PeerRef::channel(f.news), id));
    QCOMPARE(await_task(alice->download_media(fresh, target)), target);
    QVERIFY(!QImage(target).isNull());
}

// --- uploads ---------------------------------------------------------------------------------------

void TestClientMedia::big_files_upload_in_big_parts_and_come_back_whole() {
    Fixture f;
    auto alice = f.sim.client_with_dialogs(f.alice);
    constexpr int kPart = 512 * 1024;

    // Just above 10 MB: big parts of 512 KB, the last one short. A picture that large goes as a
    // document (Telegram refuses photos above 10 MB).
    QByteArray big(10 * 1024 * 1024 + 100 * 1024, '\0');
    // 131 * i repeats every 256 bytes, and a 512 KB part is a multiple of that, so this term alone
    // would make all full parts equal. Adding i / 4099 shifts the pattern: part 1 starts with 127
    // added and part 2 with 255. Parts swapped or repeated then show up in the final comparison.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char((i * 131 + i / 4099) & 0xff);
    const QString big_path = f.path(QStringLiteral("huge_scan.png"));
    write_file(big_path, big);
    f.sim->clear_requests();
    const TlObject sent =
        await_task(alice->send_file(PeerRef::chat(f.team), big_path), std::chrono::seconds(60));
    QList<int> sizes;
    // Walks the requests in the order they were recorded. One small-part request is enough to
    // fail, because a file is sent in one form or the other.
    for (const SimRequestRecord &r : f.sim->requests()) {
        QVERIFY(r.method != QLatin1String("upload.saveFilePart"));
        if (r.method == QLatin1String("upload.saveBigFilePart")) {
            // 10 MB fills 20 parts of 512 KB, and the extra 100 KB makes the 21st. Each request
            // must already state the full total.
            QCOMPARE(r.request.get_int("file_total_parts"), 21);
            sizes << int(r.request.get_bytes("bytes").size());
        }
    }
    QCOMPARE(sizes.size(), 21);
    // Looking at first() and last() assumes that parts are sent in order, with the short one at
    // the end.
    QCOMPARE(sizes.first(), kPart);
    QCOMPARE(sizes.last(), 100 * 1024);
    QCOMPARE(media_info(sent).kind, MediaKind::File);
    QCOMPARE(media_info(sent).file_name, QStringLiteral("huge_scan.png"));

    // Downloaded in aligned 512 KB pieces, whole.
    f.sim->clear_requests();
    const QString back =
        await_task(alice->download_media(sent, f.path(QStringLiteral("back.bin"))), std::chrono::seconds(60));
    QCOMPARE(read_all(back), big);
    int pieces = 0;
    for (const SimRequestRecord &r : f.sim->requests()) {
        if (r.method != QLatin1String("upload.getFile"))
            continue;
        QCOMPARE(r.request.get_int("limit"), kPart);
        // Offsets must rise by exactly one part per request: 0, 524288, 1048576 and so on. A
        // client that fetched pieces out of order would fail here even if the file came back
        // whole.
        QCOMPARE(r.request.get_long("offset"), qint64(pieces) * kPart);
        ++pieces;
    }
    // The last request asks for 512 KB as well and gets the remaining 100 KB. No further request
    // may follow to find the end.
    QCOMPARE(pieces, 21);

    // At 10 MB and below: small parts with an MD5 checksum.
    f.sim->clear_requests();
    // 2 * 524288 + 7 bytes make two full parts and one of 7 bytes, hence the three parts expected
    // below.
    const TlObject small =
        await_task(alice->upload_bytes(big.left(kPart * 2 + 7), QStringLiteral("small.bin")));
    QCOMPARE(small.name(), QByteArray("inputFile"));
    QCOMPARE(small.get_int("parts"), 3);
    QCOMPARE(f.sim->request_count(QStringLiteral("upload.saveFilePart")), 3);
    QCOMPARE(f.sim->request_count(QStringLiteral("upload.saveBigFilePart")), 0);
}

void TestClientMedia::uploads_are_checked_as_telegram_checks_them() {
    Fixture f;
    auto alice = f.sim.client_with_dialogs(f.alice);
    const TlObject input = await_task(alice->get_input_entity(PeerRef::chat(f.team)));
    // Sends the request by hand, so the server judges the file description exactly as the test
    // wrote it. The fixed random_id is enough because only the last of the three sends is meant to
    // succeed.
    auto send_document = [&](const TlObject &file) {
        return run_task(alice->invoke(TlObject(
            "messages.sendMedia",
            {{"peer", input},
             {"media", TlObject("inputMediaUploadedDocument",
                                {{"file", file}, {"mime_type", "text/plain"}, {"attributes", TlVector{}}})},
             {"message", QString()},
             {"random_id", 9LL}})));
    };
    // Parts 0 and 2 are stored and part 1 is left out on purpose. Part 2 may be shorter because it
    // is the last.
    await_task(alice->invoke(TlObject(
        "upload.saveFilePart", {{"file_id", 77LL}, {"file_part", 0}, {"bytes", QByteArray(1024, 'a')}})));
    await_task(alice->invoke(TlObject(
        "upload.saveFilePart", {{"file_id", 77LL}, {"file_part", 2}, {"bytes", QByteArray(10, 'c')}})));
    // Claims three parts while the server holds two. Part numbers start at 0, so the error names
    // part 1. The empty checksum makes no claim about the content.
    const TlObject gap("inputFile", {{"id", 77LL}, {"parts", 3}, {"name", "gap.txt"}, {"md5_checksum", ""}});
    auto missing = send_document(gap);
    QCOMPARE(error_name_of(missing->error), QStringLiteral("FILE_PART_1_MISSING"));

    // The same file_id adds to the parts already stored; the refused send did not discard them.
    await_task(alice->invoke(TlObject(
        "upload.saveFilePart", {{"file_id", 77LL}, {"file_part", 1}, {"bytes", QByteArray(1024, 'b')}})));
    // Changes a copy, so gap keeps its empty checksum for the last send.
    TlObject wrong_sum = gap;
    wrong_sum.set("md5_checksum", QStringLiteral("0123456789abcdef0123456789abcdef"));
    QCOMPARE(error_name_of(send_document(wrong_sum)->error), QStringLiteral("MD5_CHECKSUM_INVALID"));
    // The very object refused at first now passes, as its missing part has arrived and an empty
    // checksum is not compared.
    QVERIFY(!send_document(gap)->error);

    // One byte above 512 KB. The new file_id keeps this attempt apart from the finished file 77.
    auto oversized = run_task(alice->invoke(
        TlObject("upload.saveFilePart",
                 {{"file_id", 78LL}, {"file_part", 0}, {"bytes", QByteArray(512 * 1024 + 1, 'x')}})));
    QCOMPARE(error_name_of(oversized->error), QStringLiteral("FILE_PART_TOO_BIG"));

    // getFile pieces must be aligned and stay inside one megabyte.
    const int id = f.sim.media_message(f.bob, PeerKey::channel(f.news), spec(Kind::Photo));
    const TlObject m = *await_task(alice->get_message_by_id(PeerRef::channel(f.news), id));
    const TlObject photo = media_info(m).photo;
    // A photo is stored in several sizes, so the location must name one by its type. The
    // file_reference has to come from a message fetched recently enough to be valid.
    const TlObject location("inputPhotoFileLocation",
                            {{"id", photo.get_long("id")},
                             {"access_hash", photo.get_long("access_hash")},
                             {"file_reference", photo.get_bytes("file_reference")},
                             {"thumb_size", largest_thumb(photo).get_string("type")}});
    // The limit is acceptable, so the offset of 100 is the only reason for the refusal. Offset is
    // a long and limit an int in the request, hence the LL on one of them.
    auto unaligned = run_task(alice->invoke(
        TlObject("upload.getFile", {{"location", location}, {"offset", 100LL}, {"limit", 4096}})));
    QCOMPARE(error_name_of(unaligned->error), QStringLiteral("OFFSET_INVALID"));
    // The range starts at 1044480 and ends at 1052672, which is 4096 bytes beyond the first
    // megabyte. Both numbers are aligned, so crossing the border is what the server refuses.
    auto crossing = run_task(alice->invoke(TlObject(
        "upload.getFile", {{"location", location}, {"offset", 1024LL * 1024 - 4096}, {"limit", 8192}})));
    QCOMPARE(error_name_of(crossing->error), QStringLiteral("LIMIT_INVALID"));
}

// Supplies main() for this file's test class. The .moc include has to come after the class,
// because Q_OBJECT is used in a .cpp file.
QTEST_MAIN(TestClientMedia)
#include "test_client_media.moc"
