// Connection, transaction scope, schema and migrations.
#include "storage/storage.h"

#include "core/local_time.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Brings the SQLite file's schema up to date at construction and supplies the connections and
// nested transaction scopes that storage operations run in. The outermost scope takes the store's
// lock, opens a connection and begins a write transaction; scopes opened inside it share that
// connection and add savepoints. Schema setup passes through the same scopes, so its table
// creation, added columns and seeded rows commit or roll back together. Scopes must end in the
// reverse order of their creation, because the depth count decides which savepoint a scope owns
// and when the connection closes.
const char *const SCHEMA_TABLES_FIRST = R"SQL(
CREATE TABLE IF NOT EXISTS session_accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_name TEXT NOT NULL UNIQUE,
    account_type TEXT NOT NULL,
    phone TEXT DEFAULT '',
    user_id TEXT DEFAULT '',
    username TEXT DEFAULT '',
    first_name TEXT DEFAULT '',
    last_name TEXT DEFAULT '',
    proxy_id TEXT DEFAULT '',
    is_active INTEGER DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS templates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    template_type TEXT DEFAULT 'text',
    content TEXT DEFAULT '',
    media_path TEXT DEFAULT '',
    enabled INTEGER DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS listener_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    listener_session TEXT DEFAULT '',
    source_group_id TEXT DEFAULT '',
    source_group_link TEXT DEFAULT '',
    source_group_title TEXT DEFAULT '',
    last_message_id INTEGER DEFAULT 0,
    enabled INTEGER DEFAULT 0,
    heartbeat_seconds INTEGER DEFAULT 5,
    auto_join_source_for_user_id INTEGER DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS proxies (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    proxy_type TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    username TEXT DEFAULT '',
    password TEXT DEFAULT '',
    enabled INTEGER DEFAULT 1,
    note TEXT DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    level TEXT NOT NULL,
    module TEXT NOT NULL,
    message TEXT NOT NULL,
    details TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS captured_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    listener_session TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    sender_id TEXT DEFAULT '',
    sender_name TEXT DEFAULT '',
    sender_username TEXT DEFAULT '',
    text_content TEXT DEFAULT '',
    message_time TEXT DEFAULT '',
    raw_json TEXT DEFAULT '',
    created_at TEXT NOT NULL,
    UNIQUE (listener_session, chat_id, message_id)
);
CREATE TABLE IF NOT EXISTS review_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    target_peer TEXT NOT NULL,
    account_session TEXT NOT NULL,
    template_id INTEGER NOT NULL,
    status TEXT NOT NULL,
    result TEXT DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS review_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL,
    customer_name TEXT DEFAULT '',
    source_chat_id TEXT DEFAULT '',
    source_message_id INTEGER DEFAULT 0,
    source_message_time TEXT DEFAULT '',
    source_text TEXT DEFAULT '',
    status TEXT NOT NULL DEFAULT 'pending_review',
    assigned_session TEXT DEFAULT '',
    assigned_slot INTEGER DEFAULT 0,
    template_id INTEGER DEFAULT 0,
    round_no INTEGER DEFAULT 0,
    result_text TEXT DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)SQL";

// The CHECK on id limits the table to a single row, which _create_schema seeds. IF NOT EXISTS
// leaves an older table as it is, so a column added here also needs an add_missing_column call.
const char *const SCHEMA_ROUND_ROBIN = R"SQL(
CREATE TABLE IF NOT EXISTS round_robin_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    round_no INTEGER DEFAULT 1,
    used_slots_json TEXT DEFAULT '[]',
    updated_at TEXT NOT NULL,
    used_sessions_json TEXT DEFAULT '[]'
);
)SQL";

