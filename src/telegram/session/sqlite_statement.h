#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

struct sqlite3_stmt;

namespace tg::sql {

class Connection;

// A prepared statement, finalised on destruction. Parameters are 1-based, columns 0-based.
class Statement {
public:
    Statement(Connection &connection, sqlite3_stmt *statement) : _connection(&connection), _stmt(statement) {}
    ~Statement();
    Statement(Statement &&other) noexcept;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    Statement &operator=(Statement &&) = delete;

    Statement &bind(int index, qint64 value);
    Statement &bind(int index, double value);
    Statement &bind(int index, const QString &value);  // a null QString binds NULL
    Statement &bind_blob(int index, const QByteArray &value);
    Statement &bind_null(int index);
    Statement &bind(int index, std::optional<qint64> value);

    // True while a row is available; false once the statement is done.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    void reset();

    bool is_null(int column) const;
    qint64 int64(int column) const;
    std::optional<qint64> optional_int64(int column) const;
    QString text(int column) const;
    QByteArray blob(int column) const;
    // The column's value as an integer when it holds one or a text of decimal digits, else empty.
    std::optional<qint64> integer_like(int column) const;

private:
    Connection *_connection;
    sqlite3_stmt *_stmt;
};

}  // namespace tg::sql
