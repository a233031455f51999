#pragma once

#include "telegram/sim/sim_model.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <map>
#include <optional>
#include <set>

// What Telegram refuses an account, and the bots of the simulated world: plain records owned by
// SimState (SimState::rules) plus the checks the handlers run. Not synchronised (the world's lock).
namespace tg::sim {

class SimState;
struct SimCall;

// The spam limitation: an account that may only write to its mutual contacts and to people who wrote
// to it first.
enum class AccountLimit { None, Limited, LimitedUntil };

struct SimAccountState {
    AccountLimit limit = AccountLimit::None;
    qint64 limited_until = 0;  // Unix seconds, for LimitedUntil; the limit ends by itself then
    bool frozen = false;       // FROZEN_METHOD_INVALID on the methods Telegram freezes
    bool banned = false;       // USER_DEACTIVATED_BAN on every request
    // Telegram notices a key used from two places at once and kills it: a second live connection
    // with this account's key makes every later request answer AUTH_KEY_DUPLICATED.
    bool single_place = false;
    // The interface language SpamBot answers in: "en", "zh", "ru" or "es".
    QString language = QStringLiteral("en");
};

struct SimPrivacy {
    // Strangers writing to this user get USER_PRIVACY_RESTRICTED.
    bool messages_from_contacts_only = false;
};

// An invite link's hash ("https://t.me/+HASH").
struct SimInvite {
    QString hash;
    PeerKey peer;
    bool request_needed = false;  // joining only sends a join request (INVITE_REQUEST_SENT)
    bool revoked = false;
    qint64 expire_date = 0;  // 0: never
};

struct SimCallbackAnswer {
    QString message;
    QString url;
    bool alert = false;
};

struct SimBot {
    enum class Role { Plain, SpamBot, Source };
    Role role = Role::Plain;
    // Exact callback data → answer; other data gets default_answer (a source bot also opens a private
    // chat about the user its data names).
    std::map<QByteArray, SimCallbackAnswer> answers;
    SimCallbackAnswer default_answer;
    // A plain bot answers any text it is sent with this (empty: silence).
    QString reply_text;
    // SpamBot as it sometimes is: reading and never answering, or answering only after a while.
    bool silent = false;
    qint64 reply_delay_ms = 0;
};

struct SimRules {
    std::map<qint64, SimAccountState> accounts;
    std::map<qint64, SimPrivacy> privacy;
    std::map<QString, SimInvite> invites;  // by hash
    std::map<qint64, SimBot> bots;         // by the bot's user id
    std::set<QByteArray> duplicated_keys;
    std::map<PeerKey, std::set<qint64>> join_requests;  // chat → users waiting for approval

    const SimAccountState *state_of(qint64 account) const;
    // Limited to mutual contacts right now (a limit with an end that has passed is over).
    bool is_limited(qint64 account, qint64 now) const;
};

// The refusal a request meets before its handler runs: a duplicated key, a banned account, a frozen
// method. Nothing when the request may go on.
struct SimRefusal {
    int code = 400;
    QString name;
};
std::optional<SimRefusal> sim_account_refusal(const SimState &state, const QByteArray &auth_key,
                                              qint64 account, QByteArrayView method, const TlObject &request);
// A connection opens with a key another live connection already uses.
void sim_note_key_reuse(SimState &state, qint64 account, const QByteArray &auth_key);
// Writing to a user: blocks both ways, the target's privacy, the spam limitation (PEER_FLOOD).
void sim_check_write_to_user(SimCall &call, qint64 target);
// Whether the methods Telegram freezes include `method`.
bool sim_is_frozen_method(QByteArrayView method);

}  // namespace tg::sim
