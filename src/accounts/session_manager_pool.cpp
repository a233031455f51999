// The runtime pool: building clients, handing out one connected client per account, closing and
// trimming, lending, and the clients used for sending.
#include "accounts/account_companion.h"
#include "accounts/proxy_service.h"
#include "accounts/session_manager.h"

#include "core/async/run_blocking.h"
#include "core/async/timing.h"
#include "core/config_store.h"
#include "core/logger.h"
#include "storage/storage.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

// Default type for a blank account type, the only type whose hand-outs can be marked as the
// workbench client, and part of the session lock key below.
const QString WORKBENCH = QStringLiteral("workbench");

// Needs a started timer. Nanoseconds divided by 1e6 give milliseconds, kept to one decimal:
// 1,234,567 ns is written as cost=1.2ms.
QString cost_details(const QString &session_name, const QElapsedTimer &timer) {
    return QStringLiteral("session=%1 cost=%2ms")
        .arg(session_name)
        .arg(double(timer.nsecsElapsed()) / 1e6, 0, 'f', 1);
}

// Holds the client until its disconnect really ends, even after a time limit gave up on it.
QCoro::Task<void> disconnect_kept(ClientPtr client) {
    co_await client->disconnect();
}

// Counts one hand-out under way on the entry it currently works on.
class InFlight {
public:
    // The entry must not be null. _trim_runtime_pool reads this count to leave busy entries alone,
    // so the object has to live as long as the hand-out does.
    explicit InFlight(std::shared_ptr<RuntimeEntry> entry) : _entry(std::move(entry)) { ++_entry->in_flight; }
    ~InFlight() {
        --_entry->in_flight;
        Q_ASSERT(_entry->in_flight >= 0);
    }
    // A copy would take one off the count twice for a single addition.
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

    // Moves the count when the pool holds another entry after a wait. With A at 1 and B at 0,
    // following B leaves A at 0 and B at 1; the same entry changes nothing.
    void follow(const std::shared_ptr<RuntimeEntry> &entry) {
        if (entry == _entry)
            return;
        --_entry->in_flight;
        _entry = entry;
        ++_entry->in_flight;
    }

private:
    // Shared ownership keeps the entry valid for the final decrement, even after a close has
    // erased it from the pool.
    std::shared_ptr<RuntimeEntry> _entry;
};

}  // namespace

QCoro::Task<void> release_client(ClientPtr client, double limit_s) {
    if (!client)
        co_return;
    try {
        OpContext step;
        QCoro::Task<void> disconnecting = disconnect_kept(client);
        co_await with_timeout(std::move(disconnecting), limit_s, step);
    } catch (...) {
        // A disconnect that hangs is given up on; the store is closed regardless.
    }
    try {
        QCoro::Task<void> closing = client->close_session_store_async();
        co_await std::move(closing);
    } catch (...) {
    }
}

namespace {

// What building a client reads: the API credentials, the account's proxy, its companion file and
// whether its session file is there. Any thread.
struct ClientInputs {
    qint64 api_id = 0;
    QString api_hash;
    std::optional<ProxyDescription> proxy;
    tg::DeviceProfile device = tg::DeviceProfile::defaults();
    bool session_file = true;
};

ClientInputs read_client_inputs(ProxyService &proxy_service, const QString &session_name,
                                const QString &session_path, bool require_file) {
    ClientInputs inputs;
    const auto credentials = get_api_credentials();
    inputs.api_id = credentials.first;
    inputs.api_hash = credentials.second;
    const QString companion_path = session_path + QStringLiteral(".json");
    if (const auto companion = AccountCompanion::read(companion_path)) {
        AccountCompanion::protect_file(companion_path);
        // The account keeps the application and the device it was made with.
        if (companion->api_id() > 0 && !companion->api_hash().isEmpty()) {
            inputs.api_id = companion->api_id();
            inputs.api_hash = companion->api_hash();
        }
        inputs.device = companion->device(inputs.device);
        const QString proxy_line = companion->proxy_line();
        if (!proxy_line.isEmpty())
            proxy_service.bind_line_if_unbound(session_name, proxy_line);
    }
    inputs.proxy = proxy_service.proxy_for_session(session_name);
    if (require_file)
        inputs.session_file = QFileInfo::exists(session_path + QStringLiteral(".session"));
    return inputs;
}

tg::TelegramClient *client_from(const ClientInputs &inputs, const QString &session_path) {
    if (inputs.api_id <= 0 || inputs.api_hash.trimmed().isEmpty())
        throw AppError(QStringLiteral("请先填写 API_ID / API_HASH"));
    tg::ClientSettings settings;
    settings.api_id = inputs.api_id;
    settings.api_hash = inputs.api_hash;
    settings.session_path = session_path;
    settings.device = inputs.device;
    if (inputs.proxy)
        settings.proxy = client_proxy_settings(*inputs.proxy);
    settings.request_timeout = std::chrono::seconds(12);
    settings.connection_retries = 5;
    settings.request_retries = 5;
    settings.retry_delay = std::chrono::seconds(2);
    settings.flood_sleep_threshold = 60;
    settings.auto_reconnect = true;
    return new tg::TelegramClient(std::move(settings));
}

}  // namespace

