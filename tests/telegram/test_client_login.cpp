// Login against the simulated network: codes, two-step passwords, and what the session file keeps.

#include "support/coro_harness.h"
#include "support/sim_world_builder.h"
#include "support/telegram_failure.h"

#include "telegram/client/telegram_client.h"
#include "telegram/errors.h"
#include "telegram/srp.h"

#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::sim;

// Drives a client through sign-in against a simulated server and checks what each refusal leaves
// behind. Apart from the SRP test, which calls the proof functions directly, each test body builds
// its own SimWorldBuilder, so no account or session passes between them. The order of calls
// matters: send_code returns a hash, sign_in_code needs that hash with the phone and the code, and
// sign_in_password follows once the server has answered SESSION_PASSWORD_NEEDED. Expected failures
// go through run_task, which keeps the error for inspection, while await_task hands back the
// result itself.
class TestClientLogin : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void srp_proof_matches_only_the_right_password();
    void login_without_password_authorises_the_session_file();
    void bad_codes_are_refused_data();
    void bad_codes_are_refused();
    void two_step_password_login();
    void a_stale_password_state_is_read_again_data();
    void a_stale_password_state_is_read_again();
    void unauthorised_session_reports_itself();
};

void TestClientLogin::srp_proof_matches_only_the_right_password() {
    const srp::Algo algo = srp::new_algo();
    const QByteArray verifier = srp::verifier(QStringLiteral("密码 secret"), algo);
    const srp::ServerChallenge challenge = srp::make_challenge(verifier, algo);
    QVERIFY(srp::check_proof(verifier, algo, challenge,
                             srp::compute_proof(QStringLiteral("密码 secret"), algo, challenge.B)));
    // The two passwords differ only in the case of one letter, so this would fail if the text were
    // case-folded before hashing.
    QVERIFY(!srp::check_proof(verifier, algo, challenge,
                              srp::compute_proof(QStringLiteral("密码 Secret"), algo, challenge.B)));
    // A proof answers one challenge only.
    const srp::ServerChallenge other = srp::make_challenge(verifier, algo);
    // Password and algo are unchanged here. The proof is made from the first challenge's B and
    // checked against the second, so the challenge alone causes the refusal.
    QVERIFY(!srp::check_proof(verifier, algo, other,
                              srp::compute_proof(QStringLiteral("密码 secret"), algo, challenge.B)));
}

void TestClientLogin::login_without_password_authorises_the_session_file() {
    SimWorldBuilder sim;
    const qint64 alice = sim.user(QStringLiteral("Alice"), QStringLiteral("Li"), QStringLiteral("alice_li"));
    const QString path = sim.session_path(0) + QStringLiteral("_login");
    {
        auto client = sim.connected_client(0, path);
        QVERIFY(!await_task(client->is_user_authorized()));
        // Before login get_me gives an empty optional, not an error.
        QVERIFY(!await_task(client->get_me()).has_value());
        const QString hash = await_task(client->send_code(QStringLiteral("+") + sim.phone_of(alice)));
        QVERIFY(!hash.isEmpty());
        const TlObject me = await_task(client->sign_in_code(QStringLiteral("+") + sim.phone_of(alice),
                                                            sim->last_login_code(sim.phone_of(alice)), hash));
        QCOMPARE(me.get_long("id"), alice);
        QVERIFY(me.get_bool("self"));
        QVERIFY(await_task(client->is_user_authorized()));
        // Awaited inside the scope, so the first client has disconnected before another one opens
        // the same session file.
        await_task(client->disconnect());
    }
    // A new client on the same file is signed in without logging in again.
    auto again = sim.connected_client(0, path);
    QVERIFY(await_task(again->is_user_authorized()));
    const auto me = await_task(again->get_me());
    QVERIFY(me.has_value());
    QCOMPARE(me->get_string("username"), QStringLiteral("alice_li"));
    QCOMPARE(me->get_string("phone"), sim.phone_of(alice));
}

