// The runtime pool over the simulated network: least-recently-used trimming, the per-account API
// lock's priorities, locked session files, temporary sending clients and the health-state cache.

#include "session_fixture.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"

#include "core/async/spawn.h"
#include "core/async/timing.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <sqlite3.h>

using namespace test_support;
using namespace tg::sim;

namespace {

// Another process's connection holding the write lock of a session file.
class ForeignLock {
public:
    // A failed check returns from the constructor early and leaves _held false, so release() then
    // sends no COMMIT for a transaction that never began.
    explicit ForeignLock(const QString &file) {
        QVERIFY(sqlite3_open(file.toUtf8().constData(), &_db) == SQLITE_OK);
        char *error = nullptr;
        // BEGIN EXCLUSIVE takes the lock at once, while a plain BEGIN would wait for the first
        // statement that touches the file. The file is therefore locked from the moment the
        // constructor returns.
        QVERIFY2(sqlite3_exec(_db, "BEGIN EXCLUSIVE", nullptr, nullptr, &error) == SQLITE_OK, error);
        _held = true;
    }
    // Ends the transaction before closing the handle. If the test has already released the lock,
    // the first step does nothing.
    ~ForeignLock() {
        release();
        sqlite3_close(_db);
    }
    // Can be called more than once: a test's timer may release the lock first and the destructor
    // calls this again. The _held flag keeps the second call from sending a COMMIT with no
    // transaction open.
    void release() {
        if (_held)
            sqlite3_exec(_db, "COMMIT", nullptr, nullptr, nullptr);
        _held = false;
    }

private:
    sqlite3 *_db = nullptr;
    bool _held = false;
};

// Pads the number to two digits, so 1 gives "acc01" and 19 gives "acc19". The tests compare these
// names literally with log lines such as "session=acc19".
QString account_name(int index) {
    return QStringLiteral("acc%1").arg(index, 2, 10, QLatin1Char('0'));
}

// Waits its turn on the account's API lock by prewarming, then notes its label.
QCoro::Task<void> prewarm_and_note(SessionManager *manager, QString session, OpContext ctx, QString label,
                                   QStringList *order) {
    // The session, context and label are taken by value because the coroutine goes on after the
    // caller's temporaries are gone. The manager and the order list are plain pointers and must
    // outlive the task.
    co_await manager->prewarm_workbench_client(session, ctx);
    // Reached only once the prewarm has completed, so the list records the order in which requests
    // got through, not the order in which they were started.
    order->append(label);
}

// Stands in for real work on a lent client: it needs one answered request, and gives an empty
// string when the account is not returned. An expected username in a test thus proves that the
// client was connected as the right account.
QCoro::Task<QString> own_username(ClientPtr client) {
    const auto me = co_await client->get_me();
    co_return me ? me->get_string("username") : QString();
}

QCoro::Task<QString> failing_work(ClientPtr client) {
    // One request is completed before the throw, so the failure comes from work that has really
    // used the client and not from the connect.
    co_await client->get_me();
    throw AppError(QStringLiteral("work failed"));
}

}  // namespace

