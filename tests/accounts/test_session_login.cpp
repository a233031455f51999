// Logging accounts in over the simulated network: the record written first, codes, two-step
// passwords and every failure the operator is told about.

#include "session_fixture.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"
#include "telegram/errors.h"

#include "core/gui_wait_watch.h"
#include <QtTest>

#include <optional>

using namespace test_support;
using namespace tg::sim;

namespace {

struct LoginCase {
    SessionFixture f;
    qint64 user = 0;
    QString phone;  // as typed by the operator

    explicit LoginCase(const QString &password = {}) {
        user = f.sim.user(QStringLiteral("Mei"), QStringLiteral("Chen"), QStringLiteral("mei_chen"),
                          QStringLiteral("8613812345678"));
        if (!password.isEmpty())
            f.sim->set_password(user, password);
        phone = QStringLiteral(" 86 138-1234-5678 ");
        f.start();
    }

    LoginContext request(const QString &name = QStringLiteral("team1/mei"), const QString &proxy = {}) {
        return await_task(f.manager->send_login_code(phone, name, QStringLiteral("workbench"), proxy));
    }

    Outcome complete(const LoginContext &context, const QString &code, const QString &password = {},
                     const QString &name = QStringLiteral("team1/mei"), const QString &proxy = {}) {
        return await_task(
            f.manager->complete_login(context, code, password, name, QStringLiteral("workbench"), proxy));
    }
};

}  // namespace

class TestSessionLogin : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void login_writes_the_record_and_the_session_file() {
        LoginCase c;
        LogCapture logs;
        // The add-account dialog calls both steps on the GUI thread: neither waits there on the
        // database, the configuration or a file.
        std::optional<GuiWaitWatch> watch(std::in_place);
        const LoginContext context = c.request(QStringLiteral("team1/mei"), QStringLiteral("proxy-1"));
        QVERIFY2(watch->entries().isEmpty(), qPrintable(watch->report()));
        watch.reset();
        QCOMPARE(context.phone, QStringLiteral("+8613812345678"));
        QVERIFY(!context.phone_code_hash.isEmpty());
        QVERIFY(context.client && context.client->is_connected());
        // The record exists before any code is entered, with the proxy chosen for it.
        const AccountRecord early = *c.f.storage.get_session_account(QStringLiteral("team1/mei"));
        QCOMPARE(early.proxy_id, QStringLiteral("proxy-1"));
        QVERIFY(early.user_id.isEmpty());
        QCOMPARE(logs.matching(QStringLiteral("login"), QStringLiteral("验证码已发送")).value(0).message,
                 QStringLiteral("验证码已发送 team1/mei +8613812345678"));

        c.f.sim.profile_photo(PeerKey::user(c.user));
        watch.emplace();
        const Outcome outcome = c.complete(context, QStringLiteral(" 12345 "), {},
                                           QStringLiteral("team1/mei"), QStringLiteral("proxy-1"));
        QVERIFY2(watch->entries().isEmpty(), qPrintable(watch->report()));
        watch.reset();
        QVERIFY2(outcome.ok, qPrintable(outcome.message));
        QCOMPARE(outcome.message, QStringLiteral("登录成功"));
        QVERIFY(!context.client->is_connected());

        const AccountRecord record = *c.f.storage.get_session_account(QStringLiteral("team1/mei"));
        QCOMPARE(record.phone, QStringLiteral("8613812345678"));
        QCOMPARE(record.user_id, QString::number(c.user));
        QCOMPARE(record.username, QStringLiteral("mei_chen"));
        QCOMPARE(record.first_name, QStringLiteral("Mei"));
        QCOMPARE(record.last_name, QStringLiteral("Chen"));
        QCOMPARE(record.proxy_id, QStringLiteral("proxy-1"));
        // The own profile photo became the account's avatar file.
        QVERIFY(QFileInfo(c.f.manager->avatar_cache_path(QStringLiteral("team1/mei"))).size() > 0);
        QCOMPARE(logs.matching(QStringLiteral("login"), QStringLiteral("账号登录成功")).value(0).message,
                 QStringLiteral("账号登录成功 team1/mei +8613812345678"));

