/*
 * Supplies the real clock, which defers to the system time and event-loop timers, and a manual one
 * driven by its callers. In the manual clock each sleep registers a Sleeper and awaits its result;
 * advance, or a sleep under auto-advance, moves the time, and _wake_due settles those that are
 * due. One mutex guards the time, the flag and the sleeper list.
 */
#include "telegram/clock.h"

#include "core/async/pending_result.h"
#include "core/async/timing.h"

#include <QDateTime>

#include <algorithm>

namespace tg {
namespace {

class SystemClock : public TelegramClock {
public:
    qint64 now_ms() const override { return QDateTime::currentMSecsSinceEpoch(); }
    QCoro::Task<void> sleep(std::chrono::milliseconds duration, CancelToken token) override {
        return sleep_for(duration, std::move(token));
    }
};

}  // namespace

std::shared_ptr<TelegramClock> system_clock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

struct ManualClock::Sleeper {
    qint64 due_ms = 0;
    PendingResult<void> result;
};

ManualClock::ManualClock(qint64 start_ms) : _now_ms(start_ms) {}

qint64 ManualClock::now_ms() const {
    std::lock_guard lock(_mutex);
    return _now_ms;
}

QCoro::Task<void> ManualClock::sleep(std::chrono::milliseconds duration, CancelToken token) {
    token.throw_if_cancelled();
    auto sleeper = std::make_shared<Sleeper>();
    {
        std::unique_lock lock(_mutex);
        sleeper->due_ms = _now_ms + std::max<qint64>(0, duration.count());
        _sleepers.push_back(sleeper);
        // The sleeper is already listed, so _wake_due settles it together with earlier ones. From
        // 1000, a sleep of 500 leaves the clock at 1500.
        if (_auto_advance && sleeper->due_ms > _now_ms)
            _now_ms = sleeper->due_ms;
        _wake_due(lock);
    }
    try {
        // Awaited outside the locked block, since advance needs the mutex to wake this sleeper.
        co_await sleeper->result.wait(token);
    } catch (...) {
        std::lock_guard lock(_mutex);
        // A cancelled sleeper must leave the list; if _wake_due has taken it out already, this
        // erases nothing.
        std::erase(_sleepers, sleeper);
        throw;
    }
}

void ManualClock::advance(std::chrono::milliseconds step) {
    std::unique_lock lock(_mutex);
    _now_ms += std::max<qint64>(0, step.count());
    _wake_due(lock);
}

void ManualClock::set_auto_advance(bool on) {
    std::unique_lock lock(_mutex);
    _auto_advance = on;
}

int ManualClock::sleeper_count() const {
    std::lock_guard lock(_mutex);
    return int(std::count_if(_sleepers.begin(), _sleepers.end(),
                             [](const auto &s) { return !s->result.is_settled(); }));
}

// Needs the lock held on entry and holds it again on return, but lets go in between, so the list
// and time may have changed by then.
void ManualClock::_wake_due(std::unique_lock<std::mutex> &lock) {
    std::vector<std::shared_ptr<Sleeper>> due;
    for (auto it = _sleepers.begin(); it != _sleepers.end();) {
        if ((*it)->due_ms <= _now_ms) {
            due.push_back(*it);
            it = _sleepers.erase(it);
        } else {
            ++it;
        }
    }
    // Stable, so sleepers due at the same moment wake in the order they began.
    std::stable_sort(due.begin(), due.end(),
                     [](const auto &a, const auto &b) { return a->due_ms < b->due_ms; });
    lock.unlock();
    for (const auto &sleeper : due)
        sleeper->result.set_value();  // resumes on the sleeper's own thread, never inline
    lock.lock();
}

}  // namespace tg
