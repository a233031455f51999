#pragma once

// Runs coroutine tasks to completion inside a test, on a local event loop guarded by a watchdog,
// so that a test that hangs fails instead of blocking CTest until its time-out.

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace test_support {

using namespace std::chrono_literals;

// Spins the current thread's event loop until `done()` holds or `limit` runs out. True when done.
bool spin_until(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s);

// Spins the event loop for `duration`, processing timers and queued calls.
void spin_for(std::chrono::milliseconds duration);

template <typename T>
struct TaskOutcome {
    bool finished = false;
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct TaskOutcome<void> {
    bool finished = false;
    std::exception_ptr error;
};

namespace detail {
// Owns the outcome: a task still suspended when the caller stops waiting writes into it later, and
// the frame lets go of it when the task ends.
template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            outcome->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->finished = true;
}
}  // namespace detail

// Runs `task` until it ends or `limit` passes. The outcome says which, and holds the value or error.
// The outcome is shared: a task still suspended after the limit writes into it when it ends.
template <typename T>
std::shared_ptr<TaskOutcome<T>> run_task(QCoro::Task<T> task, std::chrono::milliseconds limit = 10s) {
    auto outcome = std::make_shared<TaskOutcome<T>>();
    auto driver = detail::drive<T>(std::move(task), outcome);
    spin_until([&] { return outcome->finished; }, limit);
    return outcome;
}

// Rethrows a task's error, for QVERIFY_THROWS_EXCEPTION and friends.
template <typename T>
void rethrow(const std::shared_ptr<TaskOutcome<T>> &outcome) {
    if (outcome->error)
        std::rethrow_exception(outcome->error);
}

}  // namespace test_support

// Awaits a task from a test body: the value, or the task's error rethrown; a task that does not
// finish within `limit` throws std::runtime_error. Wrap calls that must fail in QVERIFY_THROWS_EXCEPTION.
namespace test_support {
template <typename T>
T await_task(QCoro::Task<T> task, std::chrono::milliseconds limit = 10s) {
    auto outcome = run_task(std::move(task), limit);
    if (!outcome->finished)
        throw std::runtime_error("task did not finish within the test's limit");
    rethrow(outcome);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}
}  // namespace test_support
