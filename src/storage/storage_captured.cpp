// Messages captured by the listener.
#include "storage/storage.h"

// Keeps messages heard by listener sessions in one table and answers look-ups on it. A message is
// identified by listener session, chat and message id together, so two sessions hearing the same
// message store two rows. Storing returns true for a new row and false for a repeat, which leaves
// the first copy untouched. Readers that take a session treat an empty one as "whichever session"
// and then merge across sessions. Each call runs in its own transaction.
bool Storage::store_captured_message(const CapturedMessage &payload) {
    return transaction([&](SqlConnection &db) {
        const int inserted = db.execute(
            QStringLiteral("INSERT INTO captured_messages (listener_session, chat_id, message_id, sender_id, "
                           "sender_name, sender_username, text_content, message_time, raw_json, created_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                           "ON CONFLICT(listener_session, chat_id, message_id) DO NOTHING"),
            {payload.listener_session, payload.chat_id, payload.message_id, payload.sender_id,
             payload.sender_name, payload.sender_username, payload.text_content, payload.message_time,
             payload.raw_json, now()});
        return inserted > 0;
    });
}

// Newest first by insertion order (the row id), not by message_time, so a message captured late
// still comes out on top.
QList<CapturedMessage> Storage::get_captured_messages(int limit) {
    return transaction([&](SqlConnection &db) {
        QList<CapturedMessage> messages;
        for (const SqlRow &row :
             db.query(QStringLiteral("SELECT * FROM captured_messages ORDER BY id DESC LIMIT ?"), {limit}))
            messages.append(CapturedMessage::from_map(row));
        return messages;
    });
}

// Gives the highest stored message id per chat. If chat A has 10 from session s1 and 14 from s2,
// an empty session yields 14 and s1 yields 10. A chat without rows is absent from the hash, and
// rows with an empty chat id are left out.
QHash<QString, qint64> Storage::get_captured_message_max_ids(const QString &listener_session) {
    return transaction([&](SqlConnection &db) {
        QList<SqlRow> rows;
        if (listener_session.isEmpty())
            rows =
                db.query(QStringLiteral("SELECT chat_id, MAX(message_id) AS max_id FROM captured_messages "
                                        "WHERE chat_id != '' GROUP BY chat_id"));
        else
            rows = db.query(QStringLiteral("SELECT chat_id, MAX(message_id) AS max_id FROM captured_messages "
                                           "WHERE listener_session = ? AND chat_id != '' GROUP BY chat_id"),
                            {listener_session});
        QHash<QString, qint64> result;
        for (const SqlRow &row : rows)
            result.insert(row.value(QStringLiteral("chat_id")).toString(),
                          row.value(QStringLiteral("max_id")).toLongLong());
        return result;
    });
}

std::optional<CapturedMessage> Storage::get_captured_message(const QString &chat_id, qint64 message_id,
                                                             const QString &listener_session) {
    if (chat_id.isEmpty() || message_id <= 0)
        return std::nullopt;
    return transaction([&](SqlConnection &db) -> std::optional<CapturedMessage> {
        std::optional<SqlRow> row;
        // Without a session several rows can match, one per listener session, and the row inserted
        // last wins. With a session the conflict key used on insert allows one match at most.
        if (listener_session.isEmpty())
            row = db.query_one(
                QStringLiteral("SELECT * FROM captured_messages WHERE chat_id = ? AND message_id = ? "
                               "ORDER BY id DESC LIMIT 1"),
                {chat_id, message_id});
        else
            row = db.query_one(
                QStringLiteral("SELECT * FROM captured_messages WHERE chat_id = ? AND message_id = ? "
                               "AND listener_session = ? ORDER BY id DESC LIMIT 1"),
                {chat_id, message_id, listener_session});
        if (!row)
            return std::nullopt;
        return CapturedMessage::from_map(*row);
    });
}
