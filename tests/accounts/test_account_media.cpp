// Media of messages in the workspace cache: the suffix rules (with file names chosen by hostile
// senders), full downloads that transfer once, channel media that never share a name, custom-emoji
// previews, avatars and button presses.

#include "session_fixture.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"

#include "accounts/media_rules.h"
#include "telegram/sim/sim_media_json.h"
#include "telegram/sim/sim_world_file.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <QDirIterator>
#include <QtTest>

using namespace test_support;
using namespace tg::sim;

namespace {

// The account name each test in this class signs in under. The log text expected in
// avatars_and_buttons spells it out as session=me, so a new value has to be changed there too.
const QString ME = QStringLiteral("me");

TlObject attribute(const char *name, std::initializer_list<TlField> fields = {}) {
    return TlObject(QByteArrayView(name), fields);
}

// A message carrying a document with exactly these facts.
TlObject document_message(const QString &mime, const QString &file_name, const TlVector &extra_attributes) {
    // The file name goes onto a copy, as the parameter is const. An empty name leaves the
    // attribute out entirely, which is how the table describes documents known by MIME type and
    // attributes alone.
    TlVector attributes = extra_attributes;
    if (!file_name.isEmpty())
        attributes.append(attribute("documentAttributeFilename", {{"file_name", file_name}}));
    const TlObject document("document", {{"id", qint64(1)}, {"mime_type", mime}, {"attributes", attributes}});
    return TlObject("message", {{"id", 1}, {"media", TlObject("messageMediaDocument", {{"document", document}})}});
}

// A file that can't be opened reads as empty instead of failing here. The callers' checks still
// catch it: empty data doesn't start with %PDF, and two unreadable pictures would compare equal
// where they must differ.
QByteArray read_all(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Bare names of the files directly in the cache directory; subdirectories aren't entered, as the
// iterator gets no flag for it. The list is sorted because directory order isn't guaranteed, so
// two snapshots can be compared with ==.
QStringList cache_files() {
    QStringList names;
    QDirIterator it(workspace_cache_dir(), QDir::Files);
    while (it.hasNext())
        names << QFileInfo(it.next()).fileName();
    names.sort();
    return names;
}

// The colour is written 0xRRGGBB, so 0xff0000 is pure red. Fields of the spec not set here keep
// their own defaults.
SimMediaSpec spec_of(SimMediaSpec::Kind kind, quint32 rgb = 0x3d7be0, const QString &file_name = {},
                     const QString &mime = {}) {
    SimMediaSpec spec;
    spec.kind = kind;
    spec.rgb = rgb;
    spec.file_name = file_name;
    spec.mime_type = mime;
    return spec;
}

}  // namespace

// Two kinds of tests share this class. The suffix tests feed hand-built messages straight to the
// rule functions and need no session. The others fill a simulated world, sign the account in,
// start the manager and await its tasks, then judge the result by the returned path, the files on
// disk and the number of requests the simulator counted. Each test builds its own fixture, so they
// share no state and can run in any order.
class TestAccountMedia : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Two suffixes are expected per row because the two rule functions may disagree for the same
    // message: Report.PDF gives .pdf in one and .PDF in the other, and audio/mp4 gives .audio and
    // .m4a.
    void suffixes_data() {
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<TlVector>("attributes");
        QTest::addColumn<QString>("row_suffix");
        QTest::addColumn<QString>("full_suffix");
        QTest::addColumn<bool>("gif");
        const TlVector none;
        const TlVector sticker{attribute("documentAttributeSticker",
                                         {{"alt", QString()}, {"stickerset", TlObject("inputStickerSetEmpty")}})};
        // Differs from the plain video below only by the extra animated attribute. That alone
        // turns the expected gif flag from false to true for video/mp4.
        const TlVector animated{attribute("documentAttributeAnimated"),
                                attribute("documentAttributeVideo", {{"duration", 1.0}, {"w", 1}, {"h", 1}})};
        const TlVector video{attribute("documentAttributeVideo", {{"duration", 1.0}, {"w", 1}, {"h", 1}})};
        const TlVector audio{attribute("documentAttributeAudio", {{"duration", 3}})};
        const TlVector voice{attribute("documentAttributeAudio", {{"duration", 3}, {"voice", true}})};
        QTest::newRow("Report.PDF") << "application/pdf" << "Report.PDF" << none << ".pdf" << ".PDF" << false;
        // Neither the MIME type nor an attribute speaks of a GIF here; the name's suffix is enough
        // for the gif flag.
        QTest::newRow("a.gif document") << "application/octet-stream" << "a.gif" << none << ".gif" << ".gif" << true;
        QTest::newRow("MP4 animation") << "video/mp4" << "" << animated << ".mp4" << ".mp4" << true;
        QTest::newRow("GIF animation") << "image/gif" << "" << animated << ".gif" << ".gif" << true;
        // The three sticker rows carry the same attribute and no name, so the MIME type has to
        // choose between .tgs, .webm and .webp.
        QTest::newRow("animated sticker") << "application/x-tgsticker" << "" << sticker << ".tgs" << ".tgs" << false;
        QTest::newRow("video sticker") << "video/webm" << "" << sticker << ".webm" << ".webm" << false;
        QTest::newRow("static sticker") << "image/webp" << "" << sticker << ".webp" << ".webp" << false;
        QTest::newRow("video") << "video/mp4" << "" << video << ".mp4" << ".mp4" << false;
        QTest::newRow("Ogg voice") << "audio/ogg" << "" << voice << ".ogg" << ".ogg" << false;
        QTest::newRow("MP3 audio") << "audio/mpeg" << "" << audio << ".mp3" << ".mp3" << false;
        QTest::newRow("M4A audio") << "audio/mp4" << "" << audio << ".audio" << ".m4a" << false;
        QTest::newRow("WAV by MIME only") << "audio/x-wav" << "" << none << ".wav" << ".wav" << false;
        QTest::newRow("no name") << "application/octet-stream" << "" << none << ".bin" << ".bin" << false;
        // Sender-chosen names never shape a path: base name only, a dot and 1 to 10 letters or digits.
        QTest::newRow("backslash path") << "application/pdf" << "x.\\Startup\\run" << none << ".bin" << ".bin" << false;
        // Cutting at the slash leaves the base name b, which has no dot, so the fallback .bin
        // applies. Taking everything after the last dot of the whole string would yield ./b, a
        // path.
        QTest::newRow("slash path") << "application/pdf" << "a./b" << none << ".bin" << ".bin" << false;
        // Both separators count on every platform: after the last slash remains ..\y.pdf, and
        // after the backslash y.pdf, so the suffix is .pdf and the .exe in the middle is ignored.
        QTest::newRow("parent segment") << "application/pdf" << "../../x.exe/..\\y.pdf" << none << ".pdf" << ".pdf" << false;
        // The text after the dot, png:zone, has only eight characters but contains a colon, so it
        // is refused. The image/png type doesn't bring .png back; the result is .bin.
        QTest::newRow("stream name") << "image/png" << "a.png:zone" << none << ".bin" << ".bin" << false;
        // abcdefghijk has 11 letters, one more than the limit of 10.
        QTest::newRow("long suffix") << "application/pdf" << "a.abcdefghijk" << none << ".bin" << ".bin" << false;
        QTest::newRow("trailing dot") << "application/pdf" << "report." << none << ".bin" << ".bin" << false;
        QTest::newRow("blank in suffix") << "application/pdf" << "a.p df" << none << ".bin" << ".bin" << false;
        // The base name is evil, without any suffix, yet the result isn't .bin as in the rows
        // above: a video/mp4 document with a video attribute still gets .mp4.
        QTest::newRow("hostile name on a video") << "video/mp4" << "v.mp4\\..\\..\\evil" << video << ".mp4" << ".mp4" << false;
    }
    void suffixes() {
        QFETCH(QString, mime);
        QFETCH(QString, file_name);
        QFETCH(TlVector, attributes);
        QFETCH(QString, row_suffix);
        QFETCH(QString, full_suffix);
        QFETCH(bool, gif);
        // One message goes through all three rule functions, so a row also pins down how their
        // answers fit together.
        const TlObject message = document_message(mime, file_name, attributes);
        QCOMPARE(_media_suffix_from_message(message), row_suffix);
        QCOMPARE(_full_media_suffix(message), full_suffix);
        QCOMPARE(_is_telegram_gif(message), gif);
    }

