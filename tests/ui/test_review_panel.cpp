// The review panel: row texts and display identities, buckets and hints, refreshes deferred while
// the operator works, the list model's differences, the delegate's buttons, and the status guards
// that keep a customer from getting a second message or a message after a rejection.

#include "../accounts/session_fixture.h"
#include "support/coro_harness.h"
#include "support/temp_root.h"

#include "core/async/timing.h"
#include "core/paths.h"
#include "services/review_sender.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "ui/workbench/review_display.h"
#include "ui/workbench/review_list_delegate.h"
#include "ui/workbench/review_list_model.h"
#include "ui/workbench/review_list_view.h"
#include "ui/workbench/review_panel_controller.h"
#include "ui/workbench/review_panel_wiring.h"
#include "ui/workbench/workbench_page.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

using namespace std::chrono_literals;
using test_support::spin_until;

namespace {

// The defaults give two calls with the same id and status identical rows, so a test controls
// exactly what differs between two lists. The content is built from the id: item 3 carries "内容 3",
// which the content role later shows as "内容：内容 3".
ReviewItem item_of(qint64 id, const QString &status, const QString &username = QStringLiteral("@customer_x"),
                   const QString &updated_at = QStringLiteral("2026-12-15 13:05:17")) {
    ReviewItem item;
    item.id = id;
    item.username = username;
    item.status = status;
    item.updated_at = updated_at;
    item.source_text = QStringLiteral("内容 %1").arg(id);
    return item;
}

// Takes the ids in row order. Comparing the result with a QList therefore checks the order of the
// rows as well as which items are listed.
QList<qint64> ids(const ReviewListModel &model) {
    QList<qint64> out;
    for (const ReviewItem &item : model.items())
        out << item.id;
    return out;
}

// Keeps an operation running until the caller sets the flag, looking again every 20 ms. The flag
// is read through a pointer, so the caller's variable has to outlive the coroutine.
QCoro::Task<void> hold_until(bool *release, OpContext ctx) {
    while (!*release)
        co_await sleep_for(20ms, ctx);
}

// The panel over a real page (its operation machinery and database writer), without accounts.
struct PanelRig {
    // Stays the first member: members are built in this order and destroyed in reverse, so the
    // temporary root exists before database_path() is called and goes away only after the storage
    // and the page.
    test_support::TempRoot root;
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(database_path());
    // A null manager and an empty proxy list are enough here, because the tests use the page only
    // for its running operations, its database writer and its status line.
    WorkbenchPage page{storage, nullptr, [] { return QList<ProxyRow>{}; }};
    // The hooks read this flag and the three values below through the rig on each call, so a test
    // can change one between two steps without building the panel again.
    bool visible = true;
    bool busy = false;
    // The panel's clock, which stands still unless a test moves it. Timers still run in real time,
    // so waiting with spin_for does not advance this value.
    double now = 1000.0;
    // 0 stands for no template chosen. An approval then ends with a request to pick one and leaves
    // the item in pending_review.
    qint64 template_id = 0;
    std::unique_ptr<ReviewPanelController> panel;
    std::unique_ptr<QAbstractItemModelTester> tester;
    ReviewListView view;
    int renders = 0;

