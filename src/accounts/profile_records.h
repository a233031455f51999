#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

// The own profile of an account.
struct SelfProfile {
    qint64 id = 0;
    QString title;  // first and last name, else the username, else the session name
    QString first_name;
    QString last_name;
    QString username;
    QString about;
    QString avatar_path;  // "" when no avatar file exists

    QVariantMap to_map() const;
};

// How present a user is, in the operator's words.
struct PeerPresence {
    QString status;   // "在线", "最近在线", "很久不在线", "最后在线" or "" for non-users
    QString detail;   // "MM-DD HH:MM" local time for "最后在线", else ""
    QString blocked;  // always "": the profile carries the blocked flag

    QVariantMap to_map() const;
};

// The profile of a user, group or channel.
struct PeerProfile {
    qint64 id = 0;
    QString peer_key;  // "{Kind}:{id}", or the reference when there is no id
    QString type;      // "user", "group", "channel" or "unknown"
    QString title;
    QString username;
    QString phone;
    QString about;
    QString status;
    std::optional<QString> detail;  // users only
    int members = 0;
    QString link;
    QString avatar_path;
    std::optional<bool> blocked;  // users only

    // Keys without a value (detail and blocked of non-users) are left out.
    QVariantMap to_map() const;
};

// What a profile update changed, and what it could not.
struct ProfileUpdateResult {
    QStringList updated;
    QStringList warnings;

    QVariantMap to_map() const;
};
