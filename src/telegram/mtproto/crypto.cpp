/*
 * Supplies MTProto's cryptography on top of OpenSSL: hashes, AES-IGE and AES-CTR, packet
 * encryption, the checks on handshake numbers, and RSA with its padding. Packets are encrypted and
 * decrypted through the same two derivations, first the message key and then the AES key and IV,
 * so a change to either affects both directions. Numbers wider than 64 bits travel as big-endian
 * byte strings and become BIGNUMs only inside a function. The state shared across calls is the
 * mutex-guarded set of proven primes, plus the key list and random source built on first use.
 * OpenSSL failures are thrown as std::runtime_error.
 */
#include "telegram/mtproto/crypto.h"

#include "telegram/mtproto/aes_ni.h"

#include "telegram/tl/tl_writer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QSet>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>
#include <stdexcept>

namespace tg::mtproto {
namespace {

struct BnDeleter {
    // BN_clear_free wipes the digits before releasing them, since some of these numbers are secret
    // exponents.
    void operator()(BIGNUM *bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
struct CtxDeleter {
    void operator()(BN_CTX *ctx) const { BN_CTX_free(ctx); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxDeleter>;
struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;
struct PkeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Bn bn_from(QByteArrayView bytes) {
    Bn bn(BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()), nullptr));
    if (!bn)
        throw std::runtime_error("BN_bin2bn failed");
    return bn;
}

// Big-endian bytes, filled with zeros on the left up to `width`: 0x0102 with width 4 gives 00 00
// 01 02. A number longer than `width` is not cut, and zero with width 0 gives an empty array.
QByteArray bn_bytes(const BIGNUM *bn, int width = 0) {
    const int size = BN_num_bytes(bn);
    const int out_size = std::max(size, width);
    QByteArray out(out_size, '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char *>(out.data()) + (out_size - size));
    return out;
}

// Hashes the parts as if they were joined, in the order given. A failure only clears `ok`, so the
// context is freed on every path before the throw.
QByteArray digest(const EVP_MD *md, std::initializer_list<QByteArrayView> parts) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    QByteArray out(EVP_MD_get_size(md), '\0');
    unsigned int length = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    for (QByteArrayView part : parts)
        ok = ok && EVP_DigestUpdate(ctx, part.data(), size_t(part.size())) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()), &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("digest failed");
    return out;
}

void require_sizes(QByteArrayView data, QByteArrayView key, QByteArrayView iv) {
    if (data.size() % 16 != 0)
        throw std::invalid_argument("AES-IGE input must be a multiple of 16 bytes");
    // IGE chains on both the previous ciphertext and the previous plaintext block, hence an IV of
    // two blocks.
    if (key.size() != 32 || iv.size() != 32)
        throw std::invalid_argument("AES-IGE needs a 32-byte key and a 32-byte IV");
}

// Copying through locals allows unaligned pointers and lets `out` be the same block as `a` or `b`,
// which the in-place passes of the IGE code rely on.
inline void xor16(unsigned char *out, const unsigned char *a, const unsigned char *b) {
    quint64 x[2], y[2];
    std::memcpy(x, a, 16);
    std::memcpy(y, b, 16);
    x[0] ^= y[0];
    x[1] ^= y[1];
    std::memcpy(out, x, 16);
}

CipherCtx cipher(const EVP_CIPHER *kind, QByteArrayView key, const unsigned char *iv, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), kind, nullptr, reinterpret_cast<const unsigned char *>(key.data()), iv,
                          encrypt ? 1 : 0) != 1)
        throw std::runtime_error("cipher init failed");
    // The CBC and ECB callers pass whole blocks and make no final call, so OpenSSL's own padding
    // must be off.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

}  // namespace

QByteArray sha1(std::initializer_list<QByteArrayView> parts) {
    return digest(EVP_sha1(), parts);
}

QByteArray sha256(std::initializer_list<QByteArrayView> parts) {
    return digest(EVP_sha256(), parts);
}

QByteArray xor_bytes(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size())
        throw std::invalid_argument("xor of unequal lengths");
    QByteArray out(a.size(), '\0');
    for (qsizetype i = 0; i < a.size(); ++i)
        out[i] = char(a[i] ^ b[i]);
    return out;
}

