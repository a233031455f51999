#pragma once

#include "telegram/sim/sim_world.h"

#include <QJsonObject>
#include <QString>

namespace tg::sim {

// Reads what a world file says about restrictions and bots, on top of its users, chats and channels:
//   users[].account   {"limit": "limited" | "limited_until", "limited_until_hours": 72, "frozen": true,
//                      "banned": true, "single_place": true, "language": "zh"}
//   users[].privacy   {"messages": "contacts"}
//   users[].contacts  [user ids] (mutual), users[].blocked [user ids]
//   users[].bot_role  "spambot" | "source" | "plain"; users[].reply_text; users[].callback_answers
//                     [{"data", "message", "url", "alert"}]; SpamBot: users[].silent (never answers),
//                     users[].reply_delay_ms (answers that much later)
//   invites           [{"hash", "to": "chat:ID" | "channel:ID", "request_needed", "revoked"}]
//   source_posts      [{"bot", "to", "customer", "button": "username_url" | "user_id_url" | "callback" |
//                      "user_profile", "note", "minutes_ago"}]
// Throws AppError naming `origin` for inconsistent entries.
void apply_world_rules(SimWorld &world, const QJsonObject &root, const QString &origin);

}  // namespace tg::sim
