// Sending approved review items over the simulated network: round robin over the sendable accounts,
// fallback to a second account, failure counting, and never a second message when the outcome of a
// send is unknown.

#include "../accounts/session_fixture.h"
#include "support/coro_harness.h"
#include "support/child_process.h"
#include "support/log_capture.h"

#include "services/review_sender.h"
#include "storage/db_writer.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

using namespace test_support;
using namespace tg::sim;
using namespace std::chrono_literals;

namespace {

struct Rig {
    SessionFixture f;
    // The deleter does nothing because the fixture owns the storage; a normal one would destroy it
    // twice. f is declared first and therefore outlives this pointer.
    std::shared_ptr<Storage> storage{&f.storage, [](Storage *) {}};
    std::unique_ptr<DBWriter> db;
    // The account list as the sender sees it. Tests change a status here directly to steer the
    // next allocation.
    QList<SendingAccount> orbs;
    // Session name to simulated user id, needed because the simulator counts requests by user id.
    QHash<QString, qint64> user_of;
    QStringList shown;
    QList<QStringList> applied;  // session, status, text
    QList<SentReview> sent;
    std::unique_ptr<ReviewSender> sender;
    qint64 template_id = 0;
    qint64 spambot = 0;

    explicit Rig(int accounts) {
        spambot = f.sim.spambot();
        for (int i = 0; i < accounts; ++i) {
            // Rig(2) gives acc_a and acc_b, numbered 1 and 2. Tests rely on these names and on the
            // order of creation.
            const QString name = QStringLiteral("acc_%1").arg(QChar('a' + i));
            const qint64 user = f.sim.user(QStringLiteral("Account %1").arg(i + 1));
            f.signed_in_session(user, name);
            user_of.insert(name, user);
            orbs << SendingAccount{name, QString(), i + 1};
        }
        f.start();
        db = std::make_unique<DBWriter>(storage);
        ReviewSender::Hooks hooks;
        // Hands out the current list on each call, so a status changed after construction is seen
        // the next time the sender asks.
        hooks.matrix_accounts = [this] { return orbs; };
        hooks.show_status = [this](const QString &text) { shown << text; };
        // Besides recording the call, this writes the status back into orbs. Without that step a
        // marked account would still look sendable in the next allocation.
        hooks.apply_account_status = [this](const QString &session, const QString &status, const QString &text) {
            applied << QStringList{session, status, text};
            for (SendingAccount &orb : orbs)
                if (orb.session_name == session)
                    orb.status = status;
        };
        hooks.remember_sent = [this](const SentReview &review) { sent << review; };
        sender = std::make_unique<ReviewSender>(storage, db.get(), f.manager.get(), hooks);
        TemplateRecord record;
        record.name = QStringLiteral("问候");
        record.content = QStringLiteral("您好，这里是客服");
        template_id = f.storage.save_template(0, record);
    }
    ~Rig() {
        // The sender holds plain pointers to the writer and the manager, so it goes first. The
        // writer is then stopped and awaited while the storage it writes to still exists.
        sender.reset();
        await_task(db->stop());
    }

    qint64 item_for(const QString &target) {
        const QList<ReviewItem> items =
            f.storage.create_review_items_from_text(QString(), QString(), 0, QString(), QStringLiteral("新客户"), {target});
        // Returns 0 when the storage creates no item for the target, which is why some callers
        // check the id before approving.
        return items.isEmpty() ? 0 : items.first().id;
    }

    // A captured bot post (stored as the listener stores it) with one row of URL buttons, and the
    // item the listener made of it for `target`.
    qint64 item_from_post(const QString &target, const QList<std::pair<QString, QString>> &buttons) {
        QJsonArray cells;
        for (const auto &[label, url] : buttons)
            cells.append(QJsonObject{{"_", "KeyboardButtonUrl"}, {"text", label}, {"url", url}});
        const QJsonObject row{{"_", "KeyboardButtonRow"}, {"buttons", cells}};
        const QJsonObject markup{{"_", "ReplyInlineMarkup"}, {"rows", QJsonArray{row}}};
        const QJsonObject message{{"_", "Message"}, {"id", 91}, {"message", "新询盘"}, {"reply_markup", markup}};
        CapturedMessage capture;
        capture.listener_session = QStringLiteral("listener_main");
        capture.chat_id = QStringLiteral("-100555");
        capture.message_id = 91;
        capture.text_content = QStringLiteral("新询盘");
        capture.raw_json = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
        f.storage.store_captured_message(capture);
        const QList<ReviewItem> items = f.storage.create_review_items_from_text(
            capture.text_content, capture.chat_id, capture.message_id, QString(), QStringLiteral("新询盘"), {target});
        return items.isEmpty() ? 0 : items.first().id;
    }
    int sends_to(qint64 user) const {
        int count = 0;
        for (const SimRequestRecord &r : f.sim->requests())
            if (r.method == QStringLiteral("messages.sendMessage") &&
                r.request.get_object("peer").get_long("user_id") == user)
                ++count;
        return count;
    }

