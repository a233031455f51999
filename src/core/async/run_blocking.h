#pragma once

#include "core/async/cancel_token.h"
#include "core/async/pending_result.h"

#include <QCoro/QCoroTask>
#include <QThreadPool>

#include <memory>
#include <mutex>
#include <type_traits>

// The pool blocking work runs on when no other is given. Not Qt's global pool: Qt's own painting
// splits large fills across that one, and a GUI paint must never queue behind jobs that sit on a
// database lock.
QThreadPool *blocking_pool();
// The pool pictures are decoded and scaled on: below every other thread in priority, so that on a
// machine of few cores decoding a screenful of previews never takes the CPU from the GUI thread
// (nor from the helper threads its painter splits large fills across).
QThreadPool *image_decode_pool();

namespace async_detail {
std::mutex &pool_handoff_fence();
}

// Runs blocking work (file moves, heavy SQLite, proxy probes) on a worker pool and awaits it without
// blocking the loop. The result, or the exception `fn` threw, arrives on the awaiting thread. When
// `token` is cancelled the caller resumes at once with CancelledError; the work itself cannot be
// stopped, still runs to its end, and its outcome is dropped (`fn` may poll a token it captured).
// `fn` is moved to the worker: it must own (or share) everything it touches.
// `pool` null: blocking_pool().
template <typename F>
QCoro::Task<std::invoke_result_t<F>> run_blocking(F fn, CancelToken token = {}, QThreadPool *pool = nullptr) {
    using R = std::invoke_result_t<F>;
    token.throw_if_cancelled();
    PendingResult<R> result;
    if (pool == nullptr)
        pool = blocking_pool();
    // std::function needs a copyable callable; the work itself may be move-only.
    auto work = std::make_shared<F>(std::move(fn));
    // The pool hands the job over through Qt's own queue, which a ThreadSanitizer build cannot see;
    // passing through this mutex on both sides makes the hand-over of the captures visible.
    {
        std::lock_guard handoff(async_detail::pool_handoff_fence());
        pool->start([work, result] {
            { std::lock_guard fence(async_detail::pool_handoff_fence()); }
            try {
                if constexpr (std::is_void_v<R>) {
                    (*work)();
                    result.set_value();
                } else {
                    result.set_value((*work)());
                }
            } catch (...) {
                result.set_error(std::current_exception());
            }
        });
    }
    if constexpr (std::is_void_v<R>) {
        co_await result.wait(token);
    } else {
        co_return co_await result.wait(token);
    }
}
