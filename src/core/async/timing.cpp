/*
 * Builds a one-shot deadline on a Qt timer and an awaitable sleep on top of it. The sleep waits on
 * a pending result that either the deadline or the token ends.
 */
#include "core/async/timing.h"

#include <QTimer>

namespace async_detail {

struct Deadline::Impl {
    QTimer timer;
};

Deadline::Deadline(double seconds, std::function<void()> on_expiry) : _impl(std::make_unique<Impl>()) {
    _impl->timer.setSingleShot(true);
    _impl->timer.setTimerType(Qt::PreciseTimer);
    // The timer is also the connection's context, so destroying the Deadline drops the callback
    // with it.
    QObject::connect(&_impl->timer, &QTimer::timeout, &_impl->timer, std::move(on_expiry));
    const double ms = seconds > 0 ? seconds * 1000.0 : 0.0;
    // Rounds to the nearest millisecond, 0.0016 s becoming 2, and caps at the largest int that
    // start() accepts.
    _impl->timer.start(ms >= 2147483647.0 ? 2147483647 : static_cast<int>(ms + 0.5));
}

Deadline::~Deadline() = default;

}  // namespace async_detail

QCoro::Task<void> sleep_for(std::chrono::milliseconds duration, CancelToken token) {
    token.throw_if_cancelled();
    PendingResult<void> done;
    async_detail::Deadline deadline(duration.count() / 1000.0, [done] { done.set_value(); });
    co_await done.wait(std::move(token));
}

QCoro::Task<void> sleep_for(std::chrono::milliseconds duration, OpContext ctx) {
    return sleep_for(duration, std::move(ctx.token));
}
