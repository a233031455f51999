#pragma once

#include "telegram/sim/sim_state.h"

#include <vector>

// How the simulated server shows its records to one viewing account, as Telegram's TL objects.
namespace tg::sim {

TlObject render_peer(const PeerKey &peer);
TlObject render_user(const SimState &state, qint64 viewer, qint64 user_id);
// A chat or channel object (Chat type) as the viewer sees it.
TlObject render_chat(const SimState &state, qint64 viewer, const PeerKey &peer);
TlObject render_message(const SimState &state, qint64 viewer, const SimMessage &message);
TlObject render_dialog(const SimState &state, qint64 viewer, const PeerKey &peer);
TlObject render_notify_settings(const SimDialog &dialog);
TlObject render_status(const SimStatus &status);

// users and chats vectors for the peers an answer refers to (duplicates and unknown peers dropped).
struct RenderedPeers {
    TlVector users;
    TlVector chats;
};
RenderedPeers render_peers(const SimState &state, qint64 viewer, const std::vector<PeerKey> &peers);
// The peers a message refers to: its chat, its sender, users it mentions by id.
void collect_message_peers(const SimMessage &message, std::vector<PeerKey> &out);

// An `updates` object for the viewer carrying `updates` and the peers they need.
TlObject render_updates(const SimState &state, qint64 viewer, const TlVector &updates,
                        const std::vector<PeerKey> &peers);

}  // namespace tg::sim
