/*
 * Flattens one message and its sender into plain strings and numbers, then hands the result out as
 * a storage row or as a map for the announcement. from_message fills what the two objects hold and
 * leaves review_customer_name and review_items for its caller to set before to_map is used. Fields
 * shared by the two outputs are copied one by one, so a new field has to be added in both places.
 */
#include "listener/captured_payload.h"

#include "telegram/client/tl_peers.h"
#include "telegram/tl/tl_dict.h"

#include <QDateTime>
#include <QTimeZone>
#include <QVariantList>

namespace {
QString key(const char *name) {
    return QString::fromLatin1(name);
}
}  // namespace

QString sender_display_name(const TlObject &sender) {
    if (sender.is_null())
        return {};
    QStringList parts;
    if (sender.has("first_name") && !sender.get_string("first_name").isEmpty())
        parts.append(sender.get_string("first_name"));
    if (sender.has("last_name") && !sender.get_string("last_name").isEmpty())
        parts.append(sender.get_string("last_name"));
    if (!parts.isEmpty())
        return parts.join(QLatin1Char(' '));
    // Also the way out for a posting chat, which has no first or last name.
    if (sender.has("username"))
        return sender.get_string("username");
    return {};
}

CapturedMessage CapturedPayload::to_captured_message() const {
    CapturedMessage row;
    row.listener_session = listener_session;
    row.chat_id = chat_id;
    row.message_id = message_id;
    row.sender_id = sender_id;
    row.sender_name = sender_name;
    row.sender_username = sender_username;
    row.text_content = text_content;
    row.message_time = message_time;
    row.raw_json = raw_json;
    return row;
}

QVariantMap CapturedPayload::to_map() const {
    QVariantMap map{{key("listener_session"), listener_session},
                    {key("chat_id"), chat_id},
                    {key("message_id"), message_id},
                    {key("sender_id"), sender_id},
                    {key("sender_name"), sender_name},
                    {key("sender_username"), sender_username},
                    {key("text_content"), text_content},
                    {key("message_time"), message_time},
                    {key("raw_json"), raw_json},
                    {key("review_customer_name"), review_customer_name}};
    // A missing key means the sender is unknown, which differs from false. Likewise, review_items
    // set to an empty list still enters the map as an empty list.
    if (sender_is_bot)
        map.insert(key("sender_is_bot"), *sender_is_bot);
    if (review_items) {
        QVariantList items;
        for (const ReviewItem &item : *review_items)
            items.append(item.to_map());
        map.insert(key("review_items"), items);
    }
    return map;
}

CapturedPayload CapturedPayload::from_message(const TlObject &message, qint64 chat_id, const TlObject &sender,
                                              qint64 sender_id, const QString &listener_session) {
    CapturedPayload payload;
    payload.listener_session = listener_session;
    payload.chat_id = QString::number(chat_id);
    payload.message_id = message.get_long("id");
    // Zero stands for no known sender and becomes an empty string rather than "0".
    payload.sender_id = sender_id != 0 ? QString::number(sender_id) : QString();
    if (!sender.is_null()) {
        payload.sender_name = sender_display_name(sender);
        payload.sender_username = sender.has("username") ? sender.get_string("username") : QString();
        if (payload.sender_username.startsWith(QLatin1Char('@')))
            payload.sender_username.remove(0, 1);
        // A fetched sender without the flag counts as false; with a null sender the field stays
        // unset.
        payload.sender_is_bot = sender.has("bot") && sender.get_bool("bot");
    }
    payload.text_content = message.has("message") ? message.get_string("message") : QString();
    // The date is in Unix seconds, so 86400 gives "1970-01-02 00:00:00". UTC keeps the text the
    // same whatever the machine's time zone is.
    payload.message_time = QDateTime::fromSecsSinceEpoch(message.get_long("date"), QTimeZone::utc())
                               .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    payload.raw_json = tl_dict_json(message);
    return payload;
}