    void photo_and_preview_rules() {
        // The photo holds nothing but an id, no MIME type and no name, so .jpg has to follow from
        // the media being a photo.
        const TlObject photo("message", {{"id", 1},
                                         {"media", TlObject("messageMediaPhoto", {{"photo", TlObject("photo", {{"id", qint64(5)}})}})}});
        QCOMPARE(_media_suffix_from_message(photo), QStringLiteral(".jpg"));
        QCOMPARE(_full_media_suffix(photo), QStringLiteral(".jpg"));
        // Mixed case is deliberate: .PNG and .Gif must pass just as .jpeg does.
        for (const QString &suffix : {QStringLiteral(".PNG"), QStringLiteral(".jpeg"), QStringLiteral(".webp"),
                                      QStringLiteral(".Gif"), QStringLiteral(".bmp")})
            QVERIFY2(_previewable_full_media_suffix(suffix), qPrintable(suffix));
        // The empty string stands for a file without a suffix and must be refused like the
        // animated and video formats.
        for (const QString &suffix : {QStringLiteral(".tgs"), QStringLiteral(".webm"), QStringLiteral(".mp4"), QString()})
            QVERIFY2(!_previewable_full_media_suffix(suffix), qPrintable(suffix));
        // _document_suffix takes the document itself, not the message around it, so no media
        // wrapper is built.
        const TlObject tgs("document", {{"mime_type", QStringLiteral("application/x-tgsticker")}, {"attributes", TlVector()}});
        QCOMPARE(_document_suffix(tgs), QStringLiteral(".tgs"));
        // E.PNG comes out as .png here, while _full_media_suffix keeps the sender's case for
        // Report.PDF.
        const TlObject named("document", {{"mime_type", QStringLiteral("image/png")},
                                          {"attributes", TlVector{attribute("documentAttributeFilename",
                                                                            {{"file_name", QStringLiteral("E.PNG")}})}}});
        QCOMPARE(_document_suffix(named), QStringLiteral(".png"));
    }

