#include "accounts/proxy_probe.h"

#include "accounts/mtproxy_probe.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <algorithm>

namespace {
const QString UNKNOWN_ERROR = QStringLiteral("未知错误");
}

const QList<ProxyProbeEndpoint> &default_proxy_probe_endpoints() {
    static const QList<ProxyProbeEndpoint> endpoints = {
        {QStringLiteral("api.telegram.org"), 443},
        {QStringLiteral("149.154.167.50"), 443},
        {QStringLiteral("149.154.175.50"), 443},
    };
    return endpoints;
}

QVariantMap ProxyTestResult::to_map() const {
    return {
        {QStringLiteral("ok"), ok},
        {QStringLiteral("message"), message},
        {QStringLiteral("latency_ms"), latency_ms ? QVariant(*latency_ms) : QVariant()},
    };
}

ProxyTestResult test_proxy_connection(const ProxyRow &row, std::chrono::milliseconds timeout, int retries,
                                      const QList<ProxyProbeEndpoint> &endpoints) {
#if !QT_CONFIG(networkproxy)
    return {false, QStringLiteral("代理组件未安装，无法测试代理"), std::nullopt};
#else
    // The socket layer keeps ports in 16 bits; a stored port outside the range would be cut down and
    // a different port tested.
    if (row.port < 1 || row.port > 65535)
        return {false, QStringLiteral("代理端口超出范围: %1").arg(row.port), std::nullopt};

    const QString type = row.proxy_type.trimmed().toLower();
    if (type == PROXY_TYPE_MTPROXY)
        return test_mtproxy_connection(row, timeout, retries);
    const bool socks = type.isEmpty() || type == u"socks5" || type == u"socks5h";
    QNetworkProxy proxy(socks ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy, row.host,
                        static_cast<quint16>(row.port), row.username, row.password);
    // Endpoint host names go to the proxy unresolved: the operator's network may not resolve them.
    proxy.setCapabilities(proxy.capabilities() | QNetworkProxy::HostNameLookupCapability |
                          QNetworkProxy::TunnelingCapability);

    const int wait_ms = static_cast<int>(std::clamp<long long>(timeout.count(), 1, 24LL * 3600 * 1000));
    const int attempts = std::max(1, retries + 1);
    QString last_error = UNKNOWN_ERROR;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        for (const ProxyProbeEndpoint &endpoint : endpoints) {
            QTcpSocket socket;
            socket.setProxy(proxy);
            QElapsedTimer clock;
            clock.start();
            socket.connectToHost(endpoint.host, static_cast<quint16>(endpoint.port));
            const bool connected = socket.waitForConnected(wait_ms);
            const qint64 elapsed = clock.elapsed();
            if (connected) {
                socket.abort();
                const int latency = static_cast<int>(elapsed);
                return {true, QStringLiteral("成功 %1 ms").arg(latency), latency};
            }
            const QString text = socket.errorString().trimmed();
            if (!text.isEmpty())
                last_error = text;
            socket.abort();
        }
    }
    return {false, last_error, std::nullopt};
#endif
}
