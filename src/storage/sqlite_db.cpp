/*
 * Wraps the SQLite C API in two owning classes that turn error codes into DatabaseError
 * exceptions. SqlConnection owns the database handle and creates SqlStatement objects, which own a
 * compiled statement and take it through binding, stepping and reading columns. A statement keeps
 * a plain pointer to the handle, so it must not outlive its connection. The convenience calls on
 * the connection use a local statement, so it is finalised on return and also when an exception
 * passes through.
 */
#include "storage/sqlite_db.h"

#include "core/gui_wait_watch.h"

#include <sqlite3.h>

namespace {

// sqlite3_errmsg describes the latest failed call on the handle, so it must be read before another
// call replaces it. Without a handle only the general text for the code is available.
QString sqlite_message(sqlite3 *db, int code) {
    if (db)
        return QString::fromUtf8(sqlite3_errmsg(db));
    return QString::fromUtf8(sqlite3_errstr(code));
}

}  // namespace

// Only the first statement in the text is compiled, as no tail pointer is requested. On failure
// SQLite leaves the statement pointer null, so throwing from the constructor, which skips the
// destructor, leaks nothing.
SqlStatement::SqlStatement(sqlite3 *db, const QString &sql) : _db(db) {
    gui_wait_watch::note("sql", sql);
    const QByteArray text = sql.toUtf8();
    const int code = sqlite3_prepare_v2(_db, text.constData(), int(text.size()), &_stmt, nullptr);
    if (code != SQLITE_OK)
        _fail(code);
}

SqlStatement::~SqlStatement() {
    if (_stmt)
        sqlite3_finalize(_stmt);
}

// Clearing the source pointer keeps the statement from being finalised twice.
SqlStatement::SqlStatement(SqlStatement &&other) noexcept : _db(other._db), _stmt(other._stmt) {
    other._stmt = nullptr;
}

void SqlStatement::_fail(int code) const {
    throw DatabaseError(sqlite_message(_db, code), code);
}

