/*
 * Spaces out connections by arithmetic on a single timestamp: acquire reserves a slot under the
 * mutex and then sleeps until that slot comes.
 */
#include "telegram/mtproto/connection_gate.h"

#include <algorithm>

namespace tg::mtproto {

ConnectionGate::ConnectionGate(std::shared_ptr<TelegramClock> clock, int burst, std::chrono::milliseconds interval)
    : _clock(std::move(clock)), _burst(std::max(1, burst)), _interval(std::max(interval, std::chrono::milliseconds(1))) {}

QCoro::Task<void> ConnectionGate::acquire(CancelToken token) {
    token.throw_if_cancelled();
    qint64 wait_ms = 0;
    {
        // A leaky bucket: slots are handed out `interval` apart; a gate idle for a while lets up to
        // `burst` through without waiting.
        std::lock_guard lock(_mutex);
        const qint64 now = _clock->now_ms();
        // With a burst of 6 and an interval of 250, an idle gate starts at now - 1250: six calls
        // at one instant get slots up to now and wait 0, the seventh waits 250.
        const qint64 earliest = now - qint64(_burst - 1) * _interval.count();
        const qint64 slot = std::max(_next_ms, earliest);
        _next_ms = slot + _interval.count();
        wait_ms = std::max<qint64>(0, slot - now);
        ++_granted;
    }
    // The lock is already released here, so a sleeping caller does not hold up others reserving
    // later slots.
    if (wait_ms > 0)
        co_await _clock->sleep(std::chrono::milliseconds(wait_ms), token);
}

int ConnectionGate::granted() const {
    std::lock_guard lock(_mutex);
    return _granted;
}

std::shared_ptr<ConnectionGate> process_connection_gate() {
    static const std::shared_ptr<ConnectionGate> gate =
        std::make_shared<ConnectionGate>(system_clock(), 6, std::chrono::milliseconds(250));
    return gate;
}

}  // namespace tg::mtproto
