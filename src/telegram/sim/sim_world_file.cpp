/*
 * Turns the JSON description of a sandbox into a running SimWorld plus lists of the accounts and
 * tickers it asks for, and plays single ticks of those tickers. Loading follows a fixed order,
 * because later sections refer to earlier ones: users come first, then chats and channels, then
 * accounts, messages, read marks, extra rules and tickers. Message ids exist only once a message
 * is posted, so replies, pins and read marks are worked out from what post() returned. Any
 * inconsistency found on the way ends the load with an exception that carries the origin text, and
 * no partly built world is returned. Tickers are only described here; the caller keeps a
 * WorldTickerState for each and calls run_ticker_step() when a tick is due.
 */
#include "telegram/sim/sim_world_file.h"

#include "core/app_error.h"
#include "telegram/sim/sim_media_json.h"
#include "telegram/sim/sim_world_rules.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>

namespace tg::sim {
namespace {

// Local to this file, so callers outside it catch it as AppError.
class WorldError : public AppError {
public:
    using AppError::AppError;
};

// Always throws. Being [[noreturn]], it lets parse_target() end in a call to it without a return
// value.
[[noreturn]] void fail(const QString &origin, const QString &why) {
    throw WorldError(QStringLiteral("Sandbox world %1: %2").arg(origin, why));
}

// JSON numbers arrive as doubles, so ids are exact up to 2^53. A missing value, or one that is not
// a number (an id written in quotes, for instance), becomes 0, which the callers that check ids
// reject.
qint64 id_of(const QJsonValue &value) {
    return qint64(value.toDouble());
}

// Reads "kind:id", so "channel:42" gives PeerKey::channel(42). The kind may have spaces around it
// or capitals. Text without a colon fails because value(1) is then empty and does not parse;
// "chat:1:2" fails on the part count, and ids of 0 or below are refused.
PeerKey parse_target(const QString &origin, const QString &text) {
    const QStringList parts = text.split(QLatin1Char(':'));
    bool ok = false;
    const qint64 id = parts.value(1).toLongLong(&ok);
    if (parts.size() != 2 || !ok || id <= 0)
        fail(origin, QStringLiteral("bad message target \"%1\"").arg(text));
    const QString kind = parts[0].trimmed().toLower();
    if (kind == QLatin1String("user"))
        return PeerKey::user(id);
    if (kind == QLatin1String("chat"))
        return PeerKey::chat(id);
    if (kind == QLatin1String("channel"))
        return PeerKey::channel(id);
    fail(origin, QStringLiteral("bad message target \"%1\"").arg(text));
}

// "recently", a missing status and an unknown word all leave the kind that SimStatus starts with;
// a misspelt status is therefore not reported.
SimStatus parse_status(const QJsonObject &u, qint64 now) {
    SimStatus status;
    const QString kind = u.value(QStringLiteral("status")).toString(QStringLiteral("recently"));
    if (kind == QLatin1String("online"))
        status.kind = StatusKind::Online;
    else if (kind == QLatin1String("last_week"))
        status.kind = StatusKind::LastWeek;
    else if (kind == QLatin1String("last_month"))
        status.kind = StatusKind::LastMonth;
    else if (kind == QLatin1String("offline"))
        status.kind = StatusKind::Offline;
    else if (kind == QLatin1String("empty"))
        status.kind = StatusKind::Empty;
    // Filled in for every kind of status, not just "offline". Without "last_seen_minutes" it is 30
    // minutes back, that is now - 1800.
    status.was_online = now - 60 * u.value(QStringLiteral("last_seen_minutes")).toInt(30);
    return status;
}

// Converts the formatting ranges of a message, keeping their order. Offsets and lengths are passed
// on as written, without a check against the text; Telegram counts them in UTF-16 code units. An
// entry of unknown type is left out silently.
TlVector parse_entities(const QJsonArray &list) {
    // Only types that need nothing beyond offset and length belong here. Types with an extra field
    // (a link, a document or a user id) have their own branches below.
    static const std::map<QString, QByteArray> names = {
        {QStringLiteral("bold"), "messageEntityBold"},
        {QStringLiteral("italic"), "messageEntityItalic"},
        {QStringLiteral("code"), "messageEntityCode"},
        {QStringLiteral("url"), "messageEntityUrl"},
        {QStringLiteral("mention"), "messageEntityMention"},
        {QStringLiteral("underline"), "messageEntityUnderline"},
        {QStringLiteral("strike"), "messageEntityStrike"},
        {QStringLiteral("spoiler"), "messageEntitySpoiler"},
        {QStringLiteral("hashtag"), "messageEntityHashtag"},
    };
    TlVector out;
    for (const QJsonValue &v : list) {
        const QJsonObject e = v.toObject();
        const QString type = e.value(QStringLiteral("type")).toString();
        const int offset = e.value(QStringLiteral("offset")).toInt();
        const int length = e.value(QStringLiteral("length")).toInt();
        if (type == QLatin1String("text_url")) {
            out.append(
                TlObject("messageEntityTextUrl", {{"offset", offset},
                                                  {"length", length},
                                                  {"url", e.value(QStringLiteral("url")).toString()}}));
        } else if (type == QLatin1String("custom_emoji")) {
            out.append(custom_emoji_entity(offset, length, id_of(e.value(QStringLiteral("document_id")))));
        } else if (type == QLatin1String("mention_name")) {
            out.append(TlObject("messageEntityMentionName",
                                {{"offset", offset},
                                 {"length", length},
                                 {"user_id", id_of(e.value(QStringLiteral("user_id")))}}));
        } else if (auto it = names.find(type); it != names.end()) {
            out.append(TlObject(QByteArrayView(it->second), {{"offset", offset}, {"length", length}}));
        }
    }
    return out;
}

}  // namespace

// Tickers use this form, so their buttons always make an inline keyboard.
TlValue world_buttons(const QJsonValue &rows_value) {
    return world_buttons(rows_value, QString());
}

// Returns an empty TlValue, meaning no markup, when the rows are missing, empty or not an array.
// An empty row inside a filled list still produces a row without buttons.
TlValue world_buttons(const QJsonValue &rows_value, const QString &keyboard) {
    const QJsonArray rows = rows_value.toArray();
    if (rows.isEmpty())
        return {};
    const bool reply_keyboard = keyboard == QLatin1String("reply");
    TlVector out_rows;
    for (const QJsonValue &row : rows) {
        TlVector buttons;
        for (const QJsonValue &b : row.toArray()) {
            const QJsonObject button = b.toObject();
            const QString text = button.value(QStringLiteral("text")).toString();
            // The order of the tests decides: in a reply keyboard "url" and "callback" are
            // ignored, and in an inline one the mere presence of "url" wins over "callback". A
            // button with neither becomes a callback button with empty data.
            if (reply_keyboard)
                buttons.append(TlObject("keyboardButton", {{"text", text}}));
            else if (button.contains(QStringLiteral("url")))
                buttons.append(
                    TlObject("keyboardButtonUrl",
                             {{"text", text}, {"url", button.value(QStringLiteral("url")).toString()}}));
            else
                buttons.append(
                    TlObject("keyboardButtonCallback",
                             {{"text", text},
                              {"data", button.value(QStringLiteral("callback")).toString().toUtf8()}}));
        }
        out_rows.append(TlObject("keyboardButtonRow", {{"buttons", buttons}}));
    }
    if (reply_keyboard)
        return TlObject("replyKeyboardMarkup", {{"rows", out_rows}, {"resize", true}});
    return TlObject("replyInlineMarkup", {{"rows", out_rows}});
}

WorldFile load_world_file(const QString &path, std::shared_ptr<TelegramClock> clock) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(path, QStringLiteral("cannot be read (%1)").arg(file.errorString()));
    return load_world_json(file.readAll(), std::move(clock), path);
}

