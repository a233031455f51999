#pragma once

#include "telegram/sim/sim_state.h"
#include "telegram/srp.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <map>

namespace tg::sim {

// Login progress of the simulated server, keyed by auth key.
struct SimLogin {
    struct PendingCode {
        QString code;
        QString hash;
        qint64 created = 0;  // Unix seconds
    };
    struct Challenge {
        qint64 srp_id = 0;
        qint64 user_id = 0;
        srp::ServerChallenge challenge;
    };
    std::map<QByteArray, qint64> authorisations;  // auth key → user (0: connected, not signed in)
    std::map<QString, PendingCode> codes;         // phone digits → last code sent
    std::map<QByteArray, qint64> awaiting_password;
    std::map<QByteArray, Challenge> challenges;
    // Told about every sign-in (SHA-256 of the auth key, user), so sandbox mode can keep logins
    // made in the program across runs; `remembered` holds those of earlier runs.
    std::function<void(const QByteArray &key_digest, qint64 user_id)> on_signed_in;
    std::map<QByteArray, qint64> remembered;
    // Authorisations lent to another data centre (auth.exportAuthorization): id → user and the
    // bytes that prove it; each is taken up once by auth.importAuthorization.
    struct Export {
        qint64 user_id = 0;
        QByteArray bytes;
    };
    std::map<qint64, Export> exports;
    qint64 next_export_id = 1;
    QString fixed_code;  // empty: a fresh random code each time
    int code_lifetime_s = 300;
    qint64 next_srp_id = 1;
};

// One request being answered: the world's records, who asks and what.
struct SimCall {
    SimState &state;
    SimLogin &login;
    QByteArray auth_key;
    qint64 account = 0;  // 0 when the session is not signed in
    TlObject request;
    QByteArray method;

    // The peer an input peer names, checked as Telegram checks it: the access hash must be the one
    // this account was shown, and a basic group must count the account as a member.
    PeerKey input_peer(const TlObject &input) const;
    qint64 input_user(const TlObject &input) const;
    qint64 input_channel(const TlObject &input) const;
    // Signs the session in as `user_id`.
    void authorise(qint64 user_id);
};

using SimHandler = std::function<TlValue(SimCall &)>;
using SimHandlerTable = QHash<QByteArray, SimHandler>;

// Methods answered without a signed-in session.
bool sim_method_allowed_unauthorised(QByteArrayView method);

// Each concern adds its methods to the table.
void register_auth_handlers(SimHandlerTable &table);
void register_peer_handlers(SimHandlerTable &table);
void register_dialog_handlers(SimHandlerTable &table);
void register_message_handlers(SimHandlerTable &table);
void register_media_handlers(SimHandlerTable &table);
void register_chat_handlers(SimHandlerTable &table);
void register_profile_handlers(SimHandlerTable &table);
void register_bot_handlers(SimHandlerTable &table);
void register_update_handlers(SimHandlerTable &table);

}  // namespace tg::sim
