/*
 * Points TESSALINE_KEY_DIR at a temporary folder, then writes the earlier value back on
 * destruction.
 */
#include "support/key_dir.h"

#include <QFile>

namespace test_support {

KeyDir::KeyDir() : _previous(qgetenv("TESSALINE_KEY_DIR")) {
    qputenv("TESSALINE_KEY_DIR", QFile::encodeName(_dir.path()));
}

KeyDir::~KeyDir() {
    qputenv("TESSALINE_KEY_DIR", _previous);
}

}  // namespace test_support
