/*
 * Exercises the SQLite session store and the queued writer in front of it, mostly on real files in
 * temporary folders. Many tests write through the store and read the same file over an independent
 * raw connection, or build a file with raw SQL and then open it with the store, so the layout on
 * disk is checked and not just the store's own view of it. Two writer tests supply an executor
 * that holds jobs back, which lets them look at the file before and after the queue drains; the
 * last test uses the real background threads.
 */
#include "support/temp_root.h"
#include "telegram/session/session_store.h"
#include "telegram/session/session_writer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using tg::EntityRow;
using tg::SentFileRow;
using tg::SessionDc;
using tg::SessionStore;
using tg::SessionStoreError;
using tg::UpdateStateRow;

namespace {

// A second, independent connection to a session file, as another process would hold it.
class RawDb {
public:
    // Creates the file when it is absent, but not its folder, so tests that start from raw SQL in
    // a subfolder make that folder first. No busy timeout is set, so a statement that meets
    // another connection's lock fails at once. An open failure aborts the whole run through
    // qFatal.
    explicit RawDb(const QString &path) {
        if (sqlite3_open_v2(path.toUtf8().constData(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            qFatal("cannot open %s", qPrintable(path));
    }
    // sqlite3_close refuses to close while a prepared statement is alive, so rows() must finalize
    // its statement before it returns.
    ~RawDb() { sqlite3_close(_db); }

    // Runs one or several statements separated by semicolons. A failure is recorded against the
    // running test, but the caller is not left: the lines after the call still run.
    void exec(const QString &sql) {
        char *error = nullptr;
        if (sqlite3_exec(_db, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
            // The text is copied before sqlite3_free releases the buffer SQLite allocated for it.
            const QString message = QString::fromUtf8(error);
            sqlite3_free(error);
            QTest::qFail(qPrintable(QStringLiteral("SQL failed: %1: %2").arg(sql, message)), __FILE__,
                         __LINE__);
        }
    }

    // Every row of the query, its columns joined by "|"; NULL reads "NULL".
    QStringList rows(const QString &sql) {
        sqlite3_stmt *stmt = nullptr;
        QStringList result;
        // A query that does not compile gives a single ERROR row, so the failed comparison prints
        // SQLite's message instead of an unexplained empty list.
        if (sqlite3_prepare_v2(_db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK)
            return {QStringLiteral("ERROR %1").arg(QString::fromUtf8(sqlite3_errmsg(_db)))};
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            QStringList columns;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // SQLite returns a null pointer for NULL and converts other types to text. The
                // pointer holds only until the next step or finalize, hence the copy on the next
                // line. A row of 1, NULL and One final becomes "1|NULL|One final".
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
                columns << (text ? QString::fromUtf8(text) : QStringLiteral("NULL"));
            }
            result << columns.join(QLatin1Char('|'));
        }
        sqlite3_finalize(stmt);
        return result;
    }

private:
    sqlite3 *_db = nullptr;
};

// The tables exactly as the Python client creates them for format version 7.
const QString PYTHON_LAYOUT = QStringLiteral(
    "create table version (version integer primary key);"
    "create table sessions (dc_id integer primary key, server_address text, port integer, auth_key blob, "
    "takeout_id integer);"
    "create table entities (id integer primary key, hash integer not null, username text, phone integer, "
    "name text, date integer);"
    "create table sent_files (md5_digest blob, file_size integer, type integer, id integer, hash integer, "
    "primary key(md5_digest, file_size, type));"
    "create table update_state (id integer primary key, pts integer, qts integer, date integer, seq "
    "integer);");

// A key of exactly the length set_auth_key accepts. Tests use a different fill character for each
// key they need to tell apart.
QByteArray key_of(char fill) {
    return QByteArray(SessionStore::AUTH_KEY_SIZE, fill);
}

// An executor that keeps the writer's jobs until the test runs them.
struct HeldJobs {
    std::vector<std::function<void()>> jobs;
    // The returned function captures this object's address, so a HeldJobs must outlive the writer
    // that holds its executor. The tests get this by declaring it before the writer.
    tg::SessionWriteExecutor executor() {
        return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    }
    void run_all() {
        // The list is swapped out before it is run, because a job that queues another would
        // otherwise grow the vector being iterated and invalidate the loop. Such a new job waits
        // for the next run_all.
        auto taken = std::exchange(jobs, {});
        for (auto &job : taken)
            job();
    }
};

// The writes that show order: "shop" moves from peer 1 to peer 2, peer 1 is renamed twice, and the
// own id and the key come between them.
void queue_ordered_writes(tg::SessionWriter &writer) {
    // Peer 1 must own "shop" before peer 2 claims it. If these two claims ran the other way round,
    // the name would pass to peer 1 and peer 2 would end without one.
    writer.upsert_entities({EntityRow{1, 11, "shop", std::nullopt, "One", 0}});
    writer.set_self_user_id(42);
    writer.upsert_entities({EntityRow{2, 22, "shop", std::nullopt, "Two", 0}});
    writer.upsert_entities({EntityRow{1, 11, "", std::nullopt, "One renamed", 0}});
    writer.set_dc(SessionDc{4, "127.0.0.1", 443, key_of('w'), std::nullopt});
    // The third write to peer 1 decides its name. Finding "One final" in the file shows that
    // neither earlier write was applied after it.
    writer.upsert_entities({EntityRow{1, 11, "", std::nullopt, "One final", 0}});
}

// Checks the end state of queue_ordered_writes in the file itself, so it works whether the
// writer's own store is still open or already closed.
void expect_ordered_writes(const QString &path) {
    RawDb raw(path);
    // Row 0 is not a peer: set_self_user_id keeps the own id there, in the hash column, which is
    // why 42 is looked for in hash and the other columns are NULL. Peer 1 has lost "shop" to peer
    // 2.
    QCOMPARE(raw.rows("select id, username, name from entities order by id"),
             QStringList({"0|NULL|NULL", "1|NULL|One final", "2|shop|Two"}));
    QCOMPARE(raw.rows("select hash from entities where id = 0"), QStringList({"42"}));
    QCOMPARE(SessionStore(path).dc().auth_key, key_of('w'));
}

}  // namespace

// Qt Test runs the private slots in declaration order. A slot whose name ends in _data fills the
// table for the slot of the same name, which then runs once for each row.
class TestSessionStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void file_path_appends_extension_data() {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("file");
        QTest::newRow("bare name") << "/x/acc"
                                   << "/x/acc.session";
        QTest::newRow("already a session file") << "/x/acc.session"
                                                << "/x/acc.session";
        // Only a final ".session" counts as the extension. Another dotted ending is part of the
        // name and is kept, so ".bak" is followed by ".session" and not replaced by it.
        QTest::newRow("dotted name") << "/x/+1 555.bak"
                                     << "/x/+1 555.bak.session";
    }
    void file_path_appends_extension() {
        QFETCH(QString, given);
        QFETCH(QString, file);
        QCOMPARE(SessionStore::file_path_for(given), file);
    }

    void new_file_has_the_python_layout() {
        test_support::TempRoot root;
        const QString base = root.file("sessions/team/alice");  // folder does not exist yet
        {
            // Constructing the store is enough to create the folders, the file and the tables. The
            // block ends its life before the raw connection looks at the result.
            SessionStore store(base);
            QCOMPARE(store.file_path(), base + ".session");
        }
        QVERIFY(QFileInfo(base + ".session").isFile());
        RawDb raw(base + ".session");
        QCOMPARE(raw.rows("select name from sqlite_master where type = 'table' order by name"),
                 QStringList({"entities", "sent_files", "sessions", "update_state", "version"}));
        const QList<QPair<QString, QString>> columns = {
            {"sessions", "dc_id|server_address|port|auth_key|takeout_id"},
            {"entities", "id|hash|username|phone|name|date"},
            {"sent_files", "md5_digest|file_size|type|id|hash"},
            {"update_state", "id|pts|qts|date|seq"},
        };
        for (const auto &[table, expected] : columns)
            QCOMPARE(
                raw.rows(QStringLiteral("select name from pragma_table_info('%1')").arg(table)).join('|'),
                expected);
        QCOMPARE(raw.rows("select version from version"), QStringList({"7"}));
        // One row, and "no key" is an empty blob rather than NULL, as the Python client writes it.
        QCOMPARE(raw.rows("select dc_id, typeof(auth_key), length(auth_key) from sessions"),
                 QStringList({"0|blob|0"}));
    }

    // Writes one of everything, closes, and reads it back through a new store, so nothing can be
    // answered from the first store's memory. The raw queries at the end check how the values are
    // stored.
    void everything_survives_reopening() {
        test_support::TempRoot root;
        const QString base = root.file("sessions/bob");
        {
            SessionStore store(base);
            store.set_dc(SessionDc{4, "149.154.167.91", 443, key_of('k'), 77});
            // Ids are in marked form: positive for a user, negative for a basic group, below
            // -1000000000000 for a channel. The date of 0 is replaced when stored, as the later
            // check for a date above 0 shows.
            store.upsert_entities({
                EntityRow{1001, 5551, "@Bob_Smith", tg::SessionStore::phone_number("+1 555-0100"),
                          "Bob Smith", 0},
                EntityRow{-4001, 0, "", std::nullopt, "Old group", 0},
                EntityRow{-1000000000123, 999, "NewsChan", std::nullopt, "News", 0},
            });
            store.set_self_user_id(1001);
            store.set_update_state(UpdateStateRow{0, 120, 7, 1700000000, 33});
            store.set_update_state(UpdateStateRow{123, 55, 0, 1700000100, 0});
            store.cache_sent_file(SentFileRow{QByteArray(16, '\x01'), 2048, SentFileRow::Photo, 9001, -42});
            store.close();
        }
        // The first store was given the bare name and this one the name with its extension; both
        // must reach the same file.
        SessionStore store(base + ".session");
        const SessionDc dc = store.dc();
        QCOMPARE(dc.dc_id, 4);
        QCOMPARE(dc.server_address, QString("149.154.167.91"));
        QCOMPARE(dc.port, 443);
        QCOMPARE(dc.auth_key, key_of('k'));
        QCOMPARE(dc.takeout_id, std::optional<qint64>(77));

        const std::optional<EntityRow> bob = store.entity_by_id(1001);
        QVERIFY(bob);
        QCOMPARE(bob->hash, 5551);
        // Usernames lose the leading @ and their capitals when stored, and lookups treat their
        // argument the same way, so "@BOB_smith" finds this row too.
        QCOMPARE(bob->username, QString("bob_smith"));
        // phone_number drops the plus sign, space and hyphen: "+1 555-0100" becomes the integer
        // 15550100.
        QCOMPARE(bob->phone, std::optional<qint64>(15550100));
        QCOMPARE(bob->name, QString("Bob Smith"));
        QVERIFY(bob->date > 0);
        QCOMPARE(store.entity_by_username("@BOB_smith")->id, 1001);
        QCOMPARE(store.entity_by_phone("+15550100")->id, 1001);
        QCOMPARE(store.entity_by_name("News")->id, -1000000000123);
        const std::optional<EntityRow> group = store.entity_by_id(-4001);
        QVERIFY(group);
        QVERIFY(group->username.isEmpty());
        QVERIFY(!group->phone);
        QVERIFY(!store.entity_by_id(0));  // the own-id row is not a peer
        QCOMPARE(store.self_user_id(), std::optional<qint64>(1001));
        // The table has four rows here, but the own-id row 0 is left out, so three peers are
        // counted.
        QCOMPARE(store.entities().size(), 3);
        QVERIFY(!store.entity_by_username("nobody"));
        // Text that holds no phone number gives an empty result, not an exception.
        QVERIFY(!store.entity_by_phone("not a phone"));

        QCOMPARE(store.update_state(0)->pts, 120);
        QCOMPARE(store.update_state(0)->seq, 33);
        QCOMPARE(store.update_state(123)->date, 1700000100);
        QCOMPARE(store.update_states().size(), 2);
        QVERIFY(!store.update_state(5));

        const std::optional<SentFileRow> file =
            store.sent_file(QByteArray(16, '\x01'), 2048, SentFileRow::Photo);
        QVERIFY(file);
        QCOMPARE(file->id, 9001);
        QCOMPARE(file->hash, -42);
        // The type is part of the key along with digest and size, so the same bytes sent as a
        // photo are not found as a document.
        QVERIFY(!store.sent_file(QByteArray(16, '\x01'), 2048, SentFileRow::Document));
        store.close();

        // What the Python client reads back: phone as an integer, username in lower case.
        RawDb raw(base + ".session");
        QCOMPARE(raw.rows("select typeof(phone), phone, username from entities where id = 1001"),
                 QStringList({"integer|15550100|bob_smith"}));
        QCOMPARE(raw.rows("select hash, username from entities where id = 0"), QStringList({"1001|NULL"}));
        // A new file starts with a row for data centre 0. Since dc_id is the primary key, adding
        // data centre 4 without removing that row would leave two.
        QCOMPARE(raw.rows("select count(*) from sessions"), QStringList({"1"}));
    }

    void username_belongs_to_its_newest_owner() {
        auto store = SessionStore::open_in_memory();
        QCOMPARE(store->file_path(), QString(":memory:"));
        store->upsert_entities({EntityRow{11, 1, "alice", std::nullopt, "A", 100}});
        store->upsert_entities({EntityRow{22, 2, "Alice", std::nullopt, "A2", 200}});
        // The name is matched without regard to case, so storing "Alice" for peer 22 takes "alice"
        // away from peer 11, whose row stays but has no username.
        QCOMPARE(store->entity_by_username("ALICE")->id, 22);
        QVERIFY(store->entity_by_id(11)->username.isEmpty());
        // Re-storing a peer replaces its row instead of adding one.
        store->upsert_entities({EntityRow{22, 3, "alice", std::nullopt, "A3", 300}});
        QCOMPARE(store->entity_by_id(22)->hash, 3);
        QCOMPARE(store->entities().size(), 2);
    }

    // Builds the file by raw SQL with the value types the Python client leaves behind, then checks
    // how the store reads them, including the odd ones: a NULL date, a fractional date and a
    // username held by two rows.
    void reads_a_file_the_python_client_wrote() {
        test_support::TempRoot root;
        const QString path = root.file("sessions/py.session");
        QDir().mkpath(root.file("sessions"));
        {
            RawDb raw(path);
            raw.exec(PYTHON_LAYOUT);
            raw.exec("insert into version values (7)");
            // The key goes in as a blob literal, two hex digits for each byte.
            raw.exec(QStringLiteral("insert into sessions values (2, '149.154.167.51', 443, x'%1', null)")
                         .arg(QString(key_of('\x5a').toHex())));
            // Python binds the phone as text; the column's integer affinity stores a number.
            raw.exec(
                "insert into entities values (777, -123456789, 'carol', '79991234567', 'Carol C', "
                "1700000000)");
            raw.exec(
                "insert into entities values (-1000000000555, 4242, 'somechannel', null, 'Channel', null)");
            raw.exec("insert into entities values (0, 777, null, null, null, 1700000000)");
            // Duplicate usernames happen in files written before a peer renamed; the newest wins.
            raw.exec("insert into entities values (888, 1, 'carol', null, 'Old Carol', 1600000000)");
            // An integer column keeps a number with a fraction as a real. The store reads
            // 1700000123.75 back as 1700000123, dropping the fraction.
            raw.exec("insert into update_state values (0, 500, 3, 1700000123.75, 12)");
            // The digest contains a zero byte, so it is found again only if the whole blob is
            // compared and not text up to the first zero.
            raw.exec("insert into sent_files values (x'00ff', 10, 0, 31, 32)");
        }
        SessionStore store(root.file("sessions/py"));
        QCOMPARE(store.dc().dc_id, 2);
        QCOMPARE(store.dc().server_address, QString("149.154.167.51"));
        QCOMPARE(store.dc().auth_key, key_of('\x5a'));
        QVERIFY(!store.dc().takeout_id);
        const std::optional<EntityRow> carol = store.entity_by_phone("79991234567");
        QVERIFY(carol);
        QCOMPARE(carol->id, 777);
        QCOMPARE(carol->hash, -123456789);
        QCOMPARE(carol->phone, std::optional<qint64>(79991234567));
        // Rows 777 and 888 both hold "carol". Their dates are 1700000000 and 1600000000, so the
        // later one, 777, is returned.
        QCOMPARE(store.entity_by_username("Carol")->id, 777);
        // This row's date is NULL in the file and reads as 0.
        QCOMPARE(store.entity_by_id(-1000000000555)->date, 0);
        QCOMPARE(store.self_user_id(), std::optional<qint64>(777));
        QCOMPARE(store.update_state(0)->date, 1700000123);
        QCOMPARE(store.update_state(0)->qts, 3);
        QCOMPARE(store.sent_file(QByteArray::fromHex("00ff"), 10, SentFileRow::Document)->hash, 32);
    }

    void older_format_versions_are_upgraded() {
        test_support::TempRoot root;
        const QString path = root.file("old.session");
        {
            RawDb raw(path);
            // Version 3: no takeout column, no entity dates, no update state yet.
            raw.exec(
                "create table version (version integer primary key);"
                "create table sessions (dc_id integer primary key, server_address text, port integer, "
                "auth_key blob);"
                "create table entities (id integer primary key, hash integer not null, username text, "
                "phone integer, name text);"
                "create table sent_files (md5_digest blob, file_size integer, type integer, id integer, "
                "hash integer, primary key(md5_digest, file_size, type));"
                "insert into version values (3);"
                "insert into sessions values (5, '91.108.56.1', 443, x'');"
                "insert into entities values (1, 2, 'stale', null, 'Stale');");
        }
        // Opening does the upgrade. The sessions row survives it, so the data centre is still 5,
        // while the peers are emptied.
        SessionStore store(path);
        QCOMPARE(store.dc().dc_id, 5);
        QVERIFY(store.dc().auth_key.isEmpty());
        // Access hashes of those versions cannot be trusted, so their peers are dropped.
        QVERIFY(store.entities().isEmpty());
        // The version 3 file had no update_state table, so this write succeeds only if the upgrade
        // created it.
        store.set_update_state(UpdateStateRow{0, 1, 2, 3, 4});
        store.close();
        RawDb raw(path);
        QCOMPARE(raw.rows("select version from version"), QStringList({"7"}));
        QCOMPARE(raw.rows("select name from pragma_table_info('sessions')").join('|'),
                 QString("dc_id|server_address|port|auth_key|takeout_id"));
        QCOMPARE(raw.rows("select name from pragma_table_info('entities')").last(), QString("date"));
    }

    void other_formats_are_refused_data() {
        QTest::addColumn<QString>("sql");
        // This layout also has version and sessions tables, and its number 3 equals the one
        // accepted in the upgrade test. The number alone therefore cannot decide; the columns have
        // to be looked at.
        QTest::newRow("sessions with api id and peers") << QStringLiteral(
            "create table version (number integer primary key);"
            "create table sessions (dc_id integer primary key, api_id integer, test_mode integer, auth_key "
            "blob, "
            "date integer not null, user_id integer, is_bot integer);"
            "create table peers (id integer primary key, access_hash integer, type integer not null, "
            "username text, phone_number text, last_update_on integer);"
            "insert into version values (3);");
        QTest::newRow("datacenter, user and state tables") << QStringLiteral(
            "create table datacenter (dc_id integer primary key, address text, port integer, auth blob);"
            "create table user (id integer primary key, dc integer, bot integer);"
            "create table state (pts integer, qts integer, date integer, seq integer);");
        QTest::newRow("some other database") << QStringLiteral("create table notes (id integer, body text);");
        // Here the sessions columns match the expected layout, and the missing version table is
        // enough for a refusal.
        QTest::newRow("sessions table but no version") << QStringLiteral(
            "create table sessions (dc_id integer primary key, server_address text, port integer, "
            "auth_key blob, takeout_id integer);");
    }
    void other_formats_are_refused() {
        QFETCH(QString, sql);
        test_support::TempRoot root;
        const QString path = root.file("foreign.session");
        QStringList before;
        {
            RawDb raw(path);
            raw.exec(sql);
            // The schema is kept as text, sorted by name, to compare with the file after the
            // refusal.
            before = raw.rows("select sql from sqlite_master order by name");
        }
        try {
            SessionStore store(path);
            QFAIL("a foreign session file was opened");
        } catch (const SessionStoreError &error) {
            QVERIFY2(error.text().contains(QDir::toNativeSeparators(path)), qPrintable(error.text()));
            QVERIFY2(error.text().contains("cannot be used"), qPrintable(error.text()));
        }
        // Refusing never writes into the operator's file.
        QCOMPARE(RawDb(path).rows("select sql from sqlite_master order by name"), before);
    }

    void a_file_that_is_not_sqlite_is_refused() {
        test_support::TempRoot root;
        const QString path = root.file("notes.session");
        // SQLite accepts an empty file as a new database, so the file needs content. These 36
        // characters repeated 40 times give 1440 bytes, well beyond SQLite's 100-byte header.
        const QByteArray content = QByteArray("this is a text file, not a database\n").repeated(40);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        try {
            SessionStore store(path);
            QFAIL("a text file was opened as a session");
        } catch (const SessionStoreError &error) {
            QVERIFY2(error.text().contains(QDir::toNativeSeparators(path)), qPrintable(error.text()));
            QVERIFY2(error.text().contains("not an SQLite database"), qPrintable(error.text()));
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
    }

    void a_locked_file_fails_fast() {
        test_support::TempRoot root;
        const QString path = root.file("busy.session");
        // Opened before the lock is taken, so that calls on a live store can be tested as well as
        // a fresh open.
        SessionStore opened_before(path);
        opened_before.set_dc(SessionDc{2, "127.0.0.1", 4430, key_of('b'), std::nullopt});
        opened_before.upsert_entities({EntityRow{5, 6, "five", std::nullopt, "Five", 0}});

        QCOMPARE(opened_before.busy_timeout_ms(), 350);

        RawDb other(path);
        // An exclusive transaction takes its lock at once. Outside WAL mode it shuts out readers
        // too, which the peer-reading check below depends on.
        other.exec("begin exclusive");

        // Runs one call that must fail with a lock error naming the file, and limits how long it
        // may take. QFAIL and QVERIFY2 return only from this lambda, so the remaining calls are
        // still tried after a failure.
        const auto expect_locked = [&](const std::function<void()> &call, const char *what) {
            QElapsedTimer timer;
            timer.start();
            try {
                call();
                QFAIL(qPrintable(QStringLiteral("%1 went through a locked file").arg(what)));
            } catch (const SessionStoreError &error) {
                QVERIFY2(error.text().contains("database is locked"), qPrintable(error.text()));
                QVERIFY2(error.text().contains(QDir::toNativeSeparators(path)), qPrintable(error.text()));
                QVERIFY(error.is_locked());
            }
            // The lock wait is 350 ms; anything near SQLite's or Python's default waits is a fault.
            QVERIFY2(timer.elapsed() < 2000,
                     qPrintable(QString("%1 took %2 ms").arg(what).arg(timer.elapsed())));
        };
        expect_locked([&] { SessionStore store(path); }, "opening");
        expect_locked([&] { opened_before.entity_by_id(5); }, "reading a peer");
        expect_locked(
            [&] {
                // Peer 7 is stored nowhere else, so its absence after the rollback shows that this
                // failed write was not applied later.
                opened_before.upsert_entities({EntityRow{7, 8, "", std::nullopt, "", 0}});
            },
            "storing a peer");
        expect_locked([&] { opened_before.set_auth_key(key_of('c')); }, "storing the key");
        // The cached home data centre stays readable, and unchanged by the failed write.
        QCOMPARE(opened_before.dc().auth_key, key_of('b'));

        other.exec("rollback");
        // Nothing of the failed calls is left half-done: the store works again at once.
        QCOMPARE(opened_before.entity_by_id(5)->username, QString("five"));
        QVERIFY(!opened_before.entity_by_id(7));
        opened_before.set_auth_key(key_of('c'));
        QCOMPARE(SessionStore(path).dc().auth_key, key_of('c'));
    }

    // Closing twice is allowed. Afterwards the data centre still comes from the cached copy, while
    // calls that need the file throw.
    void a_closed_store_refuses_file_calls() {
        test_support::TempRoot root;
        SessionStore store(root.file("closing"));
        store.set_dc(SessionDc{3, "127.0.0.1", 1, QByteArray(), std::nullopt});
        store.close();
        store.close();
        QVERIFY(store.is_closed());
        QCOMPARE(store.dc().dc_id, 3);
        QVERIFY_THROWS_EXCEPTION(SessionStoreError, store.entity_by_id(1));
        QVERIFY_THROWS_EXCEPTION(SessionStoreError, store.set_self_user_id(1));
    }

    void auth_keys_must_be_whole() {
        auto store = SessionStore::open_in_memory();
        QVERIFY_THROWS_EXCEPTION(SessionStoreError, store->set_auth_key(QByteArray(255, 'x')));
        // The rejected key must not reach the cached copy either.
        QVERIFY(store->dc().auth_key.isEmpty());
        store->set_auth_key(key_of('x'));
        QCOMPARE(store->dc().auth_key, key_of('x'));
        store->set_auth_key(QByteArray());  // logging out drops the key
        QVERIFY(store->dc().auth_key.isEmpty());
    }

    void a_stored_key_of_the_wrong_size_counts_as_none() {
        test_support::TempRoot root;
        const QString path = root.file("short-key.session");
        {
            RawDb raw(path);
            raw.exec(PYTHON_LAYOUT);
            raw.exec(
                "insert into version values (7); insert into sessions values (1, 'a', 1, x'0102', null)");
        }
        // Reading is more lenient than set_auth_key: a two-byte key in the file does not stop the
        // store from opening, it just reads as no key.
        QVERIFY(SessionStore(path).dc().auth_key.isEmpty());
    }

    void two_clients_creating_the_same_file_both_get_it() {
        test_support::TempRoot root;
        for (int round = 0; round < 10; ++round) {
            // In the first round the race folder does not exist either, so both threads also
            // compete to create it. Each round uses a new file, because only creation is
            // contested.
            const QString path = root.file(QString("race/%1").arg(round));
            std::atomic<int> ready = 0;
            std::atomic<int> opened = 0;
            QStringList errors;
            std::mutex errors_mutex;
            const auto open = [&] {
                ++ready;
                // Each thread counts itself in and spins until both have arrived, so that the two
                // constructors start as close together as possible.
                while (ready.load() < 2) {
                }
                try {
                    SessionStore store(path);
                    store.dc();
                    ++opened;
                } catch (const SessionStoreError &error) {
                    // The string list is shared and not thread-safe, so appends take the mutex.
                    // The main thread reads it only after both joins.
                    std::lock_guard lock(errors_mutex);
                    errors << error.text();
                }
            };
            std::thread first(open);
            std::thread second(open);
            first.join();
            second.join();
            QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
            QCOMPARE(opened.load(), 2);
            // Both threads may try to insert the first sessions row; exactly one may remain.
            QCOMPARE(RawDb(path + ".session").rows("select count(*) from sessions"), QStringList({"1"}));
        }
    }

    void one_store_serves_several_threads() {
        test_support::TempRoot root;
        SessionStore store(root.file("threads"));
        std::atomic<int> failures = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&store, &failures, t] {
                for (int i = 1; i <= 40; ++i) {
                    try {
                        // The ranges do not overlap: thread 0 uses 1 to 40, thread 2 uses 2001 to
                        // 2040. Starting at 1 keeps clear of id 0, the own-id row.
                        const qint64 id = t * 1000 + i;
                        store.upsert_entities(
                            {EntityRow{id, id * 2, QString("user%1").arg(id), std::nullopt, QString(), 0}});
                        if (!store.entity_by_id(id) ||
                            store.entity_by_username(QString("user%1").arg(id))->id != id)
                            ++failures;
                        store.set_update_state(UpdateStateRow{id, i, 0, 0, 0});
                    } catch (const std::exception &) {
                        // An exception that left a thread function would end the program, so it is
                        // counted and checked after the joins.
                        ++failures;
                    }
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
        // Four threads with 40 ids each make 160 rows, so no write was lost.
        QCOMPARE(store.entities().size(), 160);
        QCOMPARE(store.update_states().size(), 160);
    }

    // The caller's thread only queues; the executor writes, in the order given.
    void the_writer_writes_off_the_calling_thread_in_order() {
        test_support::TempRoot root;
        const QString path = root.file("queued.session");
        HeldJobs held;
        tg::SessionWriter writer(std::make_shared<SessionStore>(path), held.executor());
        queue_ordered_writes(writer);
        QCOMPARE(held.jobs.size(), size_t(1));  // one job drains the queue
        // The file and its tables exist since the store was opened, but no queued row has reached
        // them.
        QVERIFY(RawDb(path).rows("select id from entities").isEmpty());
        held.run_all();
        QCOMPARE(writer.pending(), 0);
        expect_ordered_writes(path);

        // Later writes schedule a new job.
        writer.upsert_entities({EntityRow{3, 33, "", std::nullopt, "Three", 0}});
        // run_all emptied the list, so a count of 1 means the idle writer asked for a fresh job.
        QCOMPARE(held.jobs.size(), size_t(1));
        held.run_all();
        QCOMPARE(RawDb(path).rows("select name from entities where id = 3"), QStringList({"Three"}));
    }

    // Closing writes whatever the background has not written yet, before the file closes; a job
    // that runs after the close finds nothing to do, and later writes are dropped.
    void closing_the_writer_flushes_first() {
        test_support::TempRoot root;
        const QString path = root.file("flushed.session");
        // The test keeps its own share of the store to see that closing the writer closes the
        // store as well.
        auto store = std::make_shared<SessionStore>(path);
        HeldJobs held;
        tg::SessionWriter writer(store, held.executor());
        queue_ordered_writes(writer);
        // The held job has not run, so the five queued writes and the own id can only reach the
        // file through this call.
        writer.close();
        QVERIFY(store->is_closed());
        expect_ordered_writes(path);
        writer.upsert_entities({EntityRow{9, 99, "", std::nullopt, "Late", 0}});
        // Runs the job left over from before the close, with the late peer 9 already offered.
        held.run_all();
        QCOMPARE(RawDb(path).rows("select count(*) from entities where id = 9"), QStringList({"0"}));
    }

    // On the real background threads: a file locked for a moment (as by another client of the
    // account) is written once the lock clears, instead of the batch being lost.
    void the_background_writer_outlasts_a_short_lock() {
        test_support::TempRoot root;
        const QString path = root.file("contended.session");
        auto store = std::make_shared<SessionStore>(path);
        // Without an executor argument the writer uses its background threads.
        tg::SessionWriter writer(store);
        RawDb other(path);
        other.exec("begin exclusive");
        writer.upsert_entities({EntityRow{5, 55, "five", std::nullopt, "Five", 0}});
        // Released while the first attempt still waits, or between attempts.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The lock lasts about 200 ms, less than the store's 350 ms wait, so the first attempt may
        // already succeed.
        other.exec("rollback");
        // Polls with a new connection each time for up to 5 seconds. A query that meets the
        // writer's lock gives a list that does not match and is tried again.
        QTRY_COMPARE_WITH_TIMEOUT(RawDb(path).rows("select name from entities where id = 5"),
                                  QStringList({"Five"}), 5000);
    }
};

// Supplies a main with a QCoreApplication and no GUI. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSessionStore)
#include "test_session_store.moc"
