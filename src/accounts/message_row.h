#pragma once

#include "core/record_fields.h"
#include "telegram/tl/tl_object.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

// One formatting entity of a message. `offset`/`length` are Telegram's UTF-16 units; `start`/`end`
// are the same range as code-point indices into the message text.
struct MessageEntity {
    QString type;  // constructor name with an initial capital ("MessageEntityBold")
    qint64 offset = 0;
    qint64 length = 0;
    qint64 start = 0;
    qint64 end = 0;
    QString text;         // the covered text, "" when the range does not fit
    QString document_id;  // custom emoji: the document id as decimal text
    QString url;          // text links
    QString href;
    qint64 user_id = 0;  // mention by name
    RECORD_CONVERSIONS(MessageEntity)
};

// One keyboard button as the chat view shows it. `row`/`col` count skipped buttons too.
struct ButtonCell {
    QString text;
    QString url;
    qint64 row = 0;
    qint64 col = 0;
    QString kind;  // "url", "callback", or the button's constructor name with an initial capital
    RECORD_CONVERSIONS(ButtonCell)
};

// One message as the chat services cache and persist it and the chat view draws it.
struct MessageRow {
    qint64 id = 0;
    bool out = false;
    QString text;
    // Normally a UTC date-time; a row read back from an old cache may carry a number or text.
    QVariant date;
    std::optional<qint64> sender_id;
    QString sender_name;  // "" for own messages
    bool media = false;
    QString media_kind;  // "image", "sticker", "gif", "video", "audio", "file", "dice" or ""
    QString media_preview;
    QString media_path;
    QString file_name;
    qint64 reply_to_msg_id = 0;
    QString reply_preview_text;
    QString reply_preview_sender;
    bool peer_read = false;
    QString avatar_path;
    QList<QList<ButtonCell>> buttons;
    QList<MessageEntity> entities;
    qint64 custom_emoji_count = 0;
    QStringList custom_emoji_previews;
    // Set on rows this console made while their send is under way. Kept out of the record's fields:
    // a persisted or reloaded row is never still sending.
    bool sending = false;
    // Set on such a row when its send ran out of time after the request left: it may have been
    // delivered, so it is never sent again by itself. Memory only, like `sending`.
    bool outcome_unknown = false;
    RECORD_CONVERSIONS(MessageRow)
};

// ---- Row functions, shared with live messages. Pure; any thread. ------------------------------

// Rows kept per dialog in the persisted history.
inline constexpr int HISTORY_PERSIST_LIMIT = 120;

// The code-point index at which `units` UTF-16 units of `text` have been counted; negative units
// count as 0, an offset inside a surrogate pair rounds up, past the end gives the length in code
// points.
qint64 _utf16_offset_to_index(const QString &text, qint64 units);
// Code points of `text`.
qint64 code_point_length(const QString &text);
// The code points [start, end) of `text`; "" unless 0 <= start <= end <= code_point_length(text).
QString code_point_slice(const QString &text, qint64 start, qint64 end);

// The text of a message; a dice without text reads as its emoticon, a blank and its value.
QString _message_text(const TlObject &message);
// Keyboard rows without empty captions; rows left empty are dropped.
QList<QList<ButtonCell>> _extract_message_buttons(const TlObject &message);
QList<MessageEntity> _extract_message_entities(const TlObject &message);
// Entities whose type, in lower case, ends with "customemoji".
int _custom_emoji_count(const QList<MessageEntity> &entities);

// ---- The persisted history form ---------------------------------------------------------------

// A compact JSON array (non-ASCII as is) of at most the last HISTORY_PERSIST_LIMIT rows; `date`
// becomes `date_ts` (seconds, floating point) for a date-time or number, `date_text` for other text.
QByteArray serialize_history(const QList<MessageRow> &rows);
// The rows back; text that is not a JSON array gives none, elements that are not objects are skipped,
// `date_ts` comes back as a UTC date-time.
QList<MessageRow> deserialize_history(const QByteArray &payload);
