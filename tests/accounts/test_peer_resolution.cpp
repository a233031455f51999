// Peer references over the simulated network: the reference forms, the per-connection cache that
// must never answer a typed reference with a peer of another kind, the dialog scan, joining by link
// and priming a captured user for a sending account.

#include "session_fixture.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"

#include "accounts/peer_reference.h"
#include "telegram/client/tl_peers.h"
#include "telegram/sim/sim_bots.h"

#include <QtTest>

using namespace test_support;
using namespace tg::sim;

namespace {

const QString SENDER = QStringLiteral("sender");

QString marked_channel(qint64 id) {
    return QString::number(-(tg::CHANNEL_ID_OFFSET + id));
}

// A source bot's post that names the customer only inside a callback button's data: fetching it
// teaches the client nothing about the customer.
int callback_only_post(SessionFixture &f, qint64 bot, qint64 group, const QByteArray &data,
                       const QString &caption = QStringLiteral("Chat")) {
    SimContent content;
    content.text = QStringLiteral("🔔 新询盘：帆布鞋 1200 双");
    const TlObject button("keyboardButtonCallback", {{"text", caption}, {"data", data}});
    content.reply_markup = TlObject(
        "replyInlineMarkup",
        {{"rows", TlVector{TlObject("keyboardButtonRow", {{"buttons", TlVector{button}}})}}});
    return f.sim->post(bot, PeerKey::channel(group), content).id_for(0);
}

}  // namespace

