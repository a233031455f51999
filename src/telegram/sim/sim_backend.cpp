/*
 * Connects one client to a shared SimWorld without a socket. connect_to() attaches a mailbox to
 * the world, invoke() passes requests to it and waits out the simulated delay, and pushes come
 * back through the mailbox as queued calls on the backend's thread. _close() is the common way out
 * for disconnecting, reconnecting, dropping and destruction. Coroutines that sleep must check that
 * the backend still exists before they touch its members again.
 */
#include "telegram/sim/sim_backend.h"

#include "core/async/pending_result.h"
#include "telegram/sim/sim_world.h"

#include <QMetaObject>
#include <QPointer>

#include <mutex>

namespace tg::sim {

// Hands the world's pushes to the backend's thread. The world may push from any thread at any time;
// close() cuts the link before the backend goes away, and Qt drops events still queued for a
// destroyed receiver.
class SimBackendMailbox : public SimMailbox {
public:
    explicit SimBackendMailbox(SimBackend *target) : _target(target) {}

    void deliver(const QByteArray &updates) override {
        // The lock is held until the call is queued, so once close() has returned no further event
        // can be posted to the backend.
        std::lock_guard lock(_mutex);
        if (SimBackend *target = _target)
            QMetaObject::invokeMethod(
                target, [target, updates] { target->_on_update(updates); }, Qt::QueuedConnection);
    }
    void drop(const QString &reason) override {
        std::lock_guard lock(_mutex);
        if (SimBackend *target = _target)
            QMetaObject::invokeMethod(
                target, [target, reason] { target->_on_dropped(reason); }, Qt::QueuedConnection);
    }
    void close() {
        std::lock_guard lock(_mutex);
        _target = nullptr;
    }

private:
    std::mutex _mutex;
    SimBackend *_target;
};

SimBackend::SimBackend(std::shared_ptr<SimWorld> world, QObject *parent)
    : TelegramBackend(parent), _world(std::move(world)) {}

SimBackend::~SimBackend() {
    _close();
}

BackendEndpoint SimBackend::default_endpoint() const {
    BackendEndpoint endpoint;
    endpoint.dc_id = SimWorld::DC_ID;
    endpoint.server_address = SimWorld::server_address();
    endpoint.port = SimWorld::PORT;
    return endpoint;
}

QCoro::Task<QByteArray> SimBackend::connect_to(BackendEndpoint endpoint, CancelToken token) {
    token.throw_if_cancelled();
    if (endpoint.server_address != SimWorld::server_address()) {
        // A session of the real network: the sandbox never forwards it anywhere.
        throw TransportError(
            TransportError::Kind::ConnectFailed,
            QStringLiteral("Connection to %1:%2 failed: the simulated network only serves %3")
                .arg(endpoint.server_address)
                .arg(endpoint.port)
                .arg(SimWorld::server_address()));
    }
    const std::chrono::milliseconds latency = _world->connect_latency();
    if (latency.count() > 0) {
        // The backend may be destroyed during the sleep. The guard and the world pointer live in
        // the coroutine's own frame, so they can be used without touching this.
        QPointer<SimBackend> self(this);
        const std::shared_ptr<SimWorld> world = _world;
        co_await world->clock()->sleep(latency, token);
        if (!self)
            throw TransportError(TransportError::Kind::ConnectFailed,
                                 QStringLiteral("Connection closed with the client"));
    }
    // Drops any earlier attachment, so connecting twice leaves one mailbox and one connection id.
    // It comes after the sleep, so a connection in use lasts until the new one is ready.
    _close();
    _mailbox = std::make_shared<SimBackendMailbox>(this);
    const SimWorld::Attached attached = _world->attach(endpoint.auth_key, _mailbox);
    _connection_id = attached.connection_id;
    _connected = true;
    // The caller gets the key reported by attach(), which need not be the one it passed in.
    co_return attached.auth_key;
}

QCoro::Task<void> SimBackend::disconnect_from() {
    _close();
    co_return;
}

void SimBackend::_close() {
    // The mailbox is cut before detaching, so a push arriving in between goes nowhere. Repeated
    // calls do no harm: the mailbox is then null and id 0 means not attached.
    if (_mailbox)
        _mailbox->close();
    _mailbox.reset();
    if (_connection_id != 0)
        _world->detach(_connection_id);
    _connection_id = 0;
    _connected = false;
}

QCoro::Task<QByteArray> SimBackend::invoke(QByteArray request, CancelToken token) {
    token.throw_if_cancelled();
    if (!_connected)
        throw TransportError(TransportError::Kind::Closed,
                             QStringLiteral("Cannot send requests while disconnected (connection closed)"));
    // Kept to recognise, after the delay, whether the backend is still on the connection that
    // carried the request.
    const int connection = _connection_id;
    const std::shared_ptr<SimWorld> world = _world;
    const SimReply reply = world->handle(connection, request);
    if (reply.latency.count() > 0) {
        QPointer<SimBackend> self(this);
        co_await world->clock()->sleep(reply.latency, token);
        if (!self)
            throw TransportError(TransportError::Kind::Closed,
                                 QStringLiteral("Connection closed with the client"));
    }
    switch (reply.kind) {
        case SimReply::Kind::Answer:
            co_return reply.bytes;
        case SimReply::Kind::Drop:
            // If the client reconnected during the delay, say from connection 7 to 8, the ids
            // differ: this request fails but the new connection stays up.
            if (_connection_id == connection)
                _on_dropped(QStringLiteral("Connection closed by the server"));
            throw TransportError(TransportError::Kind::Closed,
                                 QStringLiteral("Connection closed while waiting for the answer"));
        case SimReply::Kind::Hang:
            break;
    }
    // The request was swallowed: no answer ever comes; only the caller's time limit ends the wait.
    PendingResult<QByteArray> never;
    // Nothing completes this result, so the wait can end only through the token.
    co_return co_await never.wait(token);
}

void SimBackend::_on_update(const QByteArray &updates) {
    // A push queued before a disconnect can still arrive after it, and is discarded here.
    if (_connected)
        Q_EMIT update_received(updates);
}

void SimBackend::_on_dropped(const QString &reason) {
    if (!_connected)
        return;
    // Closed before the signal, so a slot that reconnects at once does not have its new connection
    // torn down. The check above keeps a second drop notice from emitting again.
    _close();
    Q_EMIT connection_lost(reason);
}

BackendFactory sim_backend_factory(std::shared_ptr<SimWorld> world) {
    // Every backend from this factory shares the same world, which the captured pointer keeps
    // alive.
    return [world](QObject *parent) -> TelegramBackend * { return new SimBackend(world, parent); };
}

}  // namespace tg::sim
