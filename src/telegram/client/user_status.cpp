/*
 * Maps a TL status, bare or taken out of a User, to a presence that starts as Unknown and stays so
 * for unrecognised forms.
 */
#include "telegram/client/user_status.h"

#include "telegram/tl/tl_value.h"

#include <QTimeZone>

namespace tg {

UserPresence user_presence(const TlObject &user_or_status) {
    UserPresence out;
    TlObject status = user_or_status;
    // A User without a status becomes a null object here and so ends as Unknown.
    if (!status.is_null() && status.type() == "User")
        status = status.has("status") ? status.get_object("status") : TlObject();
    if (status.is_null())
        return out;
    const QByteArray name = status.name();
    if (name == "userStatusOnline") {
        out.kind = UserStatusKind::Online;
    } else if (name == "userStatusRecently") {
        out.kind = UserStatusKind::Recently;
    } else if (name == "userStatusLastWeek") {
        out.kind = UserStatusKind::LastWeek;
    } else if (name == "userStatusLastMonth") {
        out.kind = UserStatusKind::LastMonth;
    } else if (name == "userStatusOffline" && status.get_int("was_online") > 0) {
        // Reached only with a was_online above 0, so Offline comes with a time; without one the
        // result stays Unknown.
        out.kind = UserStatusKind::Offline;
        out.last_seen = QDateTime::fromSecsSinceEpoch(status.get_int("was_online"), QTimeZone::utc());
    }
    return out;
}

}  // namespace tg
