#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <optional>

// Server salts over time: the salts Telegram hands out ahead (future_salts), each with the window of
// server time in which it is valid, and the choice of the one to send with.
namespace tg::mtproto {

struct FutureSalt {
    qint64 valid_since = 0;  // server Unix seconds
    qint64 valid_until = 0;
    qint64 salt = 0;

    bool operator==(const FutureSalt &other) const = default;
};

struct FutureSalts {
    qint64 req_msg_id = 0;
    qint64 now = 0;
    QList<FutureSalt> salts;
};

QByteArray get_future_salts(qint32 num);
// The answer, which Telegram sends on its own rather than inside rpc_result.
QByteArray future_salts(qint64 req_msg_id, qint64 now, const QList<FutureSalt> &salts);
// Throws TlDecodeError for a malformed body.
FutureSalts read_future_salts(QByteArrayView body);

// The salts a client knows ahead. A salt is taken a little after its window opens (the previous
// one stays valid for a while), so a clock a few seconds off the server's does not cost a
// bad_server_salt round trip.
class SaltSchedule {
public:
    static constexpr qint64 kUseDelaySeconds = 60;
    // Ask for more while fewer than this many salts are valid from now on.
    static constexpr int kLowWater = 2;

    // Adds salts (a salt already known is replaced) and forgets those whose window has closed.
    void merge(const QList<FutureSalt> &salts, qint64 now);
    void clear() { _salts.clear(); }
    // The salt to send with at `now` (server seconds); none when no known window holds it.
    std::optional<qint64> salt_at(qint64 now) const;
    // Whether the salts valid from `now` on are running out.
    bool running_low(qint64 now) const;
    const QList<FutureSalt> &salts() const { return _salts; }

private:
    QList<FutureSalt> _salts;  // by valid_since
};

}  // namespace tg::mtproto