    PanelRig() {
        ReviewPanelController::Hooks hooks = review_panel_page_hooks(&page);
        hooks.is_page_visible = [this] { return visible; };
        hooks.is_interaction_busy = [this] { return busy; };
        hooks.selected_template_id = [this] { return template_id; };
        hooks.monotonic_now = [this] { return now; };
        panel = std::make_unique<ReviewPanelController>(page.db_writer(), nullptr, hooks);
        tester = std::make_unique<QAbstractItemModelTester>(
            panel->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        panel->attach_view(&view);
        QObject::connect(panel.get(), &ReviewPanelController::rendered, [this] { ++renders; });
    }

    qint64 add(const QString &target, const QString &name = {}) {
        QMap<QString, QString> names;
        if (!name.isEmpty())
            names.insert(target, name);
        return storage
            ->create_review_items_from_text({}, "-100", 1, "2026-12-15 13:05:17", "内容：你好", {target},
                                            names)
            .first()
            .id;
    }
    bool settle() {
        return spin_until([this] { return page.runner().is_idle(); }, 20s);
    }
    void refresh() {
        panel->refresh_review_panel();
        QVERIFY(settle());
    }
    QString status_line() const { return page.ui().review_statusbar->text(); }
    ~PanelRig() {
        panel.reset();
        test_support::await_task(page.stop_db_writer());
    }
};

}  // namespace

class TestReviewPanel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void display_identity_data() {
        QTest::addColumn<QString>("customer");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("row_name");
        QTest::newRow("label and username") << "客户：张三"
                                            << "@zhang_san"
                                            << "张三 @zhang_san"
                                            << "张三 @zhang_san";
        QTest::newRow("label, brackets, typed id") << " 昵称: 《李四》 "
                                                   << "User:123456789"
                                                   << "李四 ID 123456789"
                                                   << "李四 ID 123456789";
        QTest::newRow("peer user id, empty label") << "用户："
                                                   << "PeerUser:55555"
                                                   << "ID 55555"
                                                   << "ID 55555";
        QTest::newRow("bare digits") << ""
                                     << "123456"
                                     << "123456"
                                     << "123456";
        QTest::newRow("name only") << "用户名：[王五]"
                                   << ""
                                   << "王五"
                                   << "王五";
        QTest::newRow("separators only") << "  ——|  "
                                         << "@ab_cdef"
                                         << "@ab_cdef"
                                         << "@ab_cdef";
        QTest::newRow("digits after @ fall back to the target") << ""
                                                                << "@12345"
                                                                << ""
                                                                << "@12345";
        QTest::newRow("a title's own bracket stays") << "[New lead] 2,000 recycled paper bags"
                                                     << "@buyer_01"
                                                     << "[New lead] 2,000 recycled paper bags @buyer_01"
                                                     << "[New lead] 2,000 recycled paper bags @buyer_01";
        QTest::newRow("nothing") << ""
                                 << ""
                                 << ""
                                 << "未知用户";
    }
    void display_identity() {
        QFETCH(QString, customer);
        QFETCH(QString, target);
        QFETCH(QString, identity);
        QFETCH(QString, row_name);
        QCOMPARE(review_display::display_identity(customer, target), identity);
        ReviewItem item;
        item.customer_name = customer;
        item.username = target;
        QCOMPARE(review_display::row_name(item), row_name);
    }

