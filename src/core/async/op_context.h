#pragma once

#include "core/async/cancel_token.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>

// The requests of one operation that were handed to the transport, by TL method name. Whether a
// call that failed may still have taken effect depends on whether its request left at all: a call
// that failed while it waited for a lock, a connection or a flood wait never reached anyone.
// Shared by every copy of the context that carries it; any thread.
class RequestLedger {
public:
    void note(const QString &method);
    // True when a request of one of `methods` has left.
    bool any_left(const QStringList &methods) const;

private:
    mutable std::mutex _mutex;
    QStringList _left;
};

// What travels with one operation into everything it starts: its API priority and its cancel
// token. Passed explicitly and by value (never by reference into a coroutine), so a request made
// inside an operation carries that operation's priority to the per-account API lock, however many
// suspensions lie between.
struct OpContext {
    // "foreground", "normal" or "background"; anything else ranks as "normal".
    QString priority = QStringLiteral("normal");
    CancelToken token;
    // Telegram flood waits of at most this many seconds are slept through inside the operation's
    // requests; unset: the client's own threshold. 0 makes every flood wait come back at once, for
    // work that holds an account's lock and must not sit out the wait (health checks).
    std::optional<int> flood_sleep_threshold;
    // When set, the client notes here every request it hands to the transport.
    std::shared_ptr<RequestLedger> ledger;

    OpContext() = default;
    explicit OpContext(QString priority_text, CancelToken cancel_token = {});

    // Same token, another priority (empty counts as "normal").
    OpContext with_priority(QString priority_text) const;
    // Same priority, a child token: cancelling the returned context leaves this one running.
    OpContext child() const;
    // The same context with another flood-sleep threshold.
    OpContext with_flood_sleep_threshold(int seconds) const;
    // The same context, noting its requests in `ledger`.
    OpContext with_ledger(std::shared_ptr<RequestLedger> ledger) const;

    int priority_level() const;
    bool is_cancelled() const { return token.is_cancelled(); }
    void throw_if_cancelled() const { token.throw_if_cancelled(); }
};

// "foreground" 0, "normal" 1, "background" 2, any other text 1. Lower runs first.
int api_priority_level(const QString &priority);

// Empty text counts as "normal"; other texts pass unchanged.
QString normalize_api_priority(const QString &priority);

// The priority of the operation whose code is running *synchronously* right now on this thread:
// OperationDispatcher sets it around the call that starts an operation (the coroutine's code up to its
// first suspension) and restores the previous value afterwards. After a suspension the code resumes
// from the event loop, outside any scope, and this reads "normal"; such code uses its OpContext.
// Any thread (thread-local).
QString current_api_priority();

// Sets current_api_priority() for the lifetime of the scope; restores the previous value on exit,
// also when an exception leaves the scope. Stack-only.
class ApiPriorityScope {
public:
    explicit ApiPriorityScope(const QString &priority);
    ~ApiPriorityScope();
    ApiPriorityScope(const ApiPriorityScope &) = delete;
    ApiPriorityScope &operator=(const ApiPriorityScope &) = delete;

private:
    QString _previous;
};
