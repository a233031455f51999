#pragma once

#include "telegram/client/telegram_client.h"
#include "telegram/clock.h"
#include "telegram/sim/sim_world.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace test_support {

// Builds simulated Telegram worlds in code, and clients wired to them. The world runs on a manual
// clock that advances by itself whenever someone sleeps, so retry pauses, flood waits and time-outs
// cost no real time; tests that need to hold time still switch auto-advance off.
class SimWorldBuilder {
public:
    SimWorldBuilder();

    std::shared_ptr<tg::sim::SimWorld> world() const { return _world; }
    std::shared_ptr<tg::ManualClock> clock() const { return _clock; }
    tg::sim::SimWorld &operator*() const { return *_world; }
    tg::sim::SimWorld *operator->() const { return _world.get(); }

    // A person with an account (phone digits are made up when empty). Returns the user id.
    qint64 user(const QString &first_name, const QString &last_name = {}, const QString &username = {},
                const QString &phone = {});
    qint64 bot(const QString &name, const QString &username);
    qint64 chat(const QString &title, const QList<qint64> &members);
    qint64 supergroup(const QString &title, const QList<qint64> &members, const QString &username = {});
    qint64 channel(const QString &title, const QList<qint64> &members, const QString &username = {});
    // Posts as `from` into `to` (as the sender sees it); the id in the sender's numbering.
    int message(qint64 from, const tg::sim::PeerKey &to, const QString &text, int reply_to = 0);
    QString phone_of(qint64 user_id) const;

    // --- media ---------------------------------------------------------------------------------
    // Posts a media message whose files exist with real bytes; the id in the sender's numbering.
    int media_message(qint64 from, const tg::sim::PeerKey &to, const tg::sim::SimMediaSpec &media,
                      const QString &caption = {}, int reply_to = 0);
    // Gives a user, basic group or channel a profile photo; the photo id.
    qint64 profile_photo(const tg::sim::PeerKey &peer, quint32 rgb = 0x4caf50);
    // A custom emoji document under `document_id` (kind Sticker, AnimatedSticker or VideoSticker).
    void custom_emoji(qint64 document_id, tg::sim::SimMediaSpec::Kind kind, const QString &alt = {});
    // Every file reference handed out so far expires.
    void expire_file_references();

    // Restrictions and bots (see telegram/sim/sim_restrictions.h).
    // Telegram's spam bot: username "SpamBot", answers every text with the writer's state.
    qint64 spambot();
    // A bot that posts customers into groups (sim_source_bot_content) and answers their buttons.
    qint64 source_bot(const QString &name, const QString &username);
    void account_state(qint64 user_id, const tg::sim::SimAccountState &state);
    void contacts(qint64 a, qint64 b);  // mutual contacts
    // Strangers writing to the user get USER_PRIVACY_RESTRICTED.
    void contacts_only(qint64 user_id);
    // An invite link to a chat or channel; the hash.
    QString invite(const tg::sim::PeerKey &peer, bool request_needed = false);

    // Settings for a client of `account`, whose session file (in a folder of the builder's own, or at
    // `session_path` when given) is signed in already. `account` 0: a fresh, empty session.
    tg::ClientSettings settings(qint64 account, const QString &session_path = {});
    // A client built from settings(); not connected.
    std::unique_ptr<tg::TelegramClient> client(qint64 account, const QString &session_path = {});
    // A client built from settings() and connected.
    std::unique_ptr<tg::TelegramClient> connected_client(qint64 account, const QString &session_path = {});
    // A connected client that has read its dialogs, so its entity cache knows every chat it is in.
    std::unique_ptr<tg::TelegramClient> client_with_dialogs(qint64 account);
    // The path (without ".session") settings() uses for `account` when none is given.
    QString session_path(qint64 account) const;

private:
    std::shared_ptr<tg::ManualClock> _clock;
    std::shared_ptr<tg::sim::SimWorld> _world;
    QTemporaryDir _sessions;
    qint64 _next_user = 100001;
    qint64 _next_chat = 5001;
    qint64 _next_channel = 1700000001;
    int _fresh_sessions = 0;
    int _next_invite = 1;
};

}  // namespace test_support
