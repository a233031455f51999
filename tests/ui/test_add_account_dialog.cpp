// The add-account dialog over a simulated Telegram: the demo world's two new numbers (code only, and
// code plus two-step password), the operator's mistakes, closing mid-step and taken session names.

#include "../accounts/session_fixture.h"
#include "core/paths.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"
#include "telegram/sim/sandbox.h"
#include "ui/dialogs/add_account_dialog.h"
#include "ui/message_box_seam.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

using namespace std::chrono_literals;
using namespace test_support;

namespace {

// Walks the add-account dialog through its login steps against a simulated Telegram and checks the
// status line, message boxes, log and stored account after them. A login has two asynchronous
// steps, send_code and then complete_login; finish_step runs one of them until the dialog signals
// its end. The context left by the first step is what the second works from, so several tests read
// login_context in between. Tests that run a step or click a button create a BoxRecorder before
// the dialog, and it answers message boxes without a person. The backend is either the installed
// demo world or a SessionFixture filled by the test.
struct BoxRecorder {
    QList<MessageBoxRequest> boxes;
    // The lambda captures this, so a recorder must stay where it was built. The list is declared
    // before the responder and therefore outlives it, which keeps a late append valid.
    ScopedMessageBoxResponder responder{[this](const MessageBoxRequest &request) {
        boxes.append(request);
        return QMessageBox::Ok;
    }};
    // Joins title and text so that one comparison covers both: a box titled 提示 saying 请先发送验证码。
    // becomes "提示:请先发送验证码。".
    QStringList titles() const {
        QStringList out;
        for (const MessageBoxRequest &box : boxes)
            out << box.title + QLatin1Char(':') + box.text;
        return out;
    }
};

// The bundled demo world installed into a fresh root, with the program's services on it.
struct DemoWorld {
    // Member order matters. The key directory is placed under root, so root has to exist first,
    // and the services are destroyed before the directory that was set up for them.
    TempRoot root;
    ScopedKeyDir keys{root.file(QStringLiteral("keys"))};
    tg::sim::sandbox::InstallResult installed;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<ProxyService> proxies;
    std::unique_ptr<SessionManager> manager;

    DemoWorld() {
        // The result is stored and not asserted here, because QVERIFY only returns from the
        // function it stands in and could not stop the test from a constructor. The test checks
        // installed.active itself. With the environment variable unset the path would start at
        // "/data".
        installed = tg::sim::sandbox::install(qEnvironmentVariable("TESSALINE_SOURCE_DIR") +
                                              QStringLiteral("/data/sandbox/demo_world.json"));
        storage = std::make_unique<Storage>(database_path());
        proxies = std::make_unique<ProxyService>(*storage, QList<ProxyProbeEndpoint>{});
        manager = std::make_unique<SessionManager>(*storage, *proxies);
    }
    ~DemoWorld() {
        // The manager goes first, while storage, proxies and the backend factory are still there.
        // Clearing the default factory afterwards keeps it from carrying over to the next test in
        // the same process.
        manager.reset();
        tg::set_default_backend_factory({});
    }
};

// The spy is connected before the slot is called, so a step that ends synchronously is counted
// too. It is new for each call, so the signal of an earlier step cannot satisfy a later wait. A
// false return means that 20 seconds passed without the signal; failed logins also signal and
// return true.
bool finish_step(AddAccountDialog &dialog, void (AddAccountDialog::*start)()) {
    QSignalSpy finished(&dialog, &AddAccountDialog::step_finished);
    (dialog.*start)();
    return spin_until([&] { return !finished.isEmpty(); }, 20s);
}

}  // namespace

class TestAddAccountDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void form_presets();
    void demo_new_numbers_log_in_data();
    void demo_new_numbers_log_in();
    void completing_before_requesting();
    void empty_phone_refused();
    void refused_phone_reads_in_chinese();
    void values_captured_at_request();
    void taken_session_name_refused();
    void close_during_code_request_cancels();
};

