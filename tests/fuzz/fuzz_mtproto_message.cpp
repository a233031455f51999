// libFuzzer target for encrypted MTProto messages (built by scripts/fuzz; tests/fuzz/mtproto_message.fuzz).
//
// The first byte picks what the rest is: a packet off the wire (opened as is: almost always refused at
// msg_key, which must be all that happens), the plaintext of a packet (encrypted with a fixed key so the
// layout checks behind the msg_key run on it), or the body of a message (sealed and opened again, then
// read as the backend reads what arrives). Refusals are PacketError or TlError; anything else (a crash,
// a sanitizer report, an allocation beyond what the bytes carry) is a finding.

#include "telegram/mtproto/message.h"
#include "telegram/mtproto/salts.h"
#include "telegram/tl/tl_codec.h"
#include "telegram/tl/tl_error.h"
#include "fuzz_support.h"

#include <QDir>
#include <QFile>
#include <cstdint>
#include <cstdlib>

using namespace tg::mtproto;

namespace {

class FixedRandom : public RandomSource {
public:
    QByteArray bytes(int count) override { return QByteArray(count, '\x5c'); }
};

const QByteArray &auth_key() {
    static const QByteArray key = [] {
        QByteArray k(256, '\0');
        for (int i = 0; i < k.size(); ++i)
            k[i] = char(i * 7 + 3);
        return k;
    }();
    return key;
}

// What the backend does with a message body it received, containers and wrappers included.
void walk(const QByteArray &body, int depth) {
    if (depth > 4)
        return;
    switch (constructor_of(body)) {
        case ids::msg_container:
            for (const InnerMessage &inner : read_container(body))
                walk(inner.body, depth + 1);
            return;
        case ids::gzip_packed:
            walk(unpack_gzip(body), depth + 1);
            return;
        case ids::rpc_result:
            walk(read_rpc_result(body).result, depth + 1);
            return;
        case ids::msgs_ack:
        case ids::msgs_state_req:
        case ids::msg_resend_req:
            (void)read_long_vector_after_id(body);
            return;
        case ids::msgs_state_info:
            (void)read_msgs_state_info(body);
            return;
        case ids::future_salts:
            (void)read_future_salts(body);
            return;
        default:
            (void)tl_parse_object(body);
    }
}

void write_seeds(const QString &dir) {
    FixedRandom random;
    const QByteArray pong_body = pong(0x1234, 0x5678);
    QList<InnerMessage> inner;
    inner.append(InnerMessage{0x6000000000000001, 1, rpc_result(0x5000000000000000, tl_gzip_pack(pong_body))});
    inner.append(InnerMessage{0x6000000000000005, 2, msgs_ack({1, 2, 3})});
    inner.append(InnerMessage{0x6000000000000009, 3, msgs_state_req({7, 8})});
    const QByteArray body = container(inner);
    Message message;
    message.salt = 1;
    message.session_id = 2;
    message.msg_id = 0x600000000000000d;
    message.seq_no = 4;
    message.body = body;
    const QByteArray packet = seal(auth_key(), message, Direction::ServerToClient, random);
    write_fuzz_seed(dir, QStringLiteral("packet"), 0, packet);
    write_fuzz_seed(dir, QStringLiteral("body"), 2, body);
    write_fuzz_seed(dir, QStringLiteral("rpc-error"), 2, rpc_result(9, rpc_error(-503, QStringLiteral("Timeout"))));
    write_fuzz_seed(dir, QStringLiteral("state-info"), 2, msgs_state_info(5, QByteArray("\x04\x03\x01", 3)));
}

}  // namespace

void write_fuzz_seeds(const QString &dir) {
    write_seeds(dir);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const QByteArrayView input(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    FixedRandom random;
    try {
        switch (data[0] % 3) {
            case 0: {
                walk(open(auth_key(), input, Direction::ServerToClient).body, 0);
                break;
            }
            case 1: {
                // The plaintext, padded to whole blocks, behind a valid msg_key.
                QByteArray plain = input.toByteArray();
                plain.append(QByteArray((16 - plain.size() % 16) % 16, '\0'));
                if (plain.isEmpty())
                    return 0;
                const QByteArray packet = encrypt_message(auth_key(), plain, Direction::ServerToClient);
                walk(open(auth_key(), packet, Direction::ServerToClient).body, 0);
                break;
            }
            default: {
                Message message;
                message.msg_id = 0x6000000000000001;
                message.body = input.toByteArray();
                const Message back = open(auth_key(), seal(auth_key(), message, Direction::ServerToClient, random),
                                          Direction::ServerToClient);
                if (back.body != message.body)
                    std::abort();
                walk(back.body, 0);
                break;
            }
        }
    } catch (const PacketError &) {
    } catch (const TlError &) {
    }
    return 0;
}
