#include "accounts/proxy_service.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/microsocks.h"
#include "support/temp_root.h"
#include "telegram/mtproto/mtproto_backend.h"
#include "telegram/mtproto_server/mtproto_server.h"
#include "telegram/sim/sim_world.h"
#include "ui/config/proxy_tab.h"
#include "ui/config/proxy_test_worker.h"
#include "ui/message_box_seam.h"

#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <optional>

using namespace std::chrono_literals;
using test_support::spin_until;

namespace {

// Keeps each request in order and answers it at once, so no test waits for a user. `answer`
// matters only for boxes with the Question icon; others get Ok. The responder captures `this`, so
// a recorder must stay where it was built, and it is declared last so that the list and the answer
// exist before it can be called.
struct BoxRecorder {
    QList<MessageBoxRequest> boxes;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    ScopedMessageBoxResponder responder{[this](const MessageBoxRequest &request) {
        boxes.append(request);
        return request.icon == QMessageBox::Question ? answer : QMessageBox::Ok;
    }};
};

// A loopback server standing in for a Telegram endpoint.
class Endpoint : public QObject {
public:
    Endpoint() {
        // Port 0 lets the system pick a free port, which serverPort() then reports; tests running
        // side by side don't collide.
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
            // Accepted sockets are moved under this object and left open without a reply; they
            // live as long as the endpoint does.
            while (QTcpSocket *socket = _server.nextPendingConnection())
                socket->setParent(this);
        });
    }
    ProxyProbeEndpoint endpoint() const { return {QStringLiteral("127.0.0.1"), _server.serverPort()}; }

private:
    QTcpServer _server;
};

// A "proxy" that takes each connection and hangs up after a while without a word.
class SlowHangUp : public QObject {
public:
    SlowHangUp() {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                socket->setParent(this);
                // The socket is the timer's context, so the call is dropped if the socket is
                // destroyed before the 300 ms are over.
                QTimer::singleShot(300, socket, [socket] { socket->abort(); });
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }

private:
    QTcpServer _server;
};

// Member order matters: the storage path comes from `root`, and `service` takes the storage and
// the port of an endpoint that is already listening. Destruction runs the other way, so the
// database goes before its directory.
struct Rig {
    test_support::TempRoot root;
    Storage storage{QDir(root.path()).filePath("data/workbench.db")};
    Endpoint endpoint;
    ProxyService service{storage, {endpoint.endpoint()}};
    BoxRecorder recorder;

    // Goes through the service's own parser, so the row looks like an imported one. The returned
    // copy carries the id that tests later compare with the table and with account bindings.
    ProxyRow add_proxy(const QString &name, quint16 port, const QString &note = {}) {
        ProxyRow row = service.parse_line(QStringLiteral("127.0.0.1:%1").arg(port));
        row.name = name;
        row.note = note;
        storage.add_proxy(row);
        return row;
    }

    // Odd accounts are workbench, even ones listener: a count of 3 gives acc1 workbench, acc2
    // listener, acc3 workbench. Rebinding is thereby checked across both types. With no proxy id
    // the accounts start unbound.
    void add_accounts(int count, const QString &proxy_id = {}) {
        for (int i = 1; i <= count; ++i) {
            AccountRecord account;
            account.session_name = QStringLiteral("acc%1").arg(i);
            account.account_type = i % 2 ? QStringLiteral("workbench") : QStringLiteral("listener");
            account.proxy_id = proxy_id;
            storage.upsert_session_account(account);
        }
    }

    // One id per account in the order storage returns them, with an empty string for an unbound
    // account. Expected lists depend on that order.
    QStringList bindings() {
        QStringList ids;
        for (const AccountRecord &account : storage.get_session_accounts())
            ids << account.proxy_id;
        return ids;
    }
};

// Sees every event of the objects it filters.
class EventWatcher : public QObject {
public:
    explicit EventWatcher(std::function<void(QEvent *)> seen) : _seen(std::move(seen)) {}
    bool eventFilter(QObject *, QEvent *event) override {
        _seen(event);
        return false;
    }

private:
    std::function<void(QEvent *)> _seen;
};

// Matches only the start, since counts may follow. A label that already shows the prefix satisfies
// it immediately, so wait for a text the previous step can't have left behind.
bool wait_status(ProxyTab &tab, const QString &prefix) {
    return spin_until([&] { return tab.status_label->text().startsWith(prefix); }, 30s);
}

}  // namespace

