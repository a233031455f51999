/*
 * Makes the simulated bots react to messages and button presses. A private message to a bot is
 * either answered at once through state.post or leaves an entry in state.delayed_posts, which
 * sim_post_due_answers posts once state.now_ms has reached its due time. A press goes through
 * get_bot_callback_answer, which checks the chat, the message and the button data, into
 * sim_bot_callback, which picks the answer and may post a private note on the way. The functions
 * work on the SimState passed in and keep no state of their own.
 */
#include "telegram/sim/sim_bots.h"

#include "telegram/sim/sim_handler_util.h"

#include <QRegularExpression>

#include <algorithm>

namespace tg::sim {
namespace {

// The trim drops the joining space when one of the two names is missing, so "Ann" without a last
// name stays "Ann". With both blank the username is used, which may itself be empty.
QString name_of(const SimUser &u) {
    const QString name = (u.first_name + QLatin1Char(' ') + u.last_name).trimmed();
    return name.isEmpty() ? u.username : name;
}

// UTF-16 length, the unit of entity offsets.
int utf16_length(const QString &text) {
    // QString stores UTF-16, so its size is already the length wanted: an emoji outside the basic
    // plane counts as 2, a common Chinese character as 1.
    return int(text.size());
}

SimContent bot_text(const QString &text) {
    SimContent c;
    c.text = text;
    return c;
}

TlObject url_button(const QString &text, const QString &url) {
    return TlObject("keyboardButtonUrl", {{"text", text}, {"url", url}});
}

TlObject callback_button(const QString &text, const QByteArray &data) {
    return TlObject("keyboardButtonCallback", {{"text", text}, {"data", data}});
}

TlObject row(const TlVector &buttons) {
    return TlObject("keyboardButtonRow", {{"buttons", buttons}});
}

// The user id a callback's data names ("chat-123456", "uid=123456", "123456").
qint64 user_id_in(const QByteArray &data) {
    // Takes the first run of at least five digits, so "chat-123456" gives 123456 and "uid=1234"
    // gives 0. A number too large for qint64 makes toLongLong return 0 as well, which the caller
    // treats as no user.
    static const QRegularExpression digits(QStringLiteral("(\\d{5,20})"));
    const auto m = digits.match(QString::fromUtf8(data));
    return m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

}  // namespace

void sim_bots_after_post(SimState &state, qint64 sender, const PeerKey &target, const SimContent &content) {
    if (target.type != PeerType::User || target.id == sender)
        return;
    auto bot = state.rules.bots.find(target.id);
    if (bot == state.rules.bots.end() || content.text.trimmed().isEmpty())
        return;
    // From the bot's side the private chat is named by the user who wrote, so the answer's target
    // is the sender.
    const PeerKey back = PeerKey::user(sender);
    switch (bot->second.role) {
        case SimBot::Role::SpamBot: {
            const SimBot &spambot = bot->second;
            if (spambot.silent)
                break;
            // The answer tells the account's state when it was asked, however late it comes.
            SimContent answer = bot_text(sim_spambot_answer(state, sender));
            // A delayed answer is stored with its absolute due time: at now_ms 10000 a delay of
            // 1500 falls due at 11500. With no delay it is posted within this call.
            if (spambot.reply_delay_ms > 0)
                state.delayed_posts.push_back(
                    {state.now_ms + spambot.reply_delay_ms, target.id, back, answer});
            else
                state.post(target.id, back, answer);
            break;
        }
        case SimBot::Role::Source:
        case SimBot::Role::Plain:
            // These bots answer at once with a fixed text, and an empty reply_text keeps them
            // quiet.
            if (!bot->second.reply_text.isEmpty())
                state.post(target.id, back, bot_text(bot->second.reply_text));
            break;
    }
}

bool sim_post_due_answers(SimState &state) {
    bool posted = false;
    for (;;) {
        // The list is not sorted and the erase below invalidates iterators, so each round searches
        // anew. min_element returns the first of equal entries, so answers due at the same
        // millisecond go out in the order they were queued.
        auto due = std::min_element(
            state.delayed_posts.begin(), state.delayed_posts.end(),
            [](const SimDelayedPost &a, const SimDelayedPost &b) { return a.due_ms < b.due_ms; });
        // The end() test must come first: an empty list has no entry whose due_ms could be read.
        if (due == state.delayed_posts.end() || due->due_ms > state.now_ms)
            return posted;
        // Copied out because the erase destroys the entry.
        const SimDelayedPost post = *due;
        state.delayed_posts.erase(due);
        // Passes the due time in whole seconds, not the current time: due_ms 11500 gives 11 even
        // when the clock has jumped far past it.
        state.post(post.sender, post.target, post.content, post.due_ms / 1000);
        posted = true;
    }
}

SimContent sim_source_bot_content(const SimState &state, qint64 customer, SourceButton button,
                                  const QString &note) {
    const SimUser *u = state.find_user(customer);
    // An unknown customer still gets a post, with the decimal id as the name and no username.
    const QString name = u ? name_of(*u) : QString::number(customer);
    const QString username = u ? u->username : QString();
    const QString head = QStringLiteral("🔔 拦截触发\n客户：");
    SimContent c;
    c.text = head + name;
    if (!username.isEmpty())
        c.text += QStringLiteral(" @") + username;
    c.text += QStringLiteral("\n内容：") + (note.isEmpty() ? QStringLiteral("咨询价格，请尽快联系") : note);
    // The mention starts where head ends: 2 units for the emoji, 1 space, 4 characters, 1 line
    // break and 3 for the label make offset 11. Text put before head would shift the mention off
    // the name.
    c.entities.append(
        TlObject("messageEntityMentionName",
                 {{"offset", utf16_length(head)}, {"length", utf16_length(name)}, {"user_id", customer}}));
    const QString id_link = QStringLiteral("tg://user?id=%1").arg(customer);
    TlObject first;
    switch (button) {
        case SourceButton::UsernameUrl:
            first = url_button(QStringLiteral("私聊客户"),
                               username.isEmpty() ? id_link : QStringLiteral("https://t.me/") + username);
            break;
        case SourceButton::UserIdUrl:
            first = url_button(QStringLiteral("联系用户"), id_link);
            break;
        case SourceButton::Callback:
            first =
                callback_button(QStringLiteral("Chat"), QByteArray("chat-") + QByteArray::number(customer));
            break;
        case SourceButton::UserProfile:
            first = TlObject("keyboardButtonUserProfile",
                             {{"text", QStringLiteral("私聊")}, {"user_id", customer}});
            break;
    }
    // This data holds the id too, so for an id of five digits or more a source bot's details
    // button leads to the same private note as "chat-" data, unless the bot has an exact answer
    // for it.
    const TlObject details =
        callback_button(QStringLiteral("查看详情"), QByteArray("detail:") + QByteArray::number(customer));
    c.reply_markup =
        TlObject("replyInlineMarkup", {{"rows", TlVector{row(TlVector{first}), row(TlVector{details})}}});
    return c;
}

SimCallbackAnswer sim_bot_callback(SimState &state, qint64 bot_id, qint64 presser, const QByteArray &data) {
    auto bot = state.rules.bots.find(bot_id);
    if (bot == state.rules.bots.end())
        rpc_fail(400, "BOT_RESPONSE_TIMEOUT");
    // An answer set for exactly this data wins over the role's behaviour, and then no note is
    // posted.
    auto exact = bot->second.answers.find(data);
    if (exact != bot->second.answers.end())
        return exact->second;
    if (bot->second.role == SimBot::Role::Source) {
        // The source bot opens the way to the customer: a private note that mentions them, which also
        // shows the presser's client who the customer is.
        const qint64 customer = user_id_in(data);
        // Data without a usable id, or with the id of an unknown user, falls through to the bot's
        // default answer.
        const SimUser *u = customer ? state.find_user(customer) : nullptr;
        if (u) {
            const QString name = name_of(*u);
            SimContent note;
            note.text = QStringLiteral("客户：") + name;
            // Offset 3 is the length of the label before the name, two characters and a full-width
            // colon, and must change with that text.
            note.entities.append(
                TlObject("messageEntityMentionName",
                         {{"offset", 3}, {"length", utf16_length(name)}, {"user_id", customer}}));
            state.post(bot_id, PeerKey::user(presser), note);
            SimCallbackAnswer answer;
            answer.message = QStringLiteral("已发送客户 %1 的私聊入口").arg(name);
            return answer;
        }
    }
    return bot->second.default_answer;
}

namespace {

bool markup_has_callback(const TlValue &markup, const QByteArray &data) {
    const TlObject m = markup.to_object();
    // index_of is negative for a constructor without the field, so get_vector is asked for rows
    // only where the markup has them.
    if (m.is_null() || m.constructor()->index_of("rows") < 0)
        return false;
    for (const TlValue &r : m.get_vector("rows"))
        for (const TlValue &b : r.to_object().get_vector("buttons")) {
            const TlObject button = b.to_object();
            if (button.is("keyboardButtonCallback") && button.get_bytes("data") == data)
                return true;
        }
    return false;
}

// Checks chat, message, button and bot in this order, so the first failing check decides the
// error. The data must sit on a callback button of that very message.
TlValue get_bot_callback_answer(SimCall &call) {
    const TlObject &r = call.request;
    const PeerKey peer = call.input_peer(r.get_object("peer"));
    if (peer.type == PeerType::Channel && !call.state.is_member(call.account, peer))
        rpc_fail(400, "CHANNEL_PRIVATE");
    const SimMessage *m = call.state.message(call.account, peer, r.get_int("msg_id"));
    if (!m)
        rpc_fail(400, "MESSAGE_ID_INVALID");
    const QByteArray data = r.get_bytes("data");
    if (!r.has("data") || !markup_has_callback(m->reply_markup, data))
        rpc_fail(400, "DATA_INVALID");
    // The bot asked is the author of the message, not the peer, which is what makes buttons work
    // in groups.
    const SimUser *sender = call.state.find_user(m->from_id);
    if (!sender || !sender->bot)
        rpc_fail(400, "BOT_RESPONSE_TIMEOUT");
    const SimCallbackAnswer answer = sim_bot_callback(call.state, sender->id, call.account, data);
    TlObject out("messages.botCallbackAnswer", {{"cache_time", 0}});
    if (!answer.message.isEmpty())
        out.set("message", answer.message);
    if (!answer.url.isEmpty()) {
        out.set("url", answer.url);
        out.set("has_url", true);
    }
    if (answer.alert)
        out.set("alert", true);
    return out;
}

}  // namespace

bool sim_pushes_reach_caller(QByteArrayView method) {
    return method == QByteArrayView("messages.getBotCallbackAnswer");
}

void register_bot_handlers(SimHandlerTable &table) {
    table.insert("messages.getBotCallbackAnswer", get_bot_callback_answer);
}

}  // namespace tg::sim
