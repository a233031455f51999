#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace test_support {

// A throw-away application root: TESSALINE_HOME points at a fresh folder for the object's lifetime.
// Unless a test already chose a key folder, credential keys go inside the root too, so no test
// writes a key into the user's own configuration.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    QString path() const { return _dir.path(); }
    QString file(const QString &relative) const;

private:
    QTemporaryDir _dir;
    QByteArray _previous;
    bool _had_previous = false;
    bool _set_key_dir = false;
};

}  // namespace test_support
