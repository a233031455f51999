#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace test_support {

// A throw-away application root: TESSALINE_HOME points at a fresh folder for the object's lifetime.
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
};

}  // namespace test_support
