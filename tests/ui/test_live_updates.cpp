// Live updates over a simulated world: the account's pushed messages, edits, read receipts and
// typing notices reaching the chat store, the dialog rows and the alerts, through a real client.
#include "telegram/sim/sim_state.h"
#include "ui/workbench/chat_context.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/dialog_list_model.h"
#include "ui/workbench/live_event_rows.h"
#include "ui/workbench/live_update_controller.h"

#include "support/coro_harness.h"
#include "support/sim_world_builder.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;
using tg::sim::PeerKey;

namespace {

const QString SESSION = QStringLiteral("acc");

DialogListRow dialog_row(qint64 id, const QString &title, qint64 date_secs, bool is_private = true) {
    DialogListRow r;
    r.peer_id = id;
    r.peer_key = QStringLiteral("User:%1").arg(id);
    r.title = title;
    r.is_private = is_private;
    r.date = QDateTime::fromSecsSinceEpoch(date_secs, QTimeZone::utc());
    return r;
}

DialogPref pref_of(qint64 id, bool muted, bool hidden) {
    DialogPref p;
    p.session_name = SESSION;
    p.peer_id = id;
    p.muted = muted;
    p.hidden = hidden;
    return p;
}

std::shared_ptr<tg::TelegramClient> shared(std::unique_ptr<tg::TelegramClient> client) {
    return std::shared_ptr<tg::TelegramClient>(std::move(client));
}

// One account ("acc", the user 陈晓雨) selected, its client bound, two customers in its list and one
// customer it never talked to.
struct LiveFixture {
    test_support::SimWorldBuilder sim;
    qint64 me = sim.user(QStringLiteral("陈"), QStringLiteral("晓雨"), QStringLiteral("chen_ops"));
    qint64 zhang = sim.user(QStringLiteral("张"), QStringLiteral("伟"), QStringLiteral("zhangwei_88"));
    qint64 olivia = sim.user(QStringLiteral("Olivia"), QStringLiteral("Brown"));
    qint64 stranger = sim.user(QStringLiteral("Mia"), QStringLiteral("Chen"), QStringLiteral("mia_chen_sg"));
    ChatStore store{80};
    ChatContext chat;
    DialogListController dialogs{{}, &store, &chat};
    std::unique_ptr<LiveUpdateController> live;
    std::shared_ptr<tg::TelegramClient> client;
    QList<qint64> alerts;
    int mark_reads = 0;
    QString subtitle;
    qint64 started = 0;

    LiveFixture() {
        LiveUpdateController::Hooks hooks;
        hooks.remember_alert = [this](const DialogPreviewUpdate &update) { alerts.append(update.peer_id); };
        hooks.mark_read = [this](const QString &, const QString &) { ++mark_reads; };
        hooks.show_subtitle = [this](const QString &text) { subtitle = text; };
        live = std::make_unique<LiveUpdateController>(&store, &chat, &dialogs, hooks);
        started = sim.clock()->now_ms() / 1000;
        live->set_alert_started_at(started);
        chat.select_session(SESSION);
        store.mark_prefs_loaded(SESSION);
        const QList<DialogListRow> rows{dialog_row(olivia, QStringLiteral("Olivia Brown"), started - 60),
                                        dialog_row(zhang, QStringLiteral("张伟"), started - 600)};
        store.set_dialogs(SESSION, rows);
        dialogs.show_dialog_rows(rows);
        client = shared(sim.connected_client(me));
        live->_bind_workbench_client_events(SESSION, client);
    }

    void prefs(const QList<DialogPref> &records) { store.merge_loaded_prefs(SESSION, records); }
    // The customer writes to the account; returns the id in the customer's numbering.
    int write(qint64 from, const QString &text) { return sim.message(from, PeerKey::user(me), text); }
    bool wait_seen(int count) {
        return test_support::spin_until([&] { return live->live_messages_seen() >= count; }, 10s);
    }
    std::optional<DialogListRow> row_of(qint64 peer) const {
        for (const DialogListRow &r : store.dialogs(SESSION))
            if (r.peer_id == peer)
                return r;
        return std::nullopt;
    }
};

}  // namespace

class TestLiveUpdates : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void preview_texts_data();
    void preview_texts();
    void event_table_data();
    void event_table();
    void typing_only_from_the_open_peer();
    void read_receipt_survives_a_reload();
    void replaced_client_still_delivers();
    void discarded_client_is_ignored_and_guarded();
    void burst_of_200_is_one_resort_without_reset();
};

