#pragma once

// The chat services over a signed-in account "me" of a simulated world, with the workbench's
// dispatcher (4 at once) and a database writer on the fixture's database.

#include "../accounts/session_fixture.h"
#include "support/coro_harness.h"

#include "core/dispatcher.h"
#include "services/dialog_service.h"
#include "services/message_service.h"
#include "storage/db_writer.h"

#include <QDateTime>
#include <QTimeZone>

#include <memory>

namespace test_support {

inline const QString ME = QStringLiteral("me");

struct ServicesFixture : SessionFixture {
    qint64 me = 0;
    qint64 alice = 0;
    QString alice_key;
    std::unique_ptr<OperationDispatcher> dispatcher = std::make_unique<OperationDispatcher>(4);
    std::unique_ptr<DBWriter> writer;
    std::unique_ptr<DialogService> dialogs;
    std::unique_ptr<MessageService> messages;

    ServicesFixture() {
        me = sim.user(QStringLiteral("Me"));
        alice = sim.user(QStringLiteral("Alice"), QStringLiteral("Li"), QStringLiteral("alice_li"));
        alice_key = QStringLiteral("User:%1").arg(alice);
        sim.message(alice, tg::sim::PeerKey::user(me), QStringLiteral("hello"));
        sim.message(me, tg::sim::PeerKey::user(alice), QStringLiteral("hi there"));
        signed_in_session(me, ME);
        start();
        // The fixture owns the database; the writer only borrows it and is stopped before it goes.
        writer = std::make_unique<DBWriter>(std::shared_ptr<Storage>(&storage, [](Storage *) {}));
        dialogs = std::make_unique<DialogService>(manager.get(), dispatcher.get());
        messages = std::make_unique<MessageService>(manager.get(), dispatcher.get(), writer.get());
    }
    ~ServicesFixture() {
        messages.reset();
        dialogs.reset();
        await_task(writer->stop(10.0), std::chrono::seconds(15));
        writer.reset();
    }

    // A fresh message service on the same database and writer, as after a restart.
    std::unique_ptr<MessageService> restarted() const {
        return std::make_unique<MessageService>(manager.get(), dispatcher.get(), writer.get());
    }

    // Waits until every job given to the writer so far has run.
    void drain_writer() const {
        QVERIFY(spin_until([&] { return writer->pending() == 0; }));
    }

    // The rows persisted for the key, read straight from the database.
    QList<MessageRow> persisted(const QString &session_name, const QString &peer_key) {
        return deserialize_history(storage.get_message_history_cache(session_name, peer_key).toUtf8());
    }
};

// Rows numbered `first`..`last`, each dated `id` seconds after a fixed UTC moment.
inline QList<MessageRow> numbered_rows(int first, int last) {
    QList<MessageRow> rows;
    for (int id = first; id <= last; ++id) {
        MessageRow row;
        row.id = id;
        row.out = id % 3 == 0;
        row.text = QStringLiteral("第 %1 条 😀").arg(id);
        row.date = QDateTime::fromSecsSinceEpoch(1700000000 + id, QTimeZone::utc());
        rows.append(row);
    }
    return rows;
}

inline QList<qint64> ids_of(const QList<MessageRow> &rows) {
    QList<qint64> ids;
    for (const MessageRow &row : rows)
        ids.append(row.id);
    return ids;
}

}  // namespace test_support
