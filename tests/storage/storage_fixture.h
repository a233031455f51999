/*
 * Gives each test its own Storage on a database file under a temporary root, with raw SQL helpers
 * that go through Storage::transaction to read or change rows directly.
 */
#pragma once

#include "storage/storage.h"
#include "support/temp_root.h"

#include <memory>

namespace test_support {

// A Storage over a fresh database in a throw-away application root.
struct StorageFixture {
    // Must stay declared before storage: the initialiser below calls root.file(), and members are
    // destroyed in reverse order, so the root outlives the fixture's own reference.
    TempRoot root;
    std::shared_ptr<Storage> storage =
        std::make_shared<Storage>(root.file(QStringLiteral("data/workbench.db")));

    Storage &db() { return *storage; }

    // Rows of a raw query, for checking what operations wrote.
    QList<SqlRow> rows(const QString &sql, const QVariantList &args = {}) {
        return storage->transaction([&](SqlConnection &c) { return c.query(sql, args); });
    }
    QVariant scalar(const QString &sql, const QVariantList &args = {}) {
        return storage->transaction([&](SqlConnection &c) { return c.scalar(sql, args); });
    }
    void exec(const QString &sql) {
        storage->transaction([&](SqlConnection &c) { c.exec(sql); });
    }

    AccountRecord add_account(const QString &name, const QString &type = QStringLiteral("workbench"),
                              const QString &proxy_id = {}) {
        AccountRecord account;
        account.session_name = name;
        account.account_type = type;
        account.proxy_id = proxy_id;
        storage->upsert_session_account(account);
        // Returns the row as read back, not the record passed in; dereferencing relies on the
        // upsert having stored that name.
        return *storage->get_session_account(name);
    }
};

}  // namespace test_support
