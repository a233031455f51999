#pragma once

#include "accounts/message_row.h"

#include <QList>
#include <QString>

#include <functional>

class QLabel;

// Message texts as rich text: web addresses, "tg://" links, public links and "@" names become
// anchors, and so do the link entities of a message. Any thread, except configure_chat_text_label
// (GUI thread).

// Telegram's public link host and its long alternative.
inline constexpr const char *PUBLIC_LINK_HOST = "t.me";
inline constexpr const char *PUBLIC_LINK_HOST_LONG = "telegram.me";

// What a link points at: web and "tg://" addresses as they are, the public host completed with
// "https://", an "@" name as its public link; anything else unchanged.
QString _link_href(const QString &raw);
// The target of a link entity over `label`; empty when the entity links nowhere.
QString _entity_link_href(const MessageEntity &entity, const QString &label);
// Escaped text with its recognised links as anchors; newlines become "<br>".
QString _linkify_plain_chat_text(const QString &text);
// As the plain form, with the message's link entities as anchors. Entity ranges are code points of
// the text (`start`/`end`); an entity without them uses its UTF-16 `offset`/`length`.
QString linkify_chat_text(const QString &text, const QList<MessageEntity> &entities = {});

// Makes `label` a word-wrapping, selectable rich-text label of `text` whose link clicks go to
// `on_link` (the label never opens a link itself). Its colour comes from its object name in the
// application style sheet.
void configure_chat_text_label(QLabel *label, const QString &text, std::function<void(const QString &)> on_link,
                               const QList<MessageEntity> &entities = {});
