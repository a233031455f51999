#pragma once

#include "telegram/tl/tl_object.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace tg {

enum class EventKind { NewMessage, MessageEdited, MessageRead, UserUpdate };

// One update as handlers see it. Entities are those the client knew when the update arrived (the
// update's own users and chats included); null when unknown.
struct TelegramEvent {
    EventKind kind = EventKind::NewMessage;
    TlObject update;  // the raw update

    // NewMessage / MessageEdited
    TlObject message;
    bool out = false;  // sent by this account

    // the chat: every kind but UserUpdate
    TlObject peer;       // Peer object of the chat
    qint64 chat_id = 0;  // marked id of the chat
    TlObject chat;       // User / Chat / Channel
    TlObject sender;     // User (or the channel for posts)
    qint64 sender_id = 0;

    // MessageRead
    bool outbox = false;  // the other side read this account's messages
    int max_id = 0;

    // UserUpdate
    qint64 user_id = 0;
    bool typing = false;
    TlObject action;  // SendMessageAction when typing
    TlObject status;  // UserStatus when the update carries one
};

// A handler runs as its own task on the client's thread. An exception inside it ends that run
// only; the client keeps delivering.
using EventHandler = std::function<QCoro::Task<void>(TelegramEvent)>;
// A plain callback, for handlers that need not wait.
using EventCallback = std::function<void(const TelegramEvent &)>;

struct EventFilter {
    // NewMessage / MessageEdited: true = only messages from others, false = only own; empty = all.
    std::optional<bool> incoming;
};

}  // namespace tg
