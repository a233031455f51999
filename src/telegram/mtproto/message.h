#pragma once

#include "core/app_error.h"
#include "telegram/mtproto/crypto.h"

#include <QByteArray>
#include <QList>

// MTProto messages: the unencrypted form of the key exchange, the encrypted form of a session, msg_id
// and seq_no bookkeeping, and the service constructors that both ends write by hand. Any thread.
namespace tg::mtproto {

// A packet that fails a check (bad msg_key, wrong session, malformed layout). The connection may
// go on; the packet is dropped.
class PacketError : public AppError {
public:
    using AppError::AppError;
};

namespace ids {
inline constexpr quint32 rpc_result = 0xf35c6d01;
inline constexpr quint32 rpc_error = 0x2144ca19;
inline constexpr quint32 msg_container = 0x73f1f8dc;
inline constexpr quint32 gzip_packed = 0x3072cfa1;
inline constexpr quint32 msgs_ack = 0x62d6b459;
inline constexpr quint32 bad_msg_notification = 0xa7eff811;
inline constexpr quint32 bad_server_salt = 0xedab447b;
inline constexpr quint32 new_session_created = 0x9ec20908;
inline constexpr quint32 ping = 0x7abe77ec;
inline constexpr quint32 ping_delay_disconnect = 0xf3427b8c;
inline constexpr quint32 pong = 0x347773c5;
inline constexpr quint32 get_future_salts = 0xb921bd04;
inline constexpr quint32 future_salts = 0xae500895;
inline constexpr quint32 msg_detailed_info = 0x276d3ec6;
inline constexpr quint32 msg_new_detailed_info = 0x809db6df;
inline constexpr quint32 msgs_state_req = 0xda69fb52;
inline constexpr quint32 msg_resend_req = 0x7d861a08;
inline constexpr quint32 msgs_state_info = 0x04deb57d;
inline constexpr quint32 destroy_session = 0xe7512126;
inline constexpr quint32 invoke_with_layer = 0xda9b0d0d;
inline constexpr quint32 vector = 0x1cb5c415;
}  // namespace ids

quint32 constructor_of(QByteArrayView body);  // 0 for less than 4 bytes

// --- Unencrypted messages (the key exchange) ----------------------------------------------------------

QByteArray plain_packet(qint64 msg_id, QByteArrayView body);
struct PlainPacket {
    qint64 msg_id = 0;
    QByteArray body;
};
// Throws PacketError unless the packet is an unencrypted message.
PlainPacket read_plain_packet(QByteArrayView packet);
bool is_plain_packet(QByteArrayView packet);

// --- Encrypted messages ------------------------------------------------------------------------------

struct Message {
    qint64 salt = 0;
    qint64 session_id = 0;
    qint64 msg_id = 0;
    qint32 seq_no = 0;
    QByteArray body;
};

// Encrypts with 12..1024 bytes of random padding (the least that makes a multiple of 16).
QByteArray seal(QByteArrayView auth_key, const Message &message, Direction direction, RandomSource &random);
// Decrypts and checks the layout (length field, padding 12..1024). Throws PacketError.
Message open(QByteArrayView auth_key, QByteArrayView packet, Direction direction);

// msg_id from Unix time in milliseconds: seconds in the high half, the fraction in the low half,
// strictly increasing, with the low two bits chosen by the sender (client 0; server 1 for answers,
// 3 otherwise).
class MsgIdGenerator {
public:
    qint64 next(qint64 now_ms, int low_bits = 0);
    qint64 last() const { return _last; }

private:
    qint64 _last = 0;
};

// seq_no: 2n+1 for a content-related message (then n grows), 2n for the others.
class SeqNo {
public:
    qint32 next(bool content_related);
    void shift(qint32 delta) { _n = std::max<qint32>(0, _n + delta); }
    qint32 count() const { return _n; }

private:
    qint32 _n = 0;
};

// Seconds of a msg_id.
inline qint64 msg_id_seconds(qint64 msg_id) {
    return qint64(quint64(msg_id) >> 32);
}

// --- Service constructors -----------------------------------------------------------------------------

struct InnerMessage {
    qint64 msg_id = 0;
    qint32 seq_no = 0;
    QByteArray body;
};
QByteArray container(const QList<InnerMessage> &messages);
// Throws PacketError for a malformed container.
QList<InnerMessage> read_container(QByteArrayView body);

QByteArray rpc_result(qint64 req_msg_id, QByteArrayView result);
struct RpcResult {
    qint64 req_msg_id = 0;
    QByteArray result;  // gzip_packed already inflated
};
RpcResult read_rpc_result(QByteArrayView body);

QByteArray msgs_ack(const QList<qint64> &msg_ids);
QList<qint64> read_long_vector_after_id(QByteArrayView body);  // msgs_ack and the like
QByteArray msgs_state_req(const QList<qint64> &msg_ids);
QByteArray msg_resend_req(const QList<qint64> &msg_ids);
// The answer to msgs_state_req (whose own msg_id is req_msg_id): one state byte per asked id.
QByteArray msgs_state_info(qint64 req_msg_id, QByteArrayView info);
struct MsgsStateInfo {
    qint64 req_msg_id = 0;
    QByteArray info;
};
MsgsStateInfo read_msgs_state_info(QByteArrayView body);  // throws PacketError

QByteArray ping(qint64 ping_id);
QByteArray ping_delay_disconnect(qint64 ping_id, qint32 disconnect_delay);
QByteArray pong(qint64 msg_id, qint64 ping_id);

QByteArray bad_server_salt(qint64 bad_msg_id, qint32 bad_seq_no, qint64 new_salt);
QByteArray bad_msg_notification(qint64 bad_msg_id, qint32 bad_seq_no, qint32 code);
QByteArray new_session_created(qint64 first_msg_id, qint64 unique_id, qint64 server_salt);
QByteArray rpc_error(qint32 code, const QString &message);

// Whether a message with this body must be content-related (odd seq_no, acknowledged).
bool is_content_related(QByteArrayView body);

// A body's payload after an optional gzip_packed wrapper.
QByteArray unpack_gzip(QByteArrayView body);

}  // namespace tg::mtproto
