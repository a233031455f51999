#pragma once

#include "core/async/async_guard.h"
#include "core/async/cancel_token.h"
#include "core/async/op_context.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

// The per-account API lock: one holder at a time; waiters are served by level ("foreground" 0,
// "normal" 1, "background" 2, any other text 1; lower first) and, within a level, in arrival order,
// using one sequence counter shared by every lock of the process. So an operator's click overtakes
// background refreshes of the same account that queued before it, but never one that already holds
// the lock. A waiter whose token is cancelled leaves the queue with CancelledError and the next one
// proceeds. Not re-entrant: a holder that acquires again waits for itself forever.
// Loop thread: the thread that made it (asserted in debug builds).
class PriorityAsyncLock {
public:
    // `name` is the account's session name; it only appears in the wait log line.
    explicit PriorityAsyncLock(QString name = {});
    // Waiters still queued resume with CancelledError; outstanding guards stay valid.
    ~PriorityAsyncLock();
    PriorityAsyncLock(const PriorityAsyncLock &) = delete;
    PriorityAsyncLock &operator=(const PriorityAsyncLock &) = delete;

    // Waits for the lock and returns the milliseconds waited, ranked by `priority` (empty counts as
    // "normal"). The priority is required and never read from current_api_priority(): that value is
    // gone after the caller's first suspension, and a request ranked "normal" by accident would queue
    // an operator's click behind background refreshes. Pass the operation's OpContext.
    // A wait of 40 ms or more logs info "session"
    // "api_lock_wait" "session={name or -} priority={text} cost={ms, one decimal}ms queue={still waiting}".
    // The caller must release() once, also on errors; prefer lock(), whose guard does that.
    QCoro::Task<double> acquire(QString priority, CancelToken token = {});
    void release();

    // Scope use: the lock held by the returned guard.
    QCoro::Task<AsyncGuard> lock(QString priority, CancelToken token = {});
    QCoro::Task<AsyncGuard> lock(OpContext ctx);

    const QString &name() const;
    bool is_locked() const;
    int waiting() const;

    struct State;

private:
    std::shared_ptr<State> _state;
};