class TestClientPool : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Fills the pool to its limit with accounts 1 to 18, changes the order of use by asking for
    // account 1 again, and then connects account 19. Exactly one client has to go, and it must be
    // that of account 2.
    void the_nineteenth_account_closes_the_least_recently_used() {
        SessionFixture f;
        QList<qint64> users;
        for (int i = 1; i <= 19; ++i) {
            users << f.sim.user(QStringLiteral("User%1").arg(i), {}, QStringLiteral("user%1").arg(i));
            f.signed_in_session(users.last(), account_name(i));
        }
        SessionManager &m = f.start();
        for (int i = 1; i <= 18; ++i)
            await_task(m.ensure_workbench_client(account_name(i)));
        QCOMPARE(m.runtime_sessions().size(), SessionManager::POOL_LIMIT);
        // Account 1 is used again, so account 2 is now the least recently used.
        ClientPtr first = await_task(m.ensure_workbench_client(account_name(1)));
        // Keeps a handle on the client about to be closed, so its state can be checked after the
        // pool has dropped it. This lookup must not count as a use, or account 3 would be trimmed
        // instead.
        ClientPtr second = m._connected_runtime_client(account_name(2));
        QVERIFY(second);

        // Starts capturing only now, after the first 18 connects, because the checks below take
        // the first matching line and expect it to be about acc19.
        LogCapture logs;
        ClientPtr newest = await_task(m.ensure_workbench_client(account_name(19)));
        QVERIFY(newest->is_connected());
        const QStringList pooled = m.runtime_sessions();
        QCOMPARE(pooled.size(), SessionManager::POOL_LIMIT);
        QVERIFY(!pooled.contains(account_name(2)));
        QVERIFY(pooled.contains(account_name(19)));
        QVERIFY(pooled.contains(account_name(1)));
        QVERIFY(!second->is_connected());
        // The list of users starts at index 0 and the account names at 1, so users[1] is the user
        // behind acc02. The simulated network must agree with the pool that this connection is
        // gone.
        QCOMPARE(f.sim->connection_count(users[1]), 0);
        QCOMPARE(m.workbench_session(), account_name(19));
        QCOMPARE(m.workbench_client(), newest);
        QVERIFY(first->is_connected());
        // The profile was stored on connecting, and both log lines were written.
        QCOMPARE(f.storage.get_session_account(account_name(19))->username, QStringLiteral("user19"));
        // value(0) yields a default entry when nothing matched, so a missing log line fails the
        // comparison instead of reading past the end of the list.
        QCOMPARE(logs.matching(QStringLiteral("account"), QStringLiteral("账号已连接")).value(0).message,
                 QStringLiteral("账号已连接 acc19"));
        const QString cost_line =
            logs.matching(QStringLiteral("session"), QStringLiteral("ensure_workbench_client"))
                .value(0)
                .message;
        // The cost varies from run to run, so only its shape is checked: digits, a point and
        // exactly one decimal, as in "cost=12.3ms".
        QVERIFY2(
            QRegularExpression(QStringLiteral("^ensure_workbench_client session=acc19 cost=\\d+\\.\\dms$"))
                .match(cost_line)
                .hasMatch(),
            qPrintable(cost_line));
    }

    // An account whose connect is held up while the pool lets it go in each way there is: the
    // session may never get a second connection, and nothing may stay connected that the pool no
    // longer knows.
    void a_connect_in_flight_never_doubles_the_connection_data() {
        QTest::addColumn<QString>("during");
        QTest::newRow("another account's trim") << QStringLiteral("trim");
        QTest::newRow("detach") << QStringLiteral("detach");
        QTest::newRow("removal, with a later call queued") << QStringLiteral("remove");
        // The test body handles this row in its final else branch, so a further way of letting an
        // account go needs both a row here and a branch of its own there.
        QTest::newRow("export") << QStringLiteral("export");
    }
    // Parks one connect halfway, lets the pool act on that account, then lets the connect finish.
    // After a trim the caller still gets its client; after a detach, removal or export the caller
    // gets CancelledError and the late connection is closed.
    void a_connect_in_flight_never_doubles_the_connection() {
        QFETCH(QString, during);
        SessionFixture f;
        // Eighteen accounts are signed in but only 17 are connected at first. The held account
        // takes the 18th place, which leaves acc18 to push the pool over its limit in the trim
        // case.
        for (int i = 1; i <= 18; ++i)
            f.signed_in_session(f.sim.user(QStringLiteral("User%1").arg(i)), account_name(i));
        const qint64 held_user = f.sim.user(QStringLiteral("Held"), {}, QStringLiteral("held"));
        f.signed_in_session(held_user, QStringLiteral("held"));
        SessionManager &m = f.start();
        for (int i = 1; i <= 17; ++i)
            await_task(m.ensure_workbench_client(account_name(i)));

        int most_connections = 0;
        QTimer watch;
        // The timer runs on the test's event loop and samples while tasks are being awaited.
        // Keeping the maximum catches a second connection that opens and closes again before the
        // final checks.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            most_connections = std::max(most_connections, f.sim->connection_count(held_user));
        });
        watch.start(1);
        // The held account's connection opens, but its first answer waits until the test moves the
        // world's clock on.
        f.sim->set_account_latency(held_user, std::chrono::milliseconds(1000));
        f.sim.clock()->set_auto_advance(false);
        // Starts the connect without waiting for its end. The outcome object later tells whether
        // it finished, and holds either the value or the error that rethrow() raises.
        auto held = run_task(m.ensure_workbench_client(QStringLiteral("held")), std::chrono::milliseconds(0));
        // One sleeper on the stopped clock means that the connect has got as far as its delayed
        // answer. Acting earlier could hit the account before its connection was open, which is a
        // different case.
        QVERIFY(spin_until([&] { return f.sim.clock()->sleeper_count() == 1; }));
        QCOMPARE(f.sim->connection_count(held_user), 1);

        // These stay null unless their branch runs, and the checks further down use them as flags
        // for which case is being tested.
        std::shared_ptr<TaskOutcome<void>> removed;
        std::shared_ptr<TaskOutcome<ClientPtr>> queued;
        std::shared_ptr<TaskOutcome<ExportResult>> exported;
        if (during == QLatin1String("trim")) {
            // The 19th entry makes the pool trim; the held entry has never been used.
            await_task(m.ensure_workbench_client(account_name(18)));
            QVERIFY(m.runtime_sessions().contains(QStringLiteral("held")));
            // The trim passes over the entry that is still connecting, although it was never used,
            // and closes acc01, the least recently used of the 17 connected accounts.
            QVERIFY(!m.runtime_sessions().contains(account_name(1)));
        } else if (during == QLatin1String("detach")) {
            // The result is false because there is no finished client to close yet. The detach
            // still counts: the connect in flight must end in CancelledError below.
            QVERIFY(!await_task(m.detach_workbench_session(QStringLiteral("held"))));
        } else if (during == QLatin1String("remove")) {
            removed = run_task(m.remove_account(QStringLiteral("held")), std::chrono::milliseconds(0));
            // Arrives after the removal began: it must not bring the account's file back.
            queued = run_task(m.ensure_workbench_client(QStringLiteral("held")), std::chrono::milliseconds(0));
        } else {
            exported = run_task(m.export_accounts({QStringLiteral("held")}, f.root.file(QStringLiteral("out"))),
                                std::chrono::milliseconds(0));
        }
        // Whatever the pool did, the connect must still be parked here. Otherwise the rest of the
        // test would not be about a late connection.
        QVERIFY(!held->finished);
        // Automatic advance comes back before the jump, so that later sleeps pass by themselves.
        // The jump of 1000 ms matches the latency given to the held account and wakes its answer.
        f.sim.clock()->set_auto_advance(true);
        f.sim.clock()->advance(std::chrono::milliseconds(1000));
        QVERIFY(spin_until([&] {
            return held->finished && (!removed || (removed->finished && queued->finished)) &&
                   (!exported || exported->finished);
        }));

        if (during == QLatin1String("trim")) {
            // Raises the stored error if the connect failed, so the value is only dereferenced
            // when there is one.
            rethrow(held);
            const ClientPtr client = *held->value;
            QCOMPARE(m._connected_runtime_client(QStringLiteral("held")), client);
            QCOMPARE(m.workbench_client(), client);
            // Asking again must hand out the very client that survived the trim. A new one would
            // mean that the pool had lost track of the first and opened a second connection.
            QCOMPARE(await_task(m.ensure_workbench_client(QStringLiteral("held"))), client);
            QCOMPARE(f.sim->connection_count(held_user), 1);
            QVERIFY(await_task(m.detach_workbench_session(QStringLiteral("held"))));
        } else {
            // The closer wanted no connection: the late one is let go, never handed out.
            QVERIFY_THROWS_EXCEPTION(CancelledError, rethrow(held));
            QVERIFY(m.workbench_session() != QStringLiteral("held"));
            QVERIFY(!m._connected_runtime_client(QStringLiteral("held")));
        }
        if (removed) {
            rethrow(removed);
            // The queued call must fail as unauthorised once the removal is through, since the
            // session it wanted no longer exists. An error of another type is not caught here and
            // fails the test as well.
            try {
                rethrow(queued);
                QFAIL("a call queued behind the removal connected");
            } catch (const AppError &error) {
                QCOMPARE(error.text(), QStringLiteral("账号 held 未授权"));
            }
        }
        if (exported) {
            rethrow(exported);
            QCOMPARE(exported->value->moved, QStringList{QStringLiteral("held")});
        }
        if (removed || exported) {
            QVERIFY(!QFileInfo::exists(QDir(sessions_dir()).filePath(QStringLiteral("held.session"))));
            // The lookup follows a fresh sync of the known sessions, so the account has to stay
            // gone even after they have been gathered again.
            m.sync_known_sessions(true);
            QVERIFY(!f.storage.get_session_account(QStringLiteral("held")).has_value());
        }
        // Polls while the event loop runs, because the network side of a disconnect may end a
        // little later than the task that asked for it.
        QTRY_COMPARE(f.sim->connection_count(held_user), 0);
        // The value must be exactly 1: a 2 would be a doubled connection, and a 0 would mean that
        // the watch never sampled the open one.
        QCOMPARE(most_connections, 1);
    }

    // The manager dies while a connect is under way: the connection ends with it.
    void a_connect_ending_after_the_manager_died_lets_its_client_go_data() {
        QTest::addColumn<bool>("sending");
        QTest::newRow("pool") << false;
        QTest::newRow("temporary sending client") << true;
    }
    // Destroys the manager while a connect is waiting for its answer, once for a pooled client and
    // once for a temporary one. The suspended task must still come to an end, with CancelledError,
    // and must close its own connection.
    void a_connect_ending_after_the_manager_died_lets_its_client_go() {
        QFETCH(bool, sending);
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Ivy"), {}, QStringLiteral("ivy"));
        f.signed_in_session(user, QStringLiteral("ivy"));
        SessionManager &m = f.start();
        f.sim->set_account_latency(user, std::chrono::milliseconds(1000));
        f.sim.clock()->set_auto_advance(false);
        std::shared_ptr<TaskOutcome<QString>> sent;
        std::shared_ptr<TaskOutcome<ClientPtr>> pooled;
        if (sending)
            sent = run_task(m._sending_client<QString>(QStringLiteral("ivy"), own_username),
                            std::chrono::milliseconds(0));
        else
            pooled = run_task(m.ensure_workbench_client(QStringLiteral("ivy")), std::chrono::milliseconds(0));
        // The connection is already open at this point and only the answer is missing, so there is
        // something left to clean up when the manager goes.
        QVERIFY(spin_until([&] { return f.sim.clock()->sleeper_count() == 1; }));
        QCOMPARE(f.sim->connection_count(user), 1);
        // From here on the reference m is dangling, so the remaining checks use only the simulated
        // network and the task outcomes.
        f.manager.reset();
        f.sim.clock()->set_auto_advance(true);
        f.sim.clock()->advance(std::chrono::milliseconds(1000));
        // Only one of the two outcomes was created, so the row's flag has to choose which pointer
        // is looked at.
        QVERIFY(spin_until([&] { return sending ? sent->finished : pooled->finished; }));
        // The work never ran on a client nobody would close.
        if (sending)
            QVERIFY_THROWS_EXCEPTION(CancelledError, rethrow(sent));
        else
            QVERIFY_THROWS_EXCEPTION(CancelledError, rethrow(pooled));
        QTRY_COMPARE(f.sim->connection_count(user), 0);
    }

    void a_pooled_client_is_handed_out_again_and_replaced_when_dropped() {
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Ann"), {}, QStringLiteral("ann"));
        f.signed_in_session(user, QStringLiteral("ann"));
        SessionManager &m = f.start();
        ClientPtr a = await_task(m.ensure_workbench_client(QStringLiteral("ann")));
        ClientPtr b = await_task(m.ensure_workbench_client(QStringLiteral("ann")));
        // The same pointer twice means that the second call reused the pooled client; the
        // connection count confirms that nothing else was opened.
        QCOMPARE(a, b);
        QCOMPARE(f.sim->connection_count(user), 1);
        // A client that lost its connection for good is replaced by a new one.
        await_task(a->disconnect());
        ClientPtr c = await_task(m.ensure_workbench_client(QStringLiteral("ann")));
        // The variable a still holds the old client, so the new one cannot have the same address
        // by chance and the comparison is meaningful.
        QVERIFY(c != a);
        QVERIFY(c->is_connected());
        QCOMPARE(f.sim->connection_count(user), 1);

        QVERIFY(await_task(m.detach_workbench_session(QStringLiteral("ann"))));
        QVERIFY(!c->is_connected());
        QVERIFY(m.workbench_session().isEmpty());
        // Detaching an account that is no longer in the pool, or an empty name, is not an error.
        // The call reports false because it closed nothing.
        QVERIFY(!await_task(m.detach_workbench_session(QStringLiteral("ann"))));
        QVERIFY(!await_task(m.detach_workbench_session(QString())));
    }

    void a_foreground_request_overtakes_queued_background_ones() {
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Bo"));
        f.signed_in_session(user, QStringLiteral("bo"));
        SessionManager &m = f.start();

        // The test takes the same per-account lock that prewarming waits for, which lets it decide
        // when the queue starts to move.
        auto lock = m._api_lock(QStringLiteral("bo"));
        QStringList order;
        {
            // Someone is working on the account; requests queue behind it.
            AsyncGuard holder = await_task(lock->lock(QStringLiteral("normal")));
            // Both background requests are queued before the foreground one, so a plain first-come
            // queue would give a different order and fail the test.
            spawn(prewarm_and_note(&m, QStringLiteral("bo"), OpContext(QStringLiteral("background")),
                                   QStringLiteral("background 1"), &order),
                  nullptr, QStringLiteral("test"));
            spawn(prewarm_and_note(&m, QStringLiteral("bo"), OpContext(QStringLiteral("background")),
                                   QStringLiteral("background 2"), &order),
                  nullptr, QStringLiteral("test"));
            spawn(prewarm_and_note(&m, QStringLiteral("bo"), OpContext(QStringLiteral("foreground")),
                                   QStringLiteral("foreground"), &order),
                  nullptr, QStringLiteral("test"));
            // Spawned tasks need the event loop to reach the lock. The count of 3 then proves that
            // all of them are queued, so the resulting order is decided by priority and not by
            // late arrival.
            spin_for(std::chrono::milliseconds(50));
            QCOMPARE(lock->waiting(), 3);
            QVERIFY(order.isEmpty());
        }
        // The guard went out of scope with the block above and released the lock, so the three
        // requests now pass one after another.
        QVERIFY(spin_until([&] { return order.size() == 3; }));
        // The foreground request jumps ahead, while requests of equal priority keep their order of
        // arrival: background 1 before background 2.
        QCOMPARE(order, (QStringList{QStringLiteral("foreground"), QStringLiteral("background 1"),
                                     QStringLiteral("background 2")}));
        // Prewarming neither marks the workbench client nor stores the profile.
        QVERIFY(m.workbench_session().isEmpty());
        QVERIFY(f.storage.get_session_account(QStringLiteral("bo"))->user_id.isEmpty());
        // Prewarming does leave a connected client in the pool, even though it sets no workbench
        // session and writes no profile.
        QVERIFY(m._connected_runtime_client(QStringLiteral("bo")));
    }

    void a_locked_session_file_connects_once_released() {
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Cy"));
        f.signed_in_session(user, QStringLiteral("cy"));
        SessionManager &m = f.start();
        // session_path_for() gives the path without its suffix, so ".session" is added to lock the
        // very file that the client will open.
        ForeignLock foreign(m.session_path_for(QStringLiteral("cy"), QStringLiteral("workbench")) +
                            QStringLiteral(".session"));
        // Released after the first attempt's lock wait (0.35 s) has run out.
        QTimer::singleShot(450, [&foreign] { foreign.release(); });
        // The lock is let go at about 450 ms. The first attempt gives up after 350 ms and is
        // followed by a pause of 180 ms, so the next one starts at about 530 ms and finds the file
        // free.
        QElapsedTimer timer;
        timer.start();
        ClientPtr client = await_task(m.ensure_workbench_client(QStringLiteral("cy")));
        QVERIFY(client->is_connected());
        // At least one failed attempt and the pause after it lie behind the connection.
        QVERIFY(timer.elapsed() >= 350 + 180);
    }

    void a_session_file_locked_for_good_reports_the_lock() {
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Di"));
        f.signed_in_session(user, QStringLiteral("di"));
        SessionManager &m = f.start();
        ForeignLock foreign(m.session_path_for(QStringLiteral("di"), QStringLiteral("workbench")) +
                            QStringLiteral(".session"));
        QElapsedTimer timer;
        // Three waits of 350 ms plus pauses of 180 ms and 360 ms add up to 1590 ms, the least time
        // the call may take before it gives up.
        timer.start();
        try {
            await_task(m.ensure_workbench_client(QStringLiteral("di")));
            QFAIL("connected through a locked session file");
        } catch (const std::exception &error) {
            // Checked with the manager's own test for lock errors and not by type or text, so
            // callers can still tell a locked file from other failures after the last attempt.
            QVERIFY2(_is_database_locked_error(error), error.what());
        }
        // Three lock waits and the two pauses between them.
        QVERIFY(timer.elapsed() >= 3 * 350 + 180 + 360);
        QVERIFY(!m._connected_runtime_client(QStringLiteral("di")));
        // Giving up must leave nothing behind: neither a pool entry that looks usable nor an open
        // connection.
        QCOMPARE(f.sim->connection_count(user), 0);
    }

    void unauthorised_sessions_and_slow_answers_fail_with_their_texts() {
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Ed"));
        f.signed_in_session(user, QStringLiteral("ed"));
        SessionManager &m = f.start();
        try {
            // No session was signed in under this name, so the call has to fail as unauthorised
            // instead of handing out a client without an account.
            await_task(m.ensure_workbench_client(QStringLiteral("nobody")));
            QFAIL("an unauthorised session was handed out");
        } catch (const AppError &error) {
            QCOMPARE(error.text(), QStringLiteral("账号 nobody 未授权"));
        }
        try {
            // A name made only of blanks counts as no name at all and gets its own text, not the
            // one for an unauthorised account.
            await_task(m.ensure_workbench_client(QStringLiteral("  ")));
            QFAIL("an empty name was accepted");
        } catch (const AppError &error) {
            QCOMPARE(error.text(), QStringLiteral("未指定账号"));
        }

        SessionManager::PoolTimeLimits limits;
        // Shortens only the limit under test and leaves the others at their defaults, so the
        // hanging answer is given up quickly.
        limits.authorized = 0.3;
        m.set_time_limits_for_tests(limits);
        // The fault is tied to one method and one user, so the connect itself goes through and
        // only this answer hangs.
        f.sim->inject_fault(SimFault::timeout(QStringLiteral("updates.getState"), user));
        try {
            await_task(m.ensure_workbench_client(QStringLiteral("ed")));
            QFAIL("a hanging answer was waited for without limit");
        } catch (const TimeoutError &error) {
            QCOMPARE(error.text(), QStringLiteral("切换账号超时：ed"));
        }
        // No second attempt after a time-out, and the new client was let go.
        QCOMPARE(f.sim->request_count(QStringLiteral("updates.getState"), user), 1);
        QTRY_COMPARE(f.sim->connection_count(user), 0);
    }

    void a_broken_session_file_fails_to_connect_and_stays_listed() {
        SessionFixture f;
        // The file is written before the manager starts, so it is already there when the accounts
        // are listed for the first time.
        SessionFixture::write_file(QDir(sessions_dir()).filePath(QStringLiteral("broken.session")),
                                   QByteArrayLiteral("this is not an SQLite database at all, just text"));
        SessionManager &m = f.start();
        QCOMPARE(m.list_all_accounts().size(), 1);
        try {
            await_task(m.ensure_workbench_client(QStringLiteral("broken")));
            QFAIL("a broken session file connected");
        } catch (const AppError &error) {
            QVERIFY2(error.text().contains(QStringLiteral("broken.session")), qPrintable(error.text()));
            // The failure must not pass for a lock, because a locked file is tried again while
            // this one can never open.
            QVERIFY(!_is_database_locked_error(error));
        }
        QVERIFY(!m._connected_runtime_client(QStringLiteral("broken")));
        // A failed connect must not take the account off the list: the file is still there, and
        // the user has to be able to see it.
        QCOMPARE(m.list_all_accounts().size(), 1);
    }

    void sending_from_an_account_outside_the_pool_uses_a_temporary_client() {
        SessionFixture f;
        const qint64 pooled_user = f.sim.user(QStringLiteral("Fay"), {}, QStringLiteral("fay"));
        const qint64 other_user = f.sim.user(QStringLiteral("Gus"), {}, QStringLiteral("gus"));
        f.signed_in_session(pooled_user, QStringLiteral("fay"));
        f.signed_in_session(other_user, QStringLiteral("gus"));
        SessionManager &m = f.start();
        ClientPtr pooled = await_task(m.ensure_workbench_client(QStringLiteral("fay")));

        // The second part of the result tells whether the client is a temporary one that has to be
        // closed after use. For an account in the pool it is false and the client is the pooled
        // one itself.
        auto [same, temporary] = await_task(m._client_for_sending(QStringLiteral("fay")));
        QCOMPARE(same, pooled);
        QVERIFY(!temporary);

        const QString username = await_task(m._sending_client<QString>(QStringLiteral("gus"), own_username));
        QCOMPARE(username, QStringLiteral("gus"));
        // Lending a client for gus must change neither the pool nor the current workbench account,
        // both of which still belong to fay.
        QCOMPARE(m.runtime_sessions(), QStringList{QStringLiteral("fay")});
        QCOMPARE(m.workbench_session(), QStringLiteral("fay"));
        QVERIFY(pooled->is_connected());
        QCOMPARE(f.sim->connection_count(other_user), 0);
        // The temporary client never touches the record.
        QVERIFY(f.storage.get_session_account(QStringLiteral("gus"))->user_id.isEmpty());
    }

    void a_lent_client_is_closed_when_the_work_fails() {
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Hu"), {}, QStringLiteral("hu"));
        f.signed_in_session(user, QStringLiteral("hu"));
        SessionManager &m = f.start();
        // When the work succeeds, its result is passed through and the client stays connected in
        // the pool, as the next check shows.
        QCOMPARE(await_task(m.temporary_authorized_client<QString>(
                     QStringLiteral("hu"), QStringLiteral("workbench"), own_username)),
                 QStringLiteral("hu"));
        QVERIFY(m._connected_runtime_client(QStringLiteral("hu")));
        // The same call with failing work passes the error on to the caller, but only after the
        // pool entry and its connection have been removed.
        QVERIFY_THROWS_EXCEPTION(AppError,
                                 await_task(m.temporary_authorized_client<QString>(
                                     QStringLiteral("hu"), QStringLiteral("workbench"), failing_work)));
        QVERIFY(m.runtime_sessions().isEmpty());
        QCOMPARE(f.sim->connection_count(user), 0);

        // Shutdown closes the workbench client.
        await_task(m.ensure_workbench_client(QStringLiteral("hu")));
        await_task(m.disconnect_workbench());
        QVERIFY(m.runtime_sessions().isEmpty());
        QCOMPARE(f.sim->connection_count(user), 0);
    }

    void cached_states_are_served_only_while_fresh_and_never_busy_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("status_text");
        QTest::addColumn<double>("age");
        QTest::addColumn<bool>("served");
        // "served" is the result under the default time to live, "kept" the result under a much
        // longer one. Together they tell an entry that is merely too old from one that is not
        // there at all.
        QTest::addColumn<bool>("kept");
        QTest::newRow("fresh") << QStringLiteral("normal") << QStringLiteral("✅ 正常") << 5.0 << true << true;
        QTest::newRow("too old") << QStringLiteral("normal") << QStringLiteral("✅ 正常") << 21.0 << false
                                 << true;
        QTest::newRow("busy") << QStringLiteral("busy") << QStringLiteral("数据库被占用，请稍后重试") << 1.0
                              << false << false;
        // This row and the next have the status "abnormal" and not "busy". Their text speaks of a
        // locked or occupied database, and that must be enough to keep them out of the cache.
        QTest::newRow("locked text") << QStringLiteral("abnormal")
                                     << QStringLiteral("sqlite: Database is locked") << 1.0 << false << false;
        QTest::newRow("busy wording") << QStringLiteral("abnormal")
                                      << QStringLiteral("数据库被占用，请稍后重试") << 1.0 << false << false;
    }
    void cached_states_are_served_only_while_fresh_and_never_busy() {
        QFETCH(QString, status);
        QFETCH(QString, status_text);
        QFETCH(double, age);
        QFETCH(bool, served);
        QFETCH(bool, kept);
        SessionFixture f;
        SessionManager &m = f.start();
        double now = 5000.0;
        // The clock reads the local variable by reference, so adding to it ages the entry without
        // waiting. In the "too old" row the state is stored at 5000 and read at 5021.
        m.set_wall_clock_for_tests([&now] { return now; });
        const QVariantMap state{{QStringLiteral("status"), status},
                                {QStringLiteral("status_text"), status_text}};
        m._set_cached_state(QStringLiteral("s"), state);
        now += age;
        // This read comes before the one with the longer time to live, so the second also shows
        // that finding an entry too old does not erase it.
        const auto got = m._get_cached_state(QStringLiteral("s"));
        QCOMPARE(got.has_value(), served);
        if (served)
            QCOMPARE(*got, state);
        // Whether the entry is still there: a longer time to live finds it unless it was dropped.
        QCOMPARE(m._get_cached_state(QStringLiteral("s"), 1000.0).has_value(), kept);
        m.clear_cached_state(QStringLiteral("s"));
        QVERIFY(!m._get_cached_state(QStringLiteral("s"), 1000.0).has_value());
    }

    void missing_credentials_stop_the_pool() {
        // The argument leaves the credentials out of the fixture. build_client() is a plain call
        // and not a task, so it throws right here without any await.
        SessionFixture f(false);
        SessionManager &m = f.start();
        try {
            m.build_client(QStringLiteral("x"), QStringLiteral("workbench"));
            QFAIL("a client was built without credentials");
        } catch (const AppError &error) {
            QCOMPARE(error.text(), QStringLiteral("请先填写 API_ID / API_HASH"));
        }
    }
};

QTEST_GUILESS_MAIN(TestClientPool)
#include "test_client_pool.moc"