    // Downloads one document twice, then asks for media that can't be had. The second download
    // must return the same path without a transfer, and the failed requests must return an empty
    // path and leave no file.
    void a_full_download_keeps_the_name_case_and_transfers_once() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 ann = f.sim.user(QStringLiteral("Ann"), {}, QStringLiteral("ann_m"));
        const int report = f.sim.media_message(ann, PeerKey::user(me),
                                               spec_of(SimMediaSpec::Kind::Document, 0, QStringLiteral("Report.PDF"),
                                                       QStringLiteral("application/pdf")));
        const int plain = f.sim.message(ann, PeerKey::user(me), QStringLiteral("no media"));
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        const tg::PeerRef peer(QStringLiteral("@ann_m"));

        const QString path = await_task(m.download_message_media(ME, peer, report));
        QVERIFY2(path.endsWith(QLatin1String(".PDF")), qPrintable(path));
        QVERIFY(read_all(path).startsWith("%PDF"));
        // The count is remembered instead of compared with a fixed number, since one file may take
        // several upload.getFile requests. At least one proves that the first download used the
        // network; an unchanged count proves that the second did not.
        const int transfers = f.sim->request_count(QStringLiteral("upload.getFile"), me);
        QVERIFY(transfers >= 1);
        QCOMPARE(await_task(m.download_message_media(ME, peer, report)), path);
        QCOMPARE(f.sim->request_count(QStringLiteral("upload.getFile"), me), transfers);

