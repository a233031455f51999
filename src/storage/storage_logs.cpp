// The logs table.
#include "storage/storage.h"

namespace {

// The values must stay in the column order of INSERT_LOG, which binds them by position. Empty
// time, level and module get defaults; message and details go in as given.
QVariantList log_values(const LogRecord &record, const QString &stamp) {
    auto or_default = [](const QString &value, const QString &fallback) {
        return value.isEmpty() ? fallback : value;
    };
    return {or_default(record.created_at, stamp), or_default(record.level, QStringLiteral("INFO")),
            or_default(record.module, QStringLiteral("app")), record.message, record.details};
}

const QString INSERT_LOG =
    QStringLiteral("INSERT INTO logs (created_at, level, module, message, details) VALUES (?, ?, ?, ?, ?)");

}  // namespace

void Storage::add_log(const LogRecord &record) {
    add_logs({record});
}

// A batch shares one transaction, one prepared statement and one time stamp, so records without
// their own time all get the same one. Reading by id then still tells their order.
void Storage::add_logs(const QList<LogRecord> &records) {
    if (records.isEmpty())
        return;
    transaction([&](SqlConnection &db) {
        const QString stamp = now();
        SqlStatement insert = db.prepare(INSERT_LOG);
        for (const LogRecord &record : records) {
            insert.bind_all(log_values(record, stamp)).run();
            // The statement has to be reset before it can be bound and run for the next record.
            insert.reset();
        }
    });
}

// An empty level or module means no filter on that column. With level "ERROR" and no module the
// query becomes WHERE level = ? ORDER BY id DESC LIMIT ?, with the arguments ERROR and the limit.
// Conditions and arguments are appended in pairs, and the limit comes last to match the final
// placeholder.
QList<LogRecord> Storage::get_logs(const QString &level, const QString &module, int limit) {
    return transaction([&](SqlConnection &db) {
        QStringList where;
        QVariantList args;
        if (!level.isEmpty()) {
            where << QStringLiteral("level = ?");
            args << level;
        }
        if (!module.isEmpty()) {
            where << QStringLiteral("module = ?");
            args << module;
        }
        QString sql = QStringLiteral("SELECT created_at, level, module, message, details FROM logs");
        if (!where.isEmpty())
            sql += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
        sql += QStringLiteral(" ORDER BY id DESC LIMIT ?");
        args << limit;
        QList<LogRecord> records;
        for (const SqlRow &row : db.query(sql, args))
            records.append(LogRecord::from_map(row));
        return records;
    });
}
