/*
 * Remembers how long a method or a chat must be left alone. note turns a wait error into an
 * absolute deadline, and pending reports what is left of it. Both take the time from the caller,
 * so all calls on one registry must use the same clock. for_session shares one registry per
 * session file through weak pointers, so its deadlines last only while someone holds it.
 */
#include "telegram/client/flood_registry.h"

#include "telegram/errors.h"

#include <QFileInfo>

#include <algorithm>
#include <map>

namespace tg {
namespace {

std::mutex registries_mutex;

std::map<QString, std::weak_ptr<FloodRegistry>> &registries() {
    static std::map<QString, std::weak_ptr<FloodRegistry>> all;
    return all;
}

}  // namespace

std::shared_ptr<FloodRegistry> FloodRegistry::for_session(const QString &session_path) {
    if (session_path.isEmpty())
        return std::make_shared<FloodRegistry>();
    // Made absolute so that a relative and a full path to one file find the same registry.
    const QString key = QFileInfo(session_path).absoluteFilePath();
    std::lock_guard lock(registries_mutex);
    auto &all = registries();
    // Registries nobody holds any more are forgotten on the way.
    std::erase_if(all, [](const auto &entry) { return entry.second.expired(); });
    if (auto known = all[key].lock())
        return known;
    auto made = std::make_shared<FloodRegistry>();
    all[key] = made;
    return made;
}

bool FloodRegistry::is_slowmode(const TelegramError &error) {
    return error.is(QStringLiteral("SLOWMODE_WAIT"));
}

int FloodRegistry::flood_seconds(const TelegramError &error) {
    // FLOOD_WAIT_0 still means "not now": waiting nothing and asking again earns the same answer.
    return std::max(1, error.seconds());
}

std::optional<FloodRegistry::Wait> FloodRegistry::pending(const QString &method, qint64 chat_id,
                                                          qint64 now_ms) const {
    std::lock_guard lock(_mutex);
    std::optional<Wait> out;
    const qint64 method_until = _method_until.value(method, 0);
    if (method_until > now_ms)
        out = Wait{method_until - now_ms, false};
    if (chat_id != 0) {
        const qint64 chat_until = _chat_until.value(chat_id, 0);
        // The longer wait is reported: 3000 ms for the method and 8000 ms for the chat give 8000
        // with slowmode set. On a tie the method's wait stays.
        if (chat_until > now_ms && (!out || chat_until - now_ms > out->ms))
            out = Wait{chat_until - now_ms, true};
    }
    return out;
}

int FloodRegistry::note(const TelegramError &error, const QString &method, qint64 chat_id, qint64 now_ms) {
    std::lock_guard lock(_mutex);
    if (is_slowmode(error)) {
        if (chat_id == 0)
            return 0;
        const int seconds = std::max(1, error.seconds());
        // A deadline never moves closer: with 50000 stored, a 10 second wait noted at 20000 would
        // end at 30000, so 50000 stays. The return value is still this error's 10 seconds.
        _chat_until[chat_id] = std::max(_chat_until.value(chat_id, 0), now_ms + qint64(seconds) * 1000);
        return seconds;
    }
    if (!error.is_flood_wait() || method.isEmpty())
        return 0;
    const int seconds = flood_seconds(error);
    _method_until[method] = std::max(_method_until.value(method, 0), now_ms + qint64(seconds) * 1000);
    return seconds;
}

}  // namespace tg
