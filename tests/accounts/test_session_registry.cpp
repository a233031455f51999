// The registry: phone numbers, per-account file names, and how session files become records.

#include "session_fixture.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"

#include "accounts/session_folder_watcher.h"
#include <QSignalSpy>
#include <QtTest>

using namespace test_support;

namespace {

QStringList names_of(const QList<AccountRecord> &records) {
    QStringList names;
    for (const AccountRecord &record : records)
        names << record.session_name + QLatin1Char('@') + record.account_type;
    return names;
}

}  // namespace

class TestSessionRegistry : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void phones_are_normalised_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blanks and dashes")
            << QStringLiteral("  86 138-1234-5678 ") << QStringLiteral("+8613812345678");
        QTest::newRow("plus kept") << QStringLiteral("+1 202") << QStringLiteral("+1202");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("only blanks") << QStringLiteral("  - ") << QString();
        QTest::newRow("tab inside") << QStringLiteral("44\t7700") << QStringLiteral("+447700");
    }
    void phones_are_normalised() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(normalize_phone(input), expected);
    }

    void cache_file_names_use_the_safe_name_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("avatar") << QStringLiteral("avatar") << QStringLiteral("avatar_team1__alice.jpg");
        QTest::newRow("media") << QStringLiteral("media") << QStringLiteral("msg_team1__alice_42");
        QTest::newRow("media with suffix")
            << QStringLiteral("media.mp4") << QStringLiteral("msg_team1__alice_42.mp4");
        QTest::newRow("preview") << QStringLiteral("preview")
                                 << QStringLiteral("msg_team1__alice_42_preview.jpg");
        QTest::newRow("emoji") << QStringLiteral("emoji") << QStringLiteral("emoji_team1__alice_900");
        QTest::newRow("peer avatar") << QStringLiteral("peer")
                                     << QStringLiteral("peer_team1__alice_-1007.jpg");
        QTest::newRow("peer profile avatar")
            << QStringLiteral("peer profile") << QStringLiteral("avatar_peer_team1__alice_77.jpg");
    }
    void cache_file_names_use_the_safe_name() {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        SessionFixture f;
        SessionManager &m = f.start();
        const QString name = QStringLiteral("team1/alice");
        QString path;
        if (kind == QLatin1String("avatar"))
            path = m.avatar_cache_path(name);
        else if (kind == QLatin1String("media"))
            path = m.media_cache_path(name, 42);
        else if (kind == QLatin1String("media.mp4"))
            path = m.media_cache_path(name, 42, QStringLiteral(".mp4"));
        else if (kind == QLatin1String("preview"))
            path = m.media_preview_cache_path(name, 42);
        else if (kind == QLatin1String("emoji"))
            path = m.custom_emoji_cache_path(name, 900);
        else if (kind == QLatin1String("peer"))
            path = m._peer_avatar_cache_path(name, -1007);
        else
            path = m.avatar_cache_path(QStringLiteral("peer_") + name + QStringLiteral("_77"));
        QCOMPARE(QFileInfo(path).absolutePath(), QDir(workspace_cache_dir()).absolutePath());
        QCOMPARE(QFileInfo(path).fileName(), expected);
        // Computing a path never creates the file.
        QVERIFY(!QFileInfo::exists(path));
    }

    void session_paths_and_archive_names() {
        SessionFixture f;
        SessionManager &m = f.start();
        QCOMPARE(m.session_path_for(QStringLiteral("a/b"), QStringLiteral("workbench")),
                 QDir(sessions_dir()).filePath(QStringLiteral("a/b")));
        // Any type but "listener" lives with the workbench accounts.
        QCOMPARE(m.session_dir_for(QStringLiteral("other")), sessions_dir());
        QCOMPARE(m.session_dir_for(QStringLiteral("listener")), listener_sessions_dir());
        const QString archived =
            m.deleted_session_path_for(QStringLiteral("a/b"), QString(), QStringLiteral(".session"));
        QCOMPARE(QFileInfo(archived).absolutePath(),
                 QDir(deleted_sessions_dir(QStringLiteral("workbench"))).absolutePath());
        QVERIFY2(QRegularExpression(QStringLiteral("^a__b_\\d{8}_\\d{6}\\.session$"))
                     .match(QFileInfo(archived).fileName())
                     .hasMatch(),
                 qPrintable(archived));
    }

    void invalid_session_names_are_refused_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << QStringLiteral("+8613812345678") << true;
        QTest::newRow("sub-folder") << QStringLiteral("team1/alice") << true;
        QTest::newRow("parent") << QStringLiteral("../escape") << false;
        QTest::newRow("inner parent") << QStringLiteral("a/../../b") << false;
        QTest::newRow("absolute") << QStringLiteral("/etc/x") << false;
        QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
        QTest::newRow("drive") << QStringLiteral("C:x") << false;
        QTest::newRow("empty segment") << QStringLiteral("a//b") << false;
    }
    void invalid_session_names_are_refused() {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(SessionManager::is_valid_session_name(name), valid);
    }

    void construction_reconciles_and_listing_is_throttled() {
        SessionFixture f;
        SessionFixture::bare_session(QStringLiteral("+861001"));
        SessionFixture::bare_session(QStringLiteral("a/b"));
        // Journals and companions are never sessions.
        SessionFixture::write_file(QDir(sessions_dir()).filePath(QStringLiteral("+861001.session-journal")));
        SessionFixture::write_file(QDir(sessions_dir()).filePath(QStringLiteral("lonely.json")));
        SessionFixture::bare_session(QStringLiteral("watcher"), QStringLiteral("listener"));

        double now = 1000.0;
        SessionManager &m = f.start();
        m.set_wall_clock_for_tests([&now] { return now; });
        // The construction ran before the clock was swapped: reconcile once on the test clock.
        m.sync_known_sessions(true);
        QCOMPARE(names_of(m.list_all_accounts()),
                 (QStringList{QStringLiteral("+861001@workbench"), QStringLiteral("a/b@workbench"),
                              QStringLiteral("watcher@listener")}));
        const AccountRecord bare = *f.storage.get_session_account(QStringLiteral("a/b"));
        QVERIFY(bare.phone.isEmpty() && bare.user_id.isEmpty() && bare.username.isEmpty());
        QVERIFY(bare.is_active);

        SessionFixture::bare_session(QStringLiteral("late"));
        now += 14.0;
        QVERIFY(!names_of(m.list_accounts(QStringLiteral("workbench")))
                     .contains(QStringLiteral("late@workbench")));
        now += 1.0;
        QVERIFY(names_of(m.list_accounts(QStringLiteral("workbench")))
                    .contains(QStringLiteral("late@workbench")));
    }

    // A session file dropped in while the program runs becomes an account without anyone listing,
    // and taking it out forgets it; both are told on accounts_changed. A session store's journal
    // coming and going is no change of accounts.
    void session_files_dropped_in_or_taken_out_are_told_at_once() {
        SessionFixture f;
        SessionManager &m = f.start();
        QSignalSpy changed(&m, &SessionManager::accounts_changed);
        SessionFixture::bare_session(QStringLiteral("team/dropped"));
        QVERIFY(changed.wait(5000));
        QVERIFY(f.storage.get_session_account(QStringLiteral("team/dropped")).has_value());
        changed.clear();

        const QString journal = QDir(sessions_dir()).filePath(QStringLiteral("team/dropped.session-journal"));
        SessionFixture::write_file(journal);
        QVERIFY(QFile::remove(journal));
        QVERIFY(!changed.wait(2 * SessionFolderWatcher::SETTLE_MS + 500));

        QVERIFY(QFile::remove(QDir(sessions_dir()).filePath(QStringLiteral("team/dropped.session"))));
        QVERIFY(changed.wait(5000));
        QVERIFY(!f.storage.get_session_account(QStringLiteral("team/dropped")).has_value());
    }

    void deleted_file_forgets_the_account() {
        SessionFixture f;
        SessionFixture::bare_session(QStringLiteral("gone"));
        SessionFixture::bare_session(QStringLiteral("stays"));
        SessionManager &m = f.start();
        f.storage.set_account_runtime_flag(QStringLiteral("gone"), QStringLiteral("invalid"),
                                           QStringLiteral("失效"));
        f.storage.set_account_runtime_flag(QStringLiteral("stays"), QStringLiteral("invalid"),
                                           QStringLiteral("失效"));
        m._set_cached_state(QStringLiteral("gone"), {{QStringLiteral("status"), QStringLiteral("normal")}});
        m._set_cached_state(QStringLiteral("stays"), {{QStringLiteral("status"), QStringLiteral("normal")}});

        QVERIFY(QFile::remove(QDir(sessions_dir()).filePath(QStringLiteral("gone.session"))));
        LogCapture logs;
        m.sync_known_sessions(true);

        QVERIFY(!f.storage.get_session_account(QStringLiteral("gone")).has_value());
        QVERIFY(!f.storage.get_account_runtime_flag(QStringLiteral("gone")).has_value());
        QVERIFY(!m._get_cached_state(QStringLiteral("gone")).has_value());
        const auto deleted = logs.matching(QStringLiteral("account"), QStringLiteral("账号已删除"));
        QCOMPARE(deleted.size(), 1);
        QCOMPARE(deleted.first().message, QStringLiteral("账号已删除 gone"));
        // The other account keeps everything.
        QVERIFY(f.storage.get_session_account(QStringLiteral("stays")).has_value());
        QVERIFY(f.storage.get_account_runtime_flag(QStringLiteral("stays")).has_value());
        QVERIFY(m._get_cached_state(QStringLiteral("stays")).has_value());
    }

    void same_name_in_both_folders_is_a_listener() {
        SessionFixture f;
        SessionFixture::bare_session(QStringLiteral("twin"));
        SessionFixture::bare_session(QStringLiteral("twin"), QStringLiteral("listener"));
        SessionManager &m = f.start();
        QCOMPARE(f.storage.get_session_account(QStringLiteral("twin"))->account_type,
                 QStringLiteral("listener"));

        // Later passes keep it a listener and do not wipe what the record learned meanwhile.
        AccountRecord learned = *f.storage.get_session_account(QStringLiteral("twin"));
        learned.username = QStringLiteral("twin_user");
        learned.proxy_id = QStringLiteral("p1");
        f.storage.upsert_session_account(learned);
        for (int pass = 0; pass < 2; ++pass) {
            m.sync_known_sessions(true);
            const AccountRecord record = *f.storage.get_session_account(QStringLiteral("twin"));
            QCOMPARE(record.account_type, QStringLiteral("listener"));
            QCOMPARE(record.username, QStringLiteral("twin_user"));
            QCOMPARE(record.proxy_id, QStringLiteral("p1"));
        }
        QCOMPARE(m.list_all_accounts().size(), 1);
    }

    // Whatever reconciliation lists, removal and export accept: a file whose name they would refuse
    // never becomes an account, and a record an earlier version made for one is dropped.
    void listed_names_are_the_ones_removal_accepts_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("listed");
        QTest::newRow("sub-folder") << QStringLiteral("team1/alice") << true;
        QTest::newRow("blank inside") << QStringLiteral("team one/al ice") << true;
        QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
        QTest::newRow("colon") << QStringLiteral("a:b") << false;
        QTest::newRow("leading blank") << QStringLiteral(" lead") << false;
        QTest::newRow("control character") << QStringLiteral("a\u0001b") << false;
    }
    void listed_names_are_the_ones_removal_accepts() {
        QFETCH(QString, name);
        QFETCH(bool, listed);
        SessionFixture f;
        SessionFixture::bare_session(name);
        AccountRecord earlier;
        earlier.session_name = name;
        earlier.account_type = QStringLiteral("workbench");
        earlier.is_active = true;
        f.storage.upsert_session_account(earlier);
        LogCapture logs;
        SessionManager &m = f.start();
        m.sync_known_sessions(true);

        QCOMPARE(names_of(m.list_all_accounts()).contains(name + QStringLiteral("@workbench")), listed);
        const auto refused = logs.matching(QStringLiteral("account"), QStringLiteral("账号名称无效"));
        if (!listed) {
            // Warned about once, not on every pass; the file itself is left alone.
            QCOMPARE(refused.size(), 1);
            QCOMPARE(refused.first().level, QStringLiteral("WARNING"));
            QVERIFY(QFileInfo::exists(QDir(sessions_dir()).filePath(name + QStringLiteral(".session"))));
            return;
        }
        QVERIFY(refused.isEmpty());
        await_task(m.remove_account(name));
        QVERIFY(!f.storage.get_session_account(name).has_value());
        QCOMPARE(QDir(deleted_sessions_dir(QStringLiteral("workbench"))).entryList(QDir::Files).size(), 1);

        SessionFixture::bare_session(name);
        m.sync_known_sessions(true);
        const ExportResult exported = await_task(m.export_accounts({name}, f.root.file(QStringLiteral("out"))));
        QCOMPARE(exported.moved, QStringList{name});
    }

    void listener_sessions_are_a_trimmed_set() {
        SessionFixture f;
        SessionManager &m = f.start();
        m.set_listener_session_active(QStringLiteral(" watcher "));
        m.set_listener_session_active(QString());
        QVERIFY(m.is_listener_session_active(QStringLiteral("watcher")));
        QVERIFY(m.is_listener_session_active(QStringLiteral("watcher  ")));
        QVERIFY(!m.is_listener_session_active(QString()));
        m.set_listener_session_active(QStringLiteral("watcher"), false);
        QVERIFY(!m.is_listener_session_active(QStringLiteral("watcher")));
    }
};

QTEST_GUILESS_MAIN(TestSessionRegistry)
#include "test_session_registry.moc"
