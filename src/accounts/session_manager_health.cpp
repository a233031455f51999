// Account health: inspection over the pooled or an own client, the remembered runtime flags laid
// over what a connection shows, the SpamBot conversation and the profile refresh.
#include "accounts/account_errors.h"
#include "accounts/session_manager.h"
#include "accounts/cancelled_error.h"

#include "core/async/run_blocking.h"
#include "core/async/timing.h"
#include "core/logger.h"
#include "core/ui_text.h"
#include "storage/storage.h"
#include "telegram/errors.h"

#include <QFileInfo>

#include <chrono>
#include <vector>

namespace {

const QString WORKBENCH = QStringLiteral("workbench");
const QString LISTENER = QStringLiteral("listener");
// These status values are compared as exact text with the forced_status of stored flags, and
// INVALID is written there. Changing a spelling would make flags already in storage go
// unrecognised.
const QString NORMAL = QStringLiteral("normal");
const QString INVALID = QStringLiteral("invalid");
const QString ABNORMAL = QStringLiteral("abnormal");
const QString LIMITED = QStringLiteral("limited");
const QString BIDIRECTIONAL = QStringLiteral("bidirectional");
const QString TEMPORARY_BIDIRECTIONAL = QStringLiteral("temporary_bidirectional");
const QString SIGNED_OUT_TEXT = QStringLiteral("失效");
// Stored as the flag's note, and a non-empty note becomes the status text. BANNED_LABEL is shown
// when a flag comes without a note.
const QString BANNED_NOTE = QStringLiteral("账号已被封禁或者冻结，请手动清理");
const QString BANNED_LABEL = QStringLiteral("🔴 封禁：账号已被封禁或者冻结，请手动清理");

// The seconds of a flood wait, or -1 when the failure is something else.
int flood_wait_seconds(const std::exception_ptr &error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so the empty case is answered first.
    if (!error)
        return -1;
    try {
        std::rethrow_exception(error);
    } catch (const tg::TelegramError &telegram) {
        // A wait of 0 seconds still counts as a flood wait, which is why "something else" is -1
        // and the caller tests for >= 0.
        return telegram.is_flood_wait() ? telegram.seconds() : -1;
    } catch (...) {
        return -1;
    }
}

QString text_field(const TlObject &object, QByteArrayView field) {
    return object.has(field) ? object.get_string(field) : QString();
}

// Takes the full name, then the username, then the session name. First "Ann" with an empty last
// name joins to "Ann " and is trimmed to "Ann"; two empty names leave a lone space, which trims to
// nothing and moves on to the username.
QString display_name_of(const QString &first, const QString &last, const QString &username,
                        const QString &session_name) {
    const QString joined = (first + QLatin1Char(' ') + last).trimmed();
    if (!joined.isEmpty())
        return joined;
    return username.trimmed().isEmpty() ? session_name : username.trimmed();
}

// The forced statuses that may replace a live result. "normal" is not among them, so a flag
// holding it, or an unknown word, changes nothing.
const QStringList &counted_flag_statuses() {
    static const QStringList statuses{INVALID, LIMITED, ABNORMAL, BIDIRECTIONAL, TEMPORARY_BIDIRECTIONAL};
    return statuses;
}

// Used when the flag has no note. Whatever is not named here gets the banned label, and among the
// counted statuses that means INVALID and LIMITED.
QString flag_label(const QString &status) {
    if (status == TEMPORARY_BIDIRECTIONAL)
        return QStringLiteral("🟣 临时双向");
    if (status == BIDIRECTIONAL)
        return QStringLiteral("🟡 永久双向");
    if (status == ABNORMAL)
        return QStringLiteral("账号异常");
    return BANNED_LABEL;
}

// The file system is asked on a worker, so a slow disk does not hold up the thread that runs the
// coroutines.
QCoro::Task<bool> file_exists(QString path, CancelToken token) {
    QCoro::Task<bool> checking = run_blocking([path] { return QFileInfo::exists(path); }, token);
    const bool exists = co_await std::move(checking);
    co_return exists;
}

// Writes "/start" to SpamBot and reads its newest incoming answer (the chat's earlier answer when it
// stays silent). A failed send is passed over: the answer already in the chat still tells.
QCoro::Task<SpambotVerdict> ask_spambot(ClientPtr client, int answer_wait_ms, OpContext ctx) {
    const tg::PeerRef bot(QStringLiteral("SpamBot"));
    QCoro::Task<TlObject> resolving = client->get_input_entity(bot, ctx);
    const TlObject peer = co_await std::move(resolving);
    // The resolved peer serves both the send and the read, so the name is looked up once.
    const tg::PeerRef chat(peer);
    std::exception_ptr send_failure;
    try {
        QCoro::Task<TlObject> sending = client->send_message(chat, QStringLiteral("/start"), 0, ctx);
        co_await std::move(sending);
    } catch (...) {
        send_failure = std::current_exception();
    }
    // Of the send failures, just a cancellation is passed on. Others, such as a flood wait on the
    // send, leave the chat history still worth reading.
    if (is_cancelled_failure(send_failure))
        std::rethrow_exception(send_failure);
    // The bot needs a moment to reply; reading at once would find its previous answer.
    co_await sleep_for(std::chrono::milliseconds(answer_wait_ms), ctx);
    QCoro::Task<QList<TlObject>> reading = client->get_messages(chat, SessionManager::SPAMBOT_HISTORY, ctx);
    const QList<TlObject> messages = co_await std::move(reading);
    QString answer;
    for (const TlObject &message : messages) {
        const bool outgoing = message.has("out") && message.get_bool("out");
        // The first incoming message with text wins. A message whose text is blank leaves the
        // answer empty, so the search goes on to the next one.
        if (answer.isEmpty() && !outgoing && message.is("message"))
            answer = text_field(message, "message").trimmed();
    }
    co_return classify_spambot_text(answer);
}

}  // namespace

