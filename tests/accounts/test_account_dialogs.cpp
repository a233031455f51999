// The dialog list of an account over the simulated network: rows and their keys, local preferences,
// the date order, cancellation, the locked-file retry, the typed search, read state and the unread
// scan that health inspection uses.

#include "session_fixture.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"

#include "accounts/peer_reference.h"
#include "core/ui_text.h"

#include <QtTest>

using namespace test_support;
using namespace tg::sim;

namespace {

const QString ME = QStringLiteral("me");

// One account with a private chat, a bot, a group, a public supergroup, a broadcast channel and an
// empty channel; messages dated on purpose.
struct DialogWorld {
    // Members are initialised in declaration order: the fixture must come first, and the people
    // must stay above the groups and channels that take their ids as members.
    SessionFixture f;
    qint64 now = f.sim.clock()->now_seconds();
    qint64 me = f.sim.user(QStringLiteral("Me"), {}, QStringLiteral("me_acc"));
    qint64 ann = f.sim.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("ann_lee"));
    qint64 bob = f.sim.user(QStringLiteral("Bob"));  // no username
    qint64 bot = f.sim.bot(QStringLiteral("Helper"), QStringLiteral("helper_bot"));
    qint64 team = f.sim.chat(QStringLiteral("Team"), {me, ann});
    qint64 market = f.sim.supergroup(QStringLiteral("Market"), {me, ann}, QStringLiteral("market_pub"));
    qint64 news = f.sim.channel(QStringLiteral("News"), {ann, me}, QStringLiteral("news_pub"));
    qint64 quiet = f.sim.channel(QStringLiteral("Quiet"), {me});

    // Posts a message at a chosen age: 50 minutes ago becomes now - 3000 seconds. The base is the
    // single `now` read when the world was built, so tests can compute expected dates from it.
    void post(qint64 from, const PeerKey &to, const QString &text, qint64 minutes_ago, bool photo = false) {
        SimContent content;
        content.text = text;
        f.sim->mutate([&](SimState &s) {
            if (photo) {
                SimMediaSpec spec;
                spec.kind = SimMediaSpec::Kind::Photo;
                content.media = s.files.create_media(spec, now);
            }
            s.post(from, to, content, now - 60 * minutes_ago);
        });
    }

    // Newest first, the dialogs are ann at 10 minutes, market at 20, bob and the bot at 30, the
    // team at 40 and news at 60. The quiet channel gets no message and therefore no date.
    DialogWorld() {
        post(ann, PeerKey::user(me), QStringLiteral("line one\nline two"), 50);
        post(ann, PeerKey::user(me), QString(70, QLatin1Char('x')), 10);  // newest private message
        post(bob, PeerKey::user(me), QString(), 30, true);                  // photo without caption
        post(bot, PeerKey::user(me), QStringLiteral("bot says"), 30);       // same time as bob
        post(ann, PeerKey::chat(team), QStringLiteral("team news"), 40);
        post(ann, PeerKey::channel(market), QStringLiteral("offer"), 20);
        post(ann, PeerKey::channel(news), QStringLiteral("headline"), 60);
        f.signed_in_session(me, ME);
    }
};

// Returns a pointer into the caller's list, valid only while that list lives unchanged. A missing
// key gives nullptr, which is how a test shows that a dialog is hidden.
const DialogRow *row_of(const QList<DialogRow> &rows, const QString &peer_key) {
    for (const DialogRow &row : rows)
        if (row.peer_key == peer_key)
            return &row;
    return nullptr;
}

QStringList keys_of(const QList<DialogRow> &rows) {
    QStringList keys;
    for (const DialogRow &row : rows)
        keys << row.peer_key;
    return keys;
}

}  // namespace

class TestAccountDialogs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void listing_builds_rows_with_preferences_and_date_order() {
        DialogWorld w;
        SessionFixture &f = w.f;
        // Preferences go by the bare peer id, while rows carry a key with the peer kind in front.
        // The hidden flag is the sixth argument and the muted flag the fourth; nullopt fills the
        // places not used here.
        f.storage.set_dialog_pref(ME, w.team, std::nullopt, std::nullopt, std::nullopt, true);  // hidden
        f.storage.set_dialog_pref(ME, w.ann, std::nullopt, true);                                // muted
        SessionManager &m = f.start();
        LogCapture logs;
        const QList<DialogRow> rows = await_task(m.get_dialogs(ME, 60, {}, OpContext(QStringLiteral("foreground"))));

