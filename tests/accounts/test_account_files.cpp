// Removing and exporting accounts: which files move where, under which names, and what happens
// while a file cannot be moved (another program holding it open).

#include "session_fixture.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"

#include <QRegularExpression>
#include <QtTest>

#include <map>
#include <memory>

using namespace test_support;

namespace {

// The program's own move, except that files whose name ends with `held_suffix` refuse to move for
// the first `held_passes` attempts, as a file held open by another process does on Windows. Every
// attempt is counted per source file.
struct HeldFiles {
    // Compared with the end of the source path, so ".session" holds "held.session" but neither
    // "held.json" nor a "-wal" companion.
    QString held_suffix;
    // The number of refused attempts per file; a negative value means the file is never released.
    int held_passes = 0;
    // Shared, because the mover works on copies of these fields: the counts it makes must still be
    // visible through count() afterwards.
    std::shared_ptr<std::map<QString, int>> attempts = std::make_shared<std::map<QString, int>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

    SessionManager::FileMover mover() const {
        // Everything is captured by value, so the mover does not depend on this object's lifetime,
        // and later changes to the suffix or the pass count do not reach it.
        return [suffix = held_suffix, passes = held_passes, attempts = attempts, mutex = mutex](
                   const QString &from, const QString &to, QString *error) {
            int seen = 0;
            {
                std::lock_guard lock(*mutex);
                // The count includes the current attempt, so the first one sees 1. The key is the
                // file name without its folder.
                seen = ++(*attempts)[QFileInfo(from).fileName()];
            }
            // With two held passes, attempts 1 and 2 are refused and attempt 3 moves the file.
            // With -1, each attempt is refused.
            if (from.endsWith(suffix) && (passes < 0 || seen <= passes)) {
                *error = QStringLiteral("另一个程序正在使用此文件，进程无法访问：%1")
                             .arg(QFileInfo(from).fileName());
                return false;
            }
            return SessionManager::move_file(from, to, error);
        };
    }
    int count(const QString &file_name) const {
        std::lock_guard lock(*mutex);
        // find() instead of operator[], so that asking about a file that was never tried gives 0
        // and adds no entry.
        const auto it = attempts->find(file_name);
        return it == attempts->end() ? 0 : it->second;
    }
};

// Sorted by name and without subfolders, so tests can compare the result with a fixed list.
QStringList files_in(const QString &folder) {
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

// The name may contain a folder, as in "team/y". The extension itself serves as the content, which
// is enough for files that are only moved.
void account_files(const QString &name, const QStringList &extensions) {
    for (const QString &extension : extensions)
        SessionFixture::write_file(QDir(sessions_dir()).filePath(name + extension), extension.toUtf8());
}

// Points the home folder elsewhere for the scope.
class ScopedHome {
public:
    // The old value is read in the initialiser list, before the body overwrites the variable.
    explicit ScopedHome(const QString &path) : _previous(qgetenv("HOME")) {
        qputenv("HOME", QFile::encodeName(path));
    }
    // Restores the variable even when a failed check returns from the test early, so later tests
    // see the real home folder.
    ~ScopedHome() { qputenv("HOME", _previous); }

private:
    QByteArray _previous;
};

}  // namespace

// The tests that hold files replace only the mover; the passes, the pauses and the bookkeeping are
// those of the session manager itself.
class TestAccountFiles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void removal_archives_every_file_under_one_stamp() {
        SessionFixture f;
        const qint64 user = f.sim.user(QStringLiteral("Ann"));
        // This makes the live .session file. With the two companions added below, three files have
        // to reach the archive.
        f.signed_in_session(user, QStringLiteral("a/b"));
        // No journal beside a live session file: SQLite would take it for a hot journal and roll it back.
        account_files(QStringLiteral("a/b"), {QStringLiteral(".json"), QStringLiteral(".session-shm")});
        SessionManager &m = f.start();
        SessionFixture::write_file(m.avatar_cache_path(QStringLiteral("a/b")));
        f.storage.set_account_runtime_flag(QStringLiteral("a/b"), QStringLiteral("invalid"),
                                           QStringLiteral("失效"));
        // The account is connected in the pool and cached: removal closes and forgets both.
        ClientPtr client = await_task(m.ensure_workbench_client(QStringLiteral("a/b")));
        m._set_cached_state(QStringLiteral("a/b"), {{QStringLiteral("status"), QStringLiteral("normal")}});