void TestAddAccountDialog::form_presets() {
    QList<ProxyRow> proxies{ProxyRow::from_map({{"id", "p1"}, {"name", "东京"}, {"host", "10.0.0.1"}, {"port", 1080}})};
    // No manager is passed: this test only reads the form and starts no login step.
    AddAccountDialog listener(nullptr, proxies, QStringLiteral("listener"));
    QCOMPARE(listener.type_combo->currentData().toString(), QStringLiteral("listener"));
    // One proxy gives two entries. Index 0 is not taken from the list, and the proxy itself
    // follows at index 1.
    QCOMPARE(listener.proxy_combo->count(), 2);
    QCOMPARE(listener.proxy_combo->itemText(1), QStringLiteral("东京 (10.0.0.1:1080)"));
    // The item carries the proxy id as data, so the visible label can change its format without
    // affecting which proxy is picked.
    QCOMPARE(listener.proxy_combo->itemData(1).toString(), QStringLiteral("p1"));
    QCOMPARE(listener.password_edit->echoMode(), QLineEdit::Password);
    AddAccountDialog workbench(nullptr, {});
    QCOMPARE(workbench.type_combo->currentData().toString(), QStringLiteral("workbench"));
    // The outer blanks and the plus are dropped from the derived name, while session_edit is left
    // untouched.
    workbench.phone_edit->setText(QStringLiteral(" +86 138 1234 5678 "));
    // Blanks typed in the phone stay in the default name.
    QCOMPARE(workbench.session_name_for_request(), QStringLiteral("86 138 1234 5678"));
    // The same number without blanks gives a different default name, so the spelling of the phone
    // decides the session name.
    workbench.phone_edit->setText(QStringLiteral("+8613812345678"));
    QCOMPARE(workbench.session_name_for_request(), QStringLiteral("8613812345678"));
}

// An empty password marks the account without a second step; the test branches on that column. The
// type column is both the dialog's preset and the value expected in the stored record.
void TestAddAccountDialog::demo_new_numbers_log_in_data() {
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("account_type");
    QTest::addColumn<QString>("user_id");
    QTest::newRow("code only, listener") << "+8613800000012" << "" << "listener" << "7100000012";
    QTest::newRow("two-step password, workbench") << "+8613800000013" << "demo-new-2fa" << "workbench"
                                                  << "7100000013";
}

