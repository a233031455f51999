#include "telegram/client/telegram_client.h"

#include "core/async/pending_result.h"
#include "core/async/run_blocking.h"
#include "core/async/spawn.h"
#include "core/async/timing.h"
#include "core/logger.h"
#include "telegram/client/flood_registry.h"
#include "telegram/client/tl_peers.h"
#include "telegram/clock.h"
#include "telegram/errors.h"
#include "telegram/session/session_store.h"
#include "telegram/srp.h"
#include "telegram/tl/tl_codec.h"
#include "telegram/tl/tl_error.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <algorithm>
#include <utility>
#include <vector>

// Lifecycle, the request pipeline (retries, time-outs, flood waits), login and events. Dialogs,
// messages and peers live in the sibling files.
namespace tg {
namespace {

constexpr int kLayer = 228;
// A call may send the session on to another data centre this many times before its error stands.
constexpr int kMaxHomeMoves = 2;
constexpr quint32 kRpcErrorId = 0x2144ca19;

// Looks at the raw bytes before any parsing. TL writes constructor ids in little endian, so the id
// 0x2144ca19 arrives as 19 ca 44 21. memcpy avoids an unaligned read, and an answer under four
// bytes is not taken for an error.
bool is_rpc_error(const QByteArray &bytes) {
    if (bytes.size() < 4)
        return false;
    quint32 id = 0;
    memcpy(&id, bytes.constData(), 4);
    return qFromLittleEndian(id) == kRpcErrorId;
}

// Settles `result` with a time-out once `duration` has passed on `clock`, unless `token` ends the
// wait first.
QCoro::Task<void> fail_after(std::shared_ptr<TelegramClock> clock, std::chrono::milliseconds duration,
                             CancelToken token, PendingResult<QByteArray> result) {
    // Cancellation is the normal end here, because _send_with_timeout cancels the token once it
    // has an answer. It is swallowed so that the spawned timer finishes quietly.
    try {
        co_await clock->sleep(duration, token);
    } catch (const CancelledError &) {
        co_return;
    }
    result.fail(TimeoutError(QStringLiteral("Request timed out: no answer from Telegram in time")));
}

// The chat whose slow mode a request is subject to: the target of a message being sent; 0 for
// anything else.
qint64 slowmode_chat_of(const TlObject &request) {
    // Forwards name their target in to_peer, the other sending calls in peer.
    const QByteArray name = request.name();
    if (name == "messages.forwardMessages")
        return marked_id_of(request.get_object("to_peer"));
    if (name == "messages.sendMessage" || name == "messages.sendMedia" || name == "messages.sendMultiMedia" ||
        name == "messages.sendInlineBotResult")
        return marked_id_of(request.get_object("peer"));
    return 0;
}

// Takes the handler by value, so the callable and its captures live in this coroutine's frame
// until it finishes, even if the handler is removed meanwhile.
QCoro::Task<void> run_handler(EventHandler handler, TelegramEvent event) {
    co_await handler(std::move(event));
}

}  // namespace

// One connection effort shared by all callers of connect. Each caller adds a waiter, and
// _run_connect_attempt settles them together with the same outcome.
struct TelegramClient::ConnectAttempt {
    CancelToken token;  // a child of the client's life: a disconnect or the client's end stops it
    std::vector<PendingResult<void>> waiters;
    bool finished = false;
};

TelegramClient::TelegramClient(ClientSettings settings, QObject *parent)
    : QObject(parent), _settings(std::move(settings)) {
    _clock = _settings.clock ? _settings.clock : system_clock();
    _floods = FloodRegistry::for_session(_settings.session_path);
    _update_timer.setSingleShot(true);
    QObject::connect(&_update_timer, &QTimer::timeout, this, &TelegramClient::_on_update_timer);
}

TelegramClient::~TelegramClient() {
    // Comes first, so that coroutines waiting on child tokens are told to stop before the backend
    // they use is deleted.
    _life.cancel();
    if (_backend) {
        // The backend is our child; its coroutines check for it before touching it again.
        delete _backend.data();
    }
    // Writes still queued reach the file before it closes.
    _writer.reset();
}

bool TelegramClient::is_connected() const {
    // The flag is set only once _connect_once has done its bookkeeping, so a link that is up in
    // the backend does not count before then.
    return _connected && _backend && _backend->is_connected();
}

std::optional<DcConfig> TelegramClient::dc_config() const {
    return _backend ? _backend->dc_config() : std::nullopt;
}

TlObject TelegramClient::with_connection_init(qint64 api_id, const TlObject &query, const DeviceProfile &device) {
    TlObject init("initConnection", {{"api_id", int(api_id)},
                                     {"device_model", device.device_model},
                                     {"system_version", device.system_version},
                                     {"app_version", device.app_version},
                                     {"system_lang_code", device.system_lang_code},
                                     {"lang_pack", device.lang_pack},
                                     {"lang_code", device.lang_code},
                                     {"query", query}});
    return TlObject("invokeWithLayer", {{"layer", kLayer}, {"query", init}});
}

namespace {

// What the client keeps of its session file, read when it opens the file.
struct OpenedStore {
    std::shared_ptr<SessionStore> store;
    QList<EntityRow> entities;
    std::optional<qint64> self_id;
    SessionDc dc;
    QList<UpdateStateRow> update_states;
};

// Runs on a worker thread, so it takes just the path and returns everything by value, without
// touching the client. An empty path opens a store in memory.
OpenedStore open_store_file(const QString &path) {
    OpenedStore opened;
    opened.store = path.isEmpty() ? std::shared_ptr<SessionStore>(SessionStore::open_in_memory())
                                  : std::make_shared<SessionStore>(path);
    opened.entities = opened.store->entities();
    opened.self_id = opened.store->self_user_id();
    opened.dc = opened.store->dc();
    opened.update_states = opened.store->update_states();
    return opened;
}

}  // namespace

QCoro::Task<void> TelegramClient::_open_store(CancelToken token) {
    // Turns null when the client is destroyed during a co_await; after that no member may be
    // touched. The other coroutines here use the same guard.
    QPointer<TelegramClient> self(this);
    const QString path = _settings.session_path;
    // The file (a peer table that may be large) is read on a worker: a client used from the GUI
    // thread must not make it wait.
    QCoro::Task<OpenedStore> opening = run_blocking([path] { return open_store_file(path); }, token);
    const OpenedStore opened = co_await std::move(opening);
    if (!self)
        throw CancelledError();
    // The client may have changed while the worker was reading. The store may have been closed, or
    // another open may have installed its own; then this one is dropped, so that the cache and the
    // writer stay tied to a single store.
    if (_store_closed)
        throw AppError(QStringLiteral("The session store is closed; build a new client to connect again"));
    if (_store)
        co_return;
    _store = opened.store;
    _entities.load(opened.entities);
    if (opened.self_id)
        _entities.set_self_id(*opened.self_id);
    _dc = opened.dc;
    _load_update_state(opened.update_states);
    _writer = std::make_unique<SessionWriter>(_store, _settings.session_write_executor);
}

QCoro::Task<void> TelegramClient::connect(OpContext ctx) {
    QPointer<TelegramClient> self(this);
    // An explicit connect lifts the block that disconnect put on automatic reconnection.
    _user_disconnected = false;
    if (is_connected())
        co_return;
    if (_store_closed)
        throw AppError(QStringLiteral("The session store is closed; build a new client to connect again"));
    // This caller's wait ends when it gives up or the client goes away; the attempt is shared.
    const CancelToken wait = _life.child();
    // The caller's cancellation is passed on to wait, which already follows _life, so one token
    // covers both reasons to stop.
    auto link = ctx.token.on_cancel([wait] { wait.cancel(); });
    // An attempt a disconnect cancelled may still be unwinding inside the backend: let it end before
    // a new one starts, so that two attempts never drive one backend.
    while (_connecting && _connecting->token.is_cancelled()) {
        // The condition is tested anew after each wait, because another caller may have started
        // and cancelled a further attempt in the meantime.
        const std::shared_ptr<ConnectAttempt> stale = _connecting;
        PendingResult<void> ended;
        stale->waiters.push_back(ended);
        try {
            co_await ended.wait(wait);
        } catch (...) {
            // Its own failure is not this caller's; only this caller's cancellation counts (below).
        }
        if (!self)
            throw CancelledError();
        wait.throw_if_cancelled();
    }
    // Several callers may have waited for the same stale attempt. The first to resume starts a new
    // one; those after it find a finished connection here or an attempt to join below.
    if (is_connected())
        co_return;
    std::shared_ptr<ConnectAttempt> attempt = _connecting;
    const bool start = !attempt;
    if (start) {
        attempt = std::make_shared<ConnectAttempt>();
        attempt->token = _life.child();
        _connecting = attempt;
    }
    PendingResult<void> done;
    // Registered before the spawn, since the attempt may finish at once and settles just the
    // waiters it finds in the list.
    attempt->waiters.push_back(done);
    if (start)
        spawn(_run_connect_attempt(attempt), this, QStringLiteral("telegram connect"));
    try {
        co_await done.wait(wait);
    } catch (const CancelledError &) {
        // The others keep the attempt alive. With two callers, the first to give up merely removes
        // its own entry; when the second gives up too, the list is empty and the attempt is
        // cancelled.
        if (self && !attempt->finished) {
            std::erase_if(attempt->waiters, [&done](const PendingResult<void> &w) { return w.is_same(done); });
            // Nobody waits for the attempt any more: it stops where it stands.
            if (attempt->waiters.empty())
                attempt->token.cancel();
        }
        throw;
    }
    if (!self)
        throw CancelledError();
}

QCoro::Task<void> TelegramClient::_run_connect_attempt(std::shared_ptr<ConnectAttempt> attempt) {
    QPointer<TelegramClient> self(this);
    std::exception_ptr error;
    try {
        co_await _connect_once(attempt->token);
    } catch (...) {
        // Kept as an exception_ptr, so that the same error can be handed to each waiter after the
        // handler has ended.
        error = std::current_exception();
    }
    attempt->finished = true;
    // Released before the waiters are settled: one that resumes at once and calls connect again
    // must not join an attempt that is already over.
    if (self && _connecting == attempt)
        _connecting.reset();
    std::vector<PendingResult<void>> waiters;
    // Settling a waiter may run code that changes the list or destroys the client, so the loop
    // below works on local data alone.
    waiters.swap(attempt->waiters);
    for (const PendingResult<void> &waiter : waiters) {
        if (error)
            waiter.set_error(error);
        else
            waiter.set_value();
    }
}

QCoro::Task<void> TelegramClient::_connect_once(CancelToken token) {
    QPointer<TelegramClient> self(this);
    token.throw_if_cancelled();
    if (!_store) {
        QCoro::Task<void> opening = _open_store(token);
        co_await std::move(opening);
        if (!self)
            throw CancelledError();
    }
    if (!_backend) {
        const BackendFactory factory =
            _settings.backend_factory ? _settings.backend_factory : default_backend_factory();
        _backend = factory(this);
        QObject::connect(_backend, &TelegramBackend::update_received, this,
                         &TelegramClient::_on_update_bytes);
        QObject::connect(_backend, &TelegramBackend::connection_lost, this,
                         &TelegramClient::_on_connection_lost);
        QObject::connect(_backend, &TelegramBackend::session_renewed, this,
                         &TelegramClient::_on_session_renewed);
        QObject::connect(_backend, &TelegramBackend::refused, this, &TelegramClient::_on_refused);
    }
    if (_key_dead) {
        // Telegram dropped this session's key: it is signed out, and connecting again would only
        // be refused again. The calls fail as unauthorised without a connection.
        _authorized = false;
        co_return;
    }
    if (_dc_stopped)
        throw TransportError(TransportError::Kind::ConnectFailed,
                             QStringLiteral("Connection refused: wrong data centre (transport error -444)"));
    const SessionDc stored = _dc;
    QList<BackendEndpoint> candidates = _home_candidates();
    int candidate = 0;
    BackendEndpoint endpoint = candidates.first();

    const int attempts = std::max(1, _settings.connection_retries);
    QByteArray key;
    for (int attempt = 1;; ++attempt) {
        token.throw_if_cancelled();
        const int refusals = _dc_refusals;
        try {
            key = co_await _backend->connect_to(endpoint, token);
            break;
        } catch (const TransportError &error) {
            if (!self)
                throw;
            if (_dc_refusals != refusals) {
                // -444 while making a key: the built-in address once, then no more.
                if (_dc_fallback_used) {
                    _dc_stopped = true;
                    throw;
                }
                _dc_fallback_used = true;
                candidates = _home_candidates();
                candidate = 0;
                endpoint = candidates.first();
            } else if (error.kind() != TransportError::Kind::Closed && candidate + 1 < candidates.size()) {
                // This address cannot be reached: the next one (IPv6 after IPv4, or back) without
                // spending an attempt.
                endpoint = candidates[++candidate];
                --attempt;
            } else if (attempt >= attempts) {
                throw;
            }
        }
        co_await _clock->sleep(_retry_pause(attempt), token);
        if (!self || !_backend)
            throw CancelledError();
    }
    if (!self)
        throw CancelledError();
    if (token.is_cancelled()) {
        // A disconnect came while the backend was connecting: that connection must not stay open.
        try {
            co_await _backend->disconnect_from();
        } catch (...) {
        }
        throw CancelledError();
    }
    if (key != stored.auth_key || stored.dc_id != endpoint.dc_id ||
        stored.server_address != endpoint.server_address) {
        SessionDc dc;
        dc.dc_id = endpoint.dc_id;
        dc.server_address = endpoint.server_address;
        dc.port = endpoint.port;
        dc.auth_key = key;
        _dc = dc;
        if (!_store_closed)
            _writer->set_dc(dc);
    }
    _connected = true;
    _init_sent = false;
    // What happened while the account was away comes with a difference.
    _last_update_ms = _clock->now_ms();
    if (_box.has_state())
        _box.request_difference(UpdateBox::kCommon);
    _updates_changed();
}

QCoro::Task<void> TelegramClient::disconnect() {
    // Set before the backend is touched, so that a connection loss reported during the shutdown
    // does not start a reconnect.
    _user_disconnected = true;
    _connected = false;
    // Stops the attempts, pauses and sends that wait on children of this token. A cancelled token
    // stays cancelled, so a fresh one is put in place for a later connect.
    _life.cancel();
    _life = CancelToken();
    _update_timer.stop();
    _drop_senders();
    if (_backend) {
        // A failure to shut down is not passed on, because the client already counts as
        // disconnected.
        try {
            co_await _backend->disconnect_from();
        } catch (...) {
        }
    }
}

// An ordinary function that returns the worker's task, so the store counts as closed as soon as it
// is called, even before the caller awaits the result.
QCoro::Task<void> TelegramClient::close_session_store_async() {
    _store_closed = true;
    // Ownership moves into the lambda, which may outlive the client. A shared_ptr is used so that
    // the lambda can be copied, which a captured unique_ptr would prevent.
    std::shared_ptr<SessionWriter> writer(_writer.release());
    std::shared_ptr<SessionStore> store = _store;
    return run_blocking([writer, store] {
        if (writer) {
            writer->close();  // writes what is queued, then closes the store
        } else if (store) {
            try {
                store->close();
            } catch (...) {
            }
        }
    });
}

// Does the work on the calling thread, which waits for the file. The writer object stays in place
// here, so later writes are held back by _store_closed, not by a null pointer.
void TelegramClient::close_session_store() {
    _store_closed = true;
    if (_writer) {
        _writer->close();  // writes what is queued, then closes the store
    } else if (_store) {
        try {
            _store->close();
        } catch (...) {
        }
    }
}

QCoro::Task<void> TelegramClient::_ensure_connected(OpContext ctx) {
    if (is_connected())
        co_return;
    if (_key_dead)
        throw TelegramError::from_rpc(401, QStringLiteral("AUTH_KEY_UNREGISTERED"));
    // A first connection still opening its session file has no backend yet: the caller joins it.
    if ((!_backend && !_connecting) || _user_disconnected || !_settings.auto_reconnect)
        throw TransportError(TransportError::Kind::Closed,
                             QStringLiteral("Cannot send requests while disconnected (connection closed)"));
    co_await connect(ctx);
}

QCoro::Task<void> TelegramClient::_pause(std::chrono::milliseconds duration, OpContext ctx) {
    // The pause listens to the client's life as well as to the caller: a request must never wake up
    // inside a client that was disconnected or destroyed meanwhile.
    QPointer<TelegramClient> self(this);
    const CancelToken token = _life.child();
    auto link = ctx.token.on_cancel([token] { token.cancel(); });
    // A local reference keeps the clock alive for the sleep even if the client is destroyed
    // meanwhile.
    const std::shared_ptr<TelegramClock> clock = _clock;
    try {
        co_await clock->sleep(duration, token);
    } catch (const CancelledError &) {
        // Several causes arrive here as the same CancelledError. It stays one when the caller gave
        // up or the client is gone; otherwise a disconnect ended the pause, and the caller sees a
        // transport error.
        if (!self || ctx.token.is_cancelled())
            throw;
        throw TransportError(TransportError::Kind::Closed,
                             QStringLiteral("Cannot send requests while disconnected (connection closed)"));
    }
    if (!self)
        throw CancelledError();
}

QCoro::Task<void> TelegramClient::_wait_out_flood(QString method, qint64 chat, int threshold, OpContext ctx) {
    QPointer<TelegramClient> self(this);
    for (;;) {
        // Asked again after each pause, because another call may have run into a later deadline in
        // the meantime.
        const std::optional<FloodRegistry::Wait> wait = _floods->pending(method, chat, _clock->now_ms());
        if (!wait)
            co_return;
        // Rounded up, so that the error never names a shorter wait than remains: 1 ms gives 1
        // second, 1000 ms gives 1 and 1500 ms gives 2.
        const qint64 seconds = (wait->ms + 999) / 1000;
        // Asking before the deadline would only earn a longer wait: short ones are sat out here,
        // longer ones and a chat's slow mode come back as the error Telegram would give.
        if (wait->slowmode)
            throw TelegramError::from_rpc(420, QStringLiteral("SLOWMODE_WAIT_%1").arg(seconds), method);
        // The rounded value is compared. With a threshold of 60, a wait of 60000 ms is slept
        // through, while 60001 ms counts as 61 seconds and is thrown.
        if (seconds > threshold)
            throw TelegramError::from_rpc(420, QStringLiteral("FLOOD_WAIT_%1").arg(seconds), method);
        co_await _pause(std::chrono::milliseconds(wait->ms), ctx);
        if (!self)
            throw CancelledError();
    }
}

QCoro::Task<QByteArray> TelegramClient::_send_with_timeout(QByteArray bytes, OpContext ctx, TelegramBackend *backend) {
    // One attempt: the backend's answer raced against the request time-out. The attempt's own token
    // stops the loser (and dies with the client).
    CancelToken attempt = _life.child();
    auto link = ctx.token.on_cancel([attempt] { attempt.cancel(); });
    PendingResult<QByteArray> result;
    // A null argument means the client's main connection. The caller must have made sure that one
    // exists, as invoke does through _ensure_connected.
    TelegramBackend *via = backend ? backend : _backend.data();
    async_detail::settle_from<QByteArray>(via->invoke(std::move(bytes), attempt), result);
    // Spawned without an owner, the timer gets a shared clock, the token and the result instead of
    // this, so it does not depend on the client staying alive.
    spawn(fail_after(_clock, _settings.request_timeout, attempt, result), nullptr,
          QStringLiteral("request timer"));
    try {
        // The attempt's token: the caller giving up, a disconnect or the client's end all stop the wait.
        QByteArray answer = co_await result.wait(attempt);
        // Without this the timer of an answered request would sleep on until request_timeout had
        // passed.
        attempt.cancel();
        co_return answer;
    } catch (...) {
        attempt.cancel();
        throw;
    }
}

QCoro::Task<TlValue> TelegramClient::invoke(TlObject request, OpContext ctx) {
    QPointer<TelegramClient> self(this);
    const QString method = QString::fromLatin1(request.name());
    const int attempts = std::max(1, _settings.request_retries);
    const int flood_threshold = ctx.flood_sleep_threshold.value_or(_settings.flood_sleep_threshold);
    int attempt = 0;
    int moves = 0;
    const qint64 chat = slowmode_chat_of(request);
    for (;;) {
        ctx.throw_if_cancelled();
        if (!self)
            throw CancelledError();
        co_await _wait_out_flood(method, chat, flood_threshold, ctx);
        if (!self)
            throw CancelledError();
        co_await _ensure_connected(ctx);
        if (!self)
            throw CancelledError();
        TlObject sent = request;
        const bool wrap = !_init_sent && !_backend->introduces_connections();
        if (wrap) {
            // The first request of a connection introduces the application and the layer.
            sent = with_connection_init(_settings.api_id, request, _settings.device);
            _init_sent = true;
        }
        QByteArray answer;
        enum class Retry { None, AfterDelay, AtOnce } retry = Retry::None;
        if (ctx.ledger)
            ctx.ledger->note(method);
        try {
            answer = co_await _send_with_timeout(tl_serialize(sent), ctx);
        } catch (const TransportError &) {
            if (!self || ++attempt >= attempts)
                throw;
            retry = Retry::AfterDelay;
        } catch (const TimeoutError &) {
            if (!self || ++attempt >= attempts)
                throw;
            retry = Retry::AtOnce;
        }
        if (retry != Retry::None) {
            if (wrap && self)
                _init_sent = false;
            if (retry == Retry::AfterDelay)
                co_await _pause(_settings.retry_delay, ctx);
            continue;
        }
        if (!self)
            throw CancelledError();
        if (is_rpc_error(answer)) {
            const TlObject error = tl_parse_object(answer);
            TelegramError failure = TelegramError::from_rpc(error.get_int("error_code"),
                                                            error.get_string("error_message"), method);
            const int wait = _floods->note(failure, method, chat, _clock->now_ms());
            if (failure.is_flood_wait() && wait <= flood_threshold && ++attempt < attempts) {
                // The wait itself happens before the next send, where every call of the method
                // waits for the same deadline.
                LOGGER.info(QStringLiteral("telegram"), QStringLiteral("flood_wait_sleep"),
                            method + QStringLiteral(" ") + QString::number(wait) + QStringLiteral("s"));
                continue;
            }
            // Telegram's internal errors, and every negative code it does not list (-503 "Timeout"
            // among them), are repeated after the retry pause (the attempts stay within what the
            // callers allow a call; the connection's own backoff is the backend's). The repeat
            // carries the same bytes: a send keeps its random_id, so Telegram drops it if the first
            // one did arrive.
            if (failure.code() >= 500 || failure.code() < 0) {
                if (++attempt < attempts) {
                    co_await _pause(_settings.retry_delay, ctx);
                    continue;
                }
            }
            if (_moves_home(failure) && ++moves <= kMaxHomeMoves) {
                // Telegram did not run the call: it belongs to another data centre.
                const int home = int(failure.value().value_or(0));
                co_await _move_home(home, ctx);
                continue;
            }
            if (failure.code() == 401 && !failure.is(QStringLiteral("SESSION_PASSWORD_NEEDED")))
                _authorized = false;
            throw failure;
        }
        TlValue value = tl_parse_result(sent, answer);
        _absorb(value);
        _note_pts_answer(request, value);
        co_return value;
    }
}

QCoro::Task<bool> TelegramClient::is_user_authorized(OpContext ctx) {
    // The outcome is remembered, and later calls are answered without a request. invoke sets it to
    // false on a 401, and a completed sign-in sets it to true.
    if (_authorized)
        co_return *_authorized;
    QPointer<TelegramClient> self(this);
    try {
        const TlObject probe("updates.getState");
        co_await invoke(probe, ctx);
        if (self)
            _authorized = true;
        co_return true;
    } catch (const TelegramError &error) {
        // Only a 401 says that nobody is signed in. Other errors, such as a flood wait, prove
        // nothing, so they go to the caller and leave the remembered state alone.
        if (error.code() != 401)
            throw;
    }
    if (self)
        _authorized = false;
    co_return false;
}

QCoro::Task<std::optional<TlObject>> TelegramClient::get_me(OpContext ctx) {
    QPointer<TelegramClient> self(this);
    TlValue answer;
    try {
        const TlObject request("users.getUsers", {{"id", TlVector{TlObject("inputUserSelf")}}});
        answer = co_await invoke(request, ctx);
    } catch (const TelegramError &error) {
        if (error.code() == 401)
            co_return std::nullopt;
        throw;
    }
    // An empty list or a userEmpty gives nullopt, the same result as a 401, and leaves the stored
    // account id untouched.
    const TlVector users = answer.to_vector();
    if (users.isEmpty() || !users.first().to_object().is("user"))
        co_return std::nullopt;
    const TlObject me = users.first().to_object();
    if (self) {
        _authorized = true;
        _entities.set_self_id(me.get_long("id"));
        if (_writer && !_store_closed)
            _writer->set_self_user_id(me.get_long("id"));
    }
    co_return me;
}

// --- login -------------------------------------------------------------------------------------

QCoro::Task<QString> TelegramClient::send_code(QString phone, OpContext ctx) {
    // Starts the login. The hash returned must be passed to sign_in_code with the same phone
    // number, as it identifies this code request.
    const TlObject request("auth.sendCode", {{"phone_number", phone},
                                             {"api_id", int(_settings.api_id)},
                                             {"api_hash", _settings.api_hash},
                                             {"settings", TlObject("codeSettings")}});
    const TlValue answer = co_await invoke(request, ctx);
    const TlObject sent = answer.to_object();
    if (!sent.is("auth.sentCode"))
        throw AppError(QStringLiteral("Unexpected answer to the code request: ") +
                       QString::fromLatin1(sent.name()));
    co_return sent.get_string("phone_code_hash");
}

// The common end of both logins. The callers check that the client still exists before they come
// here, because members are used from the start.
QCoro::Task<TlObject> TelegramClient::_complete_sign_in(TlValue answer) {
    const TlObject authorization = answer.to_object();
    // The code was accepted but the number has no account. This arrives as a normal answer and is
    // turned into the error PHONE_NUMBER_UNOCCUPIED, so the caller can treat it like other
    // failures.
    if (authorization.is("auth.authorizationSignUpRequired"))
        throw TelegramError::from_name(QStringLiteral("PHONE_NUMBER_UNOCCUPIED"),
                                       QStringLiteral("auth.signIn"));
    const TlObject user = authorization.get_object("user");
    _authorized = true;
    _persist(_entities.add_object(user));
    _entities.set_self_id(user.get_long("id"));
    if (_writer && !_store_closed)
        _writer->set_self_user_id(user.get_long("id"));
    // The account's place in the update sequences, from which no update is missed again.
    if (!_box.has_state())
        spawn(_fetch_update_state(), this, QStringLiteral("telegram update state"));
    co_return user;
}

QCoro::Task<TlObject> TelegramClient::sign_in_code(QString phone, QString code, QString phone_code_hash,
                                                   OpContext ctx) {
    QPointer<TelegramClient> self(this);
    const TlObject request(
        "auth.signIn",
        {{"phone_number", phone}, {"phone_code_hash", phone_code_hash}, {"phone_code", code.trimmed()}});
    // For an account with a two-step password this throws SESSION_PASSWORD_NEEDED, and the login
    // goes on with sign_in_password.
    const TlValue answer = co_await invoke(request, ctx);
    if (!self)
        throw CancelledError();
    co_return co_await _complete_sign_in(answer);
}

QCoro::Task<TlValue> TelegramClient::_check_password(QString password, OpContext ctx) {
    QPointer<TelegramClient> self(this);
    // Read afresh on each call, because srp_B and srp_id belong to one exchange and a proof fits
    // only the pair it was made for.
    const TlObject get_password("account.getPassword");
    const TlObject state = (co_await invoke(get_password, ctx)).to_object();
    if (!state.get_bool("has_password"))
        throw AppError(QStringLiteral("The account has no two-step password"));
    const TlObject algo_object = state.get_object("current_algo");
    // The proof below is made for this one scheme, so another algorithm is refused before anything
    // is computed.
    if (!algo_object.is("passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow"))
        throw AppError(QStringLiteral("Unsupported two-step password algorithm; update the program"));
    srp::Algo algo;
    algo.salt1 = algo_object.get_bytes("salt1");
    algo.salt2 = algo_object.get_bytes("salt2");
    algo.g = algo_object.get_int("g");
    algo.p = algo_object.get_bytes("p");
    const QByteArray srp_B = state.get_bytes("srp_B");
    // The key derivation takes a noticeable moment: keep it off the event loop.
    // A named callable: a lambda temporary inside the co_await expression is destroyed twice by
    // the compiler in use.
    auto compute = [password, algo, srp_B] { return srp::compute_proof(password, algo, srp_B); };
    const srp::Proof proof = co_await run_blocking(std::move(compute), ctx.token);
    if (!self)
        throw CancelledError();
    // Telegram gets the proof values A and M1, not the password. srp_id tells it which srp_B they
    // answer; if that has been replaced, the reply is SRP_ID_INVALID.
    const TlObject check("inputCheckPasswordSRP",
                         {{"srp_id", state.get_long("srp_id")}, {"A", proof.A}, {"M1", proof.M1}});
    const TlObject request("auth.checkPassword", {{"password", check}});
    co_return co_await invoke(request, ctx);
}

QCoro::Task<TlObject> TelegramClient::sign_in_password(QString password, OpContext ctx) {
    QPointer<TelegramClient> self(this);
    TlValue answer;
    bool stale_state = false;
    try {
        answer = co_await _check_password(password, ctx);
    } catch (const TelegramError &error) {
        // The server replaced or dropped the password state the proof was made for (another
        // sign-in attempt, or it expired): read it again and prove once more.
        if (!error.is(QStringLiteral("SRP_ID_INVALID")))
            throw;
        // Just noted here, since the handler cannot co_await. The second check has no handler of
        // its own, so a repeated SRP_ID_INVALID reaches the caller.
        stale_state = true;
    }
    if (!self)
        throw CancelledError();
    if (stale_state) {
        answer = co_await _check_password(password, ctx);
        if (!self)
            throw CancelledError();
    }
    co_return co_await _complete_sign_in(answer);
}

// --- answers, the cache and events -------------------------------------------------------------

void TelegramClient::_persist(const QList<EntityRow> &rows) {
    // Queued for the session writer: this thread never waits for the file.
    if (rows.isEmpty() || !_writer || _store_closed)
        return;
    _writer->upsert_entities(rows);
}

void TelegramClient::_absorb(const TlValue &answer) {
    // A bare vector has no users or chats fields, so its elements are sorted by type. Channels
    // land in chats as well, because their TL type is Chat.
    if (answer.is_vector()) {
        TlVector users;
        TlVector chats;
        for (const TlValue &v : answer.to_vector()) {
            const TlObject o = v.to_object();
            if (o.type() == "User")
                users.append(o);
            else if (o.type() == "Chat")
                chats.append(o);
        }
        _persist(_entities.add(users, chats));
        return;
    }
    if (!answer.is_object())
        return;
    const TlObject o = answer.to_object();
    // These go through the same path as pushed updates, so the answer to a sent message can raise
    // events too.
    if (o.type() == "Updates") {
        _process_updates(o);
        return;
    }
    const TlConstructor *c = o.constructor();
    if (!c)
        return;
    // The constructor is asked for its fields by name, so new result types are covered without
    // being listed here.
    const bool users = c->index_of("users") >= 0;
    const bool chats = c->index_of("chats") >= 0;
    if (users || chats)
        _persist(_entities.add(users ? o.get_vector("users") : TlVector{},
                               chats ? o.get_vector("chats") : TlVector{}));
    // Covers answers that carry a single user, such as auth.authorization. The type is checked
    // because a field of this name need not hold a User.
    if (c->index_of("user") >= 0 && o.get_object("user").type() == "User")
        _persist(_entities.add_object(o.get_object("user")));
}

void TelegramClient::_on_update_bytes(const QByteArray &bytes) {
    TlObject updates;
    try {
        updates = tl_parse_object(bytes);
    } catch (const TlError &error) {
        // Bytes that do not parse are logged and dropped, so the exception does not travel back
        // into the backend that raised the signal.
        LOGGER.warning(QStringLiteral("telegram"), QStringLiteral("unreadable_update"), error.text());
        return;
    }
    _process_updates(updates);
}

void TelegramClient::_on_connection_lost(const QString &reason) {
    _connected = false;
    _init_sent = false;
    Q_EMIT disconnected(reason);
    if (_key_dead || _dc_stopped)
        return;
    if (std::exchange(_dc_refused_pending, false)) {
        // The data centre refused the session's address: the built-in one once, then stop.
        if (_dc_fallback_used) {
            _dc_stopped = true;
            return;
        }
        _dc_fallback_used = true;
    }
    if (_settings.auto_reconnect && !_user_disconnected)
        spawn(connect(OpContext(QStringLiteral("background"), _life.child())), this,
              QStringLiteral("telegram reconnect"));
}

TlObject TelegramClient::_entity_for(qint64 marked_id) const {
    auto entry = _entities.by_id(marked_id);
    // An id the cache does not know gives a null object, so the chat and sender of an event may be
    // null.
    return entry ? entry->object : TlObject();
}

void TelegramClient::_dispatch(const TlObject &update) {
    const QByteArray name = update.name();
    TelegramEvent event;
    event.update = update;
    if (name == "updateNewMessage" || name == "updateNewChannelMessage" || name == "updateEditMessage" ||
        name == "updateEditChannelMessage") {
        const TlObject message = update.get_object("message");
        // An empty message has nothing to report, so no event is raised for it.
        if (message.is_null() || message.is("messageEmpty"))
            return;
        event.kind = name.startsWith("updateEdit") ? EventKind::MessageEdited : EventKind::NewMessage;
        event.message = message;
        event.out = message.get_bool("out");
        event.peer = message.get_object("peer_id");
        event.chat_id = marked_id_of(event.peer);
        event.sender_id = message_sender_id(message);
        // The account's own messages can arrive without a sender; the account's id then fills the
        // gap.
        if (event.sender_id == 0 && event.out)
            event.sender_id = _entities.self_id();
    } else if (name == "updateReadHistoryInbox" || name == "updateReadHistoryOutbox") {
        event.kind = EventKind::MessageRead;
        event.outbox = name == "updateReadHistoryOutbox";
        event.peer = update.get_object("peer");
        event.chat_id = marked_id_of(event.peer);
        event.max_id = update.get_int("max_id");
    } else if (name == "updateReadChannelInbox" || name == "updateReadChannelOutbox") {
        event.kind = EventKind::MessageRead;
        event.outbox = name == "updateReadChannelOutbox";
        // This update has a bare channel_id and no peer. Building one gives chat_id the same
        // marked form as in the other events.
        event.peer = TlObject("peerChannel", {{"channel_id", update.get_long("channel_id")}});
        event.chat_id = marked_id_of(event.peer);
        event.max_id = update.get_int("max_id");
    } else if (name == "updateUserTyping" || name == "updateChatUserTyping" ||
               name == "updateChannelUserTyping") {
        event.kind = EventKind::UserUpdate;
        event.action = update.get_object("action");
        // Every action except the cancelling one sets the flag, including uploads and voice
        // recording.
        event.typing = !event.action.is("sendMessageCancelAction");
        if (name == "updateUserTyping") {
            event.user_id = update.get_long("user_id");
            event.peer = TlObject("peerUser", {{"user_id", event.user_id}});
        } else {
            event.user_id = marked_id_of(update.get_object("from_id"));
            event.peer = name == "updateChatUserTyping"
                             ? TlObject("peerChat", {{"chat_id", update.get_long("chat_id")}})
                             : TlObject("peerChannel", {{"channel_id", update.get_long("channel_id")}});
        }
        event.chat_id = marked_id_of(event.peer);
        event.sender_id = event.user_id;
    } else if (name == "updateUserStatus") {
        event.kind = EventKind::UserUpdate;
        event.user_id = update.get_long("user_id");
        event.status = update.get_object("status");
        event.peer = TlObject("peerUser", {{"user_id", event.user_id}});
        // For users the marked id equals the plain id, so the user id can serve as the chat id
        // without conversion.
        event.chat_id = event.user_id;
        event.sender_id = event.user_id;
    } else {
        return;
    }
    event.chat = _entity_for(event.chat_id);
    if (event.sender_id != 0)
        event.sender = _entity_for(event.sender_id);
    _emit(std::move(event));
}

void TelegramClient::_emit(TelegramEvent event) {
    // Handlers are copied out first, because a callback may add or remove handlers and so change
    // the map being walked. One removed during this event can still receive it.
    std::vector<Handler> targets;
    for (const auto &[id, h] : _handlers) {
        if (h.kind != event.kind)
            continue;
        // The two flags are opposites: a filter with incoming true skips a message whose out is
        // true, and one with false skips received messages. An unset filter lets both through, and
        // other kinds of event are not filtered.
        if (h.filter.incoming &&
            (event.kind == EventKind::NewMessage || event.kind == EventKind::MessageEdited) &&
            *h.filter.incoming == event.out)
            continue;
        targets.push_back(h);
    }
    for (const Handler &h : targets) {
        if (h.callback) {
            // Callbacks run one after another on this thread, and one that throws must not keep
            // the event from the rest.
            try {
                h.callback(event);
            } catch (const std::exception &error) {
                LOGGER.warning(QStringLiteral("telegram"), QStringLiteral("event_handler_failed"),
                               QString::fromUtf8(error.what()));
            }
        } else if (h.handler) {
            spawn(run_handler(h.handler, event), this, QStringLiteral("telegram event handler"));
        }
    }
}

int TelegramClient::add_event_handler(EventKind kind, EventHandler handler, EventFilter filter) {
    // Numbers count upwards and are not handed out again, so an old id cannot remove a handler
    // added later.
    const int id = _next_handler++;
    _handlers[id] = Handler{kind, std::move(handler), {}, filter};
    return id;
}

int TelegramClient::add_event_callback(EventKind kind, EventCallback callback, EventFilter filter) {
    const int id = _next_handler++;
    _handlers[id] = Handler{kind, {}, std::move(callback), filter};
    return id;
}

bool TelegramClient::remove_event_handler(int handler_id) {
    // False means that the id was unknown or already removed. A coroutine handler that is running
    // goes on to its end.
    return _handlers.erase(handler_id) > 0;
}

std::optional<EntityCache::Entry> TelegramClient::cached(qint64 marked_id) const {
    return _entities.by_id(marked_id);
}

}  // namespace tg