WorldFile load_world_json(const QByteArray &json, std::shared_ptr<TelegramClock> clock,
                          const QString &origin) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // Valid JSON whose top level is an array is refused here too, since every section is looked up
    // by name in an object.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        fail(origin, QStringLiteral("is not a JSON object (%1)").arg(error.errorString()));
    const QJsonObject root = doc.object();

    WorldFile out;
    out.name = root.value(QStringLiteral("name")).toString();
    out.api_id = qint64(root.value(QStringLiteral("api_id")).toDouble());
    out.api_hash = root.value(QStringLiteral("api_hash")).toString();
    const QByteArray secret =
        root.value(QStringLiteral("secret")).toString(QStringLiteral("tessaline-sandbox")).toUtf8();
    // The clock is copied rather than moved, because it is read again just below for the time that
    // all dates in the file count back from.
    out.world = std::make_shared<SimWorld>(clock, secret);
    SimWorld &world = *out.world;
    const qint64 now = clock->now_seconds();
    // Twenty updates a second of wall time since 2026 lie between two starts: more than a demo run
    // makes, so a session signed in during an earlier run never takes new updates for old ones.
    const qint64 base = std::clamp<qint64>((now - 1767225600) * 20, 0, qint64(1) << 30);
    // Done before anything is added, so the whole content of the file is numbered from this base.
    // One day into 2026 it is 86400 * 20 = 1728000. The clamp gives 0 for a clock set before 2026
    // and stops at 2^30, which keeps the cast to int in range.
    world.mutate([base](SimState &s) { s.pts_base = int(base); });
    if (root.contains(QStringLiteral("login_code")))
        world.set_login_code(root.value(QStringLiteral("login_code")).toString());
    world.set_latency(std::chrono::milliseconds(root.value(QStringLiteral("latency_ms")).toInt(0)));

    for (const QJsonValue &v : root.value(QStringLiteral("users")).toArray()) {
        const QJsonObject u = v.toObject();
        SimUser user;
        user.id = id_of(u.value(QStringLiteral("id")));
        // Catches a missing id as well as zero, negative and non-numeric ones, which id_of() turns
        // into 0.
        if (user.id <= 0)
            fail(origin, QStringLiteral("a user has no id"));
        user.phone = u.value(QStringLiteral("phone")).toString();
        user.first_name = u.value(QStringLiteral("first_name")).toString();
        user.last_name = u.value(QStringLiteral("last_name")).toString();
        user.username = u.value(QStringLiteral("username")).toString();
        user.about = u.value(QStringLiteral("about")).toString();
        user.bot = u.value(QStringLiteral("bot")).toBool();
        user.deactivated = u.value(QStringLiteral("deactivated")).toBool();
        // The photo id is derived from the user id, so it is the same on every load: user 7 gets
        // 71. Only a JSON true counts; anything else means no photo.
        user.photo_id = u.value(QStringLiteral("photo")).toBool() ? user.id * 10 + 1 : 0;
        user.status = parse_status(u, now);
        world.add_user(user);
        const QString password = u.value(QStringLiteral("password")).toString();
        if (!password.isEmpty())
            world.set_password(user.id, password, u.value(QStringLiteral("password_hint")).toString());
    }
    // Takes the world's lock for each lookup, so it must not be called from inside a mutate() or
    // inspect() callback: the mutex is not recursive. The <bool> is spelled out because R cannot
    // be deduced from a lambda.
    auto known_user = [&](qint64 id) {
        return world.inspect<bool>([id](const SimState &s) { return s.find_user(id) != nullptr; });
    };
    for (const QJsonValue &v : root.value(QStringLiteral("chats")).toArray()) {
        const QJsonObject c = v.toObject();
        SimChat chat;
        chat.id = id_of(c.value(QStringLiteral("id")));
        chat.title = c.value(QStringLiteral("title")).toString();
        chat.creator = id_of(c.value(QStringLiteral("creator")));
        for (const QJsonValue &m : c.value(QStringLiteral("members")).toArray())
            chat.members.append(id_of(m));
        // Chats and channels are dated 30 days back, whatever the ages of the messages in them.
        chat.date = now - 86400 * 30;
        world.add_chat(chat);
    }
    for (const QJsonValue &v : root.value(QStringLiteral("channels")).toArray()) {
        const QJsonObject c = v.toObject();
        SimChannel channel;
        channel.id = id_of(c.value(QStringLiteral("id")));
        channel.title = c.value(QStringLiteral("title")).toString();
        channel.username = c.value(QStringLiteral("username")).toString();
        channel.about = c.value(QStringLiteral("about")).toString();
        channel.megagroup = c.value(QStringLiteral("megagroup")).toBool();
        channel.gigagroup = c.value(QStringLiteral("gigagroup")).toBool();
        channel.creator = id_of(c.value(QStringLiteral("creator")));
        channel.photo_id = c.value(QStringLiteral("photo")).toBool() ? channel.id * 10 + 1 : 0;
        for (const QJsonValue &m : c.value(QStringLiteral("members")).toArray())
            channel.members.append(id_of(m));
        channel.date = now - 86400 * 30;
        world.add_channel(channel);
    }
    // Media files (format: sim_media_json.h).
    sim_give_profile_photos(world);
    custom_emoji_from_json(world, root.value(QStringLiteral("custom_emoji")).toArray());
    for (const QJsonValue &v : root.value(QStringLiteral("accounts")).toArray()) {
        const QJsonObject a = v.toObject();
        WorldAccount account;
        account.user_id = id_of(a.value(QStringLiteral("user")));
        account.account_type = a.value(QStringLiteral("type")).toString(QStringLiteral("workbench"));
        account.session_name = a.value(QStringLiteral("session")).toString();
        account.signed_in = a.value(QStringLiteral("signed_in")).toBool(true);
        // The account must name a user from the "users" section. The session name becomes a
        // relative path, so ".." is refused anywhere in it, which also rules out a name like
        // "a..b". The entry is only recorded; authorising its key is left to the caller, who has
        // signed_in to go by.
        if (!known_user(account.user_id) || account.session_name.isEmpty() ||
            account.session_name.contains(QLatin1String("..")))
            fail(origin, QStringLiteral("bad account entry for user %1").arg(account.user_id));
        out.accounts.append(account);
    }

    // Messages in file order; dates count back from now.
    struct Posted {
        qint64 from;
        PeerKey to;
        SimPosted posted;
        bool read;
    };
    // Holds one entry per message already posted, in file order, so an index here equals the
    // message's index in the file. The reply lookup depends on that; skipping a message without an
    // entry would shift later references.
    std::vector<Posted> posted;
    const QJsonArray messages = root.value(QStringLiteral("messages")).toArray();
    for (int i = 0; i < messages.size(); ++i) {
        const QJsonObject m = messages[i].toObject();
        const qint64 from = id_of(m.value(QStringLiteral("from")));
        const PeerKey to = parse_target(origin, m.value(QStringLiteral("to")).toString());
        if (!known_user(from))
            fail(origin, QStringLiteral("message %1 comes from an unknown user").arg(i));
        SimContent content;
        content.text = m.value(QStringLiteral("text")).toString();
        content.entities = parse_entities(m.value(QStringLiteral("entities")).toArray());
        content.reply_markup =
            world_buttons(m.value(QStringLiteral("buttons")), m.value(QStringLiteral("keyboard")).toString());
        if (m.contains(QStringLiteral("reply_to"))) {
            // A negative value counts back from this message and any other is an index from the
            // start of the list: in message 5, -1 and 4 both mean message 4. A reference to the
            // message itself, to a later one or to before the start is dropped, and the message is
            // posted as no reply. The id is taken in the sender's numbering, since the sender is
            // the one replying.
            int index = m.value(QStringLiteral("reply_to")).toInt();
            if (index < 0)
                index += i;
            if (index >= 0 && index < int(posted.size()))
                content.reply_to_msg_id = posted[size_t(index)].posted.id_for(from);
        }
        // Fractions of a minute are cut off, so 1.9 gives now - 60; a missing value gives now.
        // Messages are not sorted by date: the file order decides the order of posting.
        const qint64 date = now - 60 * qint64(m.value(QStringLiteral("minutes_ago")).toDouble());
        if (m.contains(QStringLiteral("media")))
            content.media = media_from_json(world, m.value(QStringLiteral("media")).toObject(), date);
        SimPosted result;
        // Adds the message's index to whatever post() reports. Errors from reading the media are
        // raised before this block and pass through unchanged.
        try {
            result = world.post(from, to, content, date);
        } catch (const std::exception &e) {
            fail(origin,
                 QStringLiteral("message %1 cannot be posted (%2)").arg(i).arg(QString::fromUtf8(e.what())));
        }
        if (m.value(QStringLiteral("pin")).toBool()) {
            const int id = result.id_for(from);
            world.mutate([&](SimState &s) { s.pin(from, to, id, false, false); });
        }
        posted.push_back({from, to, result, m.value(QStringLiteral("read")).toBool(true)});
    }
    // Everyone has read what the file marks read (all messages unless "read": false).
    std::map<std::pair<qint64, PeerKey>, int> read_up_to;
    // Collects the highest read id for each pair of reader and conversation, so that each pair
    // needs a single read() call. If a reader's copies are 1, 2 and 3 and only 3 has "read":
    // false, the mark is 2. If only 2 has it, the mark is 3 and lies above the unread message, so
    // messages meant to stay unread belong at the end of their conversation.
    for (const Posted &p : posted) {
        if (!p.read)
            continue;
        for (const auto &[owner, id] : p.posted.copies) {
            // Owner 0 marks a copy that belongs to no single account but is shared by the channel.
            // Its one id therefore counts for every member except the sender.
            if (owner == 0) {
                // The member list is part of the world's state and has to be read under its lock.
                // The returned value is not used.
                world.inspect<bool>([&](const SimState &s) {
                    for (qint64 member : s.channels.at(p.to.id).members)
                        if (member != p.from)
                            read_up_to[{member, p.to}] = std::max(read_up_to[{member, p.to}], id);
                    return true;
                });
            } else if (owner != p.from) {
                // The recipient of a private message finds it under the sender: when user 5 writes
                // to user 7, the copy of user 7 is in the conversation with user 5. In a group
                // every member sees the same peer.
                const PeerKey view = p.to.type == PeerType::User ? PeerKey::user(p.from) : p.to;
                read_up_to[{owner, view}] = std::max(read_up_to[{owner, view}], id);
            }
        }
    }
    // Runs after the collecting loop because read() takes the world's lock, which the inspect()
    // callback above already holds. It also comes before the extra rules, so posts added by those
    // get no read mark here.
    for (const auto &[key, id] : read_up_to)
        world.read(key.first, key.second, id);
    // Restrictions, bots, invite links and the source bots' unread posts (format: sim_world_rules.h).
    apply_world_rules(world, root, origin);

    for (const QJsonValue &v : root.value(QStringLiteral("tickers")).toArray()) {
        const QJsonObject t = v.toObject();
        WorldTicker ticker;
        ticker.from = id_of(t.value(QStringLiteral("from")));
        ticker.to = parse_target(origin, t.value(QStringLiteral("to")).toString());
        // Anything below 5 seconds is raised to 5. A missing or fractional number falls back to
        // 60, because toInt() accepts whole numbers only.
        ticker.every_seconds = std::max(5, t.value(QStringLiteral("every_seconds")).toInt(60));
        for (const QJsonValue &text : t.value(QStringLiteral("texts")).toArray())
            ticker.texts.append(text.toString());
        ticker.reply_markup = world_buttons(t.value(QStringLiteral("buttons")));
        ticker.first_after_seconds = std::max(0, t.value(QStringLiteral("first_after_seconds")).toInt(0));
        ticker.reads = t.value(QStringLiteral("reads")).toBool(false);
        ticker.types = t.value(QStringLiteral("types")).toBool(false);
        ticker.edit_every = std::max(0, t.value(QStringLiteral("edit_every")).toInt(0));
        for (const QJsonValue &text : t.value(QStringLiteral("edits")).toArray())
            ticker.edits.append(text.toString());
        // A ticker without texts is dropped even if it has edits, since an edit needs a message
        // the ticker wrote earlier.
        if (!ticker.texts.isEmpty())
            out.tickers.append(ticker);
    }
    return out;
}

