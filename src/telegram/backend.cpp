#include "telegram/backend.h"

#include <mutex>

namespace tg {
namespace {

// Used when neither a sandbox world nor a network transport has been installed: every connection
// attempt fails plainly, so nothing ever goes out unasked.
class UnavailableBackend : public TelegramBackend {
public:
    using TelegramBackend::TelegramBackend;
    QCoro::Task<QByteArray> connect_to(BackendEndpoint endpoint, CancelToken) override {
        throw TransportError(TransportError::Kind::ConnectFailed,
                             QStringLiteral("Connection to %1 failed: no network transport is available")
                                 .arg(endpoint.server_address));
        co_return QByteArray();
    }
    QCoro::Task<void> disconnect_from() override { co_return; }
    bool is_connected() const override { return false; }
    QCoro::Task<QByteArray> invoke(QByteArray, CancelToken) override {
        throw TransportError(TransportError::Kind::Closed,
                             QStringLiteral("Cannot send requests while disconnected (connection closed)"));
        co_return QByteArray();
    }
    BackendEndpoint default_endpoint() const override {
        BackendEndpoint endpoint;
        endpoint.dc_id = 2;
        endpoint.server_address = QStringLiteral("149.154.167.51");
        endpoint.port = 443;
        return endpoint;
    }
};

std::mutex factory_mutex;
BackendFactory &factory_slot() {
    static BackendFactory factory;
    return factory;
}

}  // namespace

BackendFactory default_backend_factory() {
    std::lock_guard lock(factory_mutex);
    if (factory_slot())
        return factory_slot();
    return [](QObject *parent) -> TelegramBackend * { return new UnavailableBackend(parent); };
}

void set_default_backend_factory(BackendFactory factory) {
    std::lock_guard lock(factory_mutex);
    factory_slot() = std::move(factory);
}

}  // namespace tg