        LogCapture logs;
        // The spaces around the name are trimmed: the files, the record and the log line are all
        // found under "a/b".
        await_task(m.remove_account(QStringLiteral(" a/b ")));

        QVERIFY(!client->is_connected());
        QVERIFY(m.runtime_sessions().isEmpty());
        QVERIFY(m.workbench_session().isEmpty());
        QCOMPARE(f.sim->connection_count(user), 0);
        QVERIFY(files_in(QDir(sessions_dir()).filePath(QStringLiteral("a"))).isEmpty());
        const QStringList archived = files_in(deleted_sessions_dir(QStringLiteral("workbench")));
        QCOMPARE(archived.size(), 3);
        // The archive is flat, so the slash of "a/b" becomes two underscores. The stamp is eight
        // digits, an underscore and six digits.
        const QRegularExpression pattern(
            QStringLiteral("^a__b_(\\d{8}_\\d{6})(\\.json|\\.session|\\.session-shm)$"));
        QSet<QString> stamps;
        for (const QString &file : archived) {
            const auto match = pattern.match(file);
            QVERIFY2(match.hasMatch(), qPrintable(file));
            stamps.insert(match.captured(1));
        }
        // The set keeps distinct stamps only, so a size of 1 means that the three files share one
        // and can still be matched to each other.
        QCOMPARE(stamps.size(), 1);
        QVERIFY(!f.storage.get_session_account(QStringLiteral("a/b")).has_value());
        QVERIFY(!f.storage.get_account_runtime_flag(QStringLiteral("a/b")).has_value());
        QVERIFY(!m._get_cached_state(QStringLiteral("a/b")).has_value());
        QVERIFY(!QFileInfo::exists(m.avatar_cache_path(QStringLiteral("a/b"))));
        QCOMPARE(logs.matching(QStringLiteral("account"), QStringLiteral("账号已删除")).value(0).message,
                 QStringLiteral("账号已删除 a/b"));
    }

    void removal_of_a_held_file_gives_up_after_eight_passes() {
        SessionFixture f;
        account_files(QStringLiteral("held"), {QStringLiteral(".json"), QStringLiteral(".session")});
        SessionManager &m = f.start();
        HeldFiles held{QStringLiteral(".session"), -1};
        m.set_file_mover_for_tests(held.mover());

        // Eight passes have seven pauses between them: 0.18 s × (1 + 2 + … + 7) = 0.18 × 28 = 5.04
        // s. The lower bound of 5000 ms below comes from this.
        QElapsedTimer timer;
        timer.start();
        try {
            await_task(m.remove_account(QStringLiteral("held")), std::chrono::seconds(30));
            QFAIL("removal reported success while the session file could not move");
        } catch (const AppError &error) {
            // The message has to name the file that could not be moved.
            QVERIFY2(error.text().contains(QStringLiteral("held.session")), qPrintable(error.text()));
        }
        // Eight passes over the held file; the companion moved on the first pass and never again.
        QCOMPARE(held.count(QStringLiteral("held.session")), SessionManager::FILE_MOVE_PASSES);
        QCOMPARE(held.count(QStringLiteral("held.json")), 1);
        // The pauses between passes grow: 0.18 s times the pass number.
        QVERIFY(timer.elapsed() >= 5000);
        // A failed removal keeps the record, because the session file is still in place. The
        // companion is not brought back: it stays in the archive, which holds one file.
        QVERIFY(f.storage.get_session_account(QStringLiteral("held")).has_value());
        QCOMPARE(files_in(sessions_dir()), QStringList{QStringLiteral("held.session")});
        QCOMPARE(files_in(deleted_sessions_dir(QStringLiteral("workbench"))).size(), 1);
    }

