#include "telegram/mtproto/dc_table.h"

namespace tg::mtproto {
namespace {

DcOption option(int id, const char *address, bool ipv6) {
    DcOption o;
    o.id = id;
    o.ip_address = QString::fromLatin1(address);
    o.port = 443;
    o.ipv6 = ipv6;
    o.is_static = true;
    return o;
}

}  // namespace

const QList<DcOption> &production_dc_options() {
    static const QList<DcOption> table = {
        option(1, "149.154.175.53", false), option(1, "2001:b28:f23d:f001::a", true),
        option(2, "149.154.167.51", false), option(2, "2001:67c:4e8:f002::a", true),
        option(3, "149.154.175.100", false), option(3, "2001:b28:f23d:f003::a", true),
        option(4, "149.154.167.91", false), option(4, "2001:67c:4e8:f004::a", true),
        option(5, "91.108.56.130", false), option(5, "2001:b28:f23f:f005::a", true),
    };
    return table;
}

DcConfig production_dc_config() {
    DcConfig config;
    config.dc_options = production_dc_options();
    return config;
}

}  // namespace tg::mtproto
