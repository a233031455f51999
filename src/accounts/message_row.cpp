/*
 * Builds the parts of a message row from a Telegram message and stores lists of rows as JSON. The
 * field tables drive the generic record conversions, and the history functions add their own
 * handling of dates on top. Telegram counts entity offsets in UTF-16 units while rows count code
 * points, so entity extraction runs every range through the position helpers before cutting text.
 * Each extractor returns an empty result for a null message.
 */
#include "accounts/message_row.h"

#include "core/telegram_links.h"
#include "telegram/client/keyboard.h"
#include "telegram/client/media_info.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <cmath>

// The optional details at the end are left out when empty, so a plain bold or italic entity
// carries only the common keys.
const RecordFields<MessageEntity> &MessageEntity::fields() {
    using R = MessageEntity;
    static const RecordFields<R> table{
        RECORD_FIELD(type),
        RECORD_FIELD(offset),
        RECORD_FIELD(length),
        RECORD_FIELD(start),
        RECORD_FIELD(end),
        RECORD_FIELD(text),
        RECORD_FIELD(document_id, RecordFieldOption::OmitWhenEmpty),
        RECORD_FIELD(url, RecordFieldOption::OmitWhenEmpty),
        RECORD_FIELD(href, RecordFieldOption::OmitWhenEmpty),
        RECORD_FIELD(user_id, RecordFieldOption::OmitWhenEmpty),
    };
    return table;
}

const RecordFields<ButtonCell> &ButtonCell::fields() {
    using R = ButtonCell;
    static const RecordFields<R> table{RECORD_FIELD(text), RECORD_FIELD(url), RECORD_FIELD(row), RECORD_FIELD(col),
                                       RECORD_FIELD(kind)};
    return table;
}

namespace {
// Booleans of a row are true JSON booleans in maps and caches (the record default writes 1/0, the
// database's form).
RecordField<MessageRow> flag_field(const char *key, bool MessageRow::*member) {
    return record_computed<MessageRow>(
        key, [member](const MessageRow &row) { return QVariant(row.*member); },
        [member](MessageRow &row, const QVariant &value) { row.*member = record_values::flag(value, false); });
}
}  // namespace

const RecordFields<MessageRow> &MessageRow::fields() {
    using R = MessageRow;
    static const RecordFields<R> table{
        RECORD_FIELD(id),
        flag_field("out", &R::out),
        RECORD_FIELD(text),
        RECORD_FIELD(date),
        RECORD_FIELD(sender_id),
        RECORD_FIELD(sender_name),
        flag_field("media", &R::media),
        RECORD_FIELD(media_kind),
        RECORD_FIELD(media_preview),
        RECORD_FIELD(media_path),
        RECORD_FIELD(file_name),
        RECORD_FIELD(reply_to_msg_id),
        RECORD_FIELD(reply_preview_text),
        RECORD_FIELD(reply_preview_sender),
        flag_field("peer_read", &R::peer_read),
        RECORD_FIELD(avatar_path),
        RECORD_FIELD(buttons),
        RECORD_FIELD(entities),
        RECORD_FIELD(custom_emoji_count),
        RECORD_FIELD(custom_emoji_previews),
    };
    return table;
}

// ---- Text positions ---------------------------------------------------------------------------

qint64 _utf16_offset_to_index(const QString &text, qint64 units) {
    const qint64 wanted = units < 0 ? 0 : units;
    qint64 counted = 0;
    qint64 index = 0;
    qsizetype i = 0;
    const qsizetype size = text.size();
    while (i < size) {
        if (counted >= wanted)
            return index;
        const bool pair = text.at(i).isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate();
        counted += pair ? 2 : 1;
        i += pair ? 2 : 1;
        ++index;
    }
    return index;
}

// Asking for the offset at the very end makes the walk cover the whole text, so its index is the
// length: 3 for "a😀b", whose size() is 4.
qint64 code_point_length(const QString &text) {
    return _utf16_offset_to_index(text, text.size());
}

namespace {
// The UTF-16 position of code point `index` (the text's size past the end).
qsizetype utf16_position(const QString &text, qint64 index) {
    qsizetype i = 0;
    const qsizetype size = text.size();
    for (qint64 seen = 0; seen < index && i < size; ++seen) {
        const bool pair = text.at(i).isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate();
        i += pair ? 2 : 1;
    }
    return i;
}

// TL class names begin in lower case, while rows use a capital: "messageEntityUrl" becomes
// "MessageEntityUrl". The type comparisons in entity extraction rely on this form.
QString capitalised(const QString &name) {
    if (name.isEmpty())
        return name;
    return name.left(1).toUpper() + name.mid(1);
}
}  // namespace

