// Account health over the simulated network: what an inspection makes of each account state, the
// remembered runtime flags laid over it, its cache lifetimes, the listener's accounts that are
// never touched, the SpamBot conversation and the demo world's troubled accounts.

#include "session_fixture.h"
#include "support/coro_harness.h"

#include "accounts/account_errors.h"
#include "telegram/errors.h"
#include "telegram/sim/sandbox.h"

#include <QtTest>

#include <sqlite3.h>

using namespace test_support;
using namespace tg::sim;

namespace {

// Used both as the default account type in inspect() and to compute the path of the file the
// locked row blocks. The two must agree, or that row would lock a file the inspection never opens.
const QString WORKBENCH = QStringLiteral("workbench");
// Both the text the frozen row shows and the note stored with its flag. The overlay rows also
// expect it behind a red label when the flag's own note is empty.
const QString BANNED_NOTE = QStringLiteral("账号已被封禁或者冻结，请手动清理");

// Another process's connection holding the write lock of a session file.
class HeldSessionFile {
public:
    // SQLite applies its locks between connections even inside one process, so a second connection
    // here is enough to make the manager's access fail as if another program held the file.
    explicit HeldSessionFile(const QString &file) {
        QVERIFY(sqlite3_open(file.toUtf8().constData(), &_db) == SQLITE_OK);
        char *error = nullptr;
        // EXCLUSIVE takes the lock at once. A plain BEGIN would wait for the first statement, and
        // the file would still be free when the constructor returns.
        QVERIFY2(sqlite3_exec(_db, "BEGIN EXCLUSIVE", nullptr, nullptr, &error) == SQLITE_OK, error);
    }
    // COMMIT ends the transaction and with it the lock, and only then is the connection closed.
    // Nothing was written, so the session file keeps its content.
    ~HeldSessionFile() {
        sqlite3_exec(_db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(_db);
    }

private:
    // Owned here. sqlite3_open normally hands back a handle even when it fails, so the destructor
    // closes it in either case.
    sqlite3 *_db = nullptr;
};

// Blocks until the inspection's coroutine has finished. The defaults ask for a forced, light
// inspection, so a test that is about the cache has to pass force as false itself. Note that type
// comes last here but second in inspect_account.
HealthResult inspect(SessionManager &m, const QString &name, bool force = true, bool light = true,
                     const QString &type = WORKBENCH) {
    return await_task(m.inspect_account(name, type, force, light));
}

// A forced batch inspection of one account, as the matrix heartbeat runs it.
QCoro::Task<HealthResult> first_of_batch(SessionManager &m, QString name) {
    QStringList names;
    names.append(name);
    QList<HealthResult> all = co_await m.inspect_accounts(names, WORKBENCH, true);
    co_return all.value(0);
}

// Counts the recorded requests of one account whatever their method, whereas request_count looks
// at a single method. The total starts from the last clear_requests().
int requests_of(SessionFixture &f, qint64 account) {
    int count = 0;
    for (const SimRequestRecord &r : f.sim->requests())
        count += r.account == account ? 1 : 0;
    return count;
}

}  // namespace

class TestAccountHealth : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // One account per state, inspected over its own client or the pool's: the status the matrix
    // shows, whether it is cached (a state cached before must be gone after a busy answer), and
    // the runtime flag left behind.
    void each_account_state_inspects_to_its_status_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("pooled");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<QString>("flag");