QByteArray reversed(QByteArrayView data) {
    QByteArray out(data.size(), '\0');
    for (qsizetype i = 0; i < data.size(); ++i)
        out[i] = data[data.size() - 1 - i];
    return out;
}

// IGE encryption is CBC over a pre-XORed input: with y_i the CBC output for x_i, c_i = y_i ^ p_(i-1).
// Choosing x_0 = p_0, x_1 = p_1 ^ iv2 and x_i = p_i ^ p_(i-2) makes the CBC chain feed E with exactly
// p_i ^ c_(i-1). So the serial part runs inside OpenSSL's CBC loop, and two XOR passes remain.
QByteArray aes_ige_encrypt(QByteArrayView plain, QByteArrayView key, QByteArrayView iv) {
    require_sizes(plain, key, iv);
    const qsizetype n = plain.size();
    QByteArray out(n, '\0');
    if (n == 0)
        return out;
    const auto *p = reinterpret_cast<const unsigned char *>(plain.data());
    const auto *iv2 = reinterpret_cast<const unsigned char *>(iv.data()) + 16;
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    // The first block goes in unchanged, because CBC itself XORs the first half of the IV into it.
    std::memcpy(o, p, 16);
    if (n > 16)
        xor16(o + 16, p + 16, iv2);
    // For the third block x2 = p2 ^ p0, and the CBC output before it is y1 = c1 ^ p0. CBC then
    // encrypts x2 ^ y1 = p2 ^ c1, as the two p0 terms cancel.
    for (qsizetype i = 32; i < n; i += 16)
        xor16(o + i, p + i, p + i - 32);
    CipherCtx ctx = cipher(EVP_aes_256_cbc(), key, reinterpret_cast<const unsigned char *>(iv.data()), true);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), o, &written, o, int(n)) != 1 || written != n)
        throw std::runtime_error("AES-CBC failed");
    // The second XOR pass has to wait until CBC is done, because CBC chains on y_i and not on the
    // final c_i.
    xor16(o, o, iv2);
    for (qsizetype i = 16; i < n; i += 16)
        xor16(o + i, o + i, p + i - 16);
    return out;
}

// Decryption feeds D with c_i ^ p_(i-1): no block can be decrypted ahead in bulk. On the AES
// instructions directly where the processor has them, else block at a time over one ECB context.
QByteArray aes_ige_decrypt(QByteArrayView cipher_text, QByteArrayView key, QByteArrayView iv) {
    require_sizes(cipher_text, key, iv);
    const qsizetype n = cipher_text.size();
    QByteArray out(n, '\0');
    if (n == 0)
        return out;
    if (aes_ni::available()) {
        aes_ni::ige_decrypt(reinterpret_cast<const unsigned char *>(key.data()),
                            reinterpret_cast<const unsigned char *>(iv.data()),
                            reinterpret_cast<const unsigned char *>(cipher_text.data()),
                            reinterpret_cast<unsigned char *>(out.data()), n);
        return out;
    }
    CipherCtx ctx = cipher(EVP_aes_256_ecb(), key, nullptr, false);
    const auto *c = reinterpret_cast<const unsigned char *>(cipher_text.data());
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    const unsigned char *prev_c = reinterpret_cast<const unsigned char *>(iv.data());
    const unsigned char *prev_p = prev_c + 16;
    unsigned char block[16];
    for (qsizetype i = 0; i < n; i += 16) {
        // The cipher's input is c_i ^ p_(i-1), and XORing its output with c_(i-1) gives p_i.
        xor16(block, c + i, prev_p);
        // EVP_Cipher: one block straight to the cipher, without EVP_DecryptUpdate's buffering work.
        if (EVP_Cipher(ctx.get(), o + i, block, 16) <= 0)
            throw std::runtime_error("AES-ECB failed");
        xor16(o + i, o + i, prev_c);
        // These point into the input and output buffers instead of copying, so a finished block
        // must stay unchanged until the next one is done.
        prev_c = c + i;
        prev_p = o + i;
    }
    return out;
}

struct AesCtr::Ctx {
    CipherCtx ctx;
};

