#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tg {

// An account's authorisation as another client keeps it: its home data centre and the key it is
// authorised with there, plus what that client knew besides. Becomes the sessions row of a
// ".session" file.
struct ImportedSession {
    int dc_id = 0;
    QString server_address;
    int port = 0;
    QByteArray auth_key;  // 256 bytes
    std::optional<qint64> user_id;
    std::optional<qint64> api_id;
    bool is_bot = false;
};

}  // namespace tg
