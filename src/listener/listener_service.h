#pragma once

#include "core/app_error.h"
#include "core/async/async_mutex.h"
#include "core/async/cancel_token.h"
#include "core/async/loop_thread.h"
#include "core/async/op_context.h"
#include "listener/captured_payload.h"
#include "storage/records.h"
#include "telegram/client/telegram_client.h"
#include "telegram/clock.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QVariantMap>

#include <QCoro/QCoroTask>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class SessionManager;
class Storage;

// The listener account's connection, kept on a thread of its own ("listener-worker"): it watches
// the groups the account belongs to, captures every post a bot makes there with a private-chat
// button (turning it into a review item), reconnects with back-off, and backfills what it missed.
//
// The public operations are awaited from another loop (the GUI thread's): each runs its work on the
// listener's loop and completes when that work has finished, without blocking the caller. The signals
// are raised on the listener's thread and delivered, queued, on the thread that built the service
// (through its inbox, whose lock orders the payload's making before its reading). Members marked
// "Listener thread" run only there.
class ListenerService : public QObject {
    Q_OBJECT
public:
    static constexpr double READY_WAIT_S = 5.0;
    static constexpr double CONNECT_TIMEOUT_S = 35.0;
    static constexpr double AUTHORIZED_TIMEOUT_S = 10.0;
    static constexpr double SCAN_TIMEOUT_S = 20.0;
    // The backfill of one connection: what it has not read by then the next connection reads.
    static constexpr double BACKFILL_TIMEOUT_S = 60.0;
    // Shutdown waits this long for the stop, then ends the loop whatever the stop is doing.
    static constexpr double SHUTDOWN_TIMEOUT_S = 10.0;
    static constexpr int GROUP_SCAN_LIMIT = 400;
    static constexpr double GROUP_RESCAN_S = 45.0;
    static constexpr int BACKFILL_LIMIT = 200;
    static constexpr int RESCAN_LIMIT = 80;
    static constexpr int MIN_HEARTBEAT_S = 5;

    // Starts the listener thread. `clock` (default: real time) times the heartbeat, the reconnection
    // back-off and the group rescans; tests pass a manual one.
    ListenerService(Storage &storage, SessionManager &session_manager, QObject *parent = nullptr,
                    std::shared_ptr<tg::TelegramClock> clock = {});
    ~ListenerService() override;

    // ---- Operations (awaited from another loop) -------------------------------------------------
    // (true, "监听已启动") once connected and prepared; (true, "监听已经启动") when already running;
    // (false, reason) otherwise.
    QCoro::Task<Outcome> start();
    // Stops, disconnects and records the listener as disabled (also when it was not running). A start
    // or rescan in progress is cancelled at once rather than waited for.
    QCoro::Task<void> stop();
    // Stops, then ends the listener's loop. Once, at application shutdown.
    QCoro::Task<void> shutdown();
    // While running: re-reads the configuration and re-examines the recent messages of every watched
    // group, creating review items for earlier captures too. Raises when it cannot connect.
    QCoro::Task<void> rescan_recent_review_targets();

    // ---- Any thread -----------------------------------------------------------------------------
    bool running() const { return _running.load(); }
    // The configuration as last read; replaced whole, never changed in place.
    std::shared_ptr<const ListenerConfig> current_config() const;
    // The listener tab hands over a freshly read configuration so changed settings apply at once.
    void set_current_config(const ListenerConfig &config);
    // The listener tab's hand-over: `config` replaces the current one on the listener's thread,
    // keeping whichever last message id is higher, so a form read earlier never rolls the listener
    // back over messages it has already seen.
    QCoro::Task<void> take_config(ListenerConfig config);
    void _merge_config(const ListenerConfig &config);
    // The last status payload emitted (empty before the first).
    QVariantMap last_status() const;
    // The watched group ids, ascending.
    QList<qint64> watched_chat_ids() const;
    // The listener's thread (for thread checks).
    QThread *listener_thread() const { return _loop.thread(); }
    // Runs `fn` on the listener's loop after the ready wait (at most READY_WAIT_S; then AppError
    // "监听线程未就绪") and awaits its outcome. The public operations go through here; so do the
    // tests of the listener-thread members.
    template <typename F>
    QCoro::Task<typename async_detail::TaskValue<std::invoke_result_t<F>>::type> run_on_listener_thread(F fn);

    // ---- Listener thread (the capture and its tests) ---------------------------------------------
    // A message with the chat and sender that came with it (null when not known yet).
    struct MessageContext {
        TlObject message;
        TlObject chat;
        TlObject sender;
    };
    QCoro::Task<bool> _is_target_bot_message(MessageContext context);
    QCoro::Task<void> _capture_message(MessageContext context, bool allow_review_for_existing = false);
    // Connects and prepares the listener's client; `token` stops it (a stop, or the keepalive's end).
    QCoro::Task<Outcome> _connect_and_prepare(bool new_client, QString reason, CancelToken token = {});

Q_SIGNALS:
    void status_changed(const QVariantMap &payload);
    void message_captured(const QVariantMap &payload);

private:
    struct GroupRef {
        qint64 marked_id = 0;
        qint64 plain_id = 0;
    };
    struct StoreOutcome {
        bool is_new = false;
        QList<ReviewItem> review_items;
        qint64 last_message_id = 0;
    };

