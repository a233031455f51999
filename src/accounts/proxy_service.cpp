#include "accounts/proxy_service.h"

#include "core/app_error.h"
#include "storage/storage.h"

#include <set>

ProxyService::ProxyService(Storage &storage, QList<ProxyProbeEndpoint> probe_endpoints)
    : _storage(storage), _probe_endpoints(std::move(probe_endpoints)) {}

QList<ProxyRow> ProxyService::list_rows() {
    return _storage.get_proxies();
}

ProxyRow ProxyService::parse_line(const QString &line) const {
    return parse_proxy_line(line);
}

int ProxyService::save_rows(const QList<ProxyRow> &rows) {
    std::set<ProxyRowKey> known;
    for (const ProxyRow &stored : _storage.get_proxies())
        known.insert(proxy_row_key(stored));
    int stored_count = 0;
    for (const ProxyRow &row : rows) {
        // insert() reports false for a key already present, so one test covers stored rows and
        // earlier batch rows: with A stored, the batch A, B, B adds one row and returns 1.
        if (!known.insert(proxy_row_key(row)).second)
            continue;
        _storage.add_proxy(row);
        ++stored_count;
    }
    return stored_count;
}

QString ProxyService::bind_line_if_unbound(const QString &session_name, const QString &line) {
    std::optional<AccountRecord> account = _storage.get_session_account(session_name);
    if (!account || !account->proxy_id.isEmpty())
        return {};
    ProxyRow row;
    try {
        row = parse_proxy_line(line);
    } catch (const AppError &) {
        return {};
    }
    const ProxyRowKey key = proxy_row_key(row);
    bool stored_already = false;
    for (const ProxyRow &stored : _storage.get_proxies()) {
        if (proxy_row_key(stored) == key) {
            row = stored;
            stored_already = true;
            break;
        }
    }
    if (!stored_already)
        _storage.add_proxy(row);
    account->proxy_id = row.id;
    _storage.upsert_session_account(*account);
    return row.id;
}

std::optional<ProxyDescription> ProxyService::proxy_for_session(const QString &session_name) {
    const std::optional<AccountRecord> account = _storage.get_session_account(session_name);
    if (!account)
        return std::nullopt;
    return proxy_for_proxy_id(account->proxy_id);
}

std::optional<ProxyDescription> ProxyService::proxy_for_proxy_id(const QString &proxy_id) {
    if (proxy_id.isEmpty())
        return std::nullopt;
    const std::optional<ProxyRow> row = _storage.get_proxy(proxy_id);
    if (!row || !row->enabled)
        return std::nullopt;
    // An enabled row can still yield none here, because the type is checked only in this last
    // step.
    return proxy_description(*row);
}

ProxyTestResult ProxyService::test_proxy_detailed(const ProxyRow &row, std::chrono::milliseconds timeout,
                                                  int retries) const {
    return test_proxy_connection(row, timeout, retries, _probe_endpoints);
}
