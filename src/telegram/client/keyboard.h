#pragma once

#include "telegram/tl/tl_object.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The buttons of a message's keyboard as callers read and press them. Any thread.
namespace tg {

enum class ButtonKind {
    Url,           // opens a link (URL, login-URL and web-view buttons)
    Callback,      // asks the bot (messages.getBotCallbackAnswer)
    SwitchInline,  // starts an inline query
    UserProfile,   // opens a user's profile
    Text,          // a plain reply-keyboard button: pressing sends its text
    Other,         // request phone/location/poll/peer, game, buy, copy
};

// One button at its place: row and column count every button as received, empty captions included.
struct ButtonCell {
    int row = 0;
    int column = 0;
    QString text;
    ButtonKind kind = ButtonKind::Other;
    QString url;      // Url buttons
    QByteArray data;  // Callback buttons
    QString query;    // SwitchInline buttons
    qint64 user_id = 0;
    int button_id = 0;            // login-URL and request-peer buttons
    bool inline_keyboard = true;  // false for a reply keyboard under the input field
    // The constructor name with an initial capital ("KeyboardButtonUrl").
    QString type_name;
    TlObject button;
};

// Every button of the message's reply markup (inline or reply keyboard), row by row, left to right.
// A message without a keyboard gives none.
QList<ButtonCell> message_buttons(const TlObject &message);
// The same, grouped by row (empty rows kept, so indexes match the rows as received).
QList<QList<ButtonCell>> message_button_rows(const TlObject &message);
// The cell at (row, column); nothing when there is none.
std::optional<ButtonCell> button_at(const TlObject &message, int row, int column);

// What pressing a button gave.
struct ButtonAnswer {
    ButtonKind kind = ButtonKind::Other;
    QString message;  // a callback answer's text (a toast, or an alert when `alert`)
    bool alert = false;
    QString url;         // the URL to open: a URL button's, or one a callback answer names
    QString query;       // switch-inline query
    qint64 user_id = 0;  // user-profile buttons
    TlObject answer;     // messages.botCallbackAnswer for callback buttons; null otherwise
    TlObject sent;       // the message a plain text button sent; null otherwise
};

}  // namespace tg