        QVERIFY(!row_of(rows, QStringLiteral("Chat:%1").arg(w.team)));
        // Newest first; bob and the bot share a time and keep Telegram's order; the empty channel last.
        const QStringList order = keys_of(rows);
        // Six rows remain once the team is hidden: ann 0, market 1, bob and the bot 2 and 3, news
        // 4, quiet 5. News is therefore at size - 2 = 4.
        QCOMPARE(order.last(), QStringLiteral("Channel:%1").arg(w.quiet));
        QCOMPARE(order.first(), QStringLiteral("User:%1").arg(w.ann));
        QCOMPARE(order.indexOf(QStringLiteral("Channel:%1").arg(w.market)), 1);
        QVERIFY(order.indexOf(QStringLiteral("Channel:%1").arg(w.news)) == order.size() - 2);
        QVERIFY(!rows.last().date.has_value());

        const DialogRow *ann = row_of(rows, QStringLiteral("User:%1").arg(w.ann));
        QCOMPARE(ann->unread, 0);  // muted locally although two messages wait
        // The message has 70 characters; the preview keeps the first 60 and adds no ellipsis.
        QCOMPARE(ann->preview, QString(60, QLatin1Char('x')));
        QCOMPARE(ann->title, QStringLiteral("Ann Lee"));
        QVERIFY(ann->is_private && !ann->is_bot);
        // A person is identified by the @name and gets no public link, while the market row below
        // shows its link in both fields. Bob has no username, so his identity is empty.
        QCOMPARE(ann->display_identity, QStringLiteral("@ann_lee"));
        QVERIFY(ann->public_link.isEmpty());
        QCOMPARE(ann->date->offsetFromUtc(), 0);
        QCOMPARE(ann->date->toSecsSinceEpoch(), w.now - 600);

        const DialogRow *bob = row_of(rows, QStringLiteral("User:%1").arg(w.bob));
        // The text is empty but a photo is attached, so a fixed placeholder stands in. The quiet
        // channel has no message at all, and its preview stays empty.
        QCOMPARE(bob->preview, QStringLiteral("[媒体消息]"));
        QCOMPARE(bob->unread, 1);
        QVERIFY(bob->display_identity.isEmpty());
        const DialogRow *bot = row_of(rows, QStringLiteral("User:%1").arg(w.bot));
        QVERIFY(bot->is_private && bot->is_bot);
        const DialogRow *market = row_of(rows, QStringLiteral("Channel:%1").arg(w.market));
        QCOMPARE(market->public_link, QStringLiteral("https://t.me/market_pub"));
        QCOMPARE(market->display_identity, market->public_link);
        QVERIFY(!market->is_private);
        const DialogRow *quiet = row_of(rows, QStringLiteral("Channel:%1").arg(w.quiet));
        QCOMPARE(quiet->preview, QString());
        QVERIFY(quiet->display_identity.isEmpty());

        // Exactly the thirteen keys, and the cached form round-trips without the entity.
        const QVariantMap map = ann->to_map();
        // The count pins KEYS() as well: a key added to both the map and KEYS() would still pass
        // the set comparison that follows.
        QCOMPARE(map.size(), 13);
        QCOMPARE(QSet<QString>(map.keyBegin(), map.keyEnd()),
                 QSet<QString>(DialogRow::KEYS().begin(), DialogRow::KEYS().end()));
        // The map form carries the entity along. The JSON form drops it, so a row restored from
        // JSON keeps the date and peer id but has a null entity.
        QCOMPARE(DialogRow::from_map(map).entity, ann->entity);
        const DialogRow back = DialogRow::from_json(ann->to_json());
        QCOMPARE(back.date, ann->date);
        QCOMPARE(back.peer_id, ann->peer_id);
        QVERIFY(back.entity.is_null());

