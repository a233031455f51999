// The listener service on its real thread, over the simulated network: lifecycle, group scan,
// backfill, reconnection and the store flow of captures.
#include "accounts/session_fixture.h"
#include "listener/listener_service.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"
#include "telegram/peer_id.h"

#include <QSignalSpy>
#include <QtTest>

using namespace test_support;
using namespace std::chrono_literals;
using tg::sim::PeerKey;

namespace {

const QString LISTENER = QStringLiteral("listener_main");

// Two connection attempts started one right after the other, the second replacing the first's client.
QCoro::Task<QList<bool>> connect_twice(ListenerService *service) {
    QCoro::Task<Outcome> first = service->_connect_and_prepare(true, QStringLiteral("first"));
    QCoro::Task<Outcome> second = service->_connect_and_prepare(true, QStringLiteral("second"));
    const Outcome a = co_await std::move(first);
    const Outcome b = co_await std::move(second);
    QList<bool> results;
    results << a.ok << b.ok;
    co_return results;
}

qint64 marked_channel(qint64 id) {
    return -(tg::CHANNEL_ID_OFFSET + id);
}

// A listener account in a supergroup and a basic group with a posting bot, a broadcast channel the
// bot posts in, a human member, and customers to post about.
struct ListenerWorld {
    SessionFixture fx;
    qint64 listener = 0;
    qint64 bot = 0;
    qint64 human = 0;
    qint64 alice = 0;
    qint64 bob = 0;
    qint64 supergroup = 0;
    qint64 basic = 0;
    qint64 broadcast = 0;
    std::shared_ptr<tg::ManualClock> clock = std::make_shared<tg::ManualClock>();
    std::unique_ptr<ListenerService> service;
    QList<QVariantMap> statuses;
    QList<QVariantMap> captures;
    QObject receiver;  // lives on the test thread: the signals arrive queued

    explicit ListenerWorld(bool credentials = true, bool signed_in = true) : fx(credentials) {
        listener = fx.sim.user(QStringLiteral("监听"), QStringLiteral("一号"));
        bot = fx.sim.bot(QStringLiteral("Lead Radar"), QStringLiteral("lead_radar_bot"));
        human = fx.sim.user(QStringLiteral("Hugo"), {}, QStringLiteral("hugo_h1"));
        alice = fx.sim.user(QStringLiteral("Alice"), QStringLiteral("Wong"), QStringLiteral("alice_01"));
        bob = fx.sim.user(QStringLiteral("Bob"), {}, QString());
        supergroup = fx.sim.supergroup(QStringLiteral("Leads"), {bot, listener, human});
        basic = fx.sim.chat(QStringLiteral("Basic leads"), {bot, listener});
        broadcast = fx.sim.channel(QStringLiteral("News"), {bot, listener});
        if (signed_in)
            fx.signed_in_session(listener, LISTENER, QStringLiteral("listener"));
        else
            fx.sim.settings(0, QDir(listener_sessions_dir()).filePath(LISTENER));
        fx.start();
        ListenerConfig config;
        config.listener_session = LISTENER;
        fx.storage.save_listener_config(config);
        clock->set_auto_advance(false);
        service = std::make_unique<ListenerService>(fx.storage, *fx.manager, nullptr, clock);
        QObject::connect(service.get(), &ListenerService::status_changed, &receiver,
                         [this](const QVariantMap &payload) { statuses.append(payload); });
        QObject::connect(service.get(), &ListenerService::message_captured, &receiver,
                         [this](const QVariantMap &payload) { captures.append(payload); });
    }
    ~ListenerWorld() { service.reset(); }

