// The review queue: items, their buckets and their clean-up between runs.
#include "storage/storage.h"

namespace {

const QString SELECT_ITEM = QStringLiteral("SELECT * FROM review_items WHERE id = ?");

// Takes the open connection, so callers can read a row back inside the transaction that has just
// written it.
std::optional<ReviewItem> read_item(SqlConnection &db, qint64 item_id) {
    const auto row = db.query_one(SELECT_ITEM, {item_id});
    if (!row)
        return std::nullopt;
    return ReviewItem::from_map(*row);
}

}  // namespace

// The two waiting statuses are shown with the final ones they turn into at shutdown. A name that
// is neither "completed" nor "canceled" gets the pending set.
QStringList Storage::review_bucket_statuses(const QString &bucket) {
    if (bucket == QLatin1String("completed"))
        return {QStringLiteral("sent_waiting"), QStringLiteral("completed")};
    if (bucket == QLatin1String("canceled"))
        return {QStringLiteral("canceled_waiting"), QStringLiteral("canceled")};
    return {QStringLiteral("pending_review"), QStringLiteral("scheduled"), QStringLiteral("sending"),
            QStringLiteral("failed")};
}

// Queues one item per target and returns the items that were created or reopened, leaving out
// targets that already have an open item. Explicit usernames take precedence; the text is searched
// for names only when none are given.
QList<ReviewItem> Storage::create_review_items_from_text(
    const QString &text, const QString &source_chat_id, qint64 source_message_id,
    const QString &source_message_time, const QString &source_text, const QStringList &target_usernames,
    const QMap<QString, QString> &target_customer_names) {
    const QStringList targets =
        target_usernames.isEmpty() ? extract_usernames(text) : _dedupe_usernames(target_usernames);
    if (targets.isEmpty())
        return {};

    // The stored source text is the first of these that is not empty: the given source text, the
    // summary extracted from the text, the text itself.
    QString summary = source_text.trimmed();
    if (summary.isEmpty())
        summary = extract_review_content_summary(text);
    if (summary.isEmpty())
        summary = text.trimmed();

    // Names are keyed by the normalised, lower-case target so that they match the look-up in the
    // loop. If two keys normalise alike, the later one in map order wins.
    QHash<QString, QString> names;
    for (auto it = target_customer_names.cbegin(); it != target_customer_names.cend(); ++it) {
        const QString key = normalize_review_target(it.key());
        if (!key.isEmpty())
            names.insert(key.toLower(), it.value().trimmed());
    }

    return transaction([&](SqlConnection &db) {
        QList<ReviewItem> result;
        for (const QString &target : targets) {
            const QString customer_name = names.value(target.toLower());
            // The newest item for the name decides, whatever its letter case. The query runs
            // afresh for each target, so a repeated target finds the row its first pass made and
            // adds nothing.
            const auto existing = db.query_one(
                QStringLiteral(
                    "SELECT * FROM review_items WHERE lower(username) = ? ORDER BY id DESC LIMIT 1"),
                {target.toLower()});
            const QString stamp = now();
            if (existing) {
                const ReviewItem item = ReviewItem::from_map(*existing);
                // Only a finished item is reopened. One in sent_waiting or canceled_waiting still
                // counts as open and keeps its status.
                if (item.status == QLatin1String("canceled") || item.status == QLatin1String("completed")) {
                    const QString name =
                        customer_name.isEmpty() ? item.customer_name.trimmed() : customer_name;
                    // Reopening reuses the row and its id. The assignment, template, round and
                    // result are cleared so that nothing of the previous run carries over, and the
                    // source now points at the new message.
                    db.execute(
                        QStringLiteral("UPDATE review_items SET customer_name = ?, source_chat_id = ?, "
                                       "source_message_id = ?, source_message_time = ?, source_text = ?, "
                                       "status = 'pending_review', assigned_session = '', assigned_slot = 0, "
                                       "template_id = 0, round_no = 0, result_text = '', updated_at = ? "
                                       "WHERE id = ?"),
                        {name, source_chat_id, source_message_id, source_message_time, summary, stamp,
                         item.id});
                    result.append(*read_item(db, item.id));
                } else if (!customer_name.isEmpty() && item.customer_name.trimmed().isEmpty()) {
                    db.execute(QStringLiteral(
                                   "UPDATE review_items SET customer_name = ?, updated_at = ? WHERE id = ?"),
                               {customer_name, stamp, item.id});
                }
                continue;
            }
            db.execute(
                QStringLiteral("INSERT INTO review_items (username, customer_name, source_chat_id, "
                               "source_message_id, source_message_time, source_text, status, "
                               "assigned_session, assigned_slot, template_id, round_no, result_text, "
                               "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'pending_review', '', 0, "
                               "0, 0, '', ?, ?)"),
                {target, customer_name, source_chat_id, source_message_id, source_message_time, summary,
                 stamp, stamp});
            // The row id must be read right after the insert, on the same connection, before
            // another insert changes it.
            result.append(*read_item(db, db.last_insert_rowid()));
        }
        return result;
    });
}

