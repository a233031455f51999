// The listener's connection life: start, stop, shutdown, keepalive, reconnection and group scans.
#include "listener/listener_service.h"

#include "accounts/session_manager.h"
#include "core/async/run_blocking.h"
#include "core/async/spawn.h"
#include "core/async/timing.h"
#include "core/logger.h"
#include "core/ui_text.h"
#include "storage/storage.h"
#include "telegram/client/tl_peers.h"

#include <QTime>

#include <algorithm>

namespace {

const QString MODULE = QStringLiteral("listener");
const QString NO_ACCOUNT = QStringLiteral("请先选择监听账号");
const QString TIMEOUT_TEXT = QStringLiteral("监听连接 Telegram 超时，请检查监听号代理/网络");
// The client was replaced (a stop or another reconnection) while this connection was being prepared.
const QString INTERRUPTED = QStringLiteral("监听连接已中断");

Outcome outcome(bool ok, QString message) {
    Outcome out;
    out.ok = ok;
    out.message = std::move(message);
    return out;
}

}  // namespace

ListenerService::ListenerService(Storage &storage, SessionManager &session_manager, QObject *parent,
                                 std::shared_ptr<tg::TelegramClock> clock)
    : QObject(parent),
      _storage(storage),
      _session_manager(session_manager),
      _clock(clock ? std::move(clock) : tg::system_clock()),
      _config(std::make_shared<const ListenerConfig>()),
      _loop(QStringLiteral("listener-worker")) {
    // Taken on the constructing thread, which thereby becomes the one that emits the signals.
    // This, the self pointer and the pool size are set before the loop starts, because its work
    // relies on them.
    _owner_inbox = async_detail::ThreadInbox::current();
    _self = this;
    _pool.setMaxThreadCount(2);
    _loop.start();
}

ListenerService::~ListenerService() {
    // The client belongs to the listener's thread: it is let go there, before the loop ends (an
    // orderly shutdown has already dropped it). The loop's work touches this object, so the loop ends
    // before any member goes.
    _loop.post([this] {
        _running.store(false);
        _keepalive_token.cancel();
        // The handler holds this object's address, and a suspended coroutine may still share the
        // client after the reset below, so the handler is removed explicitly.
        if (client && _handler_id != 0)
            client->remove_event_handler(_handler_id);
        client.reset();
    });
    _loop.quit();
    _loop.wait(5000);
}

// ---- Any thread --------------------------------------------------------------------------------

std::shared_ptr<const ListenerConfig> ListenerService::current_config() const {
    std::lock_guard lock(_shared_mutex);
    return _config;
}

void ListenerService::set_current_config(const ListenerConfig &config) {
    // Snapshots are replaced, not edited, so a reader that already holds one keeps a consistent
    // config. The copy is made before locking to keep the locked part short.
    auto replacement = std::make_shared<const ListenerConfig>(config);
    std::lock_guard lock(_shared_mutex);
    _config = std::move(replacement);
}

void ListenerService::_merge_config(const ListenerConfig &config) {
    auto replacement = std::make_shared<ListenerConfig>(config);
    std::lock_guard lock(_shared_mutex);
    // The mark in memory does not move back: with 500 held here, an incoming 450 leaves 500 and an
    // incoming 600 gives 600. Otherwise a config read before the latest messages would undo their
    // progress.
    if (_config && _config->last_message_id > replacement->last_message_id)
        replacement->last_message_id = _config->last_message_id;
    _config = std::move(replacement);
}

QCoro::Task<void> ListenerService::take_config(ListenerConfig config) {
    // The service joins its thread before it goes, so it outlives the work handed to it.
    ListenerService *service = this;
    auto merge = [service, config] { service->_merge_config(config); };
    auto job = run_on_listener_thread(std::move(merge));
    co_await std::move(job);
}

