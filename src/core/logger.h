#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

// One log record, as it is stored and signalled.
struct LogRecord {
    QString created_at;
    QString level;
    QString module;
    QString message;
    QString details;
    QString text;  // the display line; not stored
    // The message as the caller gave it, before the details were folded in; not stored.
    QString headline;
    // A failure of work the operator did not ask for (a silent background refresh): the log keeps
    // it, the live status hint leaves it out; not stored.
    bool background = false;

    QVariantMap to_map() const;
    static LogRecord from_map(const QVariantMap &map);
};
Q_DECLARE_METATYPE(LogRecord)

// Where batches of records go once the database is bound (the Storage implements it).
class LogStore {
public:
    virtual ~LogStore() = default;
    // Any thread. One transaction per batch.
    virtual void add_logs(const QList<LogRecord> &records) = 0;
};

// The one process-wide logger. Any thread: callers only enqueue; two background threads
// ("log-file-writer" and "log-db-writer") write app.log and the store in batches of at most
// BATCH_LIMIT, and swallow every write failure. A writer that has ended is started again by the next
// record.
class AppLogger : public QObject {
    Q_OBJECT
public:
    static constexpr int BATCH_LIMIT = 80;

    static AppLogger &instance();

    // Any thread.
    void info(const QString &module, const QString &message, const QString &details = {});
    void warning(const QString &module, const QString &message, const QString &details = {});
    void error(const QString &module, const QString &message, const QString &details = {});
    // `background`: a failure of work the operator did not ask for (see LogRecord::background).
    void log(const QString &level, const QString &module, const QString &message,
             const QString &details = {}, bool background = false);

    // Any thread. From now on records also reach the store; records logged earlier stay file-only.
    void bind_storage(LogStore *store);
    // Any thread. Forgets `store` if it is the bound one, after the batch being written to it is done;
    // a store calls this before it goes away. Records still queued for it are dropped.
    void unbind_storage(LogStore *store);

    // The display line: time, two blanks, level icon (and module icon), message; trimmed.
    static QString display_line(const QString &created_at, const QString &level, const QString &module,
                                const QString &message);
    static QString level_icon(const QString &level);
    static QString module_icon(const QString &module);

    // ---- Test support only; the program never calls these. ----
    enum class Writer { File, Database };
    // Blocks until both queues are empty and no batch is being written, or `timeout_ms` passes.
    // True when drained.
    bool flush_for_tests(int timeout_ms = 10000);
    // Puts a stop marker on both queues and waits (up to `timeout_ms`) for both writers to end, so a
    // test can watch the next record bring them back. True when both ended.
    bool stop_writers_for_tests(int timeout_ms = 10000);
    // Called on the writer's thread after each batch with its size; an empty function removes it.
    // A test may block inside it to hold a writer while records pile up.
    void set_batch_observer_for_tests(std::function<void(Writer, int)> observer);
    // True while the named writer thread is alive.
    bool writer_running_for_tests(Writer writer) const;

Q_SIGNALS:
    // Emitted on the caller's thread for every record except "perf" INFO records.
    void log_added(const LogRecord &record);

private:
    AppLogger();
    struct Impl;
    Impl *_impl;
};

#define LOGGER (AppLogger::instance())
