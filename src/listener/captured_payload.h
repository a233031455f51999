#pragma once

#include "storage/records.h"
#include "telegram/tl/tl_object.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

// What the listener builds for each captured message: what storage keeps (CapturedMessage) plus the
// facts only the announcement carries. Any thread.
struct CapturedPayload {
    QString listener_session;
    QString chat_id;  // the chat's marked id in decimal
    qint64 message_id = 0;
    QString sender_id;  // the sender's marked id in decimal, or ""
    QString sender_name;
    QString sender_username;            // without "@"
    std::optional<bool> sender_is_bot;  // set only when the sender could be fetched; not stored
    QString text_content;
    QString message_time;                           // the message date in UTC, "yyyy-MM-dd HH:mm:ss"
    QString raw_json;                               // the message in its TL dictionary form
    QString review_customer_name;                   // not stored
    std::optional<QList<ReviewItem>> review_items;  // only in the announcement

    // The row storage keeps.
    CapturedMessage to_captured_message() const;
    // The map `message_captured` carries: every field above by name; `sender_is_bot` and
    // `review_items` (a list of review item maps) only when set.
    QVariantMap to_map() const;

    // The payload of `message` in the chat with marked id `chat_id`; `sender` is the sender's User
    // (or the posting chat), null when it could not be fetched.
    static CapturedPayload from_message(const TlObject &message, qint64 chat_id, const TlObject &sender,
                                        qint64 sender_id, const QString &listener_session);
};

// First and last name joined by one blank (empty parts left out), else the username, else "".
QString sender_display_name(const TlObject &sender);
