#include "ui/application.h"

#include "core/app_error.h"
#include "core/logger.h"
#include "core/ui_text.h"
#include "ui/message_box_seam.h"
#include "ui/widgets/paste_guard.h"

#include <QDir>
#include <QLibraryInfo>
#include <QMetaObject>
#include <QTranslator>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <exception>

namespace {

std::atomic<bool> hooks_installed{false};

const QString UNCAUGHT_TITLE = QStringLiteral("程序异常");

void show_uncaught_box(const QString &error_text) {
    try {
        // An error whose simplified text is empty is shown in full, so the box has a message
        // whenever the error has one.
        QString shown = simplify_error_text(error_text);
        if (shown.isEmpty())
            shown = error_text;
        show_critical(QApplication::activeWindow(), UNCAUGHT_TITLE, shown);
    } catch (...) {
        // Nothing more can be done for an error while reporting an error.
    }
}

// Call only from inside a catch block: the bare throw rethrows the exception being handled, and
// with none active it would terminate the process.
QString current_exception_text() {
    try {
        throw;
    } catch (const std::exception &error) {
        return error_text(error);
    } catch (...) {
        return QStringLiteral("未知异常");
    }
}

[[noreturn]] void log_and_terminate() {
    // Terminate can also be reached with no exception active; then there is nothing to log and the
    // process just aborts.
    if (std::exception_ptr error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            LOGGER.error(QStringLiteral("app"), UNCAUGHT_TITLE, current_exception_text());
        }
    }
    std::abort();
}

}  // namespace

TessalineApplication::TessalineApplication(int &argc, char **argv) : QApplication(argc, argv) {
    // On the application, so it covers every text edit, the ones built later included.
    installEventFilter(new PasteGuard(this));
}

bool TessalineApplication::notify(QObject *receiver, QEvent *event) {
    if (!hooks_installed.load(std::memory_order_relaxed))
        return QApplication::notify(receiver, event);
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        report_uncaught_error(current_exception_text());
        // The event counts as not handled, and the event loop carries on.
        return false;
    }
}

void install_exception_hooks() {
    hooks_installed.store(true, std::memory_order_relaxed);
    std::set_terminate(&log_and_terminate);
}

void report_uncaught_error(const QString &error_text) {
    LOGGER.error(QStringLiteral("app"), UNCAUGHT_TITLE, error_text);
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    // Opened later from the GUI thread's loop: the failing handler may be a paint or a thread's
    // event, neither of which may run a modal loop.
    QMetaObject::invokeMethod(
        app, [error_text] { show_uncaught_box(error_text); }, Qt::QueuedConnection);
}

bool install_qt_chinese_translations(QApplication &app) {
    const QStringList folders{QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    for (const QString &folder : folders) {
        auto *translator = new QTranslator(&app);
        if (translator->load(QStringLiteral("qtbase_zh_CN"), folder) && QCoreApplication::installTranslator(translator))
            return true;
        delete translator;
    }
    return false;
}
