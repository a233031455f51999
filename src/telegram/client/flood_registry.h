#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <mutex>
#include <optional>

namespace tg {

class TelegramError;

// The waits Telegram imposed on one account: FLOOD_WAIT deadlines per method and SLOWMODE_WAIT
// deadlines per chat. A call made again before its deadline would only earn a longer wait (and
// counts against the account), so the client answers it from here without asking Telegram.
//
// Any thread: the clients of one session file share a registry (the pool's, the listener's and a
// temporary sending client all speak for the same account).
class FloodRegistry {
public:
    // The registry of the session file `session_path`; a private one for an empty path (an in-memory
    // session is nobody else's).
    static std::shared_ptr<FloodRegistry> for_session(const QString &session_path);

    struct Wait {
        qint64 ms = 0;         // still to wait
        bool slowmode = false; // a chat's slow mode rather than the method's flood wait
    };
    // The wait still standing for `method` (and for the chat `chat_id` when not 0), if any.
    std::optional<Wait> pending(const QString &method, qint64 chat_id, qint64 now_ms) const;

    // Remembers the deadline a FLOOD_WAIT_X / FLOOD_PREMIUM_WAIT_X (per method; X = 0 counts as one
    // second) or a SLOWMODE_WAIT_X (per chat) answer sets. Other errors, FROZEN_METHOD_INVALID
    // among them, set none. Returns the wait in seconds that was recorded (0: none).
    int note(const TelegramError &error, const QString &method, qint64 chat_id, qint64 now_ms);

    // The seconds Telegram asks for in a flood-wait answer, as the client honours them.
    static int flood_seconds(const TelegramError &error);
    static bool is_slowmode(const TelegramError &error);

private:
    mutable std::mutex _mutex;
    QHash<QString, qint64> _method_until;  // method → deadline (ms)
    QHash<qint64, qint64> _chat_until;     // marked chat id → deadline (ms)
};

}  // namespace tg
