#pragma once

#include "core/async/async_guard.h"
#include "core/async/cancel_token.h"

#include <QCoro/QCoroTask>

#include <memory>

// A counting semaphore of the event loop: waiters get permits strictly in arrival order (a newcomer
// never overtakes a waiter, even when a permit is free at that moment), and a waiter whose token is
// cancelled leaves the queue with CancelledError. Not a thread lock.
// Loop thread: the thread that made it (asserted in debug builds).
class AsyncSemaphore {
public:
    // Fewer than 1 permit counts as 1.
    explicit AsyncSemaphore(int permits);
    // Waiters still queued resume with CancelledError; outstanding guards stay valid.
    ~AsyncSemaphore();
    AsyncSemaphore(const AsyncSemaphore &) = delete;
    AsyncSemaphore &operator=(const AsyncSemaphore &) = delete;

    // A permit, held by the returned guard. CancelledError when `token` is (or becomes, while
    // waiting) cancelled.
    QCoro::Task<AsyncGuard> acquire(CancelToken token = {});
    // A permit at once, or an empty guard when none is free or someone is waiting.
    AsyncGuard try_acquire();

    int available() const;
    int waiting() const;

    struct State;

private:
    std::shared_ptr<State> _state;
};
