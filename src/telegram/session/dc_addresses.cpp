#include "telegram/session/dc_addresses.h"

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
    switch (dc_id) {
        case 1:
            return DcAddress{QStringLiteral("149.154.175.53"), 443};
        case 2:
            return DcAddress{QStringLiteral("149.154.167.51"), 443};
        case 3:
            return DcAddress{QStringLiteral("149.154.175.100"), 443};
        case 4:
            return DcAddress{QStringLiteral("149.154.167.91"), 443};
        case 5:
            return DcAddress{QStringLiteral("91.108.56.130"), 443};
        default:
            return std::nullopt;
    }
}

void set_known_dc_address(int dc_id, const DcAddress &address) {
    std::lock_guard lock(override_mutex());
    overrides().insert(dc_id, address);
}

}  // namespace tg