// Tells whether a message is the current source of an item. A username that normalises to nothing
// widens the question to any target. Reopening an item overwrites its source, so the message it
// first came from no longer matches.
bool Storage::has_review_item_for_source(const QString &source_chat_id, qint64 source_message_id,
                                         const QString &username) {
    if (source_chat_id.isEmpty() || source_message_id <= 0)
        return false;
    const QString target = normalize_review_target(username);
    return transaction([&](SqlConnection &db) {
        if (target.isEmpty())
            return db
                .query_one(QStringLiteral("SELECT 1 FROM review_items WHERE source_chat_id = ? AND "
                                          "source_message_id = ? LIMIT 1"),
                           {source_chat_id, source_message_id})
                .has_value();
        return db
            .query_one(QStringLiteral(
                           "SELECT 1 FROM review_items WHERE source_chat_id = ? AND source_message_id = ? "
                           "AND lower(username) = ? LIMIT 1"),
                       {source_chat_id, source_message_id, target.toLower()})
            .has_value();
    });
}

QList<ReviewItem> Storage::get_review_items(const QString &bucket, int limit) {
    const QStringList statuses = review_bucket_statuses(bucket);
    return transaction([&](SqlConnection &db) {
        QVariantList args;
        QStringList marks;
        for (const QString &status : statuses) {
            // One placeholder per status keeps the IN list and the arguments equal in number; the
            // limit is added after them.
            marks << QStringLiteral("?");
            args << status;
        }
        QString sql = QStringLiteral("SELECT * FROM review_items WHERE status IN (%1)")
                          .arg(marks.join(QLatin1Char(',')));
        if (bucket == QLatin1String("pending")) {
            // A setting that is NULL converts to 0 and so counts as switched off. The filter is
            // part of the query rather than applied to the result, so hidden items do not use up
            // the limit.
            const QVariant admit = db.scalar(
                QStringLiteral("SELECT auto_join_source_for_user_id FROM listener_config WHERE id = 1"));
            // User-id targets wait until the operator lets sending accounts join the source group.
            if (admit.toLongLong() == 0)
                sql += QStringLiteral(
                    " AND lower(substr(username, 1, 5)) != 'user:' "
                    "AND lower(substr(username, 1, 9)) != 'peeruser:'");
        }
        // datetime() cuts the time to whole seconds, so items changed within the same second are
        // ordered by id, newest first.
        sql += QStringLiteral(" ORDER BY datetime(updated_at) DESC, id DESC LIMIT ?");
        args << limit;
        QList<ReviewItem> items;
        for (const SqlRow &row : db.query(sql, args))
            items.append(ReviewItem::from_map(row));
        return items;
    });
}

std::optional<ReviewItem> Storage::get_review_item(qint64 item_id) {
    return transaction([&](SqlConnection &db) { return read_item(db, item_id); });
}

namespace {

// "UPDATE review_items SET ..." for a status change: the status, each given field, and the update
// time; the arguments end before the WHERE clause's own.
struct StatusUpdate {
    // The first assignment is fixed here and its value is the first argument added by the
    // constructor. From then on sets and args must grow together, because values are bound by
    // position.
    QStringList sets{QStringLiteral("status = ?")};
    QVariantList args;

    // An absent optional leaves its column alone, while 0 or an empty string is written and so
    // clears it. Status "sending" with slot 2 gives SET status = ?, assigned_slot = ?, updated_at
    // = ? with the arguments sending, 2 and the stamp.
    StatusUpdate(const QString &status, const std::optional<QString> &assigned_session,
                 const std::optional<int> &assigned_slot, const std::optional<qint64> &template_id,
                 const std::optional<int> &round_no, const std::optional<QString> &result_text,
                 const QString &stamp) {
        args << status;
        if (assigned_session)
            set("assigned_session", *assigned_session);
        if (assigned_slot)
            set("assigned_slot", *assigned_slot);
        if (template_id)
            set("template_id", *template_id);
        if (round_no)
            set("round_no", *round_no);
        if (result_text)
            set("result_text", *result_text);
        set("updated_at", stamp);
    }

