/*
 * Runs both ends of the MTProto key exchange, turning three request and answer pairs into a shared
 * 2048-bit auth key and a first salt. The client goes from start() through on_answer(), which
 * picks the handler by _step; the server's on_request() goes by the constructor id of the request
 * and by which of its fields are already filled. Nonces kept from earlier steps tie each message
 * to its exchange, and both sides derive the same temporary AES key from server_nonce and
 * new_nonce. What a peer sends is parsed, matched and range-checked before it enters the key
 * computation, and a mismatch ends in a HandshakeError.
 */
#include "telegram/mtproto/handshake.h"

#include "telegram/mtproto/message.h"
#include "telegram/tl/tl_error.h"
#include "telegram/tl/tl_reader.h"
#include "telegram/tl/tl_writer.h"

#include <QtEndian>

// The key exchange is written and read by hand: its objects declare binary numbers as TL `string`,
// which the schema-driven codec reads as text.
namespace tg::mtproto {
namespace {

namespace hs {
// Each object starts with one of these ids as its first four bytes, so the value picks the layout
// that follows. Client and server code share the constants, and changing one breaks the exchange
// with other implementations.
constexpr quint32 req_pq_multi = 0xbe7e8ef1;
constexpr quint32 res_pq = 0x05162463;
constexpr quint32 p_q_inner_data_dc = 0xa9f55f95;
constexpr quint32 req_dh_params = 0xd712e4be;
constexpr quint32 server_dh_params_ok = 0xd0e8075c;
constexpr quint32 server_dh_params_fail = 0x79cb045d;
constexpr quint32 server_dh_inner_data = 0xb5890dba;
constexpr quint32 client_dh_inner_data = 0x6643b654;
constexpr quint32 set_client_dh_params = 0xf5045f1f;
constexpr quint32 dh_gen_ok = 0x3bcbf734;
constexpr quint32 dh_gen_retry = 0x46dc1fb9;
constexpr quint32 dh_gen_fail = 0xa69dae02;
}  // namespace hs

// The number says which outcome is being confirmed: 1 for dh_gen_ok, 2 for dh_gen_retry, 3 for
// dh_gen_fail. Since new_nonce and the auth key both go into the hash, a match shows that the
// other side holds the same values for that outcome.
QByteArray dh_inner_hash(QByteArrayView new_nonce, int number, QByteArrayView auth_key) {
    // new_nonce_hashN: the low 128 bits of SHA1(new_nonce ‖ N ‖ auth_key_aux_hash), where
    // auth_key_aux_hash is the HIGH 64 bits of SHA1(auth_key).
    const QByteArray aux = sha1({auth_key}).left(8);
    // SHA1 gives 20 bytes, so dropping the first 4 leaves the 16 that go on the wire.
    return sha1({new_nonce, QByteArray(1, char(number)), aux}).mid(4, 16);
}

// Both sides compute the salt themselves, so it is not sent. The 8 XORed bytes are read as
// little-endian: if they come out as 02 00 00 00 00 00 00 00, the salt is 2 on any host.
qint64 initial_salt(QByteArrayView new_nonce, QByteArrayView server_nonce) {
    const QByteArray x = xor_bytes(new_nonce.first(8), server_nonce.first(8));
    return qFromLittleEndian<qint64>(x.constData());
}

// data ‖ random padding to a multiple of 16, after its SHA1.
QByteArray with_hash(QByteArrayView data, RandomSource &random) {
    QByteArray out = sha1({data}) + data.toByteArray();
    // The hash counts towards the block size. A 100-byte object makes 120 bytes with its SHA1 and
    // gets 8 bytes of padding, 128 in all; the outer % 16 turns a pad of 16 into 0 when the total
    // is already whole blocks.
    const int pad = int((16 - out.size() % 16) % 16);
    return out + random.bytes(pad);
}

// Runs `read` over a body, turning truncation into a HandshakeError.
template <typename Read>
auto reading(QByteArrayView body, const char *what, Read read) {
    // The TlReader lives only for this call, so `read` must return its values and not the reader.
    // `what` names the object in the error text; exceptions other than TlError are not translated
    // here.
    try {
        TlReader r(body);
        return read(r);
    } catch (const TlError &e) {
        throw HandshakeError(QStringLiteral("%1 unreadable: %2").arg(QLatin1String(what), QString::fromUtf8(e.what())));
    }
}

// Consumes the four id bytes, so the reader stands at the first field afterwards.
void expect_id(TlReader &r, quint32 id, const char *what) {
    if (r.read_uint32() != id)
        throw HandshakeError(QStringLiteral("%1 expected").arg(QLatin1String(what)));
}

// The decrypted fields of the server's DH answer. The reader below checks only the hash and
// padding; comparing the nonces and judging the group are left to _on_dh_params.
struct DhInner {
    QByteArray nonce, server_nonce, dh_prime, g_a;
    int g = 0;
    qint64 server_time = 0;
};

// SHA1(data) ‖ data ‖ padding, the data being server_DH_inner_data; the hash covers exactly the
// object.
DhInner read_dh_inner(QByteArrayView decrypted) {
    // 20 bytes of SHA1 plus a 4-byte constructor id are the least that can be looked at; the test
    // also keeps sliced(20) and first(20) within the data.
    if (decrypted.size() < 20 + 4)
        throw HandshakeError(QStringLiteral("encrypted answer too short"));
    return reading(decrypted.sliced(20), "server_DH_inner_data", [&](TlReader &r) {
        expect_id(r, hs::server_dh_inner_data, "server_DH_inner_data");
        DhInner out;
        out.nonce = r.read_raw(16);
        out.server_nonce = r.read_raw(16);
        out.g = r.read_int32();
        out.dh_prime = r.read_bytes();
        out.g_a = r.read_bytes();
        out.server_time = r.read_int32();
        // Padding only fills up the last AES block, so 15 bytes is the most that can be left over.
        if (r.remaining() > 15)
            throw HandshakeError(QStringLiteral("encrypted answer has too much padding"));
        // The padding is outside the hash, and where the object ends is known only once its fields
        // are read. Hence the hash is checked last, over the r.position() bytes consumed after the
        // leading SHA1.
        if (sha1({decrypted.sliced(20, r.position())}) != decrypted.first(20))
            throw HandshakeError(QStringLiteral("encrypted answer hash does not match"));
        return out;
    });
}

// The server's view of the client's DH message; on_request compares the nonces and checks the
// range of g_b.
struct ClientDhInner {
    QByteArray nonce, server_nonce, g_b;
    qint64 retry_id = 0;
};

// Mirrors read_dh_inner with the client's fields: parse first to learn the object's length, then
// check the hash over exactly that many bytes.
ClientDhInner read_client_dh_inner(QByteArrayView decrypted) {
    if (decrypted.size() < 20 + 4)
        throw HandshakeError(QStringLiteral("encrypted data too short"));
    return reading(decrypted.sliced(20), "client_DH_inner_data", [&](TlReader &r) {
        expect_id(r, hs::client_dh_inner_data, "client_DH_inner_data");
        ClientDhInner out;
        out.nonce = r.read_raw(16);
        out.server_nonce = r.read_raw(16);
        out.retry_id = r.read_int64();
        out.g_b = r.read_bytes();
        if (r.remaining() > 15)
            throw HandshakeError(QStringLiteral("encrypted data has too much padding"));
        if (sha1({decrypted.sliced(20, r.position())}) != decrypted.first(20))
            throw HandshakeError(QStringLiteral("encrypted data hash does not match"));
        return out;
    });
}

}  // namespace

// Random bytes are drawn in a fixed order: nonce, new_nonce, RSA padding, then b and the AES
// padding. With a fixed RandomSource, reordering these draws changes every later message.
ClientHandshake::ClientHandshake(QList<RsaPublicKey> keys, int dc_id, std::shared_ptr<RandomSource> random,
                                 std::shared_ptr<TelegramClock> clock)
    : _keys(std::move(keys)), _dc_id(dc_id), _random(std::move(random)), _clock(std::move(clock)) {}

// Must be called before on_answer(). The nonce made here is what all later answers are compared
// with.
QByteArray ClientHandshake::start() {
    _nonce = _random->bytes(16);
    _step = Step::ResPq;
    TlWriter w;
    w.write_uint32(hs::req_pq_multi);
    w.write_raw(_nonce);
    return w.take();
}

// Returns the next request to send, or an empty array once the exchange is done. An answer that
// comes when none is awaited, as after Step::Done, throws.
QByteArray ClientHandshake::on_answer(QByteArrayView body) {
    switch (_step) {
        case Step::ResPq: return _on_res_pq(body);
        case Step::DhParams: return _on_dh_params(body);
        case Step::DhGen: return _on_dh_gen(body);
        default: throw HandshakeError(QStringLiteral("unexpected answer"));
    }
}

QByteArray ClientHandshake::_on_res_pq(QByteArrayView body) {
    struct ResPq {
        QByteArray nonce, server_nonce, pq;
        QList<qint64> fingerprints;
    };
    const ResPq res = reading(body, "resPQ", [](TlReader &r) {
        expect_id(r, hs::res_pq, "resPQ");
        ResPq out;
        out.nonce = r.read_raw(16);
        out.server_nonce = r.read_raw(16);
        out.pq = r.read_bytes();
        if (r.read_uint32() != ids::vector)
            throw HandshakeError(QStringLiteral("resPQ fingerprints are not a vector"));
        // The count comes from the peer, so it is bounded before the loop relies on it.
        const qint32 count = r.read_int32();
        if (count < 0 || count > 64)
            throw HandshakeError(QStringLiteral("resPQ fingerprint count out of range"));
        for (qint32 i = 0; i < count; ++i)
            out.fingerprints.append(r.read_int64());
        return out;
    });
    if (res.nonce != _nonce)
        throw HandshakeError(QStringLiteral("resPQ does not answer our nonce"));
    // Kept only after the nonce has matched, since the temporary key is later derived from it.
    _server_nonce = res.server_nonce;
    const RsaPublicKey *chosen = nullptr;
    // The server's order decides: the first offered fingerprint that belongs to one of our keys
    // wins, whatever the order of _keys. `chosen` points into _keys, so the list must stay
    // unchanged until the request is built.
    for (qint64 print : res.fingerprints) {
        for (const RsaPublicKey &key : _keys)
            if (key.fingerprint() == print) {
                chosen = &key;
                break;
            }
        if (chosen)
            break;
    }
    if (!chosen)
        throw HandshakeError(QStringLiteral("the server offers no RSA key we trust"));
    quint64 p = 0, q = 0;
    // u64_from_be refuses more than 8 significant bytes; the catch turns that into the error type
    // the rest of the exchange uses.
    try {
        const auto factors = factorize_pq(u64_from_be(res.pq));
        p = factors.first;
        q = factors.second;
    } catch (const std::invalid_argument &e) {
        throw HandshakeError(QStringLiteral("pq cannot be factorised: ") + QString::fromUtf8(e.what()));
    }
    // This value leaves the client only inside the RSA-encrypted block. The temporary AES key
    // depends on it, so only the holder of the RSA private key can produce a readable DH answer.
    _new_nonce = _random->bytes(32);
    TlWriter inner;
    inner.write_uint32(hs::p_q_inner_data_dc);
    inner.write_bytes(res.pq);
    inner.write_bytes(be_from_u64(p));
    inner.write_bytes(be_from_u64(q));
    inner.write_raw(_nonce);
    inner.write_raw(_server_nonce);
    inner.write_raw(_new_nonce);
    inner.write_int32(_dc_id);
    // RSA_PAD takes at most 144 bytes. With an 8-byte pq and 4-byte factors the object has 4 + 12
    // + 8 + 8 + 16 + 16 + 32 + 4 = 100 bytes, counting the TL length bytes and alignment.
    const QByteArray encrypted = rsa_pad_encrypt(inner.data(), *chosen, *_random);
    // Set once every check has passed; an exception earlier in the method leaves the step at
    // ResPq.
    _step = Step::DhParams;
    TlWriter w;
    w.write_uint32(hs::req_dh_params);
    w.write_raw(_nonce);
    w.write_raw(_server_nonce);
    w.write_bytes(be_from_u64(p));
    w.write_bytes(be_from_u64(q));
    // Tells the server which key the block was encrypted with; p and q are repeated in the open
    // beside it.
    w.write_int64(chosen->fingerprint());
    w.write_bytes(encrypted);
    return w.take();
}

QByteArray ClientHandshake::_on_dh_params(QByteArrayView body) {
    // Tested before parsing, so that a refusal is reported as such and not as a missing
    // server_DH_params_ok.
    if (constructor_of(body) == hs::server_dh_params_fail)
        throw HandshakeError(QStringLiteral("the server refused the DH parameters"));
    struct Ok {
        QByteArray nonce, server_nonce, encrypted;
    };
    const Ok ok = reading(body, "server_DH_params", [](TlReader &r) {
        expect_id(r, hs::server_dh_params_ok, "server_DH_params_ok");
        Ok out;
        out.nonce = r.read_raw(16);
        out.server_nonce = r.read_raw(16);
        out.encrypted = r.read_bytes();
        return out;
    });
    if (ok.nonce != _nonce || ok.server_nonce != _server_nonce)
        throw HandshakeError(QStringLiteral("server_DH_params does not answer our nonces"));
    const KeyIv tmp = handshake_key_iv(_server_nonce, _new_nonce);
    // Stored because the client's own DH message, and each retry of it, is encrypted with the same
    // key and IV.
    _tmp_key = tmp.key;
    _tmp_iv = tmp.iv;
    // IGE works on whole 16-byte blocks and aes_ige_decrypt throws std::invalid_argument for other
    // lengths, so the length is checked here to report a HandshakeError.
    if (ok.encrypted.isEmpty() || ok.encrypted.size() % 16 != 0)
        throw HandshakeError(QStringLiteral("encrypted answer is not whole blocks"));
    const DhInner inner = read_dh_inner(aes_ige_decrypt(ok.encrypted, _tmp_key, _tmp_iv));
    // The nonces appear outside and inside the encrypted part. The outer pair was compared above,
    // and this compares the pair that the inner hash covers.
    if (inner.nonce != _nonce || inner.server_nonce != _server_nonce)
        throw HandshakeError(QStringLiteral("server_DH_inner_data does not answer our nonces"));
    _g = inner.g;
    _dh_prime = inner.dh_prime;
    _g_a = inner.g_a;
    // The group comes from the server, so it is checked before anything is raised to a power in
    // it. The check also confines g to 2..7, which makes the later cast to quint64 harmless.
    const QString why = check_dh_group(_dh_prime, _g);
    if (!why.isEmpty())
        throw HandshakeError(why);
    if (!dh_value_in_range(_g_a, _dh_prime))
        throw HandshakeError(QStringLiteral("g_a out of the safe range"));
    // Server time minus local time, so adding it to the local clock gives server time. The server
    // sends whole seconds: 1000 s against a local 998500 ms gives +1500.
    _time_offset_ms = inner.server_time * 1000 - _clock->now_ms();
    _step = Step::DhGen;
    return _client_dh_params();
}

// Used for the first attempt and for each retry. Every call draws a new b and replaces _auth_key,
// while the nonces and the temporary key stay the same.
QByteArray ClientHandshake::_client_dh_params() {
    QByteArray b, g_b;
    // A g_b outside the range the server accepts is thrown away with its b, and a new b is drawn.
    do {
        b = _random->bytes(256);
        g_b = mod_pow(be_from_u64(quint64(_g)), b, _dh_prime, 256);
    } while (!dh_value_in_range(g_b, _dh_prime));
    // g_a^b equals the server's g_b^a. The width of 256 keeps leading zero bytes; without them the
    // two sides could hash and use keys of different lengths.
    _auth_key = mod_pow(_g_a, b, _dh_prime, 256);
    TlWriter inner;
    inner.write_uint32(hs::client_dh_inner_data);
    inner.write_raw(_nonce);
    inner.write_raw(_server_nonce);
    inner.write_int64(_retry_id);
    inner.write_bytes(g_b);
    // With a 256-byte g_b the object takes 4 + 16 + 16 + 8 + 260 = 304 bytes; SHA1 makes it 324
    // and 12 bytes of padding give 336, or 21 blocks.
    const QByteArray encrypted = aes_ige_encrypt(with_hash(inner.data(), *_random), _tmp_key, _tmp_iv);
    TlWriter w;
    w.write_uint32(hs::set_client_dh_params);
    w.write_raw(_nonce);
    w.write_raw(_server_nonce);
    w.write_bytes(encrypted);
    return w.take();
}

QByteArray ClientHandshake::_on_dh_gen(QByteArrayView body) {
    struct Gen {
        quint32 id = 0;
        QByteArray nonce, server_nonce, hash;
    };
    // The three possible answers share one layout and differ in the id, so they are parsed
    // together and told apart afterwards.
    const Gen answer = reading(body, "dh_gen answer", [](TlReader &r) {
        Gen out;
        out.id = r.read_uint32();
        out.nonce = r.read_raw(16);
        out.server_nonce = r.read_raw(16);
        out.hash = r.read_raw(16);
        return out;
    });
    if (answer.nonce != _nonce || answer.server_nonce != _server_nonce)
        throw HandshakeError(QStringLiteral("dh_gen answer does not answer our nonces"));
    if (answer.id == hs::dh_gen_ok) {
        // Only this match shows that the server computed the same key, so the result is published
        // after it and not before.
        if (answer.hash != dh_inner_hash(_new_nonce, 1, _auth_key))
            throw HandshakeError(QStringLiteral("dh_gen_ok hash does not match"));
        AuthKeyResult result;
        result.auth_key = _auth_key;
        result.server_salt = initial_salt(_new_nonce, _server_nonce);
        result.time_offset_ms = _time_offset_ms;
        _result = result;
        _step = Step::Done;
        return {};
    }
    if (answer.id == hs::dh_gen_retry) {
        if (answer.hash != dh_inner_hash(_new_nonce, 2, _auth_key))
            throw HandshakeError(QStringLiteral("dh_gen_retry hash does not match"));
        // The counter is raised before the test, so a count of 5 still gets another attempt and 6
        // ends the exchange.
        if (++_retries > 5)
            throw HandshakeError(QStringLiteral("the server asked for too many retries"));
        // Names the rejected key by the first 8 bytes of its SHA1. It has to be taken before
        // _client_dh_params() overwrites _auth_key. The step stays at DhGen, as the same kind of
        // answer is awaited again.
        _retry_id = qFromLittleEndian<qint64>(sha1({_auth_key}).constData());
        return _client_dh_params();
    }
    if (answer.id == hs::dh_gen_fail)
        throw HandshakeError(QStringLiteral("the server failed the key exchange (dh_gen_fail)"));
    throw HandshakeError(QStringLiteral("unexpected answer to set_client_DH_params"));
}

// --- server ----------------------------------------------------------------------------------------

ServerHandshake::ServerHandshake(const RsaKeyPair &key, QByteArray dh_prime, int g,
                                 std::shared_ptr<RandomSource> random, std::shared_ptr<TelegramClock> clock)
    : _key(key), _dh_prime(std::move(dh_prime)), _g(g), _random(std::move(random)), _clock(std::move(clock)) {}

namespace {
// A random prime of 31 bits (so pq stays under 2^62).
quint64 random_prime(RandomSource &random) {
    for (;;) {
        // OR with 0x40000001 sets bits 30 and 0, and the mask clears everything from bit 31 up.
        // Candidates are thus odd and lie between 2^30 + 1 and 2^31 - 1.
        quint64 candidate = (quint64(quint32(random.next_long())) | 0x40000001ULL) & 0x7fffffffULL;
        bool prime = true;
        // Even divisors are skipped because the candidate is odd. The largest divisor tried is
        // about 46340, the square root of 2^31, so plain trial division is quick enough.
        for (quint64 d = 3; d * d <= candidate; d += 2)
            if (candidate % d == 0) {
                prime = false;
                break;
            }
        if (prime)
            return candidate;
    }
}

// `length` leaves out whatever follows the object in the RSA block, which the older form's hash
// check needs.
struct PqInner {
    QByteArray pq, nonce, server_nonce, new_nonce;
    qsizetype length = 0;  // bytes the object takes
};

// p_q_inner_data in any of its forms (with or without the DC, or for a temporary key), read by hand
// because the older forms are no longer in the schema.
PqInner read_pq_inner(QByteArrayView data) {
    try {
        TlReader r(data);
        const quint32 id = r.read_uint32();
        if (id != 0x83c95aec && id != 0xa9f55f95 && id != 0x56fddf88 && id != 0x3c6a84d4)
            throw HandshakeError(QStringLiteral("not a p_q_inner_data"));
        PqInner out;
        out.pq = r.read_bytes();
        // Read only to move past them; on_request has already compared the p and q sent in the
        // open.
        r.read_bytes();  // p
        r.read_bytes();  // q
        out.nonce = r.read_raw(16);
        out.server_nonce = r.read_raw(16);
        out.new_nonce = r.read_raw(32);
        // The trailing fields depend on the form: 4 bytes for the DC or the expiry alone, 8 for
        // both. They must be consumed although their values are not used, or `length` would fall
        // short and the hash of an older-style block would not match.
        if (id == 0xa9f55f95)
            r.read_int32();  // dc
        if (id == 0x56fddf88) {
            r.read_int32();  // dc
            r.read_int32();  // expires_in
        }
        if (id == 0x3c6a84d4)
            r.read_int32();  // expires_in
        out.length = r.position();
        return out;
    } catch (const TlError &e) {
        throw HandshakeError(QStringLiteral("p_q_inner_data unreadable: ") + QString::fromUtf8(e.what()));
    }
}

}  // namespace

// State carries over between calls: a req_pq_multi fills the nonces and pq, req_DH_params fills
// _new_nonce and _a, and set_client_DH_params yields _auth_key and _salt. RsaKeyPair cannot be
// copied, so the pair given to the constructor must outlive this object.
QByteArray ServerHandshake::on_request(QByteArrayView body) {
    const quint32 id = constructor_of(body);
    if (id == hs::req_pq_multi) {
        _nonce = reading(body, "req_pq_multi", [](TlReader &r) {
            // The id has already been examined through constructor_of, so it is stepped over.
            r.skip(4);
            return r.read_raw(16);
        });
        _server_nonce = _random->bytes(16);
        _p = random_prime(*_random);
        // Two equal primes would make pq a square, without the distinct factors p < q the client
        // looks for.
        do {
            _q = random_prime(*_random);
        } while (_q == _p);
        // The client sends the smaller factor as p, and the comparison in the next request relies
        // on the same order.
        if (_p > _q)
            std::swap(_p, _q);
        // Both primes exceed 2^30 and stay below 2^31, so the product lies between 2^60 and 2^62:
        // no overflow, and 8 bytes on the wire.
        _pq = be_from_u64(_p * _q);
        TlWriter w;
        w.write_uint32(hs::res_pq);
        w.write_raw(_nonce);
        w.write_raw(_server_nonce);
        w.write_bytes(_pq);
        w.write_uint32(ids::vector);
        w.write_int32(1);
        w.write_int64(_key.public_key().fingerprint());
        return w.take();
    }
    if (id == hs::req_dh_params) {
        struct Req {
            QByteArray nonce, server_nonce, p, q, encrypted;
            qint64 fingerprint = 0;
        };
        const Req req = reading(body, "req_DH_params", [](TlReader &r) {
            r.skip(4);
            Req out;
            out.nonce = r.read_raw(16);
            out.server_nonce = r.read_raw(16);
            out.p = r.read_bytes();
            out.q = r.read_bytes();
            out.fingerprint = r.read_int64();
            out.encrypted = r.read_bytes();
            return out;
        });
        // Compared as numbers, so leading zero bytes in the client's p or q make no difference.
        quint64 p = 0, q = 0;
        try {
            p = u64_from_be(req.p);
            q = u64_from_be(req.q);
        } catch (const std::invalid_argument &) {
            throw HandshakeError(QStringLiteral("p or q too large"));
        }
        // _pq is empty until a req_pq_multi has been answered, which catches a request that comes
        // first. The fingerprint must be that of the one key offered.
        if (_pq.isEmpty() || req.nonce != _nonce || req.server_nonce != _server_nonce ||
            req.fingerprint != _key.public_key().fingerprint() || p != _p || q != _q)
            throw HandshakeError(QStringLiteral("req_DH_params does not match resPQ"));
        // RSA_PAD is today's form; older clients still send SHA1(data) ‖ data ‖ padding under raw RSA.
        QByteArray inner_bytes, legacy_hash;
        // RSA_PAD is tried first; its own hash tells whether the block has that form, and nullopt
        // leads on to the older one.
        if (const std::optional<QByteArray> padded = rsa_pad_decrypt(req.encrypted, _key)) {
            inner_bytes = *padded;
        } else if (req.encrypted.size() == 256) {
            const QByteArray plain = pad_left(_key.decrypt_raw(req.encrypted), 256);
            // The older block is 1 zero byte, 20 bytes of SHA1 and 235 bytes of data with padding,
            // 256 together. A nonzero first byte means it was not built that way.
            if (plain[0] != 0)
                throw HandshakeError(QStringLiteral("RSA block does not decrypt"));
            legacy_hash = plain.mid(1, 20);
            inner_bytes = plain.mid(21);
        } else {
            throw HandshakeError(QStringLiteral("RSA block of the wrong size"));
        }
        const PqInner inner = read_pq_inner(inner_bytes);
        // Runs only for the older form, as legacy_hash stays empty after RSA_PAD. The object is
        // parsed first because the hash covers just its own bytes, without the padding.
        if (!legacy_hash.isEmpty() && sha1({QByteArrayView(inner_bytes).first(inner.length)}) != legacy_hash)
            throw HandshakeError(QStringLiteral("RSA block hash does not match"));
        // Here pq is compared byte for byte, so the client has to echo it exactly as resPQ gave
        // it.
        if (inner.nonce != _nonce || inner.server_nonce != _server_nonce || inner.pq != _pq)
            throw HandshakeError(QStringLiteral("p_q_inner_data does not match"));
        _new_nonce = inner.new_nonce;
        const KeyIv tmp = handshake_key_iv(_server_nonce, _new_nonce);
        QByteArray g_a;
        // The client refuses a g_a outside the range, so the server draws again until its own
        // value passes the same test. _a is kept for the last step.
        do {
            _a = _random->bytes(256);
            g_a = mod_pow(be_from_u64(quint64(_g)), _a, _dh_prime, 256);
        } while (!dh_value_in_range(g_a, _dh_prime));
        TlWriter answer;
        answer.write_uint32(hs::server_dh_inner_data);
        answer.write_raw(_nonce);
        answer.write_raw(_server_nonce);
        answer.write_int32(_g);
        answer.write_bytes(_dh_prime);
        answer.write_bytes(g_a);
        answer.write_int32(qint32(_clock->now_seconds()));
        // With a 256-byte prime the object has 4 + 16 + 16 + 4 + 260 + 260 + 4 = 564 bytes; the
        // hash makes it 584 and 8 bytes of padding give 592, or 37 blocks.
        const QByteArray encrypted = aes_ige_encrypt(with_hash(answer.data(), *_random), tmp.key, tmp.iv);
        TlWriter w;
        w.write_uint32(hs::server_dh_params_ok);
        w.write_raw(_nonce);
        w.write_raw(_server_nonce);
        w.write_bytes(encrypted);
        return w.take();
    }
    if (id == hs::set_client_dh_params) {
        struct Set {
            QByteArray nonce, server_nonce, encrypted;
        };
        const Set set = reading(body, "set_client_DH_params", [](TlReader &r) {
            r.skip(4);
            Set out;
            out.nonce = r.read_raw(16);
            out.server_nonce = r.read_raw(16);
            out.encrypted = r.read_bytes();
            return out;
        });
        // _a stays empty until a req_DH_params has been accepted, so this request cannot open an
        // exchange.
        if (_a.isEmpty() || set.nonce != _nonce || set.server_nonce != _server_nonce)
            throw HandshakeError(QStringLiteral("set_client_DH_params out of order"));
        if (set.encrypted.isEmpty() || set.encrypted.size() % 16 != 0)
            throw HandshakeError(QStringLiteral("encrypted data is not whole blocks"));
        // Derived anew from the stored nonces, which gives the same key and IV as in the previous
        // step.
        const KeyIv tmp = handshake_key_iv(_server_nonce, _new_nonce);
        const ClientDhInner inner = read_client_dh_inner(aes_ige_decrypt(set.encrypted, tmp.key, tmp.iv));
        if (inner.nonce != _nonce || inner.server_nonce != _server_nonce)
            throw HandshakeError(QStringLiteral("client_DH_inner_data does not match"));
        TlWriter w;
        // A bad g_b is answered with dh_gen_fail instead of an exception, so the client learns the
        // outcome. No key is computed on this path, hence the zero-filled buffer in the hash;
        // _auth_key and _salt keep their values.
        if (!dh_value_in_range(inner.g_b, _dh_prime)) {
            w.write_uint32(hs::dh_gen_fail);
            w.write_raw(_nonce);
            w.write_raw(_server_nonce);
            w.write_raw(dh_inner_hash(_new_nonce, 3, QByteArray(256, '\0')));
            return w.take();
        }
        // Equals the client's g_a^b, padded to the same 256 bytes so that both sides hash
        // identical keys.
        _auth_key = mod_pow(inner.g_b, _a, _dh_prime, 256);
        _salt = initial_salt(_new_nonce, _server_nonce);
        w.write_uint32(hs::dh_gen_ok);
        w.write_raw(_nonce);
        w.write_raw(_server_nonce);
        w.write_raw(dh_inner_hash(_new_nonce, 1, _auth_key));
        return w.take();
    }
    // The id is printed as eight hex digits with leading zeros, the way the constants above are
    // written.
    throw HandshakeError(QStringLiteral("not a key-exchange request: 0x%1").arg(id, 8, 16, QLatin1Char('0')));
}

// Big-endian bytes, the form mod_pow takes as its modulus. ServerHandshake uses the prime and g it
// is given without running check_dh_group, but the client does run it, so another group must pass
// that check or the exchange stops there.
QByteArray telegram_dh_prime() {
    return QByteArray::fromHex(
        "c71caeb9c6b1c9048e6c522f70f13f73980d40238e3e21c14934d037563d930f48198a0aa7c14058229493d22530f4db"
        "fa336f6e0ac925139543aed44cce7c3720fd51f69458705ac68cd4fe6b6b13abdc9746512969328454f18faf8c595f64"
        "2477fe96bb2a941d5bcd1d4ac8cc49880708fa9b378e3c4f3a9060bee67cf9a4a4a695811051907e162753b56b0f6b41"
        "0dba74d8a84b2a14b3144e0ef1284754fd17ed950d5965b4b9dd46582db1178d169c6bc465b0d6ff9ca3928fef5b9ae4"
        "e418fc15e83ebea0f87fa9ff5eed70050ded2849f47bf959d956850ce929851f0d8115f635b105ee2e4e15d04b2454bf"
        "6f4fadf034b10403119cd8e3b92fcc5b");
}

}  // namespace tg::mtproto