    void row_texts_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("text");
        QTest::newRow("scheduled with text") << "scheduled"
                                             << "尝试备用目标"
                                             << "尝试备用目标";
        QTest::newRow("scheduled") << "scheduled"
                                   << ""
                                   << "已安排";
        QTest::newRow("sending with text") << "sending"
                                           << "3号发送中"
                                           << "3号发送中";
        QTest::newRow("sending") << "sending"
                                 << ""
                                 << "发送中";
        QTest::newRow("sent waiting") << "sent_waiting"
                                      << "随便"
                                      << "发送成功";
        QTest::newRow("completed") << "completed"
                                   << ""
                                   << "发送成功";
        QTest::newRow("canceled by operator") << "canceled"
                                              << "已取消"
                                              << "已取消";
        QTest::newRow("canceled waiting without cancel text") << "canceled_waiting"
                                                              << "超时"
                                                              << "发送失败";
        QTest::newRow("failed keeps the plain text") << "failed"
                                                     << "模板内容为空"
                                                     << "发送失败";
        // Whether the customer got it is not known: neither success nor failure is claimed.
        const QString unknown = Storage::review_outcome_unknown_text();
        QTest::newRow("failed, outcome unknown") << "failed" << unknown << "结果未知";
        QTest::newRow("kept after a restart, outcome unknown") << "completed" << unknown << "结果未知";
        QTest::newRow("sending, the unknown text is no result yet") << "sending" << unknown << unknown;
    }
    void row_texts() {
        QFETCH(QString, status);
        QFETCH(QString, result);
        QFETCH(QString, text);
        QCOMPARE(review_display::status_text(status, result), text);
    }

    // The row's tool tip says what to do about an unknown outcome before what the item is about.
    void an_unknown_outcome_leads_the_tool_tip() {
        ReviewItem item;
        item.source_text = QStringLiteral("想要报价");
        QCOMPARE(review_display::tool_tip(item), QStringLiteral("想要报价"));
        item.result_text = Storage::review_outcome_unknown_text();
        QCOMPARE(review_display::tool_tip(item), Storage::review_outcome_unknown_text() + QStringLiteral("\n想要报价"));
    }

    void content_and_time() {
        ReviewItem item;
        item.source_text = QStringLiteral("  第一行\n第二行\r\n") + QString(50, QLatin1Char('x'));
        item.created_at = QStringLiteral("2026-12-15 09:41:00");
        // The outer spaces go and each line break, \r\n included, becomes one space. That gives 8
        // characters before the 50 x's, 58 in all; the cut at 48 keeps those 8 and 40 x's, and the
        // ellipsis comes on top of the 48.
        const QString joined = QStringLiteral("第一行 第二行 ") + QString(50, QLatin1Char('x'));
        QCOMPARE(review_display::content_line(item),
                 QStringLiteral("内容：") + joined.left(48) + QStringLiteral("…"));
        // The item has no message time yet, so the time of its creation is used. Once
        // source_message_time is set below, it wins over created_at.
        QCOMPARE(review_display::short_time(item), QStringLiteral("09:41"));
        item.source_message_time = QStringLiteral("2026-12-15 13:05:17");
        QCOMPARE(review_display::short_time(item), QStringLiteral("13:05"));
        // A value that is already hours and minutes has no date to cut off and has to pass through
        // unchanged.
        item.source_message_time = QStringLiteral("13:05");
        QCOMPARE(review_display::short_time(item), QStringLiteral("13:05"));
        item.source_text = QStringLiteral(" 短 ");
        QCOMPARE(review_display::content_line(item), QStringLiteral("内容：短"));
        item.source_text.clear();
        QCOMPARE(review_display::content_line(item), QStringLiteral("内容："));
    }

    // Each bucket lists its statuses; the hint says the round and the count, or why it is empty.
    void buckets_and_hints() {
        PanelRig rig;
        rig.refresh();
        QCOMPARE(rig.panel->hint_text(), QStringLiteral("等待监听到新的目标"));
        const qint64 pending = rig.add("@pending_one");
        const qint64 sent = rig.add("@sent_one");
        const qint64 done = rig.add("@done_one");
        const qint64 rejected = rig.add("@rejected_one");
        // The statuses are written straight to the storage, behind the panel's back, so the model
        // shows them only after the next refresh.
        rig.storage->update_review_item_status(sent, "sent_waiting", {}, {}, {}, {},
                                               QStringLiteral("发送成功"));
        rig.storage->update_review_item_status(done, "completed", {}, {}, {}, {}, QStringLiteral("发送成功"));
        rig.storage->update_review_item_status(rejected, "canceled", {}, {}, {}, {},
                                               QStringLiteral("已取消"));
        // With a single session in the list the first reservation uses up round 1, so the second
        // can only open round 2. That is the number the hint shows below.
        rig.storage->reserve_round_robin_slot({"a"});
        rig.storage->reserve_round_robin_slot({"a"});  // round 2

        rig.now += 1;
        rig.refresh();
        QCOMPARE(ids(*rig.panel->model()), QList<qint64>{pending});
        QCOMPARE(rig.panel->hint_text(), QStringLiteral("当前第 2 轮 · 共 1 条"));

        // Changing the bucket starts its own load, so settle() is enough and no refresh is called.
        rig.panel->set_bucket_index(1);
        QVERIFY(rig.settle());
        QCOMPARE(rig.panel->model()->rowCount(), 2);
        for (int row = 0; row < 2; ++row) {
            const QModelIndex index = rig.panel->model()->index(row);
            QVERIFY(!index.data(ReviewListModel::HasActionsRole).toBool());
            QCOMPARE(index.data(ReviewListModel::StatusTextRole).toString(), QStringLiteral("发送成功"));
        }
        // Only membership is checked, since the order of these two rows is not what this test is
        // about.
        QVERIFY(ids(*rig.panel->model()).contains(sent) && ids(*rig.panel->model()).contains(done));

        rig.panel->set_bucket_index(2);
        QVERIFY(rig.settle());
        QCOMPARE(ids(*rig.panel->model()), QList<qint64>{rejected});
        QCOMPARE(rig.panel->model()->index(0).data(ReviewListModel::StatusTextRole).toString(),
                 QStringLiteral("已取消"));
        // Putting the item back to pending_review empties the cancel bucket for the next hint. It
        // is also why the pending bucket has two rows at the end: the untouched item and this one.
        rig.storage->transition_review_item(rejected, {"canceled"}, "pending_review");
        rig.refresh();
        QCOMPARE(rig.panel->hint_text(), QStringLiteral("当前分类暂无记录"));

        // Any other index is the pending bucket.
        rig.panel->set_bucket_index(7);
        QVERIFY(rig.settle());
        QCOMPARE(rig.panel->bucket(), QStringLiteral("pending"));
        QCOMPARE(rig.panel->model()->rowCount(), 2);
    }

    // The model follows each new list by differences; only another bucket resets it, and an unchanged
    // signature renders nothing until 15 s have passed.
    void model_applies_differences() {
        // No writer, sender or hooks are needed, because _render_review_items is handed the rows,
        // the round and the time directly. Its last argument is the clock in seconds, and its
        // result says whether anything was rendered.
        ReviewPanelController panel(nullptr, nullptr, {});
        ReviewListModel *model = panel.model();
        QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy resets(model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moved(model, &QAbstractItemModel::rowsMoved);
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        // The order is resets, insertions, removals, moves, changes, so {1, 0, 0, 0, 0} means one
        // reset and nothing else.
        auto counts = [&] {
            return QList<int>{int(resets.size()), int(inserted.size()), int(removed.size()),
                              int(moved.size()), int(changed.size())};
        };
        auto clear = [&] {
            for (QSignalSpy *spy : {&resets, &inserted, &removed, &moved, &changed})
                spy->clear();
        };
        QList<ReviewItem> rows{item_of(3, "pending_review"), item_of(2, "pending_review"),
                               item_of(1, "pending_review")};
        QVERIFY(panel._render_review_items("pending", rows, 1, 0.0));
        QCOMPARE(counts(), (QList<int>{1, 0, 0, 0, 0}));
        clear();

        // The same rows 5 s after the last render: the signature matches and 15 s have not passed,
        // so the call returns false and the model stays silent.
        QVERIFY(!panel._render_review_items("pending", rows, 1, 5.0));
        QCOMPARE(counts(), (QList<int>{0, 0, 0, 0, 0}));

        // A status change in place.
        rows[1].status = QStringLiteral("canceled_waiting");
        QVERIFY(panel._render_review_items("pending", rows, 1, 6.0));
        QCOMPARE(counts(), (QList<int>{0, 0, 0, 0, 1}));
        QCOMPARE(model->index(1).data(ReviewListModel::StatusRole).toString(),
                 QStringLiteral("canceled_waiting"));
        clear();

        // A new item on top, one gone, one moved up.
        rows = {item_of(4, "pending_review"), item_of(1, "scheduled"), item_of(3, "pending_review")};
        // From 3, 2, 1 to 4, 1, 3: item 2 is removed, item 4 inserted and item 1 moved above item
        // 3, changing its status on the way. The 15 s for the next step count from this render at
        // 7.0.
        QVERIFY(panel._render_review_items("pending", rows, 1, 7.0));
        QCOMPARE(ids(*model), (QList<qint64>{4, 1, 3}));
        QCOMPARE(resets.size(), 0);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(removed.size(), 1);
        // The number of moves depends on how the model walks the list, so only the presence of one
        // is required.
        QVERIFY(moved.size() >= 1);
        QCOMPARE(model->index(1).data(ReviewListModel::StatusRole).toString(), QStringLiteral("scheduled"));
        clear();

        // Outside the signature (the content) only after 15 s.
        rows[2].source_text = QStringLiteral("新的内容");
        // The last render was at 7.0, so 21.0 is 14 s later and the new content has to wait. At
        // 22.0 exactly 15 s have passed, which is already enough.
        QVERIFY(!panel._render_review_items("pending", rows, 1, 21.0));
        QCOMPARE(model->index(2).data(ReviewListModel::ContentRole).toString(),
                 QStringLiteral("内容：内容 3"));
        QVERIFY(panel._render_review_items("pending", rows, 1, 22.0));
        QCOMPARE(counts(), (QList<int>{0, 0, 0, 0, 1}));
        QCOMPARE(model->index(2).data(ReviewListModel::ContentRole).toString(),
                 QStringLiteral("内容：新的内容"));
        clear();

        // Another bucket: a reset, even with the same ids.
        QVERIFY(panel._render_review_items("completed", rows, 1, 23.0));
        QCOMPARE(counts(), (QList<int>{1, 0, 0, 0, 0}));
        clear();
        // The bucket stays the same, so this is no reset. The three rows leave as one range, which
        // gives a single rowsRemoved signal.
        QVERIFY(panel._render_review_items("completed", {}, 1, 24.0));
        QCOMPARE(counts(), (QList<int>{0, 0, 1, 0, 0}));
        QCOMPARE(panel.hint_text(), QStringLiteral("当前分类暂无记录"));
    }

    // A capture while the operator works is announced at once and listed once, about 900 ms later; a
    // hidden page reloads nothing.
    void refresh_waits_while_interacting() {
        PanelRig rig;
        const qint64 id = rig.add("@zhang_san", QStringLiteral("客户：张三"));
        const ReviewItem item = *rig.storage->get_review_item(id);
        QVariantMap payload;
        payload.insert("review_items", QVariantList{item.to_map()});

        rig.busy = true;
        rig.panel->on_listener_captured(payload);
        rig.panel->on_listener_captured(payload);
        QCOMPARE(rig.status_line(), QStringLiteral("新待审核：张三 @zhang_san 13:05"));
        QVERIFY(rig.panel->_review_refresh_scheduled);
        QVERIFY(rig.page.runner().is_idle());
        test_support::spin_for(500ms);
        QCOMPARE(rig.renders, 0);
        rig.busy = false;
        QVERIFY(spin_until([&] { return rig.renders == 1; }, 3s));
        QVERIFY(rig.settle());
        test_support::spin_for(1000ms);
        QCOMPARE(rig.renders, 1);
        QCOMPARE(ids(*rig.panel->model()), QList<qint64>{id});

        // No review items: nothing is said or reloaded.
        rig.page.ui().review_statusbar->setText(QStringLiteral("不变"));
        rig.panel->on_listener_captured(QVariantMap{{"chat_id", "-100"}});
        QCOMPARE(rig.status_line(), QStringLiteral("不变"));

        rig.visible = false;
        rig.now += 100;
        rig.storage->create_review_items_from_text({}, "-100", 2, {}, "x", {"@second_one"});
        rig.panel->refresh_review_panel();
        QVERIFY(rig.page.runner().is_idle());
        QCOMPARE(rig.panel->model()->rowCount(), 1);
    }

    // The buttons sit where they are painted; a click on one disables both until its decision ends.
    void delegate_buttons_and_clicks() {
        PanelRig rig;
        const qint64 first = rig.add("@first_one", QStringLiteral("甲"));
        rig.storage->update_review_item_status(rig.add("@sent_one"), "sent_waiting", {}, {}, {}, {},
                                               "发送成功");
        rig.view.resize(420, 400);
        rig.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&rig.view));
        rig.refresh();
        const int pending_row = rig.panel->model()->row_of(first);
        const int sent_row = 1 - pending_row;

        // Positions are read only after the view is exposed and the rows are loaded; before that
        // there is no laid-out row to measure.
        const QRect row = rig.view.visualRect(rig.panel->model()->index(pending_row));
        const QRect approve = rig.view.approve_rect(pending_row);
        const QRect reject = rig.view.reject_rect(pending_row);
        QCOMPARE(approve.size(), QSize(42, 32));
        QCOMPARE(reject.size(), QSize(42, 32));
        QVERIFY(row.contains(approve) && row.contains(reject));
        // The rectangles must not overlap and approve stays on the left, so one click can never
        // count as both decisions.
        QVERIFY(!approve.intersects(reject) && approve.right() < reject.left());

        QSignalSpy approvals(rig.view.review_delegate(), &ReviewListDelegate::approve_requested);
        QSignalSpy rejections(rig.view.review_delegate(), &ReviewListDelegate::reject_requested);
        // A row without buttons takes no decision where its buttons would be.
        QTest::mouseClick(rig.view.viewport(), Qt::LeftButton, {}, rig.view.approve_rect(sent_row).center());
        QCOMPARE(approvals.size(), 0);

        // No template chosen: the approval stops at once and the buttons come back.
        QTest::mouseClick(rig.view.viewport(), Qt::LeftButton, {}, approve.center());
        QCOMPARE(approvals.size(), 1);
        QCOMPARE(approvals.first().first().toLongLong(), first);
        // mouseClick delivers its events before it returns, so the buttons are already disabled
        // here although the approval has not finished. The next two clicks arrive in that gap and
        // must be swallowed.
        QVERIFY(!rig.panel->model()->index(pending_row).data(ReviewListModel::ActionsEnabledRole).toBool());
        QTest::mouseClick(rig.view.viewport(), Qt::LeftButton, {}, approve.center());
        QTest::mouseClick(rig.view.viewport(), Qt::LeftButton, {}, reject.center());
        QCOMPARE(approvals.size(), 1);
        QCOMPARE(rejections.size(), 0);
        QVERIFY(rig.settle());
        QCOMPARE(rig.status_line(), QStringLiteral("请先在右侧选择可用消息模版。"));
        // The approval ended without a decision, so the row has to become usable again; otherwise
        // the operator could not retry after choosing a template.
        QVERIFY(rig.panel->model()->index(pending_row).data(ReviewListModel::ActionsEnabledRole).toBool());
        QCOMPARE(rig.storage->get_review_item(first)->status, QStringLiteral("pending_review"));

        // Reject: the item moves to the cancel bucket and the line names the customer.
        rig.now += 1;
        QTest::mouseClick(rig.view.viewport(), Qt::LeftButton, {}, reject.center());
        QCOMPARE(rejections.size(), 1);
        QVERIFY(rig.settle());
        QCOMPARE(rig.storage->get_review_item(first)->status, QStringLiteral("canceled_waiting"));
        QCOMPARE(rig.status_line(), QStringLiteral("已取消：甲 @first_one"));
        // The decision is stored before the list follows, because the row leaves with a later
        // refresh. The test therefore waits for it and does not check at once.
        QVERIFY(spin_until([&] { return rig.panel->model()->row_of(first) < 0; }, 5s));
    }
};

