#pragma once

#include "storage/records.h"

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

// Where an approved review item's message goes: the targets drawn from the captured bot post, the
// item's source text and its own target, and how a send error is read. Pure functions; any thread.
namespace review_targets {

// Button labels that lead to a private chat with the customer (matched in lower case, as parts).
const QStringList &private_button_keywords();

// "User:{id}" or "PeerUser:{id}" as the whole text; `user_id` gets the number.
bool is_user_id_target(const QString &text, QString *user_id = nullptr);

// The raw target texts one value yields: user ids from id parameters, else the text itself plus the
// usernames it names. Not yet normalised.
QStringList targets_from_blob(const QJsonValue &value);

// The raw target texts of a captured message: its private-chat buttons, then the usernames on the
// lines of its text that name a user or customer.
QStringList targets_from_capture(const CapturedMessage &capture);

// One target text as a candidate ("@name" or "User:{id}"), or empty when it names nobody.
QString normalize_candidate(const QString &text);

// The ordered, de-duplicated (case-insensitive) targets to try for `item`: its own target first,
// then what its captured post names, in the order of the post, then its source text. `capture` is the stored
// capture of the item's source message, when there is one. Without `user_ids_enabled` no user-id
// target survives.
QStringList candidates(const ReviewItem &item, const std::optional<CapturedMessage> &capture,
                       bool user_ids_enabled);

// True when the error says the target cannot be found (another candidate may work); flood waits
// never are.
bool is_target_resolution_error(const QString &error_message);

// True when Telegram's error name (telegram_name(), "USER_PRIVACY_RESTRICTED") says that this customer
// does not take messages from the sending account: the customer's own settings or block list, no
// fault of the account, which another candidate may get past and SpamBot cannot explain.
bool is_customer_refusal(const QString &telegram_name);

// True when a send error looks like a restriction of the sending account, worth asking SpamBot.
// The texts are joined and lowered before matching.
bool calls_for_bidirectional_check(const QString &error_message, const QString &user_text,
                                   const QString &kind_name);

}  // namespace review_targets
