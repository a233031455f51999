/*
 * Runs the update from the served package to the installed program and checks what each step
 * writes, refuses and leaves behind. StagingRig serves a zip from a loopback server and stages it
 * in a temporary folder, which yields the path of an install script; the tests read that script as
 * text or, in its POSIX form, run it on a made-up program folder. Failures come back as text
 * through failure_of, mostly with a check that no staging folder is left. The remaining tests look
 * at script quoting, protected names and the renaming of the client without a download. The
 * updater reads shared settings, so a changed copy must be installed before staging.
 */
#include "core/app_error.h"
#include "support/child_process.h"
#include "support/coro_harness.h"
#include "support/http_test_server.h"
#include "support/temp_root.h"
#include "update_fixture.h"
#include "updater/private_staging_dir.h"
#include "updater/update_launch.h"
#include "updater/update_scripts.h"
#include "updater/update_staging.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace update_fixture;
using namespace std::chrono_literals;
using test_support::HttpTestServer;

namespace {

// The program name for V1.2.5, the version StagingRig::serve offers. The dot in the middle is not
// ASCII, so the name also tests the encoding in the zip and the script.
const QString NEW_EXE = QStringLiteral("Qelvora · Tessaline V1.2.5.exe");

// Lists files by path relative to the folder, hidden ones included, and sorts them because the
// iterator promises no order. Folders are not listed, so an empty one has to be checked
// separately. A missing folder gives an empty list.
QStringList files_under(const QString &path) {
    QStringList files;
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(path).relativeFilePath(it.next());
    files.sort();
    return files;
}

// Creates the parent folders as needed and replaces a file that is already there. The execute
// permission is added after the data has been written.
void write_file(const QString &path, const QByteArray &data, bool executable = false) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}

