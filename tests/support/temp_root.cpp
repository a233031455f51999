/*
 * Sets environment variables on construction and undoes that on destruction. They belong to the
 * whole process, so overlapping objects must end in reverse order.
 */
#include "support/temp_root.h"

#include <QDir>

namespace test_support {

TempRoot::TempRoot() {
    // qgetenv gives empty bytes for both unset and empty variables; this flag tells them apart.
    _had_previous = qEnvironmentVariableIsSet("TESSALINE_HOME");
    _previous = qgetenv("TESSALINE_HOME");
    qputenv("TESSALINE_HOME", _dir.path().toUtf8());
    if (!qEnvironmentVariableIsSet("TESSALINE_KEY_DIR")) {
        qputenv("TESSALINE_KEY_DIR", QDir(_dir.path()).filePath(QStringLiteral(".keys")).toUtf8());
        _set_key_dir = true;
    }
}

TempRoot::~TempRoot() {
    if (_set_key_dir)
        qunsetenv("TESSALINE_KEY_DIR");
    if (_had_previous)
        qputenv("TESSALINE_HOME", _previous);
    else
        qunsetenv("TESSALINE_HOME");
}

QString TempRoot::file(const QString &relative) const { return QDir(_dir.path()).filePath(relative); }

}  // namespace test_support
