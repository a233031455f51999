#pragma once

#include <QString>
#include <exception>

// Failures carry the finished sentence the operator may see. Callers that must tell kinds apart
// catch the subtypes; everything shown passes through simplify_error_text first.
class AppError : public std::exception {
public:
    explicit AppError(QString text) : _text(std::move(text)), _utf8(_text.toUtf8()) {}
    const QString &text() const noexcept { return _text; }
    const char *what() const noexcept override { return _utf8.constData(); }

private:
    QString _text;
    QByteArray _utf8;
};

// A time limit ran out; the operation behind it has been told to stop.
class TimeoutError : public AppError {
public:
    explicit TimeoutError(QString text = QStringLiteral("operation timed out")) : AppError(std::move(text)) {}
};

// A call that sends or changes something ran out of time after it may already have reached Telegram:
// whether it took effect is unknown. Never a plain failure: repeating the call, on this or another
// account, could deliver the same message twice. Deliberately not a TimeoutError, so code that
// treats time-outs as "try again" does not catch it by accident.
class OutcomeUnknownError : public AppError {
public:
    static inline const QString DEFAULT_TEXT =
        QStringLiteral("发送结果未知：请求已发出但未等到回应，消息可能已送达，请先查看会话再决定是否重发");
    explicit OutcomeUnknownError(QString text = DEFAULT_TEXT) : AppError(std::move(text)) {}
};

// The operation was cancelled by its owner; callers unwind quietly.
class CancelledError : public AppError {
public:
    explicit CancelledError(QString text = QStringLiteral("operation cancelled")) : AppError(std::move(text)) {}
};

// Operator-level actions that may fail return this pair instead of raising.
struct Outcome {
    bool ok = false;
    QString message;
};

// The textual form of any exception, as the error texts and the logs use it.
inline QString error_text(const std::exception &error) {
    if (auto *app = dynamic_cast<const AppError *>(&error))
        return app->text();
    return QString::fromUtf8(error.what());
}

// The same for an exception caught as a pointer; what is not a std::exception has no text of its own.
inline QString error_text(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return error_text(e);
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}
