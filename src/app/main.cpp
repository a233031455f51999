#include "telegram/sim/sandbox.h"
#include "ui/application.h"
#include "ui/main_window.h"
#include "ui/message_box_seam.h"
#include "ui/theme.h"
#include "updater/update_launch.h"

int main(int argc, char **argv) {
    // Software OpenGL avoids broken vendor drivers on operators' machines; an explicit choice wins.
    if (!qEnvironmentVariableIsSet("QT_OPENGL"))
        qputenv("QT_OPENGL", "software");
    // High-DPI scaling and pixmaps are always on in Qt 6; nothing to switch on.
    TessalineApplication app(argc, argv);
    app.setStyleSheet(QString::fromUtf8(TELEGRAM_STYLE));
    install_qt_chinese_translations(app);
    install_exception_hooks();
    // The packaged client restarts itself under its version's name when it was renamed; nothing
    // else may start meanwhile.
    if (sync_packaged_client_name_if_needed())
        return 0;

    // Sandbox mode (TESSALINE_SANDBOX names a simulated world) must be in place before the window
    // builds the session manager, which reconciles the session folders the world fills.
    const auto sandbox = tg::sim::sandbox::install_from_environment();
    if (!sandbox.error.isEmpty()) {
        show_critical(nullptr, QStringLiteral("启动失败"), sandbox.error);
        return 1;
    }

    // The async runtime is the Qt event loop itself (QCoro), so nothing needs merging.
    MainWindow window;
    if (!window.start_error().isEmpty()) {
        show_critical(nullptr, QStringLiteral("启动失败"), window.start_error());
        return 1;
    }
    window.show();
    return app.exec();
}
