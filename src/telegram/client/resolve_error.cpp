/*
 * Builds the texts of peer lookup failures, one factory per cause; not_seen and nothing_for append
 * kDocPointer, whose leading space separates it from the sentence before.
 */
#include "telegram/client/resolve_error.h"

namespace tg {
namespace {
const QString kDocPointer = QStringLiteral(
    " A peer becomes known to a session once Telegram has shown it (in dialogs, messages or a lookup); "
    "see the entity-resolution notes of the client library.");
}

PeerResolveError PeerResolveError::not_seen(const QString &peer_text, const QString &kind_text) {
    // Both values go into one arg call, which replaces the markers in a single pass: a "%2" inside
    // peer_text stays as it is.
    return PeerResolveError(
        QStringLiteral("Could not find the input entity for %1 (%2).").arg(peer_text, kind_text) +
        kDocPointer);
}

PeerResolveError PeerResolveError::no_username(const QString &username) {
    return PeerResolveError(QStringLiteral("No user has \"%1\" as username").arg(username));
}

PeerResolveError PeerResolveError::nothing_for(const QString &reference) {
    return PeerResolveError(QStringLiteral("Cannot find any entity corresponding to \"%1\"").arg(reference) +
                            kDocPointer);
}

PeerResolveError PeerResolveError::empty_peer() {
    return PeerResolveError(
        QStringLiteral("Cannot cast NoneType to any kind of Peer: cannot turn an empty value into a peer."));
}

}  // namespace tg
