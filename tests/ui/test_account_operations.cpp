// The batch account operations: "已读全部账号消息" in groups with its texts and cancellation, the
// SpamBot batch check's concurrency and outcomes, one exclusive operation replacing another, the
// export of bidirectional accounts, wiping an account's messages, and deleting dead accounts while
// accounts that only met an outage stay.

#include "core/app_error.h"
#include "core/async/timing.h"
#include "core/paths.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "telegram/backend.h"
#include "ui/message_box_seam.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/account_operations.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/workbench_page.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;
using test_support::run_task;
using test_support::spin_for;
using test_support::spin_until;

namespace {

QString name_of(int i) { return QStringLiteral("acc%1").arg(i, 3, 10, QLatin1Char('0')); }

// What the fake Telegram side did and is told to do.
struct FakeTelegram {
    int read_ms = 20;
    int check_ms = 20;
    bool hold = false;  // calls wait while set
    int running = 0;
    int max_running = 0;
    QStringList read_calls;
    QStringList check_calls;
    QStringList removed;
    QStringList busy_texts;  // the indicator's text when each read started
    QHash<QString, std::exception_ptr> failures;
    QHash<QString, SpambotVerdict> verdicts;
    std::function<void(QString)> on_read;  // runs as a read starts
    ExportResult export_result;
    QStringList exported;
    bool exported_with_string = false;
    ClearDialogsResult clear_result;
};

QCoro::Task<void> fake_call(FakeTelegram *fake, int ms, QString session, OpContext ctx) {
    ++fake->running;
    fake->max_running = std::max(fake->max_running, fake->running);
    std::exception_ptr error;
    try {
        co_await sleep_for(std::chrono::milliseconds(ms), ctx);
        while (fake->hold)
            co_await sleep_for(5ms, ctx);
    } catch (...) {
        error = std::current_exception();
    }
    --fake->running;
    if (error)
        std::rethrow_exception(error);
    if (fake->failures.contains(session))
        std::rethrow_exception(fake->failures.value(session));
}

QCoro::Task<MarkAllReadResult> fake_read(FakeTelegram *fake, QLabel *label, QString session, OpContext ctx) {
    fake->read_calls.append(session);
    fake->busy_texts.append(label->text());
    if (fake->on_read)
        fake->on_read(session);
    co_await fake_call(fake, fake->read_ms, session, ctx);
    co_return MarkAllReadResult{};
}

QCoro::Task<SpambotVerdict> fake_check(FakeTelegram *fake, QString session, OpContext ctx) {
    fake->check_calls.append(session);
    co_await fake_call(fake, fake->check_ms, session, ctx);
    SpambotVerdict verdict = fake->verdicts.value(session);
    if (verdict.status.isEmpty()) {
        verdict.status = QStringLiteral("normal");
        verdict.status_text = QStringLiteral("✅ 正常");
    }
    co_return verdict;
}

QCoro::Task<void> fake_remove(FakeTelegram *fake, std::shared_ptr<Storage> storage, QString session) {
    co_await sleep_for(1ms);
    if (fake->failures.contains(session))
        std::rethrow_exception(fake->failures.value(session));
    fake->removed.append(session);
    storage->remove_session_account(session);
}

QCoro::Task<ExportResult> fake_export(FakeTelegram *fake, std::shared_ptr<Storage> storage, QStringList sessions,
                                      bool with_string) {
    co_await sleep_for(1ms);
    fake->exported = sessions;
    fake->exported_with_string = with_string;
    for (const QString &session : fake->export_result.moved)
        storage->remove_session_account(session);
    co_return fake->export_result;
}

QCoro::Task<ClearDialogsResult> fake_clear(FakeTelegram *fake, SessionManager::ReadProgress progress) {
    for (int i = 1; i <= fake->clear_result.total; ++i) {
        co_await sleep_for(1ms);
        progress(i, fake->clear_result.total, QStringLiteral("对话%1").arg(i));
    }
    co_return fake->clear_result;
}

QCoro::Task<QVariantMap> inspect(QHash<QString, std::exception_ptr> *failures, QString session, OpContext ctx) {
    co_await sleep_for(1ms, ctx);
    if (failures->contains(session))
        std::rethrow_exception(failures->value(session));
    co_return QVariantMap{{QStringLiteral("session_name"), session},
                          {QStringLiteral("status"), QStringLiteral("normal")},
                          {QStringLiteral("status_text"), QStringLiteral("✅ 正常")}};
}

struct OperationsFixture {
    test_support::TempRoot root;
    std::shared_ptr<Storage> storage;
    std::unique_ptr<WorkbenchPage> page;
    FakeTelegram fake;
    QHash<QString, std::exception_ptr> inspection_failures;
    QStringList boxes;  // "title|text" of every box asked, in order
    std::unique_ptr<ScopedMessageBoxResponder> responder;