        // The session file in its sub-folder keeps the authorisation: the pool signs in from it.
        QVERIFY(QFileInfo::exists(QDir(sessions_dir()).filePath(QStringLiteral("team1/mei.session"))));
        ClientPtr pooled = await_task(c.f.manager->ensure_workbench_client(QStringLiteral("team1/mei")));
        QVERIFY(pooled->is_connected());
        QCOMPARE(c.f.manager->list_accounts(QStringLiteral("workbench")).size(), 1);
    }

    void two_step_password_is_asked_for_then_checked() {
        LoginCase c(QStringLiteral("s3cret"));
        const LoginContext context = c.request();
        QSignalSpy changed(c.f.manager.get(), &SessionManager::accounts_changed);
        const Outcome without = c.complete(context, QStringLiteral("12345"));
        QVERIFY(!without.ok);
        QCOMPARE(without.message, QStringLiteral("该账号已启用 2FA，请输入两步验证密码"));
        // The login goes on on the same connection: the code is spent, only the password is left.
        QVERIFY(context.client->is_connected());
        QVERIFY(c.f.storage.get_session_account(QStringLiteral("team1/mei"))->user_id.isEmpty());
        const Outcome wrong = c.complete(context, QStringLiteral("12345"), QStringLiteral("nope"));
        QVERIFY(!wrong.ok);
        QCOMPARE(wrong.message, QStringLiteral("2FA 密码错误"));
        QVERIFY(context.client->is_connected());
        QCOMPARE(changed.size(), 0);
        const Outcome right = c.complete(context, QStringLiteral("12345"), QStringLiteral("  s3cret  "));
        QVERIFY2(right.ok, qPrintable(right.message));
        QVERIFY(!context.client->is_connected());
        QCOMPARE(c.f.storage.get_session_account(QStringLiteral("team1/mei"))->user_id,
                 QString::number(c.user));
        // Whoever lists accounts hears of the new one at once.
        QCOMPARE(changed.size(), 1);
        // No photo, no avatar file (and no failure).
        QVERIFY(!QFileInfo::exists(c.f.manager->avatar_cache_path(QStringLiteral("team1/mei"))));
    }

    void a_corrected_code_completes_the_same_login() {
        LoginCase c;
        const LoginContext context = c.request();
        const Outcome mistyped = c.complete(context, QStringLiteral("99999"));
        QCOMPARE(mistyped.message, QStringLiteral("验证码错误"));
        QVERIFY(context.client->is_connected());
        // The connection drops while the operator looks for the right code: it is opened again.
        await_task(context.client->disconnect());
        QVERIFY(!context.client->is_connected());
        const Outcome right = c.complete(context, QStringLiteral("12345"));
        QVERIFY2(right.ok, qPrintable(right.message));
        QCOMPARE(c.f.storage.get_session_account(QStringLiteral("team1/mei"))->user_id,
                 QString::number(c.user));
    }

    void failures_become_the_operator_texts_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expected");
        QTest::newRow("wrong code") << QStringLiteral("99999") << QString() << QStringLiteral("验证码错误");
        QTest::newRow("expired code") << QStringLiteral("12345") << QStringLiteral("PHONE_CODE_EXPIRED")
                                      << QStringLiteral("验证码已过期，请重新获取");
        QTest::newRow("flood wait") << QStringLiteral("12345") << QStringLiteral("FLOOD_WAIT_120")
                                    << QStringLiteral("操作过快，请等待 120 秒");
        // Nothing the operator sees is the library's English.
        QTest::newRow("unclassified refusal") << QStringLiteral("12345") << QStringLiteral("PHONE_NUMBER_UNOCCUPIED")
                                              << QStringLiteral("登录失败，请重新获取验证码后重试");
    }
    void failures_become_the_operator_texts() {
        QFETCH(QString, code);
        QFETCH(QString, fault);
        QFETCH(QString, expected);
        LoginCase c;
        const LoginContext context = c.request();
        if (!fault.isEmpty())
            c.f.sim->inject_fault(SimFault::rpc(fault, QStringLiteral("auth.signIn")));
        const Outcome outcome = c.complete(context, code);
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.message, expected);
    }

    void a_refused_code_request_raises_and_keeps_the_record() {
        LoginCase c;
        c.phone = QStringLiteral("12");
        QVERIFY_THROWS_EXCEPTION(tg::TelegramError, c.request(QStringLiteral("bad")));
        QVERIFY(c.f.storage.get_session_account(QStringLiteral("bad")).has_value());
        // The fresh client was let go: nothing of it stays connected to the world.
        QTRY_COMPARE(c.f.sim->connection_count(0), 0);
    }

    void missing_credentials_stop_before_any_connection() {
        SessionFixture f(false);
        f.start();
        try {
            await_task(f.manager->send_login_code(QStringLiteral("+8613800000000"), QStringLiteral("x"),
                                                  QStringLiteral("workbench")));
            QFAIL("the code request went through without credentials");
        } catch (const AppError &error) {
            QCOMPARE(error.text(), QStringLiteral("请先填写 API_ID / API_HASH"));
        }
        QCOMPARE(f.sim->connection_count(0), 0);
    }

    void names_that_leave_the_folder_are_refused() {
        LoginCase c;
        QVERIFY_THROWS_EXCEPTION(AppError, c.request(QStringLiteral("../outside")));
        QVERIFY(!c.f.storage.get_session_account(QStringLiteral("../outside")).has_value());
        QVERIFY(!QFileInfo::exists(QDir(app_root()).filePath(QStringLiteral("outside.session"))));
    }
};

QTEST_GUILESS_MAIN(TestSessionLogin)
#include "test_session_login.moc"
