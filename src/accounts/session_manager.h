#pragma once

#include "core/app_error.h"
#include "core/async/async_mutex.h"
#include "core/async/async_semaphore.h"
#include "core/async/op_context.h"
#include "core/async/priority_async_lock.h"
#include "core/async/work_in_flight.h"
#include "accounts/account_importer.h"
#include "accounts/dialog_row.h"
#include "accounts/health_result.h"
#include "accounts/message_row.h"
#include "accounts/profile_records.h"
#include "accounts/spambot_rules.h"
#include "storage/records.h"
#include "telegram/client/telegram_client.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimeZone>
#include <QStringList>
#include <QVariantMap>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

class ProxyService;
class Storage;

// A Telegram client shared between the pool and whoever is using it right now: the last holder
// lets it go, and it is deleted from its own event loop (never inside one of its own callbacks).
using ClientPtr = std::shared_ptr<tg::TelegramClient>;
ClientPtr make_client_ptr(tg::TelegramClient *client);
// Lets a client go: disconnects it within `limit_s` seconds (a hanging disconnect is given up on),
// then closes its session file on a worker whatever happened, so its last queued writes land there.
// Keeps the client alive until its disconnect really ends, and needs no manager, so it still runs
// when the one that made the client died meanwhile. Never raises. Loop thread of the client.
QCoro::Task<void> release_client(ClientPtr client, double limit_s);

// The phone as typed, trimmed, without blanks and dashes, with "+" in front when anything is left.
// Any thread.
QString normalize_phone(const QString &value);

// True when the text, in lower case, says that an SQLite file was locked ("database is locked", or
// the operator's wording of it). Any thread.
bool _is_database_locked_error(const QString &text);
bool _is_database_locked_error(const std::exception &error);
bool _is_database_locked_error(const std::exception_ptr &error);

// What send_login_code hands to the add-account dialog. The caller owns `client` until it gives it
// to complete_login, or disconnects it.
struct LoginContext {
    ClientPtr client;
    QString phone;  // normalised
    QString phone_code_hash;
    // Shared by every copy of one login. Set once Telegram took the code and asked for the two-step
    // password: the code is spent then, so the next completion checks the password alone.
    std::shared_ptr<bool> awaiting_password = std::make_shared<bool>(false);
};

// What wiping an account's dialogs did.
struct ClearDialogsResult {
    int total = 0;
    int cleared = 0;
    int failed = 0;
    QVariantList peers;  // {peer_id, peer_key, title} per dialog with a positive peer id
    bool restricted = false;

    QVariantMap to_map() const {
        return {{QStringLiteral("total"), total},
                {QStringLiteral("cleared"), cleared},
                {QStringLiteral("failed"), failed},
                {QStringLiteral("peers"), peers},
                {QStringLiteral("restricted"), restricted}};
    }
};

struct ExportFailure {
    QString session_name;
    QString error;
};

struct ExportResult {
    QStringList moved;
    QList<ExportFailure> failed;
    QString destination;  // with "~" expanded
};

// One pooled account: its connected client (null before the first successful connection), the lock
// that serialises its connection attempts, and the peers resolved on the current connection.
struct RuntimeEntry {
    ClientPtr client;
    std::shared_ptr<AsyncMutex> connect_lock = std::make_shared<AsyncMutex>();
    QHash<QString, TlObject> entity_cache;  // peer alias text -> resolved peer
    double last_used_at = 0;                // monotonic seconds of the last hand-out; 0: never
    // Hand-outs under way (waiting for the locks or connecting); trimming leaves such an entry alone,
    // or a connect finishing later would hand out a client the pool no longer knows.
    int in_flight = 0;
};

// The health state remembered for an account for a short while.
struct CachedHealthState {
    double ts = 0;  // wall-clock seconds when stored
    QVariantMap state;
};

// Every account the program works: the registry (session files <-> account records, login, removal
// and export) and the runtime pool (at most POOL_LIMIT connected clients, least recently used
// closed first, per-account API locks with priorities, per-session locks, cached health states).
//
// GUI thread: every member runs on the thread that built the manager, and the locks are event-loop
// locks. The listener builds its own clients with build_client and never enters the pool.
class SessionManager : public QObject {
    Q_OBJECT
public:
    static constexpr int POOL_LIMIT = 18;
    static constexpr double SYNC_INTERVAL_S = 15.0;
    static constexpr int FILE_MOVE_PASSES = 8;
    static constexpr double FILE_MOVE_STEP_S = 0.18;
    static constexpr int CONNECT_ATTEMPTS = 3;
    static constexpr double LOCKED_RETRY_STEP_S = 0.18;
    static constexpr int DETACH_SETTLE_MS = 80;
    static constexpr double DEFAULT_STATE_TTL_S = 20.0;
    static constexpr int INSPECT_PERMITS = 6;

    // The extensions of an account's files, the session file being the one that makes it known.
    static const QStringList &ACCOUNT_FILE_EXTENSIONS();

