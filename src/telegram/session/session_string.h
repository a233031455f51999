#pragma once

#include "telegram/session/imported_session.h"
#include "telegram/session/session_records.h"

#include <QString>

namespace tg {

// Sessions written as one line of text, as operators paste and sell them.
//
// The widely used Python client's form (the one whose ".session" layout this program keeps): "1"
// followed by URL-safe base64 of dc id (1 byte), the server's IPv4 or IPv6 address (4 or 16 bytes),
// port (2 bytes, big-endian) and the 256-byte auth key.
//
// The other Python client's forms (URL-safe base64, padding stripped), told apart by their length:
// dc id (1), test mode (1), auth key (256), user id (4), is bot (1) in its first release; the same
// with an 8-byte user id later; dc id (1), api id (4), test mode (1), auth key (256), user id (8),
// is bot (1) today. All big-endian. They name no address: it comes from known_dc_address().
//
// Any thread; pure functions.
class SessionString {
public:
    enum class Form { V7, OtherClientOld, OtherClientOld64, OtherClient };

    // The home data centre in the first form. Throws AppError when it has no key or no usable
    // address.
    static QString encode(const SessionDc &dc);
    // Any of the forms above, blanks around it ignored. Throws AppError with the reason (Chinese)
    // for anything else, and for test-server sessions of the other client.
    static ImportedSession decode(const QString &text, Form *form = nullptr);
};

}  // namespace tg
