/*
 * Puts account limits, contacts, bots, invites, standing faults and ready-made posts from a JSON
 * description into a SimWorld that already holds its users, chats and channels. Small helpers each
 * turn one JSON object or string into a typed value, and apply_world_rules looks ids up in the
 * world and stores the results. Users and invites go through one mutate call, then each fault is
 * injected, and last each source post is made in a mutate call of its own. A bad entry ends the
 * run with an AppError thrown by fail; entries applied before it are not undone by this code.
 */
#include "telegram/sim/sim_world_rules.h"

#include "core/app_error.h"
#include "telegram/sim/sim_bots.h"

#include <QJsonArray>

namespace tg::sim {
namespace {

// Being noreturn lets target_of and button_of end in a call to it without a return value.
[[noreturn]] void fail(const QString &origin, const QString &what) {
    throw AppError(QStringLiteral("%1: %2").arg(origin, what));
}

// An id may be a JSON number or a string. A JSON double is exact only up to 2^53, so a larger id
// has to be a string. A missing value or text that is not a number gives 0, which the fault rules
// below read as "no account named".
qint64 id_of(const QJsonValue &v) {
    return v.isString() ? v.toString().toLongLong() : qint64(v.toDouble());
}

// Splits at the first colon: " Channel: 42" gives kind "channel" and id 42. Everything after that
// colon must be one number, so "chat:4:2" parses as 0 and is refused, as are zero and negative
// ids. This checks the form alone; callers check that the peer exists.
PeerKey target_of(const QString &origin, const QString &text) {
    const QString kind = text.section(QLatin1Char(':'), 0, 0).trimmed().toLower();
    const qint64 id = text.section(QLatin1Char(':'), 1).trimmed().toLongLong();
    if (id > 0 && kind == QLatin1String("chat"))
        return PeerKey::chat(id);
    if (id > 0 && kind == QLatin1String("channel"))
        return PeerKey::channel(id);
    if (id > 0 && kind == QLatin1String("user"))
        return PeerKey::user(id);
    fail(origin, QStringLiteral("bad target \"%1\"").arg(text));
}

// Missing keys leave an unlimited, unfrozen account with language "en". A "limit" text other than
// the two below also leaves the limit at its default.
SimAccountState account_state(const QJsonObject &a, qint64 now) {
    SimAccountState s;
    const QString limit = a.value(QStringLiteral("limit")).toString();
    if (limit == QLatin1String("limited")) {
        s.limit = AccountLimit::Limited;
    } else if (limit == QLatin1String("limited_until")) {
        s.limit = AccountLimit::LimitedUntil;
        // Whole hours from the world's start, so the release time reads cleanly.
        s.limited_until = (now / 3600 + a.value(QStringLiteral("limited_until_hours")).toInt(72)) * 3600;
    }
    s.frozen = a.value(QStringLiteral("frozen")).toBool();
    s.banned = a.value(QStringLiteral("banned")).toBool();
    s.single_place = a.value(QStringLiteral("single_place")).toBool();
    s.language = a.value(QStringLiteral("language")).toString(QStringLiteral("en"));
    return s;
}

// A missing role means "plain", which keeps the default role of SimBot; any other unknown role is
// an error, so a misspelt one does not pass as plain.
SimBot bot_of(const QString &origin, const QJsonObject &u) {
    SimBot bot;
    const QString role = u.value(QStringLiteral("bot_role")).toString(QStringLiteral("plain"));
    if (role == QLatin1String("spambot"))
        bot.role = SimBot::Role::SpamBot;
    else if (role == QLatin1String("source"))
        bot.role = SimBot::Role::Source;
    else if (role != QLatin1String("plain"))
        fail(origin, QStringLiteral("unknown bot role \"%1\"").arg(role));
    bot.reply_text = u.value(QStringLiteral("reply_text")).toString();
    bot.silent = u.value(QStringLiteral("silent")).toBool();
    bot.reply_delay_ms = u.value(QStringLiteral("reply_delay_ms")).toInteger();
    if (bot.reply_delay_ms < 0)
        fail(origin, QStringLiteral("negative reply_delay_ms"));
    // An entry with "data" answers that exact callback, keyed by its UTF-8 bytes; one without it
    // becomes the answer for the rest. When two entries share a key, or both lack "data", the
    // later one wins.
    for (const QJsonValue &v : u.value(QStringLiteral("callback_answers")).toArray()) {
        const QJsonObject a = v.toObject();
        SimCallbackAnswer answer{a.value(QStringLiteral("message")).toString(),
                                 a.value(QStringLiteral("url")).toString(),
                                 a.value(QStringLiteral("alert")).toBool()};
        if (a.contains(QStringLiteral("data")))
            bot.answers[a.value(QStringLiteral("data")).toString().toUtf8()] = answer;
        else
            bot.default_answer = answer;
    }
    return bot;
}

// An absent "button" arrives here as an empty string, so leaving it out of a post selects the
// username link.
SourceButton button_of(const QString &origin, const QString &name) {
    if (name.isEmpty() || name == QLatin1String("username_url"))
        return SourceButton::UsernameUrl;
    if (name == QLatin1String("user_id_url"))
        return SourceButton::UserIdUrl;
    if (name == QLatin1String("callback"))
        return SourceButton::Callback;
    if (name == QLatin1String("user_profile"))
        return SourceButton::UserProfile;
    fail(origin, QStringLiteral("unknown source button \"%1\"").arg(name));
}

}  // namespace

void apply_world_rules(SimWorld &world, const QJsonObject &root, const QString &origin) {
    world.mutate([&](SimState &s) {
        // Rules attach only to users the world already has, so the users must be loaded before
        // this runs.
        for (const QJsonValue &v : root.value(QStringLiteral("users")).toArray()) {
            const QJsonObject u = v.toObject();
            const qint64 id = id_of(u.value(QStringLiteral("id")));
            if (!s.find_user(id))
                fail(origin, QStringLiteral("rules for an unknown user %1").arg(id));
            // The entry replaces the account's whole state, so keys left out fall back to the
            // defaults in account_state. The release time of a limit counts from the world's own
            // clock value, s.now.
            if (u.contains(QStringLiteral("account"))) {
                const QJsonObject account = u.value(QStringLiteral("account")).toObject();
                s.rules.accounts[id] = account_state(account, s.now);
                // The key was already used from two places: Telegram refuses it from the start.
                if (account.value(QStringLiteral("duplicated")).toBool())
                    s.rules.duplicated_keys.insert(s.session_key(id));
            }
            if (u.value(QStringLiteral("privacy")).toObject().value(QStringLiteral("messages")).toString() ==
                QLatin1String("contacts"))
                s.rules.privacy[id].messages_from_contacts_only = true;
            // A contact is stored on both sides, so listing it under one of the two users is
            // enough; listing it under both changes nothing, since these are set inserts.
            for (const QJsonValue &c : u.value(QStringLiteral("contacts")).toArray()) {
                const qint64 other = id_of(c);
                if (!s.find_user(other))
                    fail(origin, QStringLiteral("user %1 has an unknown contact %2").arg(id).arg(other));
                s.account(id).contacts.insert(other);
                s.account(other).contacts.insert(id);
            }
            // Blocking is one-way, unlike contacts: the other user's account is not touched.
            for (const QJsonValue &b : u.value(QStringLiteral("blocked")).toArray())
                s.account(id).blocked.insert(id_of(b));
            // A user that is not a bot gets no bot rules, whatever other keys it has. A bot with
            // none of these three keys gets no entry either.
            if (u.value(QStringLiteral("bot")).toBool() &&
                (u.contains(QStringLiteral("bot_role")) || u.contains(QStringLiteral("reply_text")) ||
                 u.contains(QStringLiteral("callback_answers"))))
                s.rules.bots[id] = bot_of(origin, u);
        }
        for (const QJsonValue &v : root.value(QStringLiteral("invites")).toArray()) {
            const QJsonObject i = v.toObject();
            SimInvite invite;
            invite.hash = i.value(QStringLiteral("hash")).toString();
            invite.peer = target_of(origin, i.value(QStringLiteral("to")).toString());
            invite.request_needed = i.value(QStringLiteral("request_needed")).toBool();
            invite.revoked = i.value(QStringLiteral("revoked")).toBool();
            // An invite needs a hash, because the hash is its key in the map, and must lead to an
            // existing chat or channel; a "user:ID" target parses but is refused here. A second
            // invite with the same hash replaces the first.
            if (invite.hash.isEmpty() || invite.peer.type == PeerType::User || !s.exists(invite.peer))
                fail(origin, QStringLiteral("bad invite \"%1\"").arg(invite.hash));
            s.rules.invites[invite.hash] = invite;
        }
    });
    // Faults the world keeps answering (a standing flood wait, for instance).
    for (const QJsonValue &v : root.value(QStringLiteral("faults")).toArray()) {
        const QJsonObject f = v.toObject();
        const qint64 account = id_of(f.value(QStringLiteral("account")));
        const QString error = f.value(QStringLiteral("error")).toString().trimmed();
        // Account 0, which an absent "account" gives, skips the lookup; any other id must belong
        // to a known user.
        const bool known = account == 0 || world.inspect<bool>([account](const SimState &s) {
                               return s.find_user(account) != nullptr;
                           });
        if (error.isEmpty() || !known)
            fail(origin, QStringLiteral("bad fault for account %1").arg(account));
        // The last argument is the opposite of "repeat", so a fault without that key is passed as
        // one that does not repeat.
        SimFault fault = SimFault::rpc(error, f.value(QStringLiteral("method")).toString().trimmed(), account,
                                       !f.value(QStringLiteral("repeat")).toBool());
        fault.code = f.value(QStringLiteral("code")).toInt();
        world.inject_fault(fault);
    }
    // Posts come last, after the users' rules and invites are in place. The ids, target and button
    // are parsed before mutate is entered; whether they exist can be checked only inside it, where
    // the state is at hand.
    for (const QJsonValue &v : root.value(QStringLiteral("source_posts")).toArray()) {
        const QJsonObject p = v.toObject();
        const qint64 bot = id_of(p.value(QStringLiteral("bot")));
        const qint64 customer = id_of(p.value(QStringLiteral("customer")));
        const PeerKey to = target_of(origin, p.value(QStringLiteral("to")).toString());
        const SourceButton button = button_of(origin, p.value(QStringLiteral("button")).toString());
        world.mutate([&](SimState &s) {
            if (!s.find_user(bot) || !s.find_user(customer) || !s.exists(to))
                fail(origin, QStringLiteral("bad source post of bot %1").arg(bot));
            const SimContent content =
                sim_source_bot_content(s, customer, button, p.value(QStringLiteral("note")).toString());
            // The post is dated back from the world's clock: "minutes_ago": 5 gives now - 300. The
            // cast drops fractions before the multiplication, so 1.5 counts as one minute.
            s.post(bot, to, content, s.now - 60 * qint64(p.value(QStringLiteral("minutes_ago")).toDouble()));
        });
    }
}

}  // namespace tg::sim
