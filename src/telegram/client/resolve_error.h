#pragma once

#include "core/app_error.h"

namespace tg {

// A peer the client cannot turn into an input peer. The texts follow the forms the operator-text
// rules know: "Could not find the input entity for PeerUser…", "No user has … as username",
// "Cannot find any entity corresponding to …", "Cannot cast NoneType to any kind of Peer", each
// carrying the pointer to the entity-resolution notes. Any thread.
class PeerResolveError : public AppError {
public:
    using AppError::AppError;

    static PeerResolveError not_seen(const QString &peer_text, const QString &kind_text);
    static PeerResolveError no_username(const QString &username);
    static PeerResolveError nothing_for(const QString &reference);
    static PeerResolveError empty_peer();
};

}  // namespace tg
