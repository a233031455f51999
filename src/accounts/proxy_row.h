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

// SOCKS5 and MTProto proxies reach the Telegram client; HTTP exists only for the stand-alone proxy
// test.
enum class ProxyKind { Socks5, MtProxy };

// The proxy_type of a row of each kind.
inline const QString PROXY_TYPE_SOCKS5 = QStringLiteral("socks5");
inline const QString PROXY_TYPE_MTPROXY = QStringLiteral("mtproxy");

// What a client needs to connect through a proxy. Empty credentials are absent, never "".
struct ProxyDescription {
    ProxyKind kind = ProxyKind::Socks5;
    QString host;
    int port = 0;
    bool remote_resolution = true;
    std::optional<QString> username;
    std::optional<QString> password;
    // MtProxy: the secret's bytes (mode prefix, key, domain). A credential: never logged.
    QByteArray mtproxy_secret;

    bool operator==(const ProxyDescription &) const = default;
};

// The description of `row`, or none when the row is neither a SOCKS5 proxy nor an MTProto proxy with
// a valid secret (the client then connects directly). The type is compared in lower case. An
// MTProto proxy row keeps its secret, in hex, where a SOCKS5 row keeps its password (stored
// protected the same way).
std::optional<ProxyDescription> proxy_description(const ProxyRow &row);

// The kind as a row shows it: "SOCKS5", "MTProto" or the stored type as it is.
QString proxy_kind_label(const ProxyRow &row);

// The description in the form the Telegram client takes it.
tg::ProxySettings client_proxy_settings(const ProxyDescription &description);

// Two rows with the same key are the same proxy: host, port, user name, password.
using ProxyRowKey = std::tuple<QString, int, QString, QString>;
ProxyRowKey proxy_row_key(const ProxyRow &row);

// Reads one pasted line: "socks5://" / "socks5h://" URLs, user:pass@host:port, host:port and
// host:port:user:pass give a row of type "socks5"; MTProto proxy links (tg://proxy?server=…&port=…
// &secret=… and the same on https://t.me/proxy) one of type "mtproxy" whose password is the secret
// in lowercase hex, whether the link gave it in hex or base64. Every row gets a fresh id and is
// enabled. Throws AppError with the operator's text when the line is not a proxy; the text never
// holds a secret.
ProxyRow parse_proxy_line(const QString &line);

// A fresh proxy id: 32 lowercase hexadecimal digits of a random UUID.
QString new_proxy_id();