    QCoro::Task<Outcome> _start_on_loop();
    QCoro::Task<void> _stop_on_loop();
    QCoro::Task<void> _rescan_on_loop();
    QCoro::Task<void> _disconnect();
    QCoro::Task<QList<GroupRef>> _scan_groups(bool force, OpContext ctx);
    QCoro::Task<int> _backfill(int limit, bool recent, bool allow_review_for_existing, OpContext ctx);
    QCoro::Task<int> _backfill_group(GroupRef group, qint64 last_seen, int per_group, int per_cycle,
                                     bool recent, bool allow_review_for_existing, OpContext ctx);
    // Takes the capture lock, then tests and captures; true when the message was a target bot's.
    QCoro::Task<bool> _process_message(MessageContext context, bool allow_review_for_existing);
    // The context with chat and sender filled in when the message is a target bot's; none otherwise.
    QCoro::Task<std::optional<MessageContext>> _target_bot_context(MessageContext context);
    QCoro::Task<void> _keepalive_loop(CancelToken token);
    QCoro::Task<void> _heartbeat(CancelToken token);
    QCoro::Task<void> _reconnect(QString reason, CancelToken token);
    QCoro::Task<void> _on_new_message(tg::TelegramEvent event);
    QCoro::Task<TlObject> _entity_for(qint64 marked_id);
    QCoro::Task<void> _capture_locked(MessageContext context, bool allow_review_for_existing);
    void _install_handler();
    void _emit_status(const QString &state, const QString &message);
    // Emits on the owner's thread, later; dropped when the service is gone by then.
    void _deliver_status(QVariantMap payload);
    void _deliver_capture(QVariantMap payload);
    void _raise_config_last_message_id(qint64 message_id);
    void _publish_watched();
    QCoro::Task<ListenerConfig> _read_config();
    AsyncMutex &_capture_mutex();
    AsyncMutex &_reconnect_mutex();
    AsyncMutex &_operation_mutex();
    static StoreOutcome _store_capture(Storage &storage, const CapturedPayload &payload,
                                       const QString &target, const QString &customer_name,
                                       bool allow_review_for_existing);
    double _now_s() const;

    Storage &_storage;
    SessionManager &_session_manager;
    std::shared_ptr<tg::TelegramClock> _clock;

    // Shared between threads.
    std::atomic<bool> _running{false};
    mutable std::mutex _shared_mutex;
    std::shared_ptr<const ListenerConfig> _config;  // guarded by _shared_mutex
    QVariantMap _last_status;                       // guarded by _shared_mutex
    QList<qint64> _watched_snapshot;                // guarded by _shared_mutex

    // Listener thread.
    std::shared_ptr<tg::TelegramClient> client;
    QString active_session_name;
    std::optional<qint64> target_chat_id;
    QSet<qint64> _bot_dialog_ids;
    double _last_bot_dialog_refresh_at = 0;
    QString last_heartbeat;
    int failure_count = 0;
    int reconnect_count = 0;
    int last_backfill_count = 0;
    QString last_error;
    int _handler_id = 0;
    bool _handler_registered = false;
    CancelToken _keepalive_token;
    CancelToken _operation_token;  // the running start or rescan; a stop cancels it
    int _stops = 0;                // stops so far: a start queued behind one does not run after it
    std::unique_ptr<AsyncMutex> _capture_lock;  // made on the listener thread on first use
    std::unique_ptr<AsyncMutex> _reconnect_lock;
    std::unique_ptr<AsyncMutex> _operation_lock;  // start, stop and rescan one at a time

    // The owner's thread, where the signals are emitted.
    std::shared_ptr<async_detail::ThreadInbox> _owner_inbox;
    QPointer<ListenerService> _self;  // made before the listener thread starts; copied, never changed

    // Blocking database work of the listener's loop.
    QThreadPool _pool;
    LoopThread _loop;
};

// ---- Template members --------------------------------------------------------------------------

template <typename F>
QCoro::Task<typename async_detail::TaskValue<std::invoke_result_t<F>>::type>
ListenerService::run_on_listener_thread(F fn) {
    using R = typename async_detail::TaskValue<std::invoke_result_t<F>>::type;
    const QString not_ready = QStringLiteral("监听线程未就绪");
    const bool ready = co_await _loop.wait_ready(READY_WAIT_S);
    if (!ready)
        throw AppError(not_ready);
    CancelToken never;
    if constexpr (std::is_void_v<R>) {
        co_await _loop.submit(std::move(fn), never, not_ready);
    } else {
        co_return co_await _loop.submit(std::move(fn), never, not_ready);
    }
}
