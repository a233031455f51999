/*
 * Grants permits from a state that the semaphore, its guards and its suspended waiters share
 * through a shared_ptr. Acquiring takes a free permit at once or queues a PendingResult and
 * suspends; releasing a guard comes back through release_one(), which passes the permit to the
 * front of the queue. There is no mutex: the count and the queue rely on use from one thread.
 */
#include "core/async/async_semaphore.h"

#include "core/async/loop_affinity.h"
#include "core/async/pending_result.h"

#include <algorithm>
#include <deque>

struct AsyncSemaphore::State : async_detail::Releasable {
    LoopAffinity affinity;
    int available = 1;
    std::deque<PendingResult<void>> waiters;

    void release_one() override {
        affinity.check();
        ++available;
        grant();
    }

    // Hands free permits to the waiters in arrival order. A waiter already settled (cancelled, its
    // coroutine about to resume and leave the queue) is skipped.
    void grant() {
        while (available > 0 && !waiters.empty()) {
            PendingResult<void> next = waiters.front();
            waiters.pop_front();
            // The count drops only when the waiter accepted the grant. With one permit and two
            // waiters, the first already settled, the loop goes on and the second gets it.
            if (next.set_value())
                --available;
        }
    }

    // Does nothing when grant() has already popped the waiter.
    void forget(const PendingResult<void> &waiter) {
        // Copies share one state; identity is the shared state, compared through is_same.
        auto it = std::find_if(waiters.begin(), waiters.end(),
                               [&](const PendingResult<void> &w) { return w.is_same(waiter); });
        if (it != waiters.end())
            waiters.erase(it);
    }
};

AsyncSemaphore::AsyncSemaphore(int permits) : _state(std::make_shared<State>()) {
    _state->available = permits < 1 ? 1 : permits;
}

AsyncSemaphore::~AsyncSemaphore() {
    // The queue is emptied before any waiter is settled, so a forget() from a resumed waiter
    // cannot disturb this loop.
    auto waiters = std::move(_state->waiters);
    _state->waiters.clear();
    for (auto &waiter : waiters)
        waiter.set_error(std::make_exception_ptr(CancelledError()));
}

namespace {

// Takes the state by value, so the coroutine frame keeps it alive even if the semaphore is
// destroyed during the wait.
QCoro::Task<AsyncGuard> acquire_on(std::shared_ptr<AsyncSemaphore::State> state, CancelToken token) {
    state->affinity.check();
    token.throw_if_cancelled();
    if (state->waiters.empty() && state->available > 0) {
        --state->available;
        co_return AsyncGuard(state);
    }
    PendingResult<void> granted;
    state->waiters.push_back(granted);
    try {
        co_await granted.wait(token);
    } catch (...) {
        state->forget(granted);
        throw;
    }
    // No decrement here: grant() already took the permit off the count for this waiter.
    co_return AsyncGuard(state);
}

}  // namespace

QCoro::Task<AsyncGuard> AsyncSemaphore::acquire(CancelToken token) {
    return acquire_on(_state, std::move(token));
}

AsyncGuard AsyncSemaphore::try_acquire() {
    _state->affinity.check();
    if (!_state->waiters.empty() || _state->available <= 0)
        return {};
    --_state->available;
    return AsyncGuard(_state);
}

int AsyncSemaphore::available() const {
    return _state->available;
}

int AsyncSemaphore::waiting() const {
    return static_cast<int>(_state->waiters.size());
}
