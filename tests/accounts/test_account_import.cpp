// Account files of other forms dropped into the session folders, or picked in the add-account
// dialog, become accounts that sign in; files that cannot be read are refused with a text naming
// them, and nothing is moved.

#include "session_fixture.h"
#include "support/coro_harness.h"
#include "support/log_capture.h"
#include "support/session_forms.h"
#include "telegram/session/dc_addresses.h"
#include "telegram/sim/sim_world.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QtTest>

using namespace test_support;

namespace {

QStringList names_of(const QList<AccountRecord> &records) {
    QStringList names;
    for (const AccountRecord &record : records)
        names << record.session_name + QLatin1Char('@') + record.account_type;
    return names;
}

// Every file under a folder with the MD5 of its bytes: "nothing moved" compares two of these.
QMap<QString, QByteArray> tree_of(const QString &folder) {
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            files.insert(QDir(folder).relativeFilePath(path),
                         QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5));
    }
    return files;
}

QStringList archived_names(const QString &type = QStringLiteral("workbench")) {
    return QDir(QDir(deleted_sessions_dir(type)).filePath(QStringLiteral("imported")))
        .entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
}

struct SignedIn {
    qint64 user = 0;
    QByteArray key;
};

// A key the simulated world accepts for a fresh user, as a file another tool would carry it.
SignedIn signed_in_key(SessionFixture &f, const QString &name) {
    SignedIn made;
    made.user = f.sim.user(name);
    const QString scratch = f.root.file(QStringLiteral("scratch/") + name);
    f.sim.settings(made.user, scratch);
    {
        tg::SessionStore store(scratch);
        made.key = store.dc().auth_key;
    }
    QFile::remove(scratch + QStringLiteral(".session"));
    return made;
}

QString hex(const QByteArray &key) {
    return QString::fromLatin1(key.toHex());
}

bool write_text(const QString &path, const QByteArray &text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

}  // namespace