tg::TelegramClient *SessionManager::build_client(const QString &session_name,
                                                 const QString &account_type) const {
    const QString path = session_path_for(session_name, account_type);
    return client_from(read_client_inputs(_proxy_service, session_name, path, false), path);
}

QCoro::Task<ClientPtr> SessionManager::build_client_async(QString session_name, QString account_type,
                                                          bool require_file, CancelToken token) {
    const QString path = session_path_for(session_name, account_type);
    QCoro::Task<ClientInputs> reading = run_blocking(
        [proxy_service = &_proxy_service, session_name, path, require_file] {
            return read_client_inputs(*proxy_service, session_name, path, require_file);
        },
        token);
    const ClientInputs inputs = co_await std::move(reading);
    // A missing file would be created empty on opening: a never authorised session in the account
    // folder, which the next reconciliation would list as an account.
    if (!inputs.session_file)
        throw AppError(QStringLiteral("账号 %1 未授权").arg(session_name));
    co_return make_client_ptr(client_from(inputs, path));
}

// One lock per trimmed name, whatever the account type, created on first use. It is the outermost
// lock: callers take it before the session lock and the entry's connect lock, and a different
// order could deadlock.
std::shared_ptr<PriorityAsyncLock> SessionManager::_api_lock(const QString &session_name) {
    const QString name = session_name.trimmed();
    auto &lock = _api_locks[name];
    if (!lock)
        lock = std::make_shared<PriorityAsyncLock>(name);
    return lock;
}

// The key joins type and name, such as "workbench:alice", so one name has a separate lock for each
// type. The name is used as given and must be trimmed by the caller.
std::shared_ptr<AsyncMutex> SessionManager::_session_lock(const QString &account_type,
                                                          const QString &session_name) {
    const QString key = account_type + QLatin1Char(':') + session_name;
    auto &lock = _session_locks[key];
    if (!lock)
        lock = std::make_shared<AsyncMutex>();
    return lock;
}

// Creates an entry without a client when there is none. The name must be trimmed already, because
// runtime_entry trims before it looks up.
std::shared_ptr<RuntimeEntry> SessionManager::_runtime_entry_for(const QString &session_name) {
    auto &entry = _runtime_entries[session_name];
    if (!entry)
        entry = std::make_shared<RuntimeEntry>();
    return entry;
}

// Looks up without creating, so a null result means the pool does not know the account.
std::shared_ptr<RuntimeEntry> SessionManager::runtime_entry(const QString &session_name) const {
    const auto it = _runtime_entries.find(session_name.trimmed());
    return it == _runtime_entries.end() ? nullptr : it->second;
}

// Includes entries that have no client yet, such as those still connecting.
QStringList SessionManager::runtime_sessions() const {
    QStringList names;
    for (const auto &[name, entry] : _runtime_entries)
        names.append(name);
    return names;
}

// Neither connects nor stamps the entry as used. An is_connected that throws counts as not
// connected, so the caller gets null instead of an exception.
ClientPtr SessionManager::_connected_runtime_client(const QString &session_name) const {
    auto entry = runtime_entry(session_name);
    if (!entry || !entry->client)
        return nullptr;
    try {
        return entry->client->is_connected() ? entry->client : nullptr;
    } catch (...) {
        return nullptr;
    }
}

QCoro::Task<void> SessionManager::_discard_client(ClientPtr client) {
    return release_client(std::move(client), _limits.close_disconnect);
}

