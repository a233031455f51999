#include "telegram/mtproto/reconnect_backoff.h"

#include <algorithm>

namespace tg::mtproto {

using std::chrono::milliseconds;

ReconnectBackoff::ReconnectBackoff(milliseconds first, milliseconds cap, milliseconds flood)
    : _first(std::max(first, milliseconds(1))), _cap(std::max(cap, _first)), _flood(std::min(flood, _cap)) {}

milliseconds ReconnectBackoff::take(RandomSource &random) {
    const milliseconds base = _next;
    _next = std::min(_cap, std::max(_first, _next * 2));
    if (base.count() == 0)
        return base;
    // ±20 %: a uniform draw from the random source.
    const quint64 draw = quint64(random.next_long()) % 4001;
    const double factor = 0.8 + double(draw) / 10000.0;
    return milliseconds(qint64(double(base.count()) * factor));
}

void ReconnectBackoff::answered() {
    _next = milliseconds(0);
}

void ReconnectBackoff::flooded() {
    _next = std::max(_next, _flood);
}

}  // namespace tg::mtproto
