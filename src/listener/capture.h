#pragma once

#include "telegram/tl/tl_object.h"

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

// Reading a bot's post for the customer it is about: which buttons offer a private chat, the review
// target ("@name" or "User:digits") and the customer's name. Pure functions; any thread.
namespace capture {

// Lower-case label fragments of a button that offers a private chat.
const QStringList &REVIEW_BUTTON_KEYWORDS();
// Lower-case fragments of a text line that names the customer.
const QStringList &TRIGGER_LINE_LABELS();

const QRegularExpression &USER_ID_PATTERN();
const QRegularExpression &USERNAME_PARAM_PATTERN();
const QRegularExpression &DIRECT_USER_ID_PATTERN();
const QRegularExpression &INLINE_TARGET_PATTERN();
const QRegularExpression &CHAT_CALLBACK_TARGET_PATTERN();

// A button that offers a private chat, with the texts a target may be read from, in order: its
// label, its URL, its callback data (UTF-8, invalid bytes dropped) and the message's whole text;
// blank ones left out.
struct ReviewButton {
    int row = 0;
    int column = 0;
    QString label;
    QStringList candidates;
};

// True when the trimmed label is not empty and, lower-cased, holds a review-button keyword.
bool is_review_label(const QString &label);
// The review buttons of a message, row by row, left to right.
QList<ReviewButton> review_buttons(const TlObject &message);
bool has_review_button(const TlObject &message);

// One candidate text read as a target.
struct Normalized {
    QString target;          // "@name", "User:digits", another text, or "" for nothing
    bool free_word = false;  // a bare word that only followed "chat", "contact"... in prose
};
// `names_only`: the value is a button's label or the post's prose, where only what is written as a
// name counts ("@name", a link, an id), never a bare word such as "Contact".
Normalized normalize_candidate(const QString &value, bool names_only = false);
// The target alone.
QString normalize_listener_target(const QString &value, bool names_only = false);

// Usernames of the first line that names the customer (a trigger line) and holds any.
QStringList trigger_usernames(const QString &text);
// "User:" plus the id of the first mention of a user by name whose id has 5 to 20 digits; "".
QString entity_target(const TlObject &message);

// The customer a message is about; "" when it has no review button or nothing is found. A label or
// the post's text counts only for what it writes as a name ("@name", a link, an id); the button's
// URL and callback data are read as addresses.
QString review_target(const TlObject &message);

// The customer's name from the message text, cleaned of mentions, the target, links and labels;
// at most 40 characters; "" when none.
QString customer_name(const QString &text, const QString &review_target);

// "User:123456" and "PeerUser : 123456" forms (5 to 20 digits).
bool is_user_id_target(const QString &target);
// The digits of a user-id target as a number; nothing when it is not one or does not fit.
std::optional<qint64> user_id_of_target(const QString &target);

}  // namespace capture
