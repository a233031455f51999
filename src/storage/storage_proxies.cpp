// The proxy pool and the binding of accounts to proxies.
#include "storage/storage.h"

#include "core/credential_protection.h"
#include "storage/record_values.h"

namespace {

// The table holds the password in the form protect_credential gave it in add_proxy. Both proxy
// readers go through here, so callers see the revealed password.
ProxyRow proxy_from_row(const SqlRow &row) {
    ProxyRow proxy = ProxyRow::from_map(row);
    proxy.password = reveal_credential(proxy.password);
    return proxy;
}

}  // namespace

void Storage::add_proxy(const ProxyRow &row) {
    add_proxy(row.to_map());
}

// Inserts a proxy or overwrites the one with the same id. Input is checked before the transaction
// starts, so a rejected payload writes nothing. A required key that is present but holds an empty
// string passes this check.
void Storage::add_proxy(const QVariantMap &payload) {
    for (const char *key : {"id", "name", "proxy_type", "host", "port"}) {
        const QVariant value = payload.value(QString::fromLatin1(key));
        if (!value.isValid() || value.isNull())
            throw AppError(QStringLiteral("代理信息缺少必填字段：%1").arg(QString::fromLatin1(key)));
    }
    const QVariant port_value = payload.value(QStringLiteral("port"));
    bool port_ok = false;
    // The port may come as text or as a number: " 1080 " and 1080 both give 1080, while "abc"
    // leaves port_ok false and throws.
    const int port = port_value.typeId() == QMetaType::QString
                         ? port_value.toString().trimmed().toInt(&port_ok)
                         : port_value.toInt(&port_ok);
    if (!port_ok)
        throw AppError(QStringLiteral("代理端口无效：%1").arg(port_value.toString()));

    const QString stamp = now();
    // A given creation time matters only for a new id. The conflict branch leaves created_at out,
    // so an existing proxy keeps its first one and its place in get_proxies.
    QString created_at = record_values::text(payload, QStringLiteral("created_at"));
    if (created_at.isEmpty())
        created_at = stamp;
    const bool enabled = record_values::flag(payload, QStringLiteral("enabled"), true);
    const QString password = protect_credential(record_values::text(payload, QStringLiteral("password")));

    transaction([&](SqlConnection &db) {
        // On a conflict the other columns, password included, take the new values. A payload must
        // therefore carry the full proxy, not just the fields that changed.
        db.execute(
            QStringLiteral("INSERT INTO proxies (id, name, proxy_type, host, port, username, password, "
                           "enabled, note, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                           "ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                           "proxy_type = excluded.proxy_type, host = excluded.host, port = excluded.port, "
                           "username = excluded.username, password = excluded.password, "
                           "enabled = excluded.enabled, note = excluded.note, "
                           "updated_at = excluded.updated_at"),
            {record_values::text(payload, QStringLiteral("id")),
             record_values::text(payload, QStringLiteral("name")),
             record_values::text(payload, QStringLiteral("proxy_type")),
             record_values::text(payload, QStringLiteral("host")), port,
             record_values::text(payload, QStringLiteral("username")), password, enabled ? 1 : 0,
             record_values::text(payload, QStringLiteral("note")), created_at, stamp});
    });
}

// Removes the proxy and unbinds its accounts in one transaction, so that no account is left
// pointing at a deleted id.
void Storage::delete_proxy(const QString &proxy_id) {
    transaction([&](SqlConnection &db) {
        db.execute(QStringLiteral("DELETE FROM proxies WHERE id = ?"), {proxy_id});
        if (proxy_id.isEmpty())
            return;  // an empty id is "no proxy": unbound accounts stay as they are
        db.execute(
            QStringLiteral("UPDATE session_accounts SET proxy_id = '', updated_at = ? WHERE proxy_id = ?"),
            {now(), proxy_id});
    });
}

void Storage::clear_proxies() {
    transaction([&](SqlConnection &db) {
        db.exec(QStringLiteral("DELETE FROM proxies"));
        // The WHERE clause skips accounts that have no proxy, so their updated_at does not change.
        db.execute(QStringLiteral("UPDATE session_accounts SET proxy_id = '', updated_at = ? "
                                  "WHERE proxy_id IS NOT NULL AND proxy_id != ''"),
                   {now()});
    });
}

void Storage::update_proxy_note(const QString &proxy_id, const QString &note) {
    transaction([&](SqlConnection &db) {
        // A null note is turned into an empty, non-null string before it is bound. An unknown id
        // updates nothing.
        db.execute(QStringLiteral("UPDATE proxies SET note = ?, updated_at = ? WHERE id = ?"),
                   {note.isNull() ? QString(QLatin1String("")) : note, now(), proxy_id});
    });
}

// Deals the proxies out to the accounts in turn and returns the number of accounts. With ids a, b
// and five accounts the result is a, b, a, b, a, in the order get_session_accounts gives. An id
// listed twice gets a double share.
int Storage::rebind_all_accounts(const QStringList &proxy_ids, const QString &account_type) {
    QStringList ids;
    for (const QString &id : proxy_ids) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty())
            ids.append(trimmed);
    }
    // With no usable id the present bindings stay as they are. This also keeps the modulo below
    // from dividing by zero.
    if (ids.isEmpty())
        return 0;
    return transaction([&](SqlConnection &db) {
        const QList<AccountRecord> accounts = get_session_accounts(account_type);
        const QString stamp = now();
        SqlStatement update = db.prepare(
            QStringLiteral("UPDATE session_accounts SET proxy_id = ?, updated_at = ? WHERE id = ?"));
        for (int i = 0; i < accounts.size(); ++i) {
            update.bind_all({ids.at(i % ids.size()), stamp, accounts.at(i).id}).run();
            update.reset();
        }
        return int(accounts.size());
    });
}

// Newest proxies first; those created at the same time are sorted by name.
QList<ProxyRow> Storage::get_proxies() {
    return transaction([](SqlConnection &db) {
        QList<ProxyRow> proxies;
        for (const SqlRow &row :
             db.query(QStringLiteral("SELECT * FROM proxies ORDER BY created_at DESC, name ASC")))
            proxies.append(proxy_from_row(row));
        return proxies;
    });
}

std::optional<ProxyRow> Storage::get_proxy(const QString &proxy_id) {
    return transaction([&](SqlConnection &db) -> std::optional<ProxyRow> {
        const auto row = db.query_one(QStringLiteral("SELECT * FROM proxies WHERE id = ?"), {proxy_id});
        if (!row)
            return std::nullopt;
        return proxy_from_row(*row);
    });
}
