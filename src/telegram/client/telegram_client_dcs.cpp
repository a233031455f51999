#include "core/logger.h"
#include "telegram/client/telegram_client.h"

// Data centres: a call answered with a *_MIGRATE error moves the session's home where Telegram says
// and is repeated there.
namespace tg {

bool TelegramClient::_moves_home(const TelegramError &failure) const {
    if (!failure.is_migrate())
        return false;
    if (failure.is(QStringLiteral("USER_MIGRATE")))
        return true;
    // A signed-in session is never moved by these: its login lives where it is.
    if (failure.is(QStringLiteral("PHONE_MIGRATE")) || failure.is(QStringLiteral("NETWORK_MIGRATE")))
        return !_authorized.value_or(false);
    return false;
}

QCoro::Task<void> TelegramClient::_move_home(int dc_id, OpContext ctx) {
    QPointer<TelegramClient> self(this);
    const std::optional<DcConfig> config = _backend ? _backend->dc_config() : std::nullopt;
    const std::optional<DcOption> target = config ? config->main_option(dc_id) : std::nullopt;
    if (!target)
        throw TransportError(TransportError::Kind::ConnectFailed,
                             QStringLiteral("Connection to data centre %1 failed: its address is not known").arg(dc_id));
    LOGGER.info(QStringLiteral("telegram"), QStringLiteral("home_dc_moved"),
                QStringLiteral("%1 -> %2 (%3:%4)").arg(_dc.dc_id).arg(dc_id).arg(target->ip_address).arg(target->port));
    _connected = false;
    _init_sent = false;
    if (_backend) {
        try {
            co_await _backend->disconnect_from();
        } catch (...) {
        }
    }
    if (!self)
        throw CancelledError();
    // Auth keys belong to one data centre: the new home starts without one.
    SessionDc dc;
    dc.dc_id = dc_id;
    dc.server_address = target->ip_address;
    dc.port = target->port;
    _dc = dc;
    if (_writer && !_store_closed)
        _writer->set_dc(dc);
    co_await connect(ctx);
}

}  // namespace tg
