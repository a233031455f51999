#pragma once

#include <QString>

namespace tg {

// The hash of an invite link: "https://t.me/+HASH", "t.me/joinchat/HASH", "tg://join?invite=HASH" or
// the bare hash (with or without "+"). Empty when there is none. Any thread.
QString invite_hash_of(const QString &link);

}  // namespace tg
