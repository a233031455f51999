#pragma once

#include <QByteArray>
#include <QString>

// Telegram's two-step password proof (SRP-2048 with SHA-256 and PBKDF2-HMAC-SHA512), both halves:
// the client computes (A, M1) from the password state; the simulated server keeps the verifier and
// checks the proof with the same formulas. Any thread; pure functions.
namespace tg::srp {

// The password-derivation parameters that account.password carries in its current_algo.
struct Algo {
    QByteArray salt1;
    QByteArray salt2;
    int g = 0;
    QByteArray p;  // 256 bytes, big-endian
};

// What inputCheckPasswordSRP sends.
struct Proof {
    QByteArray A;   // 256 bytes
    QByteArray M1;  // 32 bytes
};

// x of the protocol: PH2(password) as bytes.
QByteArray password_hash(const QString &password, const Algo &algo);

// v = g^x mod p, 256 bytes: what the server stores instead of the password.
QByteArray verifier(const QString &password, const Algo &algo);

// The client's proof for the server's srp_B. `random_a` (256 bytes) may be given for repeatable
// tests; empty means fresh randomness. Throws std::runtime_error on malformed parameters.
Proof compute_proof(const QString &password, const Algo &algo, const QByteArray &srp_B,
                    const QByteArray &random_a = {});

// Server half: one login attempt's secret b and public B for a stored verifier.
struct ServerChallenge {
    QByteArray b;  // secret, 256 bytes
    QByteArray B;  // public, 256 bytes
};
ServerChallenge make_challenge(const QByteArray &verifier, const Algo &algo);

// True when (A, M1) proves knowledge of the password behind `verifier` for this challenge.
bool check_proof(const QByteArray &verifier, const Algo &algo, const ServerChallenge &challenge,
                 const Proof &proof);

// Fresh parameters for a new password: random salts and a well-known 2048-bit safe-prime group.
Algo new_algo();

}  // namespace tg::srp
