#pragma once

#include <QApplication>

// The program's application object. Every text edit's paste and drop goes through a PasteGuard.
// With the hooks installed, an exception that escapes an event handler or slot is logged ("app",
// "程序异常") and shown in a critical box instead of ending the process. Any thread may raise; the
// box always opens on the GUI thread.
class TessalineApplication : public QApplication {
    Q_OBJECT
public:
    TessalineApplication(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;
};

// Installs the process-wide handlers for uncaught errors (the application's notify catch, and a
// terminate handler that at least logs what ends the process elsewhere).
void install_exception_hooks();

// What the handler does with an error that reached it: log, then a critical box with the simplified text.
void report_uncaught_error(const QString &error_text);

// Qt's own texts (standard dialog buttons, file dialogs) in Chinese: the catalogue shipped beside the
// executable in translations/, else the one of the Qt installation. False when neither is there,
// which leaves them in English. GUI thread, before the first window.
bool install_qt_chinese_translations(QApplication &app);
