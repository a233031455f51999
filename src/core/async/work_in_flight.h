#pragma once

#include <condition_variable>
#include <mutex>

// Counts jobs handed to a worker that use something their owner lends them (a Storage, say), so the
// owner can wait for them before that goes away. A job counts from begin(), called when it is
// handed over, not when a worker picks it up, to its end(), called as its body finishes. Any thread.
class WorkInFlight {
public:
    void begin() {
        std::lock_guard lock(_mutex);
        ++_running;
    }

    void end() {
        {
            std::lock_guard lock(_mutex);
            --_running;
        }
        _idle.notify_all();
    }

    // Blocks until every job begun has ended.
    void wait_idle() {
        std::unique_lock lock(_mutex);
        _idle.wait(lock, [this] { return _running == 0; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _idle;
    int _running = 0;
};