// The end is exclusive. A range that is negative, reversed or beyond the text gives "" and is not
// clamped. For "a😀b", the slice 1 to 2 maps to UTF-16 positions 1 and 3, so the pair is cut out
// whole.
QString code_point_slice(const QString &text, qint64 start, qint64 end) {
    if (start < 0 || start > end || end > code_point_length(text))
        return {};
    const qsizetype from = utf16_position(text, start);
    const qsizetype to = utf16_position(text, end);
    return text.mid(from, to - from);
}

// ---- Row parts --------------------------------------------------------------------------------

QString _message_text(const TlObject &message) {
    if (message.is_null())
        return {};
    const QString text = message.has("message") ? message.get_string("message") : QString();
    if (!text.isEmpty())
        return text;
    const tg::MediaInfo info = tg::media_info(message);
    if (info.kind != tg::MediaKind::Dice)
        return {};
    const QString emoticon = info.dice_emoticon.isEmpty() ? QStringLiteral("🎲") : info.dice_emoticon;
    // A value of 0 counts as no result yet and shows the emoticon alone; a roll of 4 shows "🎲 4".
    return info.dice_value ? QStringLiteral("%1 %2").arg(emoticon).arg(info.dice_value) : emoticon;
}

// Buttons without a visible caption are dropped, and so are rows left empty by that. The row and
// col of each cell still hold the source position, so they can differ from its place in the
// returned lists; use them, not the list index, to refer back to the original keyboard.
QList<QList<ButtonCell>> _extract_message_buttons(const TlObject &message) {
    QList<QList<ButtonCell>> rows;
    if (message.is_null())
        return rows;
    const QList<QList<tg::ButtonCell>> source = tg::message_button_rows(message);
    for (const QList<tg::ButtonCell> &source_row : source) {
        QList<ButtonCell> row;
        for (const tg::ButtonCell &button : source_row) {
            const QString caption = button.text.trimmed();
            if (caption.isEmpty())
                continue;
            ButtonCell cell;
            cell.text = caption;
            cell.url = button.url.trimmed();
            cell.row = button.row;
            cell.col = button.column;
            // A link decides the kind first, whatever the button's type. Callback buttons come
            // next, and the rest carry their capitalised type name.
            if (!cell.url.isEmpty())
                cell.kind = QStringLiteral("url");
            else if (button.kind == tg::ButtonKind::Callback)
                cell.kind = QStringLiteral("callback");
            else
                cell.kind = capitalised(button.type_name);
            row.append(cell);
        }
        if (!row.isEmpty())
            rows.append(row);
    }
    return rows;
}

// Keeps both countings: offset and length as Telegram sent them, start and end in code points. In
// "😀 @bob" a mention with offset 3 and length 4 gets start 2 and end 6, and its text is "@bob".
QList<MessageEntity> _extract_message_entities(const TlObject &message) {
    QList<MessageEntity> out;
    if (message.is_null() || !message.has("entities"))
        return out;
    const QString text = message.has("message") ? message.get_string("message") : QString();
    const qint64 length_cp = code_point_length(text);
    const TlVector entities = message.get_vector("entities");
    for (const TlValue &value : entities) {
        const TlObject entity = value.to_object();
        if (entity.is_null())
            continue;
        MessageEntity item;
        item.type = capitalised(entity.class_name());
        item.offset = entity.get_int("offset");
        item.length = entity.get_int("length");
        // The end is converted from the sum of offset and length, not by adding length to start,
        // because characters inside the range may take two units each.
        item.start = _utf16_offset_to_index(text, item.offset);
        item.end = _utf16_offset_to_index(text, item.offset + item.length);
        // A negative length can put the end before the start; such an entity is still listed, but
        // with empty text.
        if (item.start >= 0 && item.start <= item.end && item.end <= length_cp)
            item.text = code_point_slice(text, item.start, item.end);
        // Kept as text because a 64-bit id can exceed what a JSON number holds exactly.
        if (entity.has("document_id"))
            item.document_id = QString::number(entity.get_long("document_id"));
        if (entity.has("url")) {
            item.url = entity.get_string("url");
            item.href = item.url;
        }
        // A bare URL entity has no address of its own: the covered text is the link. Entities that
        // do carry a url received their href just above.
        if (item.type == QLatin1String("MessageEntityUrl")) {
            item.href = item.text;
        } else if (item.type == QLatin1String("MessageEntityMention")) {
            QString name = item.text;
            if (name.startsWith(QLatin1Char('@')))
                name.remove(0, 1);
            item.href = public_link_prefix() + name;
        } else if (item.type == QLatin1String("MessageEntityMentionName") ||
                   item.type == QLatin1String("InputMessageEntityMentionName")) {
            // The plain form holds the id as a number, while the input form holds a user object
            // with the id inside, so both shapes are read. An id that is not positive sets neither
            // user_id nor href.
            const TlValue user = entity.get("user_id");
            qint64 user_id = user.to_long();
            if (user.is_object())
                user_id = user.to_object().get_long("user_id");
            if (user_id > 0) {
                item.user_id = user_id;
                item.href = QStringLiteral("tg://user?id=%1").arg(user_id);
            }
        }
        out.append(item);
    }
    return out;
}

