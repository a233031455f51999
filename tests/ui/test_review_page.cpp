// The review column on the real workbench page over the simulated network: an approval sends one
// message from the next account of the matrix, and that message lands once in the account's chat
// (memory, database, dialog preview, the chat view's signal); a capture that arrives while the
// operator works is announced at once and listed later; the template chosen in the selector is
// the one sent.

#include "../accounts/session_fixture.h"
#include "support/coro_harness.h"

#include "core/event_bus.h"
#include "listener/listener_service.h"
#include "services/message_service.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "telegram/sim/sim_world.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/review_list_model.h"
#include "ui/workbench/review_list_view.h"
#include "ui/workbench/review_panel_controller.h"
#include "ui/workbench/composer_controller.h"
#include "ui/workbench/workbench_page.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

using namespace std::chrono_literals;
using test_support::spin_for;
using test_support::spin_until;

namespace {

// Inspections are not what these tests look at: every account reads as healthy at once.
QCoro::Task<QVariantMap> healthy(QString session, bool, bool, OpContext) {
    co_return QVariantMap{{QStringLiteral("session_name"), session}, {QStringLiteral("status"), QStringLiteral("normal")}};
}

struct PageRig {
    test_support::SessionFixture f;
    std::shared_ptr<Storage> storage{&f.storage, [](Storage *) {}};
    AppEventBus bus;
    std::unique_ptr<ListenerService> listener;
    std::unique_ptr<WorkbenchPage> page;
    QStringList sessions;
    QHash<QString, qint64> user_of;
    qint64 first_template = 0;

    explicit PageRig(int accounts) {
        for (int i = 0; i < accounts; ++i) {
            const QString name = QStringLiteral("acc_%1").arg(QChar('a' + i));
            const qint64 user = f.sim.user(QStringLiteral("Desk %1").arg(i + 1));
            f.signed_in_session(user, name);
            user_of.insert(name, user);
            sessions << name;
        }
        TemplateRecord record;
        record.name = QStringLiteral("问候");
        record.content = QStringLiteral("您好，我是客服");
        first_template = f.storage.save_template(0, record);
        f.start();
        listener = std::make_unique<ListenerService>(f.storage, *f.manager);
        page = std::make_unique<WorkbenchPage>(storage, f.manager.get(), [] { return QList<ProxyRow>{}; },
                                               listener.get(), &bus);
        page->set_account_inspector(healthy);
        page->resize(1500, 800);
        page->show();
    }
    ~PageRig() {
        page->stop_all_operations();
        test_support::await_task(page->stop_db_writer());
        page.reset();
        test_support::await_task(listener->shutdown(), 30s);
        listener.reset();
    }

    qint64 customer(const QString &username) { return f.sim.user(QStringLiteral("Buyer"), {}, username); }
    qint64 item_for(const QString &target, const QString &name = {}) {
        QMap<QString, QString> names;
        if (!name.isEmpty())
            names.insert(target, name);
        return f.storage
            .create_review_items_from_text({}, "-100", 1, "2026-12-15 13:05:17", "内容：要货", {target}, names)
            .first()
            .id;
    }
    ReviewListModel *model() const { return page->review_controller()->model(); }
    bool settle() {
        return spin_until([this] { return page->runner().is_idle(); }, 30s);
    }
    bool templates_listed(int count) {
        return spin_until([this, count] { return page->ui().template_combo->count() == count; }, 10s);
    }
    // The texts sent to `peer_user`, with the account that sent each.
    QList<QPair<qint64, QString>> sent_to(qint64 peer_user) const {
        QList<QPair<qint64, QString>> out;
        for (const tg::sim::SimRequestRecord &r : f.sim->requests()) {
            if (r.method == QLatin1String("messages.sendMessage") &&
                r.request.get_object("peer").get_long("user_id") == peer_user)
                out.append({r.account, r.request.get_string("message")});
        }
        return out;
    }
};

int rows_with_id(const QList<MessageRow> &rows, qint64 id) {
    return int(std::count_if(rows.cbegin(), rows.cend(), [id](const MessageRow &row) { return row.id == id; }));
}

}  // namespace

class TestReviewPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Two approvals: the first account of the matrix sends the first, the next one the second; each
    // message is in its account's history once, before and after the refreshes that follow a send,
    // in memory and in the database, and the chat view is told.
    void approvals_send_from_the_matrix_order_into_the_history() {
        PageRig rig(3);
        const qint64 buyer_one = rig.customer(QStringLiteral("page_buyer_one"));
        const qint64 buyer_two = rig.customer(QStringLiteral("page_buyer_two"));
        QVERIFY(rig.templates_listed(1));
        QVERIFY(rig.settle());
        const QStringList order = rig.page->accounts()._all_orb_session_names();
        QCOMPARE(order.size(), 3);
        QSignalSpy changed(rig.page.get(), &WorkbenchPage::history_rows_changed);

        const qint64 first = rig.item_for(QStringLiteral("@page_buyer_one"), QStringLiteral("客户：王芳"));
        const qint64 second = rig.item_for(QStringLiteral("@page_buyer_two"));
        QVERIFY(rig.page->approve_review_item(first) != 0);
        QVERIFY(rig.settle());
        QVERIFY(rig.page->approve_review_item(second) != 0);
        QVERIFY(rig.settle());

        const ReviewItem one = *rig.f.storage.get_review_item(first);
        const ReviewItem two = *rig.f.storage.get_review_item(second);
        QCOMPARE(one.status, QStringLiteral("sent_waiting"));
        QCOMPARE(two.status, QStringLiteral("sent_waiting"));
        QCOMPARE(one.assigned_session, order.at(0));
        QCOMPARE(two.assigned_session, order.at(1));
        QCOMPARE(one.assigned_slot, rig.page->matrix_model()->orb_for_session(order.at(0)) + 1);
        QCOMPARE(rig.sent_to(buyer_one),
                 (QList<QPair<qint64, QString>>{{rig.user_of.value(order.at(0)), QStringLiteral("您好，我是客服")}}));
        QCOMPARE(rig.sent_to(buyer_two),
                 (QList<QPair<qint64, QString>>{{rig.user_of.value(order.at(1)), QStringLiteral("您好，我是客服")}}));

        // At once: the row in memory, the dialog on top of the account's list, the chat view told.
        const QString key = QStringLiteral("User:%1").arg(buyer_one);
        QVERIFY(spin_until([&] { return !rig.page->message_service()->memory_history(order.at(0), key).isEmpty(); }, 5s));
        const QList<MessageRow> shown = rig.page->message_service()->memory_history(order.at(0), key);
        QCOMPARE(shown.size(), 1);
        const MessageRow sent = shown.first();
        QVERIFY(sent.out);
        QCOMPARE(sent.text, QStringLiteral("您好，我是客服"));
        QCOMPARE(sent.sender_name, QStringLiteral("我"));
        QVERIFY(sent.id > 0);
        // Its live event will be recognised as this console's own send.
        QVERIFY(rig.page->composer().echo_memory().size(order.at(0), buyer_one) == 1);
        QVERIFY(changed.contains(QVariantList{order.at(0), key}));
        const QList<DialogListRow> dialogs = rig.page->cached_dialogs(order.at(0));
        QVERIFY(!dialogs.isEmpty());
        QCOMPARE(dialogs.first().peer_id, buyer_one);
        QCOMPARE(dialogs.first().preview, QStringLiteral("您好，我是客服"));
        QCOMPARE(dialogs.first().title, QStringLiteral("王芳 @page_buyer_one"));
        // Nothing of it in another account's chat.
        QVERIFY(rig.page->message_service()->memory_history(order.at(1), key).isEmpty());

        // After both refreshes (450 and 1800 ms) it is still there once, now also in the database.
        spin_for(2200ms);
        QVERIFY(rig.settle());
        QCOMPARE(rows_with_id(rig.page->message_service()->memory_history(order.at(0), key), sent.id), 1);
        QVERIFY(spin_until(
            [&] {
                const QList<MessageRow> stored = deserialize_history(
                    rig.f.storage.get_message_history_cache(order.at(0), key).toUtf8());
                return rows_with_id(stored, sent.id) == 1;
            },
            5s));
        QCOMPARE(rig.sent_to(buyer_one).size(), 1);
    }

    // A capture while the operator clicks around is announced at once and listed once the
    // interaction window has closed, not before.
    void capture_while_interacting_is_listed_later() {
        PageRig rig(1);
        QVERIFY(QTest::qWaitForWindowExposed(rig.page.get()));
        // Shown: the panel loads, once the account switch of the start has let go of the operator.
        QVERIFY(spin_until([&] { return rig.page->ui().review_hint->text() == QStringLiteral("等待监听到新的目标"); }, 5s));
        QVERIFY(rig.settle());
        QCOMPARE(rig.model()->rowCount(), 0);

        const qint64 id = rig.item_for(QStringLiteral("@zhang_wei_88"), QStringLiteral("客户：张伟"));
        QVariantMap payload;
        payload.insert(QStringLiteral("review_items"), QVariantList{rig.f.storage.get_review_item(id)->to_map()});
        rig.page->_protect_interaction(1500);
        Q_EMIT rig.listener->message_captured(payload);
        QCOMPARE(rig.page->ui().review_statusbar->text(), QStringLiteral("新待审核：张伟 @zhang_wei_88 13:05"));
        spin_for(700ms);
        QCOMPARE(rig.model()->rowCount(), 0);
        QVERIFY(spin_until([&] { return rig.model()->row_of(id) == 0; }, 5s));
        QCOMPARE(rig.page->ui().review_hint->text(), QStringLiteral("当前第 1 轮 · 共 1 条"));
    }

    // A capture while another page is shown is listed as soon as the workbench is back, not at the
    // next periodic refresh twelve seconds later.
    void capture_while_hidden_is_listed_on_return() {
        PageRig rig(1);
        QVERIFY(QTest::qWaitForWindowExposed(rig.page.get()));
        QVERIFY(spin_until([&] { return rig.page->ui().review_hint->text() == QStringLiteral("等待监听到新的目标"); }, 5s));
        QVERIFY(rig.settle());

        rig.page->set_page_active(false);
        rig.page->hide();
        const qint64 id = rig.item_for(QStringLiteral("@li_na_66"), QStringLiteral("客户：李娜"));
        QVariantMap payload;
        payload.insert(QStringLiteral("review_items"), QVariantList{rig.f.storage.get_review_item(id)->to_map()});
        Q_EMIT rig.listener->message_captured(payload);
        spin_for(300ms);
        QCOMPARE(rig.model()->rowCount(), 0);

        rig.page->show();
        rig.page->set_page_active(true);
        QVERIFY(spin_until([&] { return rig.model()->row_of(id) == 0; }, 3s));
    }

    // The template picked in the selector, also one added after the page was built, is what the
    // customer gets; a disabled one is never offered.
    void the_chosen_template_is_sent() {
        PageRig rig(1);
        const qint64 buyer = rig.customer(QStringLiteral("page_buyer_three"));
        QVERIFY(rig.templates_listed(1));
        TemplateRecord second;
        second.name = QStringLiteral("报价");
        second.content = QStringLiteral("这是报价单");
        const qint64 second_id = rig.f.storage.save_template(0, second);
        TemplateRecord off;
        off.name = QStringLiteral("停用");
        off.content = QStringLiteral("不该发出");
        off.enabled = false;
        rig.f.storage.save_template(0, off);
        rig.bus.emit_templates_changed();
        QVERIFY(rig.templates_listed(2));
        QCOMPARE(rig.page->ui().template_combo->currentData().toLongLong(), rig.first_template);
        rig.page->ui().template_combo->setCurrentIndex(rig.page->ui().template_combo->findData(second_id));
        QCOMPARE(rig.page->ui().template_combo->itemText(rig.page->ui().template_combo->currentIndex()),
                 QStringLiteral("#%1 报价").arg(second_id));

        const qint64 id = rig.item_for(QStringLiteral("@page_buyer_three"));
        QVERIFY(rig.page->approve_review_item(id) != 0);
        QVERIFY(rig.settle());
        QCOMPARE(rig.f.storage.get_review_item(id)->template_id, second_id);
        QCOMPARE(rig.sent_to(buyer),
                 (QList<QPair<qint64, QString>>{{rig.user_of.value("acc_a"), QStringLiteral("这是报价单")}}));
    }
};

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    TestReviewPage test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_review_page.moc"