        QTest::newRow("normal") << "normal" << false << "normal" << "✅ 正常" << true << "";
        QTest::newRow("normal, pooled") << "normal" << true << "normal" << "✅ 正常" << true << "";
        QTest::newRow("not signed in") << "signed_out" << false << "invalid" << "失效" << true << "";
        // A terminated session reads the same on the pool's client, whose sign-in is remembered.
        QTest::newRow("signed out, pooled") << "signed_out" << true << "invalid" << "失效" << true << "";
        // The own client takes any 401 for "not signed in"; the pool's client hears the ban.
        QTest::newRow("banned") << "banned" << false << "invalid" << "失效" << true << "";
        QTest::newRow("banned, pooled") << "banned" << true << "invalid" << "账号已冻结" << true << "";
        QTest::newRow("duplicated key") << "duplicated" << false << "invalid" << "账号多IP登录，已失效" << true << "";
        // Under the client's automatic flood sleep: only a threshold of 0 answers at once.
        QTest::newRow("flood wait") << "flood" << false << "abnormal" << "等待30s" << true << "";
        QTest::newRow("flood wait, pooled") << "flood" << true << "abnormal" << "等待30s" << true << "";
        QTest::newRow("frozen") << "frozen" << false << "invalid" << BANNED_NOTE << true << "invalid";
        QTest::newRow("locked session file") << "locked" << false << "busy" << "数据库被占用，请稍后重试" << false
                                             << "";
        // The network failing says nothing about the account: not determined, never cached or marked.
        QTest::newRow("dropped connection") << "drop" << false << "unknown" << "连接已断开，请重试" << false << "";
    }
    void each_account_state_inspects_to_its_status() {
        QFETCH(QString, state);
        QFETCH(bool, pooled);
        QFETCH(QString, status);
        QFETCH(QString, text);
        QFETCH(bool, cached);
        QFETCH(QString, flag);

        SessionFixture f;
        const QString name = QStringLiteral("acc");
        const qint64 user = f.sim.user(QStringLiteral("Lin"), QStringLiteral("Yue"), QStringLiteral("linyue"));
        const qint64 friend_id = f.sim.user(QStringLiteral("Ann"));
        f.sim.message(friend_id, PeerKey::user(user), QStringLiteral("hello"));
        f.sim.message(friend_id, PeerKey::user(user), QStringLiteral("are you there?"));
        f.signed_in_session(user, name);
        SessionManager &m = f.start();
        if (pooled)
            QVERIFY(await_task(m.ensure_workbench_client(name)));

        std::unique_ptr<HeldSessionFile> held;
        if (state == QLatin1String("signed_out")) {
            f.sim->revoke_sessions(user);
        } else if (state == QLatin1String("banned")) {
            SimAccountState banned;
            banned.banned = true;
            f.sim.account_state(user, banned);
        } else if (state == QLatin1String("duplicated")) {
            f.sim->mutate([user](SimState &s) { s.rules.duplicated_keys.insert(s.session_key(user)); });
        } else if (state == QLatin1String("flood")) {
            f.sim->inject_fault(SimFault::rpc(QStringLiteral("FLOOD_WAIT_30"), QStringLiteral("updates.getState"),
                                              user, false));
        } else if (state == QLatin1String("frozen")) {
            SimAccountState frozen;
            frozen.frozen = true;
            f.sim.account_state(user, frozen);
            f.sim->inject_fault(SimFault::rpc(QStringLiteral("FROZEN_METHOD_INVALID"),
                                              QStringLiteral("messages.getDialogs"), user, false));
        } else if (state == QLatin1String("drop")) {
            f.sim->inject_fault(SimFault::drop(QStringLiteral("updates.getState"), user, false));
        } else if (state == QLatin1String("locked")) {
            held = std::make_unique<HeldSessionFile>(m.session_path_for(name, WORKBENCH) + QStringLiteral(".session"));
        }
        QVariantMap earlier = HealthResult().to_map();
        earlier.insert(QStringLiteral("status"), QStringLiteral("normal"));
        m._set_cached_state(name, earlier);
        f.sim->clear_requests();

        const HealthResult result = inspect(m, name);
        QCOMPARE(result.status, status);
        QCOMPARE(result.status_text, text);
        QCOMPARE(result.session_name, name);
        if (state == QLatin1String("flood"))
            QCOMPARE(f.sim->request_count(QStringLiteral("updates.getState"), user), 1);

        const std::optional<QVariantMap> kept = m._get_cached_state(name, SessionManager::LIGHT_STATE_TTL_S);
        QCOMPARE(kept.has_value(), cached);
        if (kept)
            QCOMPARE(kept->value(QStringLiteral("status_text")).toString(), text);
        const std::optional<RuntimeFlag> stored = f.storage.get_account_runtime_flag(name);
        QCOMPARE(stored ? stored->forced_status : QString(), flag);
        if (stored)
            QCOMPARE(stored->note, BANNED_NOTE);

        // An own client never stays connected; the pool's stays (a revoked key no longer counts).
        QCOMPARE(f.sim->connection_count(user), pooled && state != QLatin1String("signed_out") ? 1 : 0);
        if (status == QLatin1String("normal")) {
            // The unread private chat, its last message time, and the own user read from Telegram.
            QCOMPARE(result.unread_private, 2);
            QCOMPARE(result.unread_private_peers.value_or(QList<qint64>()), QList<qint64>{friend_id});
            QVERIFY(result.unread_private_peer_times.value(friend_id) > 0);
            QCOMPARE(result.display_name, QStringLiteral("Lin Yue"));
            QCOMPARE(result.username, QStringLiteral("linyue"));
            QCOMPARE(f.storage.get_session_account(name)->first_name, QStringLiteral("Lin"));
        } else {
            QVERIFY(!result.unread_private_peers);
        }
    }

    // Muted and hidden private chats are left out of the unread count.
    void muted_and_hidden_chats_are_not_counted() {
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Lin"));
        const qint64 loud = f.sim.user(QStringLiteral("Loud"));
        const qint64 muted = f.sim.user(QStringLiteral("Muted"));
        const qint64 hidden = f.sim.user(QStringLiteral("Hidden"));
        // One message from each of three senders, so without the preferences the count would be 3
        // and not 1.
        for (qint64 from : {loud, muted, hidden})
            f.sim.message(from, PeerKey::user(user), QStringLiteral("hi"));
        f.signed_in_session(user, QStringLiteral("lin"));
        SessionManager &m = f.start();
        // The position carries the meaning: the second optional switches muting and the fourth
        // switches hiding. The ones before it are passed as unset, so each call gives a single
        // preference.
        f.storage.set_dialog_pref(QStringLiteral("lin"), muted, std::nullopt, true);
        f.storage.set_dialog_pref(QStringLiteral("lin"), hidden, std::nullopt, std::nullopt, std::nullopt, true);
        const HealthResult result = inspect(m, QStringLiteral("lin"));
        QCOMPARE(result.unread_private, 1);
        QCOMPARE(result.unread_private_peers.value_or(QList<qint64>()), QList<qint64>{loud});
    }

    // Only a full inspection fetches the own photo, and only over an own client.
    void a_full_inspection_fetches_the_avatar() {
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Lin"));
        f.sim.profile_photo(PeerKey::user(user));
        f.signed_in_session(user, QStringLiteral("lin"));
        SessionManager &m = f.start();
        // The light inspection has to come first. After a full one the file exists, and a light
        // inspection would name it, as the last check shows.
        QVERIFY(inspect(m, QStringLiteral("lin"), true, true).avatar_path.isEmpty());
        QVERIFY(!QFileInfo::exists(m.avatar_cache_path(QStringLiteral("lin"))));
        const HealthResult full = inspect(m, QStringLiteral("lin"), true, false);
        QCOMPARE(full.avatar_path, m.avatar_cache_path(QStringLiteral("lin")));
        // A path alone could name an empty or missing file, for which size() is 0. This makes sure
        // that the image was written.
        QVERIFY(QFileInfo(full.avatar_path).size() > 0);
        // Later light inspections name the file they find.
        QCOMPARE(inspect(m, QStringLiteral("lin"), true, true).avatar_path, full.avatar_path);
    }

    // How a remembered flag changes what a connection showed.
    void runtime_flag_overlay_data() {
        QTest::addColumn<QString>("live");
        QTest::addColumn<QString>("forced");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("flag_kept");

        // The label expected when a "limited" or "invalid" flag has no note of its own. With a
        // note, as in the row "invalid over abnormal", the note stands alone without the prefix.
        const QString banned_label = QStringLiteral("🔴 封禁：账号已被封禁或者冻结，请手动清理");
        QTest::newRow("no flag") << "normal" << "" << "" << "normal" << "✅ 正常" << false;
        // "双向账号" is the default note and tells the reader nothing new, so the label "🟡 永久双向" is
        // shown in its place.
        QTest::newRow("bidirectional, default note") << "normal" << "bidirectional" << "双向账号"
                                                     << "bidirectional" << "🟡 永久双向" << true;
        // A note that carries the release time is shown word for word, since a bare label would
        // lose the date.
        QTest::newRow("temporary with its note") << "normal" << "temporary_bidirectional"
                                                 << "🟣 临时双向｜解封时间：2026-12-20 10:00"
                                                 << "temporary_bidirectional"
                                                 << "🟣 临时双向｜解封时间：2026-12-20 10:00" << true;
        QTest::newRow("temporary, empty note") << "normal" << "temporary_bidirectional" << ""
                                               << "temporary_bidirectional" << "🟣 临时双向" << true;
        QTest::newRow("limited over normal") << "normal" << "limited" << "" << "limited" << banned_label << true;
        // Each forced status has its own text for an empty note: "abnormal" gives "账号异常", not the
        // ban label.
        QTest::newRow("abnormal, empty note") << "normal" << "abnormal" << "" << "abnormal" << "账号异常" << true;
        // A live failure beats a remembered limitation...
        QTest::newRow("temporary, now signed out") << "invalid" << "temporary_bidirectional" << "" << "invalid"
                                                   << "失效" << true;
        // The expected text "失效" is simply what the test gives every live status other than
        // "normal". Seeing it here proves that the live result passed through unchanged, while the
        // flag stays stored.
        QTest::newRow("limited, now abnormal") << "abnormal" << "limited" << "" << "abnormal" << "失效" << true;
        // ...but not a remembered ban.
        QTest::newRow("invalid over abnormal") << "abnormal" << "invalid" << BANNED_NOTE << "invalid"
                                               << BANNED_NOTE << true;
        QTest::newRow("invalid, empty note") << "normal" << "invalid" << "" << "invalid" << banned_label << true;
        // "normal" isn't a status that a flag can force. Such a flag is ignored, note included,
        // but it isn't deleted.
        QTest::newRow("status outside the counted") << "normal" << "normal" << "whatever" << "normal" << "✅ 正常"
                                                    << true;
        // A flag that only remembers a locked database is stale: deleted, and it does not show.
        QTest::newRow("locked-database note") << "normal" << "invalid" << "sqlite3: database is locked"
                                              << "normal" << "✅ 正常" << false;
        // The note decides here, not the forced status: a "bidirectional" flag would normally
        // show, but this text is the one an inspection gives for a locked session file.
        QTest::newRow("locked-database note, operator text")
            << "normal" << "bidirectional" << "数据库被占用，请稍后重试" << "normal" << "✅ 正常" << false;
    }
    void runtime_flag_overlay() {
        QFETCH(QString, live);
        QFETCH(QString, forced);
        QFETCH(QString, note);
        QFETCH(QString, status);
        QFETCH(QString, text);
        QFETCH(bool, flag_kept);

        SessionFixture f;
        SessionManager &m = f.start();
        // An empty forced column stores nothing at all, which differs from storing a flag with an
        // empty note.
        if (!forced.isEmpty())
            f.storage.set_account_runtime_flag(QStringLiteral("acc"), forced, note);
        // The live result is made by hand and the overlay is called directly, so no account or
        // connection is needed.
        HealthResult result;
        result.session_name = QStringLiteral("acc");
        result.status = live;
        result.status_text = live == QLatin1String("normal") ? QStringLiteral("✅ 正常") : QStringLiteral("失效");
        const HealthResult overlaid = await_task(m._overlay_runtime_flag(QStringLiteral("acc"), result));
        QCOMPARE(overlaid.status, status);
        QCOMPARE(overlaid.status_text, text);
        // False covers two cases: the flag that was never set, and the stale one that the overlay
        // has deleted.
        QCOMPARE(f.storage.get_account_runtime_flag(QStringLiteral("acc")).has_value(), flag_kept);
    }

    // A remembered limitation survives a working connection, in a single inspection as in a batch.
    void a_flag_outlives_a_working_connection() {
        SessionFixture f;
        const qint64 a = f.sim.user(QStringLiteral("A"));
        const qint64 b = f.sim.user(QStringLiteral("B"));
        f.signed_in_session(a, QStringLiteral("a"));
        f.signed_in_session(b, QStringLiteral("b"));
        SessionManager &m = f.start();
        f.storage.set_account_runtime_flag(QStringLiteral("a"), QStringLiteral("bidirectional"),
                                           QStringLiteral("双向账号"));
        // The second account carries a stale flag, so one batch shows both outcomes: a flag that
        // is applied and a flag that is dropped.
        f.storage.set_account_runtime_flag(QStringLiteral("b"), QStringLiteral("invalid"),
                                           QStringLiteral("database is locked"));
        const QList<HealthResult> results =
            await_task(m.inspect_accounts({QStringLiteral("a"), QStringLiteral("b")}, WORKBENCH, true));
        // Checked before the indexing below. The results are expected in the order in which the
        // names were given.
        QCOMPARE(results.size(), 2);
        QCOMPARE(results[0].status, QStringLiteral("bidirectional"));
        QCOMPARE(results[0].status_text, QStringLiteral("🟡 永久双向"));
        QCOMPARE(results[1].status, QStringLiteral("normal"));
        QVERIFY(!f.storage.get_account_runtime_flag(QStringLiteral("b")));
        // The single inspection runs after the batch and still finds the flag, so a successful
        // connection has not cleared it.
        QCOMPARE(inspect(m, QStringLiteral("a")).status, QStringLiteral("bidirectional"));
    }

    // An inspection that waits behind a SpamBot check (which holds the account's lock) while the
    // workbench stores SpamBot's verdict as a flag: the inspection ends with the stored verdict, not
    // with the "normal" its connection saw, alone or in a batch.
    void a_flag_stored_while_an_inspection_waits_is_kept_data() {
        QTest::addColumn<bool>("batch");
        QTest::newRow("one account") << false;
        QTest::newRow("a batch") << true;
    }
    void a_flag_stored_while_an_inspection_waits_is_kept() {
        QFETCH(bool, batch);
        SessionFixture f;
        const qint64 a = f.sim.user(QStringLiteral("A"));
        f.signed_in_session(a, QStringLiteral("a"));
        SessionManager &m = f.start();
        const std::shared_ptr<PriorityAsyncLock> lock = m._api_lock(QStringLiteral("a"));
        std::optional<AsyncGuard> held(await_task(lock->lock(OpContext())));
        auto outcome = std::make_shared<TaskOutcome<HealthResult>>();
        auto driver = test_support::detail::drive<HealthResult>(
            batch ? first_of_batch(m, QStringLiteral("a")) : m.inspect_account(QStringLiteral("a"), WORKBENCH, true),
            outcome);
        QVERIFY(spin_until([&] { return lock->waiting() == 1; }));
        f.storage.set_account_runtime_flag(QStringLiteral("a"), QStringLiteral("temporary_bidirectional"),
                                           QStringLiteral("🟣 临时双向"));
        held.reset();
        QVERIFY(spin_until([&] { return outcome->finished; }));
        QVERIFY(!outcome->error);
        QCOMPARE(outcome->value->status, QStringLiteral("temporary_bidirectional"));
        QCOMPARE(outcome->value->status_text, QStringLiteral("🟣 临时双向"));
        // And so does the cached state the matrix reads next.
        QCOMPARE(inspect(m, QStringLiteral("a"), false).status, QStringLiteral("temporary_bidirectional"));
    }

    // The cache spares requests for 25 s (light) or 35 s (full); force always asks.
    void cached_states_spare_requests_data() {
        QTest::addColumn<bool>("light");
        QTest::addColumn<double>("age");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("asks");

        // The rows lie one second to either side of each lifetime: 24 and 26 around 25, 34 and 36
        // around 35. The ages need their decimal point because the column is a double, and Qt Test
        // rejects an int there.
        QTest::newRow("light, fresh") << true << 24.0 << false << false;
        QTest::newRow("light, expired") << true << 26.0 << false << true;
        QTest::newRow("full, fresh") << false << 34.0 << false << false;
        QTest::newRow("full, expired") << false << 36.0 << false << true;
        QTest::newRow("forced") << true << 1.0 << true << true;
    }
    void cached_states_spare_requests() {
        QFETCH(bool, light);
        QFETCH(double, age);
        QFETCH(bool, force);
        QFETCH(bool, asks);

        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Lin"));
        f.signed_in_session(user, QStringLiteral("lin"));
        SessionManager &m = f.start();
        double now = 1000.0;
        // The lambda reads now by reference, so adding to the variable moves the manager's clock
        // and the test needn't wait.
        m.set_wall_clock_for_tests([&now] { return now; });
        // With an empty cache even an unforced inspection has to ask, and its answer is stored at
        // time 1000. Light and full have their own lifetimes, so both calls use the same mode.
        QCOMPARE(inspect(m, QStringLiteral("lin"), false, light).status, QStringLiteral("normal"));
        f.sim->clear_requests();
        now += age;
        QCOMPARE(inspect(m, QStringLiteral("lin"), force, light).status, QStringLiteral("normal"));
        // The status is "normal" whether it comes from the cache or from the network, so only the
        // requests tell them apart. For a light inspection at 1024 there are none; at 1026 there
        // must be some.
        QCOMPARE(requests_of(f, user) > 0, asks);
    }

    // The listener holds this session connected: the inspection and the profile refresh answer
    // from what is stored, without a single request or connection.
    void a_listener_held_account_is_not_touched() {
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Listener"), {}, QStringLiteral("ears"));
        f.signed_in_session(user, QStringLiteral("ears"), QStringLiteral("listener"));
        SessionManager &m = f.start();
        m.set_listener_session_active(QStringLiteral("ears"));
        f.sim->clear_requests();

        // Forced and full is the most demanding inspection there is, and it still has to be
        // answered without a request.
        const HealthResult result = inspect(m, QStringLiteral("ears"), true, false, QStringLiteral("listener"));
        QCOMPARE(result.status, QStringLiteral("normal"));
        QCOMPARE(result.status_text, QStringLiteral("监听中"));
        QCOMPARE(result.account_type, QStringLiteral("listener"));
        // The flag still counts.
        f.storage.set_account_runtime_flag(QStringLiteral("ears"), QStringLiteral("abnormal"), QStringLiteral("x"));
        QCOMPARE(inspect(m, QStringLiteral("ears"), true, true, QStringLiteral("listener")).status,
                 QStringLiteral("abnormal"));
        // The stored record is returned, so the caller gets a usable account although nothing was
        // refreshed.
        const std::optional<AccountRecord> record =
            await_task(m.refresh_account_profile(QStringLiteral("ears"), QStringLiteral("listener")));
        QVERIFY(record);
        QCOMPARE(record->session_name, QStringLiteral("ears"));
        // Covers everything since clear_requests(): both inspections and the profile refresh, for
        // any account.
        QVERIFY(f.sim->requests().isEmpty());
        QCOMPARE(f.sim->connection_count(user), 0);

        // Once the listener lets go, the account is inspected like any other.
        m.set_listener_session_active(QStringLiteral("ears"), false);
        // The "abnormal" flag from above would otherwise be laid over the live result and hide the
        // text expected below.
        f.storage.clear_account_runtime_flag(QStringLiteral("ears"));
        const HealthResult released = inspect(m, QStringLiteral("ears"), true, true, QStringLiteral("listener"));
        QCOMPARE(released.status_text, QStringLiteral("✅ 正常"));
        QVERIFY(f.sim->request_count(QStringLiteral("updates.getState"), user) > 0);
    }

    // The returned bool tells whether the account was marked. An empty name and a flood wait are
    // refused; a frozen method is remembered as "invalid".
    void only_restrictions_mark_an_account_limited() {
        SessionFixture f;
        SessionManager &m = f.start();
        // The errors are plain AppErrors that carry nothing but text, so the decision has to come
        // from the message, even with a "(caused by ...)" ending.
        const auto error = [](const QString &text) { return std::make_exception_ptr(AppError(text)); };
        QVERIFY(!await_task(m._remember_account_limited(QString())));
        QVERIFY(!await_task(m._remember_account_limited(
            QStringLiteral("a"), error(QStringLiteral("FLOOD_WAIT_120 (caused by DeleteHistoryRequest)")))));
        QVERIFY(!f.storage.get_account_runtime_flag(QStringLiteral("a")));
        // Put in after the flood wait was refused, so its absence below can only be the work of
        // the call that marks the account.
        m._set_cached_state(QStringLiteral("a"), HealthResult().to_map());
        QVERIFY(await_task(m._remember_account_limited(
            QStringLiteral("a"), error(QStringLiteral("FROZEN_METHOD_INVALID (caused by SendMessageRequest)")))));
        QCOMPARE(f.storage.get_account_runtime_flag(QStringLiteral("a"))->forced_status, QStringLiteral("invalid"));
        // The entry was stored a moment ago and 100 seconds are allowed, so a missing state was
        // removed and did not expire.
        QVERIFY(!m._get_cached_state(QStringLiteral("a"), 100));
        // Without an error the caller already knows.
        QVERIFY(await_task(m._remember_account_limited(QStringLiteral("b"))));
        QCOMPARE(f.storage.get_account_runtime_flag(QStringLiteral("b"))->note, BANNED_NOTE);
    }

    // The SpamBot conversation in each language the simulated bot speaks, and when it stays silent.
    void spambot_check_data() {
        // In the limit column, empty means a free account, "limited" one without an end and
        // "until" one with a release time. The earlier column is a message the bot sent before the
        // check begins.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("earlier");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("released");

        QTest::newRow("en, free") << "en" << "" << false << "" << "normal" << false;
        QTest::newRow("en, limited") << "en" << "limited" << false << "" << "bidirectional" << false;
        // The zh, ru and es rows expect the same status, so the release time has to be found in
        // the bot's wording in each of these languages.
        QTest::newRow("zh, limited until") << "zh" << "until" << false << "" << "temporary_bidirectional" << true;
        QTest::newRow("ru, limited until") << "ru" << "until" << false << "" << "temporary_bidirectional" << true;
        QTest::newRow("es, limited until") << "es" << "until" << false << "" << "temporary_bidirectional" << true;
        // The account is limited, yet "normal" is expected: with no new reply, the verdict comes
        // from the bot's last message in the chat and not from the simulated state.
        QTest::newRow("silent, an earlier answer")
            << "en" << "limited" << true << "Good news, no limits are currently applied to your account."
            << "normal" << false;
        QTest::newRow("silent, nothing before") << "en" << "" << true << "" << "unknown" << false;
    }
    void spambot_check() {
        QFETCH(QString, language);
        QFETCH(QString, limit);
        QFETCH(bool, silent);
        QFETCH(QString, earlier);
        QFETCH(QString, status);
        QFETCH(bool, released);

        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Lin"));
        const qint64 bot = f.sim.spambot();
        SimAccountState state;
        state.language = language;
        if (limit == QLatin1String("limited"))
            state.limit = AccountLimit::Limited;
        if (limit == QLatin1String("until")) {
            state.limit = AccountLimit::LimitedUntil;
            // The simulated clock counts milliseconds and limited_until counts seconds, hence the
            // division. 3 * 86400 is 259200 seconds, so the release lies three days ahead.
            state.limited_until = f.sim->clock()->now_ms() / 1000 + 3 * 86400;
        }
        f.sim.account_state(user, state);
        if (!earlier.isEmpty())
            f.sim.message(bot, PeerKey::user(user), earlier);
        if (silent)
            f.sim->mutate([bot](SimState &s) { s.rules.bots[bot].silent = true; });
        f.signed_in_session(user, QStringLiteral("lin"));
        SessionManager &m = f.start();
        // Short waits keep the rows with a silent bot from holding up the test run.
        m.set_spambot_waits_for_tests({20, 20, 0});
        // The pool's client goes first, so the session file has a single user.
        QVERIFY(await_task(m.ensure_workbench_client(QStringLiteral("lin"))));
        // A state from before the check could contradict the new verdict, so the check has to drop
        // it, which the last line verifies.
        m._set_cached_state(QStringLiteral("lin"), HealthResult().to_map());

        const SpambotVerdict verdict = await_task(m.check_account_bidirectional(QStringLiteral("lin")));
        QCOMPARE(verdict.status, status);
        QCOMPARE(!verdict.release_time.isEmpty(), released);
        if (status == QLatin1String("unknown"))
            QCOMPARE(verdict.status_text, QStringLiteral("状态未知"));
        if (released)
            QVERIFY2(verdict.status_text.startsWith(QStringLiteral("🟣 临时双向｜解封时间：")),
                     qPrintable(verdict.status_text));
        // One message per check, also when the bot stays silent: the check waits for a reply and
        // doesn't write again.
        QCOMPARE(f.sim->request_count(QStringLiteral("messages.sendMessage"), user), 1);
        // The pool's client, connected above, must be gone after the check, and no connection may
        // remain in its place.
        QVERIFY(!m.runtime_sessions().contains(QStringLiteral("lin")));
        QCOMPARE(f.sim->connection_count(user), 0);
        QVERIFY(!m._get_cached_state(QStringLiteral("lin"), 100));
    }

    void spambot_check_failures() {
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Lin"));
        const qint64 gone = f.sim.user(QStringLiteral("Gone"));
        f.sim.spambot();
        f.signed_in_session(user, QStringLiteral("lin"));
        f.signed_in_session(gone, QStringLiteral("gone"));
        f.sim->revoke_sessions(gone);
        SessionManager &m = f.start();
        m.set_spambot_waits_for_tests({20, 20, 0});

        // A name made only of blanks counts as no name and throws, where a signed-out account
        // below gets an ordinary verdict.
        QVERIFY_THROWS_EXCEPTION(AppError, await_task(m.check_account_bidirectional(QStringLiteral(" "))));
        const SpambotVerdict signed_out = await_task(m.check_account_bidirectional(QStringLiteral("gone")));
        QCOMPARE(signed_out.status, QStringLiteral("invalid"));
        QCOMPARE(signed_out.status_text, QStringLiteral("失效"));
        // No bot answered, so there is no text to pass on.
        QVERIFY(signed_out.raw_text.isEmpty());

        // A flood wait comes back at once, on the first request, instead of being slept through.
        f.sim->inject_fault(
            SimFault::rpc(QStringLiteral("FLOOD_WAIT_30"), QStringLiteral("contacts.resolveUsername"), user, false));
        // Written as try and catch because the content of the error matters, not just its type: it
        // has to be a flood wait and carry the 30 seconds.
        try {
            await_task(m.check_account_bidirectional(QStringLiteral("lin")));
            QFAIL("a flood wait passed as an answer");
        } catch (const tg::TelegramError &error) {
            QVERIFY(error.is_flood_wait());
            QCOMPARE(error.seconds(), 30);
        }
        QCOMPARE(f.sim->request_count(QStringLiteral("contacts.resolveUsername"), user), 1);
        // The connection must be closed on the way out through an exception as well, not only
        // after an answer.
        QCOMPARE(f.sim->connection_count(user), 0);
    }

    void profile_refresh_stores_what_telegram_says() {
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Lin"), QStringLiteral("Yue"), QStringLiteral("linyue"));
        const qint64 gone = f.sim.user(QStringLiteral("Gone"));
        f.signed_in_session(user, QStringLiteral("lin"));
        f.signed_in_session(gone, QStringLiteral("gone"));
        f.sim->revoke_sessions(gone);
        SessionManager &m = f.start();
        AccountRecord bound = f.storage.get_session_account(QStringLiteral("lin")).value();
        // The proxy is a local setting that Telegram knows nothing of. It is stored first to show
        // that the refresh merges the profile into the record and doesn't replace it.
        bound.proxy_id = QStringLiteral("p1");
        f.storage.upsert_session_account(bound);
        m._set_cached_state(QStringLiteral("lin"), HealthResult().to_map());

        const std::optional<AccountRecord> stored = await_task(m.refresh_account_profile(QStringLiteral("lin")));
        QVERIFY(stored);
        QCOMPARE(stored->username, QStringLiteral("linyue"));
        QCOMPARE(f.storage.get_session_account(QStringLiteral("lin"))->first_name, QStringLiteral("Lin"));
        QCOMPARE(f.storage.get_session_account(QStringLiteral("lin"))->proxy_id, QStringLiteral("p1"));
        QVERIFY(!m._get_cached_state(QStringLiteral("lin"), 100));
        QCOMPARE(f.sim->connection_count(user), 0);
        // A signed-out account yields no record, although its session is still stored locally.
        QVERIFY(!await_task(m.refresh_account_profile(QStringLiteral("gone"))));
    }

    // The demo world's troubled accounts show what they are meant to show.
    void demo_world_accounts_show_their_troubles_data() {
        QTest::addColumn<QString>("session");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("text");

        QTest::newRow("working") << "+8613811110001" << "normal" << "✅ 正常";
        QTest::newRow("not signed in") << "+8613811110006" << "invalid" << "失效";
        QTest::newRow("standing flood wait") << "+8613811110007" << "abnormal" << "等待3600s";
        // Inspected over an own client, so the ban reads as "失效", just as in the unpooled row of
        // the first test.
        QTest::newRow("banned") << "+12025550108" << "invalid" << "失效";
        QTest::newRow("duplicated key") << "+8613811110010" << "invalid" << "账号多IP登录，已失效";
    }
    void demo_world_accounts_show_their_troubles() {
        QFETCH(QString, session);
        QFETCH(QString, status);
        QFETCH(QString, text);
        TempRoot root;
        ScopedKeyDir keys(root.file(QStringLiteral("keys")));
        // Has to come before the SessionManager is built, so that its clients run against the demo
        // world. The path is taken from an environment variable, which must point at the source
        // tree.
        const auto installed = sandbox::install(qEnvironmentVariable("TESSALINE_SOURCE_DIR") +
                                                QStringLiteral("/data/sandbox/demo_world.json"));
        QVERIFY2(installed.active && installed.error.isEmpty(), qPrintable(installed.error));
        Storage storage(database_path());
        ProxyService proxies(storage, {});
        {
            // The inner braces end the manager's life before the backend factory is reset below,
            // so no client outlives the world it talks to.
            SessionManager m(storage, proxies);
            const HealthResult result = inspect(m, session);
            QCOMPARE(result.status, status);
            QCOMPARE(result.status_text, text);
        }
        // The factory is global to the process. Resetting it keeps the demo world out of the tests
        // that follow.
        tg::set_default_backend_factory({});
    }

    void demo_world_spanish_account_names_its_release_time() {
        TempRoot root;
        ScopedKeyDir keys(root.file(QStringLiteral("keys")));
        const auto installed = sandbox::install(qEnvironmentVariable("TESSALINE_SOURCE_DIR") +
                                                QStringLiteral("/data/sandbox/demo_world.json"));
        QVERIFY2(installed.active && installed.error.isEmpty(), qPrintable(installed.error));
        Storage storage(database_path());
        ProxyService proxies(storage, {});
        {
            SessionManager m(storage, proxies);
            m.set_spambot_waits_for_tests({200, 20, 0});
            const SpambotVerdict verdict = await_task(m.check_account_bidirectional(QStringLiteral("+34612345611")));
            QCOMPARE(verdict.status, QStringLiteral("temporary_bidirectional"));
            // "hasta" is Spanish for "until", so this confirms that the release time was read from
            // the Spanish reply.
            QVERIFY2(verdict.raw_text.contains(QStringLiteral("hasta")), qPrintable(verdict.raw_text));
            // Every string ends with an empty one, so endsWith alone would pass without a release
            // time. The second condition rules that out.
            QVERIFY2(verdict.status_text.endsWith(verdict.release_time) && !verdict.release_time.isEmpty(),
                     qPrintable(verdict.status_text));
        }
        tg::set_default_backend_factory({});
    }
};

QTEST_GUILESS_MAIN(TestAccountHealth)
#include "test_account_health.moc"
