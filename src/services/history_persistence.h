#pragma once

#include "accounts/message_row.h"
#include "core/async/cancel_token.h"
#include "core/async/loop_affinity.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class DBWriter;

// (session name trimmed, peer reference as text trimmed). The same dialog under two references has
// two keys.
using HistoryKey = QPair<QString, QString>;
HistoryKey history_key(const QString &session_name, const QString &peer_id);

// Keeps the last rows of every opened dialog in the database, so a dialog opens at once after a
// restart. Writes are coalesced per dialog (one write per WRITE_DELAY_MS at most, the newest rows
// always win) and go through the database writer, whose single thread also runs the deletions: a
// deletion queued after a write lands after it. Serialising and parsing run on worker threads.
//
// A forgotten history stays forgotten: forgetting drops the rows still waiting to be written, and a
// write task that already took its rows gives them up when the dialog was forgotten meanwhile. So a
// message deleted for both sides never comes back from the cache after a restart.
//
// GUI thread. Failures are swallowed (a failed write leaves the older persisted rows).
class HistoryPersistence : public QObject {
    Q_OBJECT
public:
    static constexpr int WRITE_DELAY_MS = 200;

    // `writer` null: nothing is persisted and nothing is read back. The writer belongs to the
    // workbench page and outlives this object.
    explicit HistoryPersistence(DBWriter *writer, QObject *parent = nullptr);
    ~HistoryPersistence() override;

    // Makes the last HISTORY_PERSIST_LIMIT rows the key's pending rows and makes sure a write task
    // will store them. Keys with an empty part are never persisted.
    void schedule(const HistoryKey &key, const QList<MessageRow> &rows);
    // Forgets one dialog, or with no peer every dialog of the account: pending rows, writes still to
    // be submitted and the persisted rows. Returns at once; the deletion is queued behind the writes
    // already submitted.
    void forget(const QString &session_name, const std::optional<QString> &peer_id);
    // The persisted rows of the key; none when there are none, when they cannot be read or parsed, or
    // when the key was forgotten while they were being read.
    QCoro::Task<QList<MessageRow>> read(HistoryKey key);

    void set_write_delay_for_tests(int ms) { _write_delay_ms = ms; }

Q_SIGNALS:
    // A write of the key's rows reached the database.
    void history_written(const QString &session_name, const QString &peer_id);

private:
    struct KeyState {
        std::optional<QList<MessageRow>> pending;
        bool writing = false;  // a write task of the key is under way
        quint64 epoch = 0;     // changes whenever the key is forgotten
    };

    void _start_write(const HistoryKey &key);
    QCoro::Task<void> _write_once(HistoryKey key);
    void _forget_key(KeyState &state);

    LoopAffinity _affinity;
    // Cancelled on destruction: a write still waiting out its delay ends then, not never.
    CancelToken _life;
    DBWriter *_writer;
    QHash<HistoryKey, KeyState> _keys;
    quint64 _next_epoch = 1;
    int _write_delay_ms = WRITE_DELAY_MS;
};
