#pragma once

#include "accounts/proxy_row.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <optional>

// Measuring whether a proxy can reach Telegram: a plain TCP connection through the proxy to a few
// well-known Telegram endpoints. Blocking; meant for a worker thread.

struct ProxyProbeEndpoint {
    QString host;
    int port = 443;
};

// Telegram's API host name, then two data-centre addresses, all on port 443, tried in this order.
const QList<ProxyProbeEndpoint> &default_proxy_probe_endpoints();

struct ProxyTestResult {
    bool ok = false;
    QString message;
    std::optional<int> latency_ms;  // whole milliseconds of the successful connect; none on failure

    // Keys ok, message, latency_ms (a null QVariant on failure).
    QVariantMap to_map() const;
};

// Any thread; blocks for up to attempts x endpoints x timeout. Attempts = max(1, retries + 1); each
// attempt tries every endpoint in order and the first connection that succeeds ends the test. The
// proxy is SOCKS5 for the types "socks5" and "socks5h" (and an empty type), an MTProto proxy for
// "mtproxy" (tested by a key exchange through it instead, see test_mtproxy_connection), HTTP
// otherwise; host names are resolved by the proxy. Never throws: failures end with ok false and the last error text.
ProxyTestResult test_proxy_connection(const ProxyRow &row, std::chrono::milliseconds timeout, int retries,
                                      const QList<ProxyProbeEndpoint> &endpoints);
