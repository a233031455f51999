/*
 * Wraps one prepared statement through its cycle of binding parameters, stepping, reading columns
 * of the current row and resetting for the next use. Bad codes from binding and stepping go to
 * Connection::fail(), which throws, so the connection must still exist then. Column readers are
 * meaningful only after step() has returned true.
 */
#include "telegram/session/sqlite_statement.h"

#include "telegram/session/sqlite_connection.h"

#include <sqlite3.h>

namespace tg::sql {

Statement::~Statement() {
    if (_stmt)
        sqlite3_finalize(_stmt);
}

// The source gives up its pointer, so just one of the two destructors finalises the statement.
Statement::Statement(Statement &&other) noexcept : _connection(other._connection), _stmt(other._stmt) {
    other._stmt = nullptr;
}

Statement &Statement::bind(int index, qint64 value) {
    const int rc = sqlite3_bind_int64(_stmt, index, value);
    if (rc != SQLITE_OK)
        _connection->fail(rc);
    return *this;
}

Statement &Statement::bind(int index, double value) {
    const int rc = sqlite3_bind_double(_stmt, index, value);
    if (rc != SQLITE_OK)
        _connection->fail(rc);
    return *this;
}

Statement &Statement::bind(int index, const QString &value) {
    if (value.isNull())
        return bind_null(index);
    const QByteArray utf8 = value.toUtf8();
    // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because utf8 is destroyed
    // on return.
    const int rc = sqlite3_bind_text(_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        _connection->fail(rc);
    return *this;
}

Statement &Statement::bind_blob(int index, const QByteArray &value) {
    // A zero-length blob must stay a blob (not NULL): the auth key column holds b'' when there is none.
    const int rc = sqlite3_bind_blob(_stmt, index, value.isEmpty() ? "" : value.constData(),
                                     int(value.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        _connection->fail(rc);
    return *this;
}

Statement &Statement::bind_null(int index) {
    const int rc = sqlite3_bind_null(_stmt, index);
    if (rc != SQLITE_OK)
        _connection->fail(rc);
    return *this;
}

Statement &Statement::bind(int index, std::optional<qint64> value) {
    return value ? bind(index, *value) : bind_null(index);
}

bool Statement::step() {
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Ends the failed execution before the throw, so the statement can be bound and stepped again
    // by a caller that catches the error.
    sqlite3_reset(_stmt);
    _connection->fail(rc);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(_stmt);
    // sqlite3_reset() keeps the bindings. Without this call, a parameter left unbound in the next
    // round would carry its old value.
    sqlite3_clear_bindings(_stmt);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(_stmt, column) == SQLITE_NULL;
}

qint64 Statement::int64(int column) const {
    return sqlite3_column_int64(_stmt, column);
}

std::optional<qint64> Statement::optional_int64(int column) const {
    // sqlite3_column_int64() gives 0 for NULL, so the type has to be tested first to tell NULL
    // from a stored 0.
    if (is_null(column))
        return std::nullopt;
    return int64(column);
}

QString Statement::text(int column) const {
    if (is_null(column))
        return {};
    // The text is fetched before its size, since this call may convert the value to UTF-8 and
    // sqlite3_column_bytes() then counts the converted bytes.
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(_stmt, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(_stmt, column));
}

QByteArray Statement::blob(int column) const {
    const void *data = sqlite3_column_blob(_stmt, column);
    const int size = sqlite3_column_bytes(_stmt, column);
    if (!data || size <= 0)
        return QByteArray();
    // A deep copy, because SQLite's buffer lasts only until the next step, reset or finalise.
    return QByteArray(static_cast<const char *>(data), size);
}

std::optional<qint64> Statement::integer_like(int column) const {
    switch (sqlite3_column_type(_stmt, column)) {
        case SQLITE_INTEGER:
            return int64(column);
        case SQLITE_TEXT: {
            bool ok = false;
            const QString value = text(column);
            const qint64 number = value.toLongLong(&ok);
            // toLongLong() also takes a sign, so the first character is checked too: "42" gives
            // 42, while "-5", "+5", "12a" and an empty text give no value.
            if (ok && !value.isEmpty() && value.front().isDigit())
                return number;
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace tg::sql
