/*
 * Keeps one account's session in an SQLite database: its data centre and auth key, the peers it
 * has seen, update states and reusable uploads. Opening creates the tables in an empty file, or
 * checks and upgrades those it finds, and then loads the data centre into _dc, from which dc()
 * answers. After that, calls that reach the database lock _mutex and go through _live(), which
 * throws once the store is closed. Changes run inside _write(), which makes each of them one
 * transaction, so a failed change leaves the file as it was.
 */
#include "telegram/session/session_store.h"

#include "telegram/session/sqlite_connection.h"
#include "telegram/session/sqlite_statement.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace tg {

using sql::Connection;
using sql::Statement;

namespace {

const QString EXTENSION = QStringLiteral(".session");
// SQLite's own name for a database without a file. It must not pass through file_path_for(), which
// would append the extension and turn it into an ordinary file name.
const QString MEMORY = QStringLiteral(":memory:");

// The layout of format version 7, column for column, in the order the Python client writes rows.
const QString CREATE_VERSION = QStringLiteral("create table version (version integer primary key)");
const QString CREATE_SESSIONS = QStringLiteral(
    "create table sessions (dc_id integer primary key, server_address text, port integer, auth_key blob, "
    "takeout_id integer)");
const QString CREATE_ENTITIES = QStringLiteral(
    "create table entities (id integer primary key, hash integer not null, username text, phone integer, "
    "name text, date integer)");
// The three-part key lets the same bytes be cached once as a document and once as a photo.
const QString CREATE_SENT_FILES = QStringLiteral(
    "create table sent_files (md5_digest blob, file_size integer, type integer, id integer, hash integer, "
    "primary key(md5_digest, file_size, type))");
const QString CREATE_UPDATE_STATE = QStringLiteral(
    "create table update_state (id integer primary key, pts integer, qts integer, date integer, seq "
    "integer)");

// Only column names are compared, not their types or order.
struct TableColumns {
    const char *table;
    QStringList columns;
};

// The version table is absent here because _check_layout() has to read it before it comes to this
// list.
const QList<TableColumns> &required_columns() {
    static const QList<TableColumns> layout = {
        {"sessions", {"dc_id", "server_address", "port", "auth_key", "takeout_id"}},
        {"entities", {"id", "hash", "username", "phone", "name", "date"}},
        {"sent_files", {"md5_digest", "file_size", "type", "id", "hash"}},
        {"update_state", {"id", "pts", "qts", "date", "seq"}},
    };
    return layout;
}

// Stored names and searched names both pass through here, so " @Alice" finds the row saved as
// "alice". One leading @ is removed, after the spaces around it.
QString normalised_username(const QString &username) {
    QString value = username.trimmed();
    if (value.startsWith(QLatin1Char('@')))
        value.remove(0, 1);
    return value.toLower();
}

// An empty QString need not be a null one. upsert_entities() asks isNull() to tell whether a row
// has a username, so empty text is made null first.
QString null_if_empty(const QString &text) {
    return text.isEmpty() ? QString() : text;
}

qint64 now_seconds() {
    return QDateTime::currentSecsSinceEpoch();
}

// entity_from() reads these columns by position; a change to the order here has to be made there
// too.
const QString ENTITY_COLUMNS = QStringLiteral("select id, hash, username, phone, name, date from entities ");

EntityRow entity_from(const Statement &row) {
    EntityRow entity;
    entity.id = row.int64(0);
    entity.hash = row.int64(1);
    entity.username = row.text(2);
    entity.phone = row.integer_like(3);
    entity.name = row.text(4);
    entity.date = row.optional_int64(5).value_or(0);
    return entity;
}

// Expects a statement whose values are already bound, and looks at its first row only.
std::optional<EntityRow> first_entity(Statement &statement) {
    if (!statement.step())
        return std::nullopt;
    return entity_from(statement);
}

UpdateStateRow update_state_from(const Statement &row) {
    // The Python client writes the date as a REAL; the integer read truncates it to whole seconds.
    return UpdateStateRow{row.int64(0), row.int64(1), row.int64(2), row.int64(3), row.int64(4)};
}

}  // namespace