    // Time limits of one pool connection (seconds).
    struct PoolTimeLimits {
        double connect = 10.0;
        double authorized = 6.0;
        double profile = 8.0;
        double close_disconnect = 4.0;
    };

    // Moves one file (`from` to `to`, across drives too). False with `error` set when it failed.
    // Runs on a worker thread.
    using FileMover = std::function<bool(const QString &from, const QString &to, QString *error)>;

    // Runs a forced reconciliation, so the records match the folders from the start.
    SessionManager(Storage &storage, ProxyService &proxy_service, QObject *parent = nullptr);
    ~SessionManager() override;

    Storage &storage() const { return _storage; }
    ProxyService &proxy_service() const { return _proxy_service; }

    // ---- Registry -----------------------------------------------------------------------------
    // "listener" stays "listener"; every other type is "workbench".
    static QString normalize_account_type(const QString &account_type);
    // Every "/" replaced by "__", for file names.
    static QString safe_session_name(const QString &session_name);
    // The one rule of reconciliation, removal and export: false for names that would leave their
    // folder (empty segments, "." or "..", backslashes, drive colons, absolute paths, control
    // characters) or that trimming would change.
    static bool is_valid_session_name(const QString &session_name);

    // Reconciles session files and records; throttled to once per SYNC_INTERVAL_S unless forced.
    void sync_known_sessions(bool force = false);
    QList<AccountRecord> list_accounts(const QString &account_type);
    QList<AccountRecord> list_all_accounts();
    // list_accounts with the folder walk and every database call on a worker (an empty type: every
    // account), so the GUI thread never waits for them.
    QCoro::Task<QList<AccountRecord>> list_accounts_async(QString account_type, CancelToken token = {});
    // What one pass of reconciliation did, for the manager to take up on its own thread.
    struct Reconciliation {
        QStringList refused;  // paths of session files whose names never become accounts
        QStringList removed;  // accounts whose session file is gone
        QStringList imported;  // "{original} -> {session names}" of account files of other forms
        QList<ImportFailure> import_failures;
        QStringList added;  // session files that became accounts
    };
    // Session names of every "*.session" file under the type's folder, recursively, sorted.
    QStringList session_names_on_disk(const QString &account_type) const;

    QString session_dir_for(const QString &account_type) const;
    // The folder plus the session name, without ".session".
    QString session_path_for(const QString &session_name, const QString &account_type) const;
    QString deleted_session_path_for(const QString &session_name, const QString &account_type,
                                     const QString &suffix) const;

    QString avatar_cache_path(const QString &session_name,
                              const QString &suffix = QStringLiteral(".jpg")) const;
    QString media_cache_path(const QString &session_name, qint64 message_id,
                             const QString &suffix = {}) const;
    QString media_preview_cache_path(const QString &session_name, qint64 message_id,
                                     const QString &suffix = QStringLiteral(".jpg")) const;
    QString custom_emoji_cache_path(const QString &session_name, qint64 document_id,
                                    const QString &suffix = {}) const;
    QString _peer_avatar_cache_path(const QString &session_name, qint64 peer_id,
                                    const QString &suffix = QStringLiteral(".jpg")) const;

    // Any thread: the listener marks its account from its own thread while inspections read it here.
    void set_listener_session_active(const QString &session_name, bool active = true);
    bool is_listener_session_active(const QString &session_name) const;

Q_SIGNALS:
    // The set of accounts changed under the manager's hands: a login completed, or a reconciliation
    // added or dropped records (also one started by session files appearing in or leaving their
    // folders while the program runs). Listings read afresh on it.
    void accounts_changed();
    // A workbench account's pool client has just connected (a new client object): whoever listens
    // to its pushed updates binds to it now.
    void runtime_client_connected(const QString &session_name);

public:
    // ---- Login --------------------------------------------------------------------------------
    // Writes the record, connects a fresh client and asks Telegram for a code. Raises on failure
    // (the client is then disconnected; the record stays).
    QCoro::Task<LoginContext> send_login_code(QString phone, QString session_name, QString account_type,
                                              QString proxy_id = {}, OpContext ctx = {});
    // Signs in with the code and, when asked for, the two-step password. Never raises for
    // Telegram's errors. A login that succeeded lets its client go; after a failure the client stays
    // with the caller (connected again first when the connection dropped meanwhile), so a corrected
    // code or the password asked for completes the same login without a new code.
    QCoro::Task<Outcome> complete_login(LoginContext login, QString code, QString password, QString session_name,
                                        QString account_type, QString proxy_id = {}, OpContext ctx = {});
    // Stores the own profile of a connected client on the account record; none when the client
    // has no own user.
    QCoro::Task<std::optional<AccountRecord>> _persist_profile_from_client(ClientPtr client,
                                                                           QString session_name,
                                                                           QString account_type,
                                                                           bool download_avatar = true,
                                                                           OpContext ctx = {});

