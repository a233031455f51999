/*
 * Owns one sqlite3 handle and turns bad result codes into SessionStoreError. open() has to succeed
 * before execute() or prepare() is used; both pass a bad code to fail(), which builds the text
 * from the handle's last message and the remembered path. Statements made by prepare() are handed
 * a reference to this object for their own errors, so they must not outlive it.
 */
#include "telegram/session/sqlite_connection.h"

#include "core/gui_wait_watch.h"

#include "telegram/session/session_store_error.h"
#include "telegram/session/sqlite_statement.h"

#include <QDir>

#include <sqlite3.h>

namespace tg::sql {

Connection::~Connection() {
    close();
}

void Connection::open(const QString &path) {
    gui_wait_watch::note("sqlite-open", path);
    // Closing first lets one object be opened again. If the new open fails, _db stays null while
    // path() already names the new file.
    close();
    _path = path;
    sqlite3 *db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open still hands back a handle that carries the message and must be closed.
        const QString message =
            db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close(db);
        throw SessionStoreError(
            QStringLiteral("cannot open session file %1 (%2)").arg(QDir::toNativeSeparators(path), message),
            rc & 0xff);
    }
    _db = db;
    sqlite3_extended_result_codes(_db, 0);
}

void Connection::close() {
    if (!_db)
        return;
    // Statements are finalised by their owners before this point; close_v2 tolerates stragglers.
    sqlite3_close_v2(_db);
    _db = nullptr;
}

void Connection::execute(const QString &sql) {
    gui_wait_watch::note("sql", sql);
    char *error = nullptr;
    const int rc = sqlite3_exec(_db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    // Freed before fail() throws. The text is not lost, because fail() reads the message from the
    // handle.
    sqlite3_free(error);
    if (rc != SQLITE_OK)
        fail(rc);
}

Statement Connection::prepare(const QString &sql) {
    gui_wait_watch::note("sql", sql);
    sqlite3_stmt *stmt = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    const int rc = sqlite3_prepare_v2(_db, utf8.constData(), int(utf8.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        fail(rc);
    }
    return Statement(*this, stmt);
}

void Connection::fail(int code) const {
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff gives 5, SQLITE_BUSY.
    const int primary = code & 0xff;
    const QString file = QDir::toNativeSeparators(_path);
    if (primary == SQLITE_BUSY)
        throw SessionStoreError(QStringLiteral("database is locked (session file %1)").arg(file), primary);
    if (primary == SQLITE_NOTADB)
        throw SessionStoreError(
            QStringLiteral("session file %1 is not an SQLite database (file is not a database)").arg(file),
            primary);
    const QString message =
        _db ? QString::fromUtf8(sqlite3_errmsg(_db)) : QString::fromUtf8(sqlite3_errstr(code));
    throw SessionStoreError(QStringLiteral("%1 (session file %2)").arg(message, file), primary);
}

}  // namespace tg::sql