// The state must be the same object on every call for a given ticker. Timing and the typing notice
// are the caller's part: every_seconds, first_after_seconds and types are not looked at here.
void run_ticker_step(SimWorld &world, const WorldTicker &ticker, WorldTickerState &state) {
    ++state.ticks;
    // A private chat is read as its other side sees it: the writer's view of the target.
    if (ticker.reads)
        world.read(ticker.from, ticker.to);
    // Ticks count from 1, so edit_every = 3 edits on ticks 3, 6, 9. With edit_every = 1 the first
    // tick still writes a text, because last_id is 0 until then, and every tick after a successful
    // post edits.
    const bool edit = ticker.edit_every > 0 && !ticker.edits.isEmpty() && state.last_id > 0 &&
                      state.ticks % ticker.edit_every == 0;
    if (edit) {
        // The edits are used in turn and start over after the last one: with two of them the
        // indexes run 0, 1, 0.
        const QString text = ticker.edits.at(state.next_edit % ticker.edits.size());
        ++state.next_edit;
        const int id = state.last_id;
        world.mutate([&](SimState &s) { s.edit(ticker.from, ticker.to, id, text, {}); });
        // An edit tick uses up no text and leaves last_id alone, so consecutive edits change the
        // same message.
        return;
    }
    // The loader never hands out such a ticker, but one built in code may have no texts, and the
    // remainder below would then divide by zero.
    if (ticker.texts.isEmpty())
        return;
    SimContent content;
    content.text = ticker.texts.at(state.next_text % ticker.texts.size());
    content.reply_markup = ticker.reply_markup;
    // Advanced before posting: if post() throws, the next writing tick goes on to the following
    // text, and last_id still names the last message that was posted.
    ++state.next_text;
    const SimPosted posted = world.post(ticker.from, ticker.to, content);
    // Kept in the sender's numbering, because later edits are made as the sender.
    state.last_id = posted.id_for(ticker.from);
}

}  // namespace tg::sim