void TestAddAccountDialog::demo_new_numbers_log_in() {
    QFETCH(QString, phone);
    QFETCH(QString, password);
    QFETCH(QString, account_type);
    QFETCH(QString, user_id);
    DemoWorld demo;
    QVERIFY2(demo.installed.active, qPrintable(demo.installed.error));
    BoxRecorder boxes;
    LogCapture logs;
    // Dropping the plus gives the default session name: "+8613800000012" becomes "8613800000012".
    const QString name = phone.mid(1);

    auto dialog = std::make_unique<AddAccountDialog>(demo.manager.get(), QList<ProxyRow>{}, account_type);
    dialog->phone_edit->setText(phone);
    QVERIFY(finish_step(*dialog, &AddAccountDialog::send_code));
    QCOMPARE(dialog->status_label->text(),
             QStringLiteral("验证码已发送，请填写验证码；如果账号启用了 2FA，请一并填写密码。"));
    QVERIFY(dialog->login_context());
    QCOMPARE(dialog->login_context()->session_name, name);
    // value(0) returns a default record when nothing matched, so a missing log line fails the
    // comparison and does not index into an empty list.
    QCOMPARE(logs.matching(QStringLiteral("login"), QStringLiteral("验证码发送完成")).value(0).message,
             QStringLiteral("验证码发送完成 %1:%2").arg(account_type, name));
    // Controls locked while the request runs must be usable again, so that the operator can
    // correct the number or ask for another code.
    QVERIFY(dialog->send_btn->isEnabled() && dialog->phone_edit->isEnabled());

    // A wrong code fails and keeps the dialog open.
    dialog->code_edit->setText(QStringLiteral("11111"));
    // A refused code still ends the step, so finish_step returns true here. The failure is read
    // from the status, the box and the result.
    QVERIFY(finish_step(*dialog, &AddAccountDialog::complete_login));
    QCOMPARE(dialog->status_label->text(), QStringLiteral("验证码错误"));
    QCOMPARE(boxes.titles().last(), QStringLiteral("登录失败:验证码错误"));
    // A dialog that was not accepted has result 0, which equals Rejected, so this shows that the
    // failed step did not accept it.
    QCOMPARE(dialog->result(), int(QDialog::Rejected));

    // The right code on the same request: no new code is asked for. The two-step account first
    // without the password, then with it, as asked.
    const int code_requests = logs.matching(QStringLiteral("login"), QStringLiteral("验证码已发送")).size();
    // The blanks around the code are deliberate: a code entered with them must still log in.
    dialog->code_edit->setText(QStringLiteral(" 24680 "));
    if (!password.isEmpty()) {
        QVERIFY(finish_step(*dialog, &AddAccountDialog::complete_login));
        QCOMPARE(dialog->status_label->text(), QStringLiteral("该账号已启用 2FA，请输入两步验证密码"));
        QCOMPARE(boxes.titles().last(), QStringLiteral("登录失败:该账号已启用 2FA，请输入两步验证密码"));
        // Only the password is added. The code field keeps its text, so the retry repeats the same
        // code on the same login context.
        dialog->password_edit->setText(password);
    }
    QVERIFY(finish_step(*dialog, &AddAccountDialog::complete_login));
    QCOMPARE(boxes.titles().last(), QStringLiteral("成功:登录成功"));
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    QCOMPARE(logs.matching(QStringLiteral("login"), QStringLiteral("验证码已发送")).size(), code_requests);
    const std::optional<AccountRecord> record = demo.storage->get_session_account(name);
    QVERIFY(record);
    QCOMPARE(record->user_id, user_id);
    QCOMPARE(record->account_type, account_type);
    // session_path_for returns the path without its suffix, hence the appended ".session".
    QVERIFY(QFile::exists(demo.manager->session_path_for(name, account_type) + QStringLiteral(".session")));
    // The dialog was given a raw pointer to the manager, so it is destroyed while the demo world
    // is still alive.
    dialog.reset();
    spin_for(50ms);  // the scheduled disconnect of an already finished client is harmless
}

void TestAddAccountDialog::completing_before_requesting() {
    SessionFixture f;
    f.start();
    BoxRecorder boxes;
    AddAccountDialog dialog(f.manager.get(), {});
    const QString status = dialog.status_label->text();
    // The refusal is immediate: no step is started, so the box is checked straight after the click
    // without spinning the event loop.
    dialog.finish_btn->click();
    QCOMPARE(boxes.titles(), QStringList{QStringLiteral("提示:请先发送验证码。")});
    // The hint appears in the box alone; the status line keeps its earlier text.
    QCOMPARE(dialog.status_label->text(), status);
    QVERIFY(!dialog.is_busy());
}

void TestAddAccountDialog::empty_phone_refused() {
    SessionFixture f;
    f.start();
    BoxRecorder boxes;
    LogCapture logs;
    AddAccountDialog dialog(f.manager.get(), {});
    // Blanks alone count as an empty phone. Here the refusal does run as a step, with its end
    // signal, one box and one log line, but it leaves neither an account nor a login context.
    dialog.phone_edit->setText(QStringLiteral("   "));
    QVERIFY(finish_step(dialog, &AddAccountDialog::send_code));
    QCOMPARE(boxes.titles(), QStringList{QStringLiteral("发送失败:请填写手机号")});
    QCOMPARE(logs.matching(QStringLiteral("login"), QStringLiteral("发送验证码失败")).size(), 1);
    QVERIFY(f.storage.get_session_accounts().isEmpty());
    QVERIFY(!dialog.login_context());
}