std::shared_ptr<RuntimeEntry> SessionManager::_adopt_entry(const QString &session_name,
                                                           std::shared_ptr<RuntimeEntry> entry) {
    // A close while the caller waited took the entry out of the pool: put it back, or carry on with
    // the one that replaced it.
    auto &slot = _runtime_entries[session_name];
    // If the caller holds A and the slot is empty, A goes back in. If the slot holds B, B is
    // returned and A is dropped. The caller must go on with the result, not with its own pointer.
    if (!slot)
        slot = std::move(entry);
    return slot;
}

// Null means there is nothing to clean up, either because there is no client or because it is
// connected. Otherwise the caller owns the returned client and must discard it.
ClientPtr SessionManager::_take_stale_client(RuntimeEntry &entry) {
    if (!entry.client)
        return nullptr;
    bool connected = false;
    try {
        connected = entry.client->is_connected();
    } catch (...) {
        connected = false;
    }
    // A client that is no longer connected may still be reconnecting on its own, on the same session
    // file: it is stopped before a new one takes over.
    return connected ? nullptr : std::exchange(entry.client, nullptr);
}

// The stamp is what trimming sorts by. Without marks the current workbench client stays as it is.
void SessionManager::_hand_out(RuntimeEntry &entry, const QString &session_name, bool marks) {
    entry.last_used_at = _now_monotonic();
    if (marks) {
        _workbench_client = entry.client;
        _workbench_session = session_name;
    }
}

QCoro::Task<ClientPtr> SessionManager::_connect_new_client(QString session_name, QString account_type,
                                                           bool persist_profile, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const double close_limit = _limits.close_disconnect;
    const QString timeout_text = QStringLiteral("切换账号超时：%1").arg(session_name);
    ClientPtr connected;
    for (int attempt = 1; !connected; ++attempt) {
        // The first attempt checks that the session file is (still) there.
        QCoro::Task<ClientPtr> building = build_client_async(session_name, account_type, attempt == 1, ctx.token);
        ClientPtr client = co_await std::move(building);
        if (!self)
            throw CancelledError();
        std::exception_ptr failure;
        bool timed_out = false;
        try {
            co_await _connect_and_check(client, session_name, account_type, persist_profile, ctx);
        } catch (const TimeoutError &) {
            timed_out = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!timed_out && !failure) {
            connected = client;
            continue;
        }
        co_await release_client(client, close_limit);
        if (!self)
            throw CancelledError();
        if (timed_out)
            throw TimeoutError(timeout_text);
        if (!_is_database_locked_error(failure) || attempt >= CONNECT_ATTEMPTS)
            std::rethrow_exception(failure);
        co_await sleep_for(std::chrono::milliseconds(qRound(LOCKED_RETRY_STEP_S * attempt * 1000.0)), ctx);
        if (!self)
            throw CancelledError();
    }
    co_return connected;
}

// Connects, checks the authorisation and, if asked, stores the profile, each under its own limit.
// A failure in any of them throws; the client is left to the caller to discard.
QCoro::Task<void> SessionManager::_connect_and_check(ClientPtr client, QString session_name,
                                                     QString account_type, bool persist_profile,
                                                     OpContext ctx) {
    QPointer<SessionManager> self(this);
    // Read now: the manager may be gone after the first suspension.
    const PoolTimeLimits limits = _limits;
    const QString timeout_text = QStringLiteral("切换账号超时：%1").arg(session_name);
    OpContext connect_step = ctx.child();
    QCoro::Task<void> connecting = client->connect(connect_step);
    co_await with_timeout(std::move(connecting), limits.connect, connect_step, timeout_text);
    OpContext check_step = ctx.child();
    QCoro::Task<bool> checking = client->is_user_authorized(check_step);
    const bool authorized =
        co_await with_timeout(std::move(checking), limits.authorized, check_step, timeout_text);
    if (!authorized)
        throw AppError(QStringLiteral("账号 %1 未授权").arg(session_name));
    // The manager may have gone during the two waits above. The profile is then skipped, and the
    // caller makes its own check.
    if (persist_profile && self) {
        OpContext profile_step = ctx.child();
        QCoro::Task<std::optional<AccountRecord>> storing =
            _persist_profile_from_client(client, session_name, account_type, false, profile_step);
        co_await with_timeout(std::move(storing), limits.profile, profile_step, timeout_text);
    }
}