AesCtr::AesCtr(QByteArrayView key, QByteArrayView iv) : _ctx(std::make_unique<Ctx>()) {
    if (key.size() != 32 || iv.size() != 16)
        throw std::invalid_argument("AES-CTR needs a 32-byte key and a 16-byte IV");
    // CTR XORs the data with a keystream, so the encrypting setup serves for decryption as well.
    _ctx->ctx = cipher(EVP_aes_256_ctr(), key, reinterpret_cast<const unsigned char *>(iv.data()), true);
}

AesCtr::~AesCtr() = default;

// Continues the keystream where the previous call stopped: 20 bytes passed as 5 and then 15 give
// the same result as one call. Pieces must therefore come in stream order, without gaps or
// repeats.
QByteArray AesCtr::apply(QByteArrayView data) {
    QByteArray out(data.size(), '\0');
    int written = 0;
    if (!data.isEmpty() &&
        EVP_EncryptUpdate(_ctx->ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &written,
                          reinterpret_cast<const unsigned char *>(data.data()), int(data.size())) != 1)
        throw std::runtime_error("AES-CTR failed");
    return out;
}

QByteArray auth_key_id(QByteArrayView auth_key) {
    // The last 8 of SHA-1's 20 bytes.
    return sha1({auth_key}).mid(12, 8);
}

// The offset that makes the two directions read different slices of the auth key, so the same
// plaintext gets another message key each way.
static int x_of(Direction direction) {
    return direction == Direction::ClientToServer ? 0 : 8;
}

QByteArray message_key(QByteArrayView auth_key, QByteArrayView padded_plaintext, Direction direction) {
    const int x = x_of(direction);
    // The middle 16 of the 32 hash bytes. The hash covers the padding too, so a receiver must
    // check it before removing any. The highest slice ends at 88 + 8 + 32 = 128, so auth_key needs
    // at least 128 bytes.
    return sha256({auth_key.sliced(88 + x, 32), padded_plaintext}).mid(8, 16);
}

KeyIv message_key_iv(QByteArrayView auth_key, QByteArrayView msg_key, Direction direction) {
    const int x = x_of(direction);
    const QByteArray a = sha256({msg_key, auth_key.sliced(x, 36)});
    const QByteArray b = sha256({auth_key.sliced(40 + x, 36), msg_key});
    KeyIv out;
    // Key and IV are each 8 + 16 + 8 = 32 bytes, with the roles of the two hashes swapped between
    // them.
    out.key = a.left(8) + b.mid(8, 16) + a.mid(24, 8);
    out.iv = b.left(8) + a.mid(8, 16) + b.mid(24, 8);
    return out;
}

QByteArray encrypt_message(QByteArrayView auth_key, QByteArrayView padded_plaintext, Direction direction) {
    const QByteArray msg_key = message_key(auth_key, padded_plaintext, direction);
    const KeyIv k = message_key_iv(auth_key, msg_key, direction);
    // The packet is 8 bytes of key id, 16 of message key and then the ciphertext; decrypt_message
    // reads it back by the same offsets.
    return auth_key_id(auth_key) + msg_key + aes_ige_encrypt(padded_plaintext, k.key, k.iv);
}

std::optional<QByteArray> decrypt_message(QByteArrayView auth_key, QByteArrayView packet, Direction direction,
                                          DecryptFailure *failure) {
    auto fail = [failure](DecryptFailure why) -> std::optional<QByteArray> {
        if (failure)
            *failure = why;
        return std::nullopt;
    };
    // The header takes 24 bytes and at least one AES block must follow. 40 bytes is the shortest
    // packet accepted; 41 also ends as TooShort, as it holds no whole number of blocks.
    if (packet.size() < 24 + 16 || (packet.size() - 24) % 16 != 0)
        return fail(DecryptFailure::TooShort);
    // Compared before decrypting, so a packet for another key costs one hash and no AES work.
    if (packet.first(8) != auth_key_id(auth_key))
        return fail(DecryptFailure::WrongKeyId);
    const QByteArrayView msg_key = packet.sliced(8, 16);
    const KeyIv k = message_key_iv(auth_key, msg_key, direction);
    QByteArray plain = aes_ige_decrypt(packet.sliced(24), k.key, k.iv);
    // Compared in full before any field of the plaintext is trusted.
    if (message_key(auth_key, plain, direction) != msg_key)
        return fail(DecryptFailure::WrongMsgKey);
    if (failure)
        *failure = DecryptFailure::None;
    // The plaintext still carries its padding.
    return plain;
}

