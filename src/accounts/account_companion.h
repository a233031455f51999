#pragma once

#include "telegram/client/device_profile.h"

#include <QJsonObject>
#include <QString>

#include <optional>

// The "name.json" beside "name.session", in the form account sellers ship it: app_id / api_id,
// app_hash / api_hash, device / device_model, sdk / system_version, app_version, lang_pack /
// lang_code, system_lang_pack / system_lang_code, twoFA / password, proxy (a line, an array
// [type, host, port, rdns, user, password] or an object with host, port, username, password).
//
// The API hash, the two-step password and the proxy are secrets: kept protected for the current
// user in the file (protect_file rewrites plain ones), never logged. Any thread (file work: a
// worker's).
class AccountCompanion {
public:
    // None when there is no file; a file that is not a JSON object reads as empty.
    static std::optional<AccountCompanion> read(const QString &path);
    // Rewrites the file with its secrets protected when any is still plain. False when it could not
    // be written (it stays as it was).
    static bool protect_file(const QString &path);
    // The companion for another tool: every secret in plain, the device profile and the API
    // credentials filled in from `device` and the given ones where the file has none.
    QJsonObject portable(const tg::DeviceProfile &device, qint64 api_id, const QString &api_hash) const;

    AccountCompanion() = default;
    explicit AccountCompanion(QJsonObject object) : _object(std::move(object)) {}

    // 0 / empty when the file names none; both are needed to override the global credentials.
    qint64 api_id() const;
    QString api_hash() const;
    // The file's profile, each missing field taken from `fallback`.
    tg::DeviceProfile device(const tg::DeviceProfile &fallback) const;
    // A line ProxyService reads; empty when none.
    QString proxy_line() const;
    QString two_fa() const;

private:
    QJsonObject _object;
};