    void export_keeps_names_and_stamps_only_collisions() {
        SessionFixture f;
        account_files(QStringLiteral("x"), {QStringLiteral(".json"), QStringLiteral(".session")});
        account_files(QStringLiteral("team/y"), {QStringLiteral(".session")});
        SessionManager &m = f.start();
        const QString destination = f.root.file(QStringLiteral("out/deeper"));
        // Occupies one of the target names in advance, so that exactly one of the exported files
        // collides.
        SessionFixture::write_file(QDir(destination).filePath(QStringLiteral("x.session")), "old");

        LogCapture logs;
        const ExportResult result = await_task(m.export_accounts(
            {QStringLiteral("x"), QStringLiteral(" "), QStringLiteral("missing"), QStringLiteral("team/y")},
            destination));

        QCOMPARE(result.destination, destination);
        // The blank name is skipped without a trace: of the four names given, two are moved and
        // one is reported as failed.
        QCOMPARE(result.moved, (QStringList{QStringLiteral("x"), QStringLiteral("team/y")}));
        QCOMPARE(result.failed.size(), 1);
        QCOMPARE(result.failed.first().session_name, QStringLiteral("missing"));
        QCOMPARE(result.failed.first().error, QStringLiteral("未找到 session/json 文件"));

        const QStringList out = files_in(destination);
        // The four are the old x.session, the stamped x file, x.json and y.session. The last has
        // lost its "team/" folder, since the export folder is flat.
        QCOMPARE(out.size(), 4);
        QVERIFY(out.contains(QStringLiteral("x.json")));
        QVERIFY(out.contains(QStringLiteral("y.session")));
        QFile old(QDir(destination).filePath(QStringLiteral("x.session")));
        QVERIFY(old.open(QIODevice::ReadOnly));
        // The file that was there first keeps its name and content; the newcomer takes the stamp.
        QCOMPARE(old.readAll(), QByteArrayLiteral("old"));
        const QRegularExpression stamped(QStringLiteral("^x_\\d{8}_\\d{6}\\.session$"));
        QCOMPARE(out.filter(stamped).size(), 1);

        QVERIFY(!f.storage.get_session_account(QStringLiteral("x")).has_value());
        QVERIFY(!f.storage.get_session_account(QStringLiteral("team/y")).has_value());
        QCOMPARE(m.list_all_accounts().size(), 0);
        QCOMPARE(logs.matching(QStringLiteral("account"), QStringLiteral("账号已导出")).value(0).message,
                 QStringLiteral("账号已导出 x -> %1").arg(destination));
    }

