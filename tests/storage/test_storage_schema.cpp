/*
 * Checks the schema and transaction behaviour of Storage against real SQLite files, with Qt Test
 * running the slots. One group opens an empty, an older or an already current file and compares
 * the resulting tables, seeded rows and kept data. Another group drives transaction and cursor to
 * see which writes survive an exception, a nested scope or four competing threads, and the last
 * one opens paths that cannot hold a database. Each test builds its own temporary folder or
 * fixture, so the tests share no data and need no order among themselves.
 */
#include "storage_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <atomic>
#include <thread>

using test_support::StorageFixture;
using test_support::TempRoot;

namespace {

// "name type notnull default pk" for every column, in order.
QStringList describe_columns(SqlConnection &db, const QString &table) {
    QStringList out;
    for (const SqlRow &c : db.query(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table))) {
        // All five values go into one arg call, so a percent sign inside a default is not taken
        // for a further placeholder. The default is reported as SQL text, quotes included: an
        // empty string default shows as two quote characters, while a column without a default
        // shows as a dash.
        out << QStringLiteral("%1 %2 %3 %4 %5")
                   .arg(c.value("name").toString(), c.value("type").toString(),
                        c.value("notnull").toLongLong() ? QStringLiteral("notnull") : QStringLiteral("null"),
                        c.value("dflt_value").isNull() ? QStringLiteral("-")
                                                       : c.value("dflt_value").toString(),
                        QString::number(c.value("pk").toLongLong()));
    }
    return out;
}

// Returns the CREATE TABLE text that SQLite keeps for the table. It is needed for rules that
// table_info does not report, such as CHECK, AUTOINCREMENT and UNIQUE.
QString table_sql(SqlConnection &db, const QString &table) {
    return db
        .scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?"), {table})
        .toString();
}

// A type of its own, unrelated to DatabaseError, so that catching it proves the exception thrown
// in a callback came out of the transaction with its type intact.
struct Failure : std::runtime_error {
    Failure() : std::runtime_error("half-way") {}
};

}  // namespace