class TestPeerResolution : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reference_forms_data() {
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("id");
        QTest::newRow("typed") << "User:123" << "User" << qint64(123);
        QTest::newRow("peer prefix") << "PeerUser:123" << "User" << qint64(123);
        QTest::newRow("blanks and case") << "user : 123" << "User" << qint64(123);
        QTest::newRow("typed negative") << "PeerChannel:-77" << "Channel" << qint64(77);
        QTest::newRow("marked channel") << "-1001234567890" << "Channel" << qint64(1234567890);
        QTest::newRow("marked chat") << "-123456" << "Chat" << qint64(123456);
        QTest::newRow("bare number") << "123" << "" << qint64(123);
        QTest::newRow("username") << "@alice" << "" << qint64(0);
        QTest::newRow("empty") << "  " << "" << qint64(0);
        QTest::newRow("partial match") << "User:12x" << "" << qint64(0);
        // Ids longer than 64 bits are no id at all, never a wrapped number.
        QTest::newRow("oversized bare") << "99999999999999999999" << "" << qint64(0);
        QTest::newRow("oversized typed") << "User:18446744073709551617" << "" << qint64(0);
        QTest::newRow("oversized marked") << "-99999999999999999999" << "" << qint64(0);
        QTest::newRow("most negative") << "-9223372036854775808" << "" << qint64(0);
        QTest::newRow("largest") << "9223372036854775807" << "" << qint64(9223372036854775807LL);
    }
    void reference_forms() {
        QFETCH(QString, reference);
        QFETCH(QString, kind);
        QFETCH(qint64, id);
        const PeerKindId got = _peer_kind_and_id(reference);
        QCOMPARE(got.kind, kind);
        QCOMPARE(got.id, id);
    }

    void objects_and_aliases() {
        const PeerKindId user = _peer_kind_and_id(TlObject("peerUser", {{"user_id", qint64(123)}}));
        QCOMPARE(user.kind, QStringLiteral("User"));
        QCOMPARE(user.id, qint64(123));
        QCOMPARE(_peer_kind_and_id(tg::PeerRef(qint64(-1001234567890))).kind, QStringLiteral("Channel"));
        QCOMPARE(_peer_lookup_aliases(tg::PeerRef(QStringLiteral(" user:5 "))),
                 (QStringList{QStringLiteral("user:5"), QStringLiteral("5"), QStringLiteral("User:5"),
                              QStringLiteral("PeerUser:5")}));
        QCOMPARE(_peer_lookup_aliases(tg::PeerRef(QStringLiteral("5"))), QStringList{QStringLiteral("5")});
    }

    void join_links_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("invite");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("error");
        QTest::newRow("plus invite") << "https://t.me/+AbC123" << "AbC123" << "" << "";
        QTest::newRow("joinchat") << "t.me/joinchat/XyZ/" << "XyZ" << "" << "";
        QTest::newRow("bare plus") << "+Hash9" << "Hash9" << "" << "";
        QTest::newRow("at name") << "@leads_hub" << "" << "leads_hub" << "";
        QTest::newRow("bare name") << "leads_hub" << "" << "leads_hub" << "";
        QTest::newRow("message link") << "https://t.me/leads_hub/42" << "" << "leads_hub" << "";
        QTest::newRow("prefix only") << "https://t.me/" << "" << "" << "监听报告群链接格式不正确";
        QTest::newRow("empty") << "   " << "" << "" << "缺少监听报告群链接";
    }
    void join_links() {
        QFETCH(QString, link);
        QFETCH(QString, invite);
        QFETCH(QString, username);
        QFETCH(QString, error);
        const JoinTarget target = parse_source_join_link(link, QStringLiteral("缺少监听报告群链接"),
                                                         QStringLiteral("监听报告群链接格式不正确"));
        QCOMPARE(target.invite_code, invite);
        QCOMPARE(target.username, username);
        QCOMPARE(target.error, error);
    }

    // A dialog opened once resolves from the cache without a request; a typed reference never takes a
    // cached peer of another kind, although user, group and channel ids overlap.
    void the_cache_answers_without_requests_and_never_crosses_kinds() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"), {}, QStringLiteral("me_sender"));
        const qint64 group = f.sim.chat(QStringLiteral("Team"), {me});
        // A user whose id is the group's id.
        SimUser twin;
        twin.id = group;
        twin.first_name = QStringLiteral("Twin");
        f.sim->add_user(twin);
        f.sim.message(twin.id, PeerKey::user(me), QStringLiteral("hi"));
        f.signed_in_session(me, SENDER);
        SessionManager &m = f.start();
        ClientPtr client = await_task(m.ensure_workbench_client(SENDER));

        const TlObject chat = await_task(m._resolve_peer(client, tg::PeerRef(QStringLiteral("-%1").arg(group))));
        QVERIFY2(chat.is("inputPeerChat"), chat.debug_text().toUtf8());
        f.sim->clear_requests();
        const TlObject again = await_task(m._resolve_peer(client, tg::PeerRef(QStringLiteral("Chat:%1").arg(group))));
        QCOMPARE(again, chat);
        QVERIFY(f.sim->requests().isEmpty());

        const TlObject user = await_task(m._resolve_peer(client, tg::PeerRef(QStringLiteral("User:%1").arg(group))));
        QVERIFY2(user.is("inputPeerUser"), user.debug_text().toUtf8());
        QCOMPARE(user.get_long("user_id"), group);
        // Each kind keeps its own entry; the cache gives both back by their typed keys.
        QCOMPARE(await_task(m._resolve_peer(client, tg::PeerRef(QStringLiteral("PeerChat:%1").arg(group)))), chat);
        QCOMPARE(await_task(m._resolve_peer(client, tg::PeerRef(QStringLiteral("user:%1").arg(group)))), user);

        // A reconnection starts with an empty cache.
        QVERIFY(!m.runtime_entry(SENDER)->entity_cache.isEmpty());
        await_task(m.detach_workbench_session(SENDER));
        ClientPtr fresh = await_task(m.ensure_workbench_client(SENDER));
        QVERIFY(m.runtime_entry(SENDER)->entity_cache.isEmpty());
        Q_UNUSED(fresh);
    }

    void a_number_unknown_to_the_client_is_found_among_the_dialogs() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 friend_id = f.sim.user(QStringLiteral("Friend"));
        const qint64 news = f.sim.channel(QStringLiteral("News Room"), {friend_id, me});
        f.sim.message(friend_id, PeerKey::user(me), QStringLiteral("hello"));
        f.signed_in_session(me, SENDER);
        SessionManager &m = f.start();
        ClientPtr client = await_task(m.ensure_workbench_client(SENDER));

        const TlObject found = await_task(m._resolve_peer(client, tg::PeerRef(QString::number(news))));
        QCOMPARE(tg::marked_id_of(found), -(tg::CHANNEL_ID_OFFSET + news));
        QVERIFY(f.sim->request_count(QStringLiteral("messages.getDialogs")) >= 1);
        // A dialog title matches a reference without an id.
        const TlObject by_name = await_task(m._resolve_peer(client, tg::PeerRef(QStringLiteral(" news room "))));
        QCOMPARE(tg::marked_id_of(by_name), -(tg::CHANNEL_ID_OFFSET + news));

        for (const QString &absent : {QStringLiteral("424242"), QStringLiteral("99999999999999999999")}) {
            try {
                await_task(m._resolve_peer(client, tg::PeerRef(absent)));
                QFAIL("an absent peer was resolved");
            } catch (const AppError &e) {
                QCOMPARE(e.text(), QStringLiteral("无法定位会话对象：%1").arg(absent));
            }
        }
        // A typed reference to a user never seen keeps the client's own error.
        try {
            await_task(m._resolve_peer(client, tg::PeerRef(QStringLiteral("User:424242"))));
            QFAIL("an unseen user was resolved");
        } catch (const AppError &e) {
            QVERIFY2(e.text().contains(QLatin1String("Could not find the input entity")), qPrintable(e.text()));
        }
    }

    // Priming a captured user for an account that has never met them.
    void priming_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("primed");
        QTest::newRow("already known") << "known" << true;
        QTest::newRow("named in the source message") << "mention" << true;
        QTest::newRow("only behind the callback button") << "callback" << true;
        QTest::newRow("button without the id") << "other_button" << false;
        QTest::newRow("keywords not on the button") << "keywords_miss" << false;
        QTest::newRow("after joining the source group") << "join" << true;
        QTest::newRow("source group not joinable") << "no_join" << false;
        QTest::newRow("oversized user id") << "oversized" << false;
    }
    void priming() {
        QFETCH(QString, route);
        QFETCH(bool, primed);
        SessionFixture f;
        const qint64 sender = f.sim.user(QStringLiteral("Sender"));
        const qint64 listener = f.sim.user(QStringLiteral("Listener"));
        const qint64 customer = f.sim.user(QStringLiteral("赵"), QStringLiteral("磊"));  // no username
        const qint64 bot = f.sim.source_bot(QStringLiteral("Lead Radar"), QStringLiteral("lead_radar_bot"));
        const bool member = route != QLatin1String("join") && route != QLatin1String("no_join");
        QList<qint64> members{listener, bot, customer};
        if (member)
            members << sender;
        const qint64 group = f.sim.supergroup(QStringLiteral("Leads"), members, QStringLiteral("leads_src"));
        if (route == QLatin1String("known"))
            f.sim.message(customer, PeerKey::user(sender), QStringLiteral("hi"));

        int message_id = 0;
        if (route == QLatin1String("mention") || route == QLatin1String("join") || route == QLatin1String("no_join")) {
            SimContent content;
            f.sim->mutate([&](SimState &s) { content = sim_source_bot_content(s, customer, SourceButton::Callback); });
            message_id = f.sim->post(bot, PeerKey::channel(group), content).id_for(0);
        } else if (route == QLatin1String("other_button")) {
            message_id = callback_only_post(f, bot, group, QByteArrayLiteral("detail:1"));
        } else {
            message_id = callback_only_post(f, bot, group, QByteArray("chat-") + QByteArray::number(customer),
                                            QStringLiteral("私聊客户"));
        }
        ListenerConfig config;
        config.source_group_link = route == QLatin1String("join") ? QStringLiteral("https://t.me/leads_src")
                                                                  : QString();
        f.storage.save_listener_config(config);
        f.signed_in_session(sender, SENDER);
        SessionManager &m = f.start();

        QStringList keywords;
        if (route == QLatin1String("keywords_miss"))
            keywords << QStringLiteral("contact");
        else if (route == QLatin1String("callback"))
            keywords << QStringLiteral("私聊");
        const QString user_text =
            route == QLatin1String("oversized") ? QStringLiteral("18446744073709551617") : QString::number(customer);
        LogCapture logs;
        const bool got = await_task(m.prime_user_entity_from_source(SENDER, marked_channel(group), message_id,
                                                                    user_text, keywords, true),
                                    20s);
        QCOMPARE(got, primed);
        // The temporary sending client is gone whatever happened.
        QCOMPARE(f.sim->connection_count(sender), 0);

        const int presses = f.sim->request_count(QStringLiteral("messages.getBotCallbackAnswer"), sender);
        const bool pressed_expected = route == QLatin1String("callback");
        QCOMPARE(presses, pressed_expected ? 1 : 0);
        if (pressed_expected)
            QCOMPARE(logs.matching(QStringLiteral("send"), QStringLiteral("已通过审核私聊按钮建立目标实体")).size(), 1);
        if (route == QLatin1String("join")) {
            QCOMPARE(f.sim->request_count(QStringLiteral("channels.joinChannel"), sender), 1);
            QCOMPARE(logs.matching(QStringLiteral("send"), QStringLiteral("发送号已加入监听报告群")).size(), 1);
        }
        if (route == QLatin1String("no_join"))
            QCOMPARE(logs.matching(QStringLiteral("send"), QStringLiteral("建立审核私聊入口失败")).size(), 1);
        if (route == QLatin1String("oversized"))
            QCOMPARE(f.sim->requests().size(), 0);
    }

    // A pooled sending client keeps what priming learnt in its cache.
    void priming_with_the_pooled_client_fills_its_cache() {
        SessionFixture f;
        const qint64 sender = f.sim.user(QStringLiteral("Sender"));
        const qint64 customer = f.sim.user(QStringLiteral("Cu"));
        const qint64 bot = f.sim.source_bot(QStringLiteral("Radar"), QStringLiteral("radar_bot"));
        const qint64 group = f.sim.supergroup(QStringLiteral("Leads"), {bot, customer, sender});
        const int id = callback_only_post(f, bot, group, QByteArray("uid=") + QByteArray::number(customer));
        f.signed_in_session(sender, SENDER);
        SessionManager &m = f.start();
        ClientPtr client = await_task(m.ensure_workbench_client(SENDER));
        QVERIFY(await_task(m.prime_user_entity_from_source(SENDER, marked_channel(group), id,
                                                           QString::number(customer)),
                           20s));
        QVERIFY(client->is_connected());
        QVERIFY(m.runtime_entry(SENDER)->entity_cache.contains(QStringLiteral("User:%1").arg(customer)));
    }
};

QTEST_GUILESS_MAIN(TestPeerResolution)
#include "test_peer_resolution.moc"
