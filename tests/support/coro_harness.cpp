/*
 * Turns the current thread's Qt event loop in short slices while a test waits for a condition or a
 * duration.
 */
#include "support/coro_harness.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace test_support {

bool spin_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of 0.
    while (!done()) {
        if (clock.elapsed() >= limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void spin_for(std::chrono::milliseconds duration) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < duration.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

}  // namespace test_support
