/*
 * Computes and checks password proofs so that both sides reach the same secret without the
 * password being sent. The client half derives x from the password and answers a server value B
 * with A and M1; the server half makes B from a stored verifier and later recomputes M1 from A.
 * Both halves share the same helpers for padding, hashing and the final digest, so a change to one
 * of these changes both sides alike. A challenge from make_challenge has to be kept until
 * check_proof, because its secret b is needed again there.
 */
#include "telegram/srp.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

namespace tg::srp {
namespace {

// Width in bytes of p and of each number that is hashed or sent: 2048 bits.
constexpr int kSize = 256;

struct BnFree {
    // Clears the number's memory before freeing it, since these values include x, the secret
    // exponents and the shared secret.
    void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

Bn bn() {
    return Bn(BN_new());
}

Bn from_bytes(const QByteArray &bytes) {
    return Bn(
        BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes.constData()), int(bytes.size()), nullptr));
}

Bn from_int(int value) {
    Bn out = bn();
    BN_set_word(out.get(), static_cast<BN_ULONG>(value));
    return out;
}

// Writes the number big-endian with leading zeros to the full 256 bytes: g = 3 becomes 255 zero
// bytes and then 0x03. The hashes need this fixed width, because a number that happens to be short
// would otherwise hash differently on the two sides.
QByteArray pad(const BIGNUM *value) {
    QByteArray out(kSize, '\0');
    if (BN_bn2binpad(value, reinterpret_cast<unsigned char *>(out.data()), kSize) != kSize)
        throw std::runtime_error("srp: number does not fit in 256 bytes");
    return out;
}

QByteArray sha256(const QByteArray &data) {
    QByteArray out(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()),
           reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

// The salt goes on both sides of the data: H(salt | data | salt).
QByteArray salted(const QByteArray &data, const QByteArray &salt) {
    return sha256(salt + data + salt);
}

// The buffer starts as zeros, so a failed generator must throw; otherwise a predictable secret
// would be used.
QByteArray random_bytes(int count) {
    QByteArray out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1)
        throw std::runtime_error("srp: no randomness");
    return out;
}

// Runs first in the functions that do group arithmetic. The size check also means that algo.p can
// be hashed as it stands, without pad.
void check_algo(const Algo &algo) {
    if (algo.p.size() != kSize || algo.g < 2 || algo.g > 7)
        throw std::runtime_error("srp: unsupported password parameters");
}

Bn mod_exp(const BIGNUM *base, const BIGNUM *exp, const BIGNUM *mod, BN_CTX *ctx) {
    Bn out = bn();
    if (!BN_mod_exp(out.get(), base, exp, mod, ctx))
        throw std::runtime_error("srp: modular exponentiation failed");
    return out;
}

// k = H(p | pad(g))
Bn multiplier(const Algo &algo) {
    Bn g = from_int(algo.g);
    return from_bytes(sha256(algo.p + pad(g.get())));
}

// M1 = H((H(p) xor H(pad(g))) | H(salt1) | H(salt2) | A | B | k_a). A and B must already be padded
// to 256 bytes. Client and server both call this, so M1 matches only if they agree on the group,
// the salts, both public values and the key.
QByteArray proof_digest(const Algo &algo, const QByteArray &A, const QByteArray &B, const QByteArray &k_a) {
    Bn g = from_int(algo.g);
    QByteArray hp = sha256(algo.p);
    const QByteArray hg = sha256(pad(g.get()));
    for (int i = 0; i < hp.size(); ++i)
        hp[i] = char(hp[i] ^ hg[i]);
    return sha256(hp + sha256(algo.salt1) + sha256(algo.salt2) + A + B + k_a);
}

bool in_range(const BIGNUM *value, const BIGNUM *p) {
    // 1 < value < p - 1: rules out the values that would reveal the shared secret.
    Bn limit = bn();
    BN_sub(limit.get(), p, BN_value_one());
    return BN_cmp(value, BN_value_one()) > 0 && BN_cmp(value, limit.get()) < 0;
}

}  // namespace

// Two salted hashes, then 100000 rounds of PBKDF2 with salt1, then one more salted hash with
// salt2. The rounds make each password guess costly. The order and the salts are part of the
// result: changing either makes stored verifiers useless.
QByteArray password_hash(const QString &password, const Algo &algo) {
    const QByteArray ph1 = salted(salted(password.toUtf8(), algo.salt1), algo.salt2);
    QByteArray derived(64, '\0');
    if (PKCS5_PBKDF2_HMAC(ph1.constData(), int(ph1.size()),
                          reinterpret_cast<const unsigned char *>(algo.salt1.constData()),
                          int(algo.salt1.size()), 100000, EVP_sha512(), 64,
                          reinterpret_cast<unsigned char *>(derived.data())) != 1)
        throw std::runtime_error("srp: key derivation failed");
    return salted(derived, algo.salt2);
}

QByteArray verifier(const QString &password, const Algo &algo) {
    check_algo(algo);
    Ctx ctx(BN_CTX_new());
    Bn x = from_bytes(password_hash(password, algo));
    Bn g = from_int(algo.g);
    Bn p = from_bytes(algo.p);
    return pad(mod_exp(g.get(), x.get(), p.get(), ctx.get()).get());
}