    // The column name becomes part of the SQL text, so it has to be a literal from this code; the
    // value is bound.
    void set(const char *column, const QVariant &value) {
        sets << QString::fromLatin1(column) + QStringLiteral(" = ?");
        args << value;
    }

    QString sql() const {
        return QStringLiteral("UPDATE review_items SET %1 WHERE id = ?").arg(sets.join(QStringLiteral(", ")));
    }
};

}  // namespace

// Writes the status whatever the present one is. Use transition_review_item when the change
// depends on the item still being in a certain state.
void Storage::update_review_item_status(qint64 item_id, const QString &status,
                                        std::optional<QString> assigned_session,
                                        std::optional<int> assigned_slot, std::optional<qint64> template_id,
                                        std::optional<int> round_no, std::optional<QString> result_text) {
    StatusUpdate update(status, assigned_session, assigned_slot, template_id, round_no, result_text, now());
    QVariantList args = update.args;
    // The id follows the SET values because sql() ends in WHERE id = ?.
    args << item_id;
    transaction([&](SqlConnection &db) { db.execute(update.sql(), args); });
}

// Changes the item only if its status is one of from_statuses, with test and write in a single
// UPDATE. If two callers both move an item from scheduled to sending, the first gets true; the
// second finds sending, changes nothing and gets false. A missing item also gives false.
bool Storage::transition_review_item(qint64 item_id, const QStringList &from_statuses, const QString &status,
                                     std::optional<QString> assigned_session, std::optional<int> assigned_slot,
                                     std::optional<qint64> template_id, std::optional<int> round_no,
                                     std::optional<QString> result_text) {
    if (from_statuses.isEmpty())
        return false;
    StatusUpdate update(status, assigned_session, assigned_slot, template_id, round_no, result_text, now());
    QVariantList args = update.args;
    args << item_id;
    QStringList marks;
    for (const QString &from : from_statuses) {
        marks << QStringLiteral("?");
        // These come after the id, as the status condition is appended behind WHERE id = ?.
        args << from;
    }
    const QString sql =
        update.sql() + QStringLiteral(" AND status IN (%1)").arg(marks.join(QLatin1Char(',')));
    return transaction([&](SqlConnection &db) { return db.execute(sql, args) > 0; });
}

// Settles the queue at the end of a run and returns the number of rows changed or deleted. Two
// sent_waiting, one sending and three pending_review items give 6. The order matters: failed items
// worth keeping have to become completed before the final delete removes the rest.
int Storage::finalize_review_items_on_shutdown() {
    return transaction([](SqlConnection &db) {
        const QString stamp = now();
        int count = db.execute(
            QStringLiteral("UPDATE review_items SET status = 'completed', "
                           "result_text = '发送成功', updated_at = ? WHERE status = 'sent_waiting'"),
            {stamp});
        count +=
            db.execute(QStringLiteral("UPDATE review_items SET status = 'canceled', result_text = '已取消', "
                                      "updated_at = ? WHERE status = 'canceled_waiting'"),
                       {stamp});
        // An item caught in sending may have gone out, so it is kept as completed with this text
        // instead of being deleted. A failed item carrying exactly the same text is kept too.
        const QString unknown = review_outcome_unknown_text();
        count += db.execute(QStringLiteral("UPDATE review_items SET status = 'completed', result_text = ?, "
                                           "updated_at = ? WHERE status = 'sending' OR "
                                           "(status = 'failed' AND result_text = ?)"),
                            {unknown, stamp, unknown});
        count += db.execute(
            QStringLiteral("DELETE FROM review_items WHERE status IN ('pending_review', 'scheduled', 'failed')"));
        return count;
    });
}

// The wording doubles as a marker that is compared with stored result_text. If it is changed,
// failed rows saved with the old wording are no longer recognised and get deleted at shutdown.
QString Storage::review_outcome_unknown_text() {
    return QStringLiteral("发送结果未知，可能已送达，请先在该账号的聊天中确认");
}
