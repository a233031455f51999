#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

// The cryptography of MTProto 2.0, built on OpenSSL 3's EVP and BN interfaces only (the low-level
// AES_* and RSA_* calls are deprecated there). Any thread; pure functions unless stated.
namespace tg::mtproto {

QByteArray sha1(std::initializer_list<QByteArrayView> parts);
QByteArray sha256(std::initializer_list<QByteArrayView> parts);
QByteArray xor_bytes(QByteArrayView a, QByteArrayView b);  // same length
QByteArray reversed(QByteArrayView data);

// AES-256 in IGE mode: a 32-byte key, a 32-byte IV (previous ciphertext block ‖ previous plaintext
// block). The length must be a multiple of 16; anything else throws std::invalid_argument.
QByteArray aes_ige_encrypt(QByteArrayView plain, QByteArrayView key, QByteArrayView iv);
QByteArray aes_ige_decrypt(QByteArrayView cipher, QByteArrayView key, QByteArrayView iv);

// AES-256-CTR whose state runs on across calls (the obfuscated transport keeps one per direction for
// the whole connection).
class AesCtr {
public:
    AesCtr(QByteArrayView key, QByteArrayView iv);
    ~AesCtr();
    AesCtr(const AesCtr &) = delete;
    AesCtr &operator=(const AesCtr &) = delete;
    QByteArray apply(QByteArrayView data);

private:
    struct Ctx;
    std::unique_ptr<Ctx> _ctx;
};

struct KeyIv {
    QByteArray key;  // 32 bytes
    QByteArray iv;   // 32 bytes
};

// The direction a message travels: the key derivation differs (x = 0 or 8).
enum class Direction { ClientToServer, ServerToClient };

// auth_key_id: the low 64 bits of SHA1(auth_key), as the 8 bytes that go on the wire.
QByteArray auth_key_id(QByteArrayView auth_key);
// msg_key = middle 128 bits of SHA256(auth_key[88+x, 32] ‖ plaintext-with-padding).
QByteArray message_key(QByteArrayView auth_key, QByteArrayView padded_plaintext, Direction direction);
// aes_key / aes_iv from auth_key and msg_key.
KeyIv message_key_iv(QByteArrayView auth_key, QByteArrayView msg_key, Direction direction);
// auth_key_id ‖ msg_key ‖ AES-IGE(plaintext-with-padding).
QByteArray encrypt_message(QByteArrayView auth_key, QByteArrayView padded_plaintext, Direction direction);
// Why a packet was refused.
enum class DecryptFailure { None, TooShort, WrongKeyId, WrongMsgKey };
// The padded plaintext, or nullopt with `failure` set.
std::optional<QByteArray> decrypt_message(QByteArrayView auth_key, QByteArrayView packet, Direction direction,
                                          DecryptFailure *failure = nullptr);

// The temporary key and IV of the key exchange, from server_nonce and new_nonce.
KeyIv handshake_key_iv(QByteArrayView server_nonce, QByteArrayView new_nonce);

// --- Big numbers (big-endian byte strings) --------------------------------------------------------

// base^exp mod m, `width` bytes (left-padded); 0 means minimal length.
QByteArray mod_pow(QByteArrayView base, QByteArrayView exponent, QByteArrayView modulus, int width = 0);
// a < b as unsigned big-endian numbers of any length.
bool less_than(QByteArrayView a, QByteArrayView b);
QByteArray pad_left(QByteArrayView number, int width);
QByteArray be_from_u64(quint64 value);  // minimal big-endian form
quint64 u64_from_be(QByteArrayView bytes);  // throws for more than 8 significant bytes

// Factorises pq (at most 2^63-1 in practice) into primes p < q with Pollard's rho (Brent).
std::pair<quint64, quint64> factorize_pq(quint64 pq);

// The checks a client makes on the Diffie-Hellman group: p a 2048-bit safe prime, g in 2..7
// generating the subgroup of order (p-1)/2. Empty when good, else the reason.
QString check_dh_group(QByteArrayView prime, int g);
// 1 < value < p-1 and 2^(2048-64) < value < p - 2^(2048-64).
bool dh_value_in_range(QByteArrayView value, QByteArrayView prime);

// --- RSA --------------------------------------------------------------------------------------------

// A server's public key as the key exchange uses it.
struct RsaPublicKey {
    QByteArray n;  // big-endian modulus
    QByteArray e;  // big-endian exponent
    qint64 fingerprint() const;  // low 64 bits of SHA1 of the bare TL rsa_public_key n e
    // "-----BEGIN RSA PUBLIC KEY-----" (PKCS#1) or "BEGIN PUBLIC KEY" (SPKI). Throws std::runtime_error.
    static RsaPublicKey from_pem(QByteArrayView pem);
};

// Telegram's published production key(s).
QList<RsaPublicKey> telegram_public_keys();

// A key pair the local server makes at start.
class RsaKeyPair {
public:
    static RsaKeyPair generate(int bits = 2048);
    RsaKeyPair();
    ~RsaKeyPair();
    RsaKeyPair(RsaKeyPair &&) noexcept;
    RsaKeyPair &operator=(RsaKeyPair &&) noexcept;

    RsaPublicKey public_key() const;
    QByteArray public_pem() const;  // PKCS#1, "BEGIN RSA PUBLIC KEY"
    // Raw RSA: c^d mod n, as many bytes as the modulus.
    QByteArray decrypt_raw(QByteArrayView cipher) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Where the key exchange takes random bytes: tests give a fixed stream.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual QByteArray bytes(int count) = 0;
    qint64 next_long();
};
// OpenSSL's generator.
std::shared_ptr<RandomSource> secure_random();

// RSA_PAD: the client's encryption of p_q_inner_data (at most 144 bytes) for `key`.
QByteArray rsa_pad_encrypt(QByteArrayView data, const RsaPublicKey &key, RandomSource &random);
// The server's side: the inner data (still with its random padding, 192 bytes, unreversed), or
// nullopt when the hash does not match.
std::optional<QByteArray> rsa_pad_decrypt(QByteArrayView encrypted, const RsaKeyPair &key);

}  // namespace tg::mtproto
