#include "telegram/session/dc_addresses.h"

#include "telegram/mtproto/dc_table.h"

#include <QHash>

#include <mutex>

namespace tg {
namespace {

std::mutex &override_mutex() {
    static std::mutex mutex;
    return mutex;
}

QHash<int, DcAddress> &overrides() {
    static QHash<int, DcAddress> table;
    return table;
}

}  // namespace

std::optional<DcAddress> known_dc_address(int dc_id) {
    if (auto named = dc_address_override(dc_id))
        return named;
    return published_dc_address(dc_id);
}

std::optional<DcAddress> dc_address_override(int dc_id) {
    std::lock_guard lock(override_mutex());
    const auto it = overrides().constFind(dc_id);
    if (it != overrides().constEnd())
        return *it;
    return std::nullopt;
}

std::optional<DcAddress> published_dc_address(int dc_id) {
    for (const DcOption &option : mtproto::production_dc_options())
        if (option.id == dc_id && !option.ipv6)
            return DcAddress{option.ip_address, option.port};
    return std::nullopt;
}

void set_known_dc_address(int dc_id, const DcAddress &address) {
    std::lock_guard lock(override_mutex());
    overrides().insert(dc_id, address);
}

}  // namespace tg
