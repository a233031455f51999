#pragma once

#include "telegram/client/peer_ref.h"
#include "telegram/tl/tl_object.h"

#include <QString>
#include <QStringList>

#include <optional>

// Reading the many forms in which callers name a peer: dialog row keys, typed or captured ids,
// usernames, links and Telegram objects. Pure functions; any thread.

// A peer's kind ("User", "Chat", "Channel", or "" when the reference does not say) and its positive
// id (0 when there is none).
struct PeerKindId {
    QString kind;
    qint64 id = 0;
};

// A decimal text (optional sign, surrounding blanks allowed) as a 64-bit number. Nothing for any
// other text and for numbers that do not fit: an oversized id is "no id", never a wrapped one.
std::optional<qint64> parse_id_text(const QString &text);

PeerKindId _peer_kind_and_id(const TlObject &object);
PeerKindId _peer_kind_and_id(const QString &text);
PeerKindId _peer_kind_and_id(const tg::PeerRef &value);

// The reference's own text (trimmed) when not empty, the id as text when positive, "{Kind}:{id}" and
// "Peer{Kind}:{id}" when the kind is known; without repeats.
QStringList _peer_lookup_aliases(const tg::PeerRef &value);
// The typed reference for a known kind and positive id; nothing otherwise.
std::optional<tg::PeerRef> _peer_candidate_for_kind(const QString &kind, qint64 id);

// "{Kind}:{id}" of a peer-like object; "" when it names no peer.
QString peer_key_of(const TlObject &object);
// The text form of a reference, for logs and error texts.
QString peer_reference_text(const tg::PeerRef &value);

// How a group link is to be joined.
struct JoinTarget {
    QString invite_code;  // set: import this invite
    QString username;     // set: look this public name up (and join it when it is a channel)
    QString error;        // set: the link cannot be read; the text for the operator
};

// The source-group form: empty -> `empty_text`; a link without "://" is the public link prefix plus the
// link without a leading "@"; "+code" or ".../joinchat/code" is an invite (last path segment without
// "+"); otherwise the first path segment is the username (empty -> `bad_text`).
JoinTarget parse_source_join_link(const QString &link, const QString &empty_text, const QString &bad_text);
// The workbench form: as above, except that a target beginning with "@" is a username as it stands,
// and an empty first path segment falls back to the target without "@" (empty -> "缺少群/频道链接").
JoinTarget parse_public_join_target(const QString &target);

// The lookup token of a typed search: the last path segment of a public link (https, http or bare
// host), without a trailing "/"; a leading "@" removed. Empty for an empty query.
QString dialog_search_token(const QString &query);