// Each mistake is matched by its text in bad_codes_are_refused. A new row needs a branch there, or
// the right code would be sent and the expected error would not come.
void TestClientLogin::bad_codes_are_refused_data() {
    QTest::addColumn<QString>("mistake");
    QTest::addColumn<QString>("expected");
    QTest::newRow("wrong code") << "wrong"
                                << "PHONE_CODE_INVALID";
    QTest::newRow("code too old") << "expired"
                                  << "PHONE_CODE_EXPIRED";
    QTest::newRow("hash of an earlier request") << "old hash"
                                                << "PHONE_CODE_EXPIRED";
    QTest::newRow("empty code") << "empty"
                                << "PHONE_CODE_EMPTY";
}

void TestClientLogin::bad_codes_are_refused() {
    QFETCH(QString, mistake);
    QFETCH(QString, expected);
    SimWorldBuilder sim;
    sim->set_login_code(QString());  // random codes, so the old hash case really differs
    const qint64 bob = sim.user(QStringLiteral("Bob"));
    const QString phone = QStringLiteral("+") + sim.phone_of(bob);
    auto client = sim.connected_client(0);
    QString hash = await_task(client->send_code(phone));
    QString code = sim->last_login_code(phone);
    // A random code may happen to be 11111, and sending that would be correct. In that case 22222
    // is sent, so the code is wrong either way.
    if (mistake == QLatin1String("wrong"))
        code = code == QLatin1String("11111") ? QStringLiteral("22222") : QStringLiteral("11111");
    // Moves the simulated clock, so the code ages six minutes without the test waiting.
    if (mistake == QLatin1String("expired"))
        sim.clock()->advance(std::chrono::minutes(6));
    // The code is taken from the second request while hash stays that of the first. The code is
    // therefore fresh, and the stale hash alone must cause PHONE_CODE_EXPIRED.
    if (mistake == QLatin1String("old hash")) {
        const QString second = await_task(client->send_code(phone));
        QVERIFY(second != hash);
        code = sim->last_login_code(phone);
    }
    if (mistake == QLatin1String("empty"))
        code.clear();
    auto outcome = run_task(client->sign_in_code(phone, code, hash));
    QVERIFY(outcome->finished);
    QVERIFY(outcome->error);
    QCOMPARE(error_name_of(outcome->error), expected);
    QVERIFY(!await_task(client->is_user_authorized()));
}

void TestClientLogin::two_step_password_login() {
    SimWorldBuilder sim;
    const qint64 carol = sim.user(QStringLiteral("Carol"));
    sim->set_password(carol, QStringLiteral("correct horse"), QStringLiteral("horse"));
    const QString phone = QStringLiteral("+") + sim.phone_of(carol);
    auto client = sim.connected_client(0);
    const QString hash = await_task(client->send_code(phone));
    // Phone, code and hash are all right, yet the account has a password, so this step ends in an
    // error and the session stays unauthorised.
    auto step = run_task(client->sign_in_code(phone, sim->last_login_code(phone), hash));
    QCOMPARE(error_name_of(step->error), QStringLiteral("SESSION_PASSWORD_NEEDED"));
    QVERIFY(!await_task(client->is_user_authorized()));

    // Differs from the real password only by the trailing space, which shows that the input is not
    // trimmed.
    auto wrong =
        run_task(client->sign_in_password(QStringLiteral("correct horse ")), std::chrono::seconds(30));
    QVERIFY(wrong->finished);
    QCOMPARE(error_name_of(wrong->error), QStringLiteral("PASSWORD_HASH_INVALID"));
    QVERIFY(!await_task(client->is_user_authorized()));

    // Retried on the same client without a new code: a wrong password does not undo the code step.
    const TlObject me =
        await_task(client->sign_in_password(QStringLiteral("correct horse")), std::chrono::seconds(30));
    QCOMPARE(me.get_long("id"), carol);
    QVERIFY(await_task(client->is_user_authorized()));
    // The proof went over the wire: the server checked inputCheckPasswordSRP twice.
    QCOMPARE(sim->request_count(QStringLiteral("auth.checkPassword")), 2);
}

