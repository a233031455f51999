#pragma once

#include "telegram/sim/sim_files.h"
#include "telegram/sim/sim_model.h"
#include "telegram/sim/sim_restrictions.h"
#include "telegram/tl/tl_object.h"
#include "telegram/tl/tl_value.h"

#include <QByteArray>

#include <deque>
#include <map>
#include <stdexcept>
#include <vector>

namespace tg::sim {

// A Telegram error as the simulated server answers it (rpc_error code and name).
struct SimRpcError : std::runtime_error {
    SimRpcError(int code_value, const QString &name_value)
        : std::runtime_error(name_value.toStdString()), code(code_value), name(name_value) {}
    int code;
    QString name;
};

// One update for one account, before it is wrapped with the users and chats the account needs.
struct SimPush {
    qint64 account = 0;
    TlObject update;
    std::vector<PeerKey> mentions;  // peers the update refers to
};

// What a message is made of when it is posted.
struct SimContent {
    QString text;
    TlVector entities;
    TlValue reply_markup;
    TlValue media;
    TlValue action;
    int reply_to_msg_id = 0;  // in the sender's numbering
    bool silent = false;
    qint64 grouped_id = 0;  // messages of one album share it
};

// Where a posted message landed, per box: (owner, id). For a channel one entry with owner 0.
struct SimPosted {
    qint64 uid = 0;
    std::vector<std::pair<qint64, int>> copies;
    int id_for(qint64 owner) const;
};

// A bot's answer that reaches the chat only when the world's time comes to `due_ms`.
struct SimDelayedPost {
    qint64 due_ms = 0;
    qint64 sender = 0;
    PeerKey target;
    SimContent content;
};

// The world's data and the operations that change it, as Telegram's server performs them. Not
// synchronised: SimWorld serialises every call under its lock. Operations queue the updates they
// cause in `pushes`; SimWorld delivers them.
class SimState {
public:
    explicit SimState(QByteArray secret);

    // --- records ---------------------------------------------------------------------------------
    std::map<qint64, SimUser> users;
    std::map<qint64, SimChat> chats;
    std::map<qint64, SimChannel> channels;
    std::map<qint64, SimAccount> accounts;
    std::vector<SimPush> pushes;
    // The latest updates with a place in a sequence that an account was sent, per box, in order:
    // what updates.getDifference and updates.getChannelDifference replay. Each box keeps its last
    // `update_log_limit`; a caller behind the oldest kept is told its difference is too long, as
    // Telegram tells a client that was away too long, and reads the chats anew.
    struct LoggedUpdate {
        int pts = 0;
        TlObject update;
        std::vector<PeerKey> mentions;
    };
    struct LoggedBox {
        std::deque<LoggedUpdate> updates;
        int dropped_pts = 0;  // the highest pts no longer kept (0: none dropped)
    };
    // The whole world keeps its latest `update_log_total_limit` at most, the oldest going first.
    static constexpr int kUpdateLogPerBox = 100;
    static constexpr int kUpdateLogTotal = 1000;
    int update_log_limit = kUpdateLogPerBox;
    int update_log_total_limit = kUpdateLogTotal;
    // account → box (0: the account's common box; else the channel id) → its latest updates
    std::map<qint64, std::map<qint64, LoggedBox>> update_log;
    struct LoggedPlace {
        qint64 account = 0;
        qint64 box = 0;
        int pts = 0;
    };
    std::deque<LoggedPlace> update_log_order;  // every kept update's place, oldest first
    int difference_slice = 0;    // getDifference gives at most this many updates at once (0: all)
    int channel_too_long = 0;    // getChannelDifference gives up past this many updates (0: never)
    // Notes the pushes about to go out in the log.
    void log_pushes();
    static void drop_oldest(LoggedBox &logged);
    SimFiles files;     // photos, documents, uploads and file references
    SimRules rules;     // account states, privacy, invite links, bots
    // Where every update sequence (an account's common box, a channel's) starts. A world built
    // afresh on each start of the program gives it a value that grows with the wall clock, so the
    // sequences of a new run pass those a signed-in session remembers from the last one.
    int pts_base = 0;
    qint64 now = 0;     // Unix seconds, set by SimWorld before each call
    qint64 now_ms = 0;  // the same in milliseconds
    std::vector<SimDelayedPost> delayed_posts;