class TestProxyTab : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void layout_and_import() {
        Rig rig;
        const ProxyRow stored = rig.add_proxy("stored", 1080);
        ProxyTab tab(&rig.storage, &rig.service);
        QVERIFY(spin_until([&] { return tab.table->rowCount() == 1; }));
        QCOMPARE(tab.status_label->text(), QStringLiteral("等待导入代理"));
        QCOMPARE(tab.input->height(), 160);
        QCOMPARE(tab.input->placeholderText(),
                 QStringLiteral("一行一个代理，支持 host:port / host:port:user:pass / user:pass@host:port / socks5://... / "
                                "tg://proxy?server=...&port=...&secret=..."));
        QStringList headers;
        for (int c = 0; c < tab.table->columnCount(); ++c)
            headers << tab.table->horizontalHeaderItem(c)->text();
        QCOMPARE(headers, (QStringList{"名称", "类型", "地址", "端口", "账号", "启用", "备注"}));
        QCOMPARE(tab.table->item(0, 0)->data(Qt::UserRole).toString(), stored.id);
        QCOMPARE(tab.table->item(0, 1)->text(), QStringLiteral("SOCKS5"));
        QCOMPARE(tab.table->item(0, 5)->text(), QStringLiteral("是"));

        const QString pasted = QStringLiteral("  127.0.0.1:1080\n\nnot a proxy line\nuser:pw@10.0.0.7:9050  \n");
        tab.input->setPlainText(pasted);
        tab.import_btn->click();
        QVERIFY(wait_status(tab, "识别成功"));
        QCOMPARE(tab.status_label->text(),
                 QStringLiteral("识别成功 2 条，导入新增 1 条，失败 1 条（第 3 行：无法识别代理格式: not a proxy line）"));
        QCOMPARE(tab.table->rowCount(), 2);
        QCOMPARE(rig.storage.get_proxies().size(), 2);
        QCOMPARE(tab.input->toPlainText(), pasted);
    }

    void nothing_to_test_or_clear() {
        Rig rig;
        ProxyTab tab(&rig.storage, &rig.service);
        tab.test_btn->click();
        QVERIFY(wait_status(tab, "当前没有可测试的代理"));
        QCOMPARE(rig.recorder.boxes.size(), 1);
        QCOMPARE(rig.recorder.boxes[0].title, QStringLiteral("结果"));
        QVERIFY(!tab.testing && tab.test_btn->isEnabled());
        tab.clear_btn->click();
        QVERIFY(wait_status(tab, "当前没有代理可清空"));
        // Clearing an empty list only sets the label; the one box is still that of the test
        // button.
        QCOMPARE(rig.recorder.boxes.size(), 1);
    }

    // A real SOCKS5 proxy and a dead loopback port: notes for both, every account on the live one.
    void testing_rebinds_to_the_working_proxies() {
        Rig rig;
        test_support::Microsocks socks;
        QVERIFY(socks.start());
        const ProxyRow live = rig.add_proxy("live", socks.port());
        const ProxyRow dead = rig.add_proxy("dead", test_support::free_loopback_port());
        rig.add_accounts(3, dead.id);
        ProxyTab tab(&rig.storage, &rig.service);
        QVERIFY(spin_until([&] { return tab.table->rowCount() == 2; }));

        tab.test_btn->click();
        QVERIFY(spin_until([&] { return tab.testing; }));
        QVERIFY(!tab.import_btn->isEnabled() && !tab.test_btn->isEnabled() && !tab.clear_btn->isEnabled());
        QVERIFY(wait_status(tab, "测试完成"));
        QCOMPARE(tab.status_label->text(), QStringLiteral("测试完成：成功 1 / 失败 1，已覆盖重绑 3 个账号"));
        QCOMPARE(rig.bindings(), QStringList(3, live.id));
        QVERIFY(!tab.testing && tab.import_btn->isEnabled() && tab.test_btn->isEnabled() && tab.clear_btn->isEnabled());
        QVERIFY(!tab._progress);

        const MessageBoxRequest box = rig.recorder.boxes.last();
        QCOMPARE(box.title, QStringLiteral("测试并自动重绑完成"));
        QVERIFY2(box.text.startsWith("成功代理 1 个，失败 1 个。\n已按延迟从低到高覆盖重绑 3 个账号。\n最快延迟 "),
                 qPrintable(box.text));
        QVERIFY(box.text.endsWith(" ms。"));

        QCOMPARE(rig.storage.get_proxy(live.id)->note.left(8), QStringLiteral("最近测试：成功 "));
        QVERIFY(rig.storage.get_proxy(live.id)->note.endsWith(" ms"));
        QVERIFY(rig.storage.get_proxy(dead.id)->note.startsWith(QStringLiteral("最近测试：失败 ")));
        for (int row = 0; row < tab.table->rowCount(); ++row) {
            const QString id = tab.table->item(row, 0)->data(Qt::UserRole).toString();
            QCOMPARE(tab.table->item(row, 6)->text(), rig.storage.get_proxy(id)->note);
        }
    }

    // An MTProto proxy link beside a broken one: the good one is kept and shown as MTProto, the
    // broken one is named by its line; the test is a key exchange through the proxy (the local
    // server's proxy port), and the accounts are bound to it.
    void an_mtproxy_link_is_imported_tested_and_bound() {
        Rig rig;
        const QString secret = QStringLiteral("dd3f6a09e2b47c5d18a2c4e6f80b1d3f57");
        tg::mtproto::MtprotoServer server(std::make_shared<tg::sim::SimWorld>());
        QVERIFY(server.listen());
        QVERIFY(server.listen_mtproxy(*tg::mtproto::MtproxySecret::parse(secret)));
        tg::mtproto::MtprotoSettings settings;
        settings.trust_telegram_keys = false;
        settings.extra_keys = {server.key().public_key()};
        tg::mtproto::set_process_mtproto_settings(settings);
        rig.add_accounts(2);
        ProxyTab tab(&rig.storage, &rig.service);
        tab.input->setPlainText(QStringLiteral("tg://proxy?server=127.0.0.1&port=%1&secret=%2\n"
                                               "tg://proxy?server=127.0.0.1&port=443&secret=dd3f6a\n")
                                    .arg(server.mtproxy_port())
                                    .arg(secret));
        tab.import_btn->click();
        QVERIFY(wait_status(tab, "识别成功"));
        QCOMPARE(tab.status_label->text(),
                 QStringLiteral("识别成功 1 条，导入新增 1 条，失败 1 条（第 2 行：MTProto 代理密钥格式错误）"));
        QCOMPARE(tab.table->rowCount(), 1);
        QCOMPARE(tab.table->item(0, 1)->text(), QStringLiteral("MTProto"));
        QCOMPARE(tab.table->item(0, 4)->text(), QString());  // the secret is never shown
        const QString id = tab.table->item(0, 0)->data(Qt::UserRole).toString();

        tab.test_btn->click();
        QVERIFY(wait_status(tab, "测试完成"));
        QCOMPARE(tab.status_label->text(), QStringLiteral("测试完成：成功 1 / 失败 0，已覆盖重绑 2 个账号"));
        QCOMPARE(rig.bindings(), QStringList(2, id));
        QVERIFY(rig.storage.get_proxy(id)->note.startsWith(QStringLiteral("最近测试：成功 ")));
        QCOMPARE(server.handshakes_completed(), 1);
        tg::mtproto::set_process_mtproto_settings({});
    }

    void when_every_proxy_fails_no_binding_changes() {
        Rig rig;
        const ProxyRow dead = rig.add_proxy("dead", test_support::free_loopback_port());
        rig.add_proxy("dead too", test_support::free_loopback_port());
        rig.add_accounts(2, dead.id);
        ProxyTab tab(&rig.storage, &rig.service);
        tab.test_btn->click();
        QVERIFY(wait_status(tab, "没有一个代理测试成功"));
        QCOMPARE(tab.status_label->text(), QStringLiteral("没有一个代理测试成功，已停止自动绑定"));
        QCOMPARE(rig.recorder.boxes.last().title, QStringLiteral("测试失败"));
        QCOMPARE(rig.recorder.boxes.last().text, QStringLiteral("没有一个代理测试成功，未改动任何账号绑定。"));
        // The accounts stay on a proxy that has just failed: without a working replacement nothing
        // is rewritten.
        QCOMPARE(rig.bindings(), QStringList(2, dead.id));
        QVERIFY(!tab.testing && tab.test_btn->isEnabled());
    }

    // 300 ms and 120 ms over five accounts: 1, 3, 5 on the faster one, 2 and 4 on the other.
    void fastest_proxies_serve_the_first_accounts() {
        Rig rig;
        const ProxyRow slow = rig.add_proxy("slow", 1001);
        const ProxyRow fast = rig.add_proxy("fast", 1002);
        rig.add_accounts(5);
        ProxyTab tab(&rig.storage, &rig.service);
        QVariantMap slow_row = slow.to_map();
        slow_row.insert("latency_ms", 300);
        QVariantMap fast_row = fast.to_map();
        fast_row.insert("latency_ms", 120);
        QVariantMap unmeasured = rig.add_proxy("unmeasured", 1003).to_map();
        // An invalid QVariant stands for a proxy that has no measured latency.
        unmeasured.insert("latency_ms", QVariant());
        // Calling the slot directly avoids real timings. The rows are handed over out of order, so
        // the tab has to sort them itself.
        tab._on_test_finished(3, 0, {unmeasured, slow_row, fast_row});
        QVERIFY(wait_status(tab, "测试完成"));
        // Ranked 120, 300, then no latency, the three proxies are dealt out in turn: accounts 1
        // and 4 get the fast one, 2 and 5 the slow one, 3 the unmeasured one.
        QCOMPARE(rig.bindings(), (QStringList{fast.id, slow.id, unmeasured.value("id").toString(), fast.id, slow.id}));
        // The missing latency isn't taken for 0 ms; the fastest is the lowest measured value.
        QVERIFY(rig.recorder.boxes.last().text.endsWith("最快延迟 120 ms。"));
    }

    // The buttons come back only once the new bindings are stored: a clear pressed any earlier
    // would race the rebinding.
    void the_buttons_wait_for_the_rebinding() {
        Rig rig;
        const ProxyRow fast = rig.add_proxy("fast", 1002);
        rig.add_accounts(3);
        ProxyTab tab(&rig.storage, &rig.service);
        QVERIFY(spin_until([&] { return tab.table->rowCount() == 1; }));
        // As a running test leaves the tab.
        tab.testing = true;
        for (QPushButton *button : {tab.import_btn, tab.test_btn, tab.clear_btn})
            button->setEnabled(false);
        std::optional<QStringList> bindings_when_enabled;
        EventWatcher watcher([&](QEvent *event) {
            if (event->type() == QEvent::EnabledChange && tab.clear_btn->isEnabled() && !bindings_when_enabled)
                bindings_when_enabled = rig.bindings();
        });
        tab.clear_btn->installEventFilter(&watcher);
        QSignalSpy done(&tab, &ProxyTab::operation_done);

        QVariantMap fast_row = fast.to_map();
        fast_row.insert("latency_ms", 120);
        tab._on_test_finished(1, 0, {fast_row});
        QVERIFY(tab.testing);
        QVERIFY(!tab.import_btn->isEnabled() && !tab.test_btn->isEnabled() && !tab.clear_btn->isEnabled());
        QVERIFY(done.wait(30000));
        QCOMPARE(bindings_when_enabled, std::optional<QStringList>(QStringList(3, fast.id)));
        QVERIFY(!tab.testing && tab.import_btn->isEnabled() && tab.test_btn->isEnabled());
    }

    void a_failed_test_says_so_and_frees_the_buttons() {
        Rig rig;
        ProxyTab tab(&rig.storage, &rig.service);
        // Puts the tab by hand into the state of a running test, so the slot has something to
        // undo.
        tab.testing = true;
        tab.test_btn->setEnabled(false);
        // With a null message the tab falls back to its own text, in both the box and the label.
        tab._on_test_failed(QString());
        QCOMPARE(rig.recorder.boxes.last().title, QStringLiteral("测试失败"));
        QCOMPARE(rig.recorder.boxes.last().text, QStringLiteral("代理测试失败"));
        QCOMPARE(tab.status_label->text(), QStringLiteral("代理测试失败"));
        QVERIFY(!tab.testing && tab.test_btn->isEnabled());
    }

    // The worker stops between proxies: cancelled while the second is tested, it reports two.
    void a_cancelled_test_reports_what_was_tested() {
        Rig rig;
        test_support::Microsocks socks;
        QVERIFY(socks.start());
        // Ten rows: a dead port first, then nine on the live proxy. Stopping after two therefore
        // yields one failure and one success.
        QList<ProxyRow> rows;
        rows << rig.service.parse_line(QStringLiteral("127.0.0.1:%1").arg(test_support::free_loopback_port()));
        rows << rig.service.parse_line(QStringLiteral("127.0.0.1:%1").arg(socks.port()));
        for (int i = 0; i < 8; ++i)
            rows << rig.service.parse_line(QStringLiteral("127.0.0.1:%1").arg(socks.port()));
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        ProxyTestWorker worker({rig.endpoint.endpoint()}, rows, cancelled);
        QList<int> indexes;
        // The index counts from 1, so 2 means rows[1]. run() is called on this thread, so the
        // handler runs inside it and the cancellation is set before a third proxy starts.
        connect(&worker, &ProxyTestWorker::progress, this, [&](int index, int total, const QString &, const QString &, bool, int) {
            indexes << index;
            QCOMPARE(total, 10);
            if (index == 2)
                worker.cancel();
        });
        QSignalSpy finished(&worker, &ProxyTestWorker::finished);
        // Run here, blocking: the kernel completes connections to the listening endpoint by itself.
        worker.run();
        QCOMPARE(indexes, (QList<int>{1, 2}));
        QCOMPARE(finished.size(), 1);
        // The arguments are successes, failures and the successful rows; the dead proxy is counted
        // but isn't in the list.
        QCOMPARE(finished[0][0].toInt(), 1);
        QCOMPARE(finished[0][1].toInt(), 1);
        QCOMPARE(finished[0][2].toList().size(), 1);
        QCOMPARE(finished[0][2].toList()[0].toMap().value("id").toString(), rows[1].id);
    }

    // Closing during a test: the worker's thread finishes by itself; nothing aborts.
    void the_test_thread_survives_the_tab() {
        Rig rig;
        SlowHangUp slow;
        for (int i = 0; i < 4; ++i)
            rig.add_proxy(QStringLiteral("slow%1").arg(i), slow.port());
        // On the heap, so that it can be destroyed while the test is still running; each proxy
        // holds its connection for 300 ms before hanging up.
        auto *tab = new ProxyTab(&rig.storage, &rig.service);
        QVERIFY(spin_until([&] { return tab->table->rowCount() == 4; }));
        tab->test_btn->click();
        QVERIFY(spin_until([&] { return bool(tab->_test_thread); }));
        // The QPointer turns null when the thread object is deleted, so the wait below covers its
        // clean-up as well as the end of its work.
        QPointer<QThread> thread = tab->_test_thread;
        delete tab;
        QVERIFY(spin_until([&] { return !thread; }, 10s));
        // No result box may appear once the tab is gone.
        QVERIFY(rig.recorder.boxes.isEmpty());
    }

    void clearing_asks_with_the_count() {
        Rig rig;
        const ProxyRow first = rig.add_proxy("a", 1001);
        rig.add_proxy("b", 1002);
        rig.add_accounts(2, first.id);
        ProxyTab tab(&rig.storage, &rig.service);
        QSignalSpy done(&tab, &ProxyTab::operation_done);
        // The initial load reports through the same signal. Waiting for it here makes the next
        // one, the second, belong to the declined clear.
        QVERIFY(done.wait());
        rig.recorder.answer = QMessageBox::No;
        tab.clear_btn->click();
        // The count may be read and the question answered before click() returns.
        QVERIFY(spin_until([&] { return done.count() == 2; }));
        QCOMPARE(rig.recorder.boxes.size(), 1);
        QCOMPARE(rig.recorder.boxes[0].title, QStringLiteral("清空全部代理"));
        QCOMPARE(rig.recorder.boxes[0].text, QStringLiteral("确认清空全部 2 条代理吗？"));
        QCOMPARE(rig.storage.get_proxies().size(), 2);

        rig.recorder.answer = QMessageBox::Yes;
        tab.clear_btn->click();
        QVERIFY(wait_status(tab, "已清空全部代理"));
        QCOMPARE(tab.status_label->text(), QStringLiteral("已清空全部代理及账号绑定，共删除 2 条"));
        QCOMPARE(rig.recorder.boxes.last().title, QStringLiteral("清空完成"));
        QCOMPARE(rig.recorder.boxes.last().text, QStringLiteral("已清空全部代理 2 条，并清空全部账号现有代理绑定。"));
        QCOMPARE(rig.storage.get_proxies().size(), 0);
        // The accounts themselves remain, both with an empty proxy id.
        QCOMPARE(rig.bindings(), QStringList(2, QString()));
        QCOMPARE(tab.table->rowCount(), 0);
    }
};

// Q_OBJECT is used in a .cpp, so the generated moc file has to be included after the class.
QTEST_MAIN(TestProxyTab)
#include "test_proxy_tab.moc"
