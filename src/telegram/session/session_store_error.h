#pragma once

#include "core/app_error.h"

namespace tg {

// A session file could not be opened, read or written. The text names the file; a busy file's text
// contains SQLite's "database is locked", which callers match to retry instead of reporting a fault.
class SessionStoreError : public AppError {
public:
    explicit SessionStoreError(QString text, int sqlite_code = 0)
        : AppError(std::move(text)), _sqlite_code(sqlite_code) {}

    // SQLite's primary result code, or 0 when the fault is not SQLite's (wrong layout, closed store).
    int sqlite_code() const noexcept { return _sqlite_code; }
    bool is_locked() const noexcept { return _sqlite_code == 5; }  // SQLITE_BUSY

private:
    int _sqlite_code;
};

}  // namespace tg
