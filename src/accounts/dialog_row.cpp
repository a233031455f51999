/*
 * Converts a dialog row to and from two keyed forms, and bulk-read counts to a map. The variant
 * map is the full form: it carries the peer object and a real date-time value. The JSON object
 * holds plain values only, so a row read back from it has a default-constructed entity and needs
 * its peer object supplied again before use. Both readers start from a default row and overwrite
 * it key by key, so absent keys give empty or zero values instead of an error. Each conversion
 * spells out its key names itself, so a new field has to be added to every one of them as well as
 * to the key list.
 */
#include "accounts/dialog_row.h"

#include <QJsonValue>
#include <QTimeZone>

// The list is built on the first call and shared afterwards, so the returned reference stays valid
// for the life of the program. The conversions below do not read it; keeping it in step with them
// is manual work.
const QStringList &DialogRow::KEYS() {
    static const QStringList keys{
        QStringLiteral("peer_key"),    QStringLiteral("peer_id"),        QStringLiteral("title"),
        QStringLiteral("unread"),      QStringLiteral("preview"),        QStringLiteral("date"),
        QStringLiteral("entity"),      QStringLiteral("is_private"),     QStringLiteral("is_bot"),
        QStringLiteral("avatar_path"), QStringLiteral("username"),       QStringLiteral("public_link"),
        QStringLiteral("display_identity")};
    return keys;
}

// An unknown date becomes an invalid QVariant under a key that is still present, so callers can
// tell "unknown" from a map that was never filled.
QVariantMap DialogRow::to_map() const {
    return {{QStringLiteral("peer_key"), peer_key},
            {QStringLiteral("peer_id"), peer_id},
            {QStringLiteral("title"), title},
            {QStringLiteral("unread"), unread},
            {QStringLiteral("preview"), preview},
            {QStringLiteral("date"), date ? QVariant(*date) : QVariant()},
            {QStringLiteral("entity"), QVariant::fromValue(entity)},
            {QStringLiteral("is_private"), is_private},
            {QStringLiteral("is_bot"), is_bot},
            {QStringLiteral("avatar_path"), avatar_path},
            {QStringLiteral("username"), username},
            {QStringLiteral("public_link"), public_link},
            {QStringLiteral("display_identity"), display_identity}};
}

// Reverses to_map. A missing key yields an invalid QVariant, whose conversions give "", 0 or
// false.
DialogRow DialogRow::from_map(const QVariantMap &map) {
    DialogRow row;
    row.peer_key = map.value(QStringLiteral("peer_key")).toString();
    row.peer_id = map.value(QStringLiteral("peer_id")).toLongLong();
    row.title = map.value(QStringLiteral("title")).toString();
    row.unread = map.value(QStringLiteral("unread")).toInt();
    row.preview = map.value(QStringLiteral("preview")).toString();
    // The optional is set only for a value that converts to a valid date-time; otherwise it stays
    // empty, so a row never holds an invalid date. Converting to UTC keeps the field's rule even
    // when the map holds a local time.
    const QVariant date = map.value(QStringLiteral("date"));
    if (date.isValid() && !date.isNull() && date.toDateTime().isValid())
        row.date = date.toDateTime().toUTC();
    row.entity = map.value(QStringLiteral("entity")).value<TlObject>();
    row.is_private = map.value(QStringLiteral("is_private")).toBool();
    row.is_bot = map.value(QStringLiteral("is_bot")).toBool();
    row.avatar_path = map.value(QStringLiteral("avatar_path")).toString();
    row.username = map.value(QStringLiteral("username")).toString();
    row.public_link = map.value(QStringLiteral("public_link")).toString();
    row.display_identity = map.value(QStringLiteral("display_identity")).toString();
    return row;
}

// The date is written as ISO text with whole seconds, so milliseconds do not survive a round trip
// through this form.
QJsonObject DialogRow::to_json() const {
    return {{QStringLiteral("peer_key"), peer_key},
            {QStringLiteral("peer_id"), QString::number(peer_id)},
            {QStringLiteral("title"), title},
            {QStringLiteral("unread"), unread},
            {QStringLiteral("preview"), preview},
            {QStringLiteral("date"), date ? QJsonValue(date->toUTC().toString(Qt::ISODate)) : QJsonValue()},
            {QStringLiteral("is_private"), is_private},
            {QStringLiteral("is_bot"), is_bot},
            {QStringLiteral("avatar_path"), avatar_path},
            {QStringLiteral("username"), username},
            {QStringLiteral("public_link"), public_link},
            {QStringLiteral("display_identity"), display_identity}};
}

DialogRow DialogRow::from_json(const QJsonObject &json) {
    DialogRow row;
    row.peer_key = json.value(QStringLiteral("peer_key")).toString();
    // Ids travel as text: a JSON number is a double and loses digits above 2^53.
    const QJsonValue id = json.value(QStringLiteral("peer_id"));
    // The number branch accepts ids stored as JSON numbers. Text that is no number gives 0, the
    // same as a missing id.
    row.peer_id = id.isString() ? id.toString().toLongLong() : qint64(id.toDouble());
    row.title = json.value(QStringLiteral("title")).toString();
    row.unread = json.value(QStringLiteral("unread")).toInt();
    row.preview = json.value(QStringLiteral("preview")).toString();
    const QString date = json.value(QStringLiteral("date")).toString();
    // A JSON null reads as an empty string here, so both a null and a missing date leave the
    // optional empty. Text that does not parse does the same.
    if (!date.isEmpty()) {
        QDateTime parsed = QDateTime::fromString(date, Qt::ISODate);
        if (parsed.isValid())
            row.date = parsed.toUTC();
    }
    row.is_private = json.value(QStringLiteral("is_private")).toBool();
    row.is_bot = json.value(QStringLiteral("is_bot")).toBool();
    row.avatar_path = json.value(QStringLiteral("avatar_path")).toString();
    row.username = json.value(QStringLiteral("username")).toString();
    row.public_link = json.value(QStringLiteral("public_link")).toString();
    row.display_identity = json.value(QStringLiteral("display_identity")).toString();
    return row;
}

QVariantMap MarkAllReadResult::to_map() const {
    return {{QStringLiteral("scanned"), scanned},
            {QStringLiteral("cleared"), cleared},
            {QStringLiteral("failed"), failed}};
}