QByteArray read_file(const QString &path) {
    QFile file(path);
    // A file that cannot be opened reads as a marker text, so a comparison can tell it from an
    // empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A staging run against a loopback server, in a temporary folder of its own.
struct StagingRig {
    // Members are destroyed in reverse order, so the folder, declared first, outlives the server
    // and the settings scope that use it.
    QTemporaryDir temp;
    HttpTestServer server;
    UpdateSettings settings;
    // Held by pointer because the scope can be made only after the constructor body has filled in
    // the settings.
    std::unique_ptr<SettingsScope> scope;
    // Every percentage reported by stage(), in the order of arrival. It is not cleared between
    // runs, so a test that checks the sequence should stage once.
    QList<int> percents;

    explicit StagingRig(UpdateScriptKind kind = UpdateScriptKind::PowerShell) {
        settings = build_update_settings();
        // An unpackaged run is refused before any download, so the tests need this set to reach
        // the staging code at all.
        settings.packaged = true;
        settings.temp_dir = temp.filePath("tmp");
        settings.program_dir = temp.filePath("program");
        settings.executable_path = temp.filePath("program/Qelvora · Tessaline V1.2.4.exe");
        // A made-up id that is easy to find again: it appears in the script as the process to wait
        // for and at the start of the staging folder name.
        settings.process_id = 4242;
        settings.script_kind = kind;
        QDir().mkpath(settings.temp_dir);
        QDir().mkpath(settings.program_dir);
        scope = std::make_unique<SettingsScope>(settings);
    }

    // Publishes the bytes and returns an UpdateInfo that matches them, with the true size and,
    // unless another is passed, the true checksum. Each call replaces the route, so a test that
    // wants a special route must set it after this call.
    UpdateInfo serve(const QByteArray &zip_bytes, const QString &sha = {}) {
        HttpTestServer::Route route;
        route.body = zip_bytes;
        server.set_route("/client.zip", route);
        UpdateInfo info;
        info.version = "V1.2.5";
        info.version_code = 1002005;
        info.download_url = server.url("/client.zip").toString();
        info.sha256 = sha.isEmpty() ? sha256_hex(zip_bytes) : sha;
        info.size = zip_bytes.size();
        return info;
    }

    // Uses one file name for every package and deletes the earlier file first. The returned bytes
    // are a copy, so they stay valid when the next package is made.
    QByteArray zip(const QList<ZipEntry> &entries) {
        const QString path = temp.filePath("made.zip");
        QFile::remove(path);
        write_zip(path, entries);
        return read_file(path);
    }

    // Returns the path of the written script, or lets the AppError through for failure_of to
    // catch. The callback keeps only the percentage and ignores the text.
    QString stage(const UpdateInfo &info, std::function<bool()> cancelled = {}) {
        return download_and_stage_update(
            info, [this](int percent, const QString &) { percents << percent; }, std::move(cancelled));
    }

    // Where every staging run makes its own folder.
    QString staging_parent() const { return QDir(settings.temp_dir).filePath(PRODUCT_ID + "_updates"); }
    // What is left there: nothing after a failure.
    QStringList staged_runs() const {
        return QDir(staging_parent()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

// Gives "ok" or the text of the AppError, so that a table can expect either. Other exception types
// are not caught and are not mistaken for an expected refusal.
QString failure_of(const std::function<void()> &work) {
    try {
        work();
        return QStringLiteral("ok");
    } catch (const AppError &error) {
        return error.text();
    }
}

// The value of `$name = '...'` read as PowerShell reads a single-quoted string: it ends at any of
// ' ‘ ’ ‚ ‛ not doubled by a second one.
QString powershell_assigned(const QString &script, const QString &name) {
    // Failures are returned as texts in angle brackets, which match no expected value and show the
    // reason in the output of the comparison.
    const QString prefix = QStringLiteral("$%1 = ").arg(name);
    // The search includes the line break before the name, so only an assignment at the start of a
    // line is found, not the same text inside another statement. The break is also why the value
    // starts one further on.
    const qsizetype start = script.indexOf(QLatin1Char('\n') + prefix);
    if (start < 0)
        return QStringLiteral("<absent>");
    qsizetype i = start + 1 + prefix.size();
    const auto is_quote = [](QChar ch) {
        return ch == u'\'' || ch == u'\u2018' || ch == u'\u2019' || ch == u'\u201A' || ch == u'\u201B';
    };
    if (!is_quote(script.at(i)))
        return QStringLiteral("<not quoted>");
    ++i;
    QString value;
    for (; i < script.size(); ++i) {
        const QChar ch = script.at(i);
        if (is_quote(ch)) {
            if (i + 1 < script.size() && is_quote(script.at(i + 1))) {
                // Two quotes in a row stand for one character: 'it''s' gives it's. The increment
                // steps over the first, takes the second, and leaves the loop to go on behind the
                // pair.
                value += script.at(++i);
                continue;
            }
            // What follows the closing quote must be the end of the statement.
            return script.at(i + 1) == u'\n' ? value : QStringLiteral("<broken after: %1>").arg(value);
        }
        value += ch;
    }
    // The text ended before a closing quote was found, so the string would swallow the rest of the
    // script.
    return QStringLiteral("<unterminated>");
}

}  // namespace

// Each private slot is a test, and a slot ending in _data supplies the rows for the one it is
// named after. Those that need a server or settings make their own StagingRig, so nothing on disk
// passes from one test to the next.
class TestUpdateStaging : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A package whose program folder lies one level down, with a helper .exe that sorts first.
    void stages_a_package_and_writes_the_script() {
        StagingRig rig;
        // The record of an earlier install. old_helper.exe is not in the new package and must
        // still be listed for removal, while the path that climbs upwards must not get into the
        // list.
        write_file(rig.settings.program_dir + "/" + INSTALL_RECORD_NAME, "[\"old_helper.exe\", \"_internal\", \"../../etc\"]");
        const QByteArray zip = rig.zip({
            {"Qelvora · Tessaline V1.2.5/", {}},
            {"Qelvora · Tessaline V1.2.5/_internal/base.dll", "dll"},
            {"Qelvora · Tessaline V1.2.5/A_crash_reporter.exe", "helper"},
            {"Qelvora · Tessaline V1.2.5/" + NEW_EXE, "program"},
            {"Qelvora · Tessaline V1.2.5/config.json", "{\"from\":\"package\"}"},
            {"Qelvora · Tessaline V1.2.5/data/seed.txt", "package data"},
        });
        const QString script_path = rig.stage(rig.serve(zip));
        QCOMPARE(QFileInfo(script_path).fileName(), QStringLiteral("apply_update.ps1"));
        // Progress begins at 5, passes the marks of the later stages and ends at 100. The sort
        // check allows a repeated value but no step back.
        QCOMPARE(rig.percents.first(), 5);
        for (int expected : {70, 82, 92})
            QVERIFY2(rig.percents.contains(expected), qPrintable(QString::number(expected)));
        QCOMPARE(rig.percents.last(), 100);
        QVERIFY(std::is_sorted(rig.percents.begin(), rig.percents.end()));

        const QByteArray bytes = read_file(script_path);
        // Windows PowerShell reads a script without a byte-order mark in the local code page,
        // which would garble the names. The mark is three bytes long, hence mid(3) below.
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
        const QString script = QString::fromUtf8(bytes.mid(3));
        // The program is picked by its name. The helper comes first in the sort order, so taking
        // the first .exe would choose the wrong file.
        QCOMPARE(powershell_assigned(script, "PackageExe"), NEW_EXE);
        QCOMPARE(powershell_assigned(script, "PackageFolderName"), QStringLiteral("Qelvora · Tessaline V1.2.5"));
        QCOMPARE(powershell_assigned(script, "RunningExe"), QStringLiteral("Qelvora · Tessaline V1.2.4.exe"));
        QVERIFY(script.contains("$OldPid = 4242\n"));
        QVERIFY(script.contains(
            "$PreservedNames = @('cache', 'config.json', 'data', 'deleted_sessions', 'listener_sessions', 'logs', "
            "'sessions', 'workspace_cache')\n"));
        // What this package brings, what the last update installed, and the old program: nothing else.
        QVERIFY2(script.contains("$ReplacedNames = @('A_crash_reporter.exe', 'Qelvora · Tessaline V1.2.4.exe', '" + NEW_EXE +
                                 "', '_internal', 'old_helper.exe')\n"),
                 qPrintable(script.section('\n', 9, 12)));
        // The new record names what the package installs at the top level, so the next update can
        // remove it. config.json and data are in the package too but are preserved names, so they
        // are left out and a later update does not delete them.
        QCOMPARE(powershell_assigned(script, "InstallRecord"), "[\"A_crash_reporter.exe\",\"" + NEW_EXE + "\",\"_internal\"]");
    }

    // Each row has one reason to be refused. Apart from the first, the checksums match, so those
    // packages are downloaded and unpacked before the refusal, and the folder made for them has to
    // be cleared away.
    void refused_packages_data() {
        QTest::addColumn<QList<ZipEntry>>("entries");
        QTest::addColumn<bool>("wrong_sha");
        QTest::addColumn<QString>("expected");
        const QList<ZipEntry> good = {{"_internal/base.dll", "dll"}, {NEW_EXE, "program"}};
        // The archive itself is in order, so only the checksum given with it can cause the
        // refusal.
        QTest::newRow("checksum mismatch") << good << true << UPDATE_SHA_MISMATCH_TEXT;
        QTest::newRow("no _internal") << QList<ZipEntry>{{NEW_EXE, "program"}} << false << UPDATE_NO_SOURCE_TEXT;
        QTest::newRow("only a helper program")
            << QList<ZipEntry>{{"_internal/x", "x"}, {"helper.exe", "h"}} << false << UPDATE_NO_PROGRAM_TEXT;
        // Both names look like the client, but neither is that of V1.2.5. Without a clear match
        // the update stops instead of guessing.
        QTest::newRow("two candidate programs, neither the new version")
            << QList<ZipEntry>{{"_internal/x", "x"}, {"Qelvora · Tessaline V1.2.3.exe", "a"},
                               {"telegramTessaline.exe", "b"}}
            << false << UPDATE_NO_PROGRAM_TEXT;
    }
    void refused_packages() {
        QFETCH(QList<ZipEntry>, entries);
        QFETCH(bool, wrong_sha);
        QFETCH(QString, expected);
        StagingRig rig;
        // Sixty-four zeros have the length of a SHA-256 in hex, so the value is refused for not
        // matching, not for its form.
        const UpdateInfo info = rig.serve(rig.zip(entries), wrong_sha ? QString(64, QLatin1Char('0')) : QString());
        QCOMPARE(failure_of([&] { rig.stage(info); }), expected);
        QCOMPARE(rig.staged_runs(), QStringList());
    }

    // A member that climbs out, or whose name is not the name written and recorded, stops the whole
    // extraction before anything is written.
    void unsafe_members_write_nothing_data() {
        QTest::addColumn<QString>("member");
        QTest::newRow("parent step") << "../escaped.txt";
        // One step down and two up ends one level above the target, so looking only at the start
        // of the name is not enough.
        QTest::newRow("parent steps inside") << "sub/../../escaped.txt";
        // Windows treats a backslash as a separator, so this is the same climb as the first row
        // and must be refused on every platform.
        QTest::newRow("backslash parent step") << "..\\escaped.txt";
        QTest::newRow("absolute") << "/tmp/escaped.txt";
        QTest::newRow("drive") << "C:/escaped.txt";
        // A list of names one per line would read this as "new" and "line.txt".
        QTest::newRow("newline in the name") << "new\nline.txt";
        QTest::newRow("carriage return deeper down") << "_internal/a\rb.dll";
        QTest::newRow("other control character") << "tab\tname";
        QTest::newRow("delete character") << QStringLiteral("x\x7f");
        QTest::newRow("C1 control") << QStringLiteral("_internal/\u0085x");
        QTest::newRow("leading blank") << " config.json";
        QTest::newRow("trailing blank") << "config.json ";
        // The blank is at the end of a folder name, not of the whole path, and is not an ASCII
        // one. Each part of the path has to be checked, with Unicode blanks included.
        QTest::newRow("trailing ideographic space") << QStringLiteral("data\u3000/seed.txt");
        // Windows drops a trailing dot: this would be written as config.json.
        QTest::newRow("trailing dot") << "config.json.";
    }
    void unsafe_members_write_nothing() {
        QFETCH(QString, member);
        QTemporaryDir temp;
        const QString zip_path = temp.filePath("slip.zip");
        // The bad member comes last: the good ones before it must not have been written either.
        write_zip(zip_path, {{"_internal/base.dll", "dll"}, {NEW_EXE, "program"}, {member, "escaped"}});
        // The target lies one level below the folder that is listed, so a file that climbed one
        // step, to root/escaped.txt, would show up in the list. The check after it covers a climb
        // of two steps.
        const QString extract = temp.filePath("root/extract");
        QDir().mkpath(extract);
        QCOMPARE(failure_of([&] { _safe_extract(zip_path, extract); }), UPDATE_ZIP_SLIP_TEXT);
        QCOMPARE(files_under(temp.filePath("root")), QStringList());
        QVERIFY(!QFile::exists(temp.filePath("escaped.txt")));
    }

    // The download is bounded by the signed size: a manifest without one would let the answer grow
    // without end, and an answer above it is cut off.
    void the_download_is_bounded_by_the_signed_size_data() {
        // The checksum is correct in every row, so the outcome depends only on the size in the
        // manifest and on how the server announces its answer. The last column says whether the
        // server may be contacted at all.
        QTest::addColumn<qint64>("size_change");  // added to the real size; 0 = exact
        QTest::addColumn<bool>("size_given");
        QTest::addColumn<bool>("send_length");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("requested");
        QTest::newRow("exact, with length") << qint64(0) << true << true << "ok" << true;
        QTest::newRow("exact, no length") << qint64(0) << true << false << "ok" << true;
        QTest::newRow("no size") << qint64(0) << false << false << MANIFEST_BAD_SIZE_TEXT << false;
        // The ceiling is added to the real size, so the sum is above it whatever the size of the
        // zip. Like a missing size, it must be refused without a request.
        QTest::newRow("above the ceiling") << MAX_UPDATE_PACKAGE_BYTES << true << false << MANIFEST_BAD_SIZE_TEXT << false;
        // The manifest gives one byte less than the server sends. With no length announced, the
        // excess shows only while the data is being read; the next row announces it up front. Both
        // end with the checksum text.
        QTest::newRow("longer answer, no length") << qint64(-1) << true << false << UPDATE_SHA_MISMATCH_TEXT << true;
        QTest::newRow("longer length announced") << qint64(-1) << true << true << UPDATE_SHA_MISMATCH_TEXT << true;
    }
    void the_download_is_bounded_by_the_signed_size() {
        QFETCH(qint64, size_change);
        QFETCH(bool, size_given);
        QFETCH(bool, send_length);
        QFETCH(QString, expected);
        QFETCH(bool, requested);
        StagingRig rig;
        // Larger than one chunk, so a cut-off happens mid-way.
        QByteArray padding(3 * 524288, '\0');
        // Fills the block with a pattern instead of one repeated byte: the values run 0, 138, 25
        // and so on, and start over after 251 bytes.
        for (qsizetype i = 0; i < padding.size(); ++i)
            padding[i] = char((i * 7919) % 251);
        const QByteArray zip = rig.zip({{"_internal/base.dll", padding}, {NEW_EXE, "program"}});
        // serve() sets a plain route first. The one built below replaces it, because only that one
        // carries the choice about sending the length.
        UpdateInfo info = rig.serve(zip);
        HttpTestServer::Route route;
        route.body = zip;
        route.send_length = send_length;
        rig.server.set_route("/client.zip", route);
        info.size = size_given ? zip.size() + size_change : 0;
        QCOMPARE(failure_of([&] { rig.stage(info); }), expected);
        // Comparing with the expected flag in both directions proves that a bad size is refused
        // before the network is used, and also that the other rows really went through a download.
        QCOMPARE(rig.server.requests("/client.zip") > 0, requested);
        if (expected != "ok")
            QCOMPARE(rig.staged_runs(), QStringList());
    }

    // Each run stages in a fresh folder only this user can enter; a link planted where the shared
    // folder goes, or that folder owned by another user, stops the update before anything is written.
    void staging_is_private() {
        StagingRig rig;
        const QByteArray zip = rig.zip({{"_internal/base.dll", "dll"}, {NEW_EXE, "program"}});
        const QString attacker = rig.temp.filePath("attacker");
        QDir().mkpath(attacker);
        // The folder the old fixed name pointed at is simply not used.
        QDir().mkpath(rig.staging_parent());
        // The link has the bare process id as its name. Staging must pick another name, so nothing
        // may arrive in the folder the link points to.
        QVERIFY(QFile::link(attacker, QDir(rig.staging_parent()).filePath("4242")));
        // Opens the shared folder to everybody. Staging is expected to narrow it to the owner
        // again, which is checked below.
        QFile::setPermissions(rig.staging_parent(), QFileDevice::Permissions(0x7777));

        const QString script = rig.stage(rig.serve(zip));
        const QFileInfo root(QFileInfo(script).absolutePath());
        QCOMPARE(root.absolutePath(), QFileInfo(rig.staging_parent()).absoluteFilePath());
        // The folder name is the process id followed by a dash and a further part, so knowing the
        // id is not enough to predict it.
        QVERIFY2(root.fileName().startsWith("4242-") && root.fileName() != "4242", qPrintable(root.fileName()));
        QVERIFY(!root.isSymLink());
        const auto owner_only = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
        // Qt reports what the current user may do in separate User bits next to the Owner bits.
        // They are masked out so that the comparison fails only when the group or others have
        // rights, or the owner lacks some.
        QCOMPARE(root.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
                 owner_only);
        QCOMPARE(QFileInfo(rig.staging_parent()).permissions() &
                     ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
                 owner_only);
        QCOMPARE(QDir(attacker).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

        // A second run does not reuse the first one's folder.
        const QString second = rig.stage(rig.serve(zip));
        QVERIFY(QFileInfo(second).absolutePath() != QFileInfo(script).absolutePath());

        // The shared folder replaced by a link to the attacker's folder.
        QVERIFY(QDir(rig.staging_parent()).removeRecursively());
        // This time the shared folder itself is the link. Staging must refuse it rather than
        // follow it, and the target must stay empty.
        QVERIFY(QFile::link(attacker, rig.staging_parent()));
        QCOMPARE(failure_of([&] { rig.stage(rig.serve(zip)); }), UPDATE_UNSAFE_STAGING_TEXT);
        QCOMPARE(QDir(attacker).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

        // The shared folder made and owned by another user.
        if (::geteuid() != 0)
            QSKIP("changing a folder's owner needs root");
        // Removes the link, not the folder behind it, so that a real folder can take its place.
        // This part runs only as root, since changing the owner is not open to other users.
        QVERIFY(QFile::remove(rig.staging_parent()));
        QVERIFY(QDir().mkpath(rig.staging_parent()));
        QCOMPARE(::chown(QFile::encodeName(rig.staging_parent()).constData(), 65534, 65534), 0);
        QCOMPARE(failure_of([&] { rig.stage(rig.serve(zip)); }), UPDATE_UNSAFE_STAGING_TEXT);
        // The refusal must come before a run folder is made, so the folder with the foreign owner
        // is still empty.
        QCOMPARE(QDir(rig.staging_parent()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // The record of installed names is read back exactly: a name that is not plain is skipped whole,
    // never cut into names of the operator's files.
    void the_install_record_keeps_names_whole() {
        QTemporaryDir temp;
        // Of the eight entries only old_helper is usable. The others hold a line break, a leading
        // blank, a trailing dot, a parent step or a separator, are not text, or match the
        // preserved config.json when case is ignored.
        write_file(temp.filePath(INSTALL_RECORD_NAME),
                   "[\"new\\nline.txt\", \" spaced\", \"trailing.\", \"../up\", \"a/b\", 5, \"old_helper\", \"CONFIG.JSON\"]");
        // The other two arguments are empty, so the result comes from the record alone.
        QCOMPARE(replaced_program_names(temp.path(), {}, {}), QStringList{"old_helper"});
        // Text that is not JSON gives no names. Reading it line by line would yield line.txt, a
        // file the updater never installed.
        write_file(temp.filePath(INSTALL_RECORD_NAME), "new\nline.txt\n");  // not a record at all
        QCOMPARE(replaced_program_names(temp.path(), {}, {}), QStringList());
    }

    // The refusal must come before any request, so the served bytes need not be an archive. The
    // changed copy is installed over the settings the rig set up.
    void a_source_run_does_not_stage() {
        StagingRig rig;
        UpdateSettings source = rig.settings;
        source.packaged = false;
        set_update_settings(source);
        HttpTestServer::Route route;
        QCOMPARE(failure_of([&] { rig.stage(rig.serve("zip")); }), UPDATE_SOURCE_RUN_TEXT);
        QCOMPARE(rig.server.total_requests(), 0);
    }

    void cancelling_stops_the_download() {
        StagingRig rig;
        HttpTestServer::Route route;
        route.body = QByteArray(3 * 524288, 'x');
        route.stall_after = 1000;  // a slow server: the rest never comes
        rig.server.set_route("/client.zip", route);
        UpdateInfo info;
        info.version = "V1.2.5";
        info.download_url = rig.server.url("/client.zip").toString();
        info.sha256 = sha256_hex(route.body);
        info.size = route.body.size();
        std::atomic<int> asked{0};
        // The first three questions are answered with no and the fourth with yes. As the server
        // sends nothing more by then, the download has to go on asking while it waits for data;
        // asking only after each chunk would hang.
        const QString text = failure_of([&] { rig.stage(info, [&] { return ++asked > 3; }); });
        QCOMPARE(text, UPDATE_CANCELLED_TEXT);
        QCOMPARE(rig.staged_runs(), QStringList());
    }

    // The POSIX form of the install, run for real: the operator's folders and data survive, only
    // what the package replaces and the last update installed goes, and the new program starts.
    void the_posix_install_replaces_only_the_program() {
        StagingRig rig(UpdateScriptKind::Posix);
        // A folder under a name with both kinds of quote.
        const QString parent = rig.temp.filePath("O’Brien's apps");
        const QString program = parent + "/Qelvora · Tessaline V1.2.4";
        rig.settings.program_dir = program;
        rig.settings.executable_path = program + "/Qelvora · Tessaline V1.2.4";
        test_support::ChildProcess finished_process;
        // The script waits for the old program to end. A process that has already run and been
        // waited for supplies a real id that is no longer in use, so the wait is over at once.
        QVERIFY(finished_process.start("/bin/true"));
        rig.settings.process_id = finished_process.pid();
        QVERIFY(rig.settings.process_id > 1);
        QCOMPARE(finished_process.wait_for_exit(10s), std::optional<int>(0));
        // The rig's constructor has already installed its settings, so the changes to the folder,
        // executable and process id must be handed over again before staging.
        set_update_settings(rig.settings);

        write_file(program + "/Qelvora · Tessaline V1.2.4", "old program", true);
        write_file(program + "/_internal/old.so", "old");
        write_file(program + "/old_helper", "installed by the last update", true);
        // The record marks old_helper as installed by the updater. operator_tool looks much the
        // same on disk but is not recorded, which is the reason it must survive.
        write_file(program + "/" + INSTALL_RECORD_NAME, "[\"_internal\", \"old_helper\", \"Qelvora · Tessaline V1.2.4\"]");
        write_file(program + "/config.json", "{\"mine\":1}");
        write_file(program + "/data/workbench.db", "operator data");
        write_file(program + "/exports/account.session", "operator's export");
        write_file(program + "/operator_tool", "not ours", true);

        // The new program is a small shell script that writes a file next to itself. That file
        // proves it was started, and from the folder under its final name.
        const QByteArray new_program = "#!/bin/sh\necho started > \"$(dirname \"$0\")/started.txt\"\n";
        const QByteArray zip = rig.zip({
            {"Qelvora · Tessaline V1.2.5/_internal/new.so", "new"},
            {"Qelvora · Tessaline V1.2.5/Qelvora · Tessaline V1.2.5", new_program, true},
            {"Qelvora · Tessaline V1.2.5/config.json", "{\"from\":\"package\"}"},
            {"Qelvora · Tessaline V1.2.5/data/seed.txt", "package data"},
            {"Qelvora · Tessaline V1.2.5/sessions/", {}},
        });
        const QString script = rig.stage(rig.serve(zip));
        QCOMPARE(QFileInfo(script).fileName(), QStringLiteral("apply_update.sh"));

        test_support::ChildProcess shell;
        QVERIFY(shell.start("/bin/sh", {script}));
        QCOMPARE(shell.wait_for_exit(20s), std::optional<int>(0));

        // The old folder name carried the old version, so the script renames the folder as well as
        // replacing its contents.
        const QString renamed = parent + "/Qelvora · Tessaline V1.2.5";
        QVERIFY(!QFileInfo::exists(program));
        // The new program runs on its own and may write its file after the script has ended, so
        // the test waits. The listing below comes after this wait because it includes that file.
        QVERIFY(test_support::spin_until([&] { return QFile::exists(renamed + "/started.txt"); }, 5s));
        // The old library, the old program and old_helper are gone. data/seed.txt from the package
        // is missing as well, because data already existed and is left as it was.
        QCOMPARE(files_under(renamed),
                 (QStringList{"Qelvora · Tessaline V1.2.5", "_internal/new.so", "config.json", "data/workbench.db",
                              "exports/account.session", INSTALL_RECORD_NAME, "operator_tool", "started.txt",
                              "workspace_cache/update_apply.log"}));
        // sessions is a preserved name, but the program folder had none, so the empty one from the
        // package is created. It holds no file and so does not show in the list above.
        QVERIFY(QFileInfo(renamed + "/sessions").isDir());
        QCOMPARE(read_file(renamed + "/config.json"), QByteArray("{\"mine\":1}"));
        QCOMPARE(read_file(renamed + "/data/workbench.db"), QByteArray("operator data"));
        // The record now describes the new package, without the preserved names, and no longer
        // mentions old_helper.
        QCOMPARE(read_file(renamed + "/" + INSTALL_RECORD_NAME), QByteArray("[\"Qelvora · Tessaline V1.2.5\",\"_internal\"]"));
        const QByteArray log = read_file(renamed + "/workspace_cache/update_apply.log");
        for (const char *step : {"waiting old process", "removing old program files", "copying new program files",
                                 "renaming app folder to", "starting new process", "started new process pid="})
            QVERIFY2(log.contains(step), step);
        // The unpacked package is no longer needed after copying and must be cleaned up by the
        // script.
        QVERIFY(!QFileInfo::exists(QFileInfo(script).dir().filePath("extract")));
    }

    void launching_the_script_detached() {
#if defined(__SANITIZE_THREAD__)
        QSKIP("the launch forks this multi-threaded process (QProcess), which ThreadSanitizer does not support");
#endif
        QTemporaryDir temp;
        const QString marker = temp.filePath("ran.txt");
        const QString script = temp.filePath("apply_update.sh");
        // The file is written without execute permission, so the launch has to pass it to a shell.
        // The path of the marker is quoted because it becomes part of a command.
        write_file(script, "echo ran > " + posix_quote(marker).toUtf8() + "\n");
        launch_staged_update(script);
        // The launch returns without waiting for the script, so the effect has to be polled for.
        QVERIFY(test_support::spin_until([&] { return QFile::exists(marker); }, 5s));
        // Only the start of the message is compared, as the rest may depend on the path or the
        // system. A script that does not exist must be reported, not ignored.
        QVERIFY(failure_of([&] { launch_staged_update(temp.filePath("missing.sh")); }).startsWith("无法启动更新安装器"));
    }

    // Values put into the PowerShell script stay inside their strings, whatever quotes they hold.
    void powershell_values_keep_their_quotes_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("ascii") << QStringLiteral("C:\\Users\\O'Brien\\Qelvora");
        // PowerShell accepts typographic single quotes as string delimiters too, so doubling only
        // the plain apostrophe would let this path end the string early.
        QTest::newRow("right single quote") << QStringLiteral("C:\\Users\\O’Brien\\Qelvora");
        QTest::newRow("left and low quotes") << QStringLiteral("D:\\‘a‚b‛c’\\x");
        QTest::newRow("doubled and at the end") << QStringLiteral("E:\\it’’s'");
        // If the first quote were not doubled, the string would end there and the rest would run
        // as a command. It must come back as plain text.
        QTest::newRow("injection attempt") << QStringLiteral("C:\\x’; Remove-Item C:\\ -Recurse; ’");
    }
    void powershell_values_keep_their_quotes() {
        QFETCH(QString, path);
        ApplyScriptValues values;
        values.target_dir = path;
        values.source_dir = path + "\\src";
        // On a POSIX host the backslash is no separator, so fileName() returns the whole path and
        // the quotes reach this value as well.
        values.package_executable = QFileInfo(path).fileName() + ".exe";
        const QString script = build_apply_script(values, UpdateScriptKind::PowerShell);
        QCOMPARE(powershell_assigned(script, "TargetDir"), path);
        QCOMPARE(powershell_assigned(script, "SourceDir"), path + "\\src");
        QCOMPARE(powershell_assigned(script, "PackageExe"), values.package_executable);

        // The renaming script is made by a different builder, so its quoting is checked separately
        // with the same paths.
        ClientNameSyncValues sync;
        sync.target_dir = path;
        sync.parent_dir = path;
        sync.current_executable = path;
        const QString sync_script = build_client_name_sync_script(sync);
        QCOMPARE(powershell_assigned(sync_script, "TargetDir"), path);
        QCOMPARE(powershell_assigned(sync_script, "CurrentExe"), path);
    }

    // Every cmdlet that takes a path gets it as -LiteralPath, so "[" and "]" in the program folder
    // are not wildcards; processes start from literal paths (Start-Process has no literal form).
    void powershell_paths_are_literal() {
        ApplyScriptValues values;
        // As a wildcard pattern, [1] stands for the single character 1, so the pattern would not
        // match the folder that really has the brackets in its name.
        values.target_dir = "C:\\Apps\\Qelvora [1]";
        values.source_dir = "C:\\Temp\\x";
        values.package_executable = NEW_EXE;
        ClientNameSyncValues sync;
        sync.target_dir = values.target_dir;
        const QStringList path_cmdlets = {"Copy-Item", "Remove-Item", "Test-Path", "Get-ChildItem",
                                          "Rename-Item", "Get-Item", "Move-Item", "Split-Path", "Resolve-Path"};
        for (const QString &text : {build_apply_script(values, UpdateScriptKind::PowerShell),
                                    build_client_name_sync_script(sync)}) {
            // Comment lines may mention a cmdlet in plain words, which the search below would
            // count as a use without its parameter.
            QStringList code;  // without comment lines
            for (const QString &line : text.split('\n'))
                if (!line.trimmed().startsWith('#'))
                    code << line;
            const QString script = code.join('\n');
            QVERIFY(!script.contains("Start-Process"));
            QVERIFY(script.contains("[System.Diagnostics.Process]::Start("));
            int uses = 0;
            for (const QString &cmdlet : path_cmdlets) {
                for (qsizetype at = script.indexOf(cmdlet); at >= 0; at = script.indexOf(cmdlet, at + 1)) {
                    ++uses;
                    // Fourteen characters are the length of the parameter name with one blank on
                    // each side, so it must come directly after the cmdlet.
                    const QString rest = script.mid(at + cmdlet.size(), 14);
                    QVERIFY2(rest == " -LiteralPath ", qPrintable(script.mid(at, 60)));
                }
            }
            // Without a minimum, the loop would also pass if the scripts no longer used these
            // cmdlets or the search found nothing.
            QVERIFY(uses >= 3);
        }
    }

    // A preserved name is judged case-insensitively and by its long form: a member WORKSP~1 or
    // CONFIG~1.JSO, the 8.3 aliases of the operator's folders, is neither removed nor copied over.
    void powershell_expands_short_names_before_protecting() {
        ApplyScriptValues values;
        values.preserved_names = PRESERVED_UPDATE_NAMES;
        const QString script = build_apply_script(values, UpdateScriptKind::PowerShell);
        QVERIFY(script.contains("GetLongPathNameW"));
        // The order matters: the short name is expanded first and compared afterwards. Compared as
        // it stands, CONFIG~1.JSO would not equal config.json.
        QVERIFY(script.contains("return $PreservedNames -icontains (Get-LongName $TargetDir $Name)"));
        // The first thing each loop does with a name is to test it.
        for (const QString &loop : {QStringLiteral("foreach ($name in $ReplacedNames) {\n"),
                                    QStringLiteral("foreach ($entry in Get-ChildItem -LiteralPath $SourceDir -Force) {\n")}) {
            const qsizetype at = script.indexOf(loop);
            QVERIFY2(at >= 0, qPrintable(loop));
            // Takes the first line of the loop body. With the test anywhere later, a removal or
            // copy could come before it and touch a preserved name.
            const QString first = script.mid(at + loop.size()).section('\n', 0, 0).trimmed();
            QVERIFY2(first.startsWith("if (Test-Preserved $") && first.endsWith(") { continue }"), qPrintable(first));
        }
        // Nothing else decides on preserved names without the expansion.
        QCOMPARE(script.count("$PreservedNames -contains"), 0);
    }

    void client_name_sync_decisions_data() {
        // The first two columns are the names as they are, the third says whether a folder with
        // the expected name already exists beside it, and the last two are the decisions. Program
        // and folder are decided separately.
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("expected_folder_exists");
        QTest::addColumn<bool>("rename_executable");
        QTest::addColumn<bool>("rename_folder");
        QTest::newRow("already in line") << "Qelvora · Tessaline V1.2.4.exe" << "Qelvora · Tessaline V1.2.4" << false << false << false;
        // The extension is in upper case and the folder has a two-part version. Both still count
        // as names the updater manages.
        QTest::newRow("older managed names") << "Qelvora · Tessaline V1.2.3.EXE" << "Qelvora · Tessaline V1.2" << false << true << true;
        QTest::newRow("legacy name") << "telegramTessaline.exe" << "telegramTessaline" << false << true << true;
        QTest::newRow("bare product name") << "Qelvora · Tessaline.exe" << "Qelvora · Tessaline" << false << true << true;
        // Renaming the folder would collide with the one already there, so it keeps its name,
        // while the program inside it is still renamed.
        QTest::newRow("expected folder taken") << "Qelvora · Tessaline V1.2.3.exe" << "Qelvora · Tessaline V1.2.3" << true << true << false;
        // Names that do not follow the client's own pattern were chosen by the operator and are
        // left alone.
        QTest::newRow("operator's own names") << "my console.exe" << "Tools" << false << false << false;
        QTest::newRow("five-part version is not managed") << "Qelvora · Tessaline V1.2.3.4.5.exe" << "x" << false << false << false;
    }
    void client_name_sync_decisions() {
        QFETCH(QString, executable);
        QFETCH(QString, folder);
        QFETCH(bool, expected_folder_exists);
        QFETCH(bool, rename_executable);
        QFETCH(bool, rename_folder);
        QTemporaryDir temp;
        const QString target = temp.filePath(folder);
        // Only the folder is created, not the program. The plan has to come from the names and
        // from whether the expected folder exists.
        QDir().mkpath(target);
        if (expected_folder_exists)
            QDir().mkpath(temp.filePath(expected_client_name()));
        const ClientNameSyncPlan plan =
            plan_client_name_sync(target + "/" + executable, target, expected_client_name(), UpdateScriptKind::PowerShell);
        QCOMPARE(plan.rename_executable, rename_executable);
        QCOMPARE(plan.rename_folder, rename_folder);
    }
};

// Runs the slots with a QCoreApplication and no display. The generated moc code is included below
// because the test class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestUpdateStaging)
#include "test_update_staging.moc"
