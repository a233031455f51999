/*
 * Drives the update controller from the check through the prompt and the download to the launch of
 * the install script, against a loopback HTTP server. A test sets up Rig, which signs manifests
 * with fresh keys and replaces the prompt, the launcher and the quit step with recorders, while
 * message boxes are answered with Ok. Checks and downloads run on threads, so tests spin the event
 * loop until the controller is idle and the expected record has appeared. Where a package is to be
 * downloaded, it must be served before the manifest, which carries its hash and size.
 */
#include "core/app_error.h"
#include "support/coro_harness.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "support/key_dir.h"
#include "ui/config/config_tools_page.h"
#include "ui/dialogs/update_prompt_dialog.h"
#include "ui/main_window.h"
#include "ui/message_box_seam.h"
#include "ui/update_controller.h"
#include "update_fixture.h"
#include "updater/update_staging.h"

#include <QCheckBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <QWidget>
#include <QtTest>

using namespace std::chrono_literals;
using namespace update_fixture;
using test_support::HttpTestServer;
using test_support::spin_until;

namespace {

const QString NEW_EXE = QStringLiteral("Qelvora · Tessaline V1.2.5.exe");

// Stores the box requests and answers them with Ok, so no test waits for a click. The responder
// captures this object's address, so a recorder must stay where it was built; boxes is declared
// first so that it outlives the responder.
struct BoxRecorder {
    QList<MessageBoxRequest> boxes;
    ScopedMessageBoxResponder responder{[this](const MessageBoxRequest &request) {
        boxes.append(request);
        return QMessageBox::Ok;
    }};
};

// A packaged client talking to an update server on loopback.
struct Rig {
    test_support::TempRoot root;
    QTemporaryDir temp;
    Ed25519Keys keys = generate_keys();
    HttpTestServer server;
    UpdateSettings settings;
    // Held by pointer because the scope can only be built once the constructor has filled in the
    // settings.
    std::unique_ptr<SettingsScope> scope;
    BoxRecorder recorder;
    QWidget window;
    // The window is the parent and deletes the controller. As window is declared after the
    // recorder, the scope and the server, the controller is gone before those are torn down.
    UpdateController *controller = new UpdateController(&window);
    QList<UpdateInfo> prompts;
    // The first flag accepts the update, the second asks to skip this version; the prompt
    // responder returns the value current at the time of the prompt.
    UpdatePromptAnswer answer;
    QStringList launched;
    int quits = 0;

    // The settings describe an installed, packaged V1.2.4 whose folders all lie in the temporary
    // directory. The public key belongs to the pair that serve_manifest signs with, so its
    // manifests verify.
    Rig() {
        settings = build_update_settings();
        settings.manifest_url = server.url("/update.json").toString();
        settings.public_key_pem = keys.public_pem;
        settings.packaged = true;
        settings.temp_dir = temp.filePath("tmp");
        settings.program_dir = temp.filePath("program");
        settings.executable_path = temp.filePath("program/Qelvora · Tessaline V1.2.4.exe");
        settings.process_id = 4242;
        settings.script_kind = UpdateScriptKind::PowerShell;
        QDir().mkpath(settings.program_dir);
        scope = std::make_unique<SettingsScope>(settings);
        controller->prompt_responder = [this](const UpdateInfo &info, QWidget *) {
            prompts << info;
            return answer;
        };
        // Launching and quitting are only noted down; otherwise a successful install would start a
        // script and end the test process.
        controller->launcher = [this](const QString &script) { launched << script; };
        controller->quit_program = [this] { ++quits; };
    }

    // Puts the settings in force again after a test has edited them.
    void apply() { set_update_settings(settings); }

    // Uses the package_sha and package_size current at the time of the call, so serve_package has
    // to come first when the download matters. Calling it again for the same path changes what the
    // next check sees.
    void serve_manifest(const QString &version, bool mandatory = false, std::chrono::milliseconds delay = 0ms,
                        bool tamper = false) {
        QJsonObject manifest{{"product_id", PRODUCT_ID}, {"version", version}, {"download_url", "client.zip"},
                             {"sha256", package_sha}, {"size", package_size}, {"mandatory", mandatory},
                             {"notes", QJsonArray{"说明"}}};
        manifest = sign_raw(manifest, keys.private_pem);
        // The change comes after signing, so the signature still belongs to the old notes and
        // verification must fail.
        if (tamper)
            manifest["notes"] = QJsonArray{"改过的说明"};
        HttpTestServer::Route route;
        route.body = QJsonDocument(manifest).toJson();
        route.delay = delay;
        server.set_route("/update.json", route);
    }