SessionStore::SessionStore(const QString &path) : _file_path(file_path_for(path)) {
    // The folder may not exist yet for an account whose record was written before its first connection.
    const QString folder = QFileInfo(_file_path).absolutePath();
    QDir().mkpath(folder);
    _open();
}

SessionStore::SessionStore(InMemory) : _file_path(MEMORY) {
    _open();
}

std::unique_ptr<SessionStore> SessionStore::open_in_memory() {
    return std::unique_ptr<SessionStore>(new SessionStore(InMemory{}));
}

SessionStore::~SessionStore() {
    close();
}

// The comparison is case-sensitive: "work" and "work.session" lead to the same file, but
// "work.SESSION" becomes "work.SESSION.session".
QString SessionStore::file_path_for(const QString &path) {
    return path.endsWith(EXTENSION) ? path : path + EXTENSION;
}

// Reads "+49 170-12" as 4917012. Any character besides ASCII digits, plus, space and hyphen
// refuses the whole text, and so do a text without digits and a number beyond 64 bits. Leading
// zeros vanish in the integer.
std::optional<qint64> SessionStore::phone_number(const QString &phone) {
    QString digits;
    for (const QChar c : phone) {
        // isDigit() also accepts digits of other scripts, hence the ASCII limit.
        if (c.isDigit() && c.unicode() < 128)
            digits.append(c);
        else if (c != QLatin1Char('+') && c != QLatin1Char(' ') && c != QLatin1Char('-'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 number = digits.toLongLong(&ok);
    if (!ok || digits.isEmpty())
        return std::nullopt;
    return number;
}

// Any failure on the way drops the connection before the error goes on, so a store is never left
// half open.
void SessionStore::_open() {
    _connection = std::make_unique<Connection>();
    try {
        _connection->open(_file_path);
        // Both the lock wait and the busy timeout: SQLite has one setting for the two.
        _connection->execute(QStringLiteral("pragma busy_timeout = %1").arg(LOCK_WAIT_MS));

        QStringList tables = _table_names();
        // When _create_tables() reports false, another process was quicker; its tables are listed
        // again and then checked like those of any existing file. Tables created here need no
        // check.
        if (tables.isEmpty() && !_create_tables())
            tables = _table_names();
        if (!tables.isEmpty())
            _check_layout(tables);
        // Comes after the layout check, because the query names takeout_id, a column that an older
        // file gains only in _upgrade().
        _load_dc();
    } catch (...) {
        _connection.reset();
        throw;
    }
}

// SQLite's internal tables are left out, so a file holding nothing else counts as empty. The
// underscore is escaped because LIKE would otherwise let it match any character.
QStringList SessionStore::_table_names() {
    QStringList tables;
    Statement list = _connection->prepare(
        QStringLiteral("select name from sqlite_master where type = 'table' and name not like 'sqlite\\_%' "
                       "escape '\\' order by name"));
    while (list.step())
        tables << list.text(0);
    return tables;
}

// Runs fn inside one transaction: it commits when fn returns, and rolls back and passes the error
// on when fn throws. The connection is not tested here, so it must be open. Calls must not be
// nested, since SQLite refuses a begin inside a transaction.
template <typename Fn>
void SessionStore::_write(Fn &&fn) {
    Connection &connection = *_connection;
    // An immediate transaction takes the write lock at once, so waiting for another client happens
    // here and not halfway through the changes. It stands outside the try because a failed begin
    // leaves nothing to roll back.
    connection.execute(QStringLiteral("begin immediate"));
    try {
        fn(connection);
        connection.execute(QStringLiteral("commit"));
    } catch (...) {
        try {
            connection.execute(QStringLiteral("rollback"));
        } catch (...) {
            // Nothing was begun or SQLite already rolled back; the first error is the one to report.
        }
        throw;
    }
}

bool SessionStore::_create_tables() {
    bool created = false;
    _write([&](Connection &connection) {
        // Another client may have created the tables between our look and our write lock.
        if (!_table_names().isEmpty())
            return;
        for (const QString &sql :
             {CREATE_VERSION, CREATE_SESSIONS, CREATE_ENTITIES, CREATE_SENT_FILES, CREATE_UPDATE_STATE})
            connection.execute(sql);
        connection.prepare(QStringLiteral("insert into version values (?)"))
            .bind(1, qint64(FORMAT_VERSION))
            .run();
        // A placeholder row: data centre 0 and an empty key, which _load_dc() reads as an account
        // that has yet to log in.
        connection.prepare(QStringLiteral("insert into sessions values (0, null, null, ?, null)"))
            .bind_blob(1, QByteArray())
            .run();
        created = true;
    });
    return created;
}

// Always throws. Callers rely on that, as _check_layout() does when it reads the version right
// after refusing a missing one.
void SessionStore::_refuse(const QString &why) const {
    throw SessionStoreError(
        QStringLiteral("session file %1 cannot be used: %2").arg(QDir::toNativeSeparators(_file_path), why));
}

namespace {

// A table that does not exist gives an empty list and no error, so _check_layout() reports it as
// lacking its first column. Names are lowered so that the comparison ignores their case.
QStringList columns_of(Connection &connection, const QString &table) {
    QStringList columns;
    Statement info = connection.prepare(QStringLiteral("select name from pragma_table_info(?)"));
    info.bind(1, table);
    while (info.step())
        columns << info.text(0).toLower();
    return columns;
}

}  // namespace

void SessionStore::_check_layout(const QStringList &tables) {
    Connection &connection = *_connection;
    const QSet<QString> names(tables.begin(), tables.end());
    const QStringList session_columns =
        names.contains("sessions") ? columns_of(connection, "sessions") : QStringList();
    // This test precedes the upgrade so that a file of some other format is refused before
    // anything in it is changed.
    const bool ours = names.contains("version") && session_columns.contains("dc_id") &&
                      session_columns.contains("server_address") && session_columns.contains("port") &&
                      session_columns.contains("auth_key");
    if (!ours)
        _refuse(QStringLiteral("it holds another session format (tables: %1)").arg(tables.join(", ")));

    std::optional<qint64> version;
    {
        // The inner scope ends the statement before _upgrade() rewrites the same table.
        Statement read = connection.prepare(QStringLiteral("select version from version"));
        if (read.step())
            version = read.optional_int64(0);
    }
    if (!version)
        _refuse(QStringLiteral("its version table is empty"));
    // A file with a higher version is not altered; the column check below alone decides whether it
    // can be used.
    if (*version < FORMAT_VERSION)
        _upgrade(int(*version));

    // Runs after the upgrade, so columns just added count as present. The version in the message
    // is the one the file had before.
    for (const TableColumns &required : required_columns()) {
        const QStringList present = columns_of(connection, required.table);
        for (const QString &column : required.columns) {
            if (!present.contains(column))
                _refuse(QStringLiteral("table %1 has no column %2 (format version %3)")
                            .arg(QLatin1String(required.table), column)
                            .arg(*version));
        }
    }
}

// All steps share one transaction, so an interrupted upgrade leaves the old file whole. A version
// 2 file loses its upload cache and its peers, then gets an empty sent_files table, whatever else
// it lacks, and the new version number.
void SessionStore::_upgrade(int from_version) {
    // The same steps the Python client takes, so an old file ends up exactly as it would there.
    _write([&](Connection &connection) {
        const auto has_table = [&](const QString &table) {
            Statement find = connection.prepare(
                QStringLiteral("select 1 from sqlite_master where type = 'table' and name = ?"));
            find.bind(1, table);
            return find.step();
        };
        if (from_version <= 2) {
            // The old upload cache had another layout and lasted a day anyway.
            connection.execute(QStringLiteral("drop table if exists sent_files"));
        }
        // This also removes row 0, where the account's own user id is kept, so self_user_id()
        // returns nothing until it is set again.
        if (from_version <= 5) {
            // Access hashes stored by those versions may be wrong; they are fetched again on demand.
            connection.execute(QStringLiteral("delete from entities"));
        }
        // Tables and columns later versions added, whichever of them the file still lacks.
        if (!has_table(QStringLiteral("sent_files")))
            connection.execute(CREATE_SENT_FILES);
        if (!has_table(QStringLiteral("update_state")))
            connection.execute(CREATE_UPDATE_STATE);
        // Each addition is tested first, because adding a column that exists is an error in
        // SQLite.
        if (!columns_of(connection, "sessions").contains("takeout_id"))
            connection.execute(QStringLiteral("alter table sessions add column takeout_id integer"));
        if (!columns_of(connection, "entities").contains("date"))
            connection.execute(QStringLiteral("alter table entities add column date integer"));
        // The number is the table's primary key, so inserting the new one without this delete
        // would leave two versions side by side.
        connection.execute(QStringLiteral("delete from version"));
        connection.prepare(QStringLiteral("insert into version values (?)"))
            .bind(1, qint64(FORMAT_VERSION))
            .run();
    });
}

// Takes the first row only. _dc is reset beforehand, so an empty table yields data centre 0 and no
// key.
void SessionStore::_load_dc() {
    Statement read = _connection->prepare(
        QStringLiteral("select dc_id, server_address, port, auth_key, takeout_id from sessions"));
    _dc = SessionDc{};
    if (!read.step())
        return;
    _dc.dc_id = int(read.int64(0));
    _dc.server_address = read.text(1);
    _dc.port = int(read.optional_int64(2).value_or(0));
    _dc.auth_key = read.blob(3);
    // A key of any other size cannot authorise anything; the account has to log in again.
    if (_dc.auth_key.size() != AUTH_KEY_SIZE)
        _dc.auth_key.clear();
    _dc.takeout_id = read.optional_int64(4);
}

// Turns use after close() into an error in place of a null dereference. The caller must hold
// _mutex for as long as it uses the reference.
Connection &SessionStore::_live() const {
    if (!_connection)
        throw SessionStoreError(
            QStringLiteral("session file %1 is closed").arg(QDir::toNativeSeparators(_file_path)));
    return *_connection;
}

// May be called again without effect. Later database calls throw, while dc() goes on answering
// from memory.
void SessionStore::close() {
    std::lock_guard lock(_mutex);
    _connection.reset();
}

bool SessionStore::is_closed() const {
    std::lock_guard lock(_mutex);
    return !_connection;
}

// Asks SQLite for the value in force on this connection and does not repeat the constant.
int SessionStore::busy_timeout_ms() const {
    std::lock_guard lock(_mutex);
    Statement read = _live().prepare(QStringLiteral("pragma busy_timeout"));
    read.step();
    return int(read.int64(0));
}

SessionDc SessionStore::dc() const {
    std::lock_guard lock(_mutex);
    return _dc;
}

// The caller holds _mutex. A key of the wrong length is refused before the file is touched; an
// empty one is allowed and means no key.
void SessionStore::_write_dc(const SessionDc &dc) {
    if (!dc.auth_key.isEmpty() && dc.auth_key.size() != AUTH_KEY_SIZE)
        throw SessionStoreError(QStringLiteral("session file %1: an auth key must be %2 bytes, not %3")
                                    .arg(QDir::toNativeSeparators(_file_path))
                                    .arg(AUTH_KEY_SIZE)
                                    .arg(dc.auth_key.size()));
    // Called for its check alone: _write() uses the connection without testing it.
    _live();
    _write([&](Connection &connection) {
        // The table is keyed by dc_id, so moving from data centre 2 to 4 would otherwise leave
        // both rows, and _load_dc() could pick up the old one.
        connection.execute(QStringLiteral("delete from sessions"));
        connection.prepare(QStringLiteral("insert or replace into sessions values (?, ?, ?, ?, ?)"))
            .bind(1, qint64(dc.dc_id))
            .bind(2, dc.server_address.isEmpty() ? QString() : dc.server_address)
            .bind(3, dc.port ? std::optional<qint64>(dc.port) : std::nullopt)
            .bind_blob(4, dc.auth_key)
            .bind(5, dc.takeout_id)
            .run();
    });
    // Set only after the commit, so a failed write leaves memory and file in agreement.
    _dc = dc;
}

void SessionStore::set_dc(const SessionDc &dc) {
    std::lock_guard lock(_mutex);
    _write_dc(dc);
}

// Keeps the other fields of the current record. It calls _write_dc() and not set_dc(), which would
// lock _mutex a second time.
void SessionStore::set_auth_key(const QByteArray &auth_key) {
    std::lock_guard lock(_mutex);
    SessionDc dc = _dc;
    dc.auth_key = auth_key;
    _write_dc(dc);
}

// The whole list is one transaction: if one row fails, none is stored. A row without a date gets
// the current time, the same for the entire list.
void SessionStore::upsert_entities(const QList<EntityRow> &rows) {
    std::lock_guard lock(_mutex);
    _live();
    const qint64 now = now_seconds();
    _write([&](Connection &connection) {
        // Replacing overwrites the full row, so a peer that arrives without a phone or username
        // loses the one stored earlier.
        Statement insert =
            connection.prepare(QStringLiteral("insert or replace into entities values (?, ?, ?, ?, ?, ?)"));
        Statement release = connection.prepare(
            QStringLiteral("update entities set username = null where username = ? and id != ?"));
        for (const EntityRow &row : rows) {
            // Row 0 is reserved for the account's own user id; see set_self_user_id().
            if (row.id == 0)
                continue;
            const QString username = null_if_empty(normalised_username(row.username));
            // If peer 10 holds "alice" and peer 20 arrives with "@Alice", row 10 is set to null
            // and row 20 takes the name. Within one list, the later row keeps it.
            if (!username.isNull()) {
                // A username belongs to one peer at a time; whoever held it before has lost it.
                release.reset();
                release.bind(1, username).bind(2, row.id).run();
            }
            // The statement is prepared once for all rows, and SQLite accepts new values only
            // after a reset.
            insert.reset();
            insert.bind(1, row.id)
                .bind(2, row.hash)
                .bind(3, username)
                .bind(4, row.phone)
                .bind(5, null_if_empty(row.name))
                .bind(6, row.date ? row.date : now)
                .run();
        }
    });
}

// The second condition hides row 0, which is no peer, even from a caller that asks for id 0.
std::optional<EntityRow> SessionStore::entity_by_id(qint64 marked_id) const {
    std::lock_guard lock(_mutex);
    Statement find = _live().prepare(ENTITY_COLUMNS + QStringLiteral("where id = ? and id != 0"));
    find.bind(1, marked_id);
    return first_entity(find);
}

// The table does not force usernames to be unique, so the most recently stored holder is chosen.
std::optional<EntityRow> SessionStore::entity_by_username(const QString &username) const {
    const QString wanted = normalised_username(username);
    if (wanted.isEmpty())
        return std::nullopt;
    std::lock_guard lock(_mutex);
    Statement find = _live().prepare(
        ENTITY_COLUMNS + QStringLiteral("where username = ? and id != 0 order by date desc limit 1"));
    find.bind(1, wanted);
    return first_entity(find);
}

// Compares numbers, not text, so spacing and a leading plus make no difference. Text that
// phone_number() refuses finds nothing.
std::optional<EntityRow> SessionStore::entity_by_phone(const QString &phone) const {
    const std::optional<qint64> number = phone_number(phone);
    if (!number)
        return std::nullopt;
    std::lock_guard lock(_mutex);
    Statement find = _live().prepare(ENTITY_COLUMNS + QStringLiteral("where phone = ? and id != 0"));
    find.bind(1, *number);
    return first_entity(find);
}

// The name must match exactly, including case. Display names need not be unique, and no order is
// set among several matches.
std::optional<EntityRow> SessionStore::entity_by_name(const QString &name) const {
    if (name.isEmpty())
        return std::nullopt;
    std::lock_guard lock(_mutex);
    Statement find = _live().prepare(ENTITY_COLUMNS + QStringLiteral("where name = ? and id != 0"));
    find.bind(1, name);
    return first_entity(find);
}

// Ascending marked ids put channels first, then basic groups, then users: -1000000000005, -7, 42.
QList<EntityRow> SessionStore::entities() const {
    std::lock_guard lock(_mutex);
    Statement all = _live().prepare(ENTITY_COLUMNS + QStringLiteral("where id != 0 order by id"));
    QList<EntityRow> rows;
    while (all.step())
        rows << entity_from(all);
    return rows;
}

// The user id sits in the hash column of row 0, whose own id marks it as the account's entry.
std::optional<qint64> SessionStore::self_user_id() const {
    std::lock_guard lock(_mutex);
    Statement find = _live().prepare(QStringLiteral("select hash from entities where id = 0"));
    if (!find.step())
        return std::nullopt;
    return find.int64(0);
}

void SessionStore::set_self_user_id(qint64 user_id) {
    std::lock_guard lock(_mutex);
    _live();
    _write([&](Connection &connection) {
        connection
            .prepare(QStringLiteral("insert or replace into entities values (0, ?, null, null, null, ?)"))
            .bind(1, user_id)
            .bind(2, now_seconds())
            .run();
    });
}

std::optional<UpdateStateRow> SessionStore::update_state(qint64 id) const {
    std::lock_guard lock(_mutex);
    Statement find =
        _live().prepare(QStringLiteral("select id, pts, qts, date, seq from update_state where id = ?"));
    find.bind(1, id);
    if (!find.step())
        return std::nullopt;
    return update_state_from(find);
}

// The account's own state, id 0, comes before the channels, whose bare ids are positive.
QList<UpdateStateRow> SessionStore::update_states() const {
    std::lock_guard lock(_mutex);
    Statement all =
        _live().prepare(QStringLiteral("select id, pts, qts, date, seq from update_state order by id"));
    QList<UpdateStateRow> rows;
    while (all.step())
        rows << update_state_from(all);
    return rows;
}

// Stores the row as given, without comparing it with the one it replaces, so the caller must pass
// states in their proper order.
void SessionStore::set_update_state(const UpdateStateRow &state) {
    std::lock_guard lock(_mutex);
    _live();
    _write([&](Connection &connection) {
        connection.prepare(QStringLiteral("insert or replace into update_state values (?, ?, ?, ?, ?)"))
            .bind(1, state.id)
            .bind(2, state.pts)
            .bind(3, state.qts)
            .bind(4, state.date)
            .bind(5, state.seq)
            .run();
    });
}

// Digest, size and type must all match; the result repeats them and adds the stored id and access
// hash.
std::optional<SentFileRow> SessionStore::sent_file(const QByteArray &md5_digest, qint64 file_size,
                                                   int type) const {
    std::lock_guard lock(_mutex);
    Statement find = _live().prepare(QStringLiteral(
        "select id, hash from sent_files where md5_digest = ? and file_size = ? and type = ?"));
    find.bind_blob(1, md5_digest).bind(2, file_size).bind(3, qint64(type));
    if (!find.step())
        return std::nullopt;
    return SentFileRow{md5_digest, file_size, type, find.int64(0), find.int64(1)};
}

// Uploading the same content again as the same type replaces the earlier id and hash.
void SessionStore::cache_sent_file(const SentFileRow &row) {
    std::lock_guard lock(_mutex);
    _live();
    _write([&](Connection &connection) {
        connection.prepare(QStringLiteral("insert or replace into sent_files values (?, ?, ?, ?, ?)"))
            .bind_blob(1, row.md5_digest)
            .bind(2, row.file_size)
            .bind(3, qint64(row.type))
            .bind(4, row.id)
            .bind(5, row.hash)
            .run();
    });
}

}  // namespace tg
