#pragma once

#include <QString>

#include <exception>

// Which failures show that Telegram restricted or dropped an account, and which a removal may pass
// over. Every place that marks an account or forgives a refused removal asks here, so they all
// agree. Pure functions of the error; any thread.
//
// The text of an error is its message; for an error object, its message and, on a second line, its
// simplified operator text (simplify_error_text), both in lower case.

// What kind of failure an error is, read from the error object when it is a Telegram error, else
// from the names and forms our Telegram error texts always carry.
struct AccountErrorTraits {
    bool flood_wait = false;        // FLOOD_WAIT and its variants: wait and try again
    bool server_error = false;      // Telegram's own trouble (5xx, its time-outs)
    bool peer_unreachable = false;  // the chat or user is gone or out of reach for this account
    bool signed_out = false;        // Telegram no longer accepts the session (terminated, expired)
};
AccountErrorTraits account_error_traits(const QString &error_text);
AccountErrorTraits account_error_traits(const std::exception &error);

// True when the error shows a restricted, frozen or limited account. Errors that name the history
// requests (deleting or reading history) count only when they are not a flood wait, not Telegram's
// own trouble and not a peer out of reach: every error text names its request, so those alone
// would mark healthy accounts banned.
bool _is_account_restriction_error(const QString &error_text);
bool _is_account_restriction_error(const std::exception &error);
// A null pointer is no error.
bool _is_account_restriction_error(const std::exception_ptr &error);

// True when a refused remote removal (delete a dialog, leave a group) may be treated as done
// locally: the account is frozen or restricted, or the peer is gone or of another kind. A flood
// wait or Telegram's own trouble while deleting history is a real failure, never forgiven.
bool _is_ignorable_removal_error(const QString &error_text);
bool _is_ignorable_removal_error(const std::exception &error);
bool _is_ignorable_removal_error(const std::exception_ptr &error);

// An account's health as an error shows it.
struct AccountErrorStatus {
    QString status;       // "busy", "invalid" or "abnormal"
    QString status_text;  // the operator text
    // The error showed a restriction: the caller also remembers the account as limited.
    bool restriction = false;
};
// A session Telegram no longer accepts reads "失效" on every path; a locked file is "busy".
AccountErrorStatus classify_account_error(const QString &error_text);
AccountErrorStatus classify_account_error(const std::exception &error);
AccountErrorStatus classify_account_error(const std::exception_ptr &error);

// True when the failure says nothing about the account: the connection to Telegram (or its proxy)
// failed, dropped or ran out of time, Telegram failed inside, or the work was cancelled. Such an
// account keeps the state it shows, as with a locked database: a network outage must never mark
// healthy accounts for "删除所有失效账号".
bool is_connection_outage(const std::exception_ptr &error);
bool is_connection_outage(const QString &error_text);
