/*
 * Applies the account rules in state.rules: bans, freezes, spam limits, privacy and duplicated
 * keys. sim_account_refusal judges a whole request by its key, account and method and returns the
 * refusal as a value, while sim_check_write_to_user judges one recipient and ends the call through
 * rpc_fail. sim_note_key_reuse only records a key; the refusal comes when sim_account_refusal next
 * sees it. An account without a rules record is unrestricted.
 */
#include "telegram/sim/sim_restrictions.h"

#include "telegram/sim/sim_handler_util.h"

#include <QList>

namespace tg::sim {
namespace {

// Both sides need an account record and must list each other; one direction is not enough.
bool mutual_contacts(const SimState &state, qint64 a, qint64 b) {
    auto ia = state.accounts.find(a);
    auto ib = state.accounts.find(b);
    return ia != state.accounts.end() && ib != state.accounts.end() && ia->second.contacts.count(b) &&
           ib->second.contacts.count(a);
}

// Direction matters: this asks whether owner has other in their list, not the reverse.
bool one_way_contact(const SimState &state, qint64 owner, qint64 other) {
    auto it = state.accounts.find(owner);
    return it != state.accounts.end() && it->second.contacts.count(other);
}

// The other side wrote to the account first: the account's box holds an incoming message from them.
bool wrote_first(const SimState &state, qint64 account, qint64 other) {
    auto it = state.accounts.find(account);
    if (it == state.accounts.end())
        return false;
    const PeerKey peer = PeerKey::user(other);
    // The box is scanned on every call and the search stops at the first match. Service messages
    // do not count as writing, so they do not open a conversation.
    for (const auto &[id, m] : it->second.box.messages)
        if (m.peer == peer && !m.out && m.action.is_null())
            return true;
    return false;
}

// A frozen account may still talk to SpamBot: that is where it appeals.
bool writes_to_spambot(const SimState &state, const TlObject &request) {
    // The field is looked for before it is read, because many frozen methods, such as
    // account.updateProfile, have no peer. Those give false and stay refused.
    if (!request.constructor() || request.constructor()->index_of("peer") < 0)
        return false;
    const TlObject peer = request.get_object("peer");
    if (!peer.is("inputPeerUser"))
        return false;
    auto bot = state.rules.bots.find(peer.get_long("user_id"));
    return bot != state.rules.bots.end() && bot->second.role == SimBot::Role::SpamBot;
}

}  // namespace

// Null means that no rules are recorded. The pointer leads into the map and is valid only while
// that entry exists.
const SimAccountState *SimRules::state_of(qint64 account) const {
    auto it = accounts.find(account);
    return it == accounts.end() ? nullptr : &it->second;
}

bool SimRules::is_limited(qint64 account, qint64 now) const {
    const SimAccountState *s = state_of(account);
    if (!s)
        return false;
    switch (s->limit) {
        case AccountLimit::None:
            return false;
        case AccountLimit::Limited:
            return true;
        case AccountLimit::LimitedUntil:
            // The end moment is already free: with limited_until at 1000 the account is limited at
            // 999 and not at 1000.
            return now < s->limited_until;
    }
    return false;
}

bool sim_is_frozen_method(QByteArrayView method) {
    // Everything that writes, joins, changes the profile or marks things read; reading stays open so a
    // frozen account can still see what it has.
    static const QList<QByteArray> frozen = {
        "messages.sendMessage",
        "messages.sendMedia",
        "messages.sendMultiMedia",
        "messages.forwardMessages",
        "messages.editMessage",
        "messages.deleteMessages",
        "channels.deleteMessages",
        "messages.deleteHistory",
        "messages.readHistory",
        "channels.readHistory",
        "messages.updatePinnedMessage",
        "messages.setTyping",
        "channels.joinChannel",
        "messages.importChatInvite",
        "channels.leaveChannel",
        "messages.deleteChatUser",
        "account.updateProfile",
        "account.updateUsername",
        "photos.uploadProfilePhoto",
        "contacts.block",
        "contacts.unblock",
        "messages.getBotCallbackAnswer",
        "messages.uploadMedia",
    };
    // Names are matched exactly and one not listed counts as open, so a new writing method has to
    // be added above to be covered.
    return frozen.contains(method.toByteArray());
}

std::optional<SimRefusal> sim_account_refusal(const SimState &state, const QByteArray &auth_key,
                                              qint64 account, QByteArrayView method,
                                              const TlObject &request) {
    // The key is checked before anything else, so a duplicated one is refused for every method,
    // even when account is 0.
    if (state.rules.duplicated_keys.count(auth_key))
        return SimRefusal{406, QStringLiteral("AUTH_KEY_DUPLICATED")};
    if (method == QByteArrayView("auth.sendCode")) {
        // A banned number cannot even ask for a login code.
        const SimUser *user = state.find_phone(request.get_string("phone_number"));
        // The ban is looked up by the number in the request, since the caller may not be logged
        // in. An unknown number has no user and passes on to the checks below.
        const SimAccountState *s = user ? state.rules.state_of(user->id) : nullptr;
        if (s && s->banned)
            return SimRefusal{400, QStringLiteral("PHONE_NUMBER_BANNED")};
    }
    const SimAccountState *s = state.rules.state_of(account);
    // Account 0 has no rules to apply.
    if (account == 0 || !s)
        return std::nullopt;
    // The ban comes before the freeze, so an account with both gets 401 for reading methods too.
    if (s->banned)
        return SimRefusal{401, QStringLiteral("USER_DEACTIVATED_BAN")};
    // A frozen account is refused only for listed methods. The exception looks at the peer alone,
    // so sending to SpamBot and reading its history both pass.
    if (s->frozen && sim_is_frozen_method(method) && !writes_to_spambot(state, request))
        return SimRefusal{420, QStringLiteral("FROZEN_METHOD_INVALID")};
    return std::nullopt;
}

// Only accounts marked single_place are affected. The key is recorded, not the account, so the
// account's other keys keep working.
void sim_note_key_reuse(SimState &state, qint64 account, const QByteArray &auth_key) {
    const SimAccountState *s = state.rules.state_of(account);
    if (s && s->single_place)
        state.rules.duplicated_keys.insert(auth_key);
}

// The order of checks decides which error is reported when several apply: blocks first, then the
// spam limit, then privacy. Writing to oneself skips them all.
void sim_check_write_to_user(SimCall &call, qint64 target) {
    const SimState &state = call.state;
    const qint64 me = call.account;
    if (target == me)
        return;
    if (auto acc = state.accounts.find(me); acc != state.accounts.end() && acc->second.blocked.count(target))
        rpc_fail(400, "YOU_BLOCKED_USER");
    // Both block checks come before the bot exemption, so a block between an account and a bot
    // still stops the message.
    if (auto other = state.accounts.find(target);
        other != state.accounts.end() && other->second.blocked.count(me))
        rpc_fail(400, "USER_IS_BLOCKED");
    const SimUser *user = state.find_user(target);
    // Bots and unknown ids are exempt from the spam limit and privacy checks.
    if (!user || user->bot)
        return;
    // A limited account can still write to mutual contacts and to people who wrote to it first.
    // Having the target in its own list alone does not help.
    const bool known = mutual_contacts(state, me, target) || wrote_first(state, me, target);
    if (!known && state.rules.is_limited(me, state.now))
        rpc_fail(400, "PEER_FLOOD");
    // Here the target's list decides: if user 1 writes to user 2, then 2 must have 1 as a contact,
    // whatever 1's list says. An earlier message from the target also opens the way, so replies
    // are not refused.
    auto privacy = state.rules.privacy.find(target);
    if (privacy != state.rules.privacy.end() && privacy->second.messages_from_contacts_only &&
        !one_way_contact(state, target, me) && !wrote_first(state, me, target))
        rpc_fail(403, "USER_PRIVACY_RESTRICTED");
}

}  // namespace tg::sim