    // What the approval does before sending: the first account, then the loop.
    void approve(qint64 item_id) {
        const SendingAllocation first = await_task(sender->_allocate_round_robin_session_async());
        // The sending call below receives only the item id, so the chosen session, slot, round and
        // template are stored on the item first.
        f.storage.update_review_item_status(item_id, QStringLiteral("scheduled"), first.session_name,
                                            first.display_slot, template_id, first.round_no, QStringLiteral("已安排"));
        await_task(sender->_send_review_item(item_id), 30s);
    }

    // Counts requests, not deliveries: a send that times out is included, and the recipient plays
    // no part.
    int sends_from(const QString &session) const {
        return f.sim->request_count(QStringLiteral("messages.sendMessage"), user_of.value(session));
    }
    int all_sends() const {
        int total = 0;
        for (const QString &session : user_of.keys())
            total += sends_from(session);
        return total;
    }
    // Reads the stored item afresh, so call it after approve() to see the outcome. The id must
    // exist, since the result is dereferenced directly.
    ReviewItem item(qint64 id) { return *f.storage.get_review_item(id); }
};

}  // namespace

class TestReviewSender : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sendable_order_skips_marked_accounts() {
        Rig rig(5);
        rig.orbs[1].status = QStringLiteral("bidirectional");
        rig.orbs[2].status = QStringLiteral("abnormal");
        rig.orbs[3].status = QStringLiteral("normal");
        rig.orbs[4].status = QStringLiteral("busy");
        // acc_a keeps the status it was built with and acc_d is normal; the other three statuses
        // each exclude their account, and the order of the list is preserved.
        QCOMPARE(rig.sender->_ordered_sendable_sessions(), (QStringList{"acc_a", "acc_d"}));
    }

    // Four accounts, five approvals: A, B, C, D, then A again in the second round.
    void round_robin_sends_from_each_account_in_turn() {
        Rig rig(4);
        QStringList senders;
        for (int i = 0; i < 5; ++i) {
            const QString username = QStringLiteral("customer_%1").arg(i);
            // The customer must be known to the simulator under this username, otherwise the
            // lookup fails and nothing is sent.
            rig.f.sim.user(QStringLiteral("Customer %1").arg(i), {}, username);
            const qint64 id = rig.item_for(QLatin1Char('@') + username);
            QVERIFY(id > 0);
            rig.approve(id);
            const ReviewItem done = rig.item(id);
            QCOMPARE(done.status, QStringLiteral("sent_waiting"));
            QCOMPARE(done.result_text, QStringLiteral("发送成功"));
            senders << done.assigned_session;
        }
        QCOMPARE(senders, (QStringList{"acc_a", "acc_b", "acc_c", "acc_d", "acc_a"}));
        QCOMPARE(rig.sends_from("acc_a"), 2);
        QCOMPARE(rig.all_sends(), 5);
        // Four accounts use up round 1, so the fifth approval opens round 2 and returns to acc_a.
        QCOMPARE(rig.f.storage.get_round_robin_state().round_no, 2);
        QCOMPARE(rig.sent.size(), 5);
        QCOMPARE(rig.sent.last().messages.size(), 1);
    }

    // PEER_FLOOD: SpamBot is asked, the failure counts, the next account sends; three in a row
    // without a success mark the account abnormal.
    void peer_flood_moves_to_the_next_account_and_counts() {
        Rig rig(2);
        // The fault is tied to one method and one account: acc_a is refused throughout, including
        // when it writes to SpamBot, while acc_b sends normally.
        rig.f.sim->inject_fault(SimFault::rpc(QStringLiteral("PEER_FLOOD"), QStringLiteral("messages.sendMessage"),
                                              rig.user_of.value("acc_a"), false));
        for (int i = 0; i < 3; ++i) {
            const QString username = QStringLiteral("flooded_%1").arg(i);
            rig.f.sim.user(QStringLiteral("Flooded %1").arg(i), {}, username);
            const qint64 id = rig.item_for(QLatin1Char('@') + username);
            rig.approve(id);
            const ReviewItem done = rig.item(id);
            QCOMPARE(done.status, QStringLiteral("sent_waiting"));
            QCOMPARE(done.assigned_session, QStringLiteral("acc_b"));
            // The count rises by one per approval only if acc_a is tried first each time, although
            // the item ends up assigned to acc_b.
            QCOMPARE(rig.sender->failure_count("acc_a"), i + 1);
            // Searches the whole record for this exact entry, so the check proves both that the
            // mark is absent after one and two failures and that it is there after the third.
            const bool abnormal = std::any_of(rig.applied.cbegin(), rig.applied.cend(), [](const QStringList &a) {
                return a == QStringList{"acc_a", "abnormal", QStringLiteral("连续三轮私信失败")};
            });
            QCOMPARE(abnormal, i == 2);
        }
        QCOMPARE(rig.sends_from("acc_b"), 3);
        QCOMPARE(rig.sender->failure_count("acc_b"), 0);
        // A SpamBot check followed each flood: acc_a wrote to SpamBot three times besides the three
        // refused sends (its refused answers leave the status alone).
        const qint64 spambot_id = rig.spambot;
        int to_spambot = 0;
        // sends_from() would mix refused customer messages with SpamBot messages, so the requests
        // are separated here by the recipient's user id.
        for (const SimRequestRecord &r : rig.f.sim->requests())
            if (r.method == QStringLiteral("messages.sendMessage") && r.account == rig.user_of.value("acc_a") &&
                r.request.get_object("peer").get_long("user_id") == spambot_id)
                ++to_spambot;
        QCOMPARE(to_spambot, 3);
        // Abnormal now: the next allocation skips it.
        QCOMPARE(rig.sender->_ordered_sendable_sessions(), QStringList{"acc_b"});
    }

    // Customers whose privacy refuses strangers fail as candidates, never the accounts: no SpamBot
    // check, no failure counted, both accounts stay sendable after three such leads. And a failure
    // SpamBot explains away ("normal") starts the account's count afresh.
    void a_customers_privacy_never_turns_an_account_red_data() {
        QTest::addColumn<bool>("privacy");  // true: contacts-only customers; false: PEER_FLOOD once, SpamBot "normal"
        QTest::newRow("contacts-only customers") << true;
        QTest::newRow("SpamBot says normal after each failure") << false;
    }
    void a_customers_privacy_never_turns_an_account_red() {
        QFETCH(bool, privacy);
        Rig rig(2);
        const qint64 acc_a = rig.user_of.value("acc_a");
        auto to_spambot = [&] {
            int count = 0;
            for (const SimRequestRecord &r : rig.f.sim->requests())
                if (r.method == QStringLiteral("messages.sendMessage") &&
                    r.request.get_object("peer").get_long("user_id") == rig.spambot)
                    ++count;
            return count;
        };
        for (int i = 0; i < 3; ++i) {
            const QString username = QStringLiteral("private_%1").arg(i);
            const qint64 customer = rig.f.sim.user(QStringLiteral("Private %1").arg(i), {}, username);
            if (privacy)
                rig.f.sim.contacts_only(customer);
            else
                rig.f.sim->inject_fault(SimFault::rpc(QStringLiteral("PEER_FLOOD"), QStringLiteral("messages.sendMessage"), acc_a));
            const qint64 id = rig.item_for(QLatin1Char('@') + username);
            // The failing account first, every time.
            rig.f.storage.reset_round_robin();
            rig.approve(id);
            const ReviewItem done = rig.item(id);
            QCOMPARE(done.status, privacy ? QStringLiteral("failed") : QStringLiteral("sent_waiting"));
            QCOMPARE(done.assigned_session, privacy ? QStringLiteral("acc_a") : QStringLiteral("acc_b"));
            QCOMPARE(rig.sender->failure_count("acc_a"), privacy ? 0 : 1);
        }
        QCOMPARE(to_spambot(), privacy ? 0 : 3);
        QCOMPARE(rig.sender->failure_count("acc_b"), 0);
        for (const QStringList &applied : rig.applied)
            QCOMPARE(applied.value(1), QStringLiteral("normal"));
        QCOMPARE(rig.sender->_ordered_sendable_sessions(), (QStringList{"acc_a", "acc_b"}));
    }

    // A limited account: Telegram refuses the stranger, SpamBot's verdict marks the account, the
    // next account sends, and the marked account is left out of later allocations.
    void a_limited_account_is_checked_and_marked() {
        Rig rig(2);
        // The limit is part of the account's simulated state, not an injected fault on
        // sendMessage, so SpamBot can still be reached and its answer read.
        SimAccountState limited;
        limited.limit = AccountLimit::Limited;
        rig.f.sim.account_state(rig.user_of.value("acc_a"), limited);
        rig.f.sim.user(QStringLiteral("Stranger"), {}, QStringLiteral("stranger_one"));
        const qint64 id = rig.item_for(QStringLiteral("@stranger_one"));
        rig.approve(id);
        const ReviewItem done = rig.item(id);
        QCOMPARE(done.status, QStringLiteral("sent_waiting"));
        QCOMPARE(done.assigned_session, QStringLiteral("acc_b"));
        // One failure is below the three that mark an account abnormal, so the bidirectional
        // status below comes from SpamBot's verdict and not from counting.
        QCOMPARE(rig.sender->failure_count("acc_a"), 1);
        QCOMPARE(rig.applied.size(), 1);
        QCOMPARE(rig.applied[0][0], QStringLiteral("acc_a"));
        QCOMPARE(rig.applied[0][1], QStringLiteral("bidirectional"));
        QCOMPARE(rig.sender->_ordered_sendable_sessions(), QStringList{"acc_b"});
    }

    // The post offers the customer and a support desk: the message goes to the customer the item
    // shows; the desk is only a fallback when the customer cannot be reached.
    void the_customer_the_item_shows_is_messaged_first_data() {
        QTest::addColumn<bool>("customer_reachable");
        QTest::newRow("customer reachable") << true;
        QTest::newRow("customer gone: the next button of the post") << false;
    }
    void the_customer_the_item_shows_is_messaged_first() {
        QFETCH(bool, customer_reachable);
        Rig rig(1);
        const qint64 mia = customer_reachable ? rig.f.sim.user(QStringLiteral("Mia"), {}, QStringLiteral("mia_chen_sg")) : 0;
        const qint64 desk = rig.f.sim.user(QStringLiteral("Desk"), {}, QStringLiteral("ops_desk_cn"));
        const qint64 id = rig.item_from_post(QStringLiteral("@mia_chen_sg"),
                                             {{QStringLiteral("私聊客户"), QStringLiteral("https://t.me/mia_chen_sg")},
                                              {QStringLiteral("联系客服"), QStringLiteral("https://t.me/ops_desk_cn")}});
        QVERIFY(id > 0);
        rig.approve(id);
        QCOMPARE(rig.item(id).status, QStringLiteral("sent_waiting"));
        QCOMPARE(rig.sends_to(desk), customer_reachable ? 0 : 1);
        if (customer_reachable)
            QCOMPARE(rig.sends_to(mia), 1);
        QCOMPARE(rig.all_sends(), 1);
    }

    // The last candidate names nobody: one attempt, no second account, no failure counted.
    void an_unresolvable_username_fails_on_the_first_account() {
        Rig rig(2);
        // No simulated user is created with this name, which is what makes the lookup fail.
        const qint64 id = rig.item_for(QStringLiteral("@nobody_at_all"));
        rig.approve(id);
        const ReviewItem done = rig.item(id);
        QCOMPARE(done.status, QStringLiteral("failed"));
        QCOMPARE(done.result_text, QStringLiteral("发送失败"));
        QCOMPARE(done.assigned_session, QStringLiteral("acc_a"));
        // The target is at fault, not the account, so the account's failure count must not move.
        QCOMPARE(rig.sender->failure_count("acc_a"), 0);
        // The turn is spent even though nothing was sent, and the absence of acc_b shows that no
        // fallback was allocated.
        QCOMPARE(rig.f.storage.get_round_robin_state().used_sessions, QStringList{"acc_a"});
        QCOMPARE(rig.shown.last(), QStringLiteral("发送失败"));
    }

    // A send that outlives its limit may have been delivered: no second account, no second message.
    void a_send_of_unknown_outcome_is_never_repeated() {
        Rig rig(2);
        ReviewSender::Limits limits;
        limits.send_text = 0.4;
        rig.sender->set_limits(limits);
        rig.f.sim.user(QStringLiteral("Slow"), {}, QStringLiteral("slow_customer"));
        rig.f.sim->inject_fault(SimFault::timeout(QStringLiteral("messages.sendMessage"), rig.user_of.value("acc_a")));
        const qint64 id = rig.item_for(QStringLiteral("@slow_customer"));
        rig.approve(id);
        const ReviewItem done = rig.item(id);
        QCOMPARE(done.status, QStringLiteral("failed"));
        QCOMPARE(done.result_text, Storage::review_outcome_unknown_text());
        test_support::spin_for(300ms);
        QCOMPARE(rig.sends_from("acc_a"), 1);
        QCOMPARE(rig.sends_from("acc_b"), 0);
        QCOMPARE(rig.sender->failure_count("acc_a"), 0);
    }

    // A send that never reached anyone is an ordinary failure: a flood wait on the send comes back
    // at once instead of being slept through inside the send's limit, and a lookup of the customer
    // that hangs is a step of its own. The next account sends; nothing is called "unknown".
    void a_send_that_never_left_moves_to_the_next_account_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("fault");  // 0 FLOOD_WAIT_50 once, 1 a standing hang
        QTest::newRow("flood wait on the send") << "messages.sendMessage" << 0;
        QTest::newRow("username lookup hangs") << "contacts.resolveUsername" << 1;
    }
    void a_send_that_never_left_moves_to_the_next_account() {
        QFETCH(QString, method);
        QFETCH(int, fault);
        Rig rig(2);
        ReviewSender::Limits limits;
        limits.send_text = 2;  // well below the flood wait: sleeping it out would end "unknown"
        limits.resolve = 0.5;
        rig.sender->set_limits(limits);
        const qint64 customer = rig.f.sim.user(QStringLiteral("Busy"), {}, QStringLiteral("busy_customer"));
        const qint64 acc_a = rig.user_of.value("acc_a");
        rig.f.sim->inject_fault(fault == 0 ? SimFault::rpc(QStringLiteral("FLOOD_WAIT_50"), method, acc_a)
                                           : SimFault::timeout(method, acc_a, false));
        const qint64 id = rig.item_for(QStringLiteral("@busy_customer"));
        rig.approve(id);
        const ReviewItem done = rig.item(id);
        QCOMPARE(done.status, QStringLiteral("sent_waiting"));
        QCOMPARE(done.assigned_session, QStringLiteral("acc_b"));
        QCOMPARE(rig.sends_from("acc_b"), 1);
        QCOMPARE(rig.sent.size(), 1);
        QCOMPARE(rig.sender->failure_count("acc_a"), 1);
        // The customer got one message: acc_a's request never reached them.
        QCOMPARE(rig.sends_to(customer), fault == 0 ? 2 : 1);
    }

    // A stalled first account leaves too little of the approval's budget for another whole attempt:
    // the item fails as a plain failure, the second account is never started on, and the approval's
    // own limit covers the budget so that no send is cut off half-way.
    void an_approval_stays_within_its_budget() {
        QVERIFY(ReviewSender::APPROVAL_TIMEOUT >=
                ReviewSender::Limits{}.budget + ReviewSender::Limits{}.state_refresh);
        QVERIFY(ReviewSender::APPROVAL_TIMEOUT <= 90);
        Rig rig(2);
        ReviewSender::Limits limits;
        limits.budget = 1.0;
        limits.resolve = 0.6;
        limits.send_text = 0.3;
        rig.sender->set_limits(limits);
        rig.f.sim.user(QStringLiteral("Far"), {}, QStringLiteral("far_customer"));
        rig.f.sim->inject_fault(
            SimFault::timeout(QStringLiteral("contacts.resolveUsername"), rig.user_of.value("acc_a"), false));
        const qint64 id = rig.item_for(QStringLiteral("@far_customer"));
        rig.approve(id);
        const ReviewItem done = rig.item(id);
        QCOMPARE(done.status, QStringLiteral("failed"));
        QCOMPARE(done.result_text, QStringLiteral("发送失败"));
        QCOMPARE(rig.f.sim->request_count(QStringLiteral("contacts.resolveUsername"), rig.user_of.value("acc_b")), 0);
        QCOMPARE(rig.all_sends(), 0);
    }

    // A connection that breaks under the send, or Telegram failing inside, may still have delivered
    // the message: the client repeats the request on its own account (same random id, one message
    // at most), but no second account ever sends it.
    void a_broken_send_is_not_repeated_elsewhere_data() {
        QTest::addColumn<int>("fault");  // 0 drop, 1 rpc
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("code");
        QTest::newRow("connection dropped on every try") << 0 << QString() << 0;
        QTest::newRow("internal server error") << 1 << QStringLiteral("RPC_CALL_FAIL") << 500;
        QTest::newRow("Telegram's own time-out") << 1 << QStringLiteral("TIMEOUT") << -503;
    }
    void a_broken_send_is_not_repeated_elsewhere() {
        QFETCH(int, fault);
        QFETCH(QString, error);
        QFETCH(int, code);
        Rig rig(2);
        rig.f.sim.user(QStringLiteral("Unlucky"), {}, QStringLiteral("unlucky_customer"));
        const qint64 acc_a = rig.user_of.value("acc_a");
        SimFault injected = fault == 0 ? SimFault::drop(QStringLiteral("messages.sendMessage"), acc_a, false)
                                       : SimFault::rpc(error, QStringLiteral("messages.sendMessage"), acc_a, false);
        injected.code = code;
        rig.f.sim->inject_fault(injected);
        const qint64 id = rig.item_for(QStringLiteral("@unlucky_customer"));
        rig.approve(id);
        const ReviewItem done = rig.item(id);
        QCOMPARE(done.status, QStringLiteral("failed"));
        QCOMPARE(done.result_text, Storage::review_outcome_unknown_text());
        QCOMPARE(rig.sends_from("acc_b"), 0);
        QCOMPARE(rig.sender->failure_count("acc_a"), 0);
    }

    // The program stops (killed, or its approval cut off) at a point of the send, then starts again
    // and the listener sees the same bot post once more: the customer never gets a second message.
    void a_restart_never_sends_an_item_twice_data() {
        QTest::addColumn<bool>("in_flight");
        QTest::newRow("stopped after scheduling, before sending began") << false;
        QTest::newRow("stopped while the send was in flight") << true;
    }
    void a_restart_never_sends_an_item_twice() {
        QFETCH(bool, in_flight);
        Rig rig(2);
        const qint64 customer = rig.f.sim.user(QStringLiteral("Late"), {}, QStringLiteral("late_customer"));
        const QString chat = QStringLiteral("-100777");
        const qint64 post = 55;
        auto capture = [&] {  // what the listener does with a bot post it sees
            if (!rig.f.storage.has_review_item_for_source(chat, post, QStringLiteral("@late_customer")))
                rig.f.storage.create_review_items_from_text(QString(), chat, post, QString(), QStringLiteral("新客户"),
                                                            {QStringLiteral("@late_customer")});
        };
        auto to_customer = [&] {
            int count = 0;
            for (const SimRequestRecord &r : rig.f.sim->requests())
                if (r.method == QStringLiteral("messages.sendMessage") &&
                    r.request.get_object("peer").get_long("user_id") == customer)
                    ++count;
            return count;
        };
        capture();
        const qint64 id = rig.f.storage.get_review_items().first().id;
        const SendingAllocation first = await_task(rig.sender->_allocate_round_robin_session_async());
        rig.f.storage.update_review_item_status(id, QStringLiteral("scheduled"), first.session_name, first.display_slot,
                                                rig.template_id, first.round_no, QStringLiteral("已安排"));
        // The send reaches Telegram and its answer never comes back before the stop.
        rig.f.sim->inject_fault(SimFault::timeout(QStringLiteral("messages.sendMessage"), rig.user_of.value("acc_a")));
        if (in_flight) {
            CancelToken stop;
            auto outcome = std::make_shared<TaskOutcome<void>>();
            auto driver = test_support::detail::drive<void>(
                rig.sender->_send_review_item(id, OpContext(QStringLiteral("normal"), stop)), outcome);
            QVERIFY(spin_until([&] { return to_customer() == 1; }, 20s));
            stop.cancel();
            QVERIFY(spin_until([&] { return outcome->finished; }, 20s));
            QVERIFY(outcome->error);
        }
        rig.f.sim->clear_faults();

        // The next start settles the queue, then the post is captured again and whatever is pending
        // is approved again.
        rig.f.storage.finalize_review_items_on_shutdown();
        capture();
        for (const ReviewItem &pending : rig.f.storage.get_review_items()) {
            if (pending.status == QStringLiteral("pending_review"))
                rig.approve(pending.id);
        }
        QCOMPARE(to_customer(), 1);
        if (in_flight) {
            const ReviewItem kept = rig.item(id);
            QCOMPARE(kept.status, QStringLiteral("completed"));
            QCOMPARE(kept.result_text, Storage::review_outcome_unknown_text());
        }
    }

    // The same with a real kill: the program is killed (SIGKILL, nothing unwinds) at each step of a
    // send, started again on what it left, sees the bot post again and approves what is pending.
    // The customer gets the message at most once; once the request may have left, exactly once.
    void a_kill_at_any_step_never_sends_twice_data() {
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("messages");  // what the customer gets over both runs
        QTest::newRow("account allocated, nothing sent") << "scheduled" << 1;
        // Marked as sending: after a restart it counts as sent of unknown outcome, never again.
        QTest::newRow("marked as sending") << "sending" << 0;
        QTest::newRow("request at Telegram, no answer") << "in_flight" << 1;
        QTest::newRow("answered, result not yet written") << "sent" << 1;
        QTest::newRow("result written") << "sent_waiting" << 1;
        QTest::newRow("approval finished") << "finished" << 1;
    }
    void a_kill_at_any_step_never_sends_twice() {
        QFETCH(QString, step);
        QFETCH(int, messages);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString program = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("review_restart_child"));
        auto sent_in = [&root](const QString &mode) {
            QFile file(root.filePath(QStringLiteral("sent_%1.txt").arg(mode)));
            return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : -1;
        };

        ChildProcess first;
        QVERIFY(first.start(program, {root.path(), QStringLiteral("first"), step}));
        // Killed: no exit code.
        QCOMPARE(first.wait_for_exit(60s), std::optional<int>());
        QCOMPARE(first.pid(), pid_t(0));
        const int before = sent_in(QStringLiteral("first"));
        QVERIFY(before >= 0);

        ChildProcess second;
        QVERIFY(second.start(program, {root.path(), QStringLiteral("second")}));
        QCOMPARE(second.wait_for_exit(60s), std::optional<int>(0));
        const int after = sent_in(QStringLiteral("second"));
        QCOMPARE(before + after, messages);
        if (before > 0)
            QCOMPARE(after, 0);

        // Nothing is left half-way: the item ended sent (or of unknown outcome), none waits to be sent.
        Storage storage(QDir(root.path()).filePath(QStringLiteral("data/workbench.db")));
        const QList<ReviewItem> items = storage.get_review_items(QStringLiteral("completed"), 10);
        QCOMPARE(items.size(), 1);
        QVERIFY(storage.get_review_items(QStringLiteral("pending"), 10).isEmpty());
    }

    // A customer without a username, captured in a private group only the second account is in:
    // the first account cannot reach the captured message, so the item moves on to the second,
    // which reads the message, learns the customer from it and sends.
    void a_user_id_target_moves_to_an_account_that_can_reach_it() {
        Rig rig(2);
        ListenerConfig config = rig.f.storage.get_listener_config().value_or(ListenerConfig());
        config.auto_join_source_for_user_id = true;
        rig.f.storage.save_listener_config(config);
        const qint64 customer = rig.f.sim.user(QStringLiteral("No Name"));
        const qint64 group = rig.f.sim.supergroup(QStringLiteral("内部线索"), {rig.user_of.value("acc_b"), customer});
        const int post = rig.f.sim.message(customer, PeerKey::channel(group), QStringLiteral("想要报价"));
        const QList<ReviewItem> items = rig.f.storage.create_review_items_from_text(
            QString(), QStringLiteral("-100%1").arg(group), post, QString(), QStringLiteral("想要报价"),
            {QStringLiteral("User:%1").arg(customer)});
        QCOMPARE(items.size(), 1);
        rig.approve(items.first().id);
        const ReviewItem done = rig.item(items.first().id);
        QCOMPARE(done.status, QStringLiteral("sent_waiting"));
        QCOMPARE(done.assigned_session, QStringLiteral("acc_b"));
        QCOMPARE(rig.sends_from("acc_a"), 0);
        QCOMPARE(rig.sends_from("acc_b"), 1);
        QVERIFY(rig.shown.contains(QStringLiteral("建立私聊通道失败，换号尝试")));
        // Not reaching a customer is no fault of the account.
        QCOMPARE(rig.sender->failure_count("acc_a"), 0);
    }

    // Without sending to user ids, a user-id target leaves nothing to send to.
    void a_user_id_target_needs_sending_to_ids_enabled() {
        Rig rig(1);
        const qint64 id = rig.item_for(QStringLiteral("User:123456789"));
        // The item is created without trouble, so the failure below arises at sending and not when
        // the target is accepted.
        QVERIFY(id > 0);
        rig.approve(id);
        const ReviewItem done = rig.item(id);
        QCOMPARE(done.status, QStringLiteral("failed"));
        QCOMPARE(done.result_text, QStringLiteral("无用户名发送未启用"));
        QCOMPARE(rig.all_sends(), 0);
    }

    void template_faults_data() {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("media");
        // An empty fault means the template can be sent.
        QTest::addColumn<QString>("fault");
        // Two blanks, not an empty string: content made only of whitespace counts as empty.
        QTest::newRow("empty") << "  " << "" << QStringLiteral("模板内容为空");
        QTest::newRow("missing file, no text") << "" << "missing.png" << QStringLiteral("模板文件不存在，请重新选择发送文件");
        QTest::newRow("missing file with text") << "hi" << "missing.png" << QString();
        QTest::newRow("file without text") << "" << "offer.pdf" << QString();
    }
    void template_faults() {
        QFETCH(QString, content);
        QFETCH(QString, media);
        QFETCH(QString, fault);
        TempRoot root;
        // Only offer.pdf is written to disk. missing.png gets a path in the same folder but no
        // file behind it.
        if (media == QLatin1String("offer.pdf"))
            SessionFixture::write_file(root.file(media));
        TemplateRecord record;
        record.content = content;
        record.media_path = media.isEmpty() ? QString() : root.file(media);
        // value_or turns "no fault" into an empty string, so both outcomes fit the one column.
        QCOMPARE(ReviewSender::template_fault(record).value_or(QString()), fault);
    }

    // A template emptied between the approval's check and the send: the item fails with the
    // template's fault, nothing is sent, and no account takes the blame.
    void a_template_broken_after_the_check_blames_no_account() {
        Rig rig(2);
        rig.f.sim.user(QStringLiteral("Waiting"), {}, QStringLiteral("waiting_customer"));
        TemplateRecord emptied = *rig.f.storage.get_template(rig.template_id);
        emptied.content = QStringLiteral("  ");
        rig.f.storage.save_template(rig.template_id, emptied);
        const qint64 id = rig.item_for(QStringLiteral("@waiting_customer"));
        rig.approve(id);
        const ReviewItem done = rig.item(id);
        QCOMPARE(done.status, QStringLiteral("failed"));
        QCOMPARE(done.result_text, QStringLiteral("模板内容为空"));
        QCOMPARE(rig.all_sends(), 0);
        QCOMPARE(rig.sender->failure_count("acc_a"), 0);
        QVERIFY(rig.applied.isEmpty());
    }

    // A template whose file is gone but which has text sends the text and says so in the log.
    void a_missing_template_file_falls_back_to_text() {
        Rig rig(1);
        // Has to exist before the approval, since the log line checked at the end is written
        // during the send.
        LogCapture logs;
        TemplateRecord record = *rig.f.storage.get_template(rig.template_id);
        record.media_path = rig.f.root.file("gone.png");
        // Saving under the existing id replaces the template that approve() schedules, so the send
        // meets the path of a file that was never created.
        rig.f.storage.save_template(rig.template_id, record);
        rig.f.sim.user(QStringLiteral("Text"), {}, QStringLiteral("text_customer"));
        const qint64 id = rig.item_for(QStringLiteral("@text_customer"));
        rig.approve(id);
        QCOMPARE(rig.item(id).status, QStringLiteral("sent_waiting"));
        QCOMPARE(rig.sends_from("acc_a"), 1);
        QCOMPARE(logs.matching("review", QStringLiteral("模板文件不存在，已降级发送文本")).size(), 1);
    }
};

QTEST_MAIN(TestReviewSender)
#include "test_review_sender.moc"
