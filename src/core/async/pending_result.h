#pragma once

#include "core/app_error.h"
#include "core/async/cancel_token.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

namespace async_detail {

// One inbox per thread that awaits: work posted to it runs on that thread's event loop, in posting
// order. The hand-over goes through our own mutex (not only Qt's queue), so a ThreadSanitizer build
// sees the happens-before edge between the poster and the runner.
class ThreadInbox {
public:
    // The inbox of the calling thread, made on first use. The thread needs a running event loop for
    // posted work to run; work posted to a thread that has ended is never run.
    static std::shared_ptr<ThreadInbox> current();

    // Any thread. Queues `work` to run on the inbox's thread.
    void post(std::function<void()> work);

    // The inbox's thread: runs everything queued so far.
    void drain();

    // The inbox's thread only. A loop that can end before the work suspended on it (LoopThread's)
    // gives its inbox a token that it cancels as it ends: every PendingResult wait on this thread
    // then resumes with CancelledError, so that work unwinds and frees its frames instead of
    // staying suspended for ever. Threads without one (the GUI thread) pay nothing.
    void set_ending_token(CancelToken token) { _ending = std::move(token); }
    const CancelToken *ending_token() const { return _ending ? &*_ending : nullptr; }

    ThreadInbox() = default;
    ThreadInbox(const ThreadInbox &) = delete;
    ThreadInbox &operator=(const ThreadInbox &) = delete;

    struct Impl;
    std::shared_ptr<Impl> impl;

private:
    std::optional<CancelToken> _ending;
};

}  // namespace async_detail

// A result that arrives later, exactly once, and is awaited by at most one coroutine on the thread
// that made it. Copies share the state (a handle, cheap to copy into jobs and callbacks).
//
// Settling (set_value / set_error) is allowed from any thread; only the first settle counts and
// the later ones return false (this is how a worker's late result after a time-out or a
// cancellation is dropped without harm). The awaiting coroutine is always resumed from its own
// thread's event loop, never inline inside the settling call, so settling never re-enters the
// awaiting code and results that cross threads arrive on the awaiting thread.
template <typename T>
class PendingResult {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::mutex mutex;
        bool settled = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
        std::shared_ptr<async_detail::ThreadInbox> inbox;
    };

public:
    // Binds the result to the calling thread, where its waiter will resume.
    PendingResult() : _state(std::make_shared<State>()) {
        _state->inbox = async_detail::ThreadInbox::current();
    }

    // Any thread. True when this call settled the result.
    bool set_value(std::type_identity_t<Stored> value) const requires(!std::is_void_v<T>) {
        return settle(std::optional<Stored>(std::move(value)), nullptr);
    }
    bool set_value() const requires std::is_void_v<T> {
        return settle(std::optional<Stored>(std::monostate{}), nullptr);
    }
    bool set_error(std::exception_ptr error) const { return settle(std::nullopt, std::move(error)); }
    template <typename E>
    bool fail(E error) const {
        return set_error(std::make_exception_ptr(std::move(error)));
    }

    // Whether both handles share one result.
    bool is_same(const PendingResult &other) const { return _state == other._state; }

    bool is_settled() const {
        std::lock_guard lock(_state->mutex);
        return _state->settled;
    }

    // `co_await result.wait(token)`: the value, or the error rethrown, or CancelledError when
    // `token` is cancelled before the result arrives (the result is then settled as cancelled, so a
    // later set_value returns false). Only one waiter per result.
    class Awaiter {
    public:
        Awaiter(std::shared_ptr<State> state, CancelToken token)
            : _state(std::move(state)), _token(std::move(token)) {}

        bool await_ready() const {
            std::lock_guard lock(_state->mutex);
            return _state->settled;
        }

        bool await_suspend(std::coroutine_handle<> handle) {
            std::weak_ptr<State> weak = _state;
            auto cancel = [weak] {
                if (auto state = weak.lock())
                    PendingResult::settle_state(state, std::nullopt,
                                                std::make_exception_ptr(CancelledError()));
            };
            // May run the callback at once (already cancelled); it settles, and we do not suspend.
            _registration = _token.on_cancel(cancel);
            // The waiter is on the result's own thread; its loop ending cancels the wait too.
            if (const CancelToken *ending = _state->inbox->ending_token())
                _ending_registration = ending->on_cancel(cancel);
            std::lock_guard lock(_state->mutex);
            if (_state->settled)
                return false;
            _state->waiter = handle;
            return true;
        }

        T await_resume() {
            _registration.reset();
            _ending_registration.reset();
            std::unique_lock lock(_state->mutex);
            if (_state->error)
                std::rethrow_exception(_state->error);
            if constexpr (!std::is_void_v<T>) {
                Stored out = std::move(*_state->value);
                return out;
            }
        }

    private:
        std::shared_ptr<State> _state;
        CancelToken _token;
        CancelRegistration _registration;
        CancelRegistration _ending_registration;
    };

    Awaiter wait(CancelToken token = {}) const { return Awaiter(_state, std::move(token)); }

private:
    bool settle(std::optional<Stored> value, std::exception_ptr error) const {
        return settle_state(_state, std::move(value), std::move(error));
    }

    static bool settle_state(const std::shared_ptr<State> &state, std::optional<Stored> value,
                             std::exception_ptr error) {
        std::coroutine_handle<> waiter;
        {
            std::lock_guard lock(state->mutex);
            if (state->settled)
                return false;
            state->settled = true;
            state->value = std::move(value);
            state->error = std::move(error);
            waiter = std::exchange(state->waiter, {});
        }
        if (waiter)
            state->inbox->post([waiter] { waiter.resume(); });
        return true;
    }

    std::shared_ptr<State> _state;
};