        // Taken before the three requests without a result, so that a leftover or partial file
        // from any of them shows up as a difference.
        const QStringList before = cache_files();
        QCOMPARE(await_task(m.download_message_media(ME, peer, plain)), QString());
        QCOMPARE(await_task(m.download_message_media(ME, peer, 999999)), QString());
        // 2^40 is 1099511627776, too large for a 32-bit message id, and cutting it to 32 bits
        // would give 0. It must be answered like a missing message. The qint64 cast is needed
        // because shifting a plain int by 40 is undefined.
        QCOMPARE(await_task(m.download_message_media(ME, peer, qint64(1) << 40)), QString());
        QCOMPARE(cache_files(), before);
    }

    void two_channels_with_the_same_message_id_keep_their_own_files() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 owner = f.sim.user(QStringLiteral("Owner"));
        const qint64 red = f.sim.channel(QStringLiteral("Red"), {owner, me}, QStringLiteral("red_ch"));
        const qint64 blue = f.sim.channel(QStringLiteral("Blue"), {owner, me}, QStringLiteral("blue_ch"));
        const int red_id = f.sim.media_message(owner, PeerKey::channel(red), spec_of(SimMediaSpec::Kind::Photo, 0xff0000));
        const int blue_id = f.sim.media_message(owner, PeerKey::channel(blue), spec_of(SimMediaSpec::Kind::Photo, 0x0000ff));
        // A precondition of the test, not a result: channels number their messages separately, so
        // the first post in each has the same id. With different ids the paths would differ anyway
        // and the checks below would prove nothing.
        QCOMPARE(red_id, blue_id);
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();

        const QString red_path = await_task(m.download_message_media(ME, tg::PeerRef(QStringLiteral("@red_ch")), red_id));
        const QString blue_path = await_task(m.download_message_media(ME, tg::PeerRef(QStringLiteral("@blue_ch")), blue_id));
        QVERIFY(red_path != blue_path);
        // The channel id in the path is what keeps the files apart, as the account and the message
        // id are equal for both.
        QVERIFY(red_path.contains(QString::number(red)));
        QVERIFY(blue_path.contains(QString::number(blue)));
        QVERIFY(read_all(red_path) != read_all(blue_path));
        const QImage red_image(red_path);
        const QImage blue_image(blue_path);
        // The centre pixel only has to be clearly red, or blue below, because JPEG is lossy and
        // 0xff0000 need not come back exactly.
        QVERIFY(qRed(red_image.pixel(red_image.width() / 2, red_image.height() / 2)) > 128);
        QVERIFY(qBlue(blue_image.pixel(blue_image.width() / 2, blue_image.height() / 2)) > 128);
    }

    // Runs the same entity list three times: not eager with an empty cache, eager with an empty
    // cache, and eager with a filled one. The order matters, since the second run fills the cache
    // that the third relies on.
    void custom_emoji_previews_are_fetched_once_and_only_when_eager() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        f.sim.custom_emoji(501, SimMediaSpec::Kind::Sticker);
        f.sim.custom_emoji(502, SimMediaSpec::Kind::AnimatedSticker);
        f.sim.custom_emoji(503, SimMediaSpec::Kind::VideoSticker);
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        ClientPtr client = await_task(m.ensure_workbench_client(ME));
        // The list mixes the cases that must be sorted out: 502 appears twice, the bold entity is
        // no emoji, and 404 was never registered. What remains is 502, 501, 503, in order of first
        // appearance.
        const TlVector entities{custom_emoji_entity(0, 2, 502), TlObject("messageEntityBold", {{"offset", 0}, {"length", 1}}),
                                custom_emoji_entity(2, 2, 501), custom_emoji_entity(4, 2, 502),
                                custom_emoji_entity(6, 2, 503), custom_emoji_entity(8, 2, 404)};

        // Without eager, nothing is cached and nothing may be asked for, so the list is empty.
        QCOMPARE(await_task(m._ensure_custom_emoji_previews(client, ME, entities, false)), QStringList());
        QCOMPARE(f.sim->request_count(QStringLiteral("messages.getCustomEmojiDocuments"), me), 0);

        const QStringList previews = await_task(m._ensure_custom_emoji_previews(client, ME, entities, true));
        // All ids travel in one request, not one request per emoji.
        QCOMPARE(f.sim->request_count(QStringLiteral("messages.getCustomEmojiDocuments"), me), 1);
        // The static sticker 501 is its own preview as .webp, while the animated 502 and the video
        // 503 are represented by a separate _preview.jpg.
        QCOMPARE(previews, (QStringList{m.custom_emoji_cache_path(ME, 502, QStringLiteral("_preview.jpg")),
                                        m.custom_emoji_cache_path(ME, 501, QStringLiteral(".webp")),
                                        m.custom_emoji_cache_path(ME, 503, QStringLiteral("_preview.jpg"))}));
        // The animated one is kept whole too, but never shown as a preview.
        QVERIFY(QFileInfo::exists(m.custom_emoji_cache_path(ME, 502, QStringLiteral(".tgs"))));
        // For the video sticker only the still picture is stored; the whole .webm isn't fetched.
        QVERIFY(!QFileInfo::exists(m.custom_emoji_cache_path(ME, 503, QStringLiteral(".webm"))));

        // Everything is cached now (the unknown 404 is asked for again, alone).
        f.sim->clear_requests();
        QCOMPARE(await_task(m._ensure_custom_emoji_previews(client, ME, entities, true)), previews);
        QCOMPARE(f.sim->request_count(QStringLiteral("upload.getFile"), me), 0);
        const QList<SimRequestRecord> asked = f.sim->requests();
        QCOMPARE(f.sim->request_count(QStringLiteral("messages.getCustomEmojiDocuments"), me), 1);
        // Exactly one id in the vector shows that the three cached emoji were left out of the new
        // request.
        for (const SimRequestRecord &record : asked)
            if (record.method == QLatin1String("messages.getCustomEmojiDocuments"))
                QCOMPARE(record.request.get_vector("document_id").size(), 1);
    }

    void avatars_and_buttons() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 ann = f.sim.user(QStringLiteral("Ann"), {}, QStringLiteral("ann_av"));
        const qint64 bob = f.sim.user(QStringLiteral("Bob"), {}, QStringLiteral("bob_av"));
        f.sim.profile_photo(PeerKey::user(ann));
        const qint64 bot = f.sim.bot(QStringLiteral("Helper"), QStringLiteral("helper_bot"));
        // Scripts the bot's reply to the callback data help. The true at the end comes back below
        // as answer.alert.
        f.sim->mutate([&](SimState &s) {
            s.rules.bots[bot].answers[QByteArrayLiteral("help")] = SimCallbackAnswer{QStringLiteral("帮助已发送"), {}, true};
        });
        SimContent content;
        content.text = QStringLiteral("menu");
        // The outer array holds rows and the inner ones hold buttons: row 0 has the link and row 1
        // the callback button, hence the press at row 1, column 0.
        const QByteArray rows = "[[{\"text\":\"site\",\"url\":\"https://example.com\"}],"
                                "[{\"text\":\"help\",\"callback\":\"help\"}]]";
        content.reply_markup = world_buttons(QJsonDocument::fromJson(rows).array());
        // Message ids in private chats are counted per account, so the id must be the one that
        // this account sees, not the bot's.
        const int menu = f.sim->post(bot, PeerKey::user(me), content).id_for(me);
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        ClientPtr client = await_task(m.ensure_workbench_client(ME));

        const TlObject ann_user = await_task(client->get_entity(tg::PeerRef(QStringLiteral("ann_av"))));
        const QString avatar = await_task(m._ensure_peer_avatar(client, ME, ann_user));
        QCOMPARE(avatar, m._peer_avatar_cache_path(ME, ann));
        QVERIFY(!QImage(avatar).isNull());
        // With the record emptied, the repeated call has to be served from the cached file without
        // a request of any kind.
        f.sim->clear_requests();
        QCOMPARE(await_task(m._ensure_peer_avatar(client, ME, ann_user)), avatar);
        QVERIFY(f.sim->requests().isEmpty());
        // Bob was given no profile photo, so his avatar path is empty; a null user object is
        // answered the same way instead of raising an error.
        const TlObject bob_user = await_task(client->get_entity(tg::PeerRef(QStringLiteral("bob_av"))));
        QCOMPARE(await_task(m._ensure_peer_avatar(client, ME, bob_user)), QString());
        QCOMPARE(await_task(m._ensure_peer_avatar(client, ME, TlObject())), QString());
        Q_UNUSED(bob);

        LogCapture logs;
        const tg::ButtonAnswer answer =
            await_task(m.click_message_button(ME, tg::PeerRef(QStringLiteral("helper_bot")), menu, 1, 0));
        QCOMPARE(answer.message, QStringLiteral("帮助已发送"));
        QVERIFY(answer.alert);
        // value(0) yields a default record when no line matched, so a missing log line fails the
        // comparison rather than reading past the end.
        QCOMPARE(logs.matching(QStringLiteral("session"), QStringLiteral("click_message_button")).value(0).message,
                 QStringLiteral("click_message_button session=me peer=helper_bot msg=%1 row=1 col=0").arg(menu));
        try {
            // The press must throw, which skips the QFAIL behind it; reaching that line means a
            // message that doesn't exist was accepted.
            await_task(m.click_message_button(ME, tg::PeerRef(QStringLiteral("helper_bot")), 999999));
            QFAIL("a missing message was pressed");
        } catch (const AppError &e) {
            QCOMPARE(e.text(), QStringLiteral("找不到这条消息"));
        }
    }
};

QTEST_GUILESS_MAIN(TestAccountMedia)
#include "test_account_media.moc"
