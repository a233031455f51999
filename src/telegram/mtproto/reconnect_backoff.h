#pragma once

#include "telegram/mtproto/crypto.h"

#include <chrono>

namespace tg::mtproto {

// The pause before each new connection of one client. It grows with every connection that got no
// answer (a socket that opens is not yet a working connection: Telegram accepts and then refuses),
// with jitter so that clients failing together do not come back together, up to a cap; an answered
// request starts it over. A transport flood (-429) waits at least `flood` and keeps doubling.
class ReconnectBackoff {
public:
    ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds cap, std::chrono::milliseconds flood);

    // The pause before the connection about to open (none for the first after an answer), and the
    // next one grows.
    std::chrono::milliseconds take(RandomSource &random);
    // The server answered a request on this connection.
    void answered();
    // The server said the address opens too many connections.
    void flooded();
    // The pause the next take() starts from, before jitter.
    std::chrono::milliseconds upcoming() const { return _next; }

private:
    std::chrono::milliseconds _first;
    std::chrono::milliseconds _cap;
    std::chrono::milliseconds _flood;
    std::chrono::milliseconds _next{0};
};

}  // namespace tg::mtproto
