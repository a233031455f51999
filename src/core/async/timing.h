#pragma once

#include "core/app_error.h"
#include "core/async/op_context.h"
#include "core/async/pending_result.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <memory>

// Event-loop timers that listen to cancel tokens. The calling thread needs a running event loop.

// Resumes after `duration`, or with CancelledError as soon as `token` is cancelled.
QCoro::Task<void> sleep_for(std::chrono::milliseconds duration, CancelToken token = {});
QCoro::Task<void> sleep_for(std::chrono::milliseconds duration, OpContext ctx);

namespace async_detail {

// Fires `on_expiry` once after `seconds` on the calling thread unless destroyed first.
class Deadline {
public:
    Deadline(double seconds, std::function<void()> on_expiry);
    ~Deadline();
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Awaits `task` and hands its outcome to `result`. Runs detached once its Task is dropped.
template <typename T>
QCoro::Task<void> settle_from(QCoro::Task<T> task, PendingResult<T> result) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result.set_value();
        } else {
            result.set_value(co_await std::move(task));
        }
    } catch (...) {
        result.set_error(std::current_exception());
    }
}

}  // namespace async_detail

// Awaits `result` for at most `seconds` (0 or less: without limit). On expiry the result is settled
// with TimeoutError(`timeout_text`) and the caller gets that error; whoever was to deliver the
// result later finds it settled and its outcome is dropped. CancelledError when `token` is cancelled
// first.
template <typename T>
QCoro::Task<T> wait_for_result(PendingResult<T> result, double seconds, CancelToken token = {},
                               QString timeout_text = {}) {
    std::unique_ptr<async_detail::Deadline> deadline;
    if (seconds > 0) {
        if (timeout_text.isEmpty())
            timeout_text = TimeoutError().text();
        deadline = std::make_unique<async_detail::Deadline>(seconds, [result, timeout_text] {
            result.set_error(std::make_exception_ptr(TimeoutError(timeout_text)));
        });
    }
    if constexpr (std::is_void_v<T>) {
        co_await result.wait(std::move(token));
    } else {
        co_return co_await result.wait(std::move(token));
    }
}

// Races the already started `task` against a timer of `seconds` (0 or less: no limit, the task is
// simply awaited). When the timer wins, the caller gets TimeoutError(`timeout_text`) at once and
// `ctx.token` is cancelled so that the operation stops at its next wait; its eventual outcome is
// dropped. When `ctx.token` is cancelled by its owner first, the caller gets CancelledError at once.
// Start the task with the same context: `co_await with_timeout(op(ctx), 5, ctx)`.
template <typename T>
QCoro::Task<T> with_timeout(QCoro::Task<T> task, double seconds, OpContext ctx, QString timeout_text = {}) {
    if (seconds <= 0) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return;
        } else {
            co_return co_await std::move(task);
        }
    }
    PendingResult<T> result;
    async_detail::settle_from<T>(std::move(task), result);
    CancelToken token = ctx.token;
    if (timeout_text.isEmpty())
        timeout_text = TimeoutError().text();
    async_detail::Deadline deadline(seconds, [result, token, timeout_text] {
        if (result.set_error(std::make_exception_ptr(TimeoutError(timeout_text))))
            token.cancel();
    });
    if constexpr (std::is_void_v<T>) {
        co_await result.wait(ctx.token);
    } else {
        co_return co_await result.wait(ctx.token);
    }
}
