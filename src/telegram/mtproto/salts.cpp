/*
 * Builds and parses the future_salts exchange and keeps the salts it yields in order of time. The
 * free functions write and read the wire form, while SaltSchedule holds the list that merge()
 * fills and prunes. salt_at() and running_low() only read that list, and salt_at() depends on the
 * order merge() leaves it in.
 */
#include "telegram/mtproto/salts.h"

#include "telegram/mtproto/message.h"
#include "telegram/tl/tl_error.h"
#include "telegram/tl/tl_reader.h"
#include "telegram/tl/tl_writer.h"

#include <algorithm>

namespace tg::mtproto {

namespace {
constexpr int kMaxSalts = 64;
}  // namespace

QByteArray get_future_salts(qint32 num) {
    TlWriter w;
    w.write_uint32(ids::get_future_salts);
    w.write_int32(num);
    return w.take();
}

QByteArray future_salts(qint64 req_msg_id, qint64 now, const QList<FutureSalt> &salts) {
    TlWriter w;
    w.write_uint32(ids::future_salts);
    w.write_int64(req_msg_id);
    w.write_int32(qint32(now));
    // vector<future_salt>: a bare vector of bare entries, the count and nothing before it.
    w.write_int32(qint32(salts.size()));
    for (const FutureSalt &salt : salts) {
        w.write_int32(qint32(salt.valid_since));
        w.write_int32(qint32(salt.valid_until));
        w.write_int64(salt.salt);
    }
    return w.take();
}

FutureSalts read_future_salts(QByteArrayView body) {
    TlReader r(body);
    if (r.read_uint32() != ids::future_salts)
        throw TlDecodeError(QStringLiteral("expected future_salts"));
    FutureSalts out;
    out.req_msg_id = r.read_int64();
    // Goes through quint32 so that a time past 2^31 - 1 stays positive instead of turning negative
    // when widened to qint64.
    out.now = quint32(r.read_int32());
    const qint32 count = r.read_int32();
    // An entry takes 16 bytes (4 + 4 + 8), so 3 entries need at least 48 bytes left. Checking
    // before the loop keeps a false count from driving it.
    if (count < 0 || count > kMaxSalts || r.remaining() < qsizetype(count) * 16)
        throw TlDecodeError(QStringLiteral("future_salts with %1 entries in %2 bytes").arg(count).arg(r.remaining()));
    for (qint32 i = 0; i < count; ++i) {
        FutureSalt salt;
        salt.valid_since = quint32(r.read_int32());
        salt.valid_until = quint32(r.read_int32());
        salt.salt = r.read_int64();
        out.salts.append(salt);
    }
    return out;
}

void SaltSchedule::merge(const QList<FutureSalt> &salts, qint64 now) {
    for (const FutureSalt &salt : salts) {
        if (salt.valid_until <= salt.valid_since)
            continue;
        auto same = std::find_if(_salts.begin(), _salts.end(),
                                 [&](const FutureSalt &known) { return known.valid_since == salt.valid_since; });
        if (same != _salts.end())
            *same = salt;
        else
            _salts.append(salt);
    }
    _salts.removeIf([now](const FutureSalt &salt) { return salt.valid_until <= now; });
    std::sort(_salts.begin(), _salts.end(),
              [](const FutureSalt &a, const FutureSalt &b) { return a.valid_since < b.valid_since; });
}

std::optional<qint64> SaltSchedule::salt_at(qint64 now) const {
    // The newest salt whose window holds `now` with a margin on both sides; failing that, the newest
    // whose window holds it at all.
    std::optional<qint64> settled;
    std::optional<qint64> open;
    // Later entries overwrite earlier ones, so the sorted list lets the newest win. With A valid
    // 0..1000 and B valid 900..2000, time 930 gives A (settled), 950 gives B (neither is settled
    // and B is the newer open one) and 960 gives B as settled.
    for (const FutureSalt &salt : _salts) {
        if (salt.valid_since > now || salt.valid_until <= now)
            continue;
        open = salt.salt;
        if (salt.valid_since + kUseDelaySeconds <= now && salt.valid_until - kUseDelaySeconds > now)
            settled = salt.salt;
    }
    return settled ? settled : open;
}

bool SaltSchedule::running_low(qint64 now) const {
    const auto ahead = std::count_if(_salts.cbegin(), _salts.cend(),
                                     [now](const FutureSalt &salt) { return salt.valid_until > now; });
    return ahead < kLowWater;
}

}  // namespace tg::mtproto