// ---- Error classification and the remembered flag -------------------------------------------------

std::pair<QString, QString> SessionManager::_classify_account_error(const std::exception_ptr &error) {
    // Keeps the status and its text and drops the restriction mark, which _inspect_with reads from
    // the full classification.
    const AccountErrorStatus status = classify_account_error(error);
    return {status.status, status.status_text};
}

QCoro::Task<bool> SessionManager::_remember_account_limited(QString session_name, std::exception_ptr error,
                                                            OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    if (name.isEmpty())
        co_return false;
    if (error && !_is_account_restriction_error(error))
        co_return false;
    std::exception_ptr failure;
    try {
        QCoro::Task<void> writing = run_blocking(
            [storage = &_storage, name] { storage->set_account_runtime_flag(name, INVALID, BANNED_NOTE); },
            ctx.token);
        co_await std::move(writing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (is_cancelled_failure(failure))
        std::rethrow_exception(failure);
    if (failure)
        LOGGER.warning(QStringLiteral("account"), QStringLiteral("账号受限标记写入失败"),
                       name + QStringLiteral(": ") + simplify_error_text(failure));
    if (!self)
        throw CancelledError();
    clear_cached_state(name);
    co_return true;
}

// Decides without touching storage. When a flag should be deleted it says so through stale, and
// the two callers do the clearing.
HealthResult SessionManager::_apply_runtime_flag(HealthResult result, const std::optional<RuntimeFlag> &flag,
                                                 bool *stale) {
    if (stale)
        *stale = false;
    if (!flag)
        return result;
    // A flag that only remembers a locked database says nothing about the account.
    if (_is_database_locked_error(flag->note)) {
        if (stale)
            *stale = true;
        return result;
    }
    const QString forced = flag->forced_status.trimmed();
    if (!counted_flag_statuses().contains(forced))
        return result;
    // A live failure is news the remembered limitation cannot override.
    const bool live_failure = result.status == INVALID || result.status == ABNORMAL;
    // A live INVALID stays when the flag says LIMITED, and a live NORMAL becomes LIMITED. Flags
    // with INVALID or ABNORMAL replace a live failure too, so their note is what the user sees.
    if (live_failure && (forced == LIMITED || forced == BIDIRECTIONAL || forced == TEMPORARY_BIDIRECTIONAL))
        return result;
    QString note = flag->note.trimmed();
    // This bare note says no more than the status itself, so it is dropped and the label from
    // flag_label is shown.
    if (forced == BIDIRECTIONAL && note == QStringLiteral("双向账号"))
        note.clear();
    result.status = forced;
    result.status_text = note.isEmpty() ? flag_label(forced) : note;
    return result;
}

QCoro::Task<HealthResult> SessionManager::_overlay_runtime_flag(QString session_name, HealthResult result,
                                                                OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    QCoro::Task<std::optional<RuntimeFlag>> reading = run_blocking(
        [storage = &_storage, name] { return storage->get_account_runtime_flag(name); }, ctx.token);
    const std::optional<RuntimeFlag> flag = co_await std::move(reading);
    if (!self)
        throw CancelledError();
    bool stale = false;
    const HealthResult overlaid = _apply_runtime_flag(result, flag, &stale);
    if (stale) {
        try {
            QCoro::Task<void> clearing = run_blocking(
                [storage = &_storage, name] { storage->clear_account_runtime_flag(name); }, ctx.token);
            co_await std::move(clearing);
        } catch (...) {
            // Cleared again by the next inspection.
        }
    }
    co_return overlaid;
}

QCoro::Task<SessionManager::HealthSnapshot> SessionManager::_read_health_snapshot(QStringList session_names,
                                                                                  QString account_type,
                                                                                  OpContext ctx) {
    HealthSnapshot snapshot;
    QHash<QString, QString> avatar_paths;
    for (const QString &name : session_names) {
        snapshot.names.insert(name);
        avatar_paths.insert(name, avatar_cache_path(name));
    }
    if (session_names.isEmpty())
        co_return snapshot;
    Q_UNUSED(account_type);
    QCoro::Task<HealthSnapshot> reading = run_blocking(
        [storage = &_storage, session_names, avatar_paths, snapshot]() mutable {
            for (const QString &name : session_names) {
                if (std::optional<AccountRecord> record = storage->get_session_account(name))
                    snapshot.records.insert(name, *record);
                if (QFileInfo::exists(avatar_paths.value(name)))
                    snapshot.with_avatar.insert(name);
            }
            return snapshot;
        },
        ctx.token);
    HealthSnapshot read = co_await std::move(reading);
    co_return read;
}

// ---- Inspection -------------------------------------------------------------------------------

QCoro::Task<HealthResult> SessionManager::inspect_account(QString session_name, QString account_type, bool force,
                                                          bool light, OpContext ctx) {
    const QString name = session_name.trimmed();
    const QString type = normalize_account_type(account_type);
    // No snapshot is passed, so _inspect_with reads one for this name if the cache does not answer
    // first.
    HealthResult result = co_await _inspect_with(name, type, force, light, nullptr, ctx);
    co_return result;
}

// Gives one result per name, in the order given, duplicates included. The storage read is shared
// among the names; the checks themselves run as separate tasks.
QCoro::Task<QList<HealthResult>> SessionManager::inspect_accounts(QStringList session_names,
                                                                  QString account_type, bool force, bool light,
                                                                  OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString type = normalize_account_type(account_type);
    QStringList names;
    QStringList to_read;
    for (const QString &raw : session_names) {
        const QString name = raw.trimmed();
        // Blank names stay in the list as well. Their task throws, and that error is rethrown once
        // the other tasks have ended.
        names.append(name);
        const double ttl = light ? LIGHT_STATE_TTL_S : FULL_STATE_TTL_S;
        // A name is read once even if it is listed twice, and not at all while its cached state is
        // still young enough to answer.
        if (!name.isEmpty() && !to_read.contains(name) && (force || !_get_cached_state(name, ttl)))
            to_read.append(name);
    }
    QCoro::Task<HealthSnapshot> reading = _read_health_snapshot(to_read, type, ctx);
    HealthSnapshot read = co_await std::move(reading);
    if (!self)
        throw CancelledError();
    // Shared and const: the tasks overlap, and each holds a pointer that keeps the data alive
    // until the last one ends.
    const auto snapshot = std::make_shared<const HealthSnapshot>(std::move(read));
    // Started together; the inspect semaphore lets INSPECT_PERMITS of them work at a time.
    std::vector<QCoro::Task<HealthResult>> running;
    running.reserve(size_t(names.size()));
    for (const QString &name : names)
        running.push_back(_inspect_with(name, type, force, light, snapshot, ctx));
    QList<HealthResult> results;
    std::exception_ptr failure;
    // Each task is awaited even after one has failed, so no inspection is left running behind the
    // caller's back. The first failure in list order is the one reported.
    for (QCoro::Task<HealthResult> &task : running) {
        try {
            HealthResult one = co_await std::move(task);
            results.append(one);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return results;
}

QCoro::Task<HealthResult> SessionManager::_inspect_with(QString session_name, QString account_type, bool force,
                                                        bool light, std::shared_ptr<const HealthSnapshot> snapshot,
                                                        OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name;
    const QString type = account_type;
    if (name.isEmpty())
        throw AppError(QStringLiteral("账号名为空"));
    if (!force) {
        const std::optional<QVariantMap> cached = _get_cached_state(name, light ? LIGHT_STATE_TTL_S : FULL_STATE_TTL_S);
        if (cached)
            co_return HealthResult::from_map(*cached);
    }
    std::shared_ptr<const HealthSnapshot> known = snapshot;
    if (!known || !known->names.contains(name)) {
        QStringList one;
        one.append(name);
        QCoro::Task<HealthSnapshot> reading = _read_health_snapshot(one, type, ctx);
        HealthSnapshot read = co_await std::move(reading);
        if (!self)
            throw CancelledError();
        known = std::make_shared<const HealthSnapshot>(std::move(read));
    }

    HealthResult result;
    result.session_name = name;
    result.account_type = type;
    const AccountRecord record = known->records.value(name);
    result.phone = record.phone;
    result.username = record.username;
    result.display_name = display_name_of(record.first_name, record.last_name, record.username, name);
    result.avatar_path = known->with_avatar.contains(name) ? avatar_cache_path(name) : QString();

    // The listener keeps this session connected on its own thread: a second connection on the same
    // file would fight it, and its being held is proof enough that it works.
    if (type == LISTENER && is_listener_session_active(name)) {
        result.status = NORMAL;
        result.status_text = QStringLiteral("监听中");
        HealthResult settled = co_await _settle_health(name, result, ctx);
        co_return settled;
    }

    AsyncGuard permit = co_await _inspect_semaphore->acquire(ctx.token);
    if (!self)
        throw CancelledError();
    const std::shared_ptr<PriorityAsyncLock> lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    const OpContext step = ctx.with_flood_sleep_threshold(0);
    const bool operator_asked = force && !light;
    HealthResult inspected = result;
    std::exception_ptr failure;
    try {
        inspected = co_await _inspect_locked(name, type, force, light, result, step);
    } catch (...) {
        failure = std::current_exception();
    }
    guard.release();
    permit.release();
    if (!self)
        throw CancelledError();
    if (is_cancelled_failure(failure))
        std::rethrow_exception(failure);
    if (failure) {
        inspected = result;
        const int wait = flood_wait_seconds(failure);
        if (wait >= 0) {
            inspected.status = ABNORMAL;
            inspected.status_text = QStringLiteral("等待%1s").arg(wait);
        } else if (is_connection_outage(failure)) {
            // The network or the proxy failed, not the account: nothing is learnt about it, and
            // the caller keeps what it knew ("unknown" is never stored as a mark).
            inspected.status = QStringLiteral("unknown");
            inspected.status_text = simplify_error_text(failure);
            clear_cached_state(name);
            AppLogger::instance().log(QStringLiteral("WARNING"), QStringLiteral("account"), QStringLiteral("账号检测失败"),
                                      name + QStringLiteral(": ") + inspected.status_text, !operator_asked);
            co_return inspected;
        } else {
            const AccountErrorStatus classified = classify_account_error(failure);
            inspected.status = classified.status;
            inspected.status_text = classified.status_text;
            if (classified.status == QLatin1String("busy")) {
                // A locked file describes a moment, not the account.
                clear_cached_state(name);
                co_return inspected;
            }
            // Only the operator's "刷新所有账号" (a forced full inspection) tells its failures in
            // the status hint; the heartbeat's stay in the log.
            AppLogger::instance().log(QStringLiteral("WARNING"), QStringLiteral("account"), QStringLiteral("账号检测失败"),
                                      name + QStringLiteral(": ") + classified.status_text, !operator_asked);
            if (classified.restriction) {
                co_await _remember_account_limited(name, failure, ctx);
                if (!self)
                    throw CancelledError();
            }
        }
    }
    HealthResult settled = co_await _settle_health(name, inspected, ctx);
    co_return settled;
}

QCoro::Task<HealthResult> SessionManager::_inspect_locked(QString session_name, QString account_type, bool force,
                                                          bool light, HealthResult result, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name;
    const QString type = account_type;
    if (type == WORKBENCH) {
        const ClientPtr pooled = _connected_runtime_client(name);
        if (pooled) {
            HealthResult inspected = co_await _inspect_on_client(pooled, false, force, light, result, ctx);
            co_return inspected;
        }
    }
    const std::shared_ptr<AsyncMutex> session_lock = _session_lock(type, name);
    AsyncGuard session_guard = co_await session_lock->lock(ctx.token);
    if (!self)
        throw CancelledError();
    if (type == WORKBENCH) {
        const ClientPtr pooled = _connected_runtime_client(name);
        if (pooled) {
            session_guard.release();
            HealthResult inspected = co_await _inspect_on_client(pooled, false, force, light, result, ctx);
            co_return inspected;
        }
    }
    // Opening a missing file would create an empty session in the account folder; without its file
    // the account is not signed in anyway.
    const QString session_file = session_path_for(name, type) + QStringLiteral(".session");
    const bool present = co_await file_exists(session_file, ctx.token);
    if (!self)
        throw CancelledError();
    if (!present) {
        result.status = INVALID;
        result.status_text = SIGNED_OUT_TEXT;
        co_return result;
    }
    const double connect_limit = _limits.connect;
    const double close_limit = _limits.close_disconnect;
    QCoro::Task<ClientPtr> building = build_client_async(name, type, false, ctx.token);
    const ClientPtr client = co_await std::move(building);
    if (!self)
        throw CancelledError();
    HealthResult inspected = result;
    std::exception_ptr failure;
    try {
        OpContext connect_step = ctx.child();
        QCoro::Task<void> connecting = client->connect(connect_step);
        co_await with_timeout(std::move(connecting), connect_limit, connect_step);
        inspected = co_await _inspect_on_client(client, true, force, light, result, ctx);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await release_client(client, close_limit);
    if (failure)
        std::rethrow_exception(failure);
    if (!self)
        throw CancelledError();
    co_return inspected;
}

// With own set, the client was built for this check; otherwise it belongs to the pool. The
// difference decides whether an extra request is sent, whether the avatar is fetched and whether
// the profile is stored. Being signed out is returned as a result, while other failures are thrown
// for _inspect_with to classify.
QCoro::Task<HealthResult> SessionManager::_inspect_on_client(ClientPtr client, bool own, bool force, bool light,
                                                             HealthResult result, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = result.session_name;
    QCoro::Task<bool> checking = client->is_user_authorized(ctx);
    const bool authorized = co_await std::move(checking);
    if (!authorized) {
        result.status = INVALID;
        result.status_text = SIGNED_OUT_TEXT;
        co_return result;
    }
    // A fresh client asked updates.getState to answer the question above; a pooled one answers it
    // from memory, so a restricted or signed-out account shows only on a real request.
    if (!own) {
        const TlObject probe("updates.getState");
        QCoro::Task<TlValue> probing = client->invoke(probe, ctx);
        // The reply is thrown away. What counts is whether the request fails, because the
        // exception carries the account's real state.
        co_await std::move(probing);
    }
    // A light check skips the profile when the record already has it. With a stored phone and the
    // name "Ann" for session "acc1" nothing is fetched; a blank phone, or a display name still
    // equal to "acc1", brings the request back.
    const bool fetch_me = !light || result.phone.isEmpty() || result.display_name == name;
    std::optional<TlObject> me;
    if (fetch_me) {
        QCoro::Task<std::optional<TlObject>> asking = client->get_me(ctx);
        me = co_await std::move(asking);
        if (!me || me->is_null()) {
            result.status = INVALID;
            result.status_text = SIGNED_OUT_TEXT;
            co_return result;
        }
        const QString phone = text_field(*me, "phone");
        // An absent phone keeps the stored one. The username below is replaced even by an empty
        // value, so one the user gave up disappears.
        if (!phone.isEmpty())
            result.phone = phone;
        result.username = text_field(*me, "username");
        result.display_name =
            display_name_of(text_field(*me, "first_name"), text_field(*me, "last_name"), result.username, name);
    }
    if (!self)
        throw CancelledError();
    // Holds if the steps below succeed; an exception from the unread scan discards it and is
    // classified instead.
    result.status = NORMAL;
    result.status_text = QStringLiteral("✅ 正常");

    if (own && !light) {
        const QString avatar = avatar_cache_path(name);
        const bool had_avatar = co_await file_exists(avatar, ctx.token);
        // An avatar already on disk is kept unless the check is forced.
        if (force || !had_avatar)
            co_await _download_own_avatar(client, name, ctx);
        // Looked up again because the download may have brought no picture. The path is handed out
        // only if there is a file behind it.
        const bool has_avatar = co_await file_exists(avatar, ctx.token);
        result.avatar_path = has_avatar ? avatar : QString();
    }
    if (!self)
        throw CancelledError();

    const DialogPrefSets prefs = co_await _read_dialog_pref_sets(name, ctx);
    if (!self)
        throw CancelledError();
    // Muted and hidden chats are passed to the scan as one set to leave out of the private unread
    // count.
    QSet<qint64> ignored = prefs.muted;
    ignored.unite(prefs.hidden);
    QCoro::Task<PrivateUnreadScan> scanning =
        _collect_private_unread(client, light ? LIGHT_UNREAD_LIMIT : FULL_UNREAD_LIMIT, ignored, ctx);
    const PrivateUnreadScan scan = co_await std::move(scanning);
    result.unread_private = scan.total;
    result.unread_private_peers = scan.peer_ids;
    result.unread_private_peer_times = scan.last_message_at;

    // Stored only when the profile was really fetched. A light check that skipped it has nothing
    // new to write.
    if (own && me) {
        const TlObject user = *me;
        const QString type = result.account_type;
        std::exception_ptr failure;
        try {
            QCoro::Task<void> storing = run_blocking(
                [storage = &_storage, name, type, user] {
                    // Starts from the stored record and overwrites single fields, so what is not
                    // set here survives the upsert. A new account starts from a blank record.
                    AccountRecord record = storage->get_session_account(name).value_or(AccountRecord());
                    record.session_name = name;
                    record.account_type = type;
                    const QString phone = text_field(user, "phone");
                    if (!phone.isEmpty())
                        record.phone = phone;
                    const qint64 id = user.has("id") ? user.get_long("id") : 0;
                    // A missing id reads as 0 and leaves the stored user_id alone.
                    if (id > 0)
                        record.user_id = QString::number(id);
                    record.username = text_field(user, "username");
                    record.first_name = text_field(user, "first_name");
                    record.last_name = text_field(user, "last_name");
                    record.is_active = true;
                    storage->upsert_session_account(record);  // the record's proxy stays
                },
                ctx.token);
            co_await std::move(storing);
        } catch (...) {
            failure = std::current_exception();
        }
        // A failed save does not spoil the inspection: the health result is still returned, and
        // just a cancellation goes further.
        if (is_cancelled_failure(failure))
            std::rethrow_exception(failure);
    }
    co_return result;
}

QCoro::Task<HealthResult> SessionManager::_settle_health(QString session_name, HealthResult result,
                                                         OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name;
    // Read now, not when the inspection began: a SpamBot verdict stored while it waited for its
    // permit and the account's lock must not be undone by a "normal" it saw before.
    const HealthResult overlaid = co_await _overlay_runtime_flag(name, result, ctx);
    if (!self)
        throw CancelledError();
    _set_cached_state(name, overlaid.to_map());
    co_return overlaid;
}

// ---- SpamBot ----------------------------------------------------------------------------------

QCoro::Task<SpambotVerdict> SessionManager::check_account_bidirectional(QString session_name, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    if (name.isEmpty())
        throw AppError(QStringLiteral("账号名为空"));
    // Held across all attempts and the pauses between them, so other work that takes this
    // account's API lock waits until the conversation is over.
    const std::shared_ptr<PriorityAsyncLock> lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    // The session file gets a single user: the pool's client goes first.
    co_await detach_workbench_session(name);
    if (!self)
        throw CancelledError();
    // Taken after the detach and kept until the end, so other code that takes this lock cannot
    // open the file between two attempts.
    const std::shared_ptr<AsyncMutex> session_lock = _session_lock(WORKBENCH, name);
    AsyncGuard session_guard = co_await session_lock->lock(ctx.token);
    if (!self)
        throw CancelledError();
    const OpContext step = ctx.with_flood_sleep_threshold(0);
    const SpambotWaits waits = _spambot_waits;
    SpambotVerdict verdict;
    std::exception_ptr fatal;
    bool done = false;
    // Ends on a verdict, on a failure not worth repeating, or when the attempts are used up. If
    // the limit were 3, there would be at most two pauses.
    for (int attempt = 1; attempt <= SPAMBOT_ATTEMPTS && !done && !fatal; ++attempt) {
        std::exception_ptr failure;
        try {
            verdict = co_await _spambot_attempt(name, step);
            done = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            throw CancelledError();
        if (failure) {
            // Only a locked database is worth another try, as the lock may be gone a moment later.
            // Cancellation, a flood wait or a refused request ends the loop, and so does a locked
            // database on the last attempt.
            const bool retry = attempt < SPAMBOT_ATTEMPTS && !is_cancelled_failure(failure) && _is_database_locked_error(failure);
            if (retry)
                co_await sleep_for(std::chrono::milliseconds(waits.locked_retry), ctx);
            else
                fatal = failure;
        }
    }
    if (fatal)
        std::rethrow_exception(fatal);
    if (!self)
        throw CancelledError();
    // The next inspection has to look again and not repeat what was cached before the check. The
    // verdict itself goes to the caller and is not stored here.
    clear_cached_state(name);
    co_return verdict;
}

QCoro::Task<SpambotVerdict> SessionManager::_spambot_attempt(QString session_name, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name;
    const SpambotWaits waits = _spambot_waits;
    const double connect_limit = _limits.connect;
    const double close_limit = _limits.close_disconnect;
    SpambotVerdict verdict;
    verdict.status = INVALID;
    verdict.status_text = SIGNED_OUT_TEXT;
    const QString session_file = session_path_for(name, WORKBENCH) + QStringLiteral(".session");
    const bool present = co_await file_exists(session_file, ctx.token);
    if (!self)
        throw CancelledError();
    if (!present)
        co_return verdict;
    QCoro::Task<ClientPtr> building = build_client_async(name, WORKBENCH, false, ctx.token);
    const ClientPtr client = co_await std::move(building);
    if (!self)
        throw CancelledError();
    std::exception_ptr failure;
    try {
        OpContext connect_step = ctx.child();
        QCoro::Task<void> connecting = client->connect(connect_step);
        co_await with_timeout(std::move(connecting), connect_limit, connect_step);
        QCoro::Task<bool> checking = client->is_user_authorized(ctx);
        const bool authorized = co_await std::move(checking);
        if (authorized)
            verdict = co_await ask_spambot(client, waits.answer, ctx);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await release_client(client, close_limit);
    co_await sleep_for(std::chrono::milliseconds(waits.settle));
    if (failure)
        std::rethrow_exception(failure);
    co_return verdict;
}

// ---- Profile refresh --------------------------------------------------------------------------

QCoro::Task<std::optional<AccountRecord>> SessionManager::refresh_account_profile(QString session_name,
                                                                                  QString account_type,
                                                                                  OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    const QString type = normalize_account_type(account_type);
    if (name.isEmpty())
        throw AppError(QStringLiteral("账号名为空"));
    // The listener's own connection holds the session file, so no second client is opened. The
    // caller gets the stored record as it stands, without a request to the server.
    if (type == LISTENER && is_listener_session_active(name)) {
        clear_cached_state(name);
        QCoro::Task<std::optional<AccountRecord>> reading = run_blocking(
            [storage = &_storage, name] { return storage->get_session_account(name); }, ctx.token);
        const std::optional<AccountRecord> record = co_await std::move(reading);
        co_return record;
    }
    const std::shared_ptr<PriorityAsyncLock> lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    // The API lock is held for the whole refresh, so it does not overlap an inspection or a
    // SpamBot check of the same account.
    std::optional<AccountRecord> stored = co_await _refresh_profile_locked(name, type, ctx);
    co_return stored;
}

QCoro::Task<std::optional<AccountRecord>> SessionManager::_refresh_profile_locked(QString session_name,
                                                                                  QString account_type,
                                                                                  OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name;
    const QString type = account_type;
    std::optional<AccountRecord> stored;
    if (type == WORKBENCH) {
        const ClientPtr pooled = _connected_runtime_client(name);
        if (pooled) {
            stored = co_await _persist_profile_from_client(pooled, name, type, true, ctx);
            if (!self)
                throw CancelledError();
            if (stored)
                clear_cached_state(name);
            co_return stored;
        }
    }
    const std::shared_ptr<AsyncMutex> session_lock = _session_lock(type, name);
    AsyncGuard session_guard = co_await session_lock->lock(ctx.token);
    if (!self)
        throw CancelledError();
    if (type == WORKBENCH) {
        const ClientPtr pooled = _connected_runtime_client(name);
        if (pooled) {
            stored = co_await _persist_profile_from_client(pooled, name, type, true, ctx);
            if (!self)
                throw CancelledError();
            if (stored)
                clear_cached_state(name);
            co_return stored;
        }
    }
    const QString session_file = session_path_for(name, type) + QStringLiteral(".session");
    const bool present = co_await file_exists(session_file, ctx.token);
    if (!self)
        throw CancelledError();
    if (!present)
        co_return std::nullopt;
    const double connect_limit = _limits.connect;
    const double close_limit = _limits.close_disconnect;
    QCoro::Task<ClientPtr> building = build_client_async(name, type, false, ctx.token);
    const ClientPtr client = co_await std::move(building);
    if (!self)
        throw CancelledError();
    std::exception_ptr failure;
    try {
        OpContext connect_step = ctx.child();
        QCoro::Task<void> connecting = client->connect(connect_step);
        co_await with_timeout(std::move(connecting), connect_limit, connect_step);
        QCoro::Task<bool> checking = client->is_user_authorized(ctx);
        const bool authorized = co_await std::move(checking);
        if (authorized && self)
            stored = co_await _persist_profile_from_client(client, name, type, true, ctx);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await release_client(client, close_limit);
    if (failure)
        std::rethrow_exception(failure);
    if (!self)
        throw CancelledError();
    if (stored)
        clear_cached_state(name);
    co_return stored;
}
