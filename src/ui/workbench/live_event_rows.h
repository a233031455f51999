#pragma once

#include "accounts/message_row.h"
#include "telegram/client/telegram_event.h"

#include <QString>

// What the workbench reads from a pushed Telegram event: the dialog it belongs to, the message as
// a history row, the preview text, and the read receipt's dialog and position. Pure functions;
// any thread.

// A new or edited message as the chat view and the dialog list take it.
struct LiveMessage {
    bool valid = false;  // false: no message, or no peer id to file it under
    qint64 peer_id = 0;
    QString peer_key;  // "{Kind}:{id}", "Peer:{id}" when the chat is unknown
    QString title;
    bool is_private = false;  // a user that is neither a bot nor the account itself
    bool is_bot = false;
    QString username;     // trimmed, without "@"
    QString public_link;  // groups and channels with a username
    QString preview;
    qint64 message_time = 0;  // seconds since the epoch, 0 when unreadable
    MessageRow row;           // without avatar path (the caller knows the account's cache)
};

// `self_id`: the account's own user id (its saved messages are not a private dialog with a customer).
LiveMessage live_message_from_event(const tg::TelegramEvent &event, qint64 self_id);

// The media kind of a message the way history rows name it: "image", "sticker", "gif", "video",
// "audio", "file", "dice" or "" (link previews and other media are no kind).
QString live_media_kind(const TlObject &message);

// The dialog preview of a message: the text on one line, trimmed, its first 60 characters; an empty
// text shows the media kind ("[图片]", "[贴纸]", ...), no kind shows nothing.
QString _message_preview_text(const QString &text, const QString &media_kind);

// A read receipt of this account's outgoing messages; `valid` false for any other (an inbox
// receipt, no position, no dialog).
struct LiveReadReceipt {
    bool valid = false;
    qint64 peer_id = 0;
    QString peer_key;  // "{Kind}:{id}" by the peer's type, "Peer:{id}" when unknown
    int max_id = 0;
};
LiveReadReceipt live_read_receipt_from_event(const tg::TelegramEvent &event);
