#pragma once

#include "accounts/session_manager.h"
#include "core/app_error.h"
#include "core/dispatcher.h"
#include "core/logger.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <utility>

// How one service call goes through the dispatcher: its lane, time limit (seconds), whether a newer
// call of the lane overtakes it while it waits, whether it counts against the global limit, and the
// API priority it runs with.
struct ServiceLane {
    QString lane;
    double timeout = 0;
    bool latest = false;
    bool use_global = true;
    QString priority;

    bool operator==(const ServiceLane &) const = default;

    static inline const QString FOREGROUND = QStringLiteral("foreground");
    static inline const QString BACKGROUND = QStringLiteral("background");
};

// Seconds a connection of an account's pool client may take in its lane.
inline constexpr double SESSION_CONNECT_TIMEOUT_S = 35.0;
// The lane in which both services connect an account's pool client.
ServiceLane session_connect_lane(const QString &session_name);
// The account's pool client as the connect lane's operation (CancelledError once the manager is gone).
QCoro::Task<ClientPtr> connect_session_client(QPointer<SessionManager> manager, QString session_name,
                                              OpContext ctx);

// Sees every lane a service hands to the dispatcher, just before the call is queued (tests).
using LaneObserver = std::function<void(const ServiceLane &)>;

// What both chat services share: the dispatcher they queue on, the observer, and the time-limit
// scale tests use to run the real limits fast. GUI thread.
class ServiceLaneRunner {
public:
    explicit ServiceLaneRunner(OperationDispatcher *dispatcher) : _dispatcher(dispatcher) {}

    // Queues `operation` (a callable taking an OpContext) on the lane. Never a capturing lambda
    // coroutine: the callable forwards to a named coroutine.
    template <typename F, typename T = typename std::invoke_result_t<F, OpContext>::value_type>
    QCoro::Task<Dispatched<T>> run(const ServiceLane &spec, F operation) const {
        if (_observer)
            _observer(spec);
        return _dispatcher->run(spec.lane, std::move(operation), spec.timeout * _time_scale, spec.latest,
                                spec.use_global, spec.priority);
    }

    // The same for a call that sends or changes something on Telegram: running out of time there
    // leaves the outcome unknown, which must never read as a failure worth repeating.
    template <typename F, typename T = typename std::invoke_result_t<F, OpContext>::value_type>
    QCoro::Task<Dispatched<T>> run_changing(ServiceLane spec, F operation) const {
        QCoro::Task<Dispatched<T>> running = run(spec, std::move(operation));
        try {
            Dispatched<T> value = co_await std::move(running);
            co_return value;
        } catch (const TimeoutError &) {
            LOGGER.warning(QStringLiteral("workbench"), QStringLiteral("操作超时，结果未知"), spec.lane);
            throw OutcomeUnknownError();
        }
    }

    void set_observer(LaneObserver observer) { _observer = std::move(observer); }
    // Every time limit multiplied by `scale` (tests only; 1 in the program).
    void set_time_scale(double scale) { _time_scale = scale; }

private:
    OperationDispatcher *_dispatcher;
    LaneObserver _observer;
    double _time_scale = 1.0;
};
