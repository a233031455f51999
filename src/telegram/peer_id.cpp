/*
 * Packs a peer's kind and bare id into one signed number and unpacks it again, with the sign
 * setting users apart and the offset channels: channel 5 becomes -1000000000005 and back.
 */
#include "telegram/peer_id.h"

#include <limits>

namespace tg {

std::optional<qint64> marked_peer_id(PeerKind kind, qint64 bare_id) {
    if (bare_id <= 0)
        return std::nullopt;
    switch (kind) {
        case PeerKind::User:
            return bare_id;
        case PeerKind::Chat:
            return -bare_id;
        case PeerKind::Channel:
            // Compared by subtraction, because the sum itself could overflow.
            if (bare_id > std::numeric_limits<qint64>::max() - CHANNEL_ID_OFFSET)
                return std::nullopt;
            return -(CHANNEL_ID_OFFSET + bare_id);
    }
    return std::nullopt;
}

std::optional<MarkedPeer> resolve_marked_id(qint64 marked_id) {
    if (marked_id >= 0)
        return MarkedPeer{PeerKind::User, marked_id};
    // Negating this value would overflow.
    if (marked_id == std::numeric_limits<qint64>::min())
        return std::nullopt;
    const qint64 positive = -marked_id;
    if (positive > CHANNEL_ID_OFFSET)
        return MarkedPeer{PeerKind::Channel, positive - CHANNEL_ID_OFFSET};
    return MarkedPeer{PeerKind::Chat, positive};
}

}  // namespace tg
