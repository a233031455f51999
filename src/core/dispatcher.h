#pragma once

#include "core/async/async_guard.h"
#include "core/async/cancel_token.h"
#include "core/async/loop_affinity.h"
#include "core/async/op_context.h"
#include "core/async/pending_result.h"
#include "core/async/timing.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <type_traits>

// What OperationDispatcher::run gives back: the operation's result, or nothing when a newer "latest"
// call on the lane superseded this one before it ran. For operations without a result: true when it
// ran, false when superseded.
template <typename T>
using Dispatched = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// The scheduler of the workbench's and the chat services' asynchronous work.
//  - One lane (an account, a dialog, a kind of action) runs one operation at a time, in arrival order.
//  - At most `max_concurrency` operations that count against the global limit run at once.
//  - A "latest" call makes the older calls of its lane that have not yet started give up.
//  - The operation runs with its API priority, handed to it in its OpContext (see run()).
// Loop thread: the thread that made it (asserted in debug builds); lanes and the global limit are
// event-loop primitives, not thread locks. Calls in flight keep the dispatcher's state alive, so
// destroying the dispatcher does not strand them.
class OperationDispatcher {
public:
    // Non-positive counts as 1.
    explicit OperationDispatcher(int max_concurrency = 8);
    ~OperationDispatcher();
    OperationDispatcher(const OperationDispatcher &) = delete;
    OperationDispatcher &operator=(const OperationDispatcher &) = delete;

    // Runs `operation` (a callable taking an OpContext and returning QCoro::Task<T>) on `lane`
    // ("global" when empty):
    //  1. a latest call bumps the lane's token at once, before any waiting;
    //  2. it waits for the lane in arrival order; holding it, a latest call whose token is no longer
    //     the lane's newest gives up (returns an empty Dispatched) without running;
    //  3. with `use_global` it then waits for a global permit, still holding the lane;
    //  4. the operation is called with OpContext{priority (empty: "normal"), a child of `cancel`};
    //     current_api_priority() reads that priority while the call runs synchronously, and the
    //     caller's value is restored afterwards. Everything the operation starts must take the
    //     priority from its OpContext (by value): that is how a request made inside the operation
    //     reaches the account's API lock with the operation's priority;
    //  5. with `timeout` > 0 seconds, the caller gets TimeoutError at once when it runs out and the
    //     operation's token is cancelled;
    //  6. the operation's errors propagate to the caller.
    // Cancelling `cancel` aborts the waits with CancelledError and cancels the running operation.
    // The lane and the permit stay held until the operation has ended, also when its caller was
    // released early by a time-out or a cancellation: work that does not listen to its token
    // (blocking work on a worker, a disconnect) must not overlap the lane's next call. A stopped
    // operation that is still running `cancel_grace()` seconds after its caller left loses them
    // (warning "dispatcher" "操作取消后仍未结束，已放行后续操作"), so a stuck operation cannot close
    // its lane for good.
    // The callable must not be a capturing lambda coroutine: let it forward to a named coroutine
    // that takes its arguments by value (the callable object dies when run() returns).
    template <typename F, typename T = typename std::invoke_result_t<F, OpContext>::value_type>
    QCoro::Task<Dispatched<T>> run(QString lane, F operation, double timeout = 0, bool latest = false,
                                   bool use_global = true, QString priority = QStringLiteral("normal"),
                                   CancelToken cancel = {}) {
        _affinity.check();
        // Read before the first suspension: the dispatcher may be destroyed while this call waits.
        std::shared_ptr<State> state = _state;
        const double grace = cancel_grace();
        QString key = lane.isEmpty() ? QStringLiteral("global") : lane;
        std::optional<Admission> admission =
            co_await _admit(state, std::move(lane), latest, use_global, cancel);
        if (!admission)
            co_return Dispatched<T>{};
        auto hold = std::make_shared<LaneHold>();
        hold->admission = std::move(*admission);
        hold->lane = std::move(key);
        OpContext ctx(normalize_api_priority(priority), cancel.child());
        PendingResult<T> result;
        QCoro::Task<T> task = start_with_priority(operation, ctx);
        // Runs on its own once dropped: it owns the hold and lets go of it when the operation ends.
        _finish<T>(std::move(task), result, hold);
        std::unique_ptr<async_detail::Deadline> deadline;
        if (timeout > 0)
            deadline = _deadline(timeout, result, ctx.token);
        try {
            if constexpr (std::is_void_v<T>) {
                co_await result.wait(ctx.token);
                co_return true;
            } else {
                T value = co_await result.wait(ctx.token);
                co_return Dispatched<T>(std::move(value));
            }
        } catch (...) {
            _release_after_grace(hold, grace);
            throw;
        }
    }

    // Seconds a stopped operation may keep its lane after its caller was released (30 by default;
    // 0 or less: released together with the caller).
    double cancel_grace() const;
    void set_cancel_grace(double seconds);

    // The priority of the operation running synchronously right now, "normal" outside any.
    static QString current_api_priority() { return ::current_api_priority(); }

    int max_concurrency() const;

    static constexpr double DEFAULT_CANCEL_GRACE = 30.0;

    struct State;

private:
    // The lane and, with use_global, a permit.
    struct Admission {
        AsyncGuard lane;
        AsyncGuard permit;
    };

    // An admission held while its operation runs, shared by the caller and the operation's runner.
    struct LaneHold {
        Admission admission;
        QString lane;
        bool held() const { return admission.lane.owns(); }
        void release() {
            admission.permit.release();
            admission.lane.release();
        }
    };

    // Awaits the operation, hands its outcome to `result` (dropped when the caller already left),
    // then frees the lane and the permit.
    template <typename T>
    static QCoro::Task<void> _finish(QCoro::Task<T> task, PendingResult<T> result,
                                     std::shared_ptr<LaneHold> hold) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result.set_value();
            } else {
                T value = co_await std::move(task);
                result.set_value(std::move(value));
            }
        } catch (...) {
            result.set_error(std::current_exception());
        }
        hold->release();
    }

    // Fails `result` with TimeoutError after `seconds` and then cancels `token`.
    template <typename T>
    static std::unique_ptr<async_detail::Deadline> _deadline(double seconds, PendingResult<T> result,
                                                             CancelToken token) {
        return std::make_unique<async_detail::Deadline>(seconds, [result, token] {
            if (result.set_error(std::make_exception_ptr(TimeoutError())))
                token.cancel();
        });
    }

    // The caller has left before its operation ended: the operation keeps the lane for at most
    // `grace` more seconds.
    static void _release_after_grace(std::shared_ptr<LaneHold> hold, double grace);

    static QCoro::Task<std::optional<Admission>> _admit(std::shared_ptr<State> state, QString lane,
                                                        bool latest, bool use_global, CancelToken cancel);

    template <typename F>
    static auto start_with_priority(F &operation, const OpContext &ctx) {
        ApiPriorityScope scope(ctx.priority);
        return operation(ctx);
    }

    LoopAffinity _affinity;
    std::shared_ptr<State> _state;
};