void TestLiveUpdates::preview_texts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("preview");
    QTest::newRow("lines joined") << QStringLiteral(" 第一行\n第二行 ") << QString() << QStringLiteral("第一行 第二行");
    QTest::newRow("cut at 60") << QString(70, QChar(u'字')) << QString() << QString(60, QChar(u'字'));
    QTest::newRow("text wins over kind") << QStringLiteral("看图") << QStringLiteral("image") << QStringLiteral("看图");
    QTest::newRow("image") << QString() << QStringLiteral("image") << QStringLiteral("[图片]");
    QTest::newRow("sticker") << QString() << QStringLiteral("sticker") << QStringLiteral("[贴纸]");
    QTest::newRow("gif") << QString() << QStringLiteral("gif") << QStringLiteral("[GIF]");
    QTest::newRow("video") << QString() << QStringLiteral("video") << QStringLiteral("[视频]");
    QTest::newRow("dice") << QString() << QStringLiteral("dice") << QStringLiteral("[动态表情]");
    QTest::newRow("other media") << QString() << QStringLiteral("audio") << QStringLiteral("[媒体消息]");
    QTest::newRow("nothing") << QStringLiteral("  ") << QString() << QString();
}

void TestLiveUpdates::preview_texts() {
    QFETCH(QString, text);
    QFETCH(QString, kind);
    QFETCH(QString, preview);
    QCOMPARE(_message_preview_text(text, kind), preview);
}

// What one pushed message does to the dialog row, the badge, the alert and the read acknowledgement.
void TestLiveUpdates::event_table_data() {
    QTest::addColumn<QString>("setup");  // muted, hidden, open, late_start, or empty
    QTest::addColumn<bool>("edit");      // the customer corrects the message afterwards
    QTest::addColumn<bool>("stranger");  // a customer not in the list writes
    QTest::addColumn<bool>("row_expected");
    QTest::addColumn<int>("unread");
    QTest::addColumn<int>("alerts");
    QTest::addColumn<int>("mark_reads");
    QTest::newRow("incoming private") << QString() << false << false << true << 1 << 1 << 0;
    QTest::newRow("muted: no badge, no alert") << QStringLiteral("muted") << false << false << true << 0 << 0 << 0;
    QTest::newRow("edit never counts") << QString() << true << false << true << 1 << 1 << 0;
    QTest::newRow("before the page started: no alert") << QStringLiteral("late_start") << false << false << true << 1
                                                       << 0 << 0;
    QTest::newRow("open dialog: read at once") << QStringLiteral("open") << false << false << true << 0 << 0 << 1;
    QTest::newRow("unknown peer: new row") << QString() << false << true << true << 1 << 1 << 0;
    QTest::newRow("deleted (hidden) peer: never back") << QStringLiteral("hidden") << false << true << false << 0 << 0
                                                       << 0;
}

void TestLiveUpdates::event_table() {
    QFETCH(QString, setup);
    QFETCH(bool, edit);
    QFETCH(bool, stranger);
    QFETCH(bool, row_expected);
    QFETCH(int, unread);
    QFETCH(int, alerts);
    QFETCH(int, mark_reads);
    LiveFixture f;
    const qint64 writer = stranger ? f.stranger : f.zhang;
    if (setup == QLatin1String("muted"))
        f.prefs({pref_of(writer, true, false)});
    if (setup == QLatin1String("hidden"))
        f.prefs({pref_of(writer, false, true)});
    if (setup == QLatin1String("late_start"))
        f.live->set_alert_started_at(f.started + 3600);
    if (setup == QLatin1String("open"))
        f.chat.open_dialog(*f.row_of(writer));

    const int id = f.write(writer, QStringLiteral("在吗？针织衫追加 200 件"));
    QVERIFY(f.wait_seen(1));
    if (edit) {
        f.sim->mutate([&](tg::sim::SimState &s) {
            s.edit(writer, PeerKey::user(f.me), id, QStringLiteral("更正：追加 300 件"), {});
        });
        QVERIFY(f.wait_seen(2));
    }
    f.live->flush_resorts();
    const std::optional<DialogListRow> row = f.row_of(writer);
    QCOMPARE(row.has_value(), row_expected);
    if (row) {
        QCOMPARE(row->unread, unread);
        QCOMPARE(row->preview, edit ? QStringLiteral("更正：追加 300 件") : QStringLiteral("在吗？针织衫追加 200 件"));
        // The newest message puts its dialog first.
        QCOMPARE(f.store.dialogs(SESSION).first().peer_id, writer);
        QCOMPARE(f.dialogs.dialog_rows().first().peer_id, writer);
        if (stranger)
            QCOMPARE(row->title, QStringLiteral("Mia Chen"));
    }
    QCOMPARE(f.alerts.size(), alerts);
    // The acknowledgement follows about 220 ms later, once.
    test_support::spin_until([&] { return f.mark_reads >= mark_reads && mark_reads > 0; }, 3s);
    test_support::spin_for(400ms);
    QCOMPARE(f.mark_reads, mark_reads);
}

