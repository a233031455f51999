/*
 * Checks that the folder helpers create what they return, while the file helpers only name their
 * file. The folder test is table driven: a key in each row picks the function to call, and its
 * result is compared with a path relative to the root. Both tests make a TempRoot before their
 * first helper call, so the answers must fall under that root.
 */
#include "core/paths.h"
#include "support/temp_root.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

class TestPaths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void folders_are_created_under_the_root_data() {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("accessor");
        QTest::newRow("data") << "data" << "data";
        QTest::newRow("logs") << "logs" << "logs";
        QTest::newRow("sessions") << "sessions" << "sessions";
        QTest::newRow("listener") << "listener_sessions" << "listener";
        QTest::newRow("cache") << "workspace_cache" << "cache";
        QTest::newRow("assets") << "app/assets" << "assets";
        QTest::newRow("deleted default") << "deleted_sessions/workbench" << "deleted";
        // A type made of blanks must give the same folder as no argument.
        QTest::newRow("deleted empty type") << "deleted_sessions/workbench" << "deleted-empty";
        QTest::newRow("deleted listener") << "deleted_sessions/listener" << "deleted-listener";
    }

    void folders_are_created_under_the_root() {
        QFETCH(QString, relative);
        QFETCH(QString, accessor);
        test_support::TempRoot root;
        // deleted_sessions_dir goes through lambdas because a function pointer loses its default
        // argument.
        const QHash<QString, std::function<QString()>> accessors = {
            {"data", data_dir},
            {"logs", logs_dir},
            {"sessions", sessions_dir},
            {"listener", listener_sessions_dir},
            {"cache", workspace_cache_dir},
            {"assets", assets_dir},
            {"deleted", [] { return deleted_sessions_dir(); }},
            {"deleted-empty", [] { return deleted_sessions_dir(QStringLiteral("  ")); }},
            {"deleted-listener", [] { return deleted_sessions_dir(QStringLiteral("listener")); }},
        };
        // A key missing from the map gives an empty std::function, and calling that throws, so
        // rows and map must match.
        const QString path = accessors.value(accessor)();
        QCOMPARE(QDir::cleanPath(path), QDir::cleanPath(root.file(relative)));
        QVERIFY(QFileInfo(path).isDir());
    }

    void files_are_named_but_not_created() {
        test_support::TempRoot root;
        QCOMPARE(config_path(), root.file("config.json"));
        QVERIFY(!QFileInfo::exists(config_path()));
        QCOMPARE(database_path(), root.file("data/workbench.db"));
        // The data folder must exist by now although the database file does not.
        QVERIFY(QFileInfo(root.file("data")).isDir());
        QVERIFY(!QFileInfo::exists(database_path()));
    }
};

QTEST_GUILESS_MAIN(TestPaths)
#include "test_paths.moc"