    SimUser &user(qint64 id);  // throws SimRpcError USER_ID_INVALID
    const SimUser *find_user(qint64 id) const;
    const SimUser *find_username(const QString &username) const;  // users and channels share names
    const SimChannel *find_channel_username(const QString &username) const;
    const SimUser *find_phone(const QString &phone) const;
    SimAccount &account(qint64 user_id);  // created on first use
    bool exists(const PeerKey &peer) const;
    bool is_member(qint64 user_id, const PeerKey &peer) const;

    // The access hash `viewer` must present for `peer`: stable for one world secret, different per
    // viewer, so a hash is only known by having been shown the peer.
    qint64 access_hash(qint64 viewer, const PeerKey &peer) const;
    QByteArray session_key(qint64 user_id) const;  // the stable auth key of a sandbox account

    // --- messages --------------------------------------------------------------------------------
    // `target` as the sender sees it. Creates dialogs, numbers the copies, queues the updates.
    SimPosted post(qint64 sender, const PeerKey &target, const SimContent &content, qint64 date = 0);
    // The box that holds `viewer`'s messages with `peer`.
    SimBox &box_of(qint64 viewer, const PeerKey &peer);
    const SimBox *find_box(qint64 viewer, const PeerKey &peer) const;
    // Message ids of the chat in the viewer's numbering, newest first.
    std::vector<int> history_ids(qint64 viewer, const PeerKey &peer) const;
    const SimMessage *message(qint64 viewer, const PeerKey &peer, int id) const;
    // A message of the viewer's own box, whatever chat it belongs to.
    const SimMessage *box_message(qint64 viewer, int id) const;

    // Marks incoming messages up to `max_id` (0: all) read; returns the new read position.
    int read_history(qint64 reader, const PeerKey &peer, int max_id);
    int unread_count(qint64 viewer, const PeerKey &peer) const;
    int top_message(qint64 viewer, const PeerKey &peer) const;

    void edit(qint64 editor, const PeerKey &peer, int id, const QString &text, const TlVector &entities);
    // Deletes messages of `owner`'s box (revoke: every copy); answers the affected count.
    int delete_box_messages(qint64 owner, const std::vector<int> &ids, bool revoke);
    int delete_channel_messages(qint64 actor, qint64 channel_id, const std::vector<int> &ids);
    // Clears the chat in `owner`'s box and, unless just_clear, removes the dialog.
    int delete_history(qint64 owner, const PeerKey &peer, bool revoke, bool just_clear);
    void pin(qint64 actor, const PeerKey &peer, int id, bool unpin, bool one_side);
    void typing(qint64 actor, const PeerKey &peer, const TlObject &action);

    // Dialogs of an account in Telegram's order: pinned first, then by last activity.
    std::vector<PeerKey> dialog_order(qint64 viewer) const;
    int account_pts(qint64 viewer) const;

private:
    SimMessage &_store(SimBox &box, qint64 owner, const PeerKey &peer, qint64 from, bool out,
                       const SimContent &content, qint64 date, qint64 uid);
    void _push_message(qint64 owner, const SimMessage &message, bool channel, const char *kind);
    void _update_outbox_after_read(qint64 reader, const PeerKey &peer, int max_id);
    qint64 _activity_date(qint64 viewer, const PeerKey &peer) const;

    QByteArray _secret;
    qint64 _next_uid = 1;
    std::map<qint64, std::vector<std::pair<qint64, int>>> _copies;  // uid → (owner, id)
};

}  // namespace tg::sim
