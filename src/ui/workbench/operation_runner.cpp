// The submission machinery: duplicate suppression, replacement, lanes, priorities, time limits and
// the reporting of failures, plus the soft-task cancellation and the interaction window.
#include "ui/workbench/operation_runner.h"

#include "core/async/spawn.h"
#include "core/dispatcher.h"
#include "core/logger.h"
#include "core/ui_text.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTimer>

#include <algorithm>

namespace {

QCoro::Task<void> skip_superseded() {
    co_return;
}

QString raw_error_text(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &caught) {
        return error_text(caught);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace

// What the dispatcher starts: it re-checks the replace token at the last moment and records the
// running operation's token, so the busy indicator can tell which operation shows it.
struct OperationInvoker {
    QPointer<OperationRunner> runner;
    std::shared_ptr<OperationRunner::OperationTask> task;
    OperationRunner::Operation operation;
    quint64 token = 0;

    QCoro::Task<void> operator()(OpContext ctx) const {
        if (runner.isNull() || task->token.is_cancelled())
            return skip_superseded();
        if (!task->replace_key.isEmpty() && runner->_is_superseded(task->replace_key, token))
            return skip_superseded();
        task->run_token = ctx.token;
        task->started = true;
        return operation(std::move(ctx));
    }
};

OperationRunner::OperationRunner(std::shared_ptr<OperationDispatcher> dispatcher, QObject *parent)
    : QObject(parent), _dispatcher(std::move(dispatcher)), _serial_lock(std::make_shared<AsyncMutex>()) {
    _ui_last_pulse = monotonic_seconds();
    _stall_timer = new QTimer(this);
    _stall_timer->setInterval(workbench_timing::STALL_CHECK_INTERVAL_MS);
    // A coarse timer may fire 5 % early or late, which would blur the overrun it measures.
    _stall_timer->setTimerType(Qt::PreciseTimer);
    connect(_stall_timer, &QTimer::timeout, this, &OperationRunner::heartbeat_ui_thread);
}

OperationRunner::~OperationRunner() { shut_down(); }

void OperationRunner::shut_down() {
    // A cancellation may resume an operation at once, so the set is taken first and completion
    // handlers are told the runner is going.
    _destroying = true;
    _stopped = true;
    Tasks tasks;
    tasks.swap(_tasks);
    _replace_tasks.clear();
    for (auto &entry : tasks)
        entry.second->token.cancel();
}

void OperationRunner::set_status_sinks(QLabel *chat_status, QLabel *review_status) {
    _chat_status = chat_status;
    _review_status = review_status;
}

void OperationRunner::stop_all() {
    _stopped = true;
    _stall_timer->stop();
    // Collected first: a cancellation may finish a task, and so change the set, at once.
    std::vector<CancelToken> tokens;
    for (const auto &entry : _tasks)
        tokens.push_back(entry.second->token);
    for (const CancelToken &token : tokens)
        token.cancel();
}

quint64 OperationRunner::submit(Operation operation, QString action, QString dedupe_key,
                                      QString replace_key, double timeout, bool serial, QString status_sink,
                                      bool foreground, QString priority) {
    if (QCoreApplication::instance() == nullptr || !operation || _stopped)
        return 0;
    // A submission waiting for its turn counts as live too: two heartbeats in one turn start one.
    if (!dedupe_key.isEmpty() && replace_key.isEmpty()) {
        for (const auto &entry : _tasks) {
            if (entry.second->dedupe_key == dedupe_key)
                return 0;
        }
    }
    auto task = std::make_shared<OperationTask>();
    task->id = ++_next_task_id;
    task->action = action;
    task->dedupe_key = dedupe_key;
    task->replace_key = replace_key;
    task->timeout = timeout > 0 ? timeout : 0.0;
    quint64 token = 0;
    std::shared_ptr<OperationTask> replaced;
    if (!replace_key.isEmpty()) {
        token = ++_replace_tokens[replace_key];
        replaced = _replace_tasks.value(replace_key);
        _replace_tasks.insert(replace_key, task);
    }
    _tasks.emplace(task->id, task);
    if (replaced)
        replaced->token.cancel();

    // The start is the next loop turn: the caller never runs any of the operation itself.
    QTimer::singleShot(0, this,
                       [this, task, operation = std::move(operation), timeout, serial, status_sink, foreground,
                        priority, token]() mutable {
                           _start_submission(task, std::move(operation), timeout, serial, status_sink,
                                             foreground, priority, token);
                       });
    return task->id;
}

bool OperationRunner::_is_superseded(const QString &replace_key, quint64 token) const {
    return _replace_tokens.value(replace_key, 0) != token;
}

void OperationRunner::_forget_task(const std::shared_ptr<OperationTask> &task) {
    _tasks.erase(task->id);
    if (!task->replace_key.isEmpty()) {
        auto it = _replace_tasks.find(task->replace_key);
        if (it != _replace_tasks.end() && it.value() == task)
            _replace_tasks.erase(it);
    }
}

void OperationRunner::_start_submission(std::shared_ptr<OperationTask> task, Operation operation, double timeout,
                                      bool serial, QString status_sink, bool foreground, QString priority,
                                      quint64 token) {
    // Superseded or cancelled before its turn came: it leaves no trace.
    if (task->token.is_cancelled() || (!task->replace_key.isEmpty() && _is_superseded(task->replace_key, token))) {
        _forget_task(task);
        if (_busy_owner == task->id)
            close_busy();
        return;
    }
    QString lane;
    if (serial) {
        lane = QStringLiteral("ui:serial");
    } else {
        const QString key = !task->replace_key.isEmpty()  ? task->replace_key
                            : !task->dedupe_key.isEmpty() ? task->dedupe_key
                                                          : task->action;
        lane = QStringLiteral("ui:") + key;
    }
    if (priority.isEmpty()) {
        if (foreground)
            priority = QStringLiteral("foreground");
        else if (status_sink == QLatin1String(SINK_SILENT))
            priority = QStringLiteral("background");
        else
            priority = QStringLiteral("normal");
    }
    spawn(_run_submission(QPointer<OperationRunner>(this), task, std::move(operation), lane, timeout,
                          !task->replace_key.isEmpty(), !foreground, priority, serial, status_sink, token),
          this, task->action);
}

QCoro::Task<void> OperationRunner::_run_submission(QPointer<OperationRunner> runner, std::shared_ptr<OperationTask> task,
                                                 Operation operation, QString lane, double timeout, bool latest,
                                                 bool use_global, QString priority, bool serial,
                                                 QString status_sink, quint64 token) {
    std::exception_ptr error;
    bool timed_out = false;
    bool cancelled = false;
    // Both outlive the runner: a wait that is still pending when it dies resumes harmlessly.
    std::shared_ptr<AsyncMutex> serial_lock = runner->_serial_lock;
    std::shared_ptr<OperationDispatcher> dispatcher = runner->_dispatcher;
    OperationInvoker invoker;
    invoker.runner = runner;
    invoker.task = task;
    invoker.operation = std::move(operation);
    invoker.token = token;
    CancelToken cancel = task->token;
    try {
        AsyncGuard serial_guard;
        if (serial) {
            QCoro::Task<AsyncGuard> locking = serial_lock->lock(cancel);
            serial_guard = co_await std::move(locking);
        }
        // The time limit starts when the operation itself starts, not while it waits for its turn.
        QCoro::Task<bool> running =
            dispatcher->run(lane, invoker, timeout > 0 ? timeout : 0.0, latest, use_global, priority, cancel);
        const bool ran = co_await std::move(running);
        Q_UNUSED(ran);
    } catch (const TimeoutError &) {
        timed_out = true;
    } catch (const CancelledError &) {
        cancelled = true;
    } catch (...) {
        error = std::current_exception();
    }
    if (runner.isNull())
        co_return;
    runner->_complete_operation(task, status_sink, error, timed_out, cancelled);
}

void OperationRunner::_complete_operation(std::shared_ptr<OperationTask> task, QString status_sink,
                                        std::exception_ptr error, bool timed_out, bool cancelled) {
    if (_destroying)
        return;
    _forget_task(task);
    // The indicator belongs to the operation that opened it: only its own end closes it (and resets
    // the batch cancel requests), however it ends. Another operation's failure leaves it alone.
    if (_busy_owner != 0 && _busy_owner == task->id)
        close_busy();
    if (cancelled)
        return;
    // A silent operation is background work the operator did not ask for: its failure stays in the log.
    const bool background = status_sink == QLatin1String(SINK_SILENT);
    if (timed_out) {
        LOGGER.log(QStringLiteral("WARNING"), QStringLiteral("workbench"), task->action + QStringLiteral("超时"),
                   QStringLiteral("已自动中止"), background);
        _report(status_sink, task->action + QStringLiteral("超时，已自动中止"));
        return;
    }
    if (error) {
        LOGGER.log(QStringLiteral("WARNING"), QStringLiteral("workbench"), task->action + QStringLiteral("失败"),
                   raw_error_text(error), background);
        _report(status_sink, task->action + QStringLiteral("失败：") + user_error(error));
    }
}

void OperationRunner::_report(const QString &status_sink, const QString &text) {
    if (status_sink == QLatin1String(SINK_CHAT)) {
        if (_chat_status)
            _chat_status->setText(text);
    } else if (status_sink == QLatin1String(SINK_REVIEW)) {
        if (_review_status)
            _review_status->setText(text);
    }
}

QString OperationRunner::user_error(std::exception_ptr error, const QString &fallback) {
    return simplify_error_text(error, fallback);
}

quint64 OperationRunner::task_id_of(const CancelToken &token) const {
    for (const auto &entry : _tasks) {
        if (entry.second->token == token || (entry.second->started && entry.second->run_token == token))
            return entry.first;
    }
    return 0;
}

bool OperationRunner::is_soft_key(const QString &key) {
    if (key.isEmpty())
        return false;
    if (SOFT_KEYS.contains(key))
        return true;
    return std::any_of(SOFT_KEY_PREFIXES.cbegin(), SOFT_KEY_PREFIXES.cend(),
                       [&key](const QString &prefix) { return key.startsWith(prefix); });
}

void OperationRunner::cancel_soft_background_tasks() {
    // Collected first: a cancellation may finish a task, and so change the set, at once.
    std::vector<CancelToken> tokens;
    for (const auto &entry : _tasks) {
        if (is_soft_key(entry.second->dedupe_key) || is_soft_key(entry.second->replace_key))
            tokens.push_back(entry.second->token);
    }
    for (const CancelToken &token : tokens)
        token.cancel();
}

void OperationRunner::protect_interaction(int ms) {
    const double until = monotonic_seconds() + std::max(ms, 0) / 1000.0;
    _interaction_busy_until = std::max(_interaction_busy_until, until);
}

bool OperationRunner::is_interaction_busy() const {
    return monotonic_seconds() < _interaction_busy_until;
}
