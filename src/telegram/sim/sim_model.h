#pragma once

#include "telegram/srp.h"
#include "telegram/tl/tl_value.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <set>

// The simulated world's records: plain data, owned by SimWorld and only touched under its lock.
namespace tg::sim {

enum class PeerType { User, Chat, Channel };

// A peer as the world addresses it: kind and bare id.
struct PeerKey {
    PeerType type = PeerType::User;
    qint64 id = 0;

    friend bool operator<(const PeerKey &a, const PeerKey &b) {
        return a.type != b.type ? a.type < b.type : a.id < b.id;
    }
    friend bool operator==(const PeerKey &a, const PeerKey &b) { return a.type == b.type && a.id == b.id; }
    static PeerKey user(qint64 id) { return {PeerType::User, id}; }
    static PeerKey chat(qint64 id) { return {PeerType::Chat, id}; }
    static PeerKey channel(qint64 id) { return {PeerType::Channel, id}; }
};

enum class StatusKind { Empty, Online, Recently, LastWeek, LastMonth, Offline };

struct SimStatus {
    StatusKind kind = StatusKind::Recently;
    qint64 was_online = 0;  // Unix seconds, for Offline (and the expiry of Online)
};

struct SimUser {
    qint64 id = 0;
    QString phone;  // digits, no "+"
    QString first_name;
    QString last_name;
    QString username;  // without "@"
    QString about;
    bool bot = false;
    bool deactivated = false;
    qint64 photo_id = 0;  // 0: no profile photo
    SimStatus status;
    // Two-step password: empty means none. The world keeps only the verifier once built.
    QString password_hint;
    bool has_password = false;
    srp::Algo password_algo;
    QByteArray password_verifier;
};

struct SimChat {
    qint64 id = 0;
    QString title;
    qint64 creator = 0;
    QList<qint64> members;
    qint64 date = 0;
    qint64 photo_id = 0;
};

// One stored message, in the numbering of the box or channel that holds it.
struct SimMessage {
    int id = 0;
    qint64 uid = 0;      // the same sent message across every box it reached
    PeerKey peer;        // the chat as the box's owner sees it
    qint64 from_id = 0;  // sending user; 0 for a channel post
    bool out = false;
    qint64 date = 0;
    QString text;
    TlVector entities;
    TlValue reply_markup;  // null when none
    TlValue media;         // null when none
    TlValue action;        // a service message's action; null for ordinary messages
    int reply_to_msg_id = 0;
    qint64 edit_date = 0;
    bool pinned = false;
    bool silent = false;
    qint64 grouped_id = 0;  // the album it belongs to; 0 when none
};

// A numbered message store: each account's own box (private chats and basic groups) or one channel.
struct SimBox {
    std::map<int, SimMessage> messages;
    int next_id = 1;
    int pts = 1;
};

struct SimChannel {
    qint64 id = 0;
    QString title;
    QString username;
    QString about;
    bool megagroup = false;
    bool gigagroup = false;
    qint64 creator = 0;
    QList<qint64> members;
    qint64 date = 0;
    qint64 photo_id = 0;
    SimBox box;
    std::map<qint64, int> read_inbox;  // member → highest message id read
};

// One account's view of a chat.
struct SimDialog {
    int read_inbox_max_id = 0;
    int read_outbox_max_id = 0;
    bool pinned = false;
    int mute_until = 0;
    bool silent = false;
    qint64 order_date = 0;  // when the dialog was created without messages
};

// What an account owns beyond its user: its box, dialogs and pending login.
struct SimAccount {
    qint64 user_id = 0;
    SimBox box;
    std::map<PeerKey, SimDialog> dialogs;
    std::set<qint64> blocked;
    std::set<qint64> contacts;
};

}  // namespace tg::sim
