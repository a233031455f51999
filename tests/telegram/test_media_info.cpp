// Media classification of messages and thumbnails, over media the simulated world makes, and media
// carried by world files.

#include "telegram/client/media_info.h"
#include "telegram/sim/sim_files.h"
#include "telegram/sim/sim_render.h"
#include "telegram/sim/sim_world_file.h"
#include "telegram/tl/tl_codec.h"

#include <QImage>
#include <QtTest>

using namespace tg;
using namespace tg::sim;
using Kind = SimMediaSpec::Kind;

// Checks how media_info classifies Telegram media and how largest_thumb picks a preview. Media is
// made by the simulator or built by hand, wrapped in a message, passed through the codec and
// compared field by field with a table of expected values. A second path loads a JSON world and
// renders its messages for one user before classifying them. The tests share no state: each builds
// its own objects. The two enums are declared as metatypes because table columns are stored by
// metatype; the declarations must stand at global scope, ahead of the first addColumn or QFETCH
// that uses them.
Q_DECLARE_METATYPE(tg::MediaKind)
Q_DECLARE_METATYPE(tg::StickerKind)

namespace {

// An empty MIME type or file name leaves the choice to create_media. The table depends on this: a
// Gif spec without a MIME type is expected to come out as video/mp4, while one with image/gif
// keeps it.
SimMediaSpec spec(Kind kind, const QString &mime = {}, const QString &file_name = {}) {
    SimMediaSpec s;
    s.kind = kind;
    s.mime_type = mime;
    s.file_name = file_name;
    return s;
}

}  // namespace

class TestMediaInfo : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs this slot with classification_table by the _data suffix and runs it first, so
    // the two names must change together.
    void classification_table_data();
    void classification_table();
    void largest_thumbnail_skips_previews_that_are_not_pictures();
    void world_files_carry_media_custom_emoji_and_photos();
};

// --- classification --------------------------------------------------------------------------------

void TestMediaInfo::classification_table_data() {
    // Each row below must stream its values in this column order and with these types. The plain
    // string literals are fine for the QString columns, since Qt Test stores a const char pointer
    // as a QString.
    QTest::addColumn<TlObject>("media");
    QTest::addColumn<MediaKind>("kind");
    QTest::addColumn<StickerKind>("sticker");
    QTest::addColumn<bool>("gif");
    QTest::addColumn<bool>("voice");
    QTest::addColumn<QString>("mime");
    QTest::addColumn<QString>("file_name");
    QTest::addColumn<bool>("has_thumb");

    // The simulator lives only while the rows are built; the rows hold the media objects
    // themselves. The fixed date keeps the generated media independent of the day the test runs.
    SimFiles files;
    auto made = [&](const SimMediaSpec &s) { return files.create_media(s, 1767225600); };
    SimMediaSpec round = spec(Kind::RoundVideo);
    QTest::newRow("photo") << made(spec(Kind::Photo)) << MediaKind::Photo << StickerKind::None << false
                           << false << "image/jpeg"
                           << "" << true;
    const TlObject sticker = made(spec(Kind::Sticker));
    // The expected MIME type is read from the generated document, so this row checks that
    // media_info still reports the document's own type after the codec trip, not that the type has
    // a certain value. The file name is fixed.
    QTest::newRow("static sticker") << sticker << MediaKind::Sticker << StickerKind::Static << false << false
                                    << media_info(sticker).document.get_string("mime_type") << "sticker.webp"
                                    << true;
    QTest::newRow("animated sticker") << made(spec(Kind::AnimatedSticker)) << MediaKind::Sticker
                                      << StickerKind::Animated << false << false << "application/x-tgsticker"
                                      << "AnimatedSticker.tgs" << true;
    QTest::newRow("video sticker") << made(spec(Kind::VideoSticker)) << MediaKind::Sticker
                                   << StickerKind::Video << false << false << "video/webm"
                                   << "sticker.webm" << true;
    // is_gif follows the animation, not the format: this MP4 and the real GIF in the next row both
    // give kind Gif with the flag set.
    QTest::newRow("gif as mp4") << made(spec(Kind::Gif)) << MediaKind::Gif << StickerKind::None << true
                                << false << "video/mp4"
                                << "animation.gif.mp4" << true;
    QTest::newRow("gif file") << made(spec(Kind::Gif, QStringLiteral("image/gif"))) << MediaKind::Gif
                              << StickerKind::None << true << false << "image/gif"
                              << "animation.gif" << true;
    QTest::newRow("video") << made(spec(Kind::Video)) << MediaKind::Video << StickerKind::None << false
                           << false << "video/mp4"
                           << "video.mp4" << true;
    // A round video is classed as plain Video. It carries no file name, so the expected name is
    // empty and is not filled in from the MIME type.
    QTest::newRow("round video") << made(round) << MediaKind::Video << StickerKind::None << false << false
                                 << "video/mp4"
                                 << "" << true;
    // Voice notes share the kind Audio with music, so is_voice is what tells this row from the m4a
    // row.
    QTest::newRow("voice") << made(spec(Kind::Voice)) << MediaKind::Audio << StickerKind::None << false
                           << true << "audio/ogg"
                           << "" << false;
    QTest::newRow("audio m4a") << made(
                                      spec(Kind::Audio, QStringLiteral("audio/mp4"), QStringLiteral("a.m4a")))
                               << MediaKind::Audio << StickerKind::None << false << false << "audio/mp4"
                               << "a.m4a" << false;
    // The spec names no MIME type, so application/pdf has to come from the simulator, in spite of
    // the upper-case extension.
    QTest::newRow("document keeps name case")
        << made(spec(Kind::Document, {}, QStringLiteral("Report.PDF"))) << MediaKind::File
        << StickerKind::None << false << false << "application/pdf"
        << "Report.PDF" << false;
    QTest::newRow("dice") << made(spec(Kind::Dice)) << MediaKind::Dice << StickerKind::None << false << false
                          << ""
                          << "" << false;
    QTest::newRow("web page") << made(spec(Kind::WebPage)) << MediaKind::WebPage << StickerKind::None << false
                              << false << ""
                              << "" << false;
    QTest::newRow("geo") << made(spec(Kind::Geo)) << MediaKind::Other << StickerKind::None << false << false
                         << ""
                         << "" << false;
    QTest::newRow("contact") << made(spec(Kind::Contact)) << MediaKind::Other << StickerKind::None << false
                             << false << ""
                             << "" << false;
    // A photo media without its photo field is Other, not Photo: the constructor name alone does
    // not decide the kind. It still counts as media.
    QTest::newRow("expired photo") << TlObject("messageMediaPhoto") << MediaKind::Other << StickerKind::None
                                   << false << false << ""
                                   << "" << false;
    QTest::newRow("unsupported") << TlObject("messageMediaUnsupported") << MediaKind::Other
                                 << StickerKind::None << false << false << ""
                                 << "" << false;
}

