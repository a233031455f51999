#pragma once

#include "core/app_error.h"
#include "core/async/cancel_token.h"
#include "core/async/pending_result.h"
#include "core/async/spawn.h"
#include "core/async/timing.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QThread>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace async_detail {
template <typename T>
struct TaskValue;
}

// A thread with an event loop of its own that other event loops hand work to and await without
// blocking: the work runs as a task on this loop, and its result (or error) arrives back on the
// awaiting thread's loop. Used by services whose objects must live apart from the GUI thread.
//
// Any thread, except where noted. The thread starts on start() and runs until quit(); the owner
// joins it when destroyed.
class LoopThread {
public:
    // `object_name` names the thread (seen in debuggers and thread listings).
    explicit LoopThread(QString object_name);
    // Ends the loop and joins the thread (at most 5 s; objects still in it then are leaked rather than
    // crashing the process).
    ~LoopThread();
    LoopThread(const LoopThread &) = delete;
    LoopThread &operator=(const LoopThread &) = delete;

    // Starts the thread; its loop publishes itself and becomes ready shortly after. Once only.
    void start();
    // True between the loop becoming ready and its end.
    bool is_ready() const;
    // True once the loop has ended (after quit()).
    bool has_ended() const;
    QThread *thread() const;

    // Awaited from another loop: true as soon as the loop is ready, false when it is not ready after
    // `seconds` or has already ended. Never blocks the awaiting thread.
    QCoro::Task<bool> wait_ready(double seconds, CancelToken token = {});

    // Runs `fn()` on this loop and awaits its outcome from the calling loop. `fn` returns a
    // QCoro::Task<T> (started on this loop) or a plain value. The error it throws arrives as
    // thrown. When the loop is not ready or ends before the work finished, the caller gets
    // AppError(`not_ready_text`). When `token` is cancelled the caller resumes at once with
    // CancelledError; the work itself goes on to its end and its outcome is dropped.
    // `fn` is moved to the loop thread: it must own (or share) everything it touches.
    template <typename F>
    QCoro::Task<typename async_detail::TaskValue<std::invoke_result_t<F>>::type> submit(
        F fn, CancelToken token = {}, QString not_ready_text = {});

    // Queues plain work to run on this loop. False (and nothing runs) when the loop is not ready.
    bool post(std::function<void()> work);

    // Asks the loop to end once the work queued so far has run. Idempotent.
    void quit();
    // Joins the thread; false when it is still running after `ms`.
    bool wait(int ms);

    // The state shared with the loop thread and the work in flight.
    struct Shared;

private:
    class Runner;

    // Registers a failure hook run when the loop ends with work unfinished; the id unregisters it.
    quint64 _register_outstanding(std::function<void()> fail);
    void _unregister_outstanding(quint64 id);

    std::shared_ptr<Shared> _shared;
    std::unique_ptr<Runner> _thread;
};

// ---- Template members --------------------------------------------------------------------------

namespace async_detail {
template <typename T>
struct TaskValue {
    using type = T;
    static constexpr bool is_task = false;
};
template <typename T>
struct TaskValue<QCoro::Task<T>> {
    using type = T;
    static constexpr bool is_task = true;
};

// Calls `work` on the thread that starts this task: as a task for callables that return one, or
// wrapping a plain result.
template <typename F>
QCoro::Task<typename TaskValue<std::invoke_result_t<F>>::type> start_on_loop(std::shared_ptr<F> work) {
    using Returned = std::invoke_result_t<F>;
    using R = typename TaskValue<Returned>::type;
    if constexpr (TaskValue<Returned>::is_task) {
        if constexpr (std::is_void_v<R>) {
            co_await (*work)();
        } else {
            co_return co_await (*work)();
        }
    } else if constexpr (std::is_void_v<R>) {
        (*work)();
    } else {
        co_return (*work)();
    }
}
}  // namespace async_detail

struct LoopThread::Shared {
    mutable std::mutex mutex;
    std::shared_ptr<async_detail::ThreadInbox> inbox;  // the loop's inbox once ready
    bool ready = false;
    bool ended = false;
    std::vector<PendingResult<bool>> ready_waiters;
    std::map<quint64, std::function<void()>> outstanding;
    quint64 next_id = 1;
};

namespace async_detail {
// Runs on the loop: awaits the work, settles the caller's result, forgets the failure hook.
template <typename F>
QCoro::Task<void> drive_on_loop(std::shared_ptr<F> work,
                                PendingResult<typename TaskValue<std::invoke_result_t<F>>::type> result,
                                std::shared_ptr<LoopThread::Shared> shared, quint64 id) {
    using R = typename TaskValue<std::invoke_result_t<F>>::type;
    try {
        if constexpr (std::is_void_v<R>) {
            co_await start_on_loop<F>(work);
            result.set_value();
        } else {
            R value = co_await start_on_loop<F>(work);
            result.set_value(std::move(value));
        }
    } catch (...) {
        result.set_error(std::current_exception());
    }
    std::lock_guard lock(shared->mutex);
    shared->outstanding.erase(id);
}
}  // namespace async_detail

template <typename F>
QCoro::Task<typename async_detail::TaskValue<std::invoke_result_t<F>>::type> LoopThread::submit(
    F fn, CancelToken token, QString not_ready_text) {
    using R = typename async_detail::TaskValue<std::invoke_result_t<F>>::type;
    if (not_ready_text.isEmpty())
        not_ready_text = QStringLiteral("后台线程未就绪");
    auto work = std::make_shared<F>(std::move(fn));
    PendingResult<R> result;
    const std::shared_ptr<Shared> shared = _shared;
    const quint64 id = _register_outstanding(
        [result, not_ready_text] { result.set_error(std::make_exception_ptr(AppError(not_ready_text))); });
    bool posted = false;
    if (id != 0) {
        posted = post([work, result, shared, id] {
            spawn(async_detail::drive_on_loop<F>(work, result, shared, id), nullptr,
                  QStringLiteral("loop thread work"));
        });
        if (!posted)
            _unregister_outstanding(id);
    }
    if (!posted)
        result.set_error(std::make_exception_ptr(AppError(not_ready_text)));
    if constexpr (std::is_void_v<R>) {
        co_await result.wait(token);
    } else {
        co_return co_await result.wait(token);
    }
}