    explicit OperationsFixture(int accounts) {
        storage = std::make_shared<Storage>(database_path());
        for (int i = 0; i < accounts; ++i) {
            AccountRecord record;
            record.session_name = name_of(i);
            record.account_type = QStringLiteral("workbench");
            storage->upsert_session_account(record);
        }
        responder = std::make_unique<ScopedMessageBoxResponder>([this](const MessageBoxRequest &request) {
            boxes.append(request.title + QLatin1Char('|') + request.text);
            return request.buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
        });
        page = std::make_unique<WorkbenchPage>(storage, nullptr, [] { return QList<ProxyRow>{}; });
        page->set_dialog_fetcher([](QString, OpContext) -> QCoro::Task<QList<DialogRow>> { co_return QList<DialogRow>(); });
        page->set_account_inspector([this](QString session, bool, bool, OpContext ctx) {
            return inspect(&inspection_failures, std::move(session), std::move(ctx));
        });
        AccountOperations::Backend backend;
        QLabel *label = page->ui().header_task_label;
        backend.mark_all_read = [this, label](QString session, OpContext ctx) {
            return fake_read(&fake, label, std::move(session), std::move(ctx));
        };
        backend.check_bidirectional = [this](QString session, OpContext ctx) {
            return fake_check(&fake, std::move(session), std::move(ctx));
        };
        backend.remove_account = [this](QString session, OpContext) { return fake_remove(&fake, storage, std::move(session)); };
        backend.export_accounts = [this](QStringList sessions, QString, bool with_string, OpContext) {
            return fake_export(&fake, storage, std::move(sessions), with_string);
        };
        backend.clear_dialogs = [this](QString, SessionManager::ReadProgress progress, OpContext) {
            return fake_clear(&fake, std::move(progress));
        };
        ops().set_backend(std::move(backend));
        ops().set_folder_chooser([this](QWidget *, const QString &) { return root.path(); });
    }
    ~OperationsFixture() {
        fake.hold = false;
        page.reset();
        spin_for(20ms);
    }
    AccountOperations &ops() const { return page->account_operations(); }
    AccountController &accounts() const { return page->accounts(); }
    bool settled() const { return page->runner().is_idle() && page->db_writer()->pending() == 0; }
    QString status_line() const { return page->ui().review_statusbar->text(); }
    QString status_of(const QString &session) const {
        return accounts()._account_state_for_session(session).value(QStringLiteral("status")).toString();
    }
    bool frame_shown() const { return !page->ui().header_task_frame->isHidden(); }
    bool cancel_shown() const { return !page->ui().header_task_cancel_btn->isHidden(); }
};

}  // namespace

