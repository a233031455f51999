#pragma once

#include "accounts/proxy_probe.h"
#include "accounts/proxy_row.h"
#include "storage/records.h"

#include <QList>
#include <QString>

#include <chrono>
#include <optional>

class Storage;

// The proxy pool: pasted lines become rows, new rows are stored without duplicates, and a proxy can
// be measured against Telegram's endpoints. One instance, built on the application's Storage.
//
// Any thread: the service keeps no state of its own besides the probe endpoints fixed at
// construction, and Storage serialises its own work. The proxy test blocks and belongs on a worker
// thread.
class ProxyService {
public:
    explicit ProxyService(Storage &storage,
                          QList<ProxyProbeEndpoint> probe_endpoints = default_proxy_probe_endpoints());

    // Every stored proxy, newest first, then by name.
    QList<ProxyRow> list_rows();

    // One pasted line as a new row. Throws AppError with the operator's text when it is not a proxy.
    ProxyRow parse_line(const QString &line) const;

    // Stores the rows whose host, port, user name and password match no stored row and no earlier
    // row of the same batch; returns how many were stored. Storage errors propagate.
    int save_rows(const QList<ProxyRow> &rows);

    // Binds the proxy of a pasted line to the account when it has none bound, storing the proxy
    // first unless the same one is stored already. The proxy id bound; empty when the account is
    // unknown, already has a proxy, or the line is not a proxy. Storage errors propagate.
    QString bind_line_if_unbound(const QString &session_name, const QString &line);

    // The proxy a client of this account should use: none (a direct connection) when the account
    // is unknown, has no proxy bound, its proxy is gone or disabled, or is not a SOCKS5 proxy.
    // Read afresh each time, so a changed binding applies to the next client built.
    std::optional<ProxyDescription> proxy_for_session(const QString &session_name);

    // The same for a proxy id as bound on an account record.
    std::optional<ProxyDescription> proxy_for_proxy_id(const QString &proxy_id);

    // Whether the proxy reaches the probe endpoints; see test_proxy_connection. Never throws.
    ProxyTestResult test_proxy_detailed(const ProxyRow &row,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(8),
                                        int retries = 2) const;

    const QList<ProxyProbeEndpoint> &probe_endpoints() const { return _probe_endpoints; }

private:
    Storage &_storage;
    const QList<ProxyProbeEndpoint> _probe_endpoints;
};