// Compares the entry itself, not just the name: a close followed by a new request can leave a
// different entry under the same name.
bool SessionManager::_holds_entry(const QString &session_name,
                                  const std::shared_ptr<RuntimeEntry> &entry) const {
    const auto it = _runtime_entries.find(session_name);
    return it != _runtime_entries.end() && it->second == entry;
}

QCoro::Task<ClientPtr> SessionManager::_get_runtime_client(QString session_name, QString account_type,
                                                           bool mark_workbench, bool persist_profile,
                                                           OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    if (name.isEmpty())
        throw AppError(QStringLiteral("未指定账号"));
    const QString type = account_type.trimmed().isEmpty() ? WORKBENCH : account_type.trimmed();
    const bool marks = mark_workbench && type == WORKBENCH;
    const double close_limit = _limits.close_disconnect;

    std::shared_ptr<RuntimeEntry> entry = _runtime_entry_for(name);
    InFlight in_flight(entry);
    const std::shared_ptr<AsyncMutex> session_lock = _session_lock(type, name);
    AsyncGuard session_guard = co_await session_lock->lock(ctx.token);
    if (!self)
        throw CancelledError();
    const std::shared_ptr<AsyncMutex> connect_lock = entry->connect_lock;
    AsyncGuard connect_guard = co_await connect_lock->lock(ctx.token);
    if (!self)
        throw CancelledError();
    // A close while this call waited (an earlier detach) took the entry out: this later request
    // puts it back. Removal and export close again under the session lock before moving files.
    entry = _adopt_entry(name, entry);
    in_flight.follow(entry);

    const ClientPtr stale = _take_stale_client(*entry);
    if (stale)
        co_await release_client(stale, close_limit);
    if (!self)
        throw CancelledError();
    const bool fresh = entry->client == nullptr;
    if (fresh) {
        // _connect_new_client checks the session file before its first attempt.
        ClientPtr client = co_await _connect_new_client(name, type, persist_profile, ctx);
        // Closed while connecting (detach, removal, export, or the manager itself): the closer
        // wanted no connection, and the pool no longer knows this one, so it is let go before the
        // session lock opens for whoever comes next.
        if (!self || !_holds_entry(name, entry)) {
            co_await release_client(client, close_limit);
            throw CancelledError();
        }
        entry->client = client;
        entry->entity_cache.clear();
        clear_cached_state(name);
        LOGGER.info(QStringLiteral("account"), QStringLiteral("账号已连接"), name);
        Q_EMIT runtime_client_connected(name);
    }
    _hand_out(*entry, name, marks);
    const ClientPtr result = entry->client;
    connect_guard.release();
    session_guard.release();
    if (fresh)
        co_await _trim_runtime_pool(name);
    co_return result;
}

// Takes no API lock itself; callers such as get_self_profile already hold it. A new connection
// also stores the profile.
QCoro::Task<ClientPtr> SessionManager::ensure_workbench_client(QString session_name, OpContext ctx) {
    QElapsedTimer timer;
    timer.start();
    const QString name = session_name.trimmed();
    ClientPtr client = co_await _get_runtime_client(name, WORKBENCH, true, true, ctx);
    LOGGER.info(QStringLiteral("session"), QStringLiteral("ensure_workbench_client"),
                cost_details(name, timer));
    co_return client;
}

// Takes the API lock itself and connects without marking or storing the profile. If the client is
// still connected later, ensure_workbench_client reuses it and only marks it.
QCoro::Task<ClientPtr> SessionManager::prewarm_workbench_client(QString session_name, OpContext ctx) {
    QPointer<SessionManager> self(this);
    QElapsedTimer timer;
    timer.start();
    const QString name = session_name.trimmed();
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    ClientPtr client = co_await _get_runtime_client(name, WORKBENCH, false, false, ctx);
    LOGGER.info(QStringLiteral("session"), QStringLiteral("prewarm_workbench_client"),
                cost_details(name, timer));
    co_return client;
}