const char *const SCHEMA_FLAGS_AND_PREFS = R"SQL(
CREATE TABLE IF NOT EXISTS account_runtime_flags (
    session_name TEXT PRIMARY KEY,
    forced_status TEXT DEFAULT '',
    note TEXT DEFAULT '',
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS dialog_prefs (
    session_name TEXT NOT NULL,
    peer_id INTEGER NOT NULL,
    pinned INTEGER DEFAULT 0,
    muted INTEGER DEFAULT 0,
    blocked INTEGER DEFAULT 0,
    hidden INTEGER DEFAULT 0,
    pinned_at TEXT DEFAULT '',
    updated_at TEXT NOT NULL,
    PRIMARY KEY (session_name, peer_id)
);
)SQL";

const char *const SCHEMA_HISTORY_CACHE = R"SQL(
CREATE TABLE IF NOT EXISTS message_history_cache (
    session_name TEXT NOT NULL,
    peer_key TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (session_name, peer_key)
);
)SQL";

// Adds `column` with its declaration when an older file lacks it; rows keep their values.
void add_missing_column(SqlConnection &db, const QString &table, const QString &column,
                        const QString &declaration) {
    // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error, hence the
    // look-up first. Identifiers cannot be bound as parameters, so the three strings go straight
    // into the SQL and must be literals from this code. The table must already exist.
    if (!db.table_columns(table).contains(column))
        db.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(table, column, declaration));
}

}  // namespace

Storage::Storage(const QString &db_path) : _db_path(db_path) {
    // SQLite creates a missing file but not its folder, so the folder has to exist before the
    // first connection. With working directory /opt, the path data/app.db gives /opt/data.
    const QString folder = QFileInfo(_db_path).absolutePath();
    if (!QDir().mkpath(folder))
        throw AppError(QStringLiteral("无法创建数据库文件 %1：无法创建文件夹 %2").arg(_db_path, folder));
    try {
        _create_schema();
    } catch (const AppError &error) {
        // An error that already names the file is rethrown as it is, which keeps its dynamic type,
        // DatabaseError with its code included. The wrapped form below is a plain AppError that
        // carries only the text.
        if (error.text().contains(_db_path))
            throw;
        throw AppError(QStringLiteral("无法打开数据库文件 %1：%2").arg(_db_path, error.text()));
    }
}

Storage::~Storage() {
    // The destructor body runs before the members are destroyed, so the logger is unbound while
    // the lock and the path still exist.
    AppLogger::instance().unbind_storage(this);
}

QString Storage::now() {
    return local_time_text();
}

std::unique_ptr<SqlConnection> Storage::connect() {
    auto db = std::make_unique<SqlConnection>(_db_path, BUSY_TIMEOUT_MS);
    {
        // Cursor calls this with the lock already held by the same thread, which works only
        // because the mutex is recursive.
        std::lock_guard lock(_lock);
        if (!_wal_set) {
            db->exec(QStringLiteral("PRAGMA journal_mode=WAL"));
            _wal_set = true;
        }
    }
    // Unlike the journal mode, these two settings belong to the connection and must be repeated on
    // each new one. In WAL mode, synchronous=NORMAL may lose the latest commits on a power cut but
    // does not corrupt the file.
    db->exec(QStringLiteral("PRAGMA busy_timeout=%1").arg(BUSY_TIMEOUT_MS));
    db->exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    return db;
}

// The lock is taken in the initialiser list, before _depth is read. Should the body throw, the
// already built _lock member is still destroyed and releases the mutex.
Storage::Cursor::Cursor(Storage &storage) : _storage(storage), _lock(storage._lock) {
    if (_storage._depth == 0) {
        _storage._owned = _storage.connect();
        _storage._active = _storage._owned.get();
        try {
            // Taking the write lock up front keeps read-then-write operations from failing on a
            // snapshot that another process changed in between.
            _storage._active->exec(QStringLiteral("BEGIN IMMEDIATE"));
        } catch (...) {
            // A constructor that throws gets no destructor call, so the shared connection must be
            // cleared here. The depth is still 0, and the next scope starts afresh.
            _storage._active = nullptr;
            _storage._owned.reset();
            throw;
        }
    } else {
        // The name uses the depth before it is raised: the second scope sees 1, creates nested_1
        // and then holds _depth 2, which is why commit and rollback use _depth - 1.
        _storage._active->exec(QStringLiteral("SAVEPOINT nested_%1").arg(_storage._depth));
    }
    // Raised only after the SQL succeeded, so a failed BEGIN or SAVEPOINT leaves the count as it
    // was.
    _depth = ++_storage._depth;
    _db = _storage._active;
}