// `a` and `b` hash the same two nonces and differ only in their order, so swapping the arguments
// gives a wrong key without any error. The sizes add up to 20 + 12 = 32 for the key and 8 + 20 + 4
// = 32 for the IV.
KeyIv handshake_key_iv(QByteArrayView server_nonce, QByteArrayView new_nonce) {
    const QByteArray a = sha1({new_nonce, server_nonce});
    const QByteArray b = sha1({server_nonce, new_nonce});
    const QByteArray c = sha1({new_nonce, new_nonce});
    KeyIv out;
    out.key = a + b.left(12);
    out.iv = b.mid(12, 8) + c + new_nonce.first(4).toByteArray();
    return out;
}

// Computes base^exponent mod modulus. The result is filled up to `width` bytes, since a result
// with leading zero bytes would otherwise come out shorter. A zero modulus throws.
QByteArray mod_pow(QByteArrayView base, QByteArrayView exponent, QByteArrayView modulus, int width) {
    Bn b = bn_from(base), e = bn_from(exponent), m = bn_from(modulus), r(BN_new());
    BnCtx ctx(BN_CTX_new());
    if (!r || !ctx || BN_is_zero(m.get()) || BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get()) != 1)
        throw std::runtime_error("modular exponentiation failed");
    return bn_bytes(r.get(), width);
}

bool less_than(QByteArrayView a, QByteArrayView b) {
    Bn x = bn_from(a), y = bn_from(b);
    return BN_cmp(x.get(), y.get()) < 0;
}

QByteArray pad_left(QByteArrayView number, int width) {
    // A longer number is returned as it is, so a caller that needs an exact width must check the
    // size afterwards.
    if (number.size() >= width)
        return number.toByteArray();
    return QByteArray(width - number.size(), '\0') + number.toByteArray();
}

QByteArray be_from_u64(quint64 value) {
    QByteArray out;
    // Yields the shortest form, 0x0102 as 01 02. Zero never enters the loop and becomes a single
    // zero byte below.
    while (value) {
        out.prepend(char(value & 0xff));
        value >>= 8;
    }
    return out.isEmpty() ? QByteArray(1, '\0') : out;
}

quint64 u64_from_be(QByteArrayView bytes) {
    // Leading zeros do not count towards the limit: nine bytes starting with 00 are accepted.
    // Empty input gives 0.
    qsizetype start = 0;
    while (start < bytes.size() && bytes[start] == 0)
        ++start;
    if (bytes.size() - start > 8)
        throw std::invalid_argument("number larger than 64 bits");
    quint64 out = 0;
    for (qsizetype i = start; i < bytes.size(); ++i)
        out = (out << 8) | quint8(bytes[i]);
    return out;
}