        // Opening a listed dialog needs no lookup.
        QVERIFY(m.runtime_entry(ME)->entity_cache.contains(QStringLiteral("Channel:%1").arg(w.news)));
        // value(0) yields an empty entry when nothing matched, so a missing log line fails the
        // pattern instead of indexing past the end. Timings vary between runs and are matched by
        // shape only.
        const QString detail = logs.matching(QStringLiteral("session"), QStringLiteral("get_dialogs_detail")).value(0).message;
        QVERIFY2(QRegularExpression(QStringLiteral("^get_dialogs_detail session=me limit=60 rows=6 ensure=\\d+\\.\\dms "
                                                   "iterate=\\d+\\.\\dms build_rows=\\d+\\.\\dms total=\\d+\\.\\dms$"))
                     .match(detail)
                     .hasMatch(),
                 qPrintable(detail));
        QCOMPARE(logs.matching(QStringLiteral("session"), QStringLiteral("get_dialogs session=me limit=60 rows=6 cost=")).size(), 1);
    }

    void a_cancelled_listing_returns_the_rows_so_far_in_listing_order() {
        DialogWorld w;
        SessionManager &m = w.f.start();
        const QList<DialogRow> all = await_task(m.get_dialogs(ME));
        int built = 0;
        // The comparison uses the value before the increment: the first six calls see 0 to 5 and
        // answer false, the seventh sees 6 and answers true.
        const QList<DialogRow> rows = await_task(m.get_dialogs(ME, 60, [&built]() { return built++ >= 6; }));
        // Asked before each dialog and after each row: the third row's answer stops the listing.
        QCOMPARE(rows.size(), 3);
        const QStringList listed = keys_of(rows);
        // Telegram's order, not the date sort: the empty channel comes first there.
        QCOMPARE(listed.first(), QStringLiteral("Channel:%1").arg(w.quiet));
        QVERIFY(keys_of(all).indexOf(listed.first()) == all.size() - 1);
    }

    // One page that got no answer in the client's request time is that request's failure, not the
    // listing's own 35 s limit: the operator is told the connection timed out, and no listing
    // time-out is logged. (The page's time-out is raised where the listing asks whether to go on,
    // as the client raises it while the listing iterates.)
    void a_stalled_page_is_not_the_listing_time_out() {
        DialogWorld w;
        SessionManager &m = w.f.start();
        LogCapture logs;
        bool raised = false;
        try {
            await_task(m.get_dialogs(ME, 60, [&raised]() -> bool {
                if (!raised) {
                    raised = true;
                    throw TimeoutError(QStringLiteral("Request timed out: no answer from Telegram in time"));
                }
                return false;
            }));
            QFAIL("the stalled page was not reported");
        } catch (const TimeoutError &error) {
            QVERIFY2(!error.text().contains(QStringLiteral("读取会话列表超时")), qPrintable(error.text()));
            QCOMPARE(simplify_error_text(error), QStringLiteral("连接 Telegram 超时，请检查监听号代理/网络"));
        }
        QVERIFY(logs.matching(QStringLiteral("session"), QStringLiteral("get_dialogs超时")).isEmpty());
    }

    // The cancel callback runs inside the listing, so an exception thrown from it reaches the
    // manager as if the listing itself had failed.
    void a_locked_session_file_during_listing_reconnects_once() {
        DialogWorld w;
        SessionManager &m = w.f.start();
        ClientPtr first = await_task(m.ensure_workbench_client(ME));
        LogCapture logs;
        bool thrown = false;
        const QList<DialogRow> rows = await_task(m.get_dialogs(ME, 60, [&thrown]() -> bool {
            if (!thrown) {
                // Set before the throw; otherwise the retry would meet the same failure again.
                thrown = true;
                throw AppError(QStringLiteral("database is locked"));
            }
            return false;
        }));
        QCOMPARE(rows.size(), 7);
        QVERIFY(!first->is_connected());
        QVERIFY(m._connected_runtime_client(ME) != first);
        QCOMPARE(logs.matching(QStringLiteral("session"), QStringLiteral("get_dialogs数据库暂忙，重建连接后重试")).size(), 1);
        QVERIFY(logs.matching(QStringLiteral("session"), QStringLiteral("get_dialogs session=")).value(0).message.endsWith(
            QLatin1String(" retry=1")));

        // Any other failure reaches the caller at once.
        QVERIFY_THROWS_EXCEPTION(AppError, await_task(m.get_dialogs(ME, 60, []() -> bool {
                                     // Both failures are AppError, so it is the text that decides
                                     // whether the listing is retried.
                                     throw AppError(QStringLiteral("boom"));
                                 })));
    }

    // The second column holds a nickname, not a real key, because the ids exist only once the test
    // body has built its world. An empty nickname means that no row is expected.
    void typed_search_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("peer_key");
        QTest::newRow("link with trailing slash") << "https://t.me/market_pub/" << "market";
        QTest::newRow("http link") << "http://T.me/market_pub" << "market";
        QTest::newRow("bare host") << "t.me/market_pub" << "market";
        QTest::newRow("at name") << " @market_pub " << "market";
        QTest::newRow("bare name") << "market_pub" << "market";
        QTest::newRow("user") << "@ann_lee" << "ann";
        QTest::newRow("unknown name") << "nobody_here" << "";
        QTest::newRow("hidden peer") << "news_pub" << "";
        // Twenty digits exceed the largest qint64, about 9.2e18, so this cannot be held as an id
        // and must give an empty result.
        QTest::newRow("oversized id") << "99999999999999999999" << "";
        QTest::newRow("empty") << "  " << "";
    }
    void typed_search() {
        QFETCH(QString, query);
        QFETCH(QString, peer_key);
        DialogWorld w;
        w.f.storage.set_dialog_pref(ME, w.news, std::nullopt, std::nullopt, std::nullopt, true);
        SessionManager &m = w.f.start();
        const QList<DialogRow> rows = await_task(m.search_dialog_entities(ME, query));
        if (peer_key.isEmpty()) {
            QVERIFY(rows.isEmpty());
            return;
        }
        QCOMPARE(rows.size(), 1);
        const DialogRow &row = rows.first();
        if (peer_key == QLatin1String("market")) {
            QCOMPARE(row.peer_key, QStringLiteral("Channel:%1").arg(w.market));
            QCOMPARE(row.title, QStringLiteral("Market"));
            QCOMPARE(row.preview, QStringLiteral("@market_pub"));
            QCOMPARE(row.public_link, QStringLiteral("https://t.me/market_pub"));
        } else {
            QCOMPARE(row.peer_key, QStringLiteral("User:%1").arg(w.ann));
            QCOMPARE(row.display_identity, QStringLiteral("@ann_lee"));
        }
        // A search row describes the peer, not the conversation: ann has two unread messages, yet
        // her row says 0 and has no date.
        QCOMPARE(row.unread, 0);
        QVERIFY(!row.date);
        QVERIFY(m.runtime_entry(ME)->entity_cache.contains(row.peer_key));
    }

    void marking_read_one_and_all() {
        DialogWorld w;
        SessionFixture &f = w.f;
        // A note to self with unread state must be scanned only.
        f.sim.message(w.me, PeerKey::user(w.me), QStringLiteral("note"));
        SessionManager &m = f.start();

        // Bob is read on his own first, so the later pass over all dialogs finds him already
        // clear.
        await_task(m.mark_dialog_read(ME, tg::PeerRef(QStringLiteral("User:%1").arg(w.bob))));
        QCOMPARE(f.sim->request_count(QStringLiteral("messages.readHistory"), w.me), 1);
        QList<DialogRow> rows = await_task(m.get_dialogs(ME));
        QCOMPARE(row_of(rows, QStringLiteral("User:%1").arg(w.bob))->unread, 0);

        // Drops bob's request from the record, so the count at the end covers only the pass over
        // all dialogs.
        f.sim->clear_requests();
        f.sim->inject_fault(SimFault::rpc(QStringLiteral("CHANNEL_PRIVATE"), QStringLiteral("channels.readHistory"), w.me));
        QList<int> indexes;
        const MarkAllReadResult result = await_task(m.mark_all_dialogs_read(
            ME,
            [&indexes](int index, int total, const QString &) {
                // Recorded before the throw, so the full run from 1 to 8 shows that a failing
                // progress callback does not stop the pass. The total is the seven dialogs of the
                // world plus the note to self.
                indexes << index;
                if (index == 1)
                    throw AppError(QStringLiteral("display failed"));
                QCOMPARE(total, 8);
            }));
        QCOMPARE(result.scanned, 8);
        // ann, the bot, the team, market and news have unread messages; one channel read failed.
        QCOMPARE(result.cleared + result.failed, 5);
        QCOMPARE(result.failed, 1);
        QCOMPARE(indexes, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8}));
        // Private chats and the basic group use messages.readHistory (ann, the bot and the team),
        // the supergroup and the channel use channels.readHistory (market and news): 3 + 2 = 5.
        // The refused request counts too.
        const int acks = f.sim->request_count(QStringLiteral("messages.readHistory"), w.me) +
                         f.sim->request_count(QStringLiteral("channels.readHistory"), w.me);
        QCOMPARE(acks, 5);
    }

    void the_unread_scan_counts_only_people() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 bot = f.sim.bot(QStringLiteral("B"), QStringLiteral("b_bot"));
        const qint64 group = f.sim.chat(QStringLiteral("G"), {me, bot});
        QList<qint64> people;
        for (int i = 0; i < 6; ++i)
            people << f.sim.user(QStringLiteral("P%1").arg(i));
        // Newest last: the scan meets people in reverse order.
        f.sim.message(bot, PeerKey::user(me), QStringLiteral("bot"));
        f.sim.message(bot, PeerKey::chat(group), QStringLiteral("group"));
        // Even numbers get a second message, so people 0, 2 and 4 have two unread and the others
        // one. The unequal counts let the total show who was included.
        for (int i = 0; i < 6; ++i) {
            f.sim.message(people[i], PeerKey::user(me), QStringLiteral("a"));
            if (i % 2 == 0)
                f.sim.message(people[i], PeerKey::user(me), QStringLiteral("b"));
        }
        // Person 3 now has nothing unread but still takes one of the four places in the scan.
        f.sim->read(me, PeerKey::user(people[3]));
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        ClientPtr client = await_task(m.ensure_workbench_client(ME));

        // Private limit 4 (a limit of 1 is raised to 4); people[4] ignored.
        const PrivateUnreadScan scan = await_task(m._collect_private_unread(client, 1, {people[4], -7}));
        // The scan meets 5, skips 4 without using up a place, then meets 3, 2 and 1 and stops
        // before 0. Person 3 is left out of the list because nothing is unread there.
        QCOMPARE(scan.peer_ids, (QList<qint64>{people[5], people[2], people[1]}));
        QCOMPARE(scan.total, 1 + 0 + 2 + 1);
        QVERIFY(scan.last_message_at.value(people[5]) > 0);
        QVERIFY(!scan.last_message_at.contains(people[3]));
    }

    void the_other_sides_read_position() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 ann = f.sim.user(QStringLiteral("Ann"));
        f.sim.message(ann, PeerKey::user(me), QStringLiteral("hi"));
        const int first = f.sim.message(me, PeerKey::user(ann), QStringLiteral("one"));
        f.sim.message(me, PeerKey::user(ann), QStringLiteral("two"));
        f.sim->read(ann, PeerKey::user(me), 0);
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        ClientPtr client = await_task(m.ensure_workbench_client(ME));
        await_task(m.get_dialogs(ME));
        // `first` is the id of "one", so a larger value means that ann has read "two" as well.
        QVERIFY(await_task(m._peer_read_outbox_max_id(client, tg::PeerRef::user(ann))) > first);
        // A peer without a known dialog gives 0 rather than an error.
        QCOMPARE(await_task(m._peer_read_outbox_max_id(client, tg::PeerRef::user(424242))), 0);
    }
};

QTEST_GUILESS_MAIN(TestAccountDialogs)
#include "test_account_dialogs.moc"