    // With a stall_after of 100 the server stops after 100 bytes, which keeps a download running
    // as long as a test needs. The hash and size are still taken from the whole body, so the
    // manifest stays correct.
    void serve_package(qint64 stall_after = -1) {
        const QString path = temp.filePath("client.zip");
        // The archive also holds a second .exe whose name sorts before the program's, so the
        // program is neither the only nor the first executable in it.
        write_zip(path, {{"_internal/base.dll", "dll"}, {"A_helper.exe", "helper"}, {NEW_EXE, "program"}});
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        HttpTestServer::Route route;
        route.body = file.readAll();
        route.stall_after = stall_after;
        package_sha = sha256_hex(route.body);
        package_size = route.body.size();
        server.set_route("/client.zip", route);
    }

    // Looks at this rig's own controller only; a test that creates another controller has to watch
    // that one's threads itself.
    bool idle() const { return !controller->_check_thread && !controller->_download_thread; }
    // Manifests carry this hash and the size below until serve_package replaces them, which is
    // enough for tests that stop at the check.
    QString package_sha = QStringLiteral("00");
    qint64 package_size = 1;
};

}  // namespace

class TestUpdateController : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void without_server_or_package_nothing_is_fetched() {
        Rig rig;
        // The default build: no server named.
        UpdateSettings none = rig.settings;
        none.manifest_url.clear();
        set_update_settings(none);
        rig.controller->check(false);
        QVERIFY(rig.recorder.boxes.isEmpty());
        rig.controller->check(true);
        // There is no waiting here: the refusal must appear before check() returns, without a
        // thread being started.
        QCOMPARE(rig.recorder.boxes.size(), 1);
        QCOMPARE(rig.recorder.boxes[0].title, QStringLiteral("检查更新"));
        QCOMPARE(rig.recorder.boxes[0].text, NO_UPDATE_SERVER_TEXT);