    // ---- Account files ------------------------------------------------------------------------
    // Archives the account's files into deleted_sessions and forgets it. Raises when a file could
    // not be moved after every pass (the record then stays).
    QCoro::Task<void> remove_account(QString session_name, OpContext ctx = {});
    // Moves the accounts' files into `destination`; per-account failures are reported, not raised.
    // With `with_string_session`, each account also gets "{name}.txt" (its string session in the
    // widely used Python client's form) and a companion "{name}.json" with its device profile, API
    // credentials and secrets in plain, for moving the account to another tool.
    QCoro::Task<ExportResult> export_accounts(QStringList session_names, QString destination,
                                              QString account_type = QStringLiteral("workbench"),
                                              bool with_string_session = false, OpContext ctx = {});

    // Imports an account file or folder the operator picked (other clients' files and strings,
    // Telegram Desktop folders, this program's own files) into the type's folder, then reconciles.
    // The original stays where it is. Files that cannot be read are in the outcome's failures (and
    // the log), never raised.
    QCoro::Task<ImportOutcome> import_account_files(QString source, QString account_type,
                                                    QString passcode = {}, CancelToken token = {});

    // ---- Pool ---------------------------------------------------------------------------------
    // A new, unconnected client for the session file, with the account's proxy. Raises
    // "请先填写 API_ID / API_HASH" without credentials.
    tg::TelegramClient *build_client(const QString &session_name, const QString &account_type) const;
    // The same with its reads (the configuration, the proxy binding and, with `require_file`, the
    // session file's presence) on a worker, so the GUI thread never waits for them. Raises as
    // build_client does, and "账号 … 未授权" when the file is required and missing.
    QCoro::Task<ClientPtr> build_client_async(QString session_name, QString account_type, bool require_file = false,
                                              CancelToken token = {});

    QCoro::Task<ClientPtr> ensure_workbench_client(QString session_name, OpContext ctx = {});
    // Takes the account's API lock at ctx's priority (required: a forgotten context would rank an
    // operator's request as normal); neither marks the workbench client nor stores the profile.
    QCoro::Task<ClientPtr> prewarm_workbench_client(QString session_name, OpContext ctx);
    QCoro::Task<ClientPtr> _get_runtime_client(QString session_name,
                                               QString account_type = QStringLiteral("workbench"),
                                               bool mark_workbench = true, bool persist_profile = true,
                                               OpContext ctx = {});
    QCoro::Task<void> disconnect_workbench();
    // True when a client was closed.
    QCoro::Task<bool> detach_workbench_session(QString session_name);
    // True when the entry held a client.
    QCoro::Task<bool> _close_runtime(QString session_name);
    QCoro::Task<void> _trim_runtime_pool(QString keep_session = {});

    // Lends the pool client of the account to `work`. When the work fails the entry is closed and
    // the failure passes on; the client stays pooled otherwise.
    template <typename T>
    QCoro::Task<T> temporary_authorized_client(QString session_name, QString account_type,
                                               std::function<QCoro::Task<T>(ClientPtr)> work,
                                               OpContext ctx = {});

    // The pooled client when connected (temporary = false); else a fresh authorised client that
    // stays out of the pool (temporary = true), which the caller must disconnect.
    QCoro::Task<std::pair<ClientPtr, bool>> _client_for_sending(QString session_name, OpContext ctx = {});
    // Runs `work` with the sending client; a temporary one is disconnected afterwards.
    template <typename T>
    QCoro::Task<T> _sending_client(QString session_name, std::function<QCoro::Task<T>(ClientPtr)> work,
                                   OpContext ctx = {});

    ClientPtr _connected_runtime_client(const QString &session_name) const;
    // Bounds concurrent health inspections; taken outside every account lock.
    AsyncSemaphore &inspect_semaphore() { return *_inspect_semaphore; }
    std::shared_ptr<PriorityAsyncLock> _api_lock(const QString &session_name);
    std::shared_ptr<AsyncMutex> _session_lock(const QString &account_type, const QString &session_name);

    ClientPtr workbench_client() const { return _workbench_client; }
    const QString &workbench_session() const { return _workbench_session; }
    // The live entry of a session, or null.
    std::shared_ptr<RuntimeEntry> runtime_entry(const QString &session_name) const;
    // Session names with a pool entry, sorted.
    QStringList runtime_sessions() const;
    // Disconnects a client (bounded by the close limit) and closes its session store; never raises.
    QCoro::Task<void> _discard_client(ClientPtr client);

