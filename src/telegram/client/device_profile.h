#pragma once

#include <QString>

namespace tg {

// What a connection tells Telegram about the application in initConnection. An account keeps the
// same profile on every connection: a session that changes its device from one connection to the
// next looks stolen.
struct DeviceProfile {
    QString device_model;
    QString system_version;
    QString app_version;
    QString system_lang_code;
    QString lang_pack;
    QString lang_code;

    // This machine and this program, for accounts that bring no profile of their own.
    static DeviceProfile defaults();
    bool operator==(const DeviceProfile &) const = default;
};

}  // namespace tg
