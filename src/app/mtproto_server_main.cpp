// tessaline-mtproto-server: serves a simulated world file over MTProto 2.0 on a loopback port, so any
// MTProto client (ours, or another implementation) can talk to it without the network.
#include "telegram/mtproto/mtproxy_secret.h"
#include "telegram/mtproto_server/mtproto_server.h"
#include "telegram/sim/sim_world.h"
#include "telegram/sim/sim_world_file.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QSaveFile>

#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessaline-mtproto-server"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Serves a simulated Telegram world over MTProto on loopback."));
    parser.addHelpOption();
    const QCommandLineOption world_option(QStringLiteral("world"), QStringLiteral("World file (JSON)."), QStringLiteral("FILE"));
    const QCommandLineOption port_option(QStringLiteral("port"), QStringLiteral("Port (0: any free one)."), QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption key_option(QStringLiteral("public-key-out"),
                                        QStringLiteral("Where to write the server's RSA public key (PKCS#1 PEM)."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption address_option(QStringLiteral("address"), QStringLiteral("Loopback address to listen on."),
                                            QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption secret_option(
        QStringLiteral("mtproxy-secret"),
        QStringLiteral("Serve the port as an MTProto proxy: only clients with this secret (hex, with its dd/ee prefix "
                       "and, for ee, the domain) get through."),
        QStringLiteral("SECRET"));
    parser.addOptions({world_option, port_option, key_option, address_option, secret_option});
    parser.process(app);

    if (!parser.isSet(world_option)) {
        std::fprintf(stderr, "--world FILE is required\n");
        return 2;
    }
    const QHostAddress address(parser.value(address_option));
    if (address.isNull() || !address.isLoopback()) {
        std::fprintf(stderr, "refusing %s: only loopback addresses are served\n",
                     qPrintable(parser.value(address_option)));
        return 2;
    }
    bool port_ok = false;
    const int port = parser.value(port_option).toInt(&port_ok);
    if (!port_ok || port < 0 || port > 65535) {
        std::fprintf(stderr, "--port must be 0..65535\n");
        return 2;
    }
    tg::sim::WorldFile file;
    try {
        file = tg::sim::load_world_file(parser.value(world_option));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cannot load the world: %s\n", e.what());
        return 1;
    }
    tg::mtproto::MtprotoServer server(file.world);
    if (parser.isSet(secret_option)) {
        const std::optional<tg::mtproto::MtproxySecret> secret = tg::mtproto::MtproxySecret::parse(parser.value(secret_option));
        if (!secret) {
            // The secret itself is not echoed: it is a credential.
            std::fprintf(stderr, "--mtproxy-secret is not a valid MTProto proxy secret\n");
            return 2;
        }
        server.set_mtproxy_secret(secret);
    }
    // The world's own session keys (the files the sandbox writes) are valid at once.
    for (const tg::sim::WorldAccount &account : file.accounts)
        server.authorize(account.user_id);
    if (!server.listen(address, quint16(port))) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(server.error_text()));
        return 1;
    }
    if (parser.isSet(key_option)) {
        QSaveFile out(parser.value(key_option));
        if (!out.open(QIODevice::WriteOnly) || out.write(server.public_pem()) < 0 || !out.commit()) {
            std::fprintf(stderr, "cannot write the public key to %s\n", qPrintable(parser.value(key_option)));
            return 1;
        }
    }
    std::printf("listening on %s:%u\n", qPrintable(address.toString()), unsigned(server.port()));
    std::fflush(stdout);
    return app.exec();
}
