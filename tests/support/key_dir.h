#pragma once

#include <QByteArray>
#include <QTemporaryDir>

namespace test_support {

// A throw-away key folder: TESSALINE_KEY_DIR points at a fresh folder for the object's lifetime, so
// stored credentials are sealed with a key no other test (nor the developer's own) shares.
class KeyDir {
public:
    KeyDir();
    ~KeyDir();
    KeyDir(const KeyDir &) = delete;
    KeyDir &operator=(const KeyDir &) = delete;

private:
    QTemporaryDir _dir;
    QByteArray _previous;
};

}  // namespace test_support
