#pragma once

// A world, the local MTProto server in front of it on 127.0.0.1, and clients that reach it only
// through the wire. Shared by the wire tests.
#include "support/sim_world_builder.h"
#include "telegram/client/telegram_client.h"
#include "telegram/mtproto/mtproto_backend.h"
#include "telegram/mtproto_server/mtproto_server.h"
#include "telegram/sim/sim_world.h"

#include <QPointer>

#include <chrono>
#include <memory>

namespace test_support {

using namespace std::chrono_literals;
using namespace tg;
using namespace tg::mtproto;
using namespace tg::sim;

struct Wire {
    SimWorldBuilder sim;
    std::unique_ptr<MtprotoServer> server;

    explicit Wire(std::shared_ptr<TelegramClock> server_clock = system_clock()) {
        server = std::make_unique<MtprotoServer>(sim.world(), server_clock);
        if (!server->listen())
            qFatal("cannot listen: %s", qPrintable(server->error_text()));
    }

    MtprotoSettings transport(TransportKind kind = TransportKind::Intermediate, bool obfuscated = false) const {
        MtprotoSettings m;
        m.transport = kind;
        m.obfuscated = obfuscated;
        m.trust_telegram_keys = false;
        m.extra_keys = {server->key().public_key()};
        BackendEndpoint local;
        local.server_address = QStringLiteral("127.0.0.1");
        local.port = server->port();
        m.endpoint_override = local;
        m.reconnect_delay = 20ms;
        m.connect_timeout = 5s;
        return m;
    }

    ClientSettings settings(qint64 account, const MtprotoSettings &m, const QString &path = {}) {
        if (account != 0)
            server->authorize(account);  // the key the builder writes into the session file
        ClientSettings s = sim.settings(account, path);
        s.backend_factory = mtproto_backend_factory(m);
        s.clock = system_clock();
        s.retry_delay = 20ms;
        s.request_timeout = 8s;
        return s;
    }

    std::unique_ptr<TelegramClient> client(qint64 account, const MtprotoSettings &m, const QString &path = {}) {
        return std::make_unique<TelegramClient>(settings(account, m, path));
    }
    std::unique_ptr<TelegramClient> client(qint64 account) { return client(account, transport()); }
};

// Settings whose backend, once the client makes it, is kept in `seen` (the tests look inside it).
inline tg::ClientSettings keeping_backend(tg::ClientSettings settings,
                                          std::shared_ptr<QPointer<tg::mtproto::MtprotoBackend>> seen) {
    const tg::BackendFactory inner = settings.backend_factory;
    settings.backend_factory = [inner, seen](QObject *parent) -> tg::TelegramBackend * {
        tg::TelegramBackend *backend = inner(parent);
        *seen = qobject_cast<tg::mtproto::MtprotoBackend *>(backend);
        return backend;
    };
    return settings;
}

}  // namespace test_support
