/*
 * Admits operations to their lanes and takes a lane back from an operation that outlives its
 * caller. Admission waits first for the lane's lock and then, if asked, for a global permit; run()
 * moves both into a shared hold. That hold is released when the operation ends or, once the caller
 * has left early, when the grace period runs out. Locks, permits and tokens live in a shared state
 * that waiting calls keep alive.
 */
#include "core/dispatcher.h"

#include "core/async/async_mutex.h"
#include "core/async/async_semaphore.h"
#include "core/logger.h"

#include <QHash>
#include <QTimer>

#include <cmath>

struct OperationDispatcher::State {
    explicit State(int permits) : global(permits), max_concurrency(permits) {}

    AsyncSemaphore global;
    int max_concurrency;
    double cancel_grace = DEFAULT_CANCEL_GRACE;
    // Lanes are made on first use and kept: an idle lane is one small lock, and keeping it means a
    // late caller can never end up on a different lock than an earlier one.
    QHash<QString, std::shared_ptr<AsyncMutex>> lanes;
    // Number of the newest "latest" call per lane; ordinary calls neither raise it nor compare
    // against it.
    QHash<QString, quint64> latest_tokens;

    std::shared_ptr<AsyncMutex> lane(const QString &key) {
        auto &slot = lanes[key];
        if (!slot)
            slot = std::make_shared<AsyncMutex>();
        return slot;
    }
};

OperationDispatcher::OperationDispatcher(int max_concurrency)
    : _state(std::make_shared<State>(max_concurrency < 1 ? 1 : max_concurrency)) {}

OperationDispatcher::~OperationDispatcher() = default;

int OperationDispatcher::max_concurrency() const {
    return _state->max_concurrency;
}

double OperationDispatcher::cancel_grace() const {
    return _state->cancel_grace;
}

void OperationDispatcher::set_cancel_grace(double seconds) {
    _state->cancel_grace = seconds;
}

void OperationDispatcher::_release_after_grace(std::shared_ptr<LaneHold> hold, double grace) {
    // The caller also gets here when the operation itself failed, in which case the lane may
    // already be free.
    if (!hold->held())
        return;
    if (grace <= 0) {
        hold->release();
        return;
    }
    const double ms = std::min(grace * 1000.0, 2147483647.0);
    // The timer holds only a weak reference, so waiting out the grace period does not prolong the
    // hold. An operation that ends in time leaves nothing to release and no warning is logged.
    std::weak_ptr<LaneHold> weak = hold;
    QTimer::singleShot(static_cast<int>(std::lround(ms)), Qt::PreciseTimer, [weak] {
        auto stuck = weak.lock();
        if (!stuck || !stuck->held())
            return;
        LOGGER.warning(QStringLiteral("dispatcher"), QStringLiteral("操作取消后仍未结束，已放行后续操作"),
                       stuck->lane);
        stuck->release();
    });
}

QCoro::Task<std::optional<OperationDispatcher::Admission>> OperationDispatcher::_admit(
    std::shared_ptr<State> state, QString lane, bool latest, bool use_global, CancelToken cancel) {
    // Must match the fallback name in run(), which labels the hold for the log. An empty lane and
    // one named "global" share a lock.
    const QString key = lane.isEmpty() ? QStringLiteral("global") : lane;
    // Taken before any waiting: a later latest call supersedes this one even while it queues.
    quint64 mine = 0;
    if (latest)
        mine = ++state->latest_tokens[key];
    std::shared_ptr<AsyncMutex> lane_lock = state->lane(key);
    Admission admission;
    admission.lane = co_await lane_lock->lock(cancel);
    // If calls A and B take tokens 1 and 2 while the lane is busy, A later gets the lane, finds 2
    // and gives up; B finds its own 2 and goes on.
    if (latest && state->latest_tokens.value(key) != mine)
        co_return std::nullopt;
    // Asked for after the lane, so a call still queueing behind its own lane does not use up a
    // permit that another lane could run with.
    if (use_global)
        admission.permit = co_await state->global.acquire(cancel);
    co_return std::optional<Admission>(std::move(admission));
}
