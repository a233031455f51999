#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

// How the GUI benchmarks wait: the event loop keeps running, as it does between a user's actions.

// Runs the loop for `duration`.
inline void pause_for(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the loop until `done` holds or `limit` passes; true when done.
inline bool pause_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() >= limit.count())
            return false;
        pause_for(20ms);
    }
    return true;
}
