#pragma once

#include "telegram/session/session_records.h"
#include "telegram/session/session_store_error.h"

#include <QList>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace tg {

namespace sql {
class Connection;
}

// The account's ".session" file: an SQLite database in version 7 of the widely used Python MTProto
// client's layout (tables version, sessions, entities, sent_files, update_state), so files written
// by that client work as they are and files written here work there.
//
// Any thread. One connection is kept open from construction to close(), guarded by the store's own
// mutex. Every write is its own IMMEDIATE transaction, committed before the call returns, so the
// store never holds a lock on the file between calls. The lock wait is 350 ms: a file that another
// connection keeps locked fails fast with a SessionStoreError whose text contains
// "database is locked" and the file name, instead of blocking the caller's event loop.
// The sessions row (home data centre, auth key) is read once on opening and cached, so reading it
// never touches the file; entity, update-state and upload-cache calls go to the file every time.
class SessionStore {
public:
    static constexpr int FORMAT_VERSION = 7;
    static constexpr int LOCK_WAIT_MS = 350;
    static constexpr int AUTH_KEY_SIZE = 256;

    // Opens the store for `path`, appending ".session" unless the path already ends with it. The
    // parent folder is created first (failures are left to the open). An empty database gets the
    // tables; a file of an older version of the layout is upgraded. Throws SessionStoreError when
    // the file is locked, is not SQLite, or holds another session format.
    explicit SessionStore(const QString &path);
    // A private store that lives in memory only (nothing is written to disk).
    static std::unique_ptr<SessionStore> open_in_memory();
    ~SessionStore();
    SessionStore(const SessionStore &) = delete;
    SessionStore &operator=(const SessionStore &) = delete;

    // The file a path given to the constructor names.
    static QString file_path_for(const QString &path);
    // The digits of a phone number as the entities table keeps them; empty when there are none.
    static std::optional<qint64> phone_number(const QString &phone);

    QString file_path() const { return _file_path; }  // ":memory:" for an in-memory store
    // Closes the file. Idempotent. Afterwards dc() still answers from its copy; every other call
    // throws SessionStoreError.
    void close();
    bool is_closed() const;
    // The lock wait the open connection actually has, as SQLite reports it.
    int busy_timeout_ms() const;

    // The home data centre and its auth key (one row, rewritten on every change).
    SessionDc dc() const;
    // The auth key must be empty or 256 bytes.
    void set_dc(const SessionDc &dc);
    void set_auth_key(const QByteArray &auth_key);

    // Inserts or replaces peers by marked id. Usernames are stored without "@" in lower case (and
    // taken away from any other peer that had them); empty usernames and names become NULL; the
    // date is the row's own when set, else now. Rows with id 0 are skipped (that row is the own id).
    void upsert_entities(const QList<EntityRow> &rows);
    std::optional<EntityRow> entity_by_id(qint64 marked_id) const;
    // Case-insensitive, "@" optional; the most recently stored peer wins when a file has several.
    std::optional<EntityRow> entity_by_username(const QString &username) const;
    std::optional<EntityRow> entity_by_phone(const QString &phone) const;
    std::optional<EntityRow> entity_by_name(const QString &name) const;
    QList<EntityRow> entities() const;  // every peer, without the own-id row
    // The own user id, kept as the hash of the row with id 0.
    std::optional<qint64> self_user_id() const;
    void set_self_user_id(qint64 user_id);

    std::optional<UpdateStateRow> update_state(qint64 id) const;
    QList<UpdateStateRow> update_states() const;
    void set_update_state(const UpdateStateRow &state);

    std::optional<SentFileRow> sent_file(const QByteArray &md5_digest, qint64 file_size, int type) const;
    void cache_sent_file(const SentFileRow &row);

private:
    struct InMemory {};
    explicit SessionStore(InMemory);

    void _open();
    QStringList _table_names();
    // False when another client created the tables first.
    bool _create_tables();
    void _upgrade(int from_version);
    void _check_layout(const QStringList &tables);
    void _load_dc();
    void _write_dc(const SessionDc &dc);
    sql::Connection &_live() const;
    template <typename Fn>
    void _write(Fn &&fn);
    [[noreturn]] void _refuse(const QString &why) const;

    QString _file_path;
    mutable std::mutex _mutex;
    std::unique_ptr<sql::Connection> _connection;
    SessionDc _dc;
};

}  // namespace tg