    // ---- Peers (session_manager_peers.cpp) ------------------------------------------------------
    // The pool entry whose client this is; null for temporary clients.
    std::shared_ptr<RuntimeEntry> _runtime_entry_for_client(const ClientPtr &client) const;
    // Remembers `peer` under the reference's aliases and the peer's own; nothing without an entry.
    void _cache_resolved_peer(const std::shared_ptr<RuntimeEntry> &entry, const tg::PeerRef &value,
                              const TlObject &peer);
    void _forget_resolved_peer(const QString &session_name, const tg::PeerRef &value);
    // The cached peer for a reference, only ever of the reference's own kind; null when none.
    static TlObject _cached_peer(const RuntimeEntry *entry, const tg::PeerRef &value);
    // Any peer reference as an input peer: the entry's cache, then the client, then up to 200 dialogs.
    // Raises the last lookup failure, or "无法定位会话对象：{reference}".
    QCoro::Task<TlObject> _resolve_peer(ClientPtr client, tg::PeerRef value, OpContext ctx = {});
    // The same for a workbench account by name, under its API lock: the peer a send is about to go
    // to, looked up as a step of its own, so that a send's time limit covers the send alone.
    QCoro::Task<TlObject> resolve_send_peer(QString session_name, tg::PeerRef value, OpContext ctx = {});
    // Makes a captured user reachable for the sending account (through the source message, its
    // private-chat button, or by joining the source group first). Never raises; takes no API lock.
    QCoro::Task<bool> prime_user_entity_from_source(QString session_name, QString source_chat_id,
                                                    qint64 source_message_id, QString user_id,
                                                    QStringList private_keywords = {},
                                                    bool allow_join_source = false, OpContext ctx = {});
    // Joins the listener's report group by its link; the joined (or looked-up) peer.
    QCoro::Task<TlObject> _join_source_by_link(ClientPtr client, QString link, OpContext ctx = {});

    // ---- Media (session_manager_media.cpp) ------------------------------------------------------
    // Cache names of a message's media and preview. Channel message ids repeat from one channel to the
    // next, so channel media carry the channel id in their names.
    QString _message_media_cache_path(const QString &session_name, const TlObject &message,
                                      const QString &suffix) const;
    QString _message_preview_cache_path(const QString &session_name, const TlObject &message,
                                        const QString &suffix = QStringLiteral(".jpg")) const;
    // The first existing of the emoji's ".webp", ".gif", "_preview.jpg", ".jpg", ".png" files, or "".
    QString _cached_custom_emoji_preview(const QString &session_name, qint64 document_id) const;
    // The largest thumbnail into `target` unless it exists; "" on failure.
    QCoro::Task<QString> _download_document_thumb(ClientPtr client, TlObject media, QString target,
                                                  OpContext ctx = {});
    // Previews of the custom emoji the entities name, in order; with `eager_media` the missing ones are
    // fetched in one request. Never raises.
    QCoro::Task<QStringList> _ensure_custom_emoji_previews(ClientPtr client, QString session_name,
                                                           TlVector entities, bool eager_media,
                                                           OpContext ctx = {});
    // The peer's cached avatar, downloaded when missing; "" when it has none or on failure.
    QCoro::Task<QString> _ensure_peer_avatar(ClientPtr client, QString session_name, TlObject peer,
                                             OpContext ctx = {});
    // The message's media as a local file ("" when it has none); downloaded once.
    QCoro::Task<QString> download_message_media(QString session_name, tg::PeerRef peer, qint64 message_id,
                                                OpContext ctx = {});
    QCoro::Task<tg::ButtonAnswer> click_message_button(QString session_name, tg::PeerRef peer,
                                                       qint64 message_id, int row = 0, int col = 0,
                                                       OpContext ctx = {});

    // ---- Dialogs (session_manager_dialogs.cpp) --------------------------------------------------
    using ShouldCancel = std::function<bool()>;
    using ReadProgress = std::function<void(int index, int total, const QString &name)>;
    struct DialogPrefSets {
        QSet<qint64> hidden;
        QSet<qint64> muted;
    };
    // Peer ids with the muted flag (when `muted`) or the hidden flag (when `hidden`).
    static QSet<qint64> _dialog_pref_peer_ids(const QList<DialogPref> &prefs, bool muted, bool hidden);
    // Both sets, read on a worker thread.
    QCoro::Task<DialogPrefSets> _read_dialog_pref_sets(QString session_name, OpContext ctx = {});
    QCoro::Task<QList<DialogRow>> get_dialogs(QString session_name, int limit = 60, ShouldCancel should_cancel = {},
                                              OpContext ctx = {});
    QCoro::Task<QList<DialogRow>> search_dialog_entities(QString session_name, QString query, int limit = 20,
                                                         OpContext ctx = {});
    QCoro::Task<void> mark_dialog_read(QString session_name, tg::PeerRef peer, OpContext ctx = {});
    QCoro::Task<MarkAllReadResult> mark_all_dialogs_read(QString session_name, ReadProgress progress = {},
                                                         std::optional<int> limit = std::nullopt,
                                                         OpContext ctx = {});
    QCoro::Task<PrivateUnreadScan> _collect_private_unread(ClientPtr client, int limit = 8,
                                                           QSet<qint64> ignored_peers = {}, OpContext ctx = {});
    QCoro::Task<int> _peer_read_outbox_max_id(ClientPtr client, tg::PeerRef peer, OpContext ctx = {});

