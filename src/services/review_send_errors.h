#pragma once

#include <QString>
#include <QStringList>

#include <exception>

// How the review sender (and the composer) read a failed send. Pure functions; any thread.
namespace review_send_errors {

// The class-style kind of a Telegram error ("PeerFloodError"), "TimeoutError", "CancelledError",
// or "" for other failures.
QString kind_name_of(const std::exception_ptr &error);
// Telegram's error name ("USER_PRIVACY_RESTRICTED"), or "" for other failures.
QString telegram_name_of(const std::exception_ptr &error);
// The failure's text as logged.
QString message_of(const std::exception_ptr &error);
// Errors of a send after which the message may still have reached the customer, provided that its
// request left at all.
bool is_outcome_unknown(const std::exception_ptr &error);
// The requests that deliver a message: only once one of them has left can a failed send have
// reached its peer.
const QStringList &delivering_methods();

}  // namespace review_send_errors
