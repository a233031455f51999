/*
 * Builds the connect lane of a session and fetches that session's client through the manager.
 */
#include "services/service_lane.h"

ServiceLane session_connect_lane(const QString &session_name) {
    return {QStringLiteral("session-connect:%1").arg(session_name), SESSION_CONNECT_TIMEOUT_S, true, true,
            ServiceLane::FOREGROUND};
}

QCoro::Task<ClientPtr> connect_session_client(QPointer<SessionManager> manager, QString session_name,
                                              OpContext ctx) {
    // The QPointer turns null when the manager is destroyed, which can happen before this
    // coroutine starts.
    if (!manager)
        throw CancelledError();
    QCoro::Task<ClientPtr> connecting = manager->ensure_workbench_client(session_name, ctx);
    ClientPtr client = co_await std::move(connecting);
    co_return client;
}
