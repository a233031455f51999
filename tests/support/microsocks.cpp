#include "support/microsocks.h"

#include "support/coro_harness.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace test_support {

quint16 free_loopback_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

bool Microsocks::start() {
    _port = free_loopback_port();
    _process.setStandardOutputFile(QProcess::nullDevice());
    _process.setStandardErrorFile(QProcess::nullDevice());
    _process.start(QStringLiteral("/usr/bin/microsocks"),
                   {QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(_port)});
    if (!_process.waitForStarted(5000))
        return false;
    return spin_until(
        [this] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, _port);
            return socket.waitForConnected(200);
        },
        std::chrono::seconds(5));
}

Microsocks::~Microsocks() {
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        _process.waitForFinished(3000);
    }
}

}  // namespace test_support