        // Copied from the rig's settings, so the server address is present and only the packaged
        // flag can cause the refusal.
        UpdateSettings source = rig.settings;
        source.packaged = false;
        set_update_settings(source);
        rig.controller->check(false);
        QCOMPARE(rig.recorder.boxes.size(), 1);
        rig.controller->check(true);
        QCOMPARE(rig.recorder.boxes.size(), 2);
        QCOMPARE(rig.recorder.boxes[1].text, QStringLiteral("当前是源码运行模式，打包后的客户版才支持软件内更新。"));
        QVERIFY(rig.idle());
        QCOMPARE(rig.server.total_requests(), 0);
    }

    void manual_check_outcomes() {
        Rig rig;
        test_support::LogCapture logs;
        // The served version equals the running one. The 200 ms delay keeps the check open while
        // the progress dialog is examined.
        rig.serve_manifest("V1.2.4", false, 200ms);
        rig.controller->check(true);
        QVERIFY(rig.controller->_progress);
        QCOMPARE(rig.controller->_progress->labelText(), QStringLiteral("正在检查更新..."));
        // A maximum of 0 with a minimum of 0 makes Qt show a busy bar, as the length of a check is
        // unknown.
        QCOMPARE(rig.controller->_progress->maximum(), 0);
        QVERIFY(spin_until([&] { return rig.idle() && !rig.recorder.boxes.isEmpty(); }));
        QVERIFY(!rig.controller->_progress);
        QCOMPARE(rig.recorder.boxes.last().text, QStringLiteral("当前已是最新版本。"));

        // A tampered manifest is called what it is, not a connection failure.
        rig.serve_manifest("V1.2.5", false, 0ms, true);
        rig.controller->check(true);
        QVERIFY(spin_until([&] { return rig.idle() && rig.recorder.boxes.size() == 2; }));
        QCOMPARE(rig.recorder.boxes[1].icon, QMessageBox::Warning);
        QCOMPARE(rig.recorder.boxes[1].title, QStringLiteral("检查更新失败"));
        QCOMPARE(rig.recorder.boxes[1].text, QStringLiteral("更新清单签名无效，已拒绝更新。"));
        QVERIFY(!logs.matching("update", "检查更新失败").isEmpty());

        // No route is set for this path, so the request fails without a usable manifest.
        rig.settings.manifest_url = rig.server.url("/gone.json").toString();
        rig.apply();
        rig.controller->check(true);
        QVERIFY(spin_until([&] { return rig.idle() && rig.recorder.boxes.size() == 3; }));
        QCOMPARE(rig.recorder.boxes[2].title, QStringLiteral("检查更新失败"));
        QVERIFY(!rig.recorder.boxes[2].text.isEmpty());

        // Called directly to reach the fallback text used when a failure brings no message of its
        // own. The box appears within the call, so no spinning is needed.
        rig.controller->_on_check_failed(QString(), true);
        QCOMPARE(rig.recorder.boxes[3].text, QStringLiteral("无法连接更新服务器。"));
        QVERIFY(rig.prompts.isEmpty());

        // Silent checks show nothing when up to date or failing.
        rig.controller->check(false);
        // The manual check above made the first request for this path, so the second one shows
        // that the silent check really ran.
        QVERIFY(spin_until([&] { return rig.idle() && rig.server.requests("/gone.json") == 2; }));
        // Nothing should appear, and that cannot be waited for; the extra 50 ms give a wrongly
        // queued box the time to show up.
        test_support::spin_for(50ms);
        QCOMPARE(rig.recorder.boxes.size(), 4);
    }

    void two_automatic_checks_start_one() {
        Rig rig;
        // The delay keeps the first check in flight when the second call arrives, so the second
        // must be dropped rather than start after it.
        rig.serve_manifest("V1.2.5", false, 300ms);
        rig.controller->check(false);
        rig.controller->check(false);
        QVERIFY(spin_until([&] { return rig.idle() && rig.prompts.size() == 1; }));
        test_support::spin_for(50ms);
        QCOMPARE(rig.server.requests("/update.json"), 1);
        QCOMPARE(rig.prompts.size(), 1);
        QCOMPARE(rig.prompts[0].version, QStringLiteral("V1.2.5"));
    }

    void skipping_a_version_for_seven_days() {
        Rig rig;
        rig.serve_manifest("V1.2.5");
        // Declines the update and ticks the skip box. The test goes on only once the state file
        // exists, because the next check depends on the stored choice.
        rig.answer = {false, true};
        rig.controller->check(false);
        const QString state = QDir(rig.root.path()).filePath("data/update_state.json");
        QVERIFY(spin_until([&] { return rig.idle() && rig.prompts.size() == 1 && QFile::exists(state); }));

        // From here on the skip box stays unticked, so later prompts are judged against the first
        // stored choice alone.
        rig.answer = {false, false};
        rig.controller->check(false);
        // No prompt is expected, so the second manifest request marks the end of this check.
        QVERIFY(spin_until([&] { return rig.idle() && rig.server.requests("/update.json") == 2; }));
        test_support::spin_for(50ms);
        QCOMPARE(rig.prompts.size(), 1);

        // The skip applies to silent checks only: an operator who asks is shown the version again.
        rig.controller->check(true);
        QVERIFY(spin_until([&] { return rig.idle() && rig.prompts.size() == 2; }));

        // The same version, now mandatory, must break through the stored skip even in a silent
        // check.
        rig.serve_manifest("V1.2.5", true);
        rig.controller->check(false);
        QVERIFY(spin_until([&] { return rig.idle() && rig.prompts.size() == 3; }));
        QVERIFY(rig.prompts[2].mandatory);

        // The skip is tied to V1.2.5, so a newer version is offered at once.
        rig.serve_manifest("V1.2.6");
        rig.controller->check(false);
        QVERIFY(spin_until([&] { return rig.idle() && rig.prompts.size() == 4; }));
    }

    void the_prompt_dialog() {
        UpdateInfo info;
        info.version = "V1.2.5";
        info.notes = {"修复", "新增"};
        UpdatePromptDialog dialog(info);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("发现新版本"));
        QCOMPARE(dialog.minimumWidth(), 520);
        QCOMPARE(dialog.title_label->text(), QStringLiteral("发现新版本 V1.2.5"));
        QCOMPARE(dialog.current_label->text(), QStringLiteral("当前版本：V1.2.4"));
        QVERIFY(dialog.notes_label);
        QCOMPARE(dialog.notes_label->text(), QStringLiteral("修复\n新增"));
        QCOMPARE(dialog.update_button->text(), QStringLiteral("立即更新"));
        QVERIFY(dialog.update_button->isDefault());
        QCOMPARE(dialog.later_button->text(), QStringLiteral("稍后"));
        // The dialog is never shown, so isVisible() would be false in any case; isHidden() tells
        // whether the box itself was hidden.
        QVERIFY(!dialog.skip_check->isHidden());
        dialog.skip_check->setChecked(true);
        QVERIFY(dialog.skip_for_seven_days());

        info.mandatory = true;
        info.notes.clear();
        UpdatePromptDialog mandatory(info);
        // Without notes the label is not created at all, so code using notes_label has to check it
        // for null.
        QVERIFY(!mandatory.notes_label);
        QVERIFY(mandatory.skip_check->isHidden());
        // Ticks the hidden box from code: the answer must still be no, since a mandatory update
        // cannot be put off.
        mandatory.skip_check->setChecked(true);
        QVERIFY(!mandatory.skip_for_seven_days());
    }

    void installing_hands_over_to_the_script() {
        Rig rig;
        rig.serve_package();
        rig.serve_manifest("V1.2.5");
        rig.answer = {true, false};
        rig.controller->check(true);
        // The quit request is the last step of the sequence, so once it is counted, the box and
        // the launch can be checked without further waiting.
        QVERIFY(spin_until([&] { return rig.idle() && rig.quits == 1; }));
        QCOMPARE(rig.recorder.boxes.size(), 1);
        QCOMPARE(rig.recorder.boxes[0].title, QStringLiteral("更新已下载"));
        QCOMPARE(rig.recorder.boxes[0].text, QStringLiteral("更新已准备完成，点击确定后软件会自动重启并打开新版本。"));
        QCOMPARE(rig.launched.size(), 1);
        // The launcher receives the path of a script that has already been written, not merely a
        // planned name.
        QVERIFY(QFile::exists(rig.launched[0]));
        QVERIFY(QFile(rig.launched[0]).size() > 0);
        QVERIFY(!rig.controller->_progress);
    }

    void a_failed_launch_keeps_the_program_running() {
        Rig rig;
        rig.serve_package();
        rig.serve_manifest("V1.2.5");
        // Replaces the recording launcher with one that throws, as a failed start would.
        rig.controller->launcher = [](const QString &) {
            throw AppError(QStringLiteral("无法启动更新安装器，ShellExecute 错误码：2"));
        };
        // Fetches the update directly, without controller or prompt; value() throws if the
        // manifest offers nothing, which fails the test on the spot.
        UpdateInfo info = get_update_if_available().value();
        rig.controller->install(info);
        // The first box announces the finished download and the second reports the failed launch.
        // The quit counter must stay at 0, or the operator would be left without a running
        // program.
        QVERIFY(spin_until([&] { return rig.idle() && rig.recorder.boxes.size() == 2; }));
        QCOMPARE(rig.recorder.boxes[1].title, QStringLiteral("启动更新失败"));
        QCOMPARE(rig.recorder.boxes[1].text, QStringLiteral("无法启动更新安装器，ShellExecute 错误码：2"));
        QCOMPARE(rig.quits, 0);
    }

    void cancelling_the_download() {
        Rig rig;
        rig.serve_package(100);  // the server stalls after 100 bytes
        rig.serve_manifest("V1.2.5");
        // A file in the program folder that plays the installed client; after the cancel it must
        // be the only entry there.
        QFile existing(QDir(rig.settings.program_dir).filePath("Qelvora · Tessaline V1.2.4.exe"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("installed");
        existing.close();
        const UpdateInfo info = get_update_if_available().value();
        rig.controller->install(info);
        QVERIFY(rig.controller->_progress);
        QCOMPARE(rig.controller->_progress->windowTitle(), QStringLiteral("软件更新"));
        rig.controller->install(info);  // a second install while one runs is ignored
        QVERIFY(spin_until([&] { return rig.server.requests("/client.zip") == 1; }));
        // Connected, and perhaps the first bytes counted.
        QTRY_VERIFY(rig.controller->_progress->value() >= 5);
        QVERIFY(rig.controller->_progress->labelText() == QStringLiteral("正在连接更新服务器...") ||
                rig.controller->_progress->labelText() == QStringLiteral("正在下载更新包..."));
        // Emits the dialog's own signal, so the test covers the connection to the controller
        // without a visible button to press.
        Q_EMIT rig.controller->_progress->canceled();  // the operator's click on "取消"
        QVERIFY(spin_until([&] { return rig.idle() && !rig.recorder.boxes.isEmpty(); }));
        QCOMPARE(rig.recorder.boxes[0].title, QStringLiteral("更新失败"));
        QCOMPARE(rig.recorder.boxes[0].text, QStringLiteral("已取消更新。"));
        // Still one request: the ignored second install started no download, and cancelling led to
        // no retry.
        QCOMPARE(rig.server.requests("/client.zip"), 1);
        QCOMPARE(QDir(rig.settings.program_dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList{"Qelvora · Tessaline V1.2.4.exe"});
        QVERIFY(rig.launched.isEmpty());
    }

    // The window owns one controller: its start-up step checks silently, the page's button asks.
    void the_main_window_wires_its_controller() {
        // The rig comes before the main window, so that the window's own controller finds the
        // loopback settings in force.
        Rig rig;
        test_support::KeyDir keys;
        rig.serve_manifest("V1.2.4");
        MainWindow window;
        QVERIFY(window.update_controller);
        QCOMPARE(window.update_controller->parent(), &window);
        QCOMPARE(window.config_page->menu->count(), 5);
        QCOMPARE(window.config_page->menu->item(3)->text(), QStringLiteral("日志查看"));
        QCOMPARE(window.config_page->menu->item(4)->text(), QStringLiteral("代理池"));
        test_support::spin_for(50ms);  // the first-use box of the start-up
        // Start-up may already have shown boxes, so the later checks count from this number
        // instead of from zero.
        const qsizetype boxes = rig.recorder.boxes.size();
        window.check_update_on_startup();
        // Waits for the window's controller; the rig's idle() watches a different one and would be
        // true at once.
        QVERIFY(spin_until([&] { return rig.server.requests("/update.json") == 1 && !window.update_controller->_check_thread; }));
        test_support::spin_for(50ms);
        QCOMPARE(rig.recorder.boxes.size(), boxes);  // silent when up to date
        window.config_page->update_btn->click();
        QVERIFY(spin_until([&] { return rig.recorder.boxes.size() == boxes + 1; }));
        QCOMPARE(rig.recorder.boxes.last().text, QStringLiteral("当前已是最新版本。"));
    }

    // The window may close while a check or a download runs: the threads end on their own, no abort.
    void threads_outlive_the_window() {
        Rig rig;
        rig.serve_package(100);
        rig.serve_manifest("V1.2.5", false, 400ms);
        // A window of its own on the heap, because the rig's window is a member and could not be
        // deleted in the middle of a test.
        auto *window = new QWidget;
        auto *controller = new UpdateController(window);
        controller->prompt_responder = [&rig](const UpdateInfo &info, QWidget *) {
            rig.prompts << info;
            return UpdatePromptAnswer{};
        };
        controller->check(false);
        // QPointer turns null when its thread object is destroyed, so the ends of both threads
        // stay visible after the controller is gone.
        QPointer<QThread> check_thread = controller->_check_thread;
        QVERIFY(check_thread);
        // Filled in by hand, as the delayed manifest has not arrived yet; this lets a download run
        // beside the unfinished check.
        UpdateInfo info;
        info.version = "V1.2.5";
        info.download_url = rig.server.url("/client.zip").toString();
        info.sha256 = rig.package_sha;
        info.size = rig.package_size;
        controller->install(info);
        QPointer<QThread> download_thread = controller->_download_thread;
        QVERIFY(download_thread);
        QVERIFY(spin_until([&] { return rig.server.requests("/client.zip") == 1; }));
        // Takes the controller with it while the check awaits its answer and the download is
        // stalled. Both thread objects must then vanish within 5 seconds, and no late result may
        // open a prompt or a box.
        delete window;
        QVERIFY(spin_until([&] { return !check_thread && !download_thread; }, 5s));
        QVERIFY(rig.prompts.isEmpty());
        QVERIFY(rig.recorder.boxes.isEmpty());
    }
};

// Creates the QApplication that the widgets need and runs the private slots in the order they are
// declared.
QTEST_MAIN(TestUpdateController)
#include "test_update_controller.moc"