    // ---- History and message rows (session_manager_history.cpp) ---------------------------------
    // Sender id -> display name, shared by the rows of one call.
    using SenderNameCache = QHash<qint64, QString>;
    // The dialog's latest `limit` messages as rows, oldest first. Holds the account's API lock for the
    // whole fetch; with `include_read_state` the other side's read position comes concurrently and
    // marks outgoing rows read.
    QCoro::Task<QList<MessageRow>> get_history(QString session_name, tg::PeerRef peer, int limit = 80,
                                               bool eager_media = false, QString peer_title = {},
                                               bool include_read_state = false, OpContext ctx = {});
    // One message as a row. Without `eager_media` nothing is downloaded and no reply is fetched.
    QCoro::Task<MessageRow> _build_message_row(ClientPtr client, QString session_name, TlObject message,
                                               bool is_private_dialog, QString private_sender_name,
                                               std::shared_ptr<SenderNameCache> sender_cache,
                                               QString dialog_avatar_path = {}, bool eager_media = false,
                                               OpContext ctx = {});

    // ---- Message and dialog operations (session_manager_messages.cpp) ----------------------------
    // Each holds the account's API lock for its Telegram work and uses the sending client.
    QCoro::Task<TlObject> send_text(QString session_name, tg::PeerRef peer, QString text, int reply_to = 0,
                                    OpContext ctx = {});
    // Only the given paths that name existing regular files, in order; none: "未找到可发送的文件". A
    // single file that is neither a picture nor a video goes as a plain document.
    QCoro::Task<QList<TlObject>> send_files(QString session_name, tg::PeerRef peer, QStringList files,
                                            QString caption = {}, int reply_to = 0, OpContext ctx = {});
    QCoro::Task<TlObject> edit_message(QString session_name, tg::PeerRef peer, qint64 message_id, QString text,
                                       OpContext ctx = {});
    QCoro::Task<TlObject> pin_message_for_both(QString session_name, tg::PeerRef peer, qint64 message_id,
                                               OpContext ctx = {});
    QCoro::Task<TlObject> delete_message_for_both(QString session_name, tg::PeerRef peer, qint64 message_id,
                                                  OpContext ctx = {});
    QCoro::Task<void> set_dialog_mute(QString session_name, tg::PeerRef peer, bool muted = true, OpContext ctx = {});
    QCoro::Task<void> block_peer(QString session_name, tg::PeerRef peer, OpContext ctx = {});
    QCoro::Task<void> unblock_peer(QString session_name, tg::PeerRef peer, OpContext ctx = {});
    // Removes the dialog on both sides by the peer's kind. Refusals that show a frozen or restricted
    // account or a peer out of reach become a local removal (and mark the account when they show a
    // restriction); a flood wait or Telegram's own trouble fails the deletion.
    QCoro::Task<void> delete_dialog_for_both(QString session_name, tg::PeerRef peer, OpContext ctx = {});
    // Removes every dialog of the account but its saved messages, counting per dialog; never stops early.
    QCoro::Task<ClearDialogsResult> clear_account_dialogs(QString session_name, ReadProgress progress = {},
                                                          OpContext ctx = {});
    // Server-side search, rows oldest first; an empty query is the plain history.
    QCoro::Task<QList<MessageRow>> search_messages(QString session_name, tg::PeerRef peer, QString query,
                                                   int limit = 80, OpContext ctx = {});

private:
    QCoro::Task<TlObject> _send_text_with(ClientPtr client, tg::PeerRef peer, QString text, int reply_to,
                                          OpContext ctx);
    QCoro::Task<QList<TlObject>> _send_files_with(ClientPtr client, tg::PeerRef peer, QStringList files,
                                                  QString caption, int reply_to, OpContext ctx);
    // action: 0 edit, 1 pin, 2 delete.
    QCoro::Task<TlObject> _message_action(QString session_name, tg::PeerRef peer, int action, qint64 message_id,
                                          QString text, OpContext ctx);
    QCoro::Task<TlObject> _message_action_with(ClientPtr client, tg::PeerRef peer, int action, qint64 message_id,
                                               QString text, OpContext ctx);
    // action: 0 mute, 1 unmute, 2 block, 3 unblock.
    QCoro::Task<void> _peer_setting(QString session_name, tg::PeerRef peer, int action, OpContext ctx);
    QCoro::Task<bool> _peer_setting_with(ClientPtr client, tg::PeerRef peer, int action, OpContext ctx);
    QCoro::Task<ClearDialogsResult> _clear_dialogs_with(ClientPtr client, QString session_name,
                                                        ReadProgress progress, OpContext ctx);
    QCoro::Task<bool> _delete_dialog_with(ClientPtr client, QString session_name, tg::PeerRef peer, OpContext ctx);
    // Leaves or deletes one dialog by its kind, forgiving ignorable refusals; true when a refusal
    // marked the account limited.
    QCoro::Task<bool> _remove_dialog_remote(ClientPtr client, QString session_name, TlObject entity,
                                            QString warning_module, QString leave_channel_warning,
                                            QString leave_chat_warning, QString removal_warning,
                                            bool throw_leave_failures, OpContext ctx);

public:
    // ---- Profiles, presence and joining (session_manager_profile.cpp) ---------------------------
    QCoro::Task<SelfProfile> get_self_profile(QString session_name, bool download_avatar = true,
                                              OpContext ctx = {});
    QCoro::Task<ProfileUpdateResult> update_profile(QString session_name, QString first_name, QString last_name,
                                                    QString username, QString about = {},
                                                    QString avatar_path = {}, OpContext ctx = {});
    QCoro::Task<PeerProfile> get_peer_profile(QString session_name, tg::PeerRef peer, OpContext ctx = {});
    QCoro::Task<PeerPresence> get_peer_presence(QString session_name, tg::PeerRef peer, OpContext ctx = {});
    // Last-seen times are shown in `zone` (the machine's own by default).
    static PeerPresence _presence_from_user_entity(const TlObject &user,
                                                   const QTimeZone &zone = QTimeZone::systemTimeZone());
    // Joins (or, for users, looks up) a group, channel or user from a link or name; its dialog row.
    QCoro::Task<DialogRow> join_public_dialog(QString session_name, QString target, OpContext ctx = {});
    // The listener account joins its source group by id or link. Never raises.
    QCoro::Task<Outcome> join_group(QString session_name, QString group_id, QString group_link,
                                    OpContext ctx = {});

