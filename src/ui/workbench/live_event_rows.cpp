#include "ui/workbench/live_event_rows.h"

#include "accounts/media_rules.h"
#include "accounts/peer_reference.h"
#include "core/telegram_links.h"
#include "telegram/client/media_info.h"
#include "telegram/client/tl_peers.h"

#include <QDateTime>
#include <QStringList>
#include <QTimeZone>

namespace {

QString field_text(const TlObject &object, QByteArrayView field) {
    return !object.is_null() && object.has(field) ? object.get_string(field).trimmed() : QString();
}

QString joined_name(const TlObject &entity) {
    QStringList parts;
    for (const char *field : {"first_name", "last_name"}) {
        const QString part = field_text(entity, field);
        if (!part.isEmpty())
            parts.append(part);
    }
    return parts.join(QLatin1Char(' '));
}

// Title of a chat: its title, else the person's names, else the username.
QString chat_title(const TlObject &chat) {
    QString title = field_text(chat, "title");
    if (title.isEmpty())
        title = joined_name(chat);
    if (title.isEmpty())
        title = field_text(chat, "username");
    return title;
}

QString bare_username(const TlObject &chat) {
    QString name = field_text(chat, "username");
    while (name.startsWith(QLatin1Char('@')))
        name.remove(0, 1);
    return name;
}

}  // namespace

QString live_media_kind(const TlObject &message) {
    const tg::MediaInfo info = tg::media_info(message);
    switch (info.kind) {
    case tg::MediaKind::Photo:
        return QStringLiteral("image");
    case tg::MediaKind::Sticker:
        return QStringLiteral("sticker");
    case tg::MediaKind::Gif:
        return QStringLiteral("gif");
    case tg::MediaKind::Video:
        return QStringLiteral("video");
    case tg::MediaKind::Audio:
        return QStringLiteral("audio");
    case tg::MediaKind::File:
        return info.mime_type.startsWith(QLatin1String("audio/")) ? QStringLiteral("audio") : QStringLiteral("file");
    case tg::MediaKind::Dice:
        return QStringLiteral("dice");
    default:
        return {};
    }
}

QString _message_preview_text(const QString &text, const QString &media_kind) {
    QString line = text;
    line.replace(QLatin1String("\r\n"), QLatin1String(" "));
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    line.replace(QLatin1Char('\r'), QLatin1Char(' '));
    line = line.trimmed();
    const QList<uint> points = line.toUcs4();
    if (points.size() > 60)
        line = QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), 60);
    if (!line.isEmpty())
        return line;
    if (media_kind.isEmpty())
        return {};
    if (media_kind == QLatin1String("dice"))
        return QStringLiteral("[动态表情]");
    if (media_kind == QLatin1String("gif"))
        return QStringLiteral("[GIF]");
    if (media_kind == QLatin1String("sticker"))
        return QStringLiteral("[贴纸]");
    if (media_kind == QLatin1String("image"))
        return QStringLiteral("[图片]");
    if (media_kind == QLatin1String("video"))
        return QStringLiteral("[视频]");
    return QStringLiteral("[媒体消息]");
}

LiveMessage live_message_from_event(const tg::TelegramEvent &event, qint64 self_id) {
    LiveMessage live;
    const TlObject &message = event.message;
    if (message.is_null())
        return live;
    const TlObject &chat = event.chat;
    PeerKindId kind_id = chat.is_null() ? PeerKindId{} : _peer_kind_and_id(chat);
    if (kind_id.id <= 0) {
        // Without the chat only its number is known: the row is keyed and titled by it.
        kind_id = _peer_kind_and_id(event.peer.is_null() ? message.get_object("peer_id") : event.peer);
        kind_id.kind.clear();
        if (kind_id.id <= 0 && event.chat_id != 0)
            kind_id.id = event.chat_id < 0 ? -event.chat_id : event.chat_id;
    }
    if (kind_id.id <= 0)
        return live;
    live.valid = true;
    live.peer_id = kind_id.id;
    const bool chat_known = !chat.is_null() && !kind_id.kind.isEmpty();
    live.peer_key = chat_known ? QStringLiteral("%1:%2").arg(kind_id.kind).arg(kind_id.id)
                               : QStringLiteral("Peer:%1").arg(kind_id.id);
    const bool is_user = chat_known && chat.is("user");
    live.is_bot = is_user && chat.get_bool("bot");
    live.is_private = is_user && !live.is_bot && !chat.get_bool("self") && kind_id.id != self_id;
    live.title = chat_known ? chat_title(chat) : QString();
    if (live.title.isEmpty())
        live.title = QString::number(kind_id.id);
    live.username = chat_known ? bare_username(chat) : QString();
    if (chat_known && !is_user && !live.username.isEmpty())
        live.public_link = public_link_prefix() + live.username;

    const QString media_kind = live_media_kind(message);
    const QString text = _message_text(message);
    live.preview = _message_preview_text(text, media_kind);
    live.message_time = message.has("date") ? qint64(message.get_int("date")) : 0;

    MessageRow &row = live.row;
    row.id = message.get_int("id");
    row.out = event.out || message.get_bool("out");
    row.text = text;
    if (live.message_time > 0)
        row.date = QDateTime::fromSecsSinceEpoch(live.message_time, QTimeZone::utc());
    const qint64 sender = event.sender_id != 0 ? event.sender_id : tg::message_sender_id(message);
    if (sender != 0)
        row.sender_id = sender;
    if (row.out) {
        row.sender_name = QStringLiteral("我");
    } else {
        row.sender_name = live.title;
        QString name = joined_name(event.sender);
        if (name.isEmpty())
            name = field_text(event.sender, "username");
        if (name.isEmpty())
            name = field_text(event.sender, "title");
        if (!name.isEmpty())
            row.sender_name = name;
    }
    const tg::MediaInfo info = tg::media_info(message);
    row.media = info.has_media;
    row.media_kind = media_kind;
    row.file_name = info.file_name;
    const TlObject reply = message.has("reply_to") ? message.get_object("reply_to") : TlObject();
    row.reply_to_msg_id = !reply.is_null() && reply.has("reply_to_msg_id") ? reply.get_int("reply_to_msg_id") : 0;
    row.buttons = _extract_message_buttons(message);
    row.entities = _extract_message_entities(message);
    row.custom_emoji_count = _custom_emoji_count(row.entities);
    return live;
}

LiveReadReceipt live_read_receipt_from_event(const tg::TelegramEvent &event) {
    LiveReadReceipt receipt;
    if (!event.outbox || event.max_id <= 0)
        return receipt;
    PeerKindId kind_id = event.peer.is_null() ? PeerKindId{} : _peer_kind_and_id(event.peer);
    qint64 id = event.chat_id > 0 ? event.chat_id : kind_id.id;
    if (id <= 0)
        return receipt;
    receipt.valid = true;
    receipt.peer_id = id;
    receipt.max_id = event.max_id;
    receipt.peer_key = kind_id.kind.isEmpty() ? QStringLiteral("Peer:%1").arg(id)
                                              : QStringLiteral("%1:%2").arg(kind_id.kind).arg(id);
    return receipt;
}
