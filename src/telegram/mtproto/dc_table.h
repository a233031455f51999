#pragma once

#include "telegram/dc_config.h"

#include <QList>

namespace tg::mtproto {

// Telegram's production data centres 1–5 as Telegram publishes them (IPv4 and IPv6, port 443): where
// a session whose file names a data centre without an address connects, and any connection before a
// help.getConfig answer gave the current table. The configuration's table wins once it came.
const QList<DcOption> &production_dc_options();
// As a configuration, for the lookups DcConfig offers.
DcConfig production_dc_config();

}  // namespace tg::mtproto