// Returns whether there was a client to close. For an entry still connecting that is false, yet
// the removal makes the connecting call give up its client.
QCoro::Task<bool> SessionManager::_close_runtime(QString session_name) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    const auto it = _runtime_entries.find(name);
    if (it == _runtime_entries.end()) {
        clear_cached_state(name);
        co_return false;
    }
    std::shared_ptr<RuntimeEntry> entry = it->second;
    // Removed before the disconnect suspends: a request arriving meanwhile must not find the
    // closing client. The local pointer keeps the entry alive.
    _runtime_entries.erase(it);
    if (_workbench_session == name) {
        _workbench_client.reset();
        _workbench_session.clear();
    }
    // Other callers may still hold this entry while they wait for its lock; they must find it
    // without a client.
    ClientPtr client = std::exchange(entry->client, nullptr);
    if (client)
        co_await _discard_client(client);
    if (self)
        clear_cached_state(name);
    co_return client != nullptr;
}

QCoro::Task<void> SessionManager::_trim_runtime_pool(QString keep_session) {
    QPointer<SessionManager> self(this);
    const int excess = int(_runtime_entries.size()) - POOL_LIMIT;
    if (excess <= 0)
        co_return;
    // Names are copied out because closing changes the map, and each close may suspend.
    std::vector<std::pair<double, QString>> candidates;
    for (const auto &[name, entry] : _runtime_entries) {
        // A hand-out under way is not idle, whatever its stamp says.
        if (name != keep_session && entry->in_flight == 0)
            candidates.emplace_back(entry->last_used_at, name);
    }
    // Oldest first; never-used entries (0) lead.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    // At most the excess is closed: two over the limit closes two. With fewer idle entries than
    // that, the pool stays over its limit for now.
    const int count = std::min<int>(excess, int(candidates.size()));
    for (int i = 0; i < count && self; ++i) {
        const QString candidate = candidates[size_t(i)].second;
        // An earlier close suspended: the candidate may have been taken up again meanwhile.
        const std::shared_ptr<RuntimeEntry> current = runtime_entry(candidate);
        if (current && current->in_flight == 0)
            co_await _close_runtime(candidate);
    }
}

QCoro::Task<void> SessionManager::disconnect_workbench() {
    // Taken out before the close, so a second call meanwhile finds an empty name and does nothing.
    const QString name = std::exchange(_workbench_session, QString());
    _workbench_client.reset();
    if (!name.isEmpty())
        co_await _close_runtime(name);
}

QCoro::Task<bool> SessionManager::detach_workbench_session(QString session_name) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    if (name.isEmpty())
        co_return false;
    // Cleared here too, because _close_runtime leaves the mark alone when the pool has no entry
    // for the name.
    if (_workbench_session == name) {
        _workbench_client.reset();
        _workbench_session.clear();
    }
    const bool closed = co_await _close_runtime(name);
    if (closed && self)
        co_await sleep_for(std::chrono::milliseconds(DETACH_SETTLE_MS));
    co_return closed;
}

QCoro::Task<std::pair<ClientPtr, bool>> SessionManager::_client_for_sending(QString session_name,
                                                                            OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    if (name.isEmpty())
        throw AppError(QStringLiteral("未指定账号"));
    const ClientPtr pooled_first = _connected_runtime_client(name);
    if (pooled_first)
        co_return std::make_pair(pooled_first, false);

    auto lock = _session_lock(WORKBENCH, name);
    AsyncGuard guard = co_await lock->lock(ctx.token);
    if (!self)
        throw CancelledError();
    const ClientPtr pooled_now = _connected_runtime_client(name);
    if (pooled_now)
        co_return std::make_pair(pooled_now, false);

    const double close_limit = _limits.close_disconnect;
    QCoro::Task<ClientPtr> building = build_client_async(name, WORKBENCH, true, ctx.token);
    ClientPtr client = co_await std::move(building);
    if (!self)
        throw CancelledError();
    std::exception_ptr failure;
    bool authorized = false;
    try {
        co_await client->connect(ctx);
        authorized = co_await client->is_user_authorized(ctx);
    } catch (...) {
        failure = std::current_exception();
    }
    // The manager died meanwhile: nobody would disconnect the client afterwards.
    if (failure || !authorized || !self) {
        co_await release_client(client, close_limit);
        if (failure)
            std::rethrow_exception(failure);
        if (!self)
            throw CancelledError();
        throw AppError(QStringLiteral("账号 %1 未授权").arg(name));
    }
    co_return std::make_pair(client, true);
}