// Telegram refuses the number with an error no rule of the operator texts knows: the box and the
// status say so in Chinese, and the raw text goes to the log.
void TestAddAccountDialog::refused_phone_reads_in_chinese() {
    SessionFixture f;
    f.start();
    BoxRecorder boxes;
    LogCapture logs;
    AddAccountDialog dialog(f.manager.get(), {});
    dialog.phone_edit->setText(QStringLiteral("12"));
    QVERIFY(finish_step(dialog, &AddAccountDialog::send_code));
    const QString shown = QStringLiteral("验证码发送失败，请检查手机号、代理和网络后重试");
    QCOMPARE(boxes.titles(), QStringList{QStringLiteral("发送失败:") + shown});
    QCOMPARE(dialog.status_label->text(), shown);
    const QList<LogRecord> logged = logs.matching(QStringLiteral("login"), QStringLiteral("发送验证码失败"));
    QCOMPARE(logged.size(), 1);
    // The exact comparisons above show that the raw error name stays out of the box and the
    // status; it must be in the log for diagnosis.
    QVERIFY2(logged.first().message.contains(QStringLiteral("PHONE_NUMBER_INVALID")), qPrintable(logged.first().message));
    QVERIFY(!dialog.login_context());
}

// The type, proxy and session name are fixed when the code is requested. Completing the login must
// use that snapshot even if the form has been edited since.
void TestAddAccountDialog::values_captured_at_request() {
    SessionFixture f;
    const qint64 user = f.sim.user(QStringLiteral("Mei"), {}, {}, QStringLiteral("8613812345678"));
    f.start();
    BoxRecorder boxes;
    QList<ProxyRow> proxies{ProxyRow::from_map({{"id", "p1"}, {"name", "a"}, {"host", "127.0.0.1"}, {"port", 1}})};
    AddAccountDialog dialog(f.manager.get(), proxies, QStringLiteral("listener"));
    dialog.phone_edit->setText(QStringLiteral("+8613812345678"));
    QVERIFY(finish_step(dialog, &AddAccountDialog::send_code));
    // On failure the recorded boxes are printed, because they hold the reason why no context was
    // created.
    QVERIFY2(dialog.login_context(), qPrintable(boxes.titles().join(QLatin1Char('|'))));
    // Changed after the request: none of it counts.
    dialog.type_combo->setCurrentIndex(0);
    // Index 1 is proxy p1, while the request was made with index 0. If the form were read again at
    // completion, the record would hold "p1" and not an empty proxy id.
    dialog.proxy_combo->setCurrentIndex(1);
    dialog.session_edit->setText(QStringLiteral("other"));
    // The code is read from the simulator after the request, under the phone number without its
    // plus.
    dialog.code_edit->setText(f.sim->last_login_code(QStringLiteral("8613812345678")));
    QVERIFY(finish_step(dialog, &AddAccountDialog::complete_login));
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const std::optional<AccountRecord> record = f.storage.get_session_account(QStringLiteral("8613812345678"));
    QVERIFY(record);
    QCOMPARE(record->account_type, QStringLiteral("listener"));
    QCOMPARE(record->proxy_id, QString());
    QCOMPARE(record->user_id, QString::number(user));
    QVERIFY(!f.storage.get_session_account(QStringLiteral("other")));
}

