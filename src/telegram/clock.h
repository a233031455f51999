#pragma once

#include "core/async/cancel_token.h"

#include <QCoro/QCoroTask>
#include <QtGlobal>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tg {

// Where the Telegram layer reads the time and waits: request time limits, retry pauses, flood-wait
// sleeps, simulated latency and the dates the simulated world stamps. Tests swap in a ManualClock so
// that nothing waits real seconds. Any thread; a sleep resumes on the thread that awaits it, which
// needs a running event loop.
class TelegramClock {
public:
    virtual ~TelegramClock() = default;
    // Unix time in milliseconds.
    virtual qint64 now_ms() const = 0;
    // Resumes after `duration` of this clock's time, or with CancelledError once `token` is cancelled.
    virtual QCoro::Task<void> sleep(std::chrono::milliseconds duration, CancelToken token) = 0;

    qint64 now_seconds() const { return now_ms() / 1000; }
};

// Real time: the system clock and event-loop timers.
std::shared_ptr<TelegramClock> system_clock();

// Time that moves only when told. Sleeps wait for advance(); with auto-advance on, a sleep moves the
// clock forward by its own duration at once (every waiter whose time comes is woken), so code under
// test runs through its pauses without real waiting while the clock still shows how long it "waited".
class ManualClock : public TelegramClock {
public:
    explicit ManualClock(qint64 start_ms = 1767225600000);  // 2026-01-01 00:00 UTC

    qint64 now_ms() const override;
    QCoro::Task<void> sleep(std::chrono::milliseconds duration, CancelToken token) override;

    // Moves time forward and wakes every sleeper whose time has come, earliest first.
    void advance(std::chrono::milliseconds step);
    void set_auto_advance(bool on);
    // Sleepers still waiting (cancelled ones excluded once they have woken).
    int sleeper_count() const;

private:
    struct Sleeper;
    void _wake_due(std::unique_lock<std::mutex> &lock);

    mutable std::mutex _mutex;
    qint64 _now_ms;
    bool _auto_advance = false;
    std::vector<std::shared_ptr<Sleeper>> _sleepers;
};

}  // namespace tg
