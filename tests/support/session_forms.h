#pragma once

// Runs tests/telegram/interop/session_forms.py: session forms written and read by code that is not
// ours (Telethon for the form this program keeps; the published layouts of the other Python client
// and of Telegram Desktop). Only python3 missing skips a test; a missing Telethon fails it, as
// scripts/install-deps installs it.

#include <QByteArray>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>

namespace test_support {

inline const QString PYTHON3 = QStringLiteral("/usr/bin/python3");

inline bool has_python3() {
    return QFileInfo(PYTHON3).isExecutable();
}

// The script's standard output, trimmed; fails the test (returns false) when it does not end well.
inline bool session_forms(const QStringList &args, QByteArray *out) {
    const QString script = qEnvironmentVariable("TESSALINE_SOURCE_DIR") +
                           QStringLiteral("/tests/telegram/interop/session_forms.py");
    QProcess python;
    python.start(PYTHON3, QStringList{script} + args);
    if (!python.waitForFinished(120000)) {
        qWarning("session_forms.py did not finish");
        return false;
    }
    const QByteArray error = python.readAllStandardError();
    if (python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        qWarning("session_forms.py %s failed: %s", qPrintable(args.value(0)), error.constData());
        return false;
    }
    *out = python.readAllStandardOutput().trimmed();
    return true;
}

}  // namespace test_support

#define SKIP_WITHOUT_PYTHON3()                                                    \
    do {                                                                          \
        if (!test_support::has_python3())                                         \
            QSKIP("python3 is not installed (scripts/install-deps installs it)"); \
    } while (false)
