#pragma once

#include "core/app_error.h"
#include "telegram/clock.h"
#include "telegram/mtproto/crypto.h"

#include <QByteArray>
#include <QList>

#include <memory>
#include <optional>

// Creating an auth key (the unencrypted Diffie-Hellman exchange), both sides, as state machines over
// message bodies: the caller moves the bytes. Randomness and time come in through seams so a test can
// replay the exchange exactly.
namespace tg::mtproto {

// The exchange failed: a check did not hold or the server said no. Never retried blindly.
class HandshakeError : public AppError {
public:
    using AppError::AppError;
};

struct AuthKeyResult {
    QByteArray auth_key;       // 256 bytes
    qint64 server_salt = 0;    // new_nonce[0:8] XOR server_nonce[0:8]
    qint64 time_offset_ms = 0; // server_time - local time
};

class ClientHandshake {
public:
    // `keys`: the RSA keys trusted for this server; `dc_id` as p_q_inner_data_dc carries it.
    ClientHandshake(QList<RsaPublicKey> keys, int dc_id, std::shared_ptr<RandomSource> random,
                    std::shared_ptr<TelegramClock> clock);

    // req_pq_multi.
    QByteArray start();
    // The server's answer to the last request: the next request, or an empty array when the key is
    // made (then result()). Throws HandshakeError.
    QByteArray on_answer(QByteArrayView body);
    bool done() const { return _result.has_value(); }
    const AuthKeyResult &result() const { return *_result; }

private:
    QByteArray _on_res_pq(QByteArrayView body);
    QByteArray _on_dh_params(QByteArrayView body);
    QByteArray _client_dh_params();
    QByteArray _on_dh_gen(QByteArrayView body);

    enum class Step { Start, ResPq, DhParams, DhGen, Done };
    QList<RsaPublicKey> _keys;
    int _dc_id;
    std::shared_ptr<RandomSource> _random;
    std::shared_ptr<TelegramClock> _clock;
    Step _step = Step::Start;
    QByteArray _nonce, _server_nonce, _new_nonce;
    QByteArray _tmp_key, _tmp_iv;
    QByteArray _dh_prime, _g_a, _auth_key;
    int _g = 0;
    qint64 _time_offset_ms = 0;
    qint64 _retry_id = 0;
    int _retries = 0;
    std::optional<AuthKeyResult> _result;
};

// The server's side for one connection: answers each request body; once the key is made, key().
class ServerHandshake {
public:
    ServerHandshake(const RsaKeyPair &key, QByteArray dh_prime, int g, std::shared_ptr<RandomSource> random,
                    std::shared_ptr<TelegramClock> clock);

    // The answer body; throws HandshakeError for a request that breaks the protocol (the caller
    // then answers with transport error -404, as Telegram does).
    QByteArray on_request(QByteArrayView body);
    bool done() const { return !_auth_key.isEmpty(); }
    QByteArray auth_key() const { return _auth_key; }
    qint64 first_salt() const { return _salt; }

private:
    const RsaKeyPair &_key;
    QByteArray _dh_prime;
    int _g;
    std::shared_ptr<RandomSource> _random;
    std::shared_ptr<TelegramClock> _clock;
    QByteArray _nonce, _server_nonce, _new_nonce, _a, _pq;
    quint64 _p = 0, _q = 0;
    QByteArray _auth_key;
    qint64 _salt = 0;
};

// Telegram's current 2048-bit DH prime (the one its documentation prints); the local server uses it
// as its fixed known-good group with g = 3.
QByteArray telegram_dh_prime();

}  // namespace tg::mtproto
