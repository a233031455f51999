#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <tuple>

#include "storage/records.h"

namespace tg {
struct ProxySettings;
}

// Helpers around the proxy record: reading pasted proxy lines, the key that tells two proxies apart,
// and the description handed to the Telegram client. Any thread (pure functions).

// Only SOCKS5 ever reaches the Telegram client; HTTP exists only for the stand-alone proxy test.
enum class ProxyKind { Socks5 };

// What a client needs to connect through a proxy. Empty credentials are absent, never "".
struct ProxyDescription {
    ProxyKind kind = ProxyKind::Socks5;
    QString host;
    int port = 0;
    bool remote_resolution = true;
    std::optional<QString> username;
    std::optional<QString> password;

    bool operator==(const ProxyDescription &) const = default;
};

// The description of `row`, or none when the row is not a SOCKS5 proxy (the client then connects
// directly). The type is compared in lower case.
std::optional<ProxyDescription> proxy_description(const ProxyRow &row);

// The description in the form the Telegram client takes it.
tg::ProxySettings client_proxy_settings(const ProxyDescription &description);

// Two rows with the same key are the same proxy: host, port, user name, password.
using ProxyRowKey = std::tuple<QString, int, QString, QString>;
ProxyRowKey proxy_row_key(const ProxyRow &row);

// Reads one pasted line: "socks5://" / "socks5h://" URLs, user:pass@host:port, host:port and
// host:port:user:pass. Every row gets a fresh id, type "socks5" and is enabled. Throws AppError with
// the operator's text when the line is not a proxy.
ProxyRow parse_proxy_line(const QString &line);

// A fresh proxy id: 32 lowercase hexadecimal digits of a random UUID.
QString new_proxy_id();
