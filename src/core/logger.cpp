// Stand-in: synchronous writes under a mutex until the queued writer threads land.
#include "core/logger.h"

#include "core/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>

struct AppLogger::Impl {
    QMutex mutex;
    LogStore *store = nullptr;
};

QVariantMap LogRecord::to_map() const {
    return {{QStringLiteral("created_at"), created_at}, {QStringLiteral("level"), level},
            {QStringLiteral("module"), module},         {QStringLiteral("message"), message},
            {QStringLiteral("details"), details},       {QStringLiteral("text"), text}};
}

AppLogger &AppLogger::instance() {
    static AppLogger *logger = new AppLogger;  // lives as long as the process; never destroyed
    return *logger;
}

AppLogger::AppLogger() : _impl(new Impl) { qRegisterMetaType<LogRecord>(); }

void AppLogger::info(const QString &module, const QString &message, const QString &details) {
    log(QStringLiteral("INFO"), module, message, details);
}
void AppLogger::warning(const QString &module, const QString &message, const QString &details) {
    log(QStringLiteral("WARNING"), module, message, details);
}
void AppLogger::error(const QString &module, const QString &message, const QString &details) {
    log(QStringLiteral("ERROR"), module, message, details);
}

QString AppLogger::display_line(const QString &created_at, const QString &level, const QString &module,
                                const QString &message) {
    return (created_at + QStringLiteral("  ") + level + QLatin1Char(' ') + module + QLatin1Char(' ') + message)
        .trimmed();
}

void AppLogger::log(const QString &level, const QString &module, const QString &message, const QString &details) {
    LogRecord record;
    record.created_at = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    record.level = level;
    record.module = module;
    record.message = (details.isEmpty() ? message : message + QLatin1Char(' ') + details).trimmed();
    record.text = display_line(record.created_at, level, module, record.message);
    {
        QMutexLocker lock(&_impl->mutex);
        QFile file(QDir(logs_dir()).filePath(QStringLiteral("app.log")));
        if (file.open(QIODevice::Append))
            file.write(record.text.toUtf8() + '\n');
        if (_impl->store) {
            try {
                _impl->store->add_logs({record});
            } catch (...) {
            }
        }
    }
    Q_EMIT log_added(record);
}

void AppLogger::bind_storage(LogStore *store) {
    QMutexLocker lock(&_impl->mutex);
    _impl->store = store;
}