void TestLiveUpdates::typing_only_from_the_open_peer() {
    LiveFixture f;
    f.chat.open_dialog(*f.row_of(f.zhang));
    f.sim->typing(f.olivia, PeerKey::user(f.me));
    test_support::spin_for(300ms);
    QCOMPARE(f.subtitle, QString());
    f.sim->typing(f.zhang, PeerKey::user(f.me));
    QVERIFY(test_support::spin_until([&] { return !f.subtitle.isEmpty(); }, 5s));
    QCOMPARE(f.subtitle, LiveUpdateController::TYPING_TEXT);
}

// A receipt up to an id marks every kept outgoing row up to it read, and a reload of the history
// that reports them unread (a page fetched without read state) keeps them read.
void TestLiveUpdates::read_receipt_survives_a_reload() {
    LiveFixture f;
    f.chat.open_dialog(*f.row_of(f.zhang));
    QList<MessageRow> rows;
    for (int i = 0; i < 3; ++i) {
        MessageRow row;
        row.id = f.sim.message(f.me, PeerKey::user(f.zhang), QStringLiteral("报价 %1").arg(i));
        row.out = true;
        rows.append(row);
    }
    f.store.set_history(SESSION, f.zhang, rows);
    QVERIFY(f.wait_seen(3));  // the account's own messages come back as live rows
    const int last = rows.last().id;
    f.sim->read(f.zhang, PeerKey::user(f.me), rows.at(1).id);
    QVERIFY(test_support::spin_until([&] { return f.store.confirmed_read_max(SESSION, f.zhang) > 0; }, 5s));
    QList<MessageRow> kept = f.store.history(SESSION, f.zhang);
    QCOMPARE(kept.size(), 3);
    QVERIFY(kept.at(0).peer_read);
    QVERIFY(kept.at(1).peer_read);
    QVERIFY(!kept.at(2).peer_read);

    // The reload: the same rows, all unread, replacing the store's.
    f.store.drop_dialogs(SESSION);  // the list's caches are not the histories: the marks stay
    QList<MessageRow> fresh = rows;
    for (MessageRow &row : fresh)
        row.peer_read = false;
    f.store.set_history(SESSION, f.zhang, {});
    const QList<MessageRow> reloaded = f.store.store_loaded_history(SESSION, f.zhang, fresh);
    QVERIFY(reloaded.at(0).peer_read);
    QVERIFY(reloaded.at(1).peer_read);
    QVERIFY(!reloaded.at(2).peer_read);
    QCOMPARE(reloaded.last().id, last);
}

// Clients of the account built always in the same memory, as the allocator may well place a new
// client where a freed one lived.
struct ReusedClientSlot {
    alignas(tg::TelegramClient) unsigned char bytes[sizeof(tg::TelegramClient)];
    std::shared_ptr<tg::TelegramClient> connected(test_support::SimWorldBuilder &sim, qint64 account) {
        auto *client = new (bytes) tg::TelegramClient(sim.settings(account));
        std::shared_ptr<tg::TelegramClient> made(client, [](tg::TelegramClient *c) { c->~TelegramClient(); });
        test_support::await_task(made->connect());
        return made;
    }
};

// A client discarded and freed, then a new one for the account at the same address: it is bound
// again and its messages arrive (an identity by address would take it for the old one).
void TestLiveUpdates::replaced_client_still_delivers() {
    auto slot = std::make_unique<ReusedClientSlot>();  // outlives the fixture's client
    LiveFixture f;
    test_support::await_task(f.client->disconnect());
    f.client = slot->connected(f.sim, f.me);
    QVERIFY(f.live->_bind_workbench_client_events(SESSION, f.client));
    f.write(f.zhang, QStringLiteral("第一条"));
    QVERIFY(f.wait_seen(1));
    const void *old_address = f.client.get();
    test_support::await_task(f.client->disconnect());
    f.client.reset();
    f.client = slot->connected(f.sim, f.me);
    QCOMPARE(static_cast<const void *>(f.client.get()), old_address);
    QVERIFY(f.live->_bind_workbench_client_events(SESSION, f.client));
    QVERIFY(!f.live->_bind_workbench_client_events(SESSION, f.client));  // once per client object
    f.write(f.zhang, QStringLiteral("第二条"));
    QVERIFY(f.wait_seen(2));
    f.live->flush_resorts();
    QCOMPARE(f.row_of(f.zhang)->preview, QStringLiteral("第二条"));
    QCOMPARE(f.row_of(f.zhang)->unread, 2);
    test_support::await_task(f.client->disconnect());
    f.client.reset();
}

