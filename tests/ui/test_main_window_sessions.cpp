// The main window's account services: built on start from the session folders, and the workbench
// connection closed by the shutdown.

#include "accounts/session_manager.h"
#include "core/config_store.h"
#include "core/paths.h"
#include "support/coro_harness.h"
#include "support/sim_world_builder.h"
#include "support/temp_root.h"
#include "telegram/sim/sim_backend.h"
#include "ui/main_window.h"
#include "ui/message_box_seam.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace std::chrono_literals;

class TestMainWindowSessions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void accounts_come_from_the_session_folders_and_close_on_shutdown() {
        test_support::TempRoot root;
        QTemporaryDir keys;
        // The old value is kept so that it can be put back at the end of the test; the keys of
        // this run live in the temporary folder.
        const QByteArray previous_keys = qgetenv("TESSALINE_KEY_DIR");
        qputenv("TESSALINE_KEY_DIR", QFile::encodeName(keys.path()));
        ScopedMessageBoxResponder boxes{[](const MessageBoxRequest &) { return QMessageBox::Ok; }};
        test_support::SimWorldBuilder sim;
        // Set before the window is built, so that the client made later connects to the simulated
        // world, where its connections can be counted.
        tg::set_default_backend_factory(tg::sim::sim_backend_factory(sim.world()));
        save_api_credentials(QStringLiteral("12345"), QStringLiteral("0123456789abcdef0123456789abcdef"));
        const qint64 user = sim.user(QStringLiteral("Lin"), {}, QStringLiteral("lin"));
        // Session files placed in the folders before the program starts, one in a sub-folder.
        sim.settings(user, QDir(sessions_dir()).filePath(QStringLiteral("team/lin")));
        const qint64 watcher = sim.user(QStringLiteral("Watcher"));
        sim.settings(watcher, QDir(listener_sessions_dir()).filePath(QStringLiteral("watcher")));

        {
            // The block ends the window's life before the backend factory and the key folder are
            // put back, so its teardown still runs in the test's own setting.
            MainWindow window;
            QVERIFY(window.start_error().isEmpty());
            QVERIFY(window.session_manager && window.proxy_service);
            const QList<AccountRecord> accounts = window.session_manager->list_all_accounts();
            QCOMPARE(accounts.size(), 2);
            // The name is the path below the sessions folder, sub-folder included, and the account
            // type follows from the folder the file was found in.
            QCOMPARE(accounts[0].session_name, QStringLiteral("team/lin"));
            QCOMPARE(accounts[0].account_type, QStringLiteral("workbench"));
            QCOMPARE(accounts[1].session_name, QStringLiteral("watcher"));
            QCOMPARE(accounts[1].account_type, QStringLiteral("listener"));

            ClientPtr client =
                test_support::await_task(window.session_manager->ensure_workbench_client(QStringLiteral("team/lin")));
            QVERIFY(client->is_connected());
            window.show();
            // Connected before close(), or a shutdown that ends quickly could emit the signal
            // unseen.
            QSignalSpy finished(&window, &MainWindow::shutdown_finished);
            // The first close is refused while the shutdown runs; QTRY_COMPARE then turns the
            // event loop until the signal has come.
            QVERIFY(!window.close());
            QTRY_COMPARE(finished.size(), 1);
            // The test's own ClientPtr keeps the client readable after the session manager has let
            // go of it.
            QVERIFY(!client->is_connected());
            QVERIFY(window.session_manager->runtime_sessions().isEmpty());
            QCOMPARE(sim->connection_count(user), 0);
        }
        tg::set_default_backend_factory({});
        qputenv("TESSALINE_KEY_DIR", previous_keys);
    }
};

QTEST_MAIN(TestMainWindowSessions)
#include "test_main_window_sessions.moc"
