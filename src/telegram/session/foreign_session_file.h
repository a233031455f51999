#pragma once

#include "telegram/session/imported_session.h"

#include <QString>

namespace tg {

// The ".session" file of the other widely used Python client: SQLite with the tables
// sessions(dc_id, api_id, test_mode, auth_key, date, user_id, is_bot) (api_id missing in its first
// releases), peers and version(number). Told apart from this program's layout by its tables.
//
// Any thread. Reading never writes to the file.
class ForeignSessionFile {
public:
    // Cheap: reads the file's first page only, and opens SQLite only when that page speaks of the
    // other client's columns. False for this program's own files, for anything not SQLite and for
    // files that cannot be read.
    static bool is_other_client_file(const QString &path);
    // Its home data centre and key. Throws AppError with the reason (Chinese) when the file has no
    // usable row.
    static ImportedSession read(const QString &path);
};

}  // namespace tg