// Two clients of one account connected at once (the old one not yet let go): only the bound one
// counts; and a controller gone before its clients leaves handlers that do nothing.
void TestLiveUpdates::discarded_client_is_ignored_and_guarded() {
    LiveFixture f;
    std::shared_ptr<tg::TelegramClient> second = shared(f.sim.connected_client(f.me));
    QVERIFY(f.live->_bind_workbench_client_events(SESSION, second));
    f.write(f.zhang, QStringLiteral("只算一次"));
    QVERIFY(f.wait_seen(1));
    test_support::spin_for(300ms);
    QCOMPARE(f.live->live_messages_seen(), 1);
    f.live->flush_resorts();
    QCOMPARE(f.row_of(f.zhang)->unread, 1);

    f.live.reset();
    f.write(f.zhang, QStringLiteral("控制器已不在"));
    test_support::spin_for(300ms);  // both clients deliver into guarded handlers: no crash
    QCOMPARE(f.row_of(f.zhang)->unread, 1);
}

// 200 messages from three customers taken in one go: one re-sort for the account, run by the timer,
// and the list model moves rows instead of resetting.
void TestLiveUpdates::burst_of_200_is_one_resort_without_reset() {
    LiveFixture f;
    QList<tg::TelegramEvent> events;
    f.client->add_event_callback(tg::EventKind::NewMessage,
                                 [&events](const tg::TelegramEvent &event) { events.append(event); });
    // The stranger first, so the burst itself only moves known rows.
    f.write(f.stranger, QStringLiteral("hello"));
    QVERIFY(f.wait_seen(1));
    f.live->flush_resorts();
    events.clear();
    const QList<qint64> writers{f.zhang, f.olivia, f.stranger};
    QHash<qint64, int> sent;
    for (int i = 0; i < 200; ++i) {
        const qint64 writer = writers.at(i % 3 == 0 ? 0 : (i % 7 == 0 ? 2 : 1));
        sent[writer] += 1;
        f.sim.message(writer, PeerKey::user(f.me), QStringLiteral("消息 %1").arg(i));
    }
    QVERIFY(test_support::spin_until([&] { return f.live->live_messages_seen() >= 201; }, 20s));
    QCOMPARE(events.size(), 200);
    QVERIFY(f.live->pending_resorts() <= 1);

    // The same events once more, handed over without returning to the event loop: nothing is
    // re-sorted or repainted until the one coalesced run.
    f.live->flush_resorts();
    QSignalSpy filtered(&f.dialogs, &DialogListController::dialogs_filtered);
    QSignalSpy resets(f.dialogs.model(), &QAbstractItemModel::modelReset);
    for (const tg::TelegramEvent &event : events)
        f.live->_on_workbench_new_message(SESSION, event);
    QCOMPARE(filtered.count(), 0);
    QCOMPARE(f.live->pending_resorts(), 1);
    QVERIFY(test_support::spin_until([&] { return f.live->pending_resorts() == 0; }, 5s));
    QCOMPARE(filtered.count(), 1);
    QCOMPARE(resets.count(), 0);

    // Badges: every message counted twice (the pushes, then the replay), the stranger's hello once.
    for (qint64 writer : writers)
        QCOMPARE(f.row_of(writer)->unread, sent.value(writer) * 2 + (writer == f.stranger ? 1 : 0));
    // Order: the last message's writer first, then by time.
    const QList<DialogListRow> shown = f.dialogs.model()->rows();
    QCOMPARE(shown.size(), 3);
    for (int i = 1; i < shown.size(); ++i)
        QVERIFY(shown.at(i - 1).date >= shown.at(i).date);
    QCOMPARE(shown.first().preview, QStringLiteral("消息 199"));
}

QTEST_MAIN(TestLiveUpdates)
#include "test_live_updates.moc"
