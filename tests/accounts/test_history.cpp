// Histories over the simulated network: read ticks and the short wait for the read position, rows
// built from real messages (sender names, buttons, entities, dice, replies) and media fields with and
// without eager downloads.

#include "session_fixture.h"
#include "support/coro_harness.h"

#include "telegram/sim/sandbox.h"
#include "telegram/sim/sim_files.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QtTest>

using namespace test_support;
using namespace tg::sim;

namespace {

// The session name under which the tests on the simulated network sign in the account whose
// histories they read.
const QString ME = QStringLiteral("me");

// Builds the textual peer key that the tests wrap in a PeerRef: id 42 gives "User:42". Groups use
// the same form with "Channel:".
QString user_key(qint64 id) {
    return QStringLiteral("User:%1").arg(id);
}

// The result points into the caller's list, so that list must stay alive and unchanged while the
// pointer is used. It is null when no row has the id.
const MessageRow *row_with_id(const QList<MessageRow> &rows, qint64 id) {
    for (const MessageRow &row : rows)
        if (row.id == id)
            return &row;
    return nullptr;
}

}  // namespace

class TestHistory : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Three incoming and two outgoing messages, the other side having read up to the first outgoing
    // one: only that one is ticked, and rows come oldest first.
    void read_ticks_mark_outgoing_rows_up_to_the_read_position() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 alice = f.sim.user(QStringLiteral("Alice"), QStringLiteral("Li"), QStringLiteral("alice_li"));
        f.sim.message(alice, PeerKey::user(me), QStringLiteral("in 1"));
        const int out1 = f.sim.message(me, PeerKey::user(alice), QStringLiteral("out 1"));
        f.sim.message(alice, PeerKey::user(me), QStringLiteral("in 2"));
        const int out2 = f.sim.message(me, PeerKey::user(alice), QStringLiteral("out 2"));
        f.sim.message(alice, PeerKey::user(me), QStringLiteral("in 3"));
        // Sets the read position directly in the account's dialog, so the tick depends on this one
        // number and not on any simulated reading by Alice.
        f.sim->mutate([&](SimState &s) { s.accounts[me].dialogs[PeerKey::user(alice)].read_outbox_max_id = out1; });
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();

        // The fourth argument switches eager downloads and the last one asks for the read state.
        // Both are off when they are left out, as in the plain call further down.
        const QList<MessageRow> rows =
            await_task(m.get_history(ME, tg::PeerRef(user_key(alice)), 80, false, QString(), true));
        QStringList texts;
        for (const MessageRow &row : rows)
            texts.append(row.text);
        QCOMPARE(texts, (QStringList{"in 1", "out 1", "in 2", "out 2", "in 3"}));
        for (const MessageRow &row : rows) {
            // Only "out 1" may be ticked. "out 2" lies beyond the read position, and "in 1" lies
            // before it but is incoming.
            QCOMPARE(row.peer_read, row.id == out1);
            // Outgoing rows carry no sender name, while incoming ones join first and last name
            // with a space.
            QCOMPARE(row.sender_name, row.out ? QString() : QStringLiteral("Alice Li"));
            QVERIFY(row.date.toDateTime().isValid());
        }
        // The pointer is tested before it is dereferenced, so a missing row fails the check
        // instead of crashing the test.
        QVERIFY(row_with_id(rows, out2) && row_with_id(rows, out2)->out);

        // Without asking for the read state nothing is ticked and no read position is requested.
        f.sim->clear_requests();
        const QList<MessageRow> plain = await_task(m.get_history(ME, tg::PeerRef(user_key(alice))));
        for (const MessageRow &row : plain)
            QVERIFY(!row.peer_read);
        for (const SimRequestRecord &request : f.sim->requests())
            QVERIFY(request.method != QLatin1String("messages.getPeerDialogs"));
    }

    // A read position that never comes costs at most the short wait; with no outgoing row it is not
    // waited for at all.
    void a_hanging_read_position_is_waited_for_briefly_data() {
        QTest::addColumn<bool>("with_outgoing");
        QTest::addColumn<bool>("eager");
        QTest::newRow("outgoing") << true << false;
        QTest::newRow("outgoing eager") << true << true;
        // With no outgoing message there is nothing to tick, so one row is expected instead of two
        // and the same time bound applies.
        QTest::newRow("incoming only") << false << false;
    }
    void a_hanging_read_position_is_waited_for_briefly() {
        QFETCH(bool, with_outgoing);
        QFETCH(bool, eager);
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 bob = f.sim.user(QStringLiteral("Bob"));
        f.sim.message(bob, PeerKey::user(me), QStringLiteral("hello"));
        if (with_outgoing)
            f.sim.message(me, PeerKey::user(bob), QStringLiteral("hi"));
        // The position is set high so that the outgoing row would be ticked if the answer ever
        // came. A row without a tick then shows that the history was returned without it.
        f.sim->mutate([&](SimState &s) { s.accounts[me].dialogs[PeerKey::user(bob)].read_outbox_max_id = 99; });
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        // Connects while the clock still runs by itself and no fault is set, so the time measured
        // below covers the history load and not the connect.
        await_task(m.ensure_workbench_client(ME));
        f.sim.clock()->set_auto_advance(false);
        f.sim->inject_fault(SimFault::timeout(QStringLiteral("messages.getPeerDialogs"), me, false));

        QElapsedTimer timer;
        timer.start();
        // The 5 s limit only stops a test that hangs. The bound that matters is the 3000 ms of
        // real time checked next.
        const QList<MessageRow> rows =
            await_task(m.get_history(ME, tg::PeerRef(user_key(bob)), 80, eager, QString(), true), 5s);
        QVERIFY2(timer.elapsed() < 3000, QByteArray::number(timer.elapsed()));
        QCOMPARE(rows.size(), with_outgoing ? 2 : 1);
        for (const MessageRow &row : rows)
            QVERIFY(!row.peer_read);
    }

    // Rows of a group: names per sender (looked up once), buttons with skipped captions, entities after
    // an astral emoji, a dice, and reply previews only in eager mode.
    void rows_of_a_group_history() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 ann = f.sim.user(QStringLiteral("Ann"), {}, QStringLiteral("ann"));
        // Ben has neither a first nor a last name, so his row has to fall back on the username
        // "ben_only".
        const qint64 ben = f.sim.user(QString(), {}, QStringLiteral("ben_only"));
        const qint64 group = f.sim.supergroup(QStringLiteral("Team"), {me, ann, ben});
        const int mine = f.sim.message(me, PeerKey::channel(group), QStringLiteral("第一条\n第二行"));
        SimContent styled;
        styled.text = QStringLiteral("🔥 Sale now");
        // Offsets count UTF-16 units: the emoji takes two and the blank one, so "Sale" starts at 3
        // with length 4.
        styled.entities = TlVector{TlObject("messageEntityBold", {{"offset", 3}, {"length", 4}})};
        // The first button has an empty caption and is skipped. "Site" must still report column 1,
        // its place in the original row, since the position tells which button was pressed.
        const TlVector first_row{TlObject("keyboardButtonCallback", {{"text", ""}, {"data", QByteArray("a")}}),
                                 TlObject("keyboardButtonUrl", {{"text", "Site"}, {"url", "https://e.org"}})};
        // A caption made only of a blank counts as empty too. With no button left the whole row
        // disappears, which is why one button row is expected and not two.
        const TlVector empty_row{TlObject("keyboardButtonCallback", {{"text", " "}, {"data", QByteArray("b")}})};
        styled.reply_markup = TlObject(
            "replyInlineMarkup", {{"rows", TlVector{TlObject("keyboardButtonRow", {{"buttons", first_row}}),
                                                    TlObject("keyboardButtonRow", {{"buttons", empty_row}})}}});
        const int styled_id = f.sim->post(ann, PeerKey::channel(group), styled).id_for(0);
        f.sim.message(ben, PeerKey::channel(group), QStringLiteral("re"), mine);
        SimMediaSpec dice;
        dice.kind = SimMediaSpec::Kind::Dice;
        dice.emoticon = QStringLiteral("🎲");
        dice.value = 5;
        f.sim.media_message(ann, PeerKey::channel(group), dice);
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();

        const QString peer = QStringLiteral("Channel:%1").arg(group);
        const QList<MessageRow> rows = await_task(m.get_history(ME, tg::PeerRef(peer)));
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows[0].sender_name, QString());
        QVERIFY(rows[0].out);
        QCOMPARE(rows[1].id, styled_id);
        QCOMPARE(rows[1].sender_name, QStringLiteral("Ann"));
        QCOMPARE(rows[1].sender_id.value_or(0), ann);
        QCOMPARE(rows[1].buttons.size(), 1);
        QCOMPARE(rows[1].buttons[0].size(), 1);
        QCOMPARE(rows[1].buttons[0][0].col, 1);
        QCOMPARE(rows[1].buttons[0][0].kind, QStringLiteral("url"));
        QCOMPARE(rows[1].entities.size(), 1);
        // The start is counted in code points, where the emoji is one character: emoji 0, blank 1,
        // "Sale" from 2. The raw offset of the same entity was 3.
        QCOMPARE(rows[1].entities[0].start, 2);
        QCOMPARE(rows[1].entities[0].text, QStringLiteral("Sale"));
        QCOMPARE(rows[2].sender_name, QStringLiteral("ben_only"));
        QCOMPARE(rows[0].id, qint64(mine));
        QCOMPARE(rows[2].reply_to_msg_id, qint64(mine));
        // A plain load gives the id of the message replied to but no preview text, which is filled
        // in only by the eager load below.
        QVERIFY(rows[2].reply_preview_text.isEmpty());
        QCOMPARE(rows[3].media_kind, QStringLiteral("dice"));
        // A dice message has no text of its own, so the row's text is put together from the emoji
        // and the value thrown.
        QCOMPARE(rows[3].text, QStringLiteral("🎲 5"));
        QVERIFY(rows[3].avatar_path.isEmpty());

        const QList<MessageRow> eager = await_task(m.get_history(ME, tg::PeerRef(peer), 80, true));
        QCOMPARE(eager[2].reply_to_msg_id, eager[0].id);
        // The preview is a single line: the line break in the original message becomes a blank.
        QCOMPARE(eager[2].reply_preview_text, QStringLiteral("第一条 第二行"));
        // The message replied to is the account's own, so the preview names "我" although that row
        // itself has an empty sender name.
        QCOMPARE(eager[2].reply_preview_sender, QStringLiteral("我"));
    }

    // A channel signs its posts with its title, as its readers know it, never its username.
    void channel_posts_are_signed_with_the_channel_title() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 news = f.sim.channel(QStringLiteral("每日新闻"), {me}, QStringLiteral("daily_news"));
        f.sim.message(news, PeerKey::channel(news), QStringLiteral("早上好"));
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();

        const QList<MessageRow> rows =
            await_task(m.get_history(ME, tg::PeerRef(QStringLiteral("Channel:%1").arg(news))));
        QCOMPARE(rows.size(), 1);
        QVERIFY(!rows[0].out);
        QCOMPARE(rows[0].sender_name, QStringLiteral("每日新闻"));
    }

    // The reply preview holds 80 characters as the reader counts them: an emoji at the cut stays
    // whole instead of leaving half a surrogate pair behind.
    void reply_previews_cut_at_characters() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 ann = f.sim.user(QStringLiteral("Ann"));
        const QString quoted = QString(79, QLatin1Char('a')) + QStringLiteral("😀😀 tail");
        const int first = f.sim.message(ann, PeerKey::user(me), quoted);
        f.sim.message(me, PeerKey::user(ann), QStringLiteral("re"), first);
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        const QList<MessageRow> rows =
            await_task(m.get_history(ME, tg::PeerRef(QStringLiteral("User:%1").arg(ann)), 80, true));
        QCOMPARE(rows.size(), 2);
        const QString preview = rows[1].reply_preview_text;
        QCOMPARE(preview, QString(79, QLatin1Char('a')) + QStringLiteral("😀"));
        QCOMPARE(preview.toUcs4().size(), 80);
        QVERIFY(!preview.back().isHighSurrogate());
    }

    // Media fields: nothing is downloaded without eager mode; eager mode fills previews, and an
    // animated sticker previews as its thumbnail while its ".tgs" file is kept as the path.
    void media_fields_with_and_without_eager_downloads_data() {
        // The enum travels through the test data as an int, a type Qt Test can store without
        // further declaration, and is cast back in the test.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("media_kind");
        QTest::addColumn<bool>("eager_preview");
        QTest::addColumn<QString>("eager_path_suffix");
        QTest::newRow("photo") << int(SimMediaSpec::Kind::Photo) << "image" << true << ".jpg";
        QTest::newRow("animated sticker") << int(SimMediaSpec::Kind::AnimatedSticker) << "sticker" << true << ".tgs";
        // A video gets a preview picture but no path, so eager mode must not fetch the file
        // itself. An empty suffix in this table means that no path is expected.
        QTest::newRow("video") << int(SimMediaSpec::Kind::Video) << "video" << true << "";
        QTest::newRow("audio") << int(SimMediaSpec::Kind::Audio) << "audio" << false << "";
        QTest::newRow("document") << int(SimMediaSpec::Kind::Document) << "file" << false << "";
    }
    void media_fields_with_and_without_eager_downloads() {
        QFETCH(int, kind);
        QFETCH(QString, media_kind);
        QFETCH(bool, eager_preview);
        QFETCH(QString, eager_path_suffix);
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 cat = f.sim.user(QStringLiteral("Cat"));
        SimMediaSpec spec;
        spec.kind = SimMediaSpec::Kind(kind);
        f.sim.media_message(cat, PeerKey::user(me), spec);
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();

        // The plain load has to come first. Once the eager load has cached the files, a plain load
        // shows them too and could no longer prove that nothing was downloaded.
        const QList<MessageRow> lazy = await_task(m.get_history(ME, tg::PeerRef(user_key(cat))));
        QCOMPARE(lazy.size(), 1);
        QVERIFY(lazy[0].media);
        QCOMPARE(lazy[0].media_kind, media_kind);
        QCOMPARE(lazy[0].media_preview, QString());
        QCOMPARE(lazy[0].media_path, QString());

        const QList<MessageRow> eager = await_task(m.get_history(ME, tg::PeerRef(user_key(cat)), 80, true));
        const MessageRow &row = eager.at(0);
        QCOMPARE(!row.media_preview.isEmpty(), eager_preview);
        if (eager_preview) {
            QVERIFY(QFileInfo::exists(row.media_preview));
            QVERIFY(!row.media_preview.endsWith(QLatin1String(".tgs")));
        }
        // The empty suffix needs its own branch, because every string ends with an empty one and
        // the check below would then accept any path.
        if (eager_path_suffix.isEmpty()) {
            QCOMPARE(row.media_path, QString());
        } else {
            QVERIFY2(row.media_path.endsWith(eager_path_suffix), row.media_path.toUtf8());
            QVERIFY(QFileInfo::exists(row.media_path));
        }

        // Once cached, a plain load refers to the files without downloading again.
        const QList<MessageRow> again = await_task(m.get_history(ME, tg::PeerRef(user_key(cat))));
        QCOMPARE(again[0].media_preview, row.media_preview);
        QCOMPARE(again[0].media_path, row.media_path);
    }

    // The bundled demo world, as the chat view gets it: a bold run right after an astral emoji (two
    // UTF-16 units, one code point), inline buttons without captions (skipped, positions kept, a row of
    // only blanks dropped) and a reply keyboard. Installs the demo world, so it runs last.
    void demo_world_rows_keep_offsets_and_skip_blank_buttons() {
        // Declared before the storage and the manager, so the folder is destroyed after them and
        // they never lose their files while still alive.
        TempRoot root;
        ScopedKeyDir keys(root.file(QStringLiteral("keys")));
        // The path is built from an environment variable. If it is not set, the path has no source
        // folder in front, and the check after the install reports the error text.
        const QString world =
            qEnvironmentVariable("TESSALINE_SOURCE_DIR") + QStringLiteral("/data/sandbox/demo_world.json");
        const auto installed = tg::sim::sandbox::install(world);
        QVERIFY2(installed.active, qPrintable(installed.error));
        tg::sim::sandbox::active_world()->set_latency(std::chrono::milliseconds(0));
        Storage storage(database_path());
        ProxyService proxies(storage, {});
        // The manager is built on the storage and the proxy service, so it is declared after both
        // and is destroyed before them.
        SessionManager manager(storage, proxies);

        const QList<MessageRow> rows = await_task(
            manager.get_history(QStringLiteral("+8613811110001"), tg::PeerRef(QStringLiteral("@lead_radar_bot"))));
        // The two messages are found by how their text starts, not by id or position. Both
        // pointers refer into the list of rows, which lives to the end of the test.
        const MessageRow *offer = nullptr;
        const MessageRow *menu = nullptr;
        for (const MessageRow &row : rows) {
            if (row.text.startsWith(QStringLiteral("😀")))
                offer = &row;
            if (row.text.startsWith(QStringLiteral("请选择要做的事")))
                menu = &row;
        }
        QVERIFY(offer && menu);

        QCOMPARE(offer->entities.size(), 1);
        const MessageEntity &bold = offer->entities[0];
        QCOMPARE(bold.type, QStringLiteral("MessageEntityBold"));
        // The offset and length keep the network's UTF-16 counting, while start and end count code
        // points. The emoji takes two units but is one code point, so offset 2 becomes start 1,
        // and four characters later the end is 5.
        QCOMPARE(bold.offset, 2);
        QCOMPARE(bold.length, 4);
        QCOMPARE(bold.start, 1);
        QCOMPARE(bold.end, 5);
        QCOMPARE(bold.text, QStringLiteral("限时推广"));
        // The end is exclusive: cutting code points 1 to 5 out of the text must give back exactly
        // the four bold characters.
        QCOMPARE(code_point_slice(offer->text, bold.start, bold.end), bold.text);

        QCOMPARE(offer->buttons.size(), 1);
        QCOMPARE(offer->buttons[0].size(), 1);
        QCOMPARE(offer->buttons[0][0].text, QStringLiteral("查看详情"));
        QCOMPARE(offer->buttons[0][0].kind, QStringLiteral("url"));
        QCOMPARE(offer->buttons[0][0].row, 0);
        // The only button left keeps column 1, because the blank one before it was dropped without
        // moving the others up.
        QCOMPARE(offer->buttons[0][0].col, 1);

        QCOMPARE(menu->buttons.size(), 2);
        QCOMPARE(menu->buttons[0].size(), 2);
        QCOMPARE(menu->buttons[0][1].text, QStringLiteral("我的订阅"));
        QCOMPARE(menu->buttons[1][0].row, 1);
        // Buttons of a reply keyboard carry their type name as their kind, unlike the link button
        // of the inline keyboard above, whose kind is the short word "url".
        for (const QList<ButtonCell> &line : menu->buttons)
            for (const ButtonCell &cell : line)
                QCOMPARE(cell.kind, QStringLiteral("KeyboardButton"));
    }
};

QTEST_GUILESS_MAIN(TestHistory)
#include "test_history.moc"
