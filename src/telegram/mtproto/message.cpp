/*
 * Builds and parses MTProto packets and the service bodies inside them. On the way out a body gets
 * its msg_id and seq_no from MsgIdGenerator and SeqNo, the only state kept here between calls, and
 * seal() encrypts it; open() reverses that. The caller then looks at constructor_of() to choose
 * the reader for the body. Layouts are positional, so each reader must take the fields in the
 * order its writer put them.
 */
#include "telegram/mtproto/message.h"

#include "telegram/tl/tl_codec.h"
#include "telegram/tl/tl_error.h"
#include "telegram/tl/tl_reader.h"
#include "telegram/tl/tl_writer.h"

#include <QtEndian>

namespace tg::mtproto {

// None of the constructors in `ids` is 0, so a body that is too short matches none of them.
quint32 constructor_of(QByteArrayView body) {
    if (body.size() < 4)
        return 0;
    return qFromLittleEndian<quint32>(body.data());
}

// The header is 20 bytes: 8 zero bytes in place of the key id, 8 of msg_id and 4 of length.
QByteArray plain_packet(qint64 msg_id, QByteArrayView body) {
    TlWriter w(20 + body.size());
    w.write_int64(0);
    w.write_int64(msg_id);
    w.write_int32(qint32(body.size()));
    w.write_raw(body);
    return w.take();
}

// Looks only at the size and the zero key id; read_plain_packet() checks the length field.
bool is_plain_packet(QByteArrayView packet) {
    return packet.size() >= 20 && qFromLittleEndian<quint64>(packet.data()) == 0;
}

PlainPacket read_plain_packet(QByteArrayView packet) {
    if (!is_plain_packet(packet))
        throw PacketError(QStringLiteral("not an unencrypted message"));
    TlReader r(packet);
    r.skip(8);
    PlainPacket out;
    out.msg_id = r.read_int64();
    const qint32 length = r.read_int32();
    // The length must match exactly, so transport padding has to be gone by now;
    // FrameCodec::feed() cuts it off.
    if (length < 0 || length != r.remaining())
        throw PacketError(QStringLiteral("unencrypted message length does not match"));
    out.body = r.read_raw(length);
    return out;
}

QByteArray seal(QByteArrayView auth_key, const Message &message, Direction direction, RandomSource &random) {
    // 32 is the inner header: salt, session_id and msg_id of 8 bytes each, seq_no and length of 4
    // each.
    const qsizetype base = 32 + message.body.size();
    // Gives 12 to 27 bytes. A body of 20 makes base 52, and 52 + 12 = 64 already fits, so 12 are
    // added; a body of 24 makes 56, and 68 is 4 over a block, so 24 are added for a total of 80.
    // Without the outer % 16 an exact fit would get 16 bytes too many.
    const int padding = 12 + int((16 - (base + 12) % 16) % 16);
    TlWriter w(base + padding);
    w.write_int64(message.salt);
    w.write_int64(message.session_id);
    w.write_int64(message.msg_id);
    w.write_int32(message.seq_no);
    w.write_int32(qint32(message.body.size()));
    w.write_raw(message.body);
    w.write_raw(random.bytes(padding));
    return encrypt_message(auth_key, w.data(), direction);
}

// Salt, session_id and msg_id are returned as they were sent; comparing them with the session is
// up to the caller.
Message open(QByteArrayView auth_key, QByteArrayView packet, Direction direction) {
    DecryptFailure why = DecryptFailure::None;
    const std::optional<QByteArray> plain = decrypt_message(auth_key, packet, direction, &why);
    if (!plain) {
        switch (why) {
            case DecryptFailure::WrongKeyId: throw PacketError(QStringLiteral("packet for another auth key"));
            case DecryptFailure::WrongMsgKey: throw PacketError(QStringLiteral("msg_key does not match"));
            default: throw PacketError(QStringLiteral("packet too short"));
        }
    }
    TlReader r(*plain);
    Message out;
    out.salt = r.read_int64();
    out.session_id = r.read_int64();
    out.msg_id = r.read_int64();
    out.seq_no = r.read_int32();
    const qint32 length = r.read_int32();
    // What is left after the body is the padding: with 48 bytes after the header and a length of
    // 24 it is 24, which is in range. A negative length would make this larger, so the test below
    // looks at the length first.
    const qsizetype padding = r.remaining() - length;
    if (length < 0 || length % 4 != 0 || padding < 12 || padding > 1024)
        throw PacketError(QStringLiteral("message length does not fit the packet"));
    out.body = r.read_raw(length);
    return out;
}

// `low_bits` must be 0..3. At 1500 ms the seconds are 1 and the fraction is half of 2^32, so the
// id is 0x180000000 with low bits 0.
qint64 MsgIdGenerator::next(qint64 now_ms, int low_bits) {
    const quint64 seconds = quint64(now_ms / 1000);
    // Shifting before dividing keeps the precision; 999 << 32 still fits in 64 bits.
    const quint64 fraction = (quint64(now_ms % 1000) << 32) / 1000;
    qint64 id = qint64((seconds << 32) | (fraction & ~quint64(3))) | low_bits;
    // The clock stood still or went back. Adding 4 steps over the two sender bits, so the id grows
    // even when `low_bits` changes: after one ending in 3, low bits 1 give an ending of 5.
    if (id <= _last)
        id = ((_last + 4) & ~qint64(3)) | low_bits;
    _last = id;
    return id;
}

// From a fresh start, the calls false, true, false, true give 0, 1, 2, 3: only content-related
// messages move the counter.
qint32 SeqNo::next(bool content_related) {
    if (!content_related)
        return _n * 2;
    return _n++ * 2 + 1;
}

// Each entry is a 16-byte header and the body, with no constructor id of its own. read_container()
// takes at most 1024 entries.
QByteArray container(const QList<InnerMessage> &messages) {
    TlWriter w;
    w.write_uint32(ids::msg_container);
    w.write_int32(qint32(messages.size()));
    for (const InnerMessage &m : messages) {
        w.write_int64(m.msg_id);
        w.write_int32(m.seq_no);
        w.write_int32(qint32(m.body.size()));
        w.write_raw(m.body);
    }
    return w.take();
}

QList<InnerMessage> read_container(QByteArrayView body) {
    try {
        TlReader r(body);
        if (r.read_uint32() != ids::msg_container)
            throw PacketError(QStringLiteral("not a container"));
        const qint32 count = r.read_int32();
        // Each entry needs at least its 16-byte header, so a count of 3 needs 48 bytes. Testing
        // this first keeps a false count from reserving memory.
        if (count < 0 || count > 1024 || qsizetype(count) * 16 > r.remaining())
            throw PacketError(QStringLiteral("container count out of range"));
        QList<InnerMessage> out;
        out.reserve(count);
        for (qint32 i = 0; i < count; ++i) {
            InnerMessage m;
            m.msg_id = r.read_int64();
            m.seq_no = r.read_int32();
            const qint32 length = r.read_int32();
            if (length < 0 || length > r.remaining())
                throw PacketError(QStringLiteral("container entry longer than the container"));
            m.body = r.read_raw(length);
            out.append(std::move(m));
        }
        return out;
    } catch (const TlDecodeError &e) {
        // Turned into PacketError so that callers catch one type to drop the packet; the
        // PacketErrors thrown above pass through unchanged.
        throw PacketError(QStringLiteral("malformed container: ") + QString::fromUtf8(e.what()));
    }
}

// `result` must already be a serialized object: it is written raw, with no length before it.
QByteArray rpc_result(qint64 req_msg_id, QByteArrayView result) {
    TlWriter w(12 + result.size());
    w.write_uint32(ids::rpc_result);
    w.write_int64(req_msg_id);
    w.write_raw(result);
    return w.take();
}

// A body with another constructor is copied unchanged. One layer is removed: a gzip_packed inside
// the inflated data stays packed.
QByteArray unpack_gzip(QByteArrayView body) {
    if (constructor_of(body) != ids::gzip_packed)
        return body.toByteArray();
    try {
        TlReader r(body);
        r.skip(4);
        return tl_gunzip(r.read_bytes());
    } catch (const TlDecodeError &e) {
        throw PacketError(QStringLiteral("bad gzip_packed: ") + QString::fromUtf8(e.what()));
    }
}

RpcResult read_rpc_result(QByteArrayView body) {
    // 16 bytes are the constructor, the 8-byte request id and at least the constructor of the
    // result.
    if (body.size() < 16 || constructor_of(body) != ids::rpc_result)
        throw PacketError(QStringLiteral("not an rpc_result"));
    RpcResult out;
    out.req_msg_id = qFromLittleEndian<qint64>(body.data() + 4);
    out.result = unpack_gzip(body.sliced(12));
    return out;
}

namespace {

// Constructor, vector constructor, count, then the ids: two ids make 12 + 16 = 28 bytes.
// read_long_vector_after_id() reads this layout.
QByteArray long_vector_message(quint32 id, const QList<qint64> &msg_ids) {
    TlWriter w;
    w.write_uint32(id);
    w.write_uint32(ids::vector);
    w.write_int32(qint32(msg_ids.size()));
    for (qint64 msg_id : msg_ids)
        w.write_int64(msg_id);
    return w.take();
}

}  // namespace

QByteArray msgs_ack(const QList<qint64> &msg_ids) {
    return long_vector_message(ids::msgs_ack, msg_ids);
}

QByteArray msgs_state_req(const QList<qint64> &msg_ids) {
    return long_vector_message(ids::msgs_state_req, msg_ids);
}

QByteArray msg_resend_req(const QList<qint64> &msg_ids) {
    return long_vector_message(ids::msg_resend_req, msg_ids);
}

// write_bytes adds the TL length and alignment, which read_bytes on the other side expects;
// write_raw would leave them out.
QByteArray msgs_state_info(qint64 req_msg_id, QByteArrayView info) {
    TlWriter w;
    w.write_uint32(ids::msgs_state_info);
    w.write_int64(req_msg_id);
    w.write_bytes(QByteArray(info.data(), info.size()));
    return w.take();
}

MsgsStateInfo read_msgs_state_info(QByteArrayView body) {
    try {
        TlReader r(body);
        if (r.read_uint32() != ids::msgs_state_info)
            throw PacketError(QStringLiteral("msgs_state_info expected"));
        MsgsStateInfo out;
        out.req_msg_id = r.read_int64();
        out.info = r.read_bytes();
        return out;
    } catch (const TlDecodeError &e) {
        throw PacketError(QString::fromUtf8(e.what()));
    }
}

// The leading constructor is skipped unchecked, so the caller must have identified the body first.
QList<qint64> read_long_vector_after_id(QByteArrayView body) {
    try {
        TlReader r(body);
        r.skip(4);
        if (r.read_uint32() != ids::vector)
            throw PacketError(QStringLiteral("vector expected"));
        const qint32 count = r.read_int32();
        // Widened before multiplying, because a count near 2^31 times 8 would overflow 32 bits. An
        // empty vector passes and gives an empty list.
        if (count < 0 || qsizetype(count) * 8 > r.remaining())
            throw PacketError(QStringLiteral("vector count out of range"));
        QList<qint64> out;
        for (qint32 i = 0; i < count; ++i)
            out.append(r.read_int64());
        return out;
    } catch (const TlDecodeError &e) {
        throw PacketError(QString::fromUtf8(e.what()));
    }
}

QByteArray ping(qint64 ping_id) {
    TlWriter w;
    w.write_uint32(ids::ping);
    w.write_int64(ping_id);
    return w.take();
}

QByteArray ping_delay_disconnect(qint64 ping_id, qint32 disconnect_delay) {
    TlWriter w;
    w.write_uint32(ids::ping_delay_disconnect);
    w.write_int64(ping_id);
    w.write_int32(disconnect_delay);
    return w.take();
}

// `msg_id` is that of the message that carried the ping. Both arguments are qint64, so the
// compiler does not notice a swap.
QByteArray pong(qint64 msg_id, qint64 ping_id) {
    TlWriter w;
    w.write_uint32(ids::pong);
    w.write_int64(msg_id);
    w.write_int64(ping_id);
    return w.take();
}

// The code field is fixed here and comes before the new salt; bad_msg_notification() has the same
// leading fields but takes its code from the caller.
QByteArray bad_server_salt(qint64 bad_msg_id, qint32 bad_seq_no, qint64 new_salt) {
    TlWriter w;
    w.write_uint32(ids::bad_server_salt);
    w.write_int64(bad_msg_id);
    w.write_int32(bad_seq_no);
    w.write_int32(48);
    w.write_int64(new_salt);
    return w.take();
}

QByteArray bad_msg_notification(qint64 bad_msg_id, qint32 bad_seq_no, qint32 code) {
    TlWriter w;
    w.write_uint32(ids::bad_msg_notification);
    w.write_int64(bad_msg_id);
    w.write_int32(bad_seq_no);
    w.write_int32(code);
    return w.take();
}

QByteArray new_session_created(qint64 first_msg_id, qint64 unique_id, qint64 server_salt) {
    TlWriter w;
    w.write_uint32(ids::new_session_created);
    w.write_int64(first_msg_id);
    w.write_int64(unique_id);
    w.write_int64(server_salt);
    return w.take();
}

// Names no request itself; wrapping it with rpc_result() ties it to one.
QByteArray rpc_error(qint32 code, const QString &message) {
    TlWriter w;
    w.write_uint32(ids::rpc_error);
    w.write_int32(code);
    w.write_bytes(message.toUtf8());
    return w.take();
}

// The answer is what SeqNo::next() takes. Anything not listed counts as content-related, including
// a body under 4 bytes, whose constructor reads as 0.
bool is_content_related(QByteArrayView body) {
    switch (constructor_of(body)) {
        case ids::msgs_ack:
        case ids::msg_container:
        case ids::gzip_packed:
            return false;
        default:
            return true;
    }
}

}  // namespace tg::mtproto
