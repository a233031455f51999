#pragma once

#include "telegram/sim/sim_world_file.h"

#include <QString>
#include <QStringList>

#include <memory>

// Sandbox mode: the whole program talks to a simulated Telegram world loaded from a file instead of
// the network. Chosen by the environment variable TESSALINE_SANDBOX naming the world file. With
// TESSALINE_SANDBOX_WIRE=1 as well, the world sits behind a local MTProto server on 127.0.0.1 and every
// client reaches it through the real MTProto transport.
namespace tg::sim::sandbox {

struct InstallResult {
    bool active = false;
    QString world_path;
    QString world_name;
    QStringList written_sessions;  // session files created by this start, as full paths
    QString error;                 // set when the variable names a world that cannot be loaded
    int wire_port = 0;             // TESSALINE_SANDBOX_WIRE=1: the loopback port of the MTProto server
    // TESSALINE_SANDBOX_MTPROXY_SECRET as well: the port (TESSALINE_SANDBOX_MTPROXY_PORT, or any free
    // one) where the same server serves as an MTProto proxy with that secret
    int mtproxy_port = 0;
};

// Reads TESSALINE_SANDBOX and, when it names a world file, installs it (see install()). Without the
// variable nothing changes. A world that cannot be loaded is reported in `error` and the program stays
// off the network rather than falling back to it. GUI thread, once at start-up, after the
// application object exists and before any client is built.
InstallResult install_from_environment();

// Loads the world, makes it the backend of every client built without one of its own, writes each
// account's session file into the application root's session folders when it is missing (keeping
// files that exist), stores the world's API credentials when the configuration has none, and starts
// the world's tickers on the GUI thread.
InstallResult install(const QString &world_path);

// The installed world; null outside sandbox mode.
std::shared_ptr<SimWorld> active_world();

}  // namespace tg::sim::sandbox
