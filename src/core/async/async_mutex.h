#pragma once

#include "core/async/async_semaphore.h"

// A FIFO lock of the event loop (not re-entrant: a holder that locks again waits for itself
// forever). Waiters are served in arrival order and leave the queue when their token is cancelled.
// Loop thread: the thread that made it (asserted in debug builds).
class AsyncMutex {
public:
    AsyncMutex() : _permits(1) {}

    // The lock, held by the returned guard; CancelledError when `token` is cancelled while waiting.
    QCoro::Task<AsyncGuard> lock(CancelToken token = {}) { return _permits.acquire(std::move(token)); }
    // The lock at once, or an empty guard when it is held or someone is waiting.
    AsyncGuard try_lock() { return _permits.try_acquire(); }

    bool is_locked() const { return _permits.available() == 0; }
    int waiting() const { return _permits.waiting(); }

private:
    AsyncSemaphore _permits;
};