    // A bot post about a customer with a private-chat button (a URL to the username when there is
    // one, else a callback with the id); its id as the listener sees it.
    int lead(const PeerKey &to, qint64 customer, const QString &username, qint64 from = 0) {
        tg::sim::SimContent content;
        content.text = QStringLiteral("🔔 拦截触发\n客户：顾客 %1\n内容：询价")
                           .arg(username.isEmpty() ? QString() : QLatin1Char('@') + username);
        const TlObject button =
            username.isEmpty()
                ? TlObject("keyboardButtonCallback",
                           {{"text", QStringLiteral("私聊客户")},
                            {"data", QByteArray("user:") + QByteArray::number(customer)}})
                : TlObject("keyboardButtonUrl", {{"text", QStringLiteral("私聊客户")},
                                                 {"url", QStringLiteral("https://t.me/") + username}});
        content.reply_markup =
            TlObject("replyInlineMarkup",
                     {{"rows", TlVector{TlObject("keyboardButtonRow", {{"buttons", TlVector{button}}})}}});
        return fx.sim->post(from ? from : bot, to, content).id_for(listener);
    }
    // A bot post whose one button has the given label and leads to `address` (a URL, or callback
    // data when it does not start with "http").
    int post_with_button(const PeerKey &to, const QString &text, const QString &label, const QString &address) {
        tg::sim::SimContent content;
        content.text = text;
        const TlObject button =
            address.startsWith(QLatin1String("http"))
                ? TlObject("keyboardButtonUrl", {{"text", label}, {"url", address}})
                : TlObject("keyboardButtonCallback", {{"text", label}, {"data", address.toUtf8()}});
        content.reply_markup =
            TlObject("replyInlineMarkup",
                     {{"rows", TlVector{TlObject("keyboardButtonRow", {{"buttons", TlVector{button}}})}}});
        return fx.sim->post(bot, to, content).id_for(listener);
    }
    int plain(const PeerKey &to, const QString &text, qint64 from = 0) {
        tg::sim::SimContent content;
        content.text = text;
        return fx.sim->post(from ? from : bot, to, content).id_for(listener);
    }

    Outcome start() { return await_task(service->start(), 30s); }
    void stop() { await_task(service->stop(), 30s); }

    bool has_status(const QString &message) const {
        for (const QVariantMap &status : statuses)
            if (status.value(QStringLiteral("message")).toString() == message)
                return true;
        return false;
    }
    int captured_rows() { return fx.storage.get_captured_messages(1000).size(); }
    ListenerConfig stored_config() { return fx.storage.get_listener_config().value_or(ListenerConfig()); }
};

}  // namespace