namespace {

quint64 mul_mod(quint64 a, quint64 b, quint64 m) {
    // The product of two 64-bit numbers can need 128 bits, so it is widened before the reduction.
    return quint64((unsigned __int128)a * b % m);
}

bool is_prime_u64(quint64 n) {
    if (n < 2)
        return false;
    // Besides settling small numbers, this ensures that n is larger than every base used below and
    // not divisible by any, so a % n is never 0.
    for (quint64 p : {2ULL, 3ULL, 5ULL, 7ULL, 11ULL, 13ULL, 17ULL, 19ULL, 23ULL, 29ULL, 31ULL, 37ULL}) {
        if (n % p == 0)
            return n == p;
    }
    // Miller-Rabin writes n - 1 as d * 2^s with d odd. For n = 41 that is 5 * 2^3: base 2 gives
    // 2^5 = 32, its square 1024 leaves 40 = n - 1, and so 41 passes for this base.
    quint64 d = n - 1;
    int s = 0;
    while ((d & 1) == 0) {
        d >>= 1;
        ++s;
    }
    // These bases decide every 64-bit number.
    for (quint64 a : {2ULL, 3ULL, 5ULL, 7ULL, 11ULL, 13ULL, 17ULL, 19ULL, 23ULL, 29ULL, 31ULL, 37ULL}) {
        quint64 x = 1, base = a % n, e = d;
        while (e) {
            if (e & 1)
                x = mul_mod(x, base, n);
            base = mul_mod(base, base, n);
            e >>= 1;
        }
        if (x == 1 || x == n - 1)
            continue;
        // A prime must reach n - 1 within the s - 1 squarings left; a base that never gets there
        // proves n composite.
        bool composite = true;
        for (int r = 1; r < s; ++r) {
            x = mul_mod(x, x, n);
            if (x == n - 1) {
                composite = false;
                break;
            }
        }
        if (composite)
            return false;
    }
    return true;
}

// One non-trivial factor of a composite n, or 0. Small factors and squares first: Pollard's rho
// (Brent's variant) never splits p*p for a small p, whatever its constant; it gets a bounded number of
// constants, so a hostile pq cannot keep the client here.
quint64 rho(quint64 n, quint64 seed) {
    for (quint64 d = 2; d < 1000 && d * d <= n; ++d)
        if (n % d == 0)
            return d;
    // A double cannot hold every 64-bit number exactly, so the root may be slightly off and its
    // neighbours are tried as well. The 32-bit limit keeps r * r from overflowing.
    const auto root = quint64(std::sqrt(double(n)));
    for (quint64 r = root > 2 ? root - 2 : 0; r <= root + 2; ++r)
        if (r > 1 && r <= 0xffffffffULL && r * r == n)
            return r;
    // Each constant c gives another sequence v*v + c, so one that fails to split n says nothing
    // about the next.
    for (quint64 c = seed; c < seed + 64; ++c) {
        quint64 y = c % n, g = 1, r = 1, q = 1, x = 0, ys = 0;
        const quint64 m = 128;
        auto f = [n, c](quint64 v) { return (mul_mod(v, v, n) + c) % n; };
        while (g == 1) {
            x = y;
            for (quint64 i = 0; i < r; ++i)
                y = f(y);
            quint64 k = 0;
            while (k < r && g == 1) {
                // Marks the start of the batch, so that it can be replayed if its gcd overshoots.
                ys = y;
                const quint64 steps = std::min(m, r - k);
                for (quint64 i = 0; i < steps; ++i) {
                    y = f(y);
                    // Multiplying up to 128 differences together allows a single gcd for the
                    // batch: a factor of n in any of them remains in the product.
                    q = mul_mod(q, x > y ? x - y : y - x, n);
                }
                g = std::gcd(q, n);
                k += m;
            }
            r *= 2;
        }
        // The product has become 0 modulo n, so all factors were met within one batch. Replaying
        // from ys with a gcd per step can still find them apart; if that gives n too, the next
        // constant is tried.
        if (g == n) {
            do {
                ys = f(ys);
                g = std::gcd(x > ys ? x - ys : ys - x, n);
            } while (g == 1);
        }
        if (g != n)
            return g;
    }
    return 0;
}

}  // namespace

// Returns the two primes with the smaller first: 15 gives {3, 5}. The factors are tested for
// primality again because rho returns any divisor: 30 splits into 2 and 15, and is refused as 15
// is not prime.
std::pair<quint64, quint64> factorize_pq(quint64 pq) {
    if (pq < 4 || is_prime_u64(pq))
        throw std::invalid_argument("pq is not a product of two primes");
    const quint64 d = rho(pq, 1);
    if (d == 0)
        throw std::invalid_argument("pq cannot be split");
    quint64 p = std::min(d, pq / d), q = std::max(d, pq / d);
    if (p * q != pq || !is_prime_u64(p) || !is_prime_u64(q))
        throw std::invalid_argument("pq is not a product of two primes");
    return {p, q};
}

