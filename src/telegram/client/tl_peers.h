#pragma once

#include "telegram/peer_id.h"
#include "telegram/tl/tl_object.h"

#include <QString>

#include <optional>

// Reading peers out of TL objects, the way every part of the client needs it. Any thread.
namespace tg {

// Kind and bare id of a peer-like object: User, Chat, ChatForbidden, Channel, ChannelForbidden,
// the InputPeer*, Peer*, InputUser and InputChannel forms and a Dialog (its peer). Nothing otherwise.
std::optional<MarkedPeer> peer_of(const TlObject &object);
// The marked id of a peer-like object; 0 when there is none.
qint64 marked_id_of(const TlObject &object);
// The Peer object (peerUser / peerChat / peerChannel).
TlObject peer_object(const MarkedPeer &peer);
// "User", "Chat" or "Channel".
QString peer_kind_name(PeerKind kind);

// The input peer of a full entity (User, Chat, Channel with their access hashes); null when the
// object carries no usable hash (min users, forbidden chats without one, unknown objects).
TlObject input_peer_of_entity(const TlObject &entity);
// inputUser / inputChannel forms of an input peer; null when it is of another kind.
TlObject input_user_of(const TlObject &input_peer);
TlObject input_channel_of(const TlObject &input_peer);

// Title of a chat, or first and last name of a user joined by a blank.
QString display_name(const TlObject &entity);

// The chat a message belongs to (its peer_id), as a marked id.
qint64 message_chat_id(const TlObject &message);
// The sender's marked id: from_id, else the private chat's other side for incoming messages, else
// the chat itself (channel posts).
qint64 message_sender_id(const TlObject &message);

}  // namespace tg
