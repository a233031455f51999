#include "support/log_capture.h"

namespace test_support {

LogCapture::LogCapture() {
    _connection = QObject::connect(
        &LOGGER, &AppLogger::log_added, &LOGGER,
        [this](const LogRecord &record) {
            std::lock_guard lock(_mutex);
            _records.append(record);
        },
        Qt::DirectConnection);
}

LogCapture::~LogCapture() {
    QObject::disconnect(_connection);
}

QList<LogRecord> LogCapture::records() const {
    std::lock_guard lock(_mutex);
    return _records;
}

QList<LogRecord> LogCapture::matching(const QString &module, const QString &message) const {
    QList<LogRecord> out;
    for (const LogRecord &record : records()) {
        if (record.module == module && record.message.startsWith(message))
            out.append(record);
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(_mutex);
    _records.clear();
}

}  // namespace test_support