// Returns an empty string when the group is acceptable, else the reason. The cheap checks come
// first, as the primality tests at the end are by far the slowest step.
QString check_dh_group(QByteArrayView prime, int g) {
    static std::mutex cache_mutex;
    static QSet<QByteArray> proven;  // primes already shown to be safe
    // Exactly 256 bytes with the top bit set, so a shorter number filled up with zeros is refused.
    if (prime.size() != 256 || (quint8(prime[0]) & 0x80) == 0)
        return QStringLiteral("dh_prime is not a 2048-bit number");
    if (g < 2 || g > 7)
        return QStringLiteral("g is outside 2..7");
    Bn p = bn_from(prime);
    BnCtx ctx(BN_CTX_new());
    auto mod = [&](BN_ULONG m) { return BN_mod_word(p.get(), m); };
    bool subgroup = false;
    // When p and (p-1)/2 are both prime, g generates the subgroup of that order if it is a square
    // modulo p. Quadratic reciprocity reduces this to a remainder of p by a small number; 4 is 2
    // squared and so needs no condition.
    switch (g) {
        case 2: subgroup = mod(8) == 7; break;
        case 3: subgroup = mod(3) == 2; break;
        case 4: subgroup = true; break;
        case 5: subgroup = mod(5) == 1 || mod(5) == 4; break;
        case 6: subgroup = mod(24) == 19 || mod(24) == 23; break;
        case 7: subgroup = mod(7) == 3 || mod(7) == 5 || mod(7) == 6; break;
    }
    if (!subgroup)
        return QStringLiteral("g does not generate the subgroup of order (p-1)/2");
    {
        // The set is keyed by the prime alone, which works because g has been checked above on
        // every call. The lock is dropped during the primality tests, so two threads may prove the
        // same prime at once and insert it twice without effect.
        std::lock_guard lock(cache_mutex);
        if (proven.contains(prime.toByteArray()))
            return {};
    }
    Bn half(BN_dup(p.get()));
    BN_sub_word(half.get(), 1);
    BN_rshift1(half.get(), half.get());
    if (BN_check_prime(p.get(), ctx.get(), nullptr) != 1 || BN_check_prime(half.get(), ctx.get(), nullptr) != 1)
        return QStringLiteral("dh_prime is not a safe prime");
    std::lock_guard lock(cache_mutex);
    proven.insert(prime.toByteArray());
    return {};
}

// Accepts only 2^1984 < value < prime - 2^1984, both ends excluded, which keeps out values close
// to 0 or to the prime. The bound is built for a 2048-bit prime.
bool dh_value_in_range(QByteArrayView value, QByteArrayView prime) {
    Bn v = bn_from(value), p = bn_from(prime), low(BN_new()), high(BN_new()), one(BN_new());
    BN_one(one.get());
    BN_lshift(low.get(), one.get(), 2048 - 64);
    BN_sub(high.get(), p.get(), low.get());
    Bn p_minus_1(BN_dup(p.get()));
    BN_sub_word(p_minus_1.get(), 1);
    return BN_cmp(v.get(), one.get()) > 0 && BN_cmp(v.get(), p_minus_1.get()) < 0 &&
           BN_cmp(v.get(), low.get()) > 0 && BN_cmp(v.get(), high.get()) < 0;
}

// --- RSA ----------------------------------------------------------------------------------------------

qint64 RsaPublicKey::fingerprint() const {
    TlWriter w;
    w.write_bytes(n);
    w.write_bytes(e);
    // The low 64 bits of the SHA-1, bytes 12 to 19 read as little-endian. n and e are hashed as
    // stored, so an extra leading zero byte would change the fingerprint; from_pem stores them
    // without one.
    return qFromLittleEndian<qint64>(sha1({w.data()}).constData() + 12);
}

static Pkey decode_pem(QByteArrayView pem, int selection) {
    EVP_PKEY *raw = nullptr;
    OSSL_DECODER_CTX *dctx =
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", selection, nullptr, nullptr);
    if (!dctx)
        throw std::runtime_error("no RSA decoder");
    const auto *data = reinterpret_cast<const unsigned char *>(pem.data());
    size_t length = size_t(pem.size());
    const int ok = OSSL_DECODER_from_data(dctx, &data, &length);
    // Freed before the result is checked, so the error path does not leak it. The decoded key is
    // in `raw` by then and passes to the returned Pkey.
    OSSL_DECODER_CTX_free(dctx);
    if (ok != 1 || !raw)
        throw std::runtime_error("not an RSA key in PEM form");
    return Pkey(raw);
}

