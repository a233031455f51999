#pragma once

#include "telegram/tl/tl_object.h"

#include <QDateTime>

// A user's last-seen status as Telegram shows it. Any thread.
namespace tg {

enum class UserStatusKind {
    Online,
    Recently,  // hidden behind "recently" (or within a day or two)
    LastWeek,
    LastMonth,
    Offline,  // with the last-seen time
    Unknown,  // no status, or a long time ago
};

struct UserPresence {
    UserStatusKind kind = UserStatusKind::Unknown;
    QDateTime last_seen;  // UTC; set for Offline only
};

// The presence a User object (or a bare UserStatus object) reports.
UserPresence user_presence(const TlObject &user_or_status);

}  // namespace tg
