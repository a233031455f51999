#include "core/async/async_mutex.h"
#include "core/async/async_semaphore.h"
#include "core/async/spawn.h"
#include "core/logger.h"
#include "telegram/client/flood_registry.h"
#include "telegram/client/telegram_client.h"
#include "telegram/clock.h"
#include "telegram/tl/tl_codec.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <algorithm>
#include <map>
#include <mutex>

// Data centres: a call answered with a *_MIGRATE error moves the session's home where Telegram says
// and is repeated there; files on other data centres go through connections signed in there with an
// authorisation exported from home.
namespace tg {
namespace {

// Part requests one client keeps in flight on one data centre.
constexpr int kPartsPerDc = 4;

bool is_rpc_error(const QByteArray &bytes) {
    return bytes.size() >= 4 && qFromLittleEndian<quint32>(bytes.constData()) == 0x2144ca19u;
}

// Keys of the connections made to other data centres, by the home key they speak for and the data
// centre: a key signed in there stays signed in, so a later client of the same session (or the same
// client after a disconnect) uses it again without exporting the authorisation once more. Kept in
// memory only: the session file has room for the home key alone.
std::mutex exported_keys_mutex;

std::map<QByteArray, QByteArray> &exported_keys() {
    static std::map<QByteArray, QByteArray> keys;
    return keys;
}

QByteArray exported_key_slot(const QByteArray &home_key, int dc_id) {
    return QCryptographicHash::hash(home_key, QCryptographicHash::Sha256) + QByteArray::number(dc_id);
}

QByteArray remembered_key(const QByteArray &home_key, int dc_id) {
    std::lock_guard lock(exported_keys_mutex);
    auto it = exported_keys().find(exported_key_slot(home_key, dc_id));
    return it == exported_keys().end() ? QByteArray() : it->second;
}

void remember_key(const QByteArray &home_key, int dc_id, const QByteArray &key) {
    std::lock_guard lock(exported_keys_mutex);
    if (key.isEmpty())
        exported_keys().erase(exported_key_slot(home_key, dc_id));
    else
        exported_keys()[exported_key_slot(home_key, dc_id)] = key;
}

}  // namespace

struct TelegramClient::ExportedSender {
    int dc_id = 0;
    QPointer<TelegramBackend> backend;
    AsyncMutex setup;    // one caller connects and signs in; the others wait for it
    bool ready = false;  // connected and signed in
    int generation = 0;  // counts connections made, so a failure is acted on once per connection
};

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
    std::optional<DcOption> target = config ? config->main_option(dc_id) : std::nullopt;
    if (!config && _backend && _backend->introduces_connections()) {
        // No configuration yet (the first connection's answer did not come): the built-in table.
        const BackendEndpoint known = _backend->endpoint_for(dc_id);
        DcOption option;
        option.id = dc_id;
        option.ip_address = known.server_address;
        option.port = known.port;
        target = option;
    }
    if (!target)
        throw TransportError(TransportError::Kind::ConnectFailed,
                             QStringLiteral("Connection to data centre %1 failed: its address is not known").arg(dc_id));
    LOGGER.info(QStringLiteral("telegram"), QStringLiteral("home_dc_moved"),
                QStringLiteral("%1 -> %2 (%3:%4)").arg(_dc.dc_id).arg(dc_id).arg(target->ip_address).arg(target->port));
    _connected = false;
    _init_sent = false;
    _drop_senders();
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

void TelegramClient::_drop_senders() {
    const std::map<int, std::shared_ptr<ExportedSender>> senders = std::move(_senders);
    _senders.clear();
    for (const auto &[dc_id, sender] : senders) {
        sender->ready = false;
        if (TelegramBackend *backend = sender->backend) {
            // Its calls fail at once; the object goes once nothing runs inside it any more.
            spawn(backend->disconnect_from(), nullptr, QStringLiteral("file connection close"));
            backend->deleteLater();
        }
    }
}

QCoro::Task<AsyncGuard> TelegramClient::file_part_slot(int dc_id, CancelToken token) {
    std::shared_ptr<AsyncSemaphore> &slots = _part_slots[dc_id == 0 ? _dc.dc_id : dc_id];
    if (!slots)
        slots = std::make_shared<AsyncSemaphore>(kPartsPerDc);
    // The semaphore lives as long as this wait even if the client goes meanwhile.
    const std::shared_ptr<AsyncSemaphore> held = slots;
    co_return co_await held->acquire(std::move(token));
}

QCoro::Task<std::shared_ptr<TelegramClient::ExportedSender>> TelegramClient::_ready_sender(int dc_id, OpContext ctx) {
    QPointer<TelegramClient> self(this);
    std::shared_ptr<ExportedSender> &slot = _senders[dc_id];
    if (!slot) {
        slot = std::make_shared<ExportedSender>();
        slot->dc_id = dc_id;
    }
    const std::shared_ptr<ExportedSender> sender = slot;
    const AsyncGuard guard = co_await sender->setup.lock(ctx.token);
    if (!self)
        throw CancelledError();
    if (sender->ready && sender->backend && sender->backend->is_connected())
        co_return sender;
    sender->ready = false;
    if (TelegramBackend *stale = sender->backend; stale && stale->is_connected()) {
        // Connected but no longer trusted (its authorisation was refused): start over.
        co_await stale->disconnect_from();
        if (!self)
            throw CancelledError();
    }
    std::optional<DcConfig> config = _backend ? _backend->dc_config() : std::nullopt;
    if (!config) {
        // The connection's own copy has not come yet: ask for the table.
        const TlValue answer = co_await invoke(TlObject("help.getConfig"), ctx);
        if (!self)
            throw CancelledError();
        config = read_dc_config(tl_serialize(answer.to_object()));
    }
    const std::optional<DcOption> address = config->file_option(dc_id);
    if (!address)
        throw TransportError(TransportError::Kind::ConnectFailed,
                             QStringLiteral("Connection to data centre %1 failed: its address is not known").arg(dc_id));
    if (!sender->backend) {
        const BackendFactory factory =
            _settings.backend_factory ? _settings.backend_factory : default_backend_factory();
        // Updates that come on a file connection are not ours to handle: the home connection has them.
        sender->backend = factory(this);
    }
    const QByteArray home_key = _dc.auth_key;
    BackendEndpoint endpoint;
    endpoint.dc_id = dc_id;
    endpoint.server_address = address->ip_address;
    endpoint.port = address->port;
    endpoint.media_only = address->media_only;
    endpoint.auth_key = remembered_key(home_key, dc_id);
    const QByteArray known_key = endpoint.auth_key;
    QPointer<TelegramBackend> backend = sender->backend;
    const QByteArray key = co_await backend->connect_to(endpoint, ctx.token);
    if (!self || !backend)
        throw CancelledError();
    if (key != known_key) {
        // A new key knows nobody: sign it in with the authorisation home lends it.
        LOGGER.info(QStringLiteral("telegram"), QStringLiteral("authorization_exported"), QString::number(dc_id));
        const TlObject export_request("auth.exportAuthorization", {{"dc_id", dc_id}});
        const TlObject exported = (co_await invoke(export_request, ctx)).to_object();
        if (!self || !backend)
            throw CancelledError();
        TlObject import_request("auth.importAuthorization",
                                {{"id", exported.get_long("id")}, {"bytes", exported.get_bytes("bytes")}});
        if (!backend->introduces_connections())
            import_request = with_connection_init(_settings.api_id, import_request, _settings.device);
        const QByteArray answer = co_await _send_with_timeout(tl_serialize(import_request), ctx, backend);
        if (!self || !backend)
            throw CancelledError();
        if (is_rpc_error(answer)) {
            const TlObject error = tl_parse_object(answer);
            throw TelegramError::from_rpc(error.get_int("error_code"), error.get_string("error_message"),
                                          QStringLiteral("auth.importAuthorization"));
        }
        remember_key(home_key, dc_id, key);
    }
    sender->ready = true;
    ++sender->generation;
    co_return sender;
}

QCoro::Task<TlValue> TelegramClient::invoke_on_dc(int dc_id, TlObject request, OpContext ctx) {
    QPointer<TelegramClient> self(this);
    co_await _ensure_connected(ctx);
    if (!self)
        throw CancelledError();
    // A backend that does not open connections of its own (the simulation) serves every data centre.
    if (dc_id == 0 || dc_id == _dc.dc_id || !_backend->introduces_connections())
        co_return co_await invoke(request, ctx);
    const QString method = QString::fromLatin1(request.name());
    const int attempts = std::max(1, _settings.request_retries);
    const int flood_threshold = ctx.flood_sleep_threshold.value_or(_settings.flood_sleep_threshold);
    const QByteArray bytes = tl_serialize(request);
    int attempt = 0;
    bool signed_in_again = false;
    for (;;) {
        ctx.throw_if_cancelled();
        co_await _wait_out_flood(method, 0, flood_threshold, ctx);
        if (!self)
            throw CancelledError();
        const std::shared_ptr<ExportedSender> sender = co_await _ready_sender(dc_id, ctx);
        if (!self)
            throw CancelledError();
        const int generation = sender->generation;
        // Parts in flight fail together; the first to notice starts over, the others follow it.
        const auto start_over = [this, &sender, generation, dc_id] {
            if (sender->generation != generation)
                return;
            remember_key(_dc.auth_key, dc_id, {});
            sender->ready = false;
        };
        QByteArray answer;
        bool failed = false;
        bool key_lost = false;
        if (ctx.ledger)
            ctx.ledger->note(method);
        try {
            answer = co_await _send_with_timeout(bytes, ctx, sender->backend);
        } catch (const TransportError &) {
            if (!self || ++attempt >= attempts)
                throw;
            failed = true;
        } catch (const TimeoutError &) {
            if (!self || ++attempt >= attempts)
                throw;
            failed = true;
        } catch (const CancelledError &) {
            throw;
        } catch (const AppError &) {
            // The data centre no longer knows the key (transport error -404 on a key kept from
            // earlier): once, a new key signed in afresh.
            if (!self || signed_in_again || (sender->backend && sender->backend->is_connected()))
                throw;
            key_lost = true;
        }
        if (!self)
            throw CancelledError();
        if (failed) {
            co_await _pause(_settings.retry_delay, ctx);
            continue;
        }
        if (key_lost) {
            signed_in_again = true;
            start_over();
            continue;
        }
        if (is_rpc_error(answer)) {
            const TlObject error = tl_parse_object(answer);
            const TelegramError failure =
                TelegramError::from_rpc(error.get_int("error_code"), error.get_string("error_message"), method);
            const int wait = _floods->note(failure, method, 0, _clock->now_ms());
            if (failure.is_flood_wait() && wait <= flood_threshold && ++attempt < attempts)
                continue;
            if ((failure.code() >= 500 || failure.code() == -500) && ++attempt < attempts) {
                co_await _pause(_settings.retry_delay, ctx);
                continue;
            }
            if (failure.code() == 401 && !signed_in_again) {
                // The data centre forgot the borrowed authorisation: a new key, signed in afresh.
                signed_in_again = true;
                start_over();
                continue;
            }
            throw failure;
        }
        co_return tl_parse_result(request, answer);
    }
}

}  // namespace tg

