#include "services/history_persistence.h"

#include "core/async/run_blocking.h"
#include "core/async/spawn.h"
#include "core/async/timing.h"
#include "storage/db_writer.h"

#include <QPointer>

#include <chrono>

HistoryKey history_key(const QString &session_name, const QString &peer_id) {
    return {session_name.trimmed(), peer_id.trimmed()};
}

HistoryPersistence::HistoryPersistence(DBWriter *writer, QObject *parent)
    : QObject(parent), _writer(writer) {}

HistoryPersistence::~HistoryPersistence() { _life.cancel(); }

void HistoryPersistence::schedule(const HistoryKey &key, const QList<MessageRow> &rows) {
    _affinity.check();
    if (key.first.isEmpty() || key.second.isEmpty() || _writer == nullptr)
        return;
    KeyState &state = _keys[key];
    // Keeps the tail of the list: with 5 rows over the limit, mid(5) skips the 5 at the front.
    state.pending =
        rows.size() > HISTORY_PERSIST_LIMIT ? rows.mid(rows.size() - HISTORY_PERSIST_LIMIT) : rows;
    // A running task (or the one it schedules after itself) writes the newest pending rows.
    if (!state.writing)
        _start_write(key);
}

void HistoryPersistence::_start_write(const HistoryKey &key) {
    _keys[key].writing = true;
    spawn(_write_once(key), this, QStringLiteral("persist message history"));
}

QCoro::Task<void> HistoryPersistence::_write_once(HistoryKey key) {
    QPointer<HistoryPersistence> self(this);
    QCoro::Task<void> waiting = sleep_for(std::chrono::milliseconds(_write_delay_ms), _life);
    co_await std::move(waiting);
    if (!self)
        co_return;
    bool written = false;
    {
        KeyState &state = _keys[key];
        std::optional<QList<MessageRow>> rows = std::move(state.pending);
        state.pending.reset();
        const quint64 epoch = state.epoch;
        if (rows) {
            QList<MessageRow> taken = std::move(*rows);
            QByteArray payload;
            try {
                QCoro::Task<QByteArray> serialising =
                    run_blocking([taken] { return serialize_history(taken); });
                payload = co_await std::move(serialising);
            } catch (...) {
            }
            if (!self)
                co_return;
            // Forgotten while the rows were being serialised: they must not reach the database.
            if (!payload.isEmpty() && _keys[key].epoch == epoch && _writer != nullptr) {
                // Submitted before any suspension, so a deletion queued from now on lands after it.
                QVariantList args;
                args << key.first << key.second << QString::fromUtf8(payload);
                QCoro::Task<QVariant> writing =
                    _writer->call(QStringLiteral("set_message_history_cache"), args, 0);
                try {
                    co_await std::move(writing);
                    written = true;
                } catch (...) {
                }
                if (!self)
                    co_return;
            }
        }
    }
    if (written)
        Q_EMIT history_written(key.first, key.second);
    if (!self)
        co_return;
    KeyState &state = _keys[key];
    state.writing = false;
    if (state.pending)
        _start_write(key);
}

void HistoryPersistence::_forget_key(KeyState &state) {
    state.pending.reset();
    // The counter is shared by the keys and starts at 1, so a new epoch differs from the initial 0
    // and from those handed out before.
    state.epoch = _next_epoch++;
}

void HistoryPersistence::forget(const QString &session_name, const std::optional<QString> &peer_id) {
    _affinity.check();
    const QString name = session_name.trimmed();
    if (name.isEmpty())
        return;
    if (peer_id) {
        const HistoryKey key = history_key(name, *peer_id);
        if (key.second.isEmpty())
            return;
        _forget_key(_keys[key]);
    } else {
        for (auto it = _keys.begin(); it != _keys.end(); ++it) {
            if (it.key().first == name)
                _forget_key(it.value());
        }
    }
    if (_writer == nullptr)
        return;
    // Queued behind every write already submitted; nobody waits for it and its failure is only logged.
    _writer->call_nowait(QStringLiteral("clear_message_history_cache"),
                         {name, peer_id ? peer_id->trimmed() : QString()});
}

QCoro::Task<QList<MessageRow>> HistoryPersistence::read(HistoryKey key) {
    _affinity.check();
    QPointer<HistoryPersistence> self(this);
    if (key.first.isEmpty() || key.second.isEmpty() || _writer == nullptr)
        co_return QList<MessageRow>();
    // The lookup with [] creates the entry if it is missing. That matters for forgetting a whole
    // account, which walks the existing entries: without one, this read would not notice it.
    const quint64 epoch = _keys[key].epoch;
    QString payload;
    try {
        QVariantList args;
        args << key.first << key.second;
        QCoro::Task<QVariant> reading = _writer->read(QStringLiteral("get_message_history_cache"), args);
        QVariant value = co_await std::move(reading);
        payload = value.toString();
    } catch (...) {
    }
    if (payload.isEmpty() || !self)
        co_return QList<MessageRow>();
    QList<MessageRow> rows;
    try {
        const QByteArray bytes = payload.toUtf8();
        QCoro::Task<QList<MessageRow>> parsing = run_blocking([bytes] { return deserialize_history(bytes); });
        rows = co_await std::move(parsing);
    } catch (...) {
    }
    // The epoch is compared after both waits, so forgetting during the database read or during the
    // parsing discards the rows.
    if (!self || _keys.value(key).epoch != epoch)
        co_return QList<MessageRow>();
    co_return rows;
}