// Indexes start at 1. SQLite refuses to bind once stepping has begun, so call reset() before
// binding new values.
SqlStatement &SqlStatement::bind(int index, const QVariant &value) {
    int code = SQLITE_OK;
    if (value.isNull() || !value.isValid()) {
        code = sqlite3_bind_null(_stmt, index);
    } else {
        // Integers and bools share SQLite's 64-bit integer type, so true is stored as 1. Types
        // without a case of their own go through toString, and one with no string form ends up as
        // empty text.
        switch (value.typeId()) {
            case QMetaType::Bool:
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::Long:
            case QMetaType::LongLong:
            case QMetaType::Short:
            case QMetaType::ULongLong:
                code = sqlite3_bind_int64(_stmt, index, value.toLongLong());
                break;
            case QMetaType::Double:
            case QMetaType::Float:
                code = sqlite3_bind_double(_stmt, index, value.toDouble());
                break;
            case QMetaType::QByteArray: {
                const QByteArray bytes = value.toByteArray();
                // SQLITE_TRANSIENT makes SQLite take its own copy; the local byte array is gone
                // before the statement is stepped.
                code = sqlite3_bind_blob64(_stmt, index, bytes.constData(), sqlite3_uint64(bytes.size()),
                                           SQLITE_TRANSIENT);
                break;
            }
            default: {
                const QByteArray text = value.toString().toUtf8();
                code = sqlite3_bind_text64(_stmt, index, text.constData(), sqlite3_uint64(text.size()),
                                           SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
        }
    }
    if (code != SQLITE_OK)
        _fail(code);
    return *this;
}

// Accepts "id" as well as ":id". An unknown name gives index 0 and throws, so a misspelt key is
// not silently dropped.
SqlStatement &SqlStatement::bind(const QString &name, const QVariant &value) {
    const QByteArray key = (name.startsWith(QLatin1Char(':')) ? name : QLatin1Char(':') + name).toUtf8();
    const int index = sqlite3_bind_parameter_index(_stmt, key.constData());
    if (index == 0)
        throw DatabaseError(QStringLiteral("no SQL parameter named %1").arg(QString::fromUtf8(key)));
    return bind(index, value);
}

// Element 0 goes to parameter 1. Too many values fail with a range error, while parameters left
// without a value read as NULL.
SqlStatement &SqlStatement::bind_all(const QVariantList &values) {
    for (int i = 0; i < values.size(); ++i)
        bind(i + 1, values.at(i));
    return *this;
}

SqlStatement &SqlStatement::bind_all(const QVariantMap &values) {
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        bind(it.key(), it.value());
    return *this;
}

// True means a row is ready to read, false that the statement has finished. Other codes throw,
// including a lock that outlasts the busy timeout.
bool SqlStatement::step() {
    const int code = sqlite3_step(_stmt);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    _fail(code);
}

void SqlStatement::run() {
    while (step()) {
    }
}

// sqlite3_reset keeps the old bindings, so they are cleared separately; otherwise a parameter not
// bound again would reuse its previous value.
void SqlStatement::reset() {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
}

int SqlStatement::column_count() const {
    return sqlite3_column_count(_stmt);
}

QString SqlStatement::column_name(int index) const {
    return QString::fromUtf8(sqlite3_column_name(_stmt, index));
}

// Chooses by the type of the value in the current row, not by the declared column type, so one
// column can yield different QVariant types from row to row.
QVariant SqlStatement::column(int index) const {
    switch (sqlite3_column_type(_stmt, index)) {
        case SQLITE_INTEGER:
            return QVariant(qint64(sqlite3_column_int64(_stmt, index)));
        case SQLITE_FLOAT:
            return QVariant(sqlite3_column_double(_stmt, index));
        case SQLITE_TEXT: {
            // The text is fetched before its length because sqlite3_column_text may convert the
            // value, and the byte count must refer to the UTF-8 result.
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(_stmt, index));
            return QVariant(QString::fromUtf8(text, sqlite3_column_bytes(_stmt, index)));
        }
        case SQLITE_BLOB: {
            const auto *data = static_cast<const char *>(sqlite3_column_blob(_stmt, index));
            return QVariant(QByteArray(data, sqlite3_column_bytes(_stmt, index)));
        }
        default:
            return QVariant();
    }
}

// Names are compared case-sensitively, and the first match wins when a join returns the same name
// twice.
QVariant SqlStatement::column(const QString &name) const {
    const int count = column_count();
    for (int i = 0; i < count; ++i) {
        if (column_name(i) == name)
            return column(i);
    }
    throw DatabaseError(QStringLiteral("no such column: %1").arg(name));
}

SqlRow SqlStatement::row() const {
    SqlRow values;
    const int count = column_count();
    for (int i = 0; i < count; ++i)
        values.insert(column_name(i), column(i));
    return values;
}

// Creates the file if it does not exist, but not its directory.
SqlConnection::SqlConnection(const QString &path, int busy_timeout_ms) : _path(path) {
    gui_wait_watch::note("sqlite-open", path);
    const QByteArray file = path.toUtf8();
    const int code =
        sqlite3_open_v2(file.constData(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (code != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. The reason is read from it
        // first, then it is closed here, because the destructor does not run for a constructor
        // that throws.
        const QString reason = sqlite_message(_db, code);
        sqlite3_close_v2(_db);
        _db = nullptr;
        throw DatabaseError(QStringLiteral("无法打开数据库文件 %1：%2").arg(path, reason), code);
    }
    sqlite3_busy_timeout(_db, busy_timeout_ms);
}

SqlConnection::~SqlConnection() {
    if (_db)
        sqlite3_close_v2(_db);
}

// Runs several statements separated by semicolons and stops at the first error. Statements already
// completed stay in effect unless the caller has opened a transaction.
void SqlConnection::exec(const QString &sql) {
    gui_wait_watch::note("sql", sql);
    char *error = nullptr;
    const int code = sqlite3_exec(_db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    if (code != SQLITE_OK) {
        const QString text = error ? QString::fromUtf8(error) : sqlite_message(_db, code);
        // The message was copied into a QString above, so SQLite's buffer can go; freeing null
        // does nothing.
        sqlite3_free(error);
        throw DatabaseError(text, code);
    }
}

SqlStatement SqlConnection::prepare(const QString &sql) {
    return SqlStatement(_db, sql);
}

int SqlConnection::execute(const QString &sql, const QVariantList &args) {
    SqlStatement statement(_db, sql);
    statement.bind_all(args).run();
    // Counts rows of the latest INSERT, UPDATE or DELETE on this connection. Other statements,
    // such as CREATE TABLE, leave the earlier count in place.
    return sqlite3_changes(_db);
}

int SqlConnection::execute(const QString &sql, const QVariantMap &named) {
    SqlStatement statement(_db, sql);
    statement.bind_all(named).run();
    return sqlite3_changes(_db);
}

QList<SqlRow> SqlConnection::query(const QString &sql, const QVariantList &args) {
    SqlStatement statement(_db, sql);
    statement.bind_all(args);
    QList<SqlRow> rows;
    while (statement.step())
        rows.append(statement.row());
    return rows;
}

std::optional<SqlRow> SqlConnection::query_one(const QString &sql, const QVariantList &args) {
    SqlStatement statement(_db, sql);
    statement.bind_all(args);
    if (!statement.step())
        return std::nullopt;
    return statement.row();
}

// No row and a NULL in the first column both come back as a null QVariant; use query_one where the
// difference matters.
QVariant SqlConnection::scalar(const QString &sql, const QVariantList &args) {
    SqlStatement statement(_db, sql);
    statement.bind_all(args);
    if (!statement.step())
        return QVariant();
    return statement.column(0);
}

// Belongs to the connection, so read it before another insert on the same connection changes it.
qint64 SqlConnection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(_db);
}

QStringList SqlConnection::table_columns(const QString &table) {
    // Table names here are the program's own constants, never outside input.
    SqlStatement statement(_db, QStringLiteral("PRAGMA table_info(\"%1\")").arg(table));
    QStringList names;
    while (statement.step())
        names.append(statement.column(QStringLiteral("name")).toString());
    return names;
}
