#pragma once

#include "core/logger.h"

#include <QList>
#include <QMetaObject>
#include <QString>

#include <mutex>

namespace test_support {

// Records every log record emitted while it lives, from any thread (a direct connection, guarded).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<LogRecord> records() const;
    // Records of `module` whose message (text plus details) starts with `message`.
    QList<LogRecord> matching(const QString &module, const QString &message) const;
    void clear();

private:
    mutable std::mutex _mutex;
    QList<LogRecord> _records;
    QMetaObject::Connection _connection;
};

}  // namespace test_support