static QByteArray bn_param(const EVP_PKEY *key, const char *name) {
    // Starting from null makes OpenSSL allocate the number, which the Bn below then owns and
    // wipes.
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1 || !raw)
        throw std::runtime_error("RSA key parameter missing");
    Bn bn(raw);
    return bn_bytes(bn.get());
}

RsaPublicKey RsaPublicKey::from_pem(QByteArrayView pem) {
    Pkey key = decode_pem(pem, EVP_PKEY_PUBLIC_KEY);
    RsaPublicKey out;
    out.n = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
    out.e = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
    return out;
}

QList<RsaPublicKey> telegram_public_keys() {
    // Telegram's production key as it publishes it (fingerprint d09d1d85de64fd85).
    static const QList<RsaPublicKey> keys = {RsaPublicKey::from_pem(
        "-----BEGIN RSA PUBLIC KEY-----\n"
        "MIIBCgKCAQEA6LszBcC1LGzyr992NzE0ieY+BSaOW622Aa9Bd4ZHLl+TuFQ4lo4g\n"
        "5nKaMBwK/BIb9xUfg0Q29/2mgIR6Zr9krM7HjuIcCzFvDtr+L0GQjae9H0pRB2OO\n"
        "62cECs5HKhT5DZ98K33vmWiLowc621dQuwKWSQKjWf50XYFw42h21P2KXUGyp2y/\n"
        "+aEyZ+uVgLLQbRA1dEjSDZ2iGRy12Mk5gpYc397aYp438fsJoHIgJ2lgMv5h7WY9\n"
        "t6N/byY9Nw9p21Og3AoXSL2q/2IJ1WRUhebgAdGVMlV1fkuOQoEzR7EdpqtQD9Cs\n"
        "5+bfo3Nhmcyvk5ftB0WkJ9z6bNZ7yxrP8wIDAQAB\n"
        "-----END RSA PUBLIC KEY-----\n")};
    return keys;
}

struct RsaKeyPair::Impl {
    Pkey key;
    RsaPublicKey pub;
    // The private exponent is kept as bytes so that decrypt_raw can hand it straight to mod_pow.
    QByteArray d;
};

RsaKeyPair::RsaKeyPair() = default;
RsaKeyPair::~RsaKeyPair() = default;
RsaKeyPair::RsaKeyPair(RsaKeyPair &&) noexcept = default;
RsaKeyPair &RsaKeyPair::operator=(RsaKeyPair &&) noexcept = default;

RsaKeyPair RsaKeyPair::generate(int bits) {
    RsaKeyPair out;
    out._impl = std::make_unique<Impl>();
    out._impl->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
    if (!out._impl->key)
        throw std::runtime_error("RSA key generation failed");
    out._impl->pub.n = bn_param(out._impl->key.get(), OSSL_PKEY_PARAM_RSA_N);
    out._impl->pub.e = bn_param(out._impl->key.get(), OSSL_PKEY_PARAM_RSA_E);
    out._impl->d = bn_param(out._impl->key.get(), OSSL_PKEY_PARAM_RSA_D);
    return out;
}

RsaPublicKey RsaKeyPair::public_key() const {
    // Needs a generated pair: a moved-from one has a null _impl, and that holds for the other
    // accessors as well.
    return _impl->pub;
}

QByteArray RsaKeyPair::public_pem() const {
    // "type-specific" writes the RSA PUBLIC KEY form of PEM, the same form as the key embedded in
    // telegram_public_keys.
    OSSL_ENCODER_CTX *ectx = OSSL_ENCODER_CTX_new_for_pkey(_impl->key.get(), EVP_PKEY_PUBLIC_KEY, "PEM",
                                                           "type-specific", nullptr);
    unsigned char *data = nullptr;
    size_t length = 0;
    const int ok = ectx ? OSSL_ENCODER_to_data(ectx, &data, &length) : 0;
    OSSL_ENCODER_CTX_free(ectx);
    if (ok != 1)
        throw std::runtime_error("RSA public key encoding failed");
    // Copied first, because the encoder's buffer belongs to this function and is freed on the next
    // line.
    QByteArray out(reinterpret_cast<const char *>(data), qsizetype(length));
    OPENSSL_free(data);
    return out;
}

