#pragma once

#include "core/async/cancel_token.h"
#include "telegram/clock.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <mutex>

namespace tg::mtproto {

// Every new connection to Telegram waits here first: a burst of a few, then one per interval, for
// the whole process (every client, the listener's, the file connections), whatever keeps failing.
// Telegram answers an address that opens connections too fast with -429 and then with a ban, and a
// pool of clients multiplies any loop. Any thread.
class ConnectionGate {
public:
    ConnectionGate(std::shared_ptr<TelegramClock> clock, int burst, std::chrono::milliseconds interval);

    // Resumes when this connection may open (at once while the burst lasts); CancelledError once
    // `token` is cancelled (the slot taken is not given back: a cancelled attempt still counted).
    QCoro::Task<void> acquire(CancelToken token);
    // Connections let through so far.
    int granted() const;
    const std::shared_ptr<TelegramClock> &clock() const { return _clock; }

private:
    std::shared_ptr<TelegramClock> _clock;
    const int _burst;
    const std::chrono::milliseconds _interval;
    mutable std::mutex _mutex;
    qint64 _next_ms = 0;  // the earliest time of the next slot once the burst is spent
    int _granted = 0;
};

// The process's gate (real time): at most 6 at once, then 4 a second.
std::shared_ptr<ConnectionGate> process_connection_gate();

}  // namespace tg::mtproto
