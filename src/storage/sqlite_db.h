#pragma once

#include "core/app_error.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

struct sqlite3;
struct sqlite3_stmt;

// A failure reported by SQLite. The text is SQLite's own message ("database is locked", ...), which
// callers match to tell a busy database from a fault.
class DatabaseError : public AppError {
public:
    explicit DatabaseError(QString text, int code = 0) : AppError(std::move(text)), _code(code) {}
    int code() const noexcept { return _code; }

private:
    int _code;
};

using SqlRow = QVariantMap;

// One prepared statement. Parameters bind by 1-based index or by name (":name"); values come back
// as qint64, double, QString, QByteArray or a null QVariant. Used by one thread at a time.
class SqlStatement {
public:
    SqlStatement(sqlite3 *db, const QString &sql);
    ~SqlStatement();
    SqlStatement(SqlStatement &&other) noexcept;
    SqlStatement &operator=(SqlStatement &&) = delete;
    SqlStatement(const SqlStatement &) = delete;
    SqlStatement &operator=(const SqlStatement &) = delete;

    SqlStatement &bind(int index, const QVariant &value);
    SqlStatement &bind(const QString &name, const QVariant &value);  // name with or without ':'
    SqlStatement &bind_all(const QVariantList &values);
    SqlStatement &bind_all(const QVariantMap &values);

    // Advances to the next row; false when the statement is done.
    bool step();
    // Runs to completion, ignoring rows.
    void run();
    void reset();

    int column_count() const;
    QString column_name(int index) const;
    QVariant column(int index) const;
    QVariant column(const QString &name) const;
    SqlRow row() const;

private:
    [[noreturn]] void _fail(int code) const;

    sqlite3 *_db;
    sqlite3_stmt *_stmt = nullptr;
};

// One connection to a database file. Closed when destroyed. Used by one thread at a time.
class SqlConnection {
public:
    // Opens (creating when missing) the file; failure raises DatabaseError naming the file.
    SqlConnection(const QString &path, int busy_timeout_ms);
    ~SqlConnection();
    SqlConnection(const SqlConnection &) = delete;
    SqlConnection &operator=(const SqlConnection &) = delete;

    const QString &path() const { return _path; }

    // Runs one or more statements without parameters.
    void exec(const QString &sql);
    SqlStatement prepare(const QString &sql);

    // Runs a statement; returns the number of rows it changed.
    int execute(const QString &sql, const QVariantList &args = {});
    int execute(const QString &sql, const QVariantMap &named);
    QList<SqlRow> query(const QString &sql, const QVariantList &args = {});
    std::optional<SqlRow> query_one(const QString &sql, const QVariantList &args = {});
    // The first column of the first row, or a null QVariant.
    QVariant scalar(const QString &sql, const QVariantList &args = {});

    qint64 last_insert_rowid() const;
    QStringList table_columns(const QString &table);

private:
    QString _path;
    sqlite3 *_db = nullptr;
};
