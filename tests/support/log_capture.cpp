#include "support/log_capture.h"

#include <utility>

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
    // A list of its own, not a shared copy: a shared buffer would be detached (and read) outside the
    // lock while the writer appends.
    std::lock_guard lock(_mutex);
    QList<LogRecord> copy;
    copy.reserve(_records.size());
    for (const LogRecord &record : std::as_const(_records))
        copy.append(record);
    return copy;
}

QList<LogRecord> LogCapture::matching(const QString &module, const QString &message) const {
    std::lock_guard lock(_mutex);
    QList<LogRecord> out;
    for (const LogRecord &record : std::as_const(_records)) {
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
