#pragma once

#include "telegram/sim/sim_handlers.h"
#include "telegram/sim/sim_render.h"
#include "telegram/text_util.h"

#include <vector>

// Helpers the handler files share.
namespace tg::sim {

[[noreturn]] inline void rpc_fail(int code, const char *name) {
    throw SimRpcError(code, QString::fromLatin1(name));
}

// An `updates` answer for the caller: `leading` first, then every update the call caused for the
// caller's account (the caller's other sessions receive those as pushes).
TlObject own_updates(SimCall &call, TlVector leading, std::vector<PeerKey> peers = {});

// Message ids newest first, cut as Telegram cuts history pages: skip to the first id below
// offset_id, move by add_offset, take limit, keep ids inside (min_id, max_id).
std::vector<int> page_ids(const std::vector<int> &newest_first, int offset_id, int add_offset, int limit,
                          int max_id, int min_id);

// messages.messages / messagesSlice / channelMessages for the viewer.
TlObject messages_answer(SimCall &call, const PeerKey *channel,
                         const std::vector<const SimMessage *> &messages, int count);
// The same answer for messages already rendered, with the peers they name (in the order to list them).
TlObject messages_answer(SimCall &call, const PeerKey *channel, const TlVector &rendered,
                         const std::vector<PeerKey> &peers, int count);

// What Telegram checks before the account posts into `peer` (any message kind).
void sim_check_can_write(SimCall &call, const PeerKey &peer);

}  // namespace tg::sim