Proof compute_proof(const QString &password, const Algo &algo, const QByteArray &srp_B,
                    const QByteArray &random_a) {
    check_algo(algo);
    Ctx ctx(BN_CTX_new());
    Bn p = from_bytes(algo.p);
    Bn g = from_int(algo.g);
    Bn g_b = from_bytes(srp_B);
    // Checked before the slow password derivation, so a bad server value costs little.
    if (!in_range(g_b.get(), p.get()))
        throw std::runtime_error("srp: server value out of range");

    Bn x = from_bytes(password_hash(password, algo));
    Bn v = mod_exp(g.get(), x.get(), p.get(), ctx.get());
    Bn k = multiplier(algo);

    // A random_a of any length other than 256 bytes, including empty, is replaced by fresh random
    // bytes.
    Bn a = from_bytes(random_a.size() == kSize ? random_a : random_bytes(kSize));
    Bn g_a = mod_exp(g.get(), a.get(), p.get(), ctx.get());
    const QByteArray A = pad(g_a.get());
    const QByteArray B = pad(g_b.get());
    // The server hashes the same padded A and B, so both sides get the same u.
    Bn u = from_bytes(sha256(A + B));

    // t = (g_b - k*v) mod p, taken positive
    Bn kv = bn();
    BN_mod_mul(kv.get(), k.get(), v.get(), p.get(), ctx.get());
    Bn t = bn();
    // B is k*v + g^b, so taking k*v away leaves g^b, which works only if x gives the stored
    // verifier. With toy numbers p = 23, g = 5, x = 6, a = 4, b = 3, u = 2: v = 8, A = 4 and t =
    // 10, and the client gets 10^(4 + 12) mod 23 = 4. The server in check_proof gets (4 * 8^2)^3
    // mod 23 = 4 as well.
    BN_mod_sub(t.get(), g_b.get(), kv.get(), p.get(), ctx.get());

    // s_a = t^(a + u*x) mod p
    Bn ux = bn();
    BN_mul(ux.get(), u.get(), x.get(), ctx.get());
    Bn exponent = bn();
    // The exponent is left unreduced: reducing it modulo p would give a wrong result, since
    // exponents repeat with the order of the group and not with p.
    BN_add(exponent.get(), a.get(), ux.get());
    Bn s_a = mod_exp(t.get(), exponent.get(), p.get(), ctx.get());
    const QByteArray k_a = sha256(pad(s_a.get()));

    return Proof{A, proof_digest(algo, A, B, k_a)};
}

ServerChallenge make_challenge(const QByteArray &verifier_bytes, const Algo &algo) {
    check_algo(algo);
    Ctx ctx(BN_CTX_new());
    Bn p = from_bytes(algo.p);
    Bn g = from_int(algo.g);
    Bn v = from_bytes(verifier_bytes);
    Bn k = multiplier(algo);
    // A fresh b for each call, so a proof made for one challenge does not fit another.
    Bn b = from_bytes(random_bytes(kSize));
    // B = (k*v + g^b) mod p
    Bn kv = bn();
    BN_mod_mul(kv.get(), k.get(), v.get(), p.get(), ctx.get());
    Bn gb = mod_exp(g.get(), b.get(), p.get(), ctx.get());
    Bn B = bn();
    BN_mod_add(B.get(), kv.get(), gb.get(), p.get(), ctx.get());
    return ServerChallenge{pad(b.get()), pad(B.get())};
}

bool check_proof(const QByteArray &verifier_bytes, const Algo &algo, const ServerChallenge &challenge,
                 const Proof &proof) {
    check_algo(algo);
    // The M1 length must be settled here, because the comparison at the end reads 32 bytes from
    // both buffers.
    if (proof.A.size() != kSize || proof.M1.size() != SHA256_DIGEST_LENGTH)
        return false;
    Ctx ctx(BN_CTX_new());
    Bn p = from_bytes(algo.p);
    Bn A = from_bytes(proof.A);
    // With A = 0 the secret s would be 0 whatever the verifier is, and the proof would no longer
    // depend on the password.
    if (!in_range(A.get(), p.get()))
        return false;
    Bn v = from_bytes(verifier_bytes);
    Bn b = from_bytes(challenge.b);
    Bn u = from_bytes(sha256(proof.A + challenge.B));
    // s = (A * v^u)^b mod p
    Bn vu = mod_exp(v.get(), u.get(), p.get(), ctx.get());
    Bn base = bn();
    BN_mod_mul(base.get(), A.get(), vu.get(), p.get(), ctx.get());
    Bn s = mod_exp(base.get(), b.get(), p.get(), ctx.get());
    const QByteArray expected = proof_digest(algo, proof.A, challenge.B, sha256(pad(s.get())));
    // Compares in constant time, so the duration does not tell how many leading bytes matched.
    return CRYPTO_memcmp(expected.constData(), proof.M1.constData(), size_t(expected.size())) == 0;
}

// The result passes check_algo: g is 2 and p is padded to 256 bytes. The salts are new on each
// call, so a verifier has to be stored together with the Algo it was made with.
Algo new_algo() {
    Bn p(BN_get_rfc3526_prime_2048(nullptr));
    // Group 14's generator is 2; any fixed generator of the group serves the proof.
    return Algo{random_bytes(40), random_bytes(16), 2, pad(p.get())};
}

}  // namespace tg::srp