void TestMediaInfo::classification_table() {
    QFETCH(TlObject, media);
    QFETCH(MediaKind, kind);
    QFETCH(StickerKind, sticker);
    QFETCH(bool, gif);
    QFETCH(bool, voice);
    QFETCH(QString, mime);
    QFETCH(QString, file_name);
    QFETCH(bool, has_thumb);

    // Classified as a message carries it, after a trip through the codec.
    const TlObject message("message", {{"id", 5},
                                       {"peer_id", TlObject("peerUser", {{"user_id", 7LL}})},
                                       {"date", 1767225600},
                                       {"message", QString()},
                                       {"media", media}});
    const MediaInfo info = media_info(tl_parse_object(tl_serialize(message)));
    QCOMPARE(info.kind, kind);
    // Holds for the Other rows too: unsupported or expired media is still media, unlike the plain
    // text message at the end of this test.
    QVERIFY(info.has_media);
    QCOMPARE(info.sticker, sticker);
    QCOMPARE(info.is_gif, gif);
    QCOMPARE(info.is_voice, voice);
    QCOMPARE(info.mime_type, mime);
    QCOMPARE(info.file_name, file_name);
    // For media such as dice there is no picture to look at; largest_thumb is still called on
    // whatever document holds and has to return a null object.
    const TlObject holder = info.photo.is_null() ? info.document : info.photo;
    QCOMPARE(!largest_thumb(holder).is_null(), has_thumb);
    if (kind == MediaKind::Dice) {
        QCOMPARE(info.dice_emoticon, QStringLiteral("🎲"));
        // The spec for the dice row sets no value, so only the range of a six-sided die can be
        // checked.
        QVERIFY(info.dice_value >= 1 && info.dice_value <= 6);
    }

    // A message without a media field gives None and has_media false. This does not depend on the
    // row and is repeated for each.
    const MediaInfo none = media_info(TlObject("message", {{"id", 6}, {"message", QStringLiteral("text")}}));
    QCOMPARE(none.kind, MediaKind::None);
    QVERIFY(!none.has_media);
}