    // ---- Account health (session_manager_health.cpp) --------------------------------------------
    // Every request of an inspection or a SpamBot check runs with a flood-sleep threshold of 0: a
    // flood wait comes back at once ("等待{seconds}s") instead of being slept through while the
    // account's API lock and an inspection permit are held.
    static constexpr double LIGHT_STATE_TTL_S = 25.0;
    static constexpr double FULL_STATE_TTL_S = 35.0;
    static constexpr int LIGHT_UNREAD_LIMIT = 18;
    static constexpr int FULL_UNREAD_LIMIT = 80;
    static constexpr int SPAMBOT_ATTEMPTS = 2;
    static constexpr int SPAMBOT_HISTORY = 8;
    // The pauses of a SpamBot check, in milliseconds.
    struct SpambotWaits {
        int answer = 1200;        // between "/start" and reading the chat
        int locked_retry = 800;   // before the second attempt after a locked session file
        int settle = 50;          // after every attempt
    };
    // The records of the accounts an inspection covers, read in one go. Their runtime flags are not
    // part of it: a flag is read when the inspection settles, since the workbench may write one while
    // the inspection waits for its turn.
    struct HealthSnapshot {
        QSet<QString> names;  // the accounts it covers
        QHash<QString, AccountRecord> records;
        QSet<QString> with_avatar;  // session names whose avatar file exists
    };

    // The account's health; cached for LIGHT_STATE_TTL_S / FULL_STATE_TTL_S unless `force`. Never
    // raises for Telegram's errors (they become statuses); cancellation passes on.
    QCoro::Task<HealthResult> inspect_account(QString session_name,
                                              QString account_type = QStringLiteral("workbench"),
                                              bool force = false, bool light = true, OpContext ctx = {});
    // Several accounts of one type, INSPECT_PERMITS at a time, their records read in one go. Results in the order of the names.
    QCoro::Task<QList<HealthResult>> inspect_accounts(QStringList session_names,
                                                      QString account_type = QStringLiteral("workbench"),
                                                      bool force = false, bool light = true,
                                                      OpContext ctx = {});
    // What SpamBot says about the account. Closes the account's pool client first; raises
    // "账号名为空" and every failure but a session that is not signed in ("invalid", "失效").
    QCoro::Task<SpambotVerdict> check_account_bidirectional(QString session_name, OpContext ctx = {});
    // Stores the own profile from Telegram; none when the session is not signed in.
    QCoro::Task<std::optional<AccountRecord>> refresh_account_profile(
        QString session_name, QString account_type = QStringLiteral("workbench"), OpContext ctx = {});
    // (status, status text) of a failure. Any thread.
    static std::pair<QString, QString> _classify_account_error(const std::exception_ptr &error);
    // Marks the account "invalid" (banned or frozen) unless `error` is given and shows no
    // restriction. True when marked.
    QCoro::Task<bool> _remember_account_limited(QString session_name, std::exception_ptr error = nullptr,
                                                OpContext ctx = {});
    // The result with the account's remembered flag applied (a stale locked-database flag is
    // cleared and ignored).
    QCoro::Task<HealthResult> _overlay_runtime_flag(QString session_name, HealthResult result,
                                                    OpContext ctx = {});
    // The rule of the overlay: `stale` tells that the flag only remembers a locked database.
    static HealthResult _apply_runtime_flag(HealthResult result, const std::optional<RuntimeFlag> &flag,
                                            bool *stale = nullptr);
    QCoro::Task<HealthSnapshot> _read_health_snapshot(QStringList session_names, QString account_type,
                                                      OpContext ctx = {});
    void set_spambot_waits_for_tests(SpambotWaits waits) { _spambot_waits = waits; }

private:
    QCoro::Task<HealthResult> _inspect_with(QString session_name, QString account_type, bool force, bool light,
                                            std::shared_ptr<const HealthSnapshot> snapshot, OpContext ctx);
    QCoro::Task<HealthResult> _inspect_locked(QString session_name, QString account_type, bool force,
                                              bool light, HealthResult result, OpContext ctx);
    QCoro::Task<HealthResult> _inspect_on_client(ClientPtr client, bool own, bool force, bool light,
                                                 HealthResult result, OpContext ctx);
    // Overlays the account's runtime flag as stored now, and caches the result.
    QCoro::Task<HealthResult> _settle_health(QString session_name, HealthResult result, OpContext ctx);
    QCoro::Task<SpambotVerdict> _spambot_attempt(QString session_name, OpContext ctx);
    QCoro::Task<std::optional<AccountRecord>> _refresh_profile_locked(QString session_name, QString account_type,
                                                                      OpContext ctx);
    SpambotWaits _spambot_waits;

public:
    // ---- Cached health state ------------------------------------------------------------------
    // A copy of the cached state when it is younger than `ttl_s`; a "busy" or database-locked state
    // is dropped and never served.
    std::optional<QVariantMap> _get_cached_state(const QString &session_name,
                                                 double ttl_s = DEFAULT_STATE_TTL_S);
    void _set_cached_state(const QString &session_name, const QVariantMap &state);
    void clear_cached_state(const QString &session_name);

