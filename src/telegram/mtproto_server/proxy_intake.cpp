#include "telegram/mtproto_server/proxy_intake.h"

namespace tg::mtproto {

ProxyIntake::ProxyIntake(MtproxySecret secret, std::shared_ptr<RandomSource> random,
                         std::function<bool(const QByteArray &)> fresh_hello)
    : _secret(std::move(secret)), _random(std::move(random)), _fresh_hello(std::move(fresh_hello)) {}

ProxyIntake::Step ProxyIntake::feed(QByteArrayView bytes, Obfuscation &ciphers, qint64 now_seconds) {
    Step step;
    QByteArray stream;
    if (_secret.mode() == MtproxySecret::Mode::FakeTls && !_records) {
        _head.append(bytes.data(), bytes.size());
        const fake_tls::ClientHelloCheck check =
            fake_tls::check_client_hello(_head, _secret.key(), now_seconds, kHelloWindowSeconds);
        if (check.state == fake_tls::ClientHelloCheck::State::Incomplete)
            return step;
        if (check.state == fake_tls::ClientHelloCheck::State::Refused)
            throw TransportProtocolError(QStringLiteral("A fake-TLS hello without the proxy's secret"));
        if (_fresh_hello && !_fresh_hello(check.client_random))
            throw TransportProtocolError(QStringLiteral("A fake-TLS hello seen before"));
        step.reply = fake_tls::server_hello(_secret.key(), check.client_random, check.session_id, *_random);
        _records.emplace();
        const QByteArray after = _head.mid(check.consumed);
        _head.clear();
        stream = _records->feed(after);
    } else if (_records) {
        stream = _records->feed(bytes);
    } else {
        stream = bytes.toByteArray();
    }
    _head += stream;
    if (_head.size() < 64)
        return step;
    const std::optional<TransportKind> kind = accept_obfuscated_opening(_head.first(64), ciphers, _secret.key(), &step.dc_id);
    if (!kind)
        throw TransportProtocolError(QStringLiteral("An opening not keyed with the proxy's secret"));
    if (_secret.mode() == MtproxySecret::Mode::Padded && *kind != TransportKind::PaddedIntermediate)
        throw TransportProtocolError(QStringLiteral("A \"dd\" proxy takes only the padded transport"));
    step.detected = Detected{*kind, true, 64};
    step.rest = _head.mid(64);
    _head.clear();
    return step;
}

QByteArray ProxyIntake::unwrap(QByteArrayView bytes) {
    return _records ? _records->feed(bytes) : bytes.toByteArray();
}

QByteArray ProxyIntake::wrap(QByteArrayView bytes) const {
    return _records ? fake_tls::RecordCodec::wrap(bytes) : bytes.toByteArray();
}

}  // namespace tg::mtproto