namespace {

// The panel, the sender and a page over the simulated network: two accounts and one customer.
struct GuardRig {
    // Owns the simulated network, the storage and the session manager that the other members point
    // to, so it is declared first and destroyed last.
    test_support::SessionFixture f;
    // The page and the sender take a shared pointer, but the storage belongs to the fixture. The
    // empty deleter keeps the last owner from freeing it a second time.
    std::shared_ptr<Storage> storage{&f.storage, [](Storage *) {}};
    std::unique_ptr<WorkbenchPage> page;
    std::unique_ptr<ReviewSender> sender;
    std::unique_ptr<ReviewPanelController> panel;
    QHash<QString, qint64> user_of;
    qint64 template_id = 0;
    qint64 item_id = 0;

    GuardRig() {
        QList<SendingAccount> orbs;
        for (int i = 0; i < 2; ++i) {
            const QString name = QStringLiteral("acc_%1").arg(QChar('a' + i));
            const qint64 user = f.sim.user(QStringLiteral("Account %1").arg(i + 1));
            f.signed_in_session(user, name);
            user_of.insert(name, user);
            orbs << SendingAccount{name, QString(), i + 1};
        }
        f.sim.user(QStringLiteral("Customer"), {}, QStringLiteral("guard_customer"));
        f.start();
        page = std::make_unique<WorkbenchPage>(storage, f.manager.get(), [] { return QList<ProxyRow>{}; });
        ReviewSender::Hooks sender_hooks;
        sender_hooks.matrix_accounts = [orbs] { return orbs; };
        sender =
            std::make_unique<ReviewSender>(storage, page->db_writer(), f.manager.get(), sender_hooks);
        ReviewPanelController::Hooks hooks = review_panel_page_hooks(page.get());
        hooks.selected_template_id = [this] { return template_id; };
        panel = std::make_unique<ReviewPanelController>(page->db_writer(), sender.get(), hooks);
        TemplateRecord record;
        record.name = QStringLiteral("问候");
        record.content = QStringLiteral("您好");
        template_id = f.storage.save_template(0, record);
        item_id =
            f.storage.create_review_items_from_text({}, {}, 0, {}, "新客户", {"@guard_customer"}).first().id;
    }
    ~GuardRig() {
        panel.reset();
        sender.reset();
        test_support::await_task(page->stop_db_writer());
        page.reset();
    }
    int sends() const {
        int total = 0;
        for (const qint64 user : user_of)
            total += f.sim->request_count(QStringLiteral("messages.sendMessage"), user);
        return total;
    }
    bool settle() {
        return spin_until([this] { return page->runner().is_idle(); }, 30s);
    }
};

}  // namespace

