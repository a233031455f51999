#pragma once

#include "telegram/backend.h"

#include <memory>

namespace tg::sim {

class SimWorld;
class SimBackendMailbox;

// The simulated network under one client: requests go to the shared world as bytes, answers come
// back after the world's latency (on the world's clock), updates arrive on this object's thread.
// Lives on its client's thread.
class SimBackend : public TelegramBackend {
    Q_OBJECT
public:
    SimBackend(std::shared_ptr<SimWorld> world, QObject *parent = nullptr);
    ~SimBackend() override;

    QCoro::Task<QByteArray> connect_to(BackendEndpoint endpoint, CancelToken token) override;
    QCoro::Task<void> disconnect_from() override;
    bool is_connected() const override { return _connected; }
    QCoro::Task<QByteArray> invoke(QByteArray request, CancelToken token) override;
    BackendEndpoint default_endpoint() const override;

    // Called on this object's thread by the mailbox.
    void _on_update(const QByteArray &updates);
    void _on_dropped(const QString &reason);

private:
    void _close();

    std::shared_ptr<SimWorld> _world;
    std::shared_ptr<SimBackendMailbox> _mailbox;
    int _connection_id = 0;
    bool _connected = false;
};

// A factory for clients that use `world`.
BackendFactory sim_backend_factory(std::shared_ptr<SimWorld> world);

}  // namespace tg::sim
