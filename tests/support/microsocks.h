#pragma once

#include "support/child_process.h"

#include <QString>

namespace test_support {

// A real SOCKS5 server (microsocks) on 127.0.0.1, stopped with its object.
class Microsocks {
public:
    // Starts it on a free port, asking for `user` and `password` when given; true once it accepts
    // connections.
    bool start(const QString &user = {}, const QString &password = {});
    quint16 port() const { return _port; }

private:
    ChildProcess _process;
    quint16 _port = 0;
};

// A loopback port nobody listens on at the moment of asking.
quint16 free_loopback_port();

}  // namespace test_support