QByteArray RsaKeyPair::decrypt_raw(QByteArrayView cipher_text) const {
    // Plain RSA without removing any padding; rsa_pad_decrypt takes the result apart. It is filled
    // up to the modulus length, so leading zero bytes are kept.
    return mod_pow(cipher_text, _impl->d, _impl->pub.n, int(_impl->pub.n.size()));
}

qint64 RandomSource::next_long() {
    const QByteArray b = bytes(8);
    // The byte order is fixed, so the same bytes give the same number on any host.
    return qFromLittleEndian<qint64>(b.constData());
}

namespace {
class OpenSslRandom : public RandomSource {
public:
    QByteArray bytes(int count) override {
        QByteArray out(count, '\0');
        // Throws on failure, since the array would otherwise go out as it was initialised, all
        // zeros.
        if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1)
            throw std::runtime_error("RAND_bytes failed");
        return out;
    }
};
}  // namespace

std::shared_ptr<RandomSource> secure_random() {
    static const std::shared_ptr<RandomSource> source = std::make_shared<OpenSslRandom>();
    return source;
}

QByteArray rsa_pad_encrypt(QByteArrayView data, const RsaPublicKey &key, RandomSource &random) {
    if (data.size() > 144)
        throw std::invalid_argument("RSA_PAD data longer than 144 bytes");
    // Data and random filler together are always 192 bytes. With the 32-byte hash that makes 224,
    // and with the masked temp key 256, the size of a 2048-bit modulus.
    const QByteArray with_padding = data.toByteArray() + random.bytes(int(192 - data.size()));
    const QByteArray pad_reversed = reversed(with_padding);
    // About half of the temp keys give a number under the modulus; a source that never does is broken.
    for (int attempt = 0; attempt < 256; ++attempt) {
        const QByteArray temp_key = random.bytes(32);
        // The hash covers the padded data in its original order, while the data itself goes in
        // reversed; rsa_pad_decrypt has to turn it back before comparing.
        const QByteArray with_hash = pad_reversed + sha256({temp_key, with_padding});
        const QByteArray aes_encrypted = aes_ige_encrypt(with_hash, temp_key, QByteArray(32, '\0'));
        // The temp key is masked with the hash of the ciphertext, so the receiver can recover it
        // from the block alone, and any change to the ciphertext yields a different key.
        const QByteArray key_aes_encrypted = xor_bytes(temp_key, sha256({aes_encrypted})) + aes_encrypted;
        // RSA works modulo n, so a number at or above n would come back reduced and could not be
        // unpacked.
        if (!less_than(key_aes_encrypted, key.n))
            continue;  // a fresh temp_key until the number fits under the modulus
        return mod_pow(key_aes_encrypted, key.e, key.n, 256);
    }
    throw std::runtime_error("RSA_PAD found no temp_key under the modulus");
}

std::optional<QByteArray> rsa_pad_decrypt(QByteArrayView encrypted, const RsaKeyPair &key) {
    if (encrypted.size() != 256)
        return std::nullopt;
    const QByteArray plain = pad_left(key.decrypt_raw(encrypted), 256);
    // decrypt_raw returns as many bytes as the modulus has, so a key longer than 2048 bits ends
    // here.
    if (plain.size() != 256)
        return std::nullopt;
    const QByteArray aes_encrypted = plain.mid(32);
    // XORing with the same hash again removes the mask, which is why the ciphertext must be cut
    // out first.
    const QByteArray temp_key = xor_bytes(plain.left(32), sha256({aes_encrypted}));
    const QByteArray with_hash = aes_ige_decrypt(aes_encrypted, temp_key, QByteArray(32, '\0'));
    const QByteArray with_padding = reversed(QByteArrayView(with_hash).first(192));
    // A wrong key or an altered block shows up here as a hash mismatch and gives nothing instead
    // of garbage.
    if (sha256({temp_key, with_padding}) != with_hash.mid(192, 32))
        return std::nullopt;
    // All 192 bytes are returned, random filler included, so the data's own length has to come
    // from its content.
    return with_padding;
}

}  // namespace tg::mtproto