    // ---- Seams for tests ----------------------------------------------------------------------
    void set_wall_clock_for_tests(std::function<double()> wall_clock) { _wall_clock = std::move(wall_clock); }
    void set_time_limits_for_tests(PoolTimeLimits limits) { _limits = limits; }
    void set_file_mover_for_tests(FileMover mover) { _file_mover = std::move(mover); }
    // The file move the program uses.
    static bool move_file(const QString &from, const QString &to, QString *error);

private:
    double _now_wall() const;
    static double _now_monotonic();
    std::shared_ptr<RuntimeEntry> _runtime_entry_for(const QString &session_name);
    std::shared_ptr<RuntimeEntry> _adopt_entry(const QString &session_name,
                                               std::shared_ptr<RuntimeEntry> entry);
    static ClientPtr _take_stale_client(RuntimeEntry &entry);
    // True while `entry` is still the pool's entry of the session (no close happened meanwhile).
    bool _holds_entry(const QString &session_name, const std::shared_ptr<RuntimeEntry> &entry) const;
    void _hand_out(RuntimeEntry &entry, const QString &session_name, bool marks);
    // Up to CONNECT_ATTEMPTS clients, retrying only a locked session file.
    QCoro::Task<ClientPtr> _connect_new_client(QString session_name, QString account_type,
                                               bool persist_profile, OpContext ctx);
    QCoro::Task<void> _connect_and_check(ClientPtr client, QString session_name, QString account_type,
                                         bool persist_profile, OpContext ctx);
    void _forget_account(const QString &session_name);
    // One pass of reconciling the two folders with the records. Any thread; touches no member.
    static Reconciliation _reconcile(Storage &storage, const QString &workbench_dir, const QString &listener_dir);
    // Logs what a pass refused or removed and forgets the removed accounts' cached states.
    void _take_reconciliation(const Reconciliation &done);
    // The own profile photo into avatar_cache_path(session_name); failures are ignored.
    QCoro::Task<void> _download_own_avatar(ClientPtr client, QString session_name, OpContext ctx);
    QString _timestamp_stamp() const;
    QCoro::Task<void> _move_account_files(QString session_name, QString account_type, QString destination_dir,
                                          QString stamp, bool keep_names, OpContext ctx);
    QStringList _existing_account_files(const QString &session_name, const QString &account_type) const;
    QCoro::Task<void> _close_for_files(QString session_name, QString account_type, OpContext ctx);

    // Helpers of the peers, media, dialogs and profile concerns that run while the caller holds the
    // account's API lock (the lock is not re-entrant).
    QCoro::Task<bool> _prime_try(ClientPtr client, std::shared_ptr<RuntimeEntry> entry, qint64 user_id,
                                 OpContext ctx);
    QCoro::Task<bool> _prime_with(ClientPtr client, bool temporary, QString session_name, QString source_chat_id,
                                  qint64 source_message_id, qint64 user_id, QStringList private_keywords,
                                  bool allow_join_source, OpContext ctx);
    struct DialogCollection {
        QList<DialogRow> rows;
        bool cancelled = false;
        double iterate_ms = 0;
        double build_ms = 0;
    };
    QCoro::Task<DialogCollection> _collect_dialog_rows(ClientPtr client, QString session_name, int limit,
                                                      ShouldCancel should_cancel, OpContext ctx);
    QCoro::Task<MarkAllReadResult> _mark_all_read_with(ClientPtr client, QString session_name,
                                                       ReadProgress progress, std::optional<int> limit,
                                                       OpContext ctx);
    QCoro::Task<DialogRow> _join_public_dialog_with(ClientPtr client, QString session_name, QString target,
                                                    OpContext ctx);
    QCoro::Task<Outcome> _join_group_with(ClientPtr client, QString session_name, QString group_id,
                                          QString group_link, OpContext ctx);
    QCoro::Task<void> _store_own_profile(ClientPtr client, QString session_name, OpContext ctx);
    // A reconciliation on a worker after the session files changed; tells accounts_changed when it
    // added or dropped accounts.
    QCoro::Task<void> _reconcile_after_folder_change();

