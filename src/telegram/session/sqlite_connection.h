#pragma once

#include <QString>

struct sqlite3;

namespace tg::sql {

class Statement;

// One owned sqlite3 handle for the session store. Not synchronised: the owner serialises calls.
// Failures throw SessionStoreError whose text carries SQLite's own message and the file name.
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Opens (creating when missing) `path` for reading and writing; ":memory:" gives a private
    // in-memory database. The handle is serialised by SQLite too, so it may be used from any thread.
    void open(const QString &path);
    void close();
    bool is_open() const { return _db != nullptr; }
    const QString &path() const { return _path; }

    // Runs one or more statements without parameters.
    void execute(const QString &sql);
    Statement prepare(const QString &sql);

    // Throws the error for the last failed call on this handle, `code` being its result code.
    [[noreturn]] void fail(int code) const;

    sqlite3 *handle() const { return _db; }

private:
    sqlite3 *_db = nullptr;
    QString _path;
};

}  // namespace tg::sql
