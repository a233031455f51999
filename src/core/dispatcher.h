#pragma once

#include "core/async/async_guard.h"
#include "core/async/cancel_token.h"
#include "core/async/loop_affinity.h"
#include "core/async/op_context.h"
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
    //     operation's token is cancelled; the lane and the permit are freed when run() returns, so
    //     the next call on the lane proceeds (the cancelled operation winds down on its own);
    //  6. the operation's errors propagate to the caller.
    // Cancelling `cancel` aborts the waits with CancelledError and cancels the running operation.
    // The callable must not be a capturing lambda coroutine: let it forward to a named coroutine
    // that takes its arguments by value (the callable object dies when run() returns).
    template <typename F, typename T = typename std::invoke_result_t<F, OpContext>::value_type>
    QCoro::Task<Dispatched<T>> run(QString lane, F operation, double timeout = 0, bool latest = false,
                                   bool use_global = true, QString priority = QStringLiteral("normal"),
                                   CancelToken cancel = {}) {
        _affinity.check();
        std::optional<Admission> admission =
            co_await _admit(_state, std::move(lane), latest, use_global, cancel);
        if (!admission)
            co_return Dispatched<T>{};
        OpContext ctx(normalize_api_priority(priority), cancel.child());
        QCoro::Task<T> task = start_with_priority(operation, ctx);
        if constexpr (std::is_void_v<T>) {
            co_await with_timeout<T>(std::move(task), timeout, ctx);
            co_return true;
        } else {
            co_return Dispatched<T>(co_await with_timeout<T>(std::move(task), timeout, ctx));
        }
    }

    // The priority of the operation running synchronously right now, "normal" outside any.
    static QString current_api_priority() { return ::current_api_priority(); }

    int max_concurrency() const;

    struct State;

private:
    // The lane and, with use_global, a permit, held until run() returns.
    struct Admission {
        AsyncGuard lane;
        AsyncGuard permit;
    };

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
