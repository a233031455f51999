// session_accounts and the runtime flags kept per account.
#include "storage/storage.h"

// Keeps accounts and their forced-status flags in two separate tables, both keyed by session name.
// Each operation that reaches the database runs in one transaction, and rows read become records
// through from_map. Account operations use the session name exactly as given, while flag
// operations trim it first and treat a blank name as nothing to do. The tables are not linked, so
// changing or deleting an account leaves its flag row untouched.
void Storage::upsert_session_account(const AccountRecord &account) {
    transaction([&](SqlConnection &db) {
        const QString stamp = now();
        // ON CONFLICT updates the row in place, whereas INSERT OR REPLACE would delete it and hand
        // out a new id. The single :stamp parameter fills both time columns on insert; on conflict
        // only updated_at takes it, so the first creation time stays. A new account column has to
        // be added to the insert list, the values, the update list and the map.
        db.execute(
            QStringLiteral("INSERT INTO session_accounts (session_name, account_type, phone, user_id, "
                           "username, first_name, last_name, proxy_id, is_active, created_at, updated_at) "
                           "VALUES (:session_name, :account_type, :phone, :user_id, :username, "
                           ":first_name, :last_name, :proxy_id, :is_active, :stamp, :stamp) "
                           "ON CONFLICT(session_name) DO UPDATE SET account_type = excluded.account_type, "
                           "phone = excluded.phone, user_id = excluded.user_id, "
                           "username = excluded.username, first_name = excluded.first_name, "
                           "last_name = excluded.last_name, proxy_id = excluded.proxy_id, "
                           "is_active = excluded.is_active, updated_at = excluded.updated_at"),
            QVariantMap{{QStringLiteral("session_name"), account.session_name},
                        {QStringLiteral("account_type"), account.account_type},
                        {QStringLiteral("phone"), account.phone},
                        {QStringLiteral("user_id"), account.user_id},
                        {QStringLiteral("username"), account.username},
                        {QStringLiteral("first_name"), account.first_name},
                        {QStringLiteral("last_name"), account.last_name},
                        {QStringLiteral("proxy_id"), account.proxy_id},
                        {QStringLiteral("is_active"), account.is_active ? 1 : 0},
                        {QStringLiteral("stamp"), stamp}});
    });
}

// An unknown name deletes nothing and raises no error.
void Storage::remove_session_account(const QString &session_name) {
    transaction([&](SqlConnection &db) {
        db.execute(QStringLiteral("DELETE FROM session_accounts WHERE session_name = ?"), {session_name});
    });
}

// Returns active accounts only; an empty account_type means no filter by type. An inactive account
// can still be read by name through get_session_account.
QList<AccountRecord> Storage::get_session_accounts(const QString &account_type) {
    return transaction([&](SqlConnection &db) {
        QList<SqlRow> rows;
        // BINARY collation: plain byte order of the names.
        if (account_type.isEmpty())
            rows = db.query(QStringLiteral(
                "SELECT * FROM session_accounts WHERE is_active = 1 ORDER BY session_name ASC"));
        else
            rows = db.query(
                QStringLiteral("SELECT * FROM session_accounts WHERE is_active = 1 AND account_type = ? "
                               "ORDER BY session_name ASC"),
                {account_type});
        QList<AccountRecord> accounts;
        for (const SqlRow &row : rows)
            accounts.append(AccountRecord::from_map(row));
        return accounts;
    });
}

std::optional<AccountRecord> Storage::get_session_account(const QString &session_name) {
    // The return type is spelled out because the two returns, nullopt and a record, would
    // otherwise deduce different types.
    return transaction([&](SqlConnection &db) -> std::optional<AccountRecord> {
        const auto row = db.query_one(QStringLiteral("SELECT * FROM session_accounts WHERE session_name = ?"),
                                      {session_name});
        if (!row)
            return std::nullopt;
        return AccountRecord::from_map(*row);
    });
}

std::optional<RuntimeFlag> Storage::get_account_runtime_flag(const QString &session_name) {
    const QString name = session_name.trimmed();
    // Returns before the transaction, so a blank name neither takes the lock nor opens a
    // connection.
    if (name.isEmpty())
        return std::nullopt;
    return transaction([&](SqlConnection &db) -> std::optional<RuntimeFlag> {
        const auto row = db.query_one(
            QStringLiteral("SELECT * FROM account_runtime_flags WHERE session_name = ?"), {name});
        if (!row)
            return std::nullopt;
        return RuntimeFlag::from_map(*row);
    });
}

// Returns flags keyed by session name; a requested name without a stored flag has no entry, so
// callers must allow for its absence.
QMap<QString, RuntimeFlag> Storage::get_account_runtime_flags(const QStringList &session_names) {
    QStringList names;
    for (const QString &name : session_names) {
        const QString trimmed = name.trimmed();
        // Trims before comparing, so "a", " a " and "" reduce to the single name "a".
        if (!trimmed.isEmpty() && !names.contains(trimmed))
            names.append(trimmed);
    }
    return transaction([&](SqlConnection &db) {
        QList<SqlRow> rows;
        // Tests the filtered list, so a list of blank names reads the whole table just as an empty
        // list does.
        if (names.isEmpty()) {
            rows = db.query(QStringLiteral("SELECT * FROM account_runtime_flags"));
        } else {
            QStringList marks;
            QVariantList args;
            for (const QString &name : names) {
                // One placeholder per name keeps the names out of the SQL text: three names give
                // IN (?,?,?) with three bound values. SQLite limits the parameters of one
                // statement, which bounds the length of the list.
                marks << QStringLiteral("?");
                args << name;
            }
            rows = db.query(QStringLiteral("SELECT * FROM account_runtime_flags WHERE session_name IN (%1)")
                                .arg(marks.join(QLatin1Char(','))),
                            args);
        }
        QMap<QString, RuntimeFlag> flags;
        for (const SqlRow &row : rows) {
            RuntimeFlag flag = RuntimeFlag::from_map(row);
            flags.insert(flag.session_name, flag);
        }
        return flags;
    });
}

// Sets or removes a flag depending on the status: one that is blank after trimming deletes the
// row, so no row is written with an empty forced status.
void Storage::set_account_runtime_flag(const QString &session_name, const QString &forced_status,
                                       const QString &note) {
    const QString name = session_name.trimmed();
    if (name.isEmpty())
        return;
    const QString status = forced_status.trimmed();
    transaction([&](SqlConnection &db) {
        if (status.isEmpty()) {
            db.execute(QStringLiteral("DELETE FROM account_runtime_flags WHERE session_name = ?"), {name});
            // Leaves only the lambda; transaction still commits the delete.
            return;
        }
        // Replaces the whole row, so a call without a note also discards the earlier note. The
        // note is stored untrimmed, unlike the name and the status.
        db.execute(QStringLiteral("INSERT OR REPLACE INTO account_runtime_flags "
                                  "(session_name, forced_status, note, updated_at) VALUES (?, ?, ?, ?)"),
                   {name, status, note, now()});
    });
}

// Has the same effect as setting a blank status; clearing a flag that does not exist changes
// nothing.
void Storage::clear_account_runtime_flag(const QString &session_name) {
    const QString name = session_name.trimmed();
    if (name.isEmpty())
        return;
    transaction([&](SqlConnection &db) {
        db.execute(QStringLiteral("DELETE FROM account_runtime_flags WHERE session_name = ?"), {name});
    });
}