// A session name belongs to one phone and one account type. A request for a taken name passes only
// when both match the stored account.
void TestAddAccountDialog::taken_session_name_refused() {
    SessionFixture f;
    const qint64 owner = f.sim.user(QStringLiteral("Owner"), {}, {}, QStringLiteral("8613811112222"));
    f.sim.user(QStringLiteral("Newcomer"), {}, {}, QStringLiteral("8613833334444"));
    f.signed_in_session(owner, QStringLiteral("shared"), QStringLiteral("workbench"));
    f.start();
    // The stored record is given the phone and user id here, since the phone is what tells a
    // re-login from a newcomer.
    AccountRecord stored = *f.storage.get_session_account(QStringLiteral("shared"));
    stored.phone = QStringLiteral("8613811112222");
    stored.user_id = QString::number(owner);
    f.storage.upsert_session_account(stored);
    // Snapshot taken after the last change to the record, as a map, so that one comparison covers
    // its mapped fields.
    const QVariantMap before = f.storage.get_session_account(QStringLiteral("shared"))->to_map();
    BoxRecorder boxes;

    struct Case {
        QString phone;
        QString type;
        bool refused;
    };
    // The accepted case comes last, so the refused ones are compared with the snapshot before any
    // permitted request has run. It also shows that spelling does not matter for ownership: "+86
    // 138 1111 2222" matches the stored 8613811112222.
    const QList<Case> cases{
        {QStringLiteral("+8613833334444"), QStringLiteral("workbench"), true},   // another phone
        {QStringLiteral("+8613833334444"), QStringLiteral("listener"), true},    // the other folder
        {QStringLiteral("+8613811112222"), QStringLiteral("listener"), true},    // same phone, other type
        {QStringLiteral("+86 138 1111 2222"), QStringLiteral("workbench"), false},  // a re-login
    };
    for (const Case &c : cases) {
        // Cleared for each case, because the check below compares the whole list with a single
        // box.
        boxes.boxes.clear();
        AddAccountDialog dialog(f.manager.get(), {}, c.type);
        dialog.phone_edit->setText(c.phone);
        dialog.session_edit->setText(QStringLiteral("shared"));
        QVERIFY(finish_step(dialog, &AddAccountDialog::send_code));
        const QString expected = QStringLiteral("Session 名称已被其他账号使用：shared，请换一个名称");
        if (c.refused) {
            QCOMPARE(dialog.status_label->text(), expected);
            QCOMPARE(boxes.titles(), QStringList{QStringLiteral("发送失败:") + expected});
            QVERIFY(!dialog.login_context());
            // Nothing written: the owner's record is exactly as it was.
            QCOMPARE(f.storage.get_session_account(QStringLiteral("shared"))->to_map(), before);
            // The owner's session is of type workbench, so a file in the listener folder could
            // only come from a refused attempt.
            QVERIFY(!QFile::exists(f.manager->session_path_for(QStringLiteral("shared"), QStringLiteral("listener")) +
                                   QStringLiteral(".session")));
        } else {
            QVERIFY2(dialog.login_context(), qPrintable(boxes.titles().join(QLatin1Char('|'))));
        }
    }
}

void TestAddAccountDialog::close_during_code_request_cancels() {
    SessionFixture f;
    f.sim.user(QStringLiteral("Slow"), {}, {}, QStringLiteral("8613855556666"));
    f.start();
    // With the simulated clock standing still, the one-hour connect latency set next never
    // elapses. The request stays pending until closing cancels it.
    f.sim.clock()->set_auto_advance(false);
    f.sim->set_connect_latency(std::chrono::hours(1));
    BoxRecorder boxes;
    LogCapture logs;
    // QPointer turns null if closing already deletes the dialog, and deleting a null pointer below
    // is then harmless.
    QPointer<AddAccountDialog> dialog = new AddAccountDialog(f.manager.get(), {});
    dialog->phone_edit->setText(QStringLiteral("+8613855556666"));
    dialog->send_btn->click();
    QVERIFY(dialog->is_busy());
    // Only the inputs of the running request are locked; the code field stays open for typing.
    QVERIFY(!dialog->phone_edit->isEnabled() && dialog->code_edit->isEnabled());
    // Lets the request get under way, so that closing interrupts a running step.
    spin_for(30ms);
    dialog->close_btn->click();
    QVERIFY(dialog->is_closing());
    delete dialog.data();
    // The cancel line may arrive after the dialog is gone, so the flow has to finish without
    // touching it.
    QVERIFY(spin_until([&] {
        return !logs.matching(QStringLiteral("login"), QStringLiteral("已取消登录流程")).isEmpty();
    }));
    // Gives a late box or error line time to appear before their absence is checked. A cancelled
    // login must not be reported as a failure.
    spin_for(50ms);
    QVERIFY(boxes.boxes.isEmpty());
    QVERIFY(logs.matching(QStringLiteral("login"), QStringLiteral("登录任务异常")).isEmpty());
    QVERIFY(logs.matching(QStringLiteral("login"), QStringLiteral("发送验证码失败")).isEmpty());
}

// The moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestAddAccountDialog)
#include "test_add_account_dialog.moc"