void Storage::Cursor::commit() {
    if (_done)
        return;
    // Only the outermost scope makes writes permanent. Releasing a savepoint merges its writes
    // into the enclosing transaction, and they are still lost if that one rolls back.
    if (_depth == 1)
        _db->exec(QStringLiteral("COMMIT"));
    else
        _db->exec(QStringLiteral("RELEASE nested_%1").arg(_depth - 1));
    // Set last, so that when COMMIT or RELEASE throws, the destructor still rolls back.
    _done = true;
}

Storage::Cursor::~Cursor() {
    if (!_done) {
        try {
            if (_depth == 1) {
                _db->exec(QStringLiteral("ROLLBACK"));
            } else {
                // ROLLBACK TO undoes the writes but leaves the savepoint open; the RELEASE after
                // it removes it.
                _db->exec(QStringLiteral("ROLLBACK TO nested_%1").arg(_depth - 1));
                _db->exec(QStringLiteral("RELEASE nested_%1").arg(_depth - 1));
            }
        } catch (...) {
            // Closing the connection below discards whatever is left of the transaction.
        }
    }
    // Runs after a commit and a rollback alike. At depth 0 the connection closes while the mutex
    // is still held, since _lock is destroyed only after this body.
    --_storage._depth;
    if (_storage._depth == 0) {
        _storage._active = nullptr;
        _storage._owned.reset();
    }
}

// Runs on each construction, so each step must do no harm when repeated on a current file. Tables
// come before the columns and rows that depend on them.
void Storage::_create_schema() {
    transaction([](SqlConnection &db) {
        const QString stamp = now();
        db.exec(QString::fromUtf8(SCHEMA_TABLES_FIRST));
        add_missing_column(db, QStringLiteral("review_items"), QStringLiteral("customer_name"),
                           QStringLiteral("TEXT DEFAULT ''"));

        db.exec(QString::fromUtf8(SCHEMA_ROUND_ROBIN));
        // Seeds row 1 once; on later starts OR IGNORE keeps the stored round. used_sessions_json
        // is left out because an older table gains that column only in the next step.
        db.execute(QStringLiteral(
                       "INSERT OR IGNORE INTO round_robin_state (id, round_no, used_slots_json, updated_at) "
                       "VALUES (1, 1, '[]', ?)"),
                   {stamp});
        add_missing_column(db, QStringLiteral("round_robin_state"), QStringLiteral("used_sessions_json"),
                           QStringLiteral("TEXT DEFAULT '[]'"));
        // Must follow the column's creation. It turns NULL or empty text into an empty JSON array
        // and leaves stored lists alone.
        db.exec(
            QStringLiteral("UPDATE round_robin_state SET used_sessions_json = '[]' "
                           "WHERE id = 1 AND (used_sessions_json IS NULL OR used_sessions_json = '')"));

        db.exec(QString::fromUtf8(SCHEMA_FLAGS_AND_PREFS));
        add_missing_column(db, QStringLiteral("dialog_prefs"), QStringLiteral("hidden"),
                           QStringLiteral("INTEGER DEFAULT 0"));

        db.exec(QString::fromUtf8(SCHEMA_HISTORY_CACHE));

        // Names only id and updated_at, so the other columns take their defaults and the insert
        // also works on a table without the column added below.
        db.execute(QStringLiteral("INSERT OR IGNORE INTO listener_config (id, updated_at) VALUES (1, ?)"),
                   {stamp});
        add_missing_column(db, QStringLiteral("listener_config"),
                           QStringLiteral("auto_join_source_for_user_id"),
                           QStringLiteral("INTEGER DEFAULT 0"));
    });
}