    void export_retries_a_held_file_and_moves_each_file_once() {
        SessionFixture f;
        account_files(QStringLiteral("busy"),
                      {QStringLiteral(".json"), QStringLiteral(".session"), QStringLiteral(".session-wal")});
        account_files(QStringLiteral("stuck"), {QStringLiteral(".session")});
        SessionManager &m = f.start();
        // "busy" is released after two passes; "stuck" never is, and must not stop the others.
        HeldFiles busy{QStringLiteral("busy.session"), 2};
        HeldFiles stuck{QStringLiteral("stuck.session"), -1};
        const auto busy_mover = busy.mover();
        const auto stuck_mover = stuck.mover();
        m.set_file_mover_for_tests(
            [busy_mover, stuck_mover](const QString &from, const QString &to, QString *error) {
                // Routes by the source path, so each account has its own hold rule and its own
                // counts.
                return from.contains(QStringLiteral("stuck")) ? stuck_mover(from, to, error)
                                                              : busy_mover(from, to, error);
            });
        const QString destination = f.root.file(QStringLiteral("export"));

        // The stuck account is named first, so its failure would show if it blocked the one after
        // it.
        const ExportResult result =
            await_task(m.export_accounts({QStringLiteral("stuck"), QStringLiteral("busy")}, destination),
                       std::chrono::seconds(30));

        QCOMPARE(result.moved, QStringList{QStringLiteral("busy")});
        QCOMPARE(result.failed.size(), 1);
        QCOMPARE(result.failed.first().session_name, QStringLiteral("stuck"));
        QVERIFY(!result.failed.first().error.isEmpty());
        // Two refusals and one success. The companions below stay at one attempt, so later passes
        // take up only what is still left.
        QCOMPARE(busy.count(QStringLiteral("busy.session")), 3);
        QCOMPARE(busy.count(QStringLiteral("busy.json")), 1);
        QCOMPARE(busy.count(QStringLiteral("busy.session-wal")), 1);
        QCOMPARE(stuck.count(QStringLiteral("stuck.session")), SessionManager::FILE_MOVE_PASSES);
        QCOMPARE(files_in(destination),
                 (QStringList{QStringLiteral("busy.json"), QStringLiteral("busy.session"),
                              QStringLiteral("busy.session-wal")}));
        // Only a completed export drops the record; the stuck account is still known and can be
        // exported again.
        QVERIFY(f.storage.get_session_account(QStringLiteral("stuck")).has_value());
        QVERIFY(!f.storage.get_session_account(QStringLiteral("busy")).has_value());
    }

    void export_expands_the_home_folder_data() {
        // Trimming and both kinds of slash are covered. An empty expectation stands for the home
        // folder itself.
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("expected");  // under the home folder
        QTest::newRow("slash") << QStringLiteral("~/exports") << QStringLiteral("exports");
        QTest::newRow("backslash, as typed on Windows") << QStringLiteral(" ~\\exports") << QStringLiteral("exports");
        QTest::newRow("home itself") << QStringLiteral("~") << QString();
    }
    void export_expands_the_home_folder() {
        QFETCH(QString, destination);
        QFETCH(QString, expected);
        SessionFixture f;
        const QString home = f.root.file(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        // Declared after the fixture and so destroyed before it: the variable is restored while
        // the temporary folder still exists.
        const ScopedHome scoped_home(home);
        account_files(QStringLiteral("x"), {QStringLiteral(".session")});
        SessionManager &m = f.start();
        const ExportResult result = await_task(m.export_accounts({QStringLiteral("x")}, destination));
        const QString folder = expected.isEmpty() ? home : QDir(home).filePath(expected);
        QCOMPARE(result.destination, folder);
        QCOMPARE(result.moved, QStringList{QStringLiteral("x")});
        QCOMPARE(files_in(folder), QStringList{QStringLiteral("x.session")});
    }

    void removal_without_a_record_looks_in_both_folders() {
        SessionFixture f;
        // Started before the file is written, so that the account is on disk but not in storage.
        SessionManager &m = f.start();
        // A listener file that appeared after the last reconciliation has no record yet.
        SessionFixture::bare_session(QStringLiteral("late"), QStringLiteral("listener"));
        QVERIFY(!f.storage.get_session_account(QStringLiteral("late")).has_value());
        await_task(m.remove_account(QStringLiteral("late")));
        QVERIFY(files_in(listener_sessions_dir()).isEmpty());
        // The archive folder follows the folder in which the file was found, here the listener
        // one, although no record says which kind of account it is.
        QCOMPARE(files_in(deleted_sessions_dir(QStringLiteral("listener"))).size(), 1);
        // An empty name does nothing.
        await_task(m.remove_account(QStringLiteral("  ")));
    }
};

QTEST_GUILESS_MAIN(TestAccountFiles)
#include "test_account_files.moc"