void TestClientLogin::a_stale_password_state_is_read_again_data() {
    QTest::addColumn<bool>("once");
    QTest::newRow("replaced once: the second proof signs in") << true;
    QTest::newRow("replaced every time: one retry, then the error") << false;
}

// SRP_ID_INVALID: the server no longer holds the password state the proof was made for. The client
// reads the state again and proves once more, instead of failing the operator's first try.
void TestClientLogin::a_stale_password_state_is_read_again() {
    QFETCH(bool, once);
    SimWorldBuilder sim;
    const qint64 carol = sim.user(QStringLiteral("Carol"));
    sim->set_password(carol, QStringLiteral("correct horse"));
    const QString phone = QStringLiteral("+") + sim.phone_of(carol);
    auto client = sim.connected_client(0);
    const QString hash = await_task(client->send_code(phone));
    auto step = run_task(client->sign_in_code(phone, sim->last_login_code(phone), hash));
    QCOMPARE(error_name_of(step->error), QStringLiteral("SESSION_PASSWORD_NEEDED"));
    // Drops the requests of the code step, so the counts below belong to sign_in_password alone.
    sim->clear_requests();
    sim->inject_fault(SimFault::rpc(QStringLiteral("SRP_ID_INVALID"), QStringLiteral("auth.checkPassword"), 0, once));

    auto login = run_task(client->sign_in_password(QStringLiteral("correct horse")), std::chrono::seconds(30));
    QVERIFY(login->finished);
    // Both rows expect two reads and two proofs: state, refused proof, state again, second proof.
    // When the fault stays, the second refusal is final and no third attempt is made.
    QCOMPARE(sim->request_count(QStringLiteral("account.getPassword")), 2);
    QCOMPARE(sim->request_count(QStringLiteral("auth.checkPassword")), 2);
    if (once) {
        // The message may be evaluated even when the check passes, so the conditional keeps
        // error_text_of away from a null error.
        QVERIFY2(!login->error, qPrintable(login->error ? error_text_of(login->error) : QString()));
        QCOMPARE(login->value->get_long("id"), carol);
        QVERIFY(await_task(client->is_user_authorized()));
    } else {
        QCOMPARE(error_name_of(login->error), QStringLiteral("SRP_ID_INVALID"));
        QVERIFY(!await_task(client->is_user_authorized()));
    }
}

void TestClientLogin::unauthorised_session_reports_itself() {
    SimWorldBuilder sim;
    const qint64 dave = sim.user(QStringLiteral("Dave"));
    // A user's id gives a client that is already signed in, where the login tests pass 0 and start
    // unauthorised.
    auto client = sim.connected_client(dave);
    QVERIFY(await_task(client->is_user_authorized()));
    sim->revoke_sessions(dave);
    // The sessions were revoked on the server side, and the client learns of it through this
    // refused call.
    auto call = run_task(client->get_dialogs(10));
    QCOMPARE(error_name_of(call->error), QStringLiteral("AUTH_KEY_UNREGISTERED"));
    // After a refusal the client no longer claims to be signed in.
    QVERIFY(!await_task(client->is_user_authorized()));

    const qint64 erin = sim.user(QStringLiteral("Erin"));
    auto erin_client = sim.connected_client(erin);
    sim->set_deactivated(erin, true);
    auto refused = run_task(erin_client->get_me());
    QVERIFY(refused->finished);
    QVERIFY(!refused->error);
    QVERIFY(!refused->value->has_value());  // a 401 answer means "no own user"
    // get_me turns the refusal into an empty value, so an ordinary call is needed to see the
    // reason by name.
    auto other = run_task(erin_client->get_dialogs(5));
    QCOMPARE(error_name_of(other->error), QStringLiteral("USER_DEACTIVATED"));
}

QTEST_MAIN(TestClientLogin)
#include "test_client_login.moc"