// Qt Test calls each private slot as a test. A slot whose name ends in _data is not a test but
// supplies the rows for the slot of the same name without that ending, which then runs once per
// row.
class TestStorageSchema : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row gives a table and its full column list in the format of describe_columns. The
    // comparison is exact, so a new, renamed or reordered column, or a changed default, has to be
    // entered here too.
    void empty_folder_gets_every_table_data() {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QStringList>("columns");
        // The final number is the column's place in the primary key, counted from 1, with 0 for
        // columns outside it. The id reads as null because the flag reflects a NOT NULL
        // declaration and the key does not carry one.
        QTest::newRow("session_accounts")
            << "session_accounts"
            << QStringList{"id INTEGER null - 1",           "session_name TEXT notnull - 0",
                           "account_type TEXT notnull - 0", "phone TEXT null '' 0",
                           "user_id TEXT null '' 0",        "username TEXT null '' 0",
                           "first_name TEXT null '' 0",     "last_name TEXT null '' 0",
                           "proxy_id TEXT null '' 0",       "is_active INTEGER null 1 0",
                           "created_at TEXT notnull - 0",   "updated_at TEXT notnull - 0"};
        QTest::newRow("templates") << "templates" << QStringList{"id INTEGER null - 1",
                                                                 "name TEXT notnull - 0",
                                                                 "template_type TEXT null 'text' 0",
                                                                 "content TEXT null '' 0",
                                                                 "media_path TEXT null '' 0",
                                                                 "enabled INTEGER null 1 0",
                                                                 "created_at TEXT notnull - 0",
                                                                 "updated_at TEXT notnull - 0"};
        QTest::newRow("listener_config") << "listener_config"
                                         << QStringList{"id INTEGER null - 1",
                                                        "listener_session TEXT null '' 0",
                                                        "source_group_id TEXT null '' 0",
                                                        "source_group_link TEXT null '' 0",
                                                        "source_group_title TEXT null '' 0",
                                                        "last_message_id INTEGER null 0 0",
                                                        "enabled INTEGER null 0 0",
                                                        "heartbeat_seconds INTEGER null 5 0",
                                                        "auto_join_source_for_user_id INTEGER null 0 0",
                                                        "updated_at TEXT notnull - 0"};
        QTest::newRow("proxies") << "proxies"
                                 << QStringList{"id TEXT null - 1",
                                                "name TEXT notnull - 0",
                                                "proxy_type TEXT notnull - 0",
                                                "host TEXT notnull - 0",
                                                "port INTEGER notnull - 0",
                                                "username TEXT null '' 0",
                                                "password TEXT null '' 0",
                                                "enabled INTEGER null 1 0",
                                                "note TEXT null '' 0",
                                                "created_at TEXT notnull - 0",
                                                "updated_at TEXT notnull - 0"};
        QTest::newRow("logs") << "logs"
                              << QStringList{"id INTEGER null - 1",      "created_at TEXT notnull - 0",
                                             "level TEXT notnull - 0",   "module TEXT notnull - 0",
                                             "message TEXT notnull - 0", "details TEXT null '' 0"};
        QTest::newRow("captured_messages") << "captured_messages"
                                           << QStringList{"id INTEGER null - 1",
                                                          "listener_session TEXT notnull - 0",
                                                          "chat_id TEXT notnull - 0",
                                                          "message_id INTEGER notnull - 0",
                                                          "sender_id TEXT null '' 0",
                                                          "sender_name TEXT null '' 0",
                                                          "sender_username TEXT null '' 0",
                                                          "text_content TEXT null '' 0",
                                                          "message_time TEXT null '' 0",
                                                          "raw_json TEXT null '' 0",
                                                          "created_at TEXT notnull - 0"};
        QTest::newRow("review_tasks") << "review_tasks"
                                      << QStringList{"id INTEGER null - 1",
                                                     "target_peer TEXT notnull - 0",
                                                     "account_session TEXT notnull - 0",
                                                     "template_id INTEGER notnull - 0",
                                                     "status TEXT notnull - 0",
                                                     "result TEXT null '' 0",
                                                     "created_at TEXT notnull - 0",
                                                     "updated_at TEXT notnull - 0"};
        QTest::newRow("review_items") << "review_items"
                                      << QStringList{"id INTEGER null - 1",
                                                     "username TEXT notnull - 0",
                                                     "customer_name TEXT null '' 0",
                                                     "source_chat_id TEXT null '' 0",
                                                     "source_message_id INTEGER null 0 0",
                                                     "source_message_time TEXT null '' 0",
                                                     "source_text TEXT null '' 0",
                                                     "status TEXT notnull 'pending_review' 0",
                                                     "assigned_session TEXT null '' 0",
                                                     "assigned_slot INTEGER null 0 0",
                                                     "template_id INTEGER null 0 0",
                                                     "round_no INTEGER null 0 0",
                                                     "result_text TEXT null '' 0",
                                                     "created_at TEXT notnull - 0",
                                                     "updated_at TEXT notnull - 0"};
        // The used_sessions_json column stands after updated_at on purpose: SQLite appends added
        // columns at the end, so a fresh file and an upgraded one have the same order in this
        // table.
        QTest::newRow("round_robin_state")
            << "round_robin_state"
            << QStringList{"id INTEGER null - 1", "round_no INTEGER null 1 0",
                           "used_slots_json TEXT null '[]' 0", "updated_at TEXT notnull - 0",
                           "used_sessions_json TEXT null '[]' 0"};
        // This key is text, not an integer, and still shows null: SQLite does not imply NOT NULL
        // for such a primary key in an ordinary table.
        QTest::newRow("account_runtime_flags")
            << "account_runtime_flags"
            << QStringList{"session_name TEXT null - 1", "forced_status TEXT null '' 0",
                           "note TEXT null '' 0", "updated_at TEXT notnull - 0"};
        // The key spans two columns, so session_name is reported with 1 and peer_id with 2. The
        // same peer can therefore have separate preferences under different sessions.
        QTest::newRow("dialog_prefs")
            << "dialog_prefs" << QStringList{"session_name TEXT notnull - 1", "peer_id INTEGER notnull - 2",
                                             "pinned INTEGER null 0 0",       "muted INTEGER null 0 0",
                                             "blocked INTEGER null 0 0",      "hidden INTEGER null 0 0",
                                             "pinned_at TEXT null '' 0",      "updated_at TEXT notnull - 0"};
        QTest::newRow("message_history_cache")
            << "message_history_cache"
            << QStringList{"session_name TEXT notnull - 1", "peer_key TEXT notnull - 2",
                           "payload_json TEXT notnull - 0", "updated_at TEXT notnull - 0"};
    }

    void empty_folder_gets_every_table() {
        QFETCH(QString, table);
        QFETCH(QStringList, columns);
        TempRoot root;
        // Neither "fresh" nor "sub" is created here, so the constructor has to make the whole
        // folder chain before it can open the file.
        Storage storage(root.file("fresh/sub/workbench.db"));
        QVERIFY(QFileInfo::exists(root.file("fresh/sub/workbench.db")));
        // A failed QCOMPARE records the failure and returns from the lambda only, not from the
        // test. That is harmless here because no step follows it.
        storage.transaction([&](SqlConnection &db) { QCOMPARE(describe_columns(db, table), columns); });
    }

    void empty_folder_schema_details() {
        StorageFixture f;
        // SQLite creates sqlite_sequence by itself once a table uses AUTOINCREMENT, so it is left
        // out of the count. The 12 matches the number of data rows above; an extra table would
        // pass those rows unnoticed but fail here.
        QCOMPARE(
            f.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'")
                .toInt(),
            12);
        f.storage->transaction([](SqlConnection &db) {
            // With AUTOINCREMENT, SQLite does not hand out the id of a deleted row again. These
            // checks search the stored text, so they depend on the spelling and spacing used in
            // the CREATE statements.
            for (const char *table : {"session_accounts", "templates", "logs", "captured_messages",
                                      "review_tasks", "review_items"})
                QVERIFY2(table_sql(db, table).contains("AUTOINCREMENT"), table);
            QVERIFY(table_sql(db, "listener_config").contains("CHECK (id = 1)"));
            QVERIFY(table_sql(db, "round_robin_state").contains("CHECK (id = 1)"));
            // The three columns together identify a message, since a message number alone may
            // recur in another chat or under another listener.
            QVERIFY(table_sql(db, "captured_messages")
                        .contains("UNIQUE (listener_session, chat_id, message_id)"));
            QVERIFY(table_sql(db, "session_accounts").contains("session_name TEXT NOT NULL UNIQUE"));
            QCOMPARE(db.scalar("PRAGMA journal_mode").toString(), QStringLiteral("wal"));
        });

        // Nothing has been written since the store was opened, so this row must come from the
        // opening itself, with the column defaults and a filled timestamp.
        const auto listener = f.rows("SELECT * FROM listener_config");
        QCOMPARE(listener.size(), 1);
        QCOMPARE(listener[0].value("id").toInt(), 1);
        QCOMPARE(listener[0].value("heartbeat_seconds").toInt(), 5);
        QCOMPARE(listener[0].value("enabled").toInt(), 0);
        QVERIFY(!listener[0].value("updated_at").toString().isEmpty());

        // The second single-row table is seeded the same way: round 1, with both lists stored as
        // the text of an empty JSON array and not as an empty string.
        const auto robin = f.rows("SELECT * FROM round_robin_state");
        QCOMPARE(robin.size(), 1);
        QCOMPARE(robin[0].value("round_no").toInt(), 1);
        QCOMPARE(robin[0].value("used_slots_json").toString(), QStringLiteral("[]"));
        QCOMPARE(robin[0].value("used_sessions_json").toString(), QStringLiteral("[]"));

        // The check constraint keeps the single-row tables single.
        QVERIFY_THROWS_EXCEPTION(DatabaseError,
                                 f.exec("INSERT INTO listener_config (id, updated_at) VALUES (2, 'x')"));
    }

    void old_file_gains_missing_columns_and_keeps_rows() {
        TempRoot root;
        const QString path = root.file("data/workbench.db");
        // The folder is made by hand because the first connection below opens the file directly,
        // without Storage and its folder creation.
        QDir().mkpath(root.file("data"));
        {
            // The layout of an older release: four columns that came later are missing.
            SqlConnection old(path, 1000);
            // The missing columns are customer_name, used_sessions_json, hidden and
            // auto_join_source_for_user_id. The stored values differ from the defaults where it
            // matters, for example round 3 against 1 and heartbeat 9 against 5, so a row that was
            // reseeded during the upgrade would show. Inserts without a column list depend on the
            // column order given here.
            old.exec(R"SQL(
                CREATE TABLE review_items (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL,
                    source_chat_id TEXT DEFAULT '', source_message_id INTEGER DEFAULT 0,
                    source_message_time TEXT DEFAULT '', source_text TEXT DEFAULT '',
                    status TEXT NOT NULL DEFAULT 'pending_review', assigned_session TEXT DEFAULT '',
                    assigned_slot INTEGER DEFAULT 0, template_id INTEGER DEFAULT 0, round_no INTEGER DEFAULT 0,
                    result_text TEXT DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
                INSERT INTO review_items (username, status, result_text, created_at, updated_at)
                    VALUES ('@old_customer', 'sent_waiting', '发送成功', '2024-01-01 10:00:00', '2024-01-01 10:00:00');
                CREATE TABLE round_robin_state (id INTEGER PRIMARY KEY CHECK (id = 1), round_no INTEGER DEFAULT 1,
                    used_slots_json TEXT DEFAULT '[]', updated_at TEXT NOT NULL);
                INSERT INTO round_robin_state VALUES (1, 3, '[1,2]', '2024-01-01 10:00:00');
                CREATE TABLE dialog_prefs (session_name TEXT NOT NULL, peer_id INTEGER NOT NULL,
                    pinned INTEGER DEFAULT 0, muted INTEGER DEFAULT 0, blocked INTEGER DEFAULT 0,
                    pinned_at TEXT DEFAULT '', updated_at TEXT NOT NULL, PRIMARY KEY (session_name, peer_id));
                INSERT INTO dialog_prefs VALUES ('acc', 777, 1, 0, 1, '2024-01-01 09:00:00', '2024-01-01 09:00:00');
                CREATE TABLE listener_config (id INTEGER PRIMARY KEY CHECK (id = 1), listener_session TEXT DEFAULT '',
                    source_group_id TEXT DEFAULT '', source_group_link TEXT DEFAULT '',
                    source_group_title TEXT DEFAULT '', last_message_id INTEGER DEFAULT 0,
                    enabled INTEGER DEFAULT 0, heartbeat_seconds INTEGER DEFAULT 5, updated_at TEXT NOT NULL);
                INSERT INTO listener_config VALUES (1, 'listener_a', '-100123', 'https://t.me/src', 'Src', 4242, 1, 9,
                    '2024-01-01 10:00:00');
                CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL,
                    level TEXT NOT NULL, module TEXT NOT NULL, message TEXT NOT NULL, details TEXT DEFAULT '');
                INSERT INTO logs (created_at, level, module, message) VALUES ('2024-01-01 10:00:00', 'INFO', 'app', 'old');
            )SQL");
        }

        // Opening is the whole upgrade step; no separate call follows. The connection that wrote
        // the old layout has ended with its block by now.
        Storage storage(path);
        storage.transaction([](SqlConnection &db) {
            // These checks ask only for presence because an added column lands at the end of its
            // table. In an upgraded dialog_prefs, hidden therefore comes after updated_at, unlike
            // in a fresh file.
            QVERIFY(db.table_columns("review_items").contains("customer_name"));
            QCOMPARE(db.table_columns("round_robin_state").last(), QStringLiteral("used_sessions_json"));
            QVERIFY(db.table_columns("dialog_prefs").contains("hidden"));
            QVERIFY(db.table_columns("listener_config").contains("auto_join_source_for_user_id"));
            // The old file holds five tables, so opening has to add the other seven to reach 12.
            QCOMPARE(db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                               "AND name != 'sqlite_sequence'")
                         .toInt(),
                     12);
        });

        // The row was inserted with the status 'sent_waiting' but is requested as "completed", so
        // this also requires the old status to count as completed.
        const auto items = storage.get_review_items("completed");
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0].username, QStringLiteral("@old_customer"));
        // A null and an empty QString compare equal, so either one is accepted for the added
        // column.
        QCOMPARE(items[0].customer_name, QString());
        QCOMPARE(items[0].result_text, QStringLiteral("发送成功"));

        const RoundRobinState robin = storage.get_round_robin_state();
        QCOMPARE(robin.round_no, 3);
        // The stored text [1,2] must come back as two integers. The extra parentheses keep the
        // preprocessor from splitting the macro argument at the comma.
        QCOMPARE(robin.used_slots, (QList<int>{1, 2}));
        QVERIFY(robin.used_sessions.isEmpty());
        // The empty list above does not tell which text the column holds, so the raw value is read
        // as well. The lambda's result is passed out through transaction.
        QCOMPARE(storage.transaction([](SqlConnection &db) {
            return db.scalar("SELECT used_sessions_json FROM round_robin_state WHERE id = 1").toString();
        }),
                 QStringLiteral("[]"));

        const auto pref = storage.get_dialog_pref("acc", 777);
        QVERIFY(pref.has_value());
        // The old row had pinned and blocked set and muted clear, so a mix-up between the flags
        // would show, while hidden must take its default of 0.
        QVERIFY(pref->pinned && pref->blocked && !pref->muted && !pref->hidden);
        QCOMPARE(pref->pinned_at, QStringLiteral("2024-01-01 09:00:00"));

        const auto listener = storage.get_listener_config();
        QVERIFY(listener.has_value());
        QCOMPARE(listener->listener_session, QStringLiteral("listener_a"));
        // Losing this value would make the listener forget which message it had reached, so it has
        // to survive the upgrade unchanged.
        QCOMPARE(listener->last_message_id, 4242);
        QCOMPARE(listener->heartbeat_seconds, 9);
        QVERIFY(listener->enabled);
        QVERIFY(!listener->auto_join_source_for_user_id);

        QCOMPARE(storage.get_logs().size(), 1);
    }

    void empty_used_sessions_reads_as_empty_list_after_opening() {
        StorageFixture f;
        // The column is set to an empty string, which is not valid JSON, after the fixture has
        // already opened the store. Only another opening can then repair it.
        f.exec("UPDATE round_robin_state SET used_sessions_json = '' WHERE id = 1");
        Storage again(f.storage->db_path());
        // The read goes through the first store, so the repair made by the second one must be
        // committed and stored in the file, not merely applied while reading.
        QCOMPARE(f.scalar("SELECT used_sessions_json FROM round_robin_state WHERE id = 1").toString(),
                 QStringLiteral("[]"));
    }

    void second_open_changes_nothing() {
        StorageFixture f;
        f.add_account("a1");
        // The rows are moved away from their seeded state first, for instance heartbeat 17 in
        // place of 5. Otherwise an opening that wrote the defaults again could go unnoticed.
        f.db().save_listener_config(QVariantMap{{"listener_session", "l1"}, {"heartbeat_seconds", 17}});
        f.db().reserve_round_robin_slot({"a1"});
        // This joins the SQL of all tables and indexes into one string. Indexes that SQLite makes
        // for itself have no SQL text, and group_concat skips them.
        const QString schema_before = f.scalar("SELECT group_concat(sql, ';') FROM sqlite_master").toString();
        const auto robin_before = f.rows("SELECT * FROM round_robin_state");
        const auto listener_before = f.rows("SELECT * FROM listener_config");

        Storage second(f.storage->db_path());
        QCOMPARE(f.scalar("SELECT group_concat(sql, ';') FROM sqlite_master").toString(), schema_before);
        // Whole rows are compared, updated_at included, so opening a current file must not even
        // refresh a timestamp.
        QCOMPARE(f.rows("SELECT * FROM round_robin_state"), robin_before);
        QCOMPARE(f.rows("SELECT * FROM listener_config"), listener_before);
        QCOMPARE(second.get_session_accounts().size(), 1);
    }

    void failure_half_way_leaves_nothing_and_propagates_unchanged() {
        StorageFixture f;
        bool caught = false;
        try {
            f.db().transaction([](SqlConnection &db) {
                db.execute(
                    "INSERT INTO logs (created_at, level, module, message) VALUES ('t', 'INFO', 'app', 'x')");
                // The insert before this has already succeeded, so an empty table afterwards can
                // only result from a rollback.
                throw Failure();
            });
        } catch (const Failure &) {
            // Reached only if the exception arrives as Failure; one wrapped in another error type
            // would not match and would escape the test.
            caught = true;
        }
        QVERIFY(caught);
        QCOMPARE(f.scalar("SELECT count(*) FROM logs").toInt(), 0);

        // A database error in the second statement undoes the first.
        QVERIFY_THROWS_EXCEPTION(DatabaseError, f.db().transaction([](SqlConnection &db) {
            db.execute(
                "INSERT INTO logs (created_at, level, module, message) VALUES ('t', 'INFO', 'app', 'y')");
            // created_at is NOT NULL, so this statement is refused by SQLite while the one before
            // it was accepted. The count of 0 below shows that both are gone.
            db.execute(
                "INSERT INTO logs (created_at, level, module, message) VALUES (NULL, 'INFO', 'app', 'z')");
        }));
        QCOMPARE(f.scalar("SELECT count(*) FROM logs").toInt(), 0);

        // The store stays usable after a failure: the lock and the connection were released.
        f.db().add_log(LogRecord{.message = "after"});
        // Exactly one entry means that the new record was stored and that none of the rolled back
        // ones came back with it.
        QCOMPARE(f.db().get_logs().size(), 1);
    }

    void cursor_commits_only_when_told() {
        StorageFixture f;
        const QString insert =
            "INSERT INTO logs (created_at, level, module, message) VALUES ('t', 'INFO', 'app', 'c')";
        {
            // The inner block matters: the cursor has to be destroyed before the count is read,
            // since its end without a commit is what discards the insert.
            auto cursor = f.db().cursor();
            cursor.db().execute(insert);
        }
        QCOMPARE(f.scalar("SELECT count(*) FROM logs").toInt(), 0);
        {
            auto cursor = f.db().cursor();
            cursor.db().execute(insert);
            // The same insert as before, with the commit as the only difference, so the count of 1
            // is owed to this call alone.
            cursor.commit();
        }
        QCOMPARE(f.scalar("SELECT count(*) FROM logs").toInt(), 1);
    }

    void nested_operations_share_the_outer_transaction() {
        StorageFixture f;
        // An inner operation's writes are undone with the outer scope...
        QVERIFY_THROWS_EXCEPTION(Failure, f.db().transaction([&](SqlConnection &) {
            // This calls the store itself, not the connection passed in, from the thread that is
            // already inside the transaction. The call must join that transaction; waiting for it
            // to end would block forever, and committing on its own would leave the row behind
            // after the rollback.
            f.db().add_log(LogRecord{.message = "inner"});
            QCOMPARE(f.db().get_logs().size(), 1);  // visible inside the same transaction
            throw Failure();
        }));
        QCOMPARE(f.db().get_logs().size(), 0);

        // ...and an inner failure that the outer scope handles undoes only the inner writes.
        f.db().transaction([&](SqlConnection &db) {
            db.execute(
                "INSERT INTO logs (created_at, level, module, message) VALUES ('t', 'INFO', 'app', 'outer')");
            try {
                // The inner scope needs its own point to roll back to. Undoing the full
                // transaction would lose 'outer' too, and undoing nothing would keep 'lost'.
                // Because the exception is swallowed right after, the outer callback ends normally
                // and its insert is committed.
                f.db().transaction([](SqlConnection &inner) {
                    inner.execute(
                        "INSERT INTO logs (created_at, level, module, message) VALUES ('t', 'INFO', 'app', "
                        "'lost')");
                    throw Failure();
                });
            } catch (const Failure &) {
            }
        });
        const auto logs = f.db().get_logs();
        QCOMPARE(logs.size(), 1);
        QCOMPARE(logs[0].message, QStringLiteral("outer"));
    }

    void threads_are_serialised_without_lock_errors() {
        StorageFixture f;
        // Exceptions are counted and checked after the join, because one that leaves a thread's
        // function ends the whole program.
        std::atomic<int> failures = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The index t is copied since the loop goes on changing it while the thread runs. The
            // fixture and the counter are captured by reference and outlive the threads, which are
            // joined before the test ends.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    try {
                        f.db().add_logs(
                            {LogRecord{.module = QString::number(t), .message = QString::number(i)}});
                        // A reservation builds on the state left by the one before it. If two
                        // threads could start from the same state, one step would be lost and the
                        // final round would fall short.
                        f.db().reserve_round_robin_slot({"a", "b", "c"});
                    } catch (...) {
                        ++failures;
                    }
                }
            });
        }
        for (auto &thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
        // Four threads with 40 entries each give 160, so no insert was lost or doubled.
        QCOMPARE(f.scalar("SELECT count(*) FROM logs").toInt(), 160);
        // 160 reservations over three accounts: 53 full rounds and one account into round 54.
        const RoundRobinState state = f.db().get_round_robin_state();
        QCOMPARE(state.round_no, 54);
        // The 160th reservation opens the new round and takes the first name in the list passed
        // in.
        QCOMPARE(state.used_sessions, QStringList{"a"});
    }

    void unopenable_file_is_reported_with_its_name_data() {
        QTest::addColumn<QString>("kind");
        // The row name only labels the case in the test output; the kind is what the test branches
        // on.
        QTest::newRow("not a database") << "garbage";
        QTest::newRow("folder cannot be made") << "blocked-folder";
    }

    void unopenable_file_is_reported_with_its_name() {
        QFETCH(QString, kind);
        TempRoot root;
        QString path;
        if (kind == "garbage") {
            path = root.file("garbage.db");
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The content lacks the header that SQLite expects at the start of a database, so the
            // file opens as a file but is refused as a database. The QFile ends with this block,
            // which flushes the bytes to disk before Storage looks at them.
            file.write(QByteArray(4096, 'x'));
        } else {
            // A regular file takes the place where the folder would have to be, so creating the
            // folder "blocker" fails on any platform without changing permissions.
            QFile blocker(root.file("blocker"));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            path = root.file("blocker/workbench.db");
        }
        try {
            Storage storage(path);
            // QFAIL records the failure and returns from the test, so the handler below does not
            // intercept it.
            QFAIL("opening should have failed");
        } catch (const AppError &error) {
            // The message must contain the full path, so that a user can tell which file could not
            // be opened. The error text is printed if it does not.
            QVERIFY2(error.text().contains(path), qPrintable(error.text()));
        }
    }
};

// Generates a main function with a QCoreApplication, so the tests run without a display. The moc
// file is included afterwards because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestStorageSchema)
#include "test_storage_schema.moc"
