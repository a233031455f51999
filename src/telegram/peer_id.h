#pragma once

#include <QtGlobal>

#include <optional>

namespace tg {

// Marked peer ids: one number space for users, basic groups and channels, as the session file's
// entity cache and the system's records use it. Any thread.
//   user            →  user_id
//   basic group     →  -chat_id
//   channel         →  -(1000000000000 + channel_id)   (supergroups and gigagroups are channels)
enum class PeerKind { User, Chat, Channel };

struct MarkedPeer {
    PeerKind kind = PeerKind::User;
    qint64 id = 0;  // the bare id Telegram uses for this kind
};

inline constexpr qint64 CHANNEL_ID_OFFSET = 1000000000000LL;

// The marked id of a bare id, or nothing when it cannot be formed (a bare id that is not positive,
// or a channel id so large that the marked id would not fit).
std::optional<qint64> marked_peer_id(PeerKind kind, qint64 bare_id);
// The kind and bare id behind a marked id: not negative → user; down to -1000000000000 → basic
// group; below that → channel. Nothing for the most negative number, which has no positive bare id.
std::optional<MarkedPeer> resolve_marked_id(qint64 marked_id);

}  // namespace tg
