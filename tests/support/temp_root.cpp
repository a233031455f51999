#include "support/temp_root.h"

#include <QDir>

namespace test_support {

TempRoot::TempRoot() {
    _had_previous = qEnvironmentVariableIsSet("TESSALINE_HOME");
    _previous = qgetenv("TESSALINE_HOME");
    qputenv("TESSALINE_HOME", _dir.path().toUtf8());
}

TempRoot::~TempRoot() {
    if (_had_previous)
        qputenv("TESSALINE_HOME", _previous);
    else
        qunsetenv("TESSALINE_HOME");
}

QString TempRoot::file(const QString &relative) const { return QDir(_dir.path()).filePath(relative); }

}  // namespace test_support