    Storage &_storage;
    ProxyService &_proxy_service;
    QPointer<SessionManager> _self;

    // Registry state.
    QSet<QString> _active_listener_sessions;  // guarded by _active_listener_mutex
    mutable std::mutex _active_listener_mutex;
    QSet<QString> _refused_names_logged;  // invalid session file names already warned about
    double _last_sync_at = 0;
    std::shared_ptr<WorkInFlight> _folder_work = std::make_shared<WorkInFlight>();

    // Pool state. Entries are looked up or created without suspending, so the loop thread alone
    // makes that step atomic.
    ClientPtr _workbench_client;
    QString _workbench_session;
    std::map<QString, std::shared_ptr<RuntimeEntry>> _runtime_entries;
    QHash<QString, std::shared_ptr<AsyncMutex>> _session_locks;
    QHash<QString, std::shared_ptr<PriorityAsyncLock>> _api_locks;
    QHash<QString, CachedHealthState> _inspect_cache;
    std::unique_ptr<AsyncSemaphore> _inspect_semaphore = std::make_unique<AsyncSemaphore>(INSPECT_PERMITS);

    std::function<double()> _wall_clock;
    PoolTimeLimits _limits;
    FileMover _file_mover;
};

// The trimmed paths that name existing regular files, in order. Any thread.
QStringList _existing_send_files(const QStringList &paths);

// ---- Template members ------------------------------------------------------------------------

namespace session_manager_detail {
// What a lent client's work produced: its value, or the error it raised.
template <typename T>
struct Captured {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct Captured<void> {
    std::exception_ptr error;
};

// Runs `work` and reports its error instead of raising it, so the caller can clean up with awaits
// outside a catch block. The awaited value goes into a named local first: GCC 12 mishandles
// temporaries built around a co_await.
template <typename T>
QCoro::Task<Captured<T>> run_captured(std::function<QCoro::Task<T>(ClientPtr)> work, ClientPtr client) {
    Captured<T> captured;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await work(std::move(client));
        } else {
            T value = co_await work(std::move(client));
            captured.value.emplace(std::move(value));
        }
    } catch (...) {
        captured.error = std::current_exception();
    }
    co_return captured;
}

// The captured value, or its error raised again.
template <typename T>
T take_captured(Captured<T> &&captured) {
    if (captured.error)
        std::rethrow_exception(captured.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*captured.value);
}
}  // namespace session_manager_detail

template <typename T>
QCoro::Task<T> SessionManager::temporary_authorized_client(QString session_name, QString account_type,
                                                           std::function<QCoro::Task<T>(ClientPtr)> work,
                                                           OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    ClientPtr client = co_await _get_runtime_client(name, account_type, true, true, ctx);
    session_manager_detail::Captured<T> outcome =
        co_await session_manager_detail::run_captured<T>(std::move(work), client);
    if (!self) {
        if (outcome.error)
            std::rethrow_exception(outcome.error);
        throw CancelledError();
    }
    if (outcome.error) {
        try {
            co_await _close_runtime(name);
        } catch (...) {
        }
        std::rethrow_exception(outcome.error);
    }
    const std::shared_ptr<RuntimeEntry> entry = runtime_entry(name);
    if (entry)
        entry->last_used_at = _now_monotonic();
    if constexpr (std::is_void_v<T>)
        session_manager_detail::take_captured<T>(std::move(outcome));
    else
        co_return session_manager_detail::take_captured<T>(std::move(outcome));
}

template <typename T>
QCoro::Task<T> SessionManager::_sending_client(QString session_name,
                                               std::function<QCoro::Task<T>(ClientPtr)> work, OpContext ctx) {
    // No structured binding: GCC 12 miscompiles them in coroutines.
    std::pair<ClientPtr, bool> lent = co_await _client_for_sending(session_name, ctx);
    ClientPtr client = lent.first;
    const bool temporary = lent.second;
    session_manager_detail::Captured<T> outcome =
        co_await session_manager_detail::run_captured<T>(std::move(work), client);
    // The manager may be gone by now: only the client is touched.
    if (temporary) {
        try {
            co_await client->disconnect();
        } catch (...) {
        }
        QCoro::Task<void> closing = client->close_session_store_async();
        co_await std::move(closing);
    }
    if constexpr (std::is_void_v<T>)
        session_manager_detail::take_captured<T>(std::move(outcome));
    else
        co_return session_manager_detail::take_captured<T>(std::move(outcome));
}