namespace tg {

BackendEndpoint TelegramClient::_home_endpoint() const {
    BackendEndpoint endpoint = _backend->default_endpoint();
    if (_dc.dc_id != 0) {
        if (!_dc.server_address.isEmpty() && !_dc_fallback_used) {
            endpoint.dc_id = _dc.dc_id;
            endpoint.server_address = _dc.server_address;
            endpoint.port = _dc.port;
        } else {
            // The key belongs to the file's data centre: it goes there, never to the default one.
            endpoint = _backend->endpoint_for(_dc.dc_id);
        }
    }
    endpoint.auth_key = _dc.auth_key;
    return endpoint;
}

QList<BackendEndpoint> TelegramClient::_home_candidates() const {
    const BackendEndpoint home = _home_endpoint();
    QList<BackendEndpoint> ipv6;
    if (const std::optional<DcConfig> config = _backend->dc_config()) {
        for (const DcOption &option : config->dc_options) {
            if (option.id != home.dc_id || !option.ipv6 || option.media_only || option.cdn || option.tcpo_only ||
                !option.secret.isEmpty() || option.ip_address == home.server_address)
                continue;
            BackendEndpoint endpoint = home;
            endpoint.server_address = option.ip_address;
            endpoint.port = option.port;
            ipv6.append(endpoint);
        }
    }
    const bool home_is_ipv6 = home.server_address.contains(QLatin1Char(':'));
    if (_settings.prefer_ipv6 && !home_is_ipv6)
        return ipv6 + QList<BackendEndpoint>{home};
    return QList<BackendEndpoint>{home} + ipv6;
}

std::chrono::milliseconds TelegramClient::_retry_pause(int attempt) const {
    const int doublings = std::clamp(attempt - 1, 0, 10);
    const std::chrono::milliseconds pause = _settings.retry_delay * (1 << doublings);
    return std::min(pause, std::chrono::milliseconds(60000));
}

void TelegramClient::_on_refused(int transport_code) {
    LOGGER.warning(QStringLiteral("telegram"), QStringLiteral("connection_refused"), QString::number(transport_code));
    if (transport_code == -404) {
        _key_dead = true;
        _authorized = false;
    } else if (transport_code == -444) {
        ++_dc_refusals;
        _dc_refused_pending = true;
    }
}

}  // namespace tg