// Compares the end of the type name without regard to case. Every occurrence counts, so the same
// emoji used twice adds 2.
int _custom_emoji_count(const QList<MessageEntity> &entities) {
    int count = 0;
    for (const MessageEntity &entity : entities)
        if (entity.type.toLower().endsWith(QLatin1String("customemoji")))
            ++count;
    return count;
}

// ---- Persisted form ---------------------------------------------------------------------------

QByteArray serialize_history(const QList<MessageRow> &rows) {
    QJsonArray array;
    const qsizetype first = rows.size() > HISTORY_PERSIST_LIMIT ? rows.size() - HISTORY_PERSIST_LIMIT : 0;
    for (qsizetype i = first; i < rows.size(); ++i) {
        const MessageRow &row = rows.at(i);
        QVariantMap map = row.to_map();
        map.remove(QStringLiteral("date"));
        const QVariant date = row.date;
        if (date.typeId() == QMetaType::QDateTime) {
            const QDateTime when = date.toDateTime();
            // Fractions of a second are kept: 1500 ms is stored as 1.5.
            if (when.isValid())
                map.insert(QStringLiteral("date_ts"), double(when.toMSecsSinceEpoch()) / 1000.0);
        } else if (date.typeId() == QMetaType::Double || date.typeId() == QMetaType::Int ||
                   date.typeId() == QMetaType::LongLong || date.typeId() == QMetaType::UInt ||
                   date.typeId() == QMetaType::ULongLong || date.typeId() == QMetaType::Float) {
            map.insert(QStringLiteral("date_ts"), date.toDouble());
        } else if (!date.isNull() && date.isValid() && !date.toString().isEmpty()) {
            map.insert(QStringLiteral("date_text"), date.toString());
        }
        array.append(QJsonObject::fromVariantMap(map));
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Reverses serialize_history. A payload that is not valid JSON, or not an array, gives an empty
// list, and elements that are not objects are skipped while the others are still read.
QList<MessageRow> deserialize_history(const QByteArray &payload) {
    QList<MessageRow> rows;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return rows;
    const QJsonArray array = document.array();
    rows.reserve(array.size());
    for (const QJsonValue &value : array) {
        if (!value.isObject())
            continue;
        const QJsonObject object = value.toObject();
        // The generic reader fills all other fields; the date is then set in every branch below,
        // so whatever it left there does not matter.
        MessageRow row = MessageRow::from_json(object);
        const QJsonValue ts = object.value(QStringLiteral("date_ts"));
        const QJsonValue text = object.value(QStringLiteral("date_text"));
        if (ts.isDouble()) {
            // Rounding is needed because a decimal fraction of a second is rarely exact in a
            // double, and plain truncation could lose a millisecond. Dates stored as bare numbers
            // also come back as UTC date-times.
            const qint64 msecs = qint64(std::llround(ts.toDouble() * 1000.0));
            row.date = QDateTime::fromMSecsSinceEpoch(msecs, QTimeZone::utc());
        } else if (text.isString()) {
            row.date = text.toString();
        } else {
            row.date = QVariant();
        }
        rows.append(row);
    }
    return rows;
}