class TestListenerService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void start_refusals_data() {
        QTest::addColumn<bool>("credentials");
        QTest::addColumn<bool>("signed_in");
        QTest::addColumn<QString>("session");
        QTest::addColumn<QString>("message");
        QTest::newRow("no listener account") << true << true << "  "
                                             << "请先选择监听账号";
        QTest::newRow("session not signed in") << true << false << LISTENER << "监听账号未授权";
        QTest::newRow("no API credentials")
            << false << true << LISTENER << "监听连接失败：请先填写 API_ID / API_HASH";
    }

    void start_refusals() {
        QFETCH(bool, credentials);
        QFETCH(bool, signed_in);
        QFETCH(QString, session);
        QFETCH(QString, message);
        ListenerWorld w(credentials, signed_in);
        ListenerConfig config;
        config.listener_session = session;
        w.fx.storage.save_listener_config(config);
        const Outcome outcome = w.start();
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.message, message);
        QVERIFY(!w.service->running());
        QVERIFY(!w.stored_config().enabled);
        QVERIFY(!w.fx.manager->is_listener_session_active(LISTENER));
        QVERIFY(w.service->watched_chat_ids().isEmpty());
    }

    // Start, start again, stop and shutdown; the flag in the database follows without overwriting
    // what the operator saved meanwhile.
    void lifecycle() {
        ListenerWorld w;
        const Outcome started = w.start();
        QVERIFY2(started.ok, qPrintable(started.message));
        QCOMPARE(started.message, QStringLiteral("监听已启动"));
        QVERIFY(w.service->running());
        QVERIFY(w.stored_config().enabled);
        QVERIFY(w.fx.manager->is_listener_session_active(LISTENER));
        QVERIFY(spin_until([&] { return w.has_status(QStringLiteral("监听已启动")); }));

        const Outcome again = w.start();
        QVERIFY(again.ok);
        QCOMPARE(again.message, QStringLiteral("监听已经启动"));

        // The operator saves the tab while the listener runs.
        ListenerConfig edited = w.stored_config();
        edited.source_group_link = QStringLiteral("https://t.me/+edited");
        edited.auto_join_source_for_user_id = true;
        w.fx.storage.save_listener_config(edited);

        w.stop();
        QVERIFY(!w.service->running());
        const ListenerConfig stored = w.stored_config();
        QVERIFY(!stored.enabled);
        QCOMPARE(stored.source_group_link, QStringLiteral("https://t.me/+edited"));
        QVERIFY(stored.auto_join_source_for_user_id);
        QVERIFY(!w.fx.manager->is_listener_session_active(LISTENER));
        QVERIFY(spin_until([&] { return w.has_status(QStringLiteral("监听已停止")); }));
        QCOMPARE(w.service->last_status().value(QStringLiteral("state")).toString(),
                 QStringLiteral("stopped"));

        await_task(w.service->shutdown(), 30s);
        try {
            w.start();
            QFAIL("the listener started after its loop ended");
        } catch (const AppError &error) {
            QCOMPARE(error.text(), QStringLiteral("监听线程未就绪"));
        }
    }

    void shutdown_when_never_started() {
        ListenerWorld w;
        ListenerConfig config = w.stored_config();
        config.enabled = true;
        w.fx.storage.save_listener_config(config);
        await_task(w.service->shutdown(), 30s);
        QVERIFY(!w.stored_config().enabled);
        QVERIFY(spin_until([&] { return w.has_status(QStringLiteral("监听已停止")); }));
    }

    // Groups only: the broadcast channel and private chats are never watched; the smallest marked id
    // becomes the target chat.
    void group_scan() {
        ListenerWorld w;
        w.plain(PeerKey::user(w.listener), QStringLiteral("hi"), w.human);
        w.plain(PeerKey::channel(w.broadcast), QStringLiteral("news"));
        QVERIFY(w.start().ok);
        const QList<qint64> expected{marked_channel(w.supergroup), -w.basic};
        QCOMPARE(w.service->watched_chat_ids(), expected);
        QCOMPARE(w.service->last_status().value(QStringLiteral("chat_id")).toLongLong(),
                 marked_channel(w.supergroup));
    }

    // The first start (nothing captured yet) reads the newest posts of every group, the per-cycle limit
    // divided among them; only a bot's posts with a private-chat button in a group are stored.
    void first_start_reads_recent_posts_data() {
        QTest::addColumn<int>("extra_groups");
        QTest::addColumn<int>("per_group");
        QTest::newRow("three groups") << 1 << 16;
        QTest::newRow("ten groups") << 8 << 8;
    }

    void first_start_reads_recent_posts() {
        QFETCH(int, extra_groups);
        QFETCH(int, per_group);
        ListenerWorld w;
        QList<PeerKey> groups{PeerKey::channel(w.supergroup), PeerKey::chat(w.basic)};
        for (int i = 0; i < extra_groups; ++i)
            groups.append(
                PeerKey::channel(w.fx.sim.supergroup(QStringLiteral("G%1").arg(i), {w.bot, w.listener})));
        for (const PeerKey &group : groups)
            for (int i = 0; i < 20; ++i)
                w.lead(group, w.alice, QStringLiteral("alice_01"));
        // Never stored: a human's post, a bot post without a review button, a broadcast post and a
        // bot's private message, each with the same private-chat button.
        w.lead(PeerKey::channel(w.supergroup), w.alice, QStringLiteral("alice_01"), w.human);
        w.plain(PeerKey::chat(w.basic), QStringLiteral("没有按钮的机器人消息"));
        w.lead(PeerKey::channel(w.broadcast), w.alice, QStringLiteral("alice_01"));
        w.lead(PeerKey::user(w.listener), w.alice, QStringLiteral("alice_01"));

        QVERIFY(w.start().ok);
        // Only the newest posts of each group were read; the humans' and the no-button posts are the
        // newest of their groups and take a place of the window.
        const int expected = groups.size() * per_group - 2;
        QCOMPARE(w.captured_rows(), expected);
        QCOMPARE(w.service->last_status().value(QStringLiteral("last_backfill_count")).toInt(), expected);
        for (const CapturedMessage &row : w.fx.storage.get_captured_messages(1000)) {
            QVERIFY(row.chat_id != QString::number(marked_channel(w.broadcast)));
            QVERIFY(row.chat_id != QString::number(w.listener));
            QCOMPARE(row.sender_id, QString::number(w.bot));
        }
        for (const tg::sim::SimRequestRecord &request : w.fx.sim->requests())
            if (request.method == QLatin1String("messages.getHistory") && request.account == w.listener)
                QCOMPARE(request.request.get_int("limit"), per_group);
    }

    // After the listener was away, each group is read from its last captured id upward, oldest first,
    // page after page until caught up: bot posts past the first 200 of the backlog are not lost.
    void backfill_after_an_outage_pages_until_caught_up() {
        ListenerWorld w;
        const PeerKey group = PeerKey::channel(w.supergroup);
        const int first = w.lead(group, w.alice, QStringLiteral("alice_01"));
        QVERIFY(w.start().ok);
        QCOMPARE(w.captured_rows(), 1);
        w.stop();

        QList<int> bot_posts;
        for (int i = 1; i <= 250; ++i) {
            if (i == 5 || i == 201 || i == 250)
                bot_posts.append(w.lead(group, w.bob, QString()));
            else
                w.plain(group, QStringLiteral("闲聊 %1").arg(i), w.human);
        }
        w.fx.sim->clear_requests();
        QVERIFY(w.start().ok);
        QCOMPARE(w.captured_rows(), 4);
        for (const int id : bot_posts)
            QVERIFY(w.fx.storage.get_captured_message(QString::number(marked_channel(w.supergroup)), id)
                        .has_value());
        QCOMPARE(w.service->last_status().value(QStringLiteral("last_backfill_count")).toInt(), 3);
        QList<int> min_ids;
        for (const tg::sim::SimRequestRecord &request : w.fx.sim->requests()) {
            if (request.method != QLatin1String("messages.getHistory") || request.account != w.listener)
                continue;
            const TlObject peer = request.request.get_object("peer");
            if (peer.is("inputPeerChannel") && peer.get_long("channel_id") == w.supergroup)
                min_ids.append(request.request.get_int("min_id"));
        }
        // Read from the last captured id upward, never from the newest end.
        QCOMPARE(min_ids.value(0), first);
        QVERIFY(std::is_sorted(min_ids.begin(), min_ids.end()));
    }

    // Live captures: a new post becomes a review item and is announced once; a user-id target waits
    // for the switch; the stored mark is never lowered; the rescan revives what has no item.
    void store_flow() {
        ListenerWorld w;
        QVERIFY(w.start().ok);
        const QString chat = QString::number(marked_channel(w.supergroup));

        const int lead_id = w.lead(PeerKey::channel(w.supergroup), w.alice, QStringLiteral("alice_01"));
        QVERIFY(spin_until([&] { return w.captures.size() == 1; }));
        const QVariantMap payload = w.captures.first();
        QCOMPARE(payload.value(QStringLiteral("chat_id")).toString(), chat);
        QCOMPARE(payload.value(QStringLiteral("message_id")).toLongLong(), qint64(lead_id));
        QCOMPARE(payload.value(QStringLiteral("sender_name")).toString(), QStringLiteral("Lead Radar"));
        QCOMPARE(payload.value(QStringLiteral("sender_is_bot")).toBool(), true);
        QCOMPARE(payload.value(QStringLiteral("review_customer_name")).toString(), QStringLiteral("顾客"));
        const QVariantList items = payload.value(QStringLiteral("review_items")).toList();
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.first().toMap().value(QStringLiteral("username")).toString(),
                 QStringLiteral("@alice_01"));
        QVERIFY(spin_until([&] { return w.has_status(QStringLiteral("检测到 1 个待审核目标")); }));
        QCOMPARE(w.fx.storage.get_review_items().size(), 1);

        // A user-id target with the switch off: stored and announced, no review item.
        const int id_lead = w.lead(PeerKey::channel(w.supergroup), w.bob, QString());
        QVERIFY(spin_until([&] { return w.captures.size() == 2; }));
        QVERIFY(w.captures.last().value(QStringLiteral("review_items")).toList().isEmpty());
        QVERIFY(spin_until([&] { return w.has_status(QStringLiteral("已监听消息 #%1").arg(id_lead)); }));
        QCOMPARE(w.fx.storage.get_review_items().size(), 1);

        // The stored mark is above every id: a capture does not lower it.
        ListenerConfig high = w.stored_config();
        high.last_message_id = 1000000;
        w.fx.storage.save_listener_config(high);
        w.lead(PeerKey::chat(w.basic), w.alice, QStringLiteral("alice_01"));
        QVERIFY(spin_until([&] { return w.captures.size() == 3; }));
        QCOMPARE(w.stored_config().last_message_id, qint64(1000000));
        QVERIFY(spin_until([&] { return w.service->current_config()->last_message_id == 1000000; }));

        // The operator switches user-id targets on and asks for a rescan: the earlier capture gets its
        // item; the one that already has an item gets no second.
        ListenerConfig with_ids = w.stored_config();
        with_ids.auto_join_source_for_user_id = true;
        w.fx.storage.save_listener_config(with_ids);
        await_task(w.service->rescan_recent_review_targets(), 30s);
        QVERIFY(w.fx.storage.has_review_item_for_source(chat, id_lead, QStringLiteral("User:%1").arg(w.bob)));
        QVERIFY(w.fx.storage.has_review_item_for_source(chat, lead_id, QStringLiteral("@alice_01")));
        QCOMPARE(w.fx.storage.get_review_items().size(), 2);
        QCOMPARE(w.captured_rows(), 3);
    }

    // Two posts about two customers under the same one-word English button label: two items, each
    // for the customer its button leads to, never one item for "@Contact".
    void an_english_button_label_is_never_the_customer_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("by_link");
        QTest::newRow("Contact, links") << "Contact" << true;
        QTest::newRow("Message, links") << "Message" << true;
        QTest::newRow("Dialog, callback ids") << "Dialog" << false;
        QTest::newRow("Private, callback ids") << "Private" << false;
        QTest::newRow("Chat privately, links") << "Chat privately" << true;
    }
    void an_english_button_label_is_never_the_customer() {
        QFETCH(QString, label);
        QFETCH(bool, by_link);
        ListenerWorld w;
        ListenerConfig config = w.stored_config();
        config.auto_join_source_for_user_id = true;
        w.fx.storage.save_listener_config(config);
        const qint64 carol = w.fx.sim.user(QStringLiteral("Carol"), {}, QStringLiteral("carol_22"));
        QVERIFY(w.start().ok);
        const PeerKey group = PeerKey::channel(w.supergroup);
        QStringList expected;
        for (const auto &[customer, username] :
             {std::pair{w.alice, QStringLiteral("alice_01")}, std::pair{carol, QStringLiteral("carol_22")}}) {
            const QString address = by_link ? QStringLiteral("https://t.me/") + username
                                            : QStringLiteral("user:%1").arg(customer);
            w.post_with_button(group, QStringLiteral("New lead: 2,000 paper bags"), label, address);
            expected << (by_link ? QLatin1Char('@') + username : QStringLiteral("User:%1").arg(customer));
        }
        QVERIFY(spin_until([&] { return w.captures.size() == 2; }));
        QStringList targets;
        for (const ReviewItem &item : w.fx.storage.get_review_items())
            targets << item.username;
        targets.sort();
        expected.sort();
        QCOMPARE(targets, expected);
    }

    // A stop while a start hangs in its backfill (every history request of the listener stalls):
    // the stop cancels the start instead of waiting for it, and the listener ends stopped.
    void a_stop_cancels_a_hanging_start() {
        ListenerWorld w;
        w.lead(PeerKey::channel(w.supergroup), w.alice, QStringLiteral("alice_01"));
        w.fx.sim->inject_fault(
            tg::sim::SimFault::timeout(QStringLiteral("messages.getHistory"), w.listener, false));
        auto started = std::make_shared<TaskOutcome<Outcome>>();
        auto driver = test_support::detail::drive<Outcome>(w.service->start(), started);
        QVERIFY(spin_until(
            [&] { return w.fx.sim->request_count(QStringLiteral("messages.getHistory"), w.listener) > 0; }));
        // Far below the client's own request time-out and retries: only a cancelled start ends this soon.
        await_task(w.service->stop(), 5s);
        QVERIFY(spin_until([&] { return started->finished; }, 5s));
        QVERIFY(!started->error);
        QVERIFY(!started->value->ok);
        QCOMPARE(started->value->message, QStringLiteral("监听已停止"));
        QVERIFY(!w.service->running());
        QVERIFY(!w.stored_config().enabled);
        QVERIFY(!w.fx.manager->is_listener_session_active(LISTENER));
        QVERIFY(spin_until([&] { return w.has_status(QStringLiteral("监听已停止")); }));
        // A start queued behind a stop does not run after it; a later one does.
        w.fx.sim->clear_faults();
        QVERIFY(w.start().ok);
    }

    // Two connection attempts overlap (a reconnection and a rescan): the one replaced fails, and
    // in failing lets go of its own client only, never of the one that replaced it.
    void a_failed_attempt_leaves_the_newer_client_alone() {
        ListenerWorld w;
        QVERIFY(w.start().ok);
        ListenerService *service = w.service.get();
        const QList<bool> results =
            await_task(service->run_on_listener_thread([service] { return connect_twice(service); }), 30s);
        QCOMPARE(results.value(1), true);
        // The listener is left connected and watching, and a new post is captured.
        QVERIFY(!w.service->watched_chat_ids().isEmpty());
        QVERIFY(w.fx.manager->is_listener_session_active(LISTENER));
        w.lead(PeerKey::channel(w.supergroup), w.alice, QStringLiteral("alice_01"));
        QVERIFY(spin_until([&] { return w.captures.size() == 1; }));
    }

    // The target-bot test tolerates a sender it cannot fetch: the post is then not the bot's.
    void unknown_sender_is_not_a_target_bot() {
        ListenerWorld w;
        // The bot and the human have written in the group before, so the listener knows them.
        w.plain(PeerKey::channel(w.supergroup), QStringLiteral("早上好"));
        w.plain(PeerKey::channel(w.supergroup), QStringLiteral("你好"), w.human);
        QVERIFY(w.start().ok);
        ListenerService *service = w.service.get();
        const qint64 supergroup = w.supergroup;
        auto check = [service, supergroup](qint64 sender) {
            ListenerService::MessageContext context;
            context.message = TlObject(
                "message",
                {{"id", 77},
                 {"peer_id", TlObject("peerChannel", {{"channel_id", supergroup}})},
                 {"from_id", TlObject("peerUser", {{"user_id", sender}})},
                 {"date", 1767225600},
                 {"message", QStringLiteral("客户：@alice_01")},
                 {"reply_markup",
                  TlObject("replyInlineMarkup",
                           {{"rows", TlVector{TlObject(
                                         "keyboardButtonRow",
                                         {{"buttons",
                                           TlVector{TlObject(
                                               "keyboardButtonUrl",
                                               {{"text", QStringLiteral("私聊")},
                                                {"url", QStringLiteral("https://t.me/alice_01")}})}}})}}})}});
            return service->_is_target_bot_message(context);
        };
        QVERIFY(await_task(service->run_on_listener_thread([check, bot = w.bot] { return check(bot); })));
        QVERIFY(!await_task(service->run_on_listener_thread([check] { return check(990000001LL); })));
        QVERIFY(
            !await_task(service->run_on_listener_thread([check, human = w.human] { return check(human); })));
    }

    // Consecutive heartbeat failures wait 2, 4, 6 … 20 s before reconnecting (time of the listener's
    // own clock); a reconnected listener captures each new post once.
    void reconnect_back_off() {
        ListenerWorld w;
        test_support::LogCapture logs;
        QVERIFY(w.start().ok);
        QVERIFY(spin_until([&] { return w.has_status(QStringLiteral("监听正常")); }));
        QVERIFY(spin_until([&] { return w.clock->sleeper_count() == 1; }));
        w.fx.sim->inject_fault(tg::sim::SimFault::rpc(QStringLiteral("PEER_ID_INVALID"),
                                                      QStringLiteral("users.getUsers"), w.listener, false));
        QList<int> delays;
        for (int failure = 1; failure <= 11; ++failure) {
            const int reconnected_before =
                logs.matching(QStringLiteral("listener"), QStringLiteral("监听重连成功")).size();
            w.clock->advance(5s);  // the heartbeat interval: the next heartbeat fails
            QVERIFY(spin_until([&] {
                return logs.matching(QStringLiteral("listener"), QStringLiteral("准备重连监听客户端"))
                               .size() == failure &&
                       w.clock->sleeper_count() == 1;
            }));
            // The record's message carries the details after the text and a blank.
            const QString details =
                logs.matching(QStringLiteral("listener"), QStringLiteral("准备重连监听客户端"))
                    .last()
                    .message.section(QLatin1Char(' '), 1);
            const QString prefix = QStringLiteral("第%1次，").arg(failure);
            QVERIFY2(details.startsWith(prefix), qPrintable(details));
            const int delay = details.mid(prefix.size()).section(QLatin1Char('s'), 0, 0).toInt();
            delays.append(delay);
            // One second short of the back-off nothing happens yet.
            w.clock->advance(std::chrono::seconds(delay - 1));
            spin_for(20ms);
            QCOMPARE(logs.matching(QStringLiteral("listener"), QStringLiteral("监听重连成功")).size(),
                     reconnected_before);
            w.clock->advance(1s);
            QVERIFY(spin_until([&] {
                return logs.matching(QStringLiteral("listener"), QStringLiteral("监听重连成功")).size() ==
                           reconnected_before + 1 &&
                       w.clock->sleeper_count() == 1;
            }));
        }
        QCOMPARE(delays, QList<int>({2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20}));
        QVERIFY(w.has_status(QStringLiteral("监听已重连")));
        QCOMPARE(w.service->last_status().value(QStringLiteral("reconnect_count")).toInt(), 11);

        // Healthy again: one new post, one capture and one announcement.
        w.fx.sim->clear_faults();
        w.clock->advance(5s);
        QVERIFY(spin_until(
            [&] { return w.service->last_status().value(QStringLiteral("failure_count")).toInt() == 0; }));
        w.lead(PeerKey::channel(w.supergroup), w.alice, QStringLiteral("alice_01"));
        QVERIFY(spin_until([&] { return w.captures.size() == 1; }));
        spin_for(100ms);
        QCOMPARE(w.captures.size(), 1);
        QCOMPARE(w.captured_rows(), 1);
    }

    // The GUI thread replaces the configuration and the operator saves the tab while captures run.
    void configuration_changes_during_captures() {
        ListenerWorld w;
        QVERIFY(w.start().ok);
        for (int i = 0; i < 20; ++i) {
            w.lead(PeerKey::channel(w.supergroup), w.alice, QStringLiteral("alice_01"));
            ListenerConfig config = *w.service->current_config();
            config.source_group_title = QStringLiteral("标题 %1").arg(i);
            w.service->set_current_config(config);
            ListenerConfig stored = w.stored_config();
            stored.source_group_link = QStringLiteral("https://t.me/+link%1").arg(i);
            w.fx.storage.save_listener_config(stored);
        }
        QVERIFY(spin_until([&] { return w.captured_rows() == 20; }));
        QCOMPARE(w.stored_config().source_group_link, QStringLiteral("https://t.me/+link19"));
        QCOMPARE(w.service->current_config()->source_group_title, QStringLiteral("标题 19"));
        QVERIFY(w.stored_config().last_message_id > 0);
    }
};

QTEST_GUILESS_MAIN(TestListenerService)
#include "test_listener_service.moc"
