#pragma once

#include <QProcess>

namespace test_support {

// A real SOCKS5 server (microsocks) on 127.0.0.1, stopped with its object.
class Microsocks {
public:
    ~Microsocks();
    // Starts it on a free port; true once it accepts connections.
    bool start();
    quint16 port() const { return _port; }

private:
    QProcess _process;
    quint16 _port = 0;
};

// A loopback port nobody listens on at the moment of asking.
quint16 free_loopback_port();

}  // namespace test_support
