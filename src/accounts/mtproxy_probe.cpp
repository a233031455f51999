#include "accounts/mtproxy_probe.h"

#include "accounts/proxy_row.h"
#include "core/app_error.h"
#include "telegram/mtproto/mtproto_backend.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <exception>
#include <memory>

namespace {

// The operator's text for a failed exchange; the secret is never part of it.
QString failure_text(const std::exception &error) {
    if (const auto *transport = dynamic_cast<const tg::TransportError *>(&error)) {
        if (transport->kind() == tg::TransportError::Kind::TimedOut)
            return QStringLiteral("MTProto 代理握手超时");
        if (transport->kind() == tg::TransportError::Kind::Closed ||
            transport->text().contains(QLatin1String("key exchange")))
            return QStringLiteral("MTProto 代理断开了连接（密钥可能不对）");
        return QStringLiteral("无法连接 MTProto 代理");
    }
    return QStringLiteral("MTProto 代理测试失败");
}

// Ends `loop` when done; the failure, if any, in `error`.
QCoro::Task<void> exchange_key(tg::mtproto::MtprotoBackend *backend, QEventLoop *loop, bool *done,
                               std::exception_ptr *error) {
    try {
        tg::BackendEndpoint endpoint = backend->default_endpoint();
        endpoint.auth_key.clear();
        co_await backend->connect_to(endpoint, CancelToken());
        co_await backend->disconnect_from();
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

}  // namespace

ProxyTestResult test_mtproxy_connection(const ProxyRow &row, std::chrono::milliseconds timeout, int retries) {
    if (row.port < 1 || row.port > 65535)
        return {false, QStringLiteral("代理端口超出范围: %1").arg(row.port), std::nullopt};
    const std::optional<ProxyDescription> description = proxy_description(row);
    if (!description || description->kind != ProxyKind::MtProxy)
        return {false, QStringLiteral("MTProto 代理密钥格式错误"), std::nullopt};
    tg::mtproto::MtprotoSettings settings = tg::mtproto::process_mtproto_settings();
    settings.proxy = client_proxy_settings(*description);
    settings.connect_timeout = std::clamp(timeout, std::chrono::milliseconds(1), std::chrono::milliseconds(24LL * 3600 * 1000));
    settings.ping_interval = std::chrono::milliseconds(0);
    const int attempts = std::max(1, retries + 1);
    QString last_error = QStringLiteral("未知错误");
    // One backend for every attempt: an attempt after a failed one waits its backoff, as a client's
    // next connection would.
    auto backend = std::make_unique<tg::mtproto::MtprotoBackend>(settings);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        QElapsedTimer clock;
        clock.start();
        QEventLoop loop;
        bool done = false;
        std::exception_ptr error;
        QCoro::Task<void> exchange = exchange_key(backend.get(), &loop, &done, &error);
        if (!done)
            loop.exec();
        if (!error) {
            const int latency = static_cast<int>(clock.elapsed());
            return {true, QStringLiteral("成功 %1 ms").arg(latency), latency};
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            last_error = failure_text(e);
        } catch (...) {
        }
    }
    return {false, last_error, std::nullopt};
}