void ListenerService::_raise_config_last_message_id(qint64 message_id) {
    std::lock_guard lock(_shared_mutex);
    // Compared and replaced under one lock, so of two raises the higher id stays. The change goes
    // into a copy because others may be reading the current snapshot.
    if (message_id <= _config->last_message_id)
        return;
    auto copy = std::make_shared<ListenerConfig>(*_config);
    copy->last_message_id = message_id;
    _config = std::move(copy);
}

QVariantMap ListenerService::last_status() const {
    std::lock_guard lock(_shared_mutex);
    return _last_status;
}

QList<qint64> ListenerService::watched_chat_ids() const {
    std::lock_guard lock(_shared_mutex);
    return _watched_snapshot;
}

// ---- Operations --------------------------------------------------------------------------------

QCoro::Task<Outcome> ListenerService::start() {
    auto work = [this] { return _start_on_loop(); };
    Outcome result = co_await run_on_listener_thread(std::move(work));
    co_return result;
}

QCoro::Task<void> ListenerService::stop() {
    auto work = [this] { return _stop_on_loop(); };
    co_await run_on_listener_thread(std::move(work));
}

QCoro::Task<void> ListenerService::shutdown() {
    std::exception_ptr failure;
    try {
        OpContext ctx;
        co_await with_timeout(stop(), SHUTDOWN_TIMEOUT_S, ctx);
    } catch (const TimeoutError &) {
        // The program is closing: a stop that hangs (a dead proxy) must not keep it open.
        LOGGER.warning(MODULE, QStringLiteral("监听停止超时，已直接结束监听线程"));
    } catch (...) {
        failure = std::current_exception();
    }
    _loop.quit();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> ListenerService::rescan_recent_review_targets() {
    auto work = [this] { return _rescan_on_loop(); };
    co_await run_on_listener_thread(std::move(work));
}

// ---- Listener thread ---------------------------------------------------------------------------

AsyncMutex &ListenerService::_capture_mutex() {
    // Created on first use without any lock, so these three getters belong to the listener thread
    // alone.
    if (!_capture_lock)
        _capture_lock = std::make_unique<AsyncMutex>();
    return *_capture_lock;
}

AsyncMutex &ListenerService::_reconnect_mutex() {
    if (!_reconnect_lock)
        _reconnect_lock = std::make_unique<AsyncMutex>();
    return *_reconnect_lock;
}

// Start, stop and rescan hold this lock from beginning to end, including their waits, so they run
// one after another. The keepalive loop does not take it, so the client can still change under a
// waiting coroutine.
AsyncMutex &ListenerService::_operation_mutex() {
    if (!_operation_lock)
        _operation_lock = std::make_unique<AsyncMutex>();
    return *_operation_lock;
}

double ListenerService::_now_s() const {
    return double(_clock->now_ms()) / 1000.0;
}

QCoro::Task<ListenerConfig> ListenerService::_read_config() {
    Storage *storage = &_storage;
    // Storage is called on the pool so that the listener thread stays free; no stored config
    // yields a default one.
    auto read = [storage] { return storage->get_listener_config().value_or(ListenerConfig()); };
    CancelToken none;
    ListenerConfig config = co_await run_blocking(std::move(read), none, &_pool);
    co_return config;
}

void ListenerService::_emit_status(const QString &state, const QString &message) {
    QVariantMap payload;
    payload.insert(QStringLiteral("state"), state);
    payload.insert(QStringLiteral("message"), message);
    payload.insert(QStringLiteral("heartbeat"), last_heartbeat);
    payload.insert(QStringLiteral("last_message_id"), current_config()->last_message_id);
    payload.insert(QStringLiteral("failure_count"), failure_count);
    payload.insert(QStringLiteral("reconnect_count"), reconnect_count);
    payload.insert(QStringLiteral("last_backfill_count"), last_backfill_count);
    payload.insert(QStringLiteral("last_error"), last_error);
    payload.insert(QStringLiteral("chat_id"), target_chat_id ? QVariant(*target_chat_id) : QVariant());
    {
        // The payload is complete before the lock is taken, since current_config locks the same
        // mutex. Storing comes before delivery, so a slot that calls last_status finds this
        // payload or a newer one.
        std::lock_guard lock(_shared_mutex);
        _last_status = payload;
    }
    _deliver_status(payload);
}

void ListenerService::_deliver_status(QVariantMap payload) {
    const QPointer<ListenerService> self = _self;  // checked on the owner's thread only
    // Posted rather than emitted here, so the signal is raised on the owner's thread. If the
    // service is gone by then, the pointer is null and the payload is dropped.
    _owner_inbox->post([self, payload] {
        if (self)
            Q_EMIT self->status_changed(payload);
    });
}

void ListenerService::_deliver_capture(QVariantMap payload) {
    const QPointer<ListenerService> self = _self;
    _owner_inbox->post([self, payload] {
        if (self)
            Q_EMIT self->message_captured(payload);
    });
}

void ListenerService::_publish_watched() {
    QList<qint64> ids(_bot_dialog_ids.cbegin(), _bot_dialog_ids.cend());
    // A QSet has no fixed order, so sorting gives readers a stable list. Call this after a change
    // to the set, or other threads keep seeing the old ids.
    std::sort(ids.begin(), ids.end());
    std::lock_guard lock(_shared_mutex);
    _watched_snapshot = ids;
}

QCoro::Task<Outcome> ListenerService::_start_on_loop() {
    const int stops = _stops;
    AsyncGuard guard = co_await _operation_mutex().lock();
    // A stop asked for while this start waited its turn wins.
    if (_stops != stops)
        co_return outcome(false, QStringLiteral("监听已停止"));
    if (_running.load())
        co_return outcome(true, QStringLiteral("监听已经启动"));
    ListenerConfig config = co_await _read_config();
    if (config.listener_session.trimmed().isEmpty())
        co_return outcome(false, NO_ACCOUNT);
    set_current_config(config);
    failure_count = 0;
    reconnect_count = 0;
    last_backfill_count = 0;
    last_error.clear();
    _running.store(true);
    _operation_token = CancelToken();
    const CancelToken token = _operation_token;

    Outcome prepared = co_await _connect_and_prepare(true, QStringLiteral("start"), token);
    if (!prepared.ok || _stops != stops) {
        if (_stops == stops)
            _running.store(false);
        co_return _stops == stops ? prepared : outcome(false, QStringLiteral("监听已停止"));
    }
    // Only the flag is written: the operator may have saved the listener tab meanwhile.
    Storage *storage = &_storage;
    auto enable = [storage] { storage->set_listener_enabled(true); };
    CancelToken none;
    co_await run_blocking(std::move(enable), none, &_pool);
    ListenerConfig stored = co_await _read_config();
    set_current_config(stored);

    _keepalive_token.cancel();
    _keepalive_token = CancelToken();
    spawn(_keepalive_loop(_keepalive_token), nullptr, QStringLiteral("listener keepalive"));

    LOGGER.info(MODULE, QStringLiteral("监听已启动"),
                QStringLiteral("session=%1 chat_id=%2")
                    .arg(stored.listener_session.trimmed(),
                         target_chat_id ? QString::number(*target_chat_id) : QString()));
    _emit_status(QStringLiteral("running"), QStringLiteral("监听已启动"));
    co_return outcome(true, QStringLiteral("监听已启动"));
}

QCoro::Task<void> ListenerService::_stop_on_loop() {
    // Before the lock: a start or rescan that holds it (connecting, scanning, backfilling on a stalled
    // network) is told to give up now instead of being waited for.
    ++_stops;
    _running.store(false);
    _keepalive_token.cancel();
    _operation_token.cancel();
    AsyncGuard guard = co_await _operation_mutex().lock();
    _running.store(false);
    _keepalive_token.cancel();
    co_await _disconnect();
    Storage *storage = &_storage;
    auto disable = [storage] { storage->set_listener_enabled(false); };
    CancelToken none;
    co_await run_blocking(std::move(disable), none, &_pool);
    ListenerConfig stored = co_await _read_config();
    set_current_config(stored);
    LOGGER.info(MODULE, QStringLiteral("监听已停止"));
    _emit_status(QStringLiteral("stopped"), QStringLiteral("监听已停止"));
}

QCoro::Task<void> ListenerService::_rescan_on_loop() {
    AsyncGuard guard = co_await _operation_mutex().lock();
    if (!_running.load())
        co_return;
    ListenerConfig config = co_await _read_config();
    set_current_config(config);
    _operation_token = CancelToken();
    const CancelToken token = _operation_token;
    if (!client || !client->is_connected()) {
        Outcome prepared = co_await _connect_and_prepare(!client, QStringLiteral("rescan"), token);
        if (!prepared.ok)
            throw AppError(prepared.message);
    }
    OpContext ctx(QStringLiteral("normal"), token.child());
    co_await with_timeout(_backfill(RESCAN_LIMIT, true, true, ctx), BACKFILL_TIMEOUT_S, ctx, TIMEOUT_TEXT);
}

QCoro::Task<void> ListenerService::_disconnect() {
    if (!active_session_name.isEmpty()) {
        _session_manager.set_listener_session_active(active_session_name, false);
        active_session_name.clear();
    }
    target_chat_id.reset();
    _bot_dialog_ids.clear();
    _last_bot_dialog_refresh_at = 0;
    _publish_watched();
    // Taken out first: whatever resumes meanwhile sees no client rather than a closing one.
    std::shared_ptr<tg::TelegramClient> doomed = std::move(client);
    client.reset();
    const int handler = _handler_id;
    _handler_id = 0;
    _handler_registered = false;
    if (!doomed)
        co_return;
    if (handler != 0)
        doomed->remove_event_handler(handler);
    // A failed disconnect is ignored so that the session store is closed in either case.
    try {
        co_await doomed->disconnect();
    } catch (...) {
    }
    doomed->close_session_store();
}

void ListenerService::_install_handler() {
    if (!client)
        return;
    // A repeated call replaces the registration instead of adding a second one, which would
    // deliver a message twice.
    if (_handler_id != 0)
        client->remove_event_handler(_handler_id);
    tg::EventFilter filter;
    filter.incoming = true;
    _handler_id = client->add_event_handler(
        tg::EventKind::NewMessage,
        [this](tg::TelegramEvent event) { return _on_new_message(std::move(event)); }, filter);
    _handler_registered = true;
}

QCoro::Task<Outcome> ListenerService::_connect_and_prepare(bool new_client, QString reason, CancelToken token) {
    const std::shared_ptr<const ListenerConfig> config = current_config();
    const QString session = config->listener_session.trimmed();
    if (session.isEmpty())
        co_return outcome(false, NO_ACCOUNT);

    std::exception_ptr failure;
    bool timed_out = false;
    bool authorized = true;
    // The client this attempt works with. A failure lets go of it alone: when a newer attempt has
    // replaced it meanwhile, that attempt's client is none of this one's business.
    std::shared_ptr<tg::TelegramClient> c;
    try {
        if (new_client || !client) {
            co_await _disconnect();
            client = make_client_ptr(_session_manager.build_client(session, QStringLiteral("listener")));
        }
        c = client;
        try {
            OpContext connect_ctx(QStringLiteral("normal"), token.child());
            co_await with_timeout(c->connect(connect_ctx), CONNECT_TIMEOUT_S, connect_ctx, TIMEOUT_TEXT);
            if (client != c)
                throw AppError(INTERRUPTED);
            OpContext authorized_ctx(QStringLiteral("normal"), token.child());
            authorized = co_await with_timeout(c->is_user_authorized(authorized_ctx), AUTHORIZED_TIMEOUT_S,
                                               authorized_ctx, TIMEOUT_TEXT);
            if (client != c)
                throw AppError(INTERRUPTED);
            if (authorized) {
                OpContext scan_ctx(QStringLiteral("normal"), token.child());
                co_await with_timeout(_scan_groups(true, scan_ctx), SCAN_TIMEOUT_S, scan_ctx, TIMEOUT_TEXT);
                if (client != c)
                    throw AppError(INTERRUPTED);
                _install_handler();
                // Bounded too: what a stalled backfill has not read, the next connection reads from
                // the last captured message on.
                const bool recent = reason == QLatin1String("start") && config->last_message_id <= 0;
                OpContext backfill_ctx(QStringLiteral("normal"), token.child());
                co_await with_timeout(_backfill(BACKFILL_LIMIT, recent, false, backfill_ctx), BACKFILL_TIMEOUT_S,
                                      backfill_ctx, TIMEOUT_TEXT);
                if (client != c)
                    throw AppError(INTERRUPTED);
            }
        } catch (const TimeoutError &) {
            timed_out = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (token.is_cancelled()) {
        // Stopped: the stop lets go of the client.
        co_return outcome(false, QStringLiteral("监听已停止"));
    }
    if (timed_out) {
        last_error = TIMEOUT_TEXT;
        LOGGER.error(MODULE, QStringLiteral("监听连接超时"), TIMEOUT_TEXT);
        if (client == c)
            co_await _disconnect();
        co_return outcome(false, TIMEOUT_TEXT);
    }
    if (failure) {
        last_error = error_text(failure);
        LOGGER.error(MODULE, QStringLiteral("监听连接失败"), last_error);
        if (client == c)
            co_await _disconnect();
        co_return outcome(false, QStringLiteral("监听连接失败：") + simplify_error_text(failure));
    }
    if (!authorized) {
        if (client == c)
            co_await _disconnect();
        co_return outcome(false, QStringLiteral("监听账号未授权"));
    }
    _session_manager.set_listener_session_active(session, true);
    active_session_name = session;
    if (!reason.isEmpty())
        LOGGER.info(MODULE, QStringLiteral("监听连接已就绪"), reason);
    co_return outcome(true, QStringLiteral("连接正常"));
}

QCoro::Task<QList<ListenerService::GroupRef>> ListenerService::_scan_groups(bool force, OpContext ctx) {
    QList<GroupRef> found;
    const std::shared_ptr<tg::TelegramClient> c = client;
    if (!c)
        co_return found;
    const double now = _now_s();
    // The known ids are reused while they are fresh. An empty set does not count as fresh, so an
    // account without groups is scanned in full at each heartbeat.
    if (!force && !_bot_dialog_ids.isEmpty() && now - _last_bot_dialog_refresh_at < GROUP_RESCAN_S) {
        QList<qint64> ids(_bot_dialog_ids.cbegin(), _bot_dialog_ids.cend());
        std::sort(ids.begin(), ids.end());
        for (const qint64 id : ids) {
            if (!c->cached(id))
                continue;
            GroupRef group;
            group.marked_id = id;
            const std::optional<tg::MarkedPeer> peer = tg::resolve_marked_id(id);
            group.plain_id = peer ? peer->id : 0;
            found.append(group);
        }
        co_return found;
    }

    tg::DialogIterator dialogs = c->iter_dialogs(GROUP_SCAN_LIMIT);
    QSet<qint64> ids;
    while (true) {
        std::optional<tg::Dialog> dialog = co_await dialogs.next(ctx);
        if (!dialog)
            break;
        if (!dialog->is_group)
            continue;
        const std::optional<tg::MarkedPeer> peer = tg::peer_of(dialog->entity);
        GroupRef group;
        group.plain_id = peer ? peer->id : 0;
        group.marked_id = dialog->id != 0 ? dialog->id : group.plain_id;
        if (group.marked_id == 0 || ids.contains(group.marked_id))
            continue;
        ids.insert(group.marked_id);
        found.append(group);
    }
    // Results go to the shared fields at the end and just for the current client, so a scan that
    // fails midway or belongs to a replaced client leaves them alone.
    if (client == c) {
        _bot_dialog_ids = ids;
        // The smallest id is chosen, which does not depend on the set's order: -300 and -200 give
        // -300.
        if (ids.isEmpty())
            target_chat_id.reset();
        else
            target_chat_id = *std::min_element(ids.cbegin(), ids.cend());
        // Time is read again, because paging through the dialogs may have taken long and the list
        // is fresh from now.
        _last_bot_dialog_refresh_at = _now_s();
        _publish_watched();
    }
    co_return found;
}

QCoro::Task<void> ListenerService::_keepalive_loop(CancelToken token) {
    int interval = current_config()->heartbeat_seconds;
    if (interval <= 0)
        interval = MIN_HEARTBEAT_S;
    interval = std::max(interval, MIN_HEARTBEAT_S);
    while (_running.load() && !token.is_cancelled()) {
        std::exception_ptr failure;
        bool cancelled = false;
        try {
            co_await _heartbeat(token);
        } catch (const CancelledError &) {
            cancelled = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (cancelled || token.is_cancelled() || !_running.load())
            break;
        if (!failure) {
            failure_count = 0;
            last_error.clear();
            _emit_status(QStringLiteral("running"), QStringLiteral("监听正常"));
        } else {
            failure_count += 1;
            last_error = error_text(failure);
            LOGGER.error(MODULE, QStringLiteral("监听心跳异常"), last_error);
            _emit_status(QStringLiteral("warning"),
                         QStringLiteral("监听异常：") + simplify_error_text(failure));
            bool stopped = false;
            try {
                co_await _reconnect(last_error, token);
            } catch (const CancelledError &) {
                stopped = true;
            }
            if (stopped)
                break;
        }
        bool slept = true;
        try {
            co_await _clock->sleep(std::chrono::seconds(interval), token);
        } catch (const CancelledError &) {
            slept = false;
        }
        if (!slept)
            break;
    }
}

QCoro::Task<void> ListenerService::_heartbeat(CancelToken token) {
    if (!client || !client->is_connected()) {
        Outcome prepared = co_await _connect_and_prepare(!client, QStringLiteral("heartbeat reconnect"), token);
        if (!prepared.ok)
            throw AppError(prepared.message);
    }
    if (!client)
        throw AppError(QStringLiteral("监听客户端未初始化"));
    const std::shared_ptr<tg::TelegramClient> c = client;
    OpContext ctx;
    std::optional<TlObject> me = co_await c->get_me(ctx);
    if (!me)
        throw AppError(QStringLiteral("监听账号未授权"));
    if (client == c && !_handler_registered)
        _install_handler();
    last_heartbeat = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    OpContext scan_ctx;
    co_await _scan_groups(false, scan_ctx);
}

QCoro::Task<void> ListenerService::_reconnect(QString reason, CancelToken token) {
    AsyncGuard guard = co_await _reconnect_mutex().lock(token);
    if (!_running.load())
        co_return;
    reconnect_count += 1;
    const int count = reconnect_count;
    const int delay = std::clamp(failure_count * 2, 2, 20);
    LOGGER.warning(MODULE, QStringLiteral("准备重连监听客户端"),
                   QStringLiteral("第%1次，%2s 后重试：%3").arg(count).arg(delay).arg(reason));
    co_await _disconnect();
    co_await _clock->sleep(std::chrono::seconds(delay), token);
    if (!_running.load())
        co_return;
    Outcome prepared = co_await _connect_and_prepare(true, QStringLiteral("reconnect #%1").arg(count), token);
    if (prepared.ok) {
        last_heartbeat = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
        _emit_status(QStringLiteral("running"), QStringLiteral("监听已重连"));
        LOGGER.info(MODULE, QStringLiteral("监听重连成功"), QStringLiteral("第%1次").arg(count));
    } else {
        LOGGER.error(MODULE, QStringLiteral("监听重连失败"), prepared.message);
    }
}
