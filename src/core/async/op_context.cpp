#include "core/async/op_context.h"

namespace {
thread_local QString t_current_priority;
}

OpContext::OpContext(QString priority_text, CancelToken cancel_token)
    : priority(normalize_api_priority(priority_text)), token(std::move(cancel_token)) {}

void RequestLedger::note(const QString &method) {
    std::lock_guard lock(_mutex);
    if (!_left.contains(method))
        _left.append(method);
}

bool RequestLedger::any_left(const QStringList &methods) const {
    std::lock_guard lock(_mutex);
    for (const QString &method : methods)
        if (_left.contains(method))
            return true;
    return false;
}

OpContext OpContext::with_priority(QString priority_text) const {
    OpContext ctx(std::move(priority_text), token);
    ctx.flood_sleep_threshold = flood_sleep_threshold;
    ctx.ledger = ledger;
    return ctx;
}

OpContext OpContext::child() const {
    OpContext ctx(priority, token.child());
    ctx.flood_sleep_threshold = flood_sleep_threshold;
    ctx.ledger = ledger;
    return ctx;
}

OpContext OpContext::with_ledger(std::shared_ptr<RequestLedger> request_ledger) const {
    OpContext ctx = *this;
    ctx.ledger = std::move(request_ledger);
    return ctx;
}

OpContext OpContext::with_flood_sleep_threshold(int seconds) const {
    OpContext ctx = *this;
    ctx.flood_sleep_threshold = seconds;
    return ctx;
}

int OpContext::priority_level() const {
    return api_priority_level(priority);
}

int api_priority_level(const QString &priority) {
    if (priority == QLatin1String("foreground"))
        return 0;
    if (priority == QLatin1String("background"))
        return 2;
    return 1;
}

QString normalize_api_priority(const QString &priority) {
    return priority.isEmpty() ? QStringLiteral("normal") : priority;
}

QString current_api_priority() {
    return normalize_api_priority(t_current_priority);
}

// The old value is saved before the body overwrites it, so nested scopes must end in reverse
// order.
ApiPriorityScope::ApiPriorityScope(const QString &priority) : _previous(t_current_priority) {
    t_current_priority = normalize_api_priority(priority);
}

ApiPriorityScope::~ApiPriorityScope() {
    t_current_priority = _previous;
}
