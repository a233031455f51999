#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantMap>

// One log record, as it is stored and signalled.
struct LogRecord {
    QString created_at;
    QString level;
    QString module;
    QString message;
    QString details;
    QString text;  // the display line; not stored

    QVariantMap to_map() const;
};
Q_DECLARE_METATYPE(LogRecord)

// Where batches of records go once the database is bound (the Storage implements it).
class LogStore {
public:
    virtual ~LogStore() = default;
    // Any thread. One transaction per batch.
    virtual void add_logs(const QList<LogRecord> &records) = 0;
};

// The one process-wide logger. Any thread: callers never wait for disk and never see an I/O error.
class AppLogger : public QObject {
    Q_OBJECT
public:
    static AppLogger &instance();

    void info(const QString &module, const QString &message, const QString &details = {});
    void warning(const QString &module, const QString &message, const QString &details = {});
    void error(const QString &module, const QString &message, const QString &details = {});
    void log(const QString &level, const QString &module, const QString &message,
             const QString &details = {});

    // From now on records also reach the store. The store must outlive the logger's use of it.
    void bind_storage(LogStore *store);

    // The display line: time, two blanks, level icon, module icon, message.
    static QString display_line(const QString &created_at, const QString &level, const QString &module,
                                const QString &message);

Q_SIGNALS:
    void log_added(const LogRecord &record);

private:
    AppLogger();
    struct Impl;
    Impl *_impl;
};

#define LOGGER (AppLogger::instance())
