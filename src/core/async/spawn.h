#pragma once

#include "core/app_error.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>

// What reaches the loop's catch-all: a description and, usually, the error.
struct LoopExceptionContext {
    QString message;           // what was running, e.g. "refresh review panel"
    std::exception_ptr error;  // null when there is no error object
};

// The catch-all for errors no task handled. A cancellation is ignored. Otherwise the details (the
// error's text, or without an error the context's message) are matched in lower case against the
// teardown ignore list (destroyed Qt objects, a closed or closing loop, a shut-down executor, task
// bookkeeping at teardown, a locked database) and a hit ends silently; anything else is logged as
// warning "app" "事件循环异常" with the details cut to 800 characters. Any thread.
void handle_loop_exception(const LoopExceptionContext &context);

// True when `details` (any case) names one of the teardown conditions that are never logged.
bool is_ignored_loop_error(const QString &details);

namespace async_detail {
template <typename T>
QCoro::Task<void> spawn_driver(QCoro::Task<T> task, QPointer<QObject> context, bool had_context,
                               QString what) {
    try {
        co_await std::move(task);
    } catch (const CancelledError &) {
    } catch (...) {
        // The owner died while the task ran: what escapes now belongs to its teardown.
        if (had_context && context.isNull())
            co_return;
        handle_loop_exception(LoopExceptionContext{what, std::current_exception()});
    }
}
}  // namespace async_detail

// The one fire-and-forget entry: runs `task` (already started) to its end without anyone awaiting
// it. Its result is dropped; a CancelledError ends it silently; any other error goes to
// handle_loop_exception with `what` as the context message, unless `context` (when given) has been
// destroyed meanwhile. Never drop a QCoro::Task anywhere else: its errors would vanish unlogged.
// The task's own code must still guard its objects (QPointer) across suspensions.
// Loop thread of the task.
template <typename T>
void spawn(QCoro::Task<T> task, QObject *context, QString what) {
    async_detail::spawn_driver<T>(std::move(task), QPointer<QObject>(context), context != nullptr,
                                  std::move(what));
}
