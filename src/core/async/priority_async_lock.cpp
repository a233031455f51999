/*
 * Grants a lock to one holder at a time on a single thread, with no mutex around its own state. An
 * acquire either takes a free lock at once or queues a PendingResult and suspends; a release hands
 * the lock straight to the first waiter that still accepts it. The coroutines hold the state by
 * shared_ptr, so a suspended wait can finish after the lock object is gone.
 */
#include "core/async/priority_async_lock.h"

#include "core/async/loop_affinity.h"
#include "core/async/pending_result.h"
#include "core/logger.h"

#include <QElapsedTimer>

#include <atomic>
#include <map>
#include <utility>

namespace {
// Shared by every lock of the process, so arrival order is comparable across accounts too.
std::atomic<quint64> g_sequence{0};
}  // namespace

struct PriorityAsyncLock::State : async_detail::Releasable {
    LoopAffinity affinity;
    QString name;
    bool locked = false;
    // Ordered by (level, sequence): the first entry is the next to proceed.
    std::map<std::pair<int, quint64>, PendingResult<void>> waiters;

    void release_one() override {
        affinity.check();
        Q_ASSERT_X(locked, "PriorityAsyncLock", "release without a holder");
        locked = false;
        while (!waiters.empty()) {
            auto first = waiters.begin();
            PendingResult<void> next = first->second;
            waiters.erase(first);
            // A cancelled waiter's result is already settled: it leaves, the next one is tried.
            if (next.set_value()) {
                // Taken on the waiter's behalf: it resumes only later from the event loop, and a
                // newcomer in between must find the lock held.
                locked = true;
                break;
            }
        }
    }
};

PriorityAsyncLock::PriorityAsyncLock(QString name) : _state(std::make_shared<State>()) {
    _state->name = std::move(name);
}

PriorityAsyncLock::~PriorityAsyncLock() {
    // set_error only posts the resumption, so no waiter runs inside this loop; each resumes later
    // and finds its key already gone.
    auto waiters = std::move(_state->waiters);
    _state->waiters.clear();
    for (auto &[key, waiter] : waiters)
        waiter.set_error(std::make_exception_ptr(CancelledError()));
}

namespace {

QCoro::Task<double> acquire_on(std::shared_ptr<PriorityAsyncLock::State> state, QString priority,
                               CancelToken token) {
    state->affinity.check();
    priority = normalize_api_priority(priority);
    const int level = api_priority_level(priority);
    const quint64 sequence = ++g_sequence;
    QElapsedTimer clock;
    clock.start();
    token.throw_if_cancelled();
    if (!state->locked && state->waiters.empty()) {
        state->locked = true;
        co_return 0.0;
    }
    // A foreground call with sequence 9 gets key (0, 9) and sorts before a normal one at (1, 4).
    const auto key = std::make_pair(level, sequence);
    PendingResult<void> granted;
    state->waiters.emplace(key, granted);
    try {
        co_await granted.wait(token);
    } catch (...) {
        // A wait that throws was never granted, so there is no lock to give back. The entry may
        // already have been removed by a release or the destructor; erasing by key then does
        // nothing.
        state->waiters.erase(key);
        throw;
    }
    const double waited_ms = clock.nsecsElapsed() / 1e6;
    if (waited_ms >= 40.0) {
        LOGGER.info(QStringLiteral("session"), QStringLiteral("api_lock_wait"),
                    QStringLiteral("session=%1 priority=%2 cost=%3ms queue=%4")
                        .arg(state->name.isEmpty() ? QStringLiteral("-") : state->name, priority,
                             QString::number(waited_ms, 'f', 1), QString::number(state->waiters.size())));
    }
    co_return waited_ms;
}

QCoro::Task<AsyncGuard> lock_on(std::shared_ptr<PriorityAsyncLock::State> state, QString priority,
                                CancelToken token) {
    // The guard is made only after the grant, so a cancelled wait cannot release another holder's
    // lock.
    co_await acquire_on(state, std::move(priority), std::move(token));
    co_return AsyncGuard(state);
}

}  // namespace

QCoro::Task<double> PriorityAsyncLock::acquire(QString priority, CancelToken token) {
    return acquire_on(_state, std::move(priority), std::move(token));
}

void PriorityAsyncLock::release() {
    _state->release_one();
}

QCoro::Task<AsyncGuard> PriorityAsyncLock::lock(QString priority, CancelToken token) {
    return lock_on(_state, std::move(priority), std::move(token));
}

QCoro::Task<AsyncGuard> PriorityAsyncLock::lock(OpContext ctx) {
    return lock_on(_state, std::move(ctx.priority), std::move(ctx.token));
}

const QString &PriorityAsyncLock::name() const {
    return _state->name;
}

bool PriorityAsyncLock::is_locked() const {
    return _state->locked;
}

int PriorityAsyncLock::waiting() const {
    return static_cast<int>(_state->waiters.size());
}