class TestReviewGuards : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Decisions on one item, in the order the operator makes them: whatever waits or runs, the
    // customer gets at most one message and the item ends in the status of the decision that won.
    void decisions_on_one_item_data() {
        // The steps are words that decisions_on_one_item carries out in turn. After them come the
        // status the item must end in and the number of messages the network must have seen.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("sends");
        // Both decisions queue up while the lock is held. The rejection runs first and moves the
        // item on, so the approval behind it finds nothing to send: canceled_waiting and 0
        // messages.
        QTest::newRow("reject then approve behind a held lock")
            << QStringList{"hold", "reject", "approve", "release"} << "canceled_waiting" << 0;
        // The first approval has finished by the second one, as when a row is still shown with its
        // old status. The second is accepted as an operation but finds the item already in
        // sent_waiting.
        QTest::newRow("approve, finish, approve the stale row")
            << QStringList{"approve", "settle", "approve"} << "sent_waiting" << 1;
        QTest::newRow("approve then a queued reject")
            << QStringList{"approve", "reject"} << "sent_waiting" << 1;
        QTest::newRow("approve and reject behind a held lock")
            << QStringList{"hold", "approve", "reject", "release"} << "sent_waiting" << 1;
    }
    void decisions_on_one_item() {
        QFETCH(QStringList, steps);
        QFETCH(QString, status);
        QFETCH(int, sends);
        GuardRig rig;
        bool release = false;
        for (const QString &step : steps) {
            if (step == QLatin1String("hold")) {
                // Occupies the lock that the decisions wait for, so the steps after it are queued
                // before any of them runs. Without it the first decision could finish before the
                // second is made.
                rig.page->_submit_operation([&release](OpContext ctx) { return hold_until(&release, ctx); },
                                            QStringLiteral("占用"), {}, {}, 60.0, true,
                                            QStringLiteral("silent"));
            } else if (step == QLatin1String("release")) {
                release = true;
            } else if (step == QLatin1String("settle")) {
                QVERIFY(rig.settle());
            } else if (step == QLatin1String("approve")) {
                // Nonzero means only that the decision was accepted as an operation. Whether it
                // wins is settled when it runs, against the item's status at that moment.
                QVERIFY(rig.panel->approve_review_item(rig.item_id) != 0);
            } else if (step == QLatin1String("reject")) {
                QVERIFY(rig.panel->reject_review_item(rig.item_id) != 0);
            }
        }
        QVERIFY(rig.settle());
        // Leaves time for a late second send to reach the network, so the count below would catch
        // it.
        test_support::spin_for(200ms);
        const ReviewItem item = *rig.f.storage.get_review_item(rig.item_id);
        QCOMPARE(item.status, status);
        QCOMPARE(rig.sends(), sends);
        // A decision that lost took nothing from the accounts either.
        QCOMPARE(rig.f.storage.get_round_robin_state().used_sessions.size(), sends);
        // The number of sends is 0 or 1, so it also selects the expected text: 1 gives "发送成功", 0
        // gives "已取消".
        QCOMPARE(item.result_text, sends ? QStringLiteral("发送成功") : QStringLiteral("已取消"));
    }

    // A template that cannot be sent fails the item before any account is reserved.
    void broken_template_touches_no_account_data() {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("media");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << " "
                               << "" << QStringLiteral("模板内容为空");
        QTest::newRow("missing file, no text")
            << ""
            << "gone.png" << QStringLiteral("模板文件不存在，请重新选择发送文件");
    }
    void broken_template_touches_no_account() {
        QFETCH(QString, content);
        QFETCH(QString, media);
        QFETCH(QString, text);
        GuardRig rig;
        TemplateRecord record = *rig.f.storage.get_template(rig.template_id);
        record.content = content;
        record.media_path = media.isEmpty() ? QString() : rig.f.root.file(media);
        rig.f.storage.save_template(rig.template_id, record);
        QVERIFY(rig.panel->approve_review_item(rig.item_id) != 0);
        QVERIFY(rig.settle());
        const ReviewItem item = *rig.f.storage.get_review_item(rig.item_id);
        QCOMPARE(item.status, QStringLiteral("failed"));
        QCOMPARE(item.result_text, text);
        QCOMPARE(item.assigned_session, QString());
        QCOMPARE(rig.page->ui().review_statusbar->text(), text);
        QCOMPARE(rig.sends(), 0);
        QVERIFY(rig.f.storage.get_round_robin_state().used_sessions.isEmpty());
        QCOMPARE(rig.sender->failure_count("acc_a"), 0);
    }

    // The approval names the account it scheduled, then sends from it.
    void approval_schedules_then_sends() {
        GuardRig rig;
        QVERIFY(rig.panel->approve_review_item(rig.item_id) != 0);
        // 0 means that nothing was queued. This holds only while the first approval is open: after
        // a settle() the same call gets a nonzero id again, and the item's status has to stop it.
        QCOMPARE(rig.panel->approve_review_item(rig.item_id), quint64(0));  // the same item, still waiting
        QVERIFY(rig.settle());
        const ReviewItem item = *rig.f.storage.get_review_item(rig.item_id);
        QCOMPARE(item.status, QStringLiteral("sent_waiting"));
        // In a fresh round the first account of the matrix is taken, hence acc_a with slot 1 in
        // round 1.
        QCOMPARE(item.assigned_session, QStringLiteral("acc_a"));
        QCOMPARE(item.assigned_slot, 1);
        QCOMPARE(item.template_id, rig.template_id);
        QCOMPARE(item.round_no, 1);
        QCOMPARE(rig.sends(), 1);
    }
};

// Both classes run one after the other under a single QApplication. qExec returns the number of
// failures, and joining the two with OR gives 0 only if both are 0, so a failure in the first is
// not lost when the second passes.
int main(int argc, char **argv) {
    QApplication app(argc, argv);
    int status = 0;
    {
        TestReviewPanel panel;
        status |= QTest::qExec(&panel, argc, argv);
    }
    {
        TestReviewGuards guards;
        status |= QTest::qExec(&guards, argc, argv);
    }
    return status;
}

#include "test_review_panel.moc"
