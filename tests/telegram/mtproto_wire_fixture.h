#pragma once

// A world, the local MTProto server in front of it on 127.0.0.1, and clients that reach it only
// through the wire. Shared by the wire tests.
#include "support/sim_world_builder.h"
#include "telegram/session/session_store.h"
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

inline DcOption loopback_option(int id, int port, bool media_only = false) {
    DcOption o;
    o.id = id;
    o.ip_address = QStringLiteral("127.0.0.1");
    o.port = port;
    o.media_only = media_only;
    return o;
}

// Writes a session file whose home is `dc_id` on a loopback port, with `key` (empty: none yet).
inline void write_home(const QString &path, int dc_id, int port, const QByteArray &key = {}) {
    SessionStore store(path);
    SessionDc dc;
    dc.dc_id = dc_id;
    dc.server_address = QStringLiteral("127.0.0.1");
    dc.port = port;
    dc.auth_key = key;
    store.set_dc(dc);
    store.close();
}

inline SessionDc home_of(const QString &path) {
    SessionStore store(path);
    const SessionDc dc = store.dc();
    store.close();
    return dc;
}

// Two data centres in front of one world: DC 2 is the Wire's server, DC 4 a second server on another
// port. Both give the same DC table.
struct TwoDcs {
    Wire wire;
    std::unique_ptr<MtprotoServer> dc4;

    explicit TwoDcs(std::shared_ptr<TelegramClock> server_clock = system_clock()) : wire(server_clock) {
        dc4 = std::make_unique<MtprotoServer>(wire.sim.world(), server_clock);
        if (!dc4->listen())
            qFatal("cannot listen: %s", qPrintable(dc4->error_text()));
        set_table({loopback_option(2, wire.server->port()), loopback_option(4, dc4->port())});
    }

    void set_table(const QList<DcOption> &table) {
        wire.server->set_dc_table(2, table);
        dc4->set_dc_table(4, table);
    }

    // Connections go where the session file and the DC table say, nowhere fixed.
    ClientSettings settings(const QString &path) {
        MtprotoSettings m = wire.transport();
        m.endpoint_override.reset();
        m.extra_keys = {wire.server->key().public_key(), dc4->key().public_key()};
        return wire.settings(0, m, path);
    }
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
