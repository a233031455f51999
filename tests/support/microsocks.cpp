/*
 * Runs a SOCKS5 proxy process on a loopback port for as long as its object lives. start() takes a
 * port from free_loopback_port(), passes it on the command line, then tries to connect until the
 * proxy accepts or about five seconds have passed.
 */
#include "support/microsocks.h"

#include "support/coro_harness.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace test_support {

quint16 free_loopback_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    // The port is read while the probe still listens, then released so that another process can
    // bind it.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

bool Microsocks::start(const QString &user, const QString &password) {
    _port = free_loopback_port();
    QStringList arguments{QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                          QString::number(_port)};
    if (!user.isEmpty())
        arguments << QStringLiteral("-u") << user << QStringLiteral("-P") << password;
    if (!_process.start(QStringLiteral("/usr/bin/microsocks"), arguments))
        return false;
    // Ready once it accepts a connection.
    return spin_until(
        [this] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, _port);
            return socket.waitForConnected(200);
        },
        std::chrono::seconds(5));
}

}  // namespace test_support