class TestAccountOperations : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Nine accounts are read in groups of 4, 4 and 1, each group told before it starts.
    void mark_all_read_in_groups() {
        OperationsFixture fixture(9);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        fixture.accounts()._remember_session_alert(name_of(7), 5);
        QVERIFY(fixture.ops().request_clear_all_alerts() != 0);
        QVERIFY(fixture.boxes.contains(QStringLiteral("确认|确认清除所有账号在矩阵和聊天列表中的未读圆点吗？")));
        QVERIFY(fixture.frame_shown());
        QVERIFY(fixture.cancel_shown());
        QVERIFY(spin_until([&] { return fixture.status_line().startsWith(QStringLiteral("已完成")); }));
        QCOMPARE(fixture.status_line(), QStringLiteral("已完成：已读 9 个账号的未读消息"));
        QCOMPARE(fixture.fake.max_running, 4);
        QCOMPARE(fixture.fake.busy_texts.value(0), QStringLiteral("正在并发处理 1-4/9：acc000、acc001…"));
        QCOMPARE(fixture.fake.busy_texts.value(4), QStringLiteral("正在并发处理 5-8/9：acc004、acc005…"));
        QCOMPARE(fixture.fake.busy_texts.value(8), QStringLiteral("正在并发处理 9-9/9：acc008"));
        QVERIFY(!fixture.frame_shown());
        QVERIFY(!fixture.page->matrix_model()->orb(7).alert);
    }

    // Cancelling during the second group lets that group finish, then stops; a failing account
    // is counted as not done and, when the failure is its own, shown with the error.
    void mark_all_read_cancelled_in_the_second_group() {
        OperationsFixture fixture(9);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        fixture.fake.failures.insert(name_of(5), std::make_exception_ptr(AppError(QStringLiteral("PEER_FLOOD"))));
        OperationRunner *runner = &fixture.page->runner();
        fixture.fake.on_read = [runner](const QString &session) {
            if (session == QStringLiteral("acc004"))
                QTimer::singleShot(0, runner, [runner] { runner->request_header_task_cancel(); });
        };
        fixture.ops().request_clear_all_alerts();
        QVERIFY(spin_until([&] { return fixture.status_line().startsWith(QStringLiteral("已取消：")); }));
        QVERIFY(fixture.boxes.contains(QStringLiteral("确认取消|确认取消已读所有账号消息吗？取消后将立即回到矩阵界面。")));
        QCOMPARE(fixture.fake.read_calls.size(), 8);
        QCOMPARE(fixture.status_line(), QStringLiteral("已取消：已处理 7/9"));
        QCOMPARE(fixture.status_of(name_of(5)), QStringLiteral("abnormal"));
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QVERIFY(!fixture.frame_shown());
        QVERIFY(!fixture.page->runner().cancel_clear_alerts());
    }

    // Starting the check while read-all runs cancels read-all silently; the check keeps its own
    // busy indicator, its cancel button and its confirm text, and its cancel request works.
    void a_replaced_operation_leaves_its_successors_indicator() {
        OperationsFixture fixture(6);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        fixture.fake.hold = true;
        fixture.ops().request_clear_all_alerts();
        QVERIFY(spin_until([&] { return fixture.fake.read_calls.size() == 4; }));
        fixture.fake.hold = false;
        fixture.fake.check_ms = 400;
        fixture.ops().request_batch_bidirectional_check();
        // Read-all ends (cancelled) while the check is still under way.
        auto read_all_running = [&] {
            for (const auto &entry : fixture.page->runner().tasks()) {
                if (entry.second->dedupe_key == QLatin1String("clear-alerts"))
                    return true;
            }
            return false;
        };
        QVERIFY(spin_until([&] { return !read_all_running() && fixture.fake.check_calls.size() >= 1; }));
        spin_for(100ms);
        QVERIFY(fixture.fake.running > 0);
        QVERIFY(fixture.frame_shown());
        QVERIFY(fixture.cancel_shown());
        QVERIFY(!fixture.status_line().contains(QStringLiteral("失败")));
        fixture.page->runner().request_header_task_cancel();
        QCOMPARE(fixture.boxes.last(), QStringLiteral("确认取消|确认取消检测所有账号双向吗？取消后将立即回到矩阵界面。"));
        QVERIFY(spin_until([&] { return fixture.status_line().startsWith(QStringLiteral("已取消双向检测")); }, 3s));
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QVERIFY(!fixture.frame_shown());
        QCOMPARE(fixture.fake.read_calls.size(), 4);
    }

    // Twenty accounts, never more than six SpamBot conversations at once; what each outcome does.
    void batch_check_over_twenty_accounts() {
        test_support::LogCapture logs;
        OperationsFixture fixture(20);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        AccountController &accounts = fixture.accounts();
        accounts._apply_account_runtime_status(name_of(3), QStringLiteral("temporary_bidirectional"));
        accounts._apply_account_runtime_status(name_of(4), QStringLiteral("bidirectional"));
        fixture.fake.verdicts.insert(name_of(3), SpambotVerdict{QStringLiteral("unknown"), QString(), QString(), QString()});
        fixture.fake.verdicts.insert(name_of(7), SpambotVerdict{QStringLiteral("bidirectional"), QStringLiteral("🟡 永久双向"), QString(), QString()});
        fixture.fake.verdicts.insert(name_of(8), SpambotVerdict{QStringLiteral("temporary_bidirectional"), QString(), QString(), QString()});
        fixture.fake.failures.insert(name_of(4), std::make_exception_ptr(AppError(QStringLiteral("PEER_FLOOD"))));
        fixture.fake.failures.insert(name_of(5), std::make_exception_ptr(TimeoutError()));
        fixture.fake.failures.insert(name_of(6), std::make_exception_ptr(AppError(QStringLiteral("PEER_FLOOD"))));

        fixture.ops().request_batch_bidirectional_check();
        QVERIFY(fixture.boxes.contains(QStringLiteral("确认|确认并发检测 20 个账号的双向状态吗？")));
        QVERIFY(spin_until([&] { return fixture.status_line().startsWith(QStringLiteral("检测完成")); }));
        QCOMPARE(fixture.fake.max_running, 6);
        QCOMPARE(fixture.status_line(),
                 QStringLiteral("检测完成：已检测 20 个，正常 14 个，临时双向 1 个，永久双向 1 个，失败 3 个"));
        QCOMPARE(fixture.status_of(name_of(3)), QStringLiteral("temporary_bidirectional"));
        QCOMPARE(fixture.status_of(name_of(4)), QStringLiteral("bidirectional"));
        QVERIFY(accounts._account_state_for_session(name_of(4)).value("status_text").toString().startsWith(QStringLiteral("检测失败：")));
        QCOMPARE(fixture.status_of(name_of(6)), QStringLiteral("abnormal"));
        QCOMPARE(fixture.status_of(name_of(7)), QStringLiteral("bidirectional"));
        QCOMPARE(fixture.status_of(name_of(8)), QStringLiteral("temporary_bidirectional"));
        // A SpamBot out of reach holds nothing against the account.
        QVERIFY(!AccountController::_is_red_account_state(accounts._account_state_for_session(name_of(5))));
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QVERIFY(!fixture.storage->get_account_runtime_flag(name_of(5)));
        QCOMPARE(fixture.storage->get_account_runtime_flag(name_of(6))->forced_status, QStringLiteral("abnormal"));
        QCOMPARE(logs.matching(QStringLiteral("workbench"), QStringLiteral("检测所有账号双向失败")).size(), 3);
    }

    // Three bidirectional accounts, one of which cannot be moved: two leave the matrix.
    void export_with_a_held_file() {
        test_support::LogCapture logs;
        OperationsFixture fixture(5);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        for (const int i : {1, 2, 4})
            fixture.accounts()._apply_account_runtime_status(name_of(i), QStringLiteral("bidirectional"));
        fixture.fake.export_result.moved = {name_of(1), name_of(4)};
        fixture.fake.export_result.failed = {ExportFailure{name_of(2), QStringLiteral("文件被占用：另一个程序正在使用")}};
        fixture.ops().request_export_bidirectional_accounts();
        QVERIFY(fixture.boxes.contains(QStringLiteral("导出双向号|确认强制断开并导出 3 个双向账号到所选文件夹吗？")));
        QVERIFY(spin_until([&] { return fixture.status_line().startsWith(QStringLiteral("导出双向号完成")); }));
        QCOMPARE(fixture.status_line(), QStringLiteral("导出双向号完成：成功 2 个，失败 1 个"));
        QCOMPARE(fixture.fake.exported, (QStringList{name_of(1), name_of(2), name_of(4)}));
        QVERIFY(fixture.fake.exported_with_string);
        QVERIFY(spin_until([&] { return fixture.page->matrix_model()->occupied_count() == 3; }));
        QCOMPARE(fixture.page->matrix_model()->all_orb_session_names(), (QStringList{name_of(0), name_of(2), name_of(3)}));
        const QList<LogRecord> warned = logs.matching(QStringLiteral("workbench"), QStringLiteral("导出双向号部分失败"));
        QCOMPARE(warned.size(), 1);
        QVERIFY(warned.first().message.contains(QStringLiteral("文件被占用")));
    }

    // Wiping the selected account's messages hides every dialog it had, also those Telegram
    // refused, and a partial refusal marks the account banned.
    void wiping_an_accounts_messages() {
        OperationsFixture fixture(3);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        const QString session = name_of(0);
        DialogListRow a;
        a.peer_id = 5;
        a.peer_key = QStringLiteral("User:5");
        DialogListRow b = a;
        b.peer_id = 6;
        b.peer_key = QStringLiteral("User:6");
        fixture.page->_cache_list_rows(session, {a, b});
        fixture.fake.clear_result.total = 3;
        fixture.fake.clear_result.cleared = 1;
        fixture.fake.clear_result.failed = 2;
        fixture.fake.clear_result.restricted = true;
        fixture.fake.clear_result.peers = {QVariantMap{{"peer_id", 6}}, QVariantMap{{"peer_id", 7}}};
        fixture.ops().request_clear_current_account_messages();
        QVERIFY(fixture.boxes.contains(QStringLiteral("删除本账号所有消息|本操作会删除所有消息并且退出群/频道，本操作不可逆。")));
        QVERIFY(spin_until([&] { return fixture.status_line().startsWith(QStringLiteral("清理完成")); }));
        QCOMPARE(fixture.status_line(), QStringLiteral("清理完成：远端处理 1，本地清理 3，失败 2"));
        for (const qint64 peer : {5, 6, 7}) {
            const std::optional<DialogPref> pref = fixture.storage->get_dialog_pref(session, peer);
            QVERIFY(pref && pref->hidden);
        }
        QCOMPARE(fixture.status_of(session), QStringLiteral("invalid"));
        QCOMPARE(fixture.page->ui().chat_subtitle->text(), QStringLiteral("当前账号消息已清空"));
        QVERIFY(fixture.page->store().dialogs(session).isEmpty());
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QVERIFY(!fixture.frame_shown());
    }

    // After a refresh in which two accounts met an outage and one its own failure, only that one is
    // red, and "删除所有失效账号" deletes it alone.
    void deleting_dead_accounts_keeps_those_that_had_an_outage() {
        OperationsFixture fixture(4);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        fixture.boxes.clear();
        fixture.ops().request_delete_dead_accounts();
        QCOMPARE(fixture.boxes, QStringList{QStringLiteral("提示|当前没有红色死号/冻结账号。")});
        QVERIFY(fixture.page->runner().is_idle());

        fixture.inspection_failures.insert(name_of(1), std::make_exception_ptr(TimeoutError()));
        fixture.inspection_failures.insert(
            name_of(2), std::make_exception_ptr(tg::TransportError(tg::TransportError::Kind::ConnectFailed,
                                                                   QStringLiteral("connection to proxy closed"))));
        fixture.inspection_failures.insert(name_of(3), std::make_exception_ptr(AppError(QStringLiteral("AUTH_KEY_UNREGISTERED"))));
        fixture.accounts().request_refresh_all_accounts();
        QVERIFY(spin_until([&] { return fixture.settled() && fixture.status_of(name_of(3)) != QLatin1String("normal"); }));
        QCOMPARE(fixture.ops().dead_sessions(), QStringList{name_of(3)});
        fixture.ops().request_delete_dead_accounts();
        QVERIFY(fixture.boxes.contains(QStringLiteral("确认|确认删除 1 个红色死号/冻结账号吗？")));
        QVERIFY(spin_until([&] { return fixture.status_line().startsWith(QStringLiteral("删除所有失效账号完成")); }));
        QCOMPARE(fixture.status_line(), QStringLiteral("删除所有失效账号完成：成功 1 个，失败 0 个"));
        QCOMPARE(fixture.fake.removed, QStringList{name_of(3)});
        QVERIFY(spin_until([&] { return fixture.page->matrix_model()->occupied_count() == 3; }));
    }

    // "删除本账号": asked, removed, the selection moves on.
    void removing_the_selected_account() {
        OperationsFixture fixture(3);
        QVERIFY(spin_until([&] { return fixture.settled(); }));
        QCOMPARE(fixture.page->current_session(), name_of(0));
        fixture.ops().request_remove_current_account();
        QVERIFY(fixture.boxes.contains(QStringLiteral("删除账号|是否删除本账号？")));
        QVERIFY(spin_until([&] { return fixture.status_line() == QStringLiteral("已删除账号：acc000"); }));
        QCOMPARE(fixture.fake.removed, QStringList{name_of(0)});
        QVERIFY(spin_until([&] { return fixture.page->matrix_model()->occupied_count() == 2 &&
                                        fixture.page->current_session() == name_of(1); }));
    }
};

QTEST_MAIN(TestAccountOperations)
#include "test_account_operations.moc"