class TestAccountImport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        // Forms that keep only the data-centre number reach the simulated data centre.
        tg::set_known_dc_address(tg::sim::SimWorld::DC_ID,
                                 {tg::sim::SimWorld::server_address(), tg::sim::SimWorld::PORT});
    }

    void dropped_forms_become_accounts_that_sign_in_data() {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("dropped");   // relative to the session folder
        QTest::addColumn<QString>("session");   // the account it becomes
        QTest::addColumn<QString>("archived");  // how the original's archive name starts
        QTest::newRow("other client's file")
            << QStringLiteral("other-sqlite") << QStringLiteral("workbench")
            << QStringLiteral("team/bought.session") << QStringLiteral("team/bought")
            << QStringLiteral("team__bought_");
        QTest::newRow("v7 string") << QStringLiteral("v7-string") << QStringLiteral("workbench")
                                   << QStringLiteral("s1.txt") << QStringLiteral("s1")
                                   << QStringLiteral("s1_");
        QTest::newRow("other client's old string")
            << QStringLiteral("old") << QStringLiteral("listener") << QStringLiteral("o1.txt")
            << QStringLiteral("o1") << QStringLiteral("o1_");
        QTest::newRow("other client's string")
            << QStringLiteral("new") << QStringLiteral("workbench") << QStringLiteral("n1.txt")
            << QStringLiteral("n1") << QStringLiteral("n1_");
        QTest::newRow("tdata") << QStringLiteral("tdata") << QStringLiteral("workbench")
                               << QStringLiteral("acc7/tdata") << QStringLiteral("acc7")
                               << QStringLiteral("acc7_");
    }
    void dropped_forms_become_accounts_that_sign_in() {
        SKIP_WITHOUT_PYTHON3();
        QFETCH(QString, form);
        QFETCH(QString, type);
        QFETCH(QString, dropped);
        QFETCH(QString, session);
        QFETCH(QString, archived);
        SessionFixture f;
        const SignedIn account = signed_in_key(f, QStringLiteral("Bought"));
        const QString folder = type == QLatin1String("listener") ? listener_sessions_dir() : sessions_dir();
        const QString path = QDir(folder).filePath(dropped);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QByteArray out;
        const QString user = QString::number(account.user);
        if (form == QLatin1String("other-sqlite")) {
            QVERIFY(session_forms(
                {form, path, QStringLiteral("2"), hex(account.key), user, QStringLiteral("2040")}, &out));
            // A journal the other client left behind goes with its database, not with the new file.
            QVERIFY(write_text(path + QStringLiteral("-journal"), QByteArray()));
        } else if (form == QLatin1String("v7-string")) {
            // Strings carry an IP address: Telegram's own for DC 2, which the process sends to the
            // simulated data centre that stands in for it.
            QVERIFY(session_forms({QStringLiteral("telethon-string-out"), QStringLiteral("2"),
                                   QStringLiteral("149.154.167.51"), QStringLiteral("443"), hex(account.key)},
                                  &out));
            QVERIFY(write_text(path, out + "\n"));
        } else if (form == QLatin1String("tdata")) {
            QVERIFY(session_forms(
                {form, path, QString(), QStringLiteral("2:%1:").arg(user) + hex(account.key)}, &out));
        } else {
            QVERIFY(session_forms({QStringLiteral("other-string"), form, QStringLiteral("2"),
                                   hex(account.key), user, QStringLiteral("2040")},
                                  &out));
            QVERIFY(write_text(path, out));
        }

        LogCapture logs;
        SessionManager &m = f.start();
        QCOMPARE(names_of(m.list_all_accounts()), QStringList{session + QLatin1Char('@') + type});
        QCOMPARE(logs.matching(QStringLiteral("account"), QStringLiteral("账号文件已导入")).size(), 1);
        // The original is kept in the archive, never deleted; only the converted file is left.
        const QStringList kept = archived_names(type);
        QCOMPARE(kept.size(), form == QLatin1String("other-sqlite") ? 2 : 1);
        QVERIFY(!QFileInfo::exists(path + QStringLiteral("-journal")));
        QVERIFY2(kept.first().startsWith(archived), qPrintable(kept.first()));
        if (!dropped.endsWith(QLatin1String(".session")))
            QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("acc7"))));
        {
            tg::SessionStore store(QDir(folder).filePath(session));
            QCOMPARE(store.dc().auth_key, account.key);
            QCOMPARE(store.dc().server_address, tg::sim::SimWorld::server_address());
        }
        if (type == QLatin1String("workbench")) {
            ClientPtr client = await_task(m.ensure_workbench_client(session));
            QVERIFY(client->is_connected());
            QCOMPARE(f.storage.get_session_account(session)->user_id, user);
        }
    }

    void a_tdata_folder_with_several_accounts_gives_one_each() {
        SKIP_WITHOUT_PYTHON3();
        SessionFixture f;
        const SignedIn first = signed_in_key(f, QStringLiteral("First"));
        const SignedIn second = signed_in_key(f, QStringLiteral("Second"));
        QByteArray out;
        QVERIFY(session_forms(
            {QStringLiteral("tdata"), QDir(sessions_dir()).filePath(QStringLiteral("desk/tdata")), QString(),
             QStringLiteral("2:%1:").arg(first.user) + hex(first.key),
             QStringLiteral("2:%1:").arg(second.user) + hex(second.key)},
            &out));
        SessionManager &m = f.start();
        QCOMPARE(names_of(m.list_all_accounts()),
                 (QStringList{QStringLiteral("desk_1@workbench"), QStringLiteral("desk_2@workbench")}));
        await_task(m.ensure_workbench_client(QStringLiteral("desk_2")));
        QCOMPARE(f.storage.get_session_account(QStringLiteral("desk_2"))->user_id,
                 QString::number(second.user));
    }

    void unreadable_files_are_refused_by_name_and_left_alone_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("named");
        QTest::newRow("notes in a .txt") << QStringLiteral("notes") << QStringLiteral("notes.txt");
        QTest::newRow("tdata behind a passcode") << QStringLiteral("passcode") << QStringLiteral("key_datas");
        QTest::newRow("truncated tdata")
            << QStringLiteral("truncated") << QStringLiteral("D877F783D5D3EF8Cs");
        QTest::newRow("huge length field") << QStringLiteral("huge") << QStringLiteral("key_datas");
        QTest::newRow("name taken") << QStringLiteral("taken") << QStringLiteral("dup.txt");
    }
    void unreadable_files_are_refused_by_name_and_left_alone() {
        SKIP_WITHOUT_PYTHON3();
        QFETCH(QString, damage);
        QFETCH(QString, named);
        SessionFixture f;
        const QDir folder(sessions_dir());
        const QString key = hex(QByteArray(256, 'k'));
        QByteArray out;
        if (damage == QLatin1String("notes")) {
            QVERIFY(write_text(folder.filePath(QStringLiteral("notes.txt")), "买号记录：三个号，已付款\n"));
        } else if (damage == QLatin1String("taken")) {
            QVERIFY(session_forms({QStringLiteral("other-string"), QStringLiteral("new"), QStringLiteral("2"),
                                   key, QStringLiteral("5"), QStringLiteral("6")},
                                  &out));
            QVERIFY(write_text(folder.filePath(QStringLiteral("dup.txt")), out));
            SessionFixture::bare_session(QStringLiteral("dup"));
        } else {
            const QString tdata = folder.filePath(QStringLiteral("acc9/tdata"));
            QVERIFY(session_forms({QStringLiteral("tdata"), tdata,
                                   damage == QLatin1String("passcode") ? QStringLiteral("pw") : QString(),
                                   QStringLiteral("2:5:") + key},
                                  &out));
            if (damage == QLatin1String("truncated")) {
                QFile file(QDir(tdata).filePath(QStringLiteral("D877F783D5D3EF8Cs")));
                QVERIFY(file.resize(30));
            } else if (damage == QLatin1String("huge")) {
                QFile file(QDir(tdata).filePath(QStringLiteral("key_datas")));
                QVERIFY(file.open(QIODevice::ReadWrite));
                QByteArray bytes = file.readAll();
                // The salt's length field claims 2 GB; the checksum is made to match, so only the
                // length itself is wrong.
                bytes[8] = char(0x7f);
                const QByteArray data = bytes.mid(8, bytes.size() - 24);
                QByteArray length(4, '\0');
                qToLittleEndian<qint32>(qint32(data.size()), length.data());
                bytes.replace(bytes.size() - 16, 16,
                              QCryptographicHash::hash(data + length + bytes.mid(4, 4) + "TDF$",
                                                       QCryptographicHash::Md5));
                file.seek(0);
                file.write(bytes);
            }
        }
        const QMap<QString, QByteArray> before = tree_of(sessions_dir());

        LogCapture logs;
        SessionManager &m = f.start();
        const QStringList expected =
            damage == QLatin1String("taken") ? QStringList{QStringLiteral("dup@workbench")} : QStringList{};
        QCOMPARE(names_of(m.list_all_accounts()), expected);
        m.sync_known_sessions(true);
        QCOMPARE(tree_of(sessions_dir()), before);
        QVERIFY(archived_names().isEmpty());
        const QList<LogRecord> refused =
            logs.matching(QStringLiteral("account"), QStringLiteral("账号文件无法导入"));
        // Told once, however often the folders are walked.
        QCOMPARE(refused.size(), 1);
        QVERIFY2(refused.first().message.contains(named), qPrintable(refused.first().message));
    }

    void picked_files_are_imported_and_the_original_stays() {
        SKIP_WITHOUT_PYTHON3();
        SessionFixture f;
        const SignedIn account = signed_in_key(f, QStringLiteral("Picked"));
        const QString outside = f.root.file(QStringLiteral("downloads/shop/tdata"));
        QByteArray out;
        QVERIFY(session_forms({QStringLiteral("tdata"), outside, QStringLiteral("本地密码"),
                               QStringLiteral("2:%1:").arg(account.user) + hex(account.key)},
                              &out));
        const QMap<QString, QByteArray> before = tree_of(f.root.file(QStringLiteral("downloads")));
        SessionManager &m = f.start();

        // Without the passcode the dialog learns that it must ask for it.
        ImportOutcome first = await_task(m.import_account_files(outside, QStringLiteral("workbench")));
        QVERIFY(first.imported.isEmpty());
        QCOMPARE(first.failed.size(), 1);
        QVERIFY(first.failed.first().wrong_passcode);
        QVERIFY(first.failed.first().error.contains(QStringLiteral("key_datas")));

        QSignalSpy changed(&m, &SessionManager::accounts_changed);
        ImportOutcome second = await_task(
            m.import_account_files(outside, QStringLiteral("workbench"), QStringLiteral("本地密码")));
        QCOMPARE(second.imported, QStringList{QStringLiteral("shop")});
        // The matrix hears of the picked account without a refresh.
        QVERIFY(!changed.isEmpty() || changed.wait(5000));
        QVERIFY(second.failed.isEmpty());
        QCOMPARE(names_of(m.list_all_accounts()), QStringList{QStringLiteral("shop@workbench")});
        QCOMPARE(tree_of(f.root.file(QStringLiteral("downloads"))), before);

        // A string file with its seller's companion: both arrive; a second pick of it is refused.
        const QString text = f.root.file(QStringLiteral("downloads/+15550001.txt"));
        QVERIFY(session_forms({QStringLiteral("other-string"), QStringLiteral("old"), QStringLiteral("2"),
                               hex(signed_in_key(f, QStringLiteral("Other")).key), QStringLiteral("9")},
                              &out));
        QVERIFY(write_text(text, out));
        QVERIFY(write_text(f.root.file(QStringLiteral("downloads/+15550001.json")),
                           "{\"device\": \"PC 64bit\"}"));
        ImportOutcome third = await_task(m.import_account_files(text, QStringLiteral("listener")));
        QCOMPARE(third.imported, QStringList{QStringLiteral("+15550001")});
        QVERIFY(QFileInfo::exists(QDir(listener_sessions_dir()).filePath(QStringLiteral("+15550001.json"))));
        QVERIFY(QFileInfo::exists(text));
        ImportOutcome again = await_task(m.import_account_files(text, QStringLiteral("listener")));
        QVERIFY(again.imported.isEmpty());
        QVERIFY2(again.failed.value(0).error.contains(QStringLiteral("已存在")),
                 qPrintable(again.failed.value(0).error));
    }
};

QTEST_GUILESS_MAIN(TestAccountImport)
#include "test_account_import.moc"
