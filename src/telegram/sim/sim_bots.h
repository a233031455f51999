#pragma once

#include "telegram/sim/sim_handlers.h"
#include "telegram/sim/sim_state.h"

#include <QString>

// The simulated world's bots: SpamBot, source bots that post customer messages with private-chat
// buttons into groups, and bots that answer button presses. Under the world's lock.
namespace tg::sim {

// After `sender` posted `content` to `target` (as the sender sees it): a bot on the receiving end of
// a private chat answers. SpamBot answers every text with the account's state.
void sim_bots_after_post(SimState &state, qint64 sender, const PeerKey &target, const SimContent &content);

// Posts the bot answers held back until now (in the order they fall due); true when any was posted.
bool sim_post_due_answers(SimState &state);

// SpamBot's answer for `account`, in the account's language, as Telegram words it: free, limited
// without end, limited until a date, or blocked (a frozen account).
QString sim_spambot_answer(const SimState &state, qint64 account);

// How a source bot's post offers the private chat with the customer.
enum class SourceButton {
    UsernameUrl,  // URL button to https://t.me/<username> (tg://user?id= when the user has none)
    UserIdUrl,    // URL button to tg://user?id=<id>
    Callback,     // callback button whose data is "chat-<id>"
    UserProfile,  // a user-profile button
};
// A source bot's post about `customer`: a trigger text naming the customer (mention by id) and an
// inline keyboard with the private-chat button and a details button.
SimContent sim_source_bot_content(const SimState &state, qint64 customer, SourceButton button,
                                  const QString &note = {});

// The answer of `bot` to `presser` pressing a callback button with `data` on one of its messages.
// Throws SimRpcError BOT_RESPONSE_TIMEOUT for a bot that does not answer.
SimCallbackAnswer sim_bot_callback(SimState &state, qint64 bot, qint64 presser, const QByteArray &data);

// The methods whose answer carries no updates although they cause some for the caller (a bot's
// note after a button press): their updates reach the calling connection too.
bool sim_pushes_reach_caller(QByteArrayView method);

}  // namespace tg::sim
