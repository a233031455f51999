#pragma once

#include <QString>

#include <optional>

namespace tg {

struct DcAddress {
    QString server_address;
    int port = 0;
};

// Where a data centre is reached, for session forms that keep only its number (the other Python
// client's files and strings, Telegram Desktop's folders): Telegram's published production
// addresses, unless the process named another address for that number (the sandbox does for its
// simulated data centre). None for a number Telegram does not have. Any thread.
std::optional<DcAddress> known_dc_address(int dc_id);
void set_known_dc_address(int dc_id, const DcAddress &address);
// Only the address the process named for that number, if any. Sessions that carry an address of
// their own still go there (the sandbox keeps every account inside its simulated network).
std::optional<DcAddress> dc_address_override(int dc_id);
// Only Telegram's published address for that number.
std::optional<DcAddress> published_dc_address(int dc_id);

}  // namespace tg