void TestMediaInfo::largest_thumbnail_skips_previews_that_are_not_pictures() {
    // The order and sizes rule out simpler choices. The path preview has 9000 bytes, as many as
    // the progressive size, so bytes alone would not separate them, and the winner is neither
    // first nor last in the list.
    const TlVector thumbs{
        TlObject("photoStrippedSize", {{"type", "i"}, {"bytes", QByteArray(2000, 'x')}}),
        TlObject("photoSize", {{"type", "s"}, {"w", 90}, {"h", 90}, {"size", 3000}}),
        TlObject("photoPathSize", {{"type", "j"}, {"bytes", QByteArray(9000, 'y')}}),
        TlObject("photoSizeProgressive",
                 {{"type", "m"}, {"w", 320}, {"h", 320}, {"sizes", TlVector{900, 4000, 9000}}}),
        TlObject("photoCachedSize", {{"type", "c"}, {"w", 320}, {"h", 320}, {"bytes", QByteArray(100, 'z')}}),
    };
    const TlObject document("document", {{"id", 1LL},
                                         {"access_hash", 2LL},
                                         {"file_reference", QByteArray("r")},
                                         {"date", 0},
                                         {"mime_type", "image/webp"},
                                         {"size", 10LL},
                                         {"thumbs", thumbs},
                                         {"dc_id", 2},
                                         {"attributes", TlVector{}}});
    // "s" has 90 x 90 = 8100 pixels, while "m" and "c" both have 320 x 320 = 102400. The tie goes
    // to "m", with 9000 bytes against 100.
    const TlObject best = largest_thumb(document);
    // Equal pixels: the size with more bytes wins; stripped and outline previews never count.
    QCOMPARE(best.get_string("type"), QStringLiteral("m"));
    // A progressive size counts as its largest step, 9000, not the sum of its steps, 13900.
    QCOMPARE(photo_size_bytes(best), 9000);
    QVERIFY(largest_thumb(TlObject("documentEmpty", {{"id", 1LL}})).is_null());
}

// --- world files -----------------------------------------------------------------------------------

void TestMediaInfo::world_files_carry_media_custom_emoji_and_photos() {
    // User 501 has a photo, and 502 sends all four messages to 501. The entity length is 2 for one
    // emoji because Telegram counts UTF-16 units and this emoji takes a surrogate pair.
    const QByteArray json = R"({
      "users": [{"id": 501, "phone": "8613800000501", "first_name": "A", "photo": true},
                {"id": 502, "phone": "8613800000502", "first_name": "B"}],
      "custom_emoji": [{"id": 9001, "kind": "animated_sticker", "emoji": "🔥"}],
      "messages": [
        {"from": 502, "to": "user:501", "text": "🔥 look",
         "entities": [{"type": "custom_emoji", "offset": 0, "length": 2, "document_id": 9001}],
         "media": {"kind": "gif", "mime_type": "image/gif", "color": "#ff8800"}},
        {"from": 502, "to": "user:501", "media": {"kind": "document", "file_name": "Offer.pdf", "title": "Offer"}},
        {"from": 502, "to": "user:501", "media": {"kind": "dice", "emoji": "🎯", "value": 4}},
        {"from": 502, "to": "user:501", "text": "unknown kinds post as text", "media": {"kind": "hologram"}}
      ]})";
    const WorldFile file = load_world_json(json, std::make_shared<ManualClock>());
    // Holds copies of what the checks need, so no pointer into the simulated state is used after
    // inspect returns.
    struct Seen {
        QList<MediaInfo> media;
        TlVector first_entities;
        bool emoji_document = false;
        QByteArray avatar;
    };
    const Seen seen = file.world->inspect<Seen>([](const SimState &s) {
        Seen out;
        for (int id : s.history_ids(501, PeerKey::user(502))) {
            const SimMessage *m = s.message(501, PeerKey::user(502), id);
            // Prepending turns the newest-first history back into file order, so media[0] is the
            // GIF and media[3] the message with the unknown kind. The message is rendered as user
            // 501 receives it.
            out.media.prepend(media_info(render_message(s, 501, *m)));
            // The loop runs towards older messages and overwrites, so if several had entities the
            // oldest would win. In this world only the first message lists them.
            if (!m->entities.isEmpty())
                out.first_entities = m->entities;
        }
        out.emoji_document = s.files.document(9001) != nullptr;
        const SimPhoto *photo = s.files.photo(s.users.at(501).photo_id);
        // A missing photo gives empty bytes instead of a crash here; the image check at the end
        // then fails.
        out.avatar = photo ? photo->sizes.last().bytes : QByteArray();
        return out;
    });
    QCOMPARE(seen.media.size(), 4);
    QCOMPARE(seen.media[0].kind, MediaKind::Gif);
    QCOMPARE(seen.media[0].mime_type, QStringLiteral("image/gif"));
    QCOMPARE(seen.media[1].kind, MediaKind::File);
    QCOMPARE(seen.media[1].file_name, QStringLiteral("Offer.pdf"));
    QCOMPARE(seen.media[2].dice_emoticon, QStringLiteral("🎯"));
    QCOMPARE(seen.media[2].dice_value, 4);
    // The unknown kind still posts its text, which is why four messages are counted above, but it
    // carries no media.
    QVERIFY(!seen.media[3].has_media);
    QCOMPARE(seen.first_entities.size(), 1);
    QCOMPARE(seen.first_entities.first().to_object().get_long("document_id"), 9001);
    QVERIFY(seen.emoji_document);
    // Decoding the bytes proves that the avatar is a real picture; a non-empty check would accept
    // anything.
    QVERIFY(!QImage::fromData(seen.avatar).isNull());
}

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included below it,
// or its meta-object code would be missing at link time.
QTEST_MAIN(TestMediaInfo)
#include "test_media_info.moc"
