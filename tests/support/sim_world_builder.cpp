/*
 * Builds a simulated Telegram world for tests and makes clients that talk to it. One SimWorld and
 * one manual clock are shared by the builder and each client it makes, so what a test adds or
 * changes here lands in the world those clients use. The methods that add users, groups, channels
 * and messages return ids, which later calls take to link members, senders and rules. Simple
 * additions go through the world's own add and post calls, while rules, contacts and media are
 * changed on its state inside mutate(). The client methods build on each other: settings()
 * prepares the session, client() wraps it, connected_client() connects, and client_with_dialogs()
 * also loads the dialogs.
 */
#include "sim_world_builder.h"

#include "support/coro_harness.h"

#include "telegram/session/session_store.h"
#include "telegram/sim/sim_backend.h"
#include "telegram/sim/sim_samples.h"

namespace test_support {

using namespace tg::sim;

// The world is constructed from _clock, so the header must declare _clock before _world; members
// are initialised in declaration order, not in the order of this list.
SimWorldBuilder::SimWorldBuilder()
    : _clock(std::make_shared<tg::ManualClock>()),
      _world(std::make_shared<SimWorld>(_clock, QByteArrayLiteral("test-world"))) {
    _clock->set_auto_advance(true);
    _world->set_login_code(QStringLiteral("12345"));
}

// Bots draw from the same id counter, so a user and a bot never share an id. Without a given phone
// the id is appended to a fixed prefix, which keeps default numbers distinct: id 42 gives
// 861390042.
qint64 SimWorldBuilder::user(const QString &first_name, const QString &last_name, const QString &username,
                             const QString &phone) {
    SimUser u;
    u.id = _next_user++;
    u.first_name = first_name;
    u.last_name = last_name;
    u.username = username;
    u.phone = phone.isEmpty() ? QStringLiteral("8613900%1").arg(u.id) : phone;
    _world->add_user(u);
    return u.id;
}

qint64 SimWorldBuilder::bot(const QString &name, const QString &username) {
    SimUser u;
    u.id = _next_user++;
    u.first_name = name;
    u.username = username;
    u.bot = true;
    _world->add_user(u);
    return u.id;
}

// The first member becomes the creator; value(0) yields 0 for an empty list instead of failing.
qint64 SimWorldBuilder::chat(const QString &title, const QList<qint64> &members) {
    SimChat c;
    c.id = _next_chat++;
    c.title = title;
    c.members = members;
    c.creator = members.value(0);
    _world->add_chat(c);
    return c.id;
}

// Differs from channel() only in the megagroup flag; both take ids from one counter.
qint64 SimWorldBuilder::supergroup(const QString &title, const QList<qint64> &members,
                                   const QString &username) {
    SimChannel c;
    c.id = _next_channel++;
    c.title = title;
    c.username = username;
    c.megagroup = true;
    c.members = members;
    c.creator = members.value(0);
    _world->add_channel(c);
    return c.id;
}

qint64 SimWorldBuilder::channel(const QString &title, const QList<qint64> &members, const QString &username) {
    SimChannel c;
    c.id = _next_channel++;
    c.title = title;
    c.username = username;
    c.members = members;
    c.creator = members.value(0);
    _world->add_channel(c);
    return c.id;
}

// Returns the message id as the sender sees it, since Telegram numbers private and basic group
// messages separately for each account.
int SimWorldBuilder::message(qint64 from, const PeerKey &to, const QString &text, int reply_to) {
    SimContent content;
    content.text = text;
    content.reply_to_msg_id = reply_to;
    return _world->post(from, to, content).id_for(from);
}

// Copies the phone out of the world's state; an unknown user gives an empty string.
QString SimWorldBuilder::phone_of(qint64 user_id) const {
    return _world->inspect<QString>([user_id](const SimState &s) {
        const SimUser *u = s.find_user(user_id);
        return u ? u->phone : QString();
    });
}

qint64 SimWorldBuilder::spambot() {
    const qint64 id = bot(QStringLiteral("Spam Info Bot"), QStringLiteral("SpamBot"));
    _world->mutate([id](SimState &s) { s.rules.bots[id].role = SimBot::Role::SpamBot; });
    return id;
}

qint64 SimWorldBuilder::source_bot(const QString &name, const QString &username) {
    const qint64 id = bot(name, username);
    _world->mutate([id](SimState &s) { s.rules.bots[id].role = SimBot::Role::Source; });
    return id;
}

// Replaces the account's whole state, so fields left at their defaults in `state` overwrite
// earlier settings.
void SimWorldBuilder::account_state(qint64 user_id, const SimAccountState &state) {
    _world->mutate([&](SimState &s) { s.rules.accounts[user_id] = state; });
}

void SimWorldBuilder::contacts(qint64 a, qint64 b) {
    _world->mutate([&](SimState &s) {
        s.account(a).contacts.insert(b);
        s.account(b).contacts.insert(a);
    });
}

void SimWorldBuilder::contacts_only(qint64 user_id) {
    _world->mutate([&](SimState &s) { s.rules.privacy[user_id].messages_from_contacts_only = true; });
}

// The counter keeps repeated invites to one peer distinct, and the x keeps the two numbers apart:
// counter 3 and peer 50 give Inv3x50.
QString SimWorldBuilder::invite(const PeerKey &peer, bool request_needed) {
    SimInvite invite;
    invite.hash = QStringLiteral("Inv%1x%2").arg(_next_invite++).arg(peer.id);
    invite.peer = peer;
    invite.request_needed = request_needed;
    _world->mutate([&](SimState &s) { s.rules.invites[invite.hash] = invite; });
    return invite.hash;
}

// The media must exist in the world's files before the content holding it is posted, so both steps
// run in one mutate().
int SimWorldBuilder::media_message(qint64 from, const PeerKey &to, const SimMediaSpec &media,
                                   const QString &caption, int reply_to) {
    SimPosted posted;
    _world->mutate([&](SimState &s) {
        SimContent content;
        content.text = caption;
        content.reply_to_msg_id = reply_to;
        content.media = s.files.create_media(media, s.now);
        posted = s.post(from, to, content);
    });
    return posted.id_for(from);
}

qint64 SimWorldBuilder::profile_photo(const PeerKey &peer, quint32 rgb) {
    qint64 id = 0;
    _world->mutate([&](SimState &s) {
        id = s.files.add_photo(sample_image(320, 320, rgb), s.now, true);
        if (peer.type == PeerType::User)
            s.user(peer.id).photo_id = id;
        else if (peer.type == PeerType::Chat)
            s.chats.at(peer.id).photo_id = id;
        else
            s.channels.at(peer.id).photo_id = id;
    });
    return id;
}

// The multiplication spreads neighbouring ids over the 24-bit range while staying repeatable: id 1
// gives 0x3779b1 and id 2 gives 0x6ef362.
void SimWorldBuilder::custom_emoji(qint64 document_id, SimMediaSpec::Kind kind, const QString &alt) {
    _world->mutate([&](SimState &s) {
        s.files.add_custom_emoji(document_id, kind, alt, quint32(document_id * 2654435761u) & 0xffffff,
                                 s.now);
    });
}

void SimWorldBuilder::expire_file_references() {
    _world->mutate([](SimState &s) { s.files.expire_references(); });
}

QString SimWorldBuilder::session_path(qint64 account) const {
    return _sessions.filePath(QStringLiteral("account_%1").arg(account));
}

// Account 0 stands for a client that is not logged in: it gets no stored key and, unless a path is
// given, a new session file on each call.
tg::ClientSettings SimWorldBuilder::settings(qint64 account, const QString &session_path_given) {
    tg::ClientSettings s;
    s.api_id = 12345;
    s.api_hash = QStringLiteral("0123456789abcdef0123456789abcdef");
    s.session_path = session_path_given;
    if (s.session_path.isEmpty())
        s.session_path = account == 0 ? _sessions.filePath(QStringLiteral("fresh_%1").arg(++_fresh_sessions))
                                      : session_path(account);
    if (account != 0) {
        tg::SessionStore store(s.session_path);
        // A key already in the session is kept, so further clients on the same path reuse the
        // login instead of authorising again.
        if (store.dc().auth_key.isEmpty()) {
            tg::SessionDc dc;
            dc.dc_id = SimWorld::DC_ID;
            dc.server_address = SimWorld::server_address();
            dc.port = SimWorld::PORT;
            dc.auth_key = _world->authorize(account);
            store.set_dc(dc);
        }
        store.close();
    }
    s.backend_factory = sim_backend_factory(_world);
    s.clock = _clock;
    return s;
}

std::unique_ptr<tg::TelegramClient> SimWorldBuilder::client(qint64 account, const QString &session_path) {
    return std::make_unique<tg::TelegramClient>(settings(account, session_path));
}

// A failed connect is rethrown here, and one that outlasts await_task's default limit throws
// std::runtime_error, so a returned client has finished connecting.
std::unique_ptr<tg::TelegramClient> SimWorldBuilder::connected_client(qint64 account,
                                                                      const QString &session_path) {
    auto made = client(account, session_path);
    await_task(made->connect());
    return made;
}

std::unique_ptr<tg::TelegramClient> SimWorldBuilder::client_with_dialogs(qint64 account) {
    auto made = connected_client(account);
    await_task(made->get_dialogs());
    return made;
}

}  // namespace test_support
