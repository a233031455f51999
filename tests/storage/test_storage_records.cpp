/*
 * Checks how the smaller records are kept: which fields a second write preserves, which inputs are
 * refused, how blanks are trimmed and in what order lists come back. The usual course is to write
 * through db(), age or alter the row with raw SQL, write again and see what survived. Some tests
 * also follow an action into another table, as when deleting a proxy must release the accounts
 * bound to it. Every test has its own StorageFixture, so no rows carry over from one to the next.
 */
#include "core/credential_protection.h"
#include "storage_fixture.h"

#include <QtTest>

using test_support::StorageFixture;

class TestStorageRecords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A preference row exists only while at least one flag is set. The setter returns the stored
    // row, or nothing once the row is gone, and a flag passed as std::nullopt keeps its value.
    void dialog_pref_pin_times_and_deletion() {
        StorageFixture f;
        const auto first = f.db().set_dialog_pref(" acc ", 42, true);
        QVERIFY(first.has_value());
        // The account name is trimmed before it is stored, so " acc " and "acc" share one row.
        QCOMPARE(first->session_name, QStringLiteral("acc"));
        QVERIFY(first->pinned);
        QVERIFY(!first->pinned_at.isEmpty());

        // Re-pinning keeps the first pin time, whatever the clock says now.
        f.exec("UPDATE dialog_prefs SET pinned_at = '2020-01-01 00:00:00'");
        const auto again = f.db().set_dialog_pref("acc", 42, true);
        QCOMPARE(again->pinned_at, QStringLiteral("2020-01-01 00:00:00"));
        // An explicit pin time wins.
        QCOMPARE(f.db()
                     .set_dialog_pref("acc", 42, true, {}, {}, {}, QStringLiteral("2021-05-05 05:05:05"))
                     ->pinned_at,
                 QStringLiteral("2021-05-05 05:05:05"));

        // Other flags leave the pin alone; unpinning clears its time but the row stays for "muted".
        const auto muted = f.db().set_dialog_pref("acc", 42, std::nullopt, true);
        QVERIFY(muted->pinned && muted->muted);
        const auto unpinned = f.db().set_dialog_pref("acc", 42, false);
        QVERIFY(unpinned.has_value());
        // The row survives the unpinning because muted is still set.
        QVERIFY(!unpinned->pinned && unpinned->muted);
        QCOMPARE(unpinned->pinned_at, QString());
        QCOMPARE(f.db().get_dialog_pref("acc", 42)->pinned_at, QString());

        // Clearing the last flag removes the row.
        QVERIFY(!f.db().set_dialog_pref("acc", 42, std::nullopt, false).has_value());
        // Confirms that the empty result above means a deleted row and not merely one that was
        // withheld.
        QCOMPARE(f.scalar("SELECT count(*) FROM dialog_prefs").toInt(), 0);
        QVERIFY(!f.db().get_dialog_pref("acc", 42).has_value());
    }

    void dialog_pref_invalid_keys_store_nothing_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("peer");
        // A peer id has to be greater than zero; both the negative and the zero case are refused.
        QTest::newRow("negative peer") << "acc" << qint64(-100123);
        QTest::newRow("zero peer") << "acc" << qint64(0);
        QTest::newRow("blank name") << "  " << qint64(5);
    }

    void dialog_pref_invalid_keys_store_nothing() {
        QFETCH(QString, name);
        QFETCH(qint64, peer);
        StorageFixture f;
        // All four flags are on, so the refusal can come only from the key and not from an empty
        // set of flags.
        QVERIFY(!f.db().set_dialog_pref(name, peer, true, true, true, true).has_value());
        QVERIFY(!f.db().get_dialog_pref(name, peer).has_value());
        QCOMPARE(f.scalar("SELECT count(*) FROM dialog_prefs").toInt(), 0);
    }

    void dialog_prefs_list_pinned_first_by_pin_time() {
        StorageFixture f;
        // The peers are added out of order and with different flags, so the expected order cannot
        // come from insertion.
        f.db().set_dialog_pref("acc", 30, std::nullopt, true);
        f.db().set_dialog_pref("acc", 10, std::nullopt, std::nullopt, std::nullopt, true);
        f.db().set_dialog_pref("acc", 50, true, {}, {}, {}, QStringLiteral("2024-02-02 00:00:00"));
        f.db().set_dialog_pref("acc", 40, true, {}, {}, {}, QStringLiteral("2024-01-01 00:00:00"));
        f.db().set_dialog_pref("other", 1, true);
        QList<qint64> order;
        for (const DialogPref &pref : f.db().get_dialog_prefs(" acc"))
            order << pref.peer_id;
        // Pinned dialogs come first with the earliest pin in front: 40 from January, then 50 from
        // February. The unpinned ones follow by peer id, 10 before 30. The row of the other
        // account is left out.
        QCOMPARE(order, (QList<qint64>{40, 50, 10, 30}));
        // A blank account name gives an empty list, not the dialogs of all accounts.
        QVERIFY(f.db().get_dialog_prefs("").isEmpty());
    }

    void rebind_spreads_ids_over_accounts_in_name_order() {
        StorageFixture f;
        // Names are added unsorted to show that the spreading follows name order and not row
        // order.
        for (const char *name : {"g", "c", "a", "e", "b", "f", "d"})
            f.add_account(name);
        f.add_account("listener1", "listener", "keep");
        // Built by hand because it has to be inactive; it must receive no proxy and must not shift
        // the turn of the others.
        AccountRecord inactive;
        inactive.session_name = "zz_inactive";
        inactive.account_type = "workbench";
        inactive.is_active = false;
        f.db().upsert_session_account(inactive);

        // Blank ids are dropped and the rest trimmed, which leaves p1, p2 and p3. The result is
        // the number of accounts bound, here the seven active ones of this type.
        QCOMPARE(f.db().rebind_all_accounts({" p1", "", "p2 ", "p3"}, "workbench"), 7);
        QStringList bound;
        for (const AccountRecord &account : f.db().get_session_accounts("workbench"))
            bound << account.session_name + "=" + account.proxy_id;
        // The ids repeat in turn: the account at position i, counted from 0, gets id i modulo 3.
        // So d at position 3 starts again with p1, and g at position 6 gets p1 as well.
        QCOMPARE(bound, (QStringList{"a=p1", "b=p2", "c=p3", "d=p1", "e=p2", "f=p3", "g=p1"}));
        // Accounts of another type keep their binding.
        QCOMPARE(f.db().get_session_account("listener1")->proxy_id, QStringLiteral("keep"));
        QCOMPARE(f.db().get_session_account("zz_inactive")->proxy_id, QString());

        // With no usable id nothing is done: existing bindings stay as they are instead of being
        // cleared.
        QCOMPARE(f.db().rebind_all_accounts({" ", ""}, "workbench"), 0);
        QCOMPARE(f.db().get_session_account("a")->proxy_id, QStringLiteral("p1"));
        QCOMPARE(f.db().rebind_all_accounts({"p9"}, "nobody"), 0);
    }

    // An account must not go on pointing to a proxy that no longer exists, so removing proxies
    // also empties the matching proxy_id fields.
    void deleting_proxies_unbinds_accounts() {
        StorageFixture f;
        // The port is given as text here and is converted when the proxy is added.
        for (const char *id : {"p1", "p2"})
            f.db().add_proxy(QVariantMap{
                {"id", id}, {"name", id}, {"proxy_type", "socks5"}, {"host", "127.0.0.1"}, {"port", "1080"}});
        f.add_account("a", "workbench", "p1");
        f.add_account("b", "workbench", "p2");
        f.add_account("c", "listener", "p1");
        // With the same old time in every row, a changed updated_at reveals which accounts were
        // written.
        f.exec("UPDATE session_accounts SET updated_at = '2000-01-01 00:00:00'");

        f.db().delete_proxy("p1");
        QVERIFY(!f.db().get_proxy("p1").has_value());
        // Both a and c are released: the account type plays no part.
        QCOMPARE(f.scalar("SELECT count(*) FROM session_accounts WHERE proxy_id = 'p1'").toInt(), 0);
        QCOMPARE(f.db().get_session_account("b")->proxy_id, QStringLiteral("p2"));
        // Losing its proxy counts as a change to the account, while b, bound to p2, keeps its old
        // time.
        QVERIFY(f.db().get_session_account("a")->updated_at != "2000-01-01 00:00:00");
        QCOMPARE(f.db().get_session_account("b")->updated_at, QStringLiteral("2000-01-01 00:00:00"));

        f.db().delete_proxy("");  // "no proxy" is not a proxy: unbound accounts are left alone
        QCOMPARE(f.db().get_session_account("a")->proxy_id, QString());
        QCOMPARE(f.db().get_session_account("b")->updated_at, QStringLiteral("2000-01-01 00:00:00"));

        f.db().clear_proxies();
        QVERIFY(f.db().get_proxies().isEmpty());
        // Clearing the proxies also releases b, the last account still bound.
        QCOMPARE(f.scalar("SELECT count(*) FROM session_accounts WHERE proxy_id != ''").toInt(), 0);
    }

    void add_proxy_with_a_missing_field_stores_nothing_data() {
        QTest::addColumn<QString>("missing");
        // One run per required field. The key serves as both the row name and the field to leave
        // out.
        for (const char *key : {"id", "name", "proxy_type", "host", "port"})
            QTest::newRow(key) << key;
    }

    void add_proxy_with_a_missing_field_stores_nothing() {
        QFETCH(QString, missing);
        StorageFixture f;
        QVariantMap payload{
            {"id", "p1"}, {"name", "n"}, {"proxy_type", "socks5"}, {"host", "h"}, {"port", 1080}};
        // The payload is complete before this, so the removed field is the only possible cause of
        // the error.
        payload.remove(missing);
        try {
            f.db().add_proxy(payload);
            QFAIL("a payload without a required field must fail");
        } catch (const AppError &error) {
            // The error has to name the missing field, so that the caller can tell which input to
            // correct.
            QVERIFY2(error.text().contains(missing), qPrintable(error.text()));
        }
        QCOMPARE(f.scalar("SELECT count(*) FROM proxies").toInt(), 0);
        // A port that is present but not a number is refused as well, and the count below shows
        // that no partial row remains.
        QVERIFY_THROWS_EXCEPTION(AppError, f.db().add_proxy(QVariantMap{{"id", "p1"},
                                                                        {"name", "n"},
                                                                        {"proxy_type", "socks5"},
                                                                        {"host", "h"},
                                                                        {"port", "not-a-port"}}));
        QCOMPARE(f.scalar("SELECT count(*) FROM proxies").toInt(), 0);
    }

    // Protection happens inside the storage layer: callers pass and receive the plain password,
    // and only the column holds the protected form.
    void proxy_passwords_are_protected_at_rest() {
        StorageFixture f;
        ProxyRow row;
        row.id = "p1";
        row.name = "first";
        row.proxy_type = "socks5";
        row.host = "10.0.0.1";
        row.port = 1080;
        row.username = "user";
        row.password = "s3cret-pass";
        f.db().add_proxy(row);

        // Reads the column by SQL, because get_proxy would already have turned it back into the
        // plain password.
        const QString stored = f.scalar("SELECT password FROM proxies WHERE id = 'p1'").toString();
        QVERIFY(!stored.contains("s3cret-pass"));
        QVERIFY(is_protected_credential(stored));
        QCOMPARE(f.db().get_proxy("p1")->password, QStringLiteral("s3cret-pass"));

        // A row written without protection reads back as it is.
        f.exec("UPDATE proxies SET password = 'plain-old' WHERE id = 'p1'");
        // Reading copes with protected and unprotected values side by side, so rows of the older
        // kind need no conversion first.
        QCOMPARE(f.db().get_proxies().at(0).password, QStringLiteral("plain-old"));
    }

    // Adding under an existing id replaces the row and does not merge into it. The creation time
    // is the one exception.
    void add_proxy_replaces_all_but_creation_time() {
        StorageFixture f;
        f.db().add_proxy(QVariantMap{{"id", "p1"},
                                     {"name", "a"},
                                     {"proxy_type", "socks5"},
                                     {"host", "h1"},
                                     {"port", 1},
                                     {"created_at", "2020-01-01 00:00:00"},
                                     {"enabled", false}});
        QVERIFY(!f.db().get_proxy("p1")->enabled);
        // This payload gives a different creation time and leaves out "enabled", which the first
        // one had set to false.
        f.db().add_proxy(QVariantMap{{"id", "p1"},
                                     {"name", "b"},
                                     {"proxy_type", "socks5"},
                                     {"host", "h2"},
                                     {"port", 2},
                                     {"created_at", "2030-01-01 00:00:00"},
                                     {"note", "n"}});
        const ProxyRow row = *f.db().get_proxy("p1");
        // The stored time wins over the 2030 value of the second payload.
        QCOMPARE(row.created_at, QStringLiteral("2020-01-01 00:00:00"));
        QCOMPARE(row.host, QStringLiteral("h2"));
        QCOMPARE(row.port, 2);
        QCOMPARE(row.note, QStringLiteral("n"));
        // A field left out falls back to its default, which is true here; the earlier false is not
        // carried over.
        QVERIFY(row.enabled);
        f.db().update_proxy_note("p1", "延迟 120ms");
        QCOMPARE(f.db().get_proxy("p1")->note, QStringLiteral("延迟 120ms"));
    }

    void proxies_are_listed_newest_first_then_by_name() {
        StorageFixture f;
        auto add = [&](const char *id, const char *name, const char *created) {
            f.db().add_proxy(QVariantMap{{"id", id},
                                         {"name", name},
                                         {"proxy_type", "socks5"},
                                         {"host", "h"},
                                         {"port", 1},
                                         {"created_at", created}});
        };
        add("1", "b", "2024-01-01 00:00:00");
        add("2", "a", "2024-01-01 00:00:00");
        add("3", "z", "2025-01-01 00:00:00");
        QStringList ids;
        for (const ProxyRow &row : f.db().get_proxies())
            ids << row.id;
        // Proxy 3 is the newest. 1 and 2 share a creation time, so the name decides: "a" belongs
        // to 2 and comes before "b".
        QCOMPARE(ids, (QStringList{"3", "2", "1"}));
    }

    // Entries are keyed by account and peer together, so User:1 exists separately for a and b.
    void history_cache_is_cleared_per_account() {
        StorageFixture f;
        f.db().set_message_history_cache("a", "User:1", "[1]");
        f.db().set_message_history_cache("a", "Chat:2", "[2]");
        f.db().set_message_history_cache("b", "User:1", "[3]");
        f.db().set_message_history_cache("a", "User:3", "");  // empty payloads are not stored
        f.db().set_message_history_cache(" ", "User:3", "[4]");
        // Five writes leave three rows, since the empty payload and the blank account name are
        // both refused.
        QCOMPARE(f.scalar("SELECT count(*) FROM message_history_cache").toInt(), 3);
        // Both parts of the key are trimmed on reading too.
        QCOMPARE(f.db().get_message_history_cache(" a ", " User:1 "), QStringLiteral("[1]"));
        QCOMPARE(f.db().get_message_history_cache("a", ""), QString());

        f.db().set_message_history_cache("a", "User:1", "[9]");
        // Writing to an existing key replaces its payload.
        QCOMPARE(f.db().get_message_history_cache("a", "User:1"), QStringLiteral("[9]"));

        f.db().clear_message_history_cache("a", "Chat:2");
        QCOMPARE(f.db().get_message_history_cache("a", "Chat:2"), QString());
        QCOMPARE(f.db().get_message_history_cache("a", "User:1"), QStringLiteral("[9]"));

        f.db().clear_message_history_cache("", "");
        // A blank account clears nothing, not everything. The two rows left are User:1 of a and
        // User:1 of b.
        QCOMPARE(f.scalar("SELECT count(*) FROM message_history_cache").toInt(), 2);
        f.db().clear_message_history_cache("a");
        // Without a peer, the call clears whatever is cached for that account and leaves the other
        // account alone.
        QCOMPARE(f.db().get_message_history_cache("a", "User:1"), QString());
        QCOMPARE(f.db().get_message_history_cache("b", "User:1"), QStringLiteral("[3]"));
    }

    // Saving an account under a known session name updates its row in place: the id and creation
    // time stay, the other fields follow the new record.
    void accounts_upsert_keeps_identity_and_creation_time() {
        StorageFixture f;
        const AccountRecord first = f.add_account("a");
        // Both times are aged, so one test can show that the first is preserved and the second is
        // renewed.
        f.exec(
            "UPDATE session_accounts SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 "
            "00:00:00'");
        AccountRecord changed = first;
        changed.phone = "+100";
        changed.username = "alice";
        changed.is_active = false;
        f.db().upsert_session_account(changed);
        const AccountRecord after = *f.db().get_session_account("a");
        QCOMPARE(after.id, first.id);
        QCOMPARE(after.created_at, QStringLiteral("2020-01-01 00:00:00"));
        QVERIFY(after.updated_at != "2020-01-01 00:00:00");
        QCOMPARE(after.phone, QStringLiteral("+100"));
        QVERIFY(!after.is_active);
        // The list omits the deactivated account, although get_session_account above still
        // returned it by name.
        QVERIFY(f.db().get_session_accounts().isEmpty());  // inactive rows are not listed

        f.add_account("B");
        f.add_account("a2", "listener");
        QStringList names;
        for (const AccountRecord &account : f.db().get_session_accounts())
            names << account.session_name;
        // Without a type, workbench and listener accounts are listed together. Account a is still
        // inactive and stays out.
        QCOMPARE(names, (QStringList{"B", "a2"}));  // byte order: upper case first
        f.db().remove_session_account("B");
        QVERIFY(!f.db().get_session_account("B").has_value());
    }

    void templates_defaults_and_updates() {
        StorageFixture f;
        // Only the content is given, so the name, type and enabled flag checked below are
        // defaults.
        TemplateRecord payload = TemplateRecord::from_map(QVariantMap{{"content", "hi"}});
        // An id of 0 asks for a new template, and the id assigned to it is returned.
        const qint64 id = f.db().save_template(0, payload);
        TemplateRecord stored = *f.db().get_template(id);
        QCOMPARE(stored.name, QStringLiteral("未命名模版"));
        QCOMPARE(stored.template_type, QStringLiteral("text"));
        QVERIFY(stored.enabled);

        stored.name = "second";
        stored.enabled = false;
        QCOMPARE(f.db().save_template(id, stored), id);
        QCOMPARE(f.db().get_template(id)->name, QStringLiteral("second"));
        QVERIFY(!f.db().get_template(id)->enabled);
        // The given id is returned even though no row matched, so the return value alone does not
        // show that an update took place.
        QCOMPARE(f.db().save_template(9999, stored), 9999);  // no such row: nothing changes
        QCOMPARE(f.db().get_templates().size(), 1);
        f.db().delete_template(id);
        QVERIFY(!f.db().get_template(id).has_value());
    }

    void listener_config_coercions() {
        StorageFixture f;
        // The values arrive in loose types: a boolean, a zero and a number written as text.
        // "enabled" is left out on purpose.
        f.db().save_listener_config(QVariantMap{{"listener_session", "l1"},
                                                {"heartbeat_seconds", 0},
                                                {"auto_join_source_for_user_id", true},
                                                {"last_message_id", "77"}});
        const ListenerConfig config = *f.db().get_listener_config();
        QCOMPARE(config.listener_session, QStringLiteral("l1"));
        // A heartbeat of 0 is not kept and becomes 5.
        QCOMPARE(config.heartbeat_seconds, 5);
        // A missing "enabled" means off for the listener, the opposite of the default for a proxy.
        QVERIFY(!config.enabled);
        QVERIFY(config.auto_join_source_for_user_id);
        QCOMPARE(config.last_message_id, 77);
        // Reads the raw columns to pin down that booleans are stored as the integers 0 and 1.
        QCOMPARE(f.rows("SELECT enabled, auto_join_source_for_user_id FROM listener_config")[0],
                 (SqlRow{{"enabled", qint64(0)}, {"auto_join_source_for_user_id", qint64(1)}}));
    }

    void logs_filter_and_defaults() {
        StorageFixture f;
        f.db().add_logs({LogRecord{.level = "INFO", .module = "listener", .message = "one"},
                         LogRecord{.level = "WARNING", .module = "app", .message = "two"},
                         LogRecord{.level = "INFO", .module = "listener", .message = "three"},
                         LogRecord{.level = "ERROR", .module = "listener", .message = "four"}});
        // An empty record is accepted and gets its level, module and time filled in, as checked at
        // the end.
        f.db().add_log(LogRecord{});
        // An empty batch adds nothing, so the record above stays the newest.
        f.db().add_logs({});
        // The arguments are level, module and limit, and an empty level matches any. Three
        // listener entries qualify, but the limit of 2 keeps the newest two, newest first.
        const auto newest = f.db().get_logs("", "listener", 2);
        QCOMPARE(newest.size(), 2);
        QCOMPARE(newest[0].message, QStringLiteral("four"));
        QCOMPARE(newest[1].message, QStringLiteral("three"));
        // Both filters apply together, leaving "one" and "three".
        QCOMPARE(f.db().get_logs("INFO", "listener").size(), 2);
        const LogRecord defaulted = f.db().get_logs().first();
        QCOMPARE(defaulted.level, QStringLiteral("INFO"));
        QCOMPARE(defaulted.module, QStringLiteral("app"));
        QVERIFY(!defaulted.created_at.isEmpty());
    }

    // A flag is a forced status per account. Account names and statuses are trimmed, and a blank
    // status is the same as having no flag.
    void runtime_flags() {
        StorageFixture f;
        f.db().set_account_runtime_flag(" a ", " limited ", "受限");
        f.db().set_account_runtime_flag("b", "invalid", "失效");
        f.db().set_account_runtime_flag(" ", "invalid");
        QCOMPARE(f.db().get_account_runtime_flag("a")->forced_status, QStringLiteral("limited"));
        // Of the requested names only b is found, after trimming; the blank and the unknown one
        // are left out without an error.
        QCOMPARE(f.db().get_account_runtime_flags({" b", "", "zz"}).keys(), QStringList{"b"});
        // With no list the flags of all accounts are returned. Only a and b appear, so the call
        // with a blank name stored nothing.
        QCOMPARE(f.db().get_account_runtime_flags().keys(), (QStringList{"a", "b"}));
        // A blank status removes the existing flag, and the text passed along with it has no
        // effect.
        f.db().set_account_runtime_flag("a", "  ", "ignored");
        QVERIFY(!f.db().get_account_runtime_flag("a").has_value());
        f.db().clear_account_runtime_flag("b");
        QVERIFY(f.db().get_account_runtime_flags().isEmpty());
        QVERIFY(!f.db().get_account_runtime_flag("").has_value());
    }
};

QTEST_GUILESS_MAIN(TestStorageRecords)
#include "test_storage_records.moc"
