// The dialog list of an account, the typed search, read state, and the unread scan of private chats.
#include "accounts/peer_reference.h"
#include "accounts/session_manager.h"
#include "accounts/cancelled_error.h"

#include "core/async/run_blocking.h"
#include "core/async/timing.h"
#include "core/logger.h"
#include "core/telegram_links.h"
#include "storage/storage.h"
#include "telegram/client/media_info.h"
#include "telegram/client/tl_peers.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimeZone>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

constexpr double LISTING_LIMIT_S = 35.0;
constexpr int READ_BATCH = 12;

QString ms_text(double ms) {
    return QString::number(ms, 'f', 1);
}

double elapsed_ms(const QElapsedTimer &timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

QString text_field(const TlObject &object, QByteArrayView field) {
    return object.has(field) ? object.get_string(field) : QString();
}

// The identity keys every producer of dialog rows shares.
void fill_identity(DialogRow &row, const TlObject &entity) {
    const PeerKindId kind_id = _peer_kind_and_id(entity);
    row.peer_key = kind_id.kind.isEmpty() ? QString() : QStringLiteral("%1:%2").arg(kind_id.kind).arg(kind_id.id);
    row.peer_id = kind_id.id;
    row.entity = entity;
    row.is_private = entity.is("user");
    row.is_bot = row.is_private && entity.get_bool("bot");
    QString username = text_field(entity, "username").trimmed();
    while (username.startsWith(QLatin1Char('@')))
        username.remove(0, 1);
    row.username = username;
    row.public_link = !row.is_private && !username.isEmpty() ? public_link_prefix() + username : QString();
    row.display_identity =
        row.is_private ? (username.isEmpty() ? QString() : QStringLiteral("@") + username) : row.public_link;
}

// The last message as one line of at most 60 characters (never cutting a character in two).
QString preview_of(const TlObject &message) {
    if (message.is_null())
        return {};
    QString text = text_field(message, "message");
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    const QList<uint> points = text.toUcs4();
    if (points.size() > 60)
        text = QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), 60);
    if (text.isEmpty() && tg::media_info(message).has_media)
        return QStringLiteral("[媒体消息]");
    return text;
}

bool is_digits(const QString &text) {
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (!c.isDigit())
            return false;
    }
    return true;
}

// A found peer as the typed search and joining present it.
QString lookup_title(const TlObject &entity, qint64 id) {
    QString title = text_field(entity, "title");
    if (title.isEmpty())
        title = (text_field(entity, "first_name") + QLatin1Char(' ') + text_field(entity, "last_name")).trimmed();
    if (title.isEmpty())
        title = text_field(entity, "username").trimmed();
    if (title.isEmpty())
        title = QString::number(id);
    return title;
}

}  // namespace

QSet<qint64> SessionManager::_dialog_pref_peer_ids(const QList<DialogPref> &prefs, bool muted, bool hidden) {
    QSet<qint64> ids;
    for (const DialogPref &pref : prefs) {
        if (pref.peer_id > 0 && ((muted && pref.muted) || (hidden && pref.hidden)))
            ids.insert(pref.peer_id);
    }
    return ids;
}

QCoro::Task<SessionManager::DialogPrefSets> SessionManager::_read_dialog_pref_sets(QString session_name,
                                                                                   OpContext ctx) {
    QCoro::Task<QList<DialogPref>> reading = run_blocking(
        [storage = &_storage, session_name] { return storage->get_dialog_prefs(session_name); }, ctx.token);
    const QList<DialogPref> prefs = co_await std::move(reading);
    DialogPrefSets sets;
    sets.hidden = _dialog_pref_peer_ids(prefs, false, true);
    sets.muted = _dialog_pref_peer_ids(prefs, true, false);
    co_return sets;
}

QCoro::Task<SessionManager::DialogCollection> SessionManager::_collect_dialog_rows(ClientPtr client,
                                                                                  QString session_name, int limit,
                                                                                  ShouldCancel should_cancel,
                                                                                  OpContext ctx) {
    QPointer<SessionManager> self(this);
    const DialogPrefSets prefs = co_await _read_dialog_pref_sets(session_name, ctx);
    if (!self)
        throw CancelledError();
    DialogCollection out;
    QElapsedTimer iterate_timer;
    QElapsedTimer build_timer;
    tg::DialogIterator dialogs = client->iter_dialogs(std::max(0, limit));
    bool more = true;
    while (more) {
        if (should_cancel && should_cancel()) {
            out.cancelled = true;
            break;
        }
        iterate_timer.start();
        std::optional<tg::Dialog> dialog = co_await dialogs.next(ctx);
        out.iterate_ms += elapsed_ms(iterate_timer);
        if (!self)
            throw CancelledError();
        if (!dialog) {
            more = false;
            continue;
        }
        build_timer.start();
        DialogRow row;
        fill_identity(row, dialog->entity.is_null() ? dialog->peer : dialog->entity);
        if (prefs.hidden.contains(row.peer_id)) {
            out.build_ms += elapsed_ms(build_timer);
            continue;
        }
        row.title = dialog->name.trimmed();
        if (row.title.isEmpty())
            row.title = text_field(dialog->entity, "title").trimmed();
        if (row.title.isEmpty())
            row.title = row.username;
        if (row.title.isEmpty())
            row.title = QStringLiteral("未命名会话");
        row.unread = prefs.muted.contains(row.peer_id) ? 0 : dialog->unread_count;
        row.preview = preview_of(dialog->message);
        if (!dialog->message.is_null() && dialog->message.get_int("date") > 0)
            row.date = QDateTime::fromSecsSinceEpoch(dialog->message.get_int("date"), QTimeZone::utc());
        // Which cached avatars exist is checked for all rows at once, off this thread, below.
        row.avatar_path = row.peer_id > 0 ? _peer_avatar_cache_path(session_name, row.peer_id) : QString();
        const std::shared_ptr<RuntimeEntry> entry = runtime_entry(session_name);
        if (entry && !row.peer_key.isEmpty())
            entry->entity_cache.insert(row.peer_key,
                                       dialog->input_peer.is_null() ? dialog->peer : dialog->input_peer);
        out.rows.append(row);
        out.build_ms += elapsed_ms(build_timer);
        if (should_cancel && should_cancel()) {
            out.cancelled = true;
            more = false;
        }
    }
    QStringList candidates;
    for (const DialogRow &row : out.rows)
        candidates.append(row.avatar_path);
    QCoro::Task<QStringList> checking = run_blocking(
        [candidates] {
            QStringList present;
            for (const QString &path : candidates)
                present.append(!path.isEmpty() && QFileInfo::exists(path) ? path : QString());
            return present;
        },
        ctx.token);
    const QStringList present = co_await std::move(checking);
    for (qsizetype i = 0; i < out.rows.size() && i < present.size(); ++i)
        out.rows[i].avatar_path = present.at(i);
    co_return out;
}

QCoro::Task<QList<DialogRow>> SessionManager::get_dialogs(QString session_name, int limit, ShouldCancel should_cancel,
                                                          OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    QElapsedTimer total;
    total.start();
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    QElapsedTimer ensure_timer;
    ensure_timer.start();
    ClientPtr client = co_await ensure_workbench_client(name, ctx);
    double ensure_ms = elapsed_ms(ensure_timer);
    const QString head = QStringLiteral("session=%1 limit=%2").arg(name).arg(limit);
    const QString timeout_text = QStringLiteral("读取会话列表超时：%1").arg(name);

    DialogCollection collected;
    bool retried = false;
    bool done = false;
    for (int attempt = 1; !done; ++attempt) {
        QElapsedTimer step_timer;
        step_timer.start();
        std::exception_ptr failure;
        bool timed_out = false;
        try {
            OpContext step = ctx.child();
            QCoro::Task<DialogCollection> collecting =
                _collect_dialog_rows(client, name, limit, should_cancel, step);
            collected = co_await with_timeout(std::move(collecting), LISTING_LIMIT_S, step, timeout_text);
            done = true;
        } catch (const TimeoutError &error) {
            // Only the listing's own limit is the listing's time-out; a single request that got no
            // answer in the client's time (a stalled page) is that failure, told as such.
            if (error.text() == timeout_text)
                timed_out = true;
            else
                failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            throw CancelledError();
        if (timed_out) {
            LOGGER.warning(QStringLiteral("session"), QStringLiteral("get_dialogs超时"),
                           head + QStringLiteral(" cost=%1ms").arg(ms_text(elapsed_ms(step_timer))));
            throw TimeoutError(timeout_text);
        }
        if (done)
            continue;
        if (attempt > 1 || !_is_database_locked_error(failure))
            std::rethrow_exception(failure);
        // A session file locked by another connection: a fresh connection usually gets through.
        LOGGER.warning(QStringLiteral("session"), QStringLiteral("get_dialogs数据库暂忙，重建连接后重试"), head);
        co_await detach_workbench_session(name);
        co_await sleep_for(std::chrono::milliseconds(250), ctx);
        if (!self)
            throw CancelledError();
        QElapsedTimer again;
        again.start();
        client = co_await ensure_workbench_client(name, ctx);
        ensure_ms += elapsed_ms(again);
        retried = true;
    }

    QList<DialogRow> rows = collected.rows;
    if (!collected.cancelled) {
        // Newest first; undated rows last; equal times keep the order Telegram gave.
        std::stable_sort(rows.begin(), rows.end(), [](const DialogRow &a, const DialogRow &b) {
            const qint64 ta = a.date ? a.date->toSecsSinceEpoch() : 0;
            const qint64 tb = b.date ? b.date->toSecsSinceEpoch() : 0;
            return ta > tb;
        });
    }
    const QString retry = retried ? QStringLiteral(" retry=1") : QString();
    const QString counts = head + QStringLiteral(" rows=%1").arg(rows.size());
    LOGGER.info(QStringLiteral("session"), QStringLiteral("get_dialogs_detail"),
                counts + QStringLiteral(" ensure=%1ms iterate=%2ms build_rows=%3ms total=%4ms")
                             .arg(ms_text(ensure_ms), ms_text(collected.iterate_ms), ms_text(collected.build_ms),
                                  ms_text(elapsed_ms(total))) +
                    retry);
    LOGGER.info(QStringLiteral("session"), QStringLiteral("get_dialogs"),
                counts + QStringLiteral(" cost=%1ms").arg(ms_text(elapsed_ms(total))) + retry);
    co_return rows;
}

QCoro::Task<QList<DialogRow>> SessionManager::search_dialog_entities(QString session_name, QString query, int limit,
                                                                     OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    ClientPtr client = co_await ensure_workbench_client(name, ctx);
    const DialogPrefSets prefs = co_await _read_dialog_pref_sets(name, ctx);
    const QString token = dialog_search_token(query);
    QList<DialogRow> rows;
    if (token.isEmpty() || !self)
        co_return rows;

    TlObject entity;
    std::exception_ptr failure;
    try {
        // Digits are an id (an oversized one is no id); anything else a username.
        const std::optional<qint64> id = parse_id_text(token);
        const bool digits = is_digits(token);
        if (digits && !id)
            throw AppError(QStringLiteral("无法定位会话对象：%1").arg(token));
        const tg::PeerRef ref = digits ? tg::PeerRef(*id) : tg::PeerRef(token);
        QCoro::Task<TlObject> looking = client->get_entity(ref, ctx);
        entity = co_await std::move(looking);
    } catch (...) {
        failure = std::current_exception();
    }
    if (is_cancelled_failure(failure))
        std::rethrow_exception(failure);
    if (entity.is_null() || !self)
        co_return rows;
    DialogRow row;
    fill_identity(row, entity);
    if (row.peer_id <= 0 || prefs.hidden.contains(row.peer_id))
        co_return rows;
    row.title = lookup_title(entity, row.peer_id);
    row.avatar_path = co_await _ensure_peer_avatar(client, name, entity, ctx);
    row.unread = 0;
    row.preview = row.username.isEmpty() ? QString() : QStringLiteral("@") + row.username;
    const std::shared_ptr<RuntimeEntry> entry = runtime_entry(name);
    if (entry)
        entry->entity_cache.insert(row.peer_key, entity);
    rows.append(row);
    co_return rows.mid(0, std::max(1, limit));
}

QCoro::Task<void> SessionManager::mark_dialog_read(QString session_name, tg::PeerRef peer, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    QElapsedTimer timer;
    timer.start();
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    ClientPtr client = co_await ensure_workbench_client(name, ctx);
    const TlObject input = co_await _resolve_peer(client, peer, ctx);
    const tg::PeerRef input_ref(input);
    QCoro::Task<void> acknowledging = client->send_read_acknowledge(input_ref, 0, ctx);
    co_await std::move(acknowledging);
    if (!self)
        throw CancelledError();
    clear_cached_state(name);
    const QString reference = peer_reference_text(peer);
    LOGGER.info(QStringLiteral("workbench"), QStringLiteral("会话已标记已读"), name + QStringLiteral(" -> ") + reference);
    LOGGER.info(QStringLiteral("session"), QStringLiteral("mark_dialog_read"),
                QStringLiteral("session=%1 peer=%2 cost=%3ms").arg(name, reference, ms_text(elapsed_ms(timer))));
}

namespace {

QCoro::Task<bool> acknowledge_quietly(ClientPtr client, TlObject peer, OpContext ctx) {
    std::exception_ptr failure;
    try {
        const tg::PeerRef ref(peer);
        QCoro::Task<void> acknowledging = client->send_read_acknowledge(ref, 0, ctx);
        co_await std::move(acknowledging);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure == nullptr;
}

}  // namespace

QCoro::Task<MarkAllReadResult> SessionManager::mark_all_dialogs_read(QString session_name, ReadProgress progress,
                                                                     std::optional<int> limit, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    co_await detach_workbench_session(name);
    if (!self)
        throw CancelledError();
    // The lambda only forwards to a named coroutine: captured state lives in its parameters.
    std::function<QCoro::Task<MarkAllReadResult>(ClientPtr)> work =
        [this, name, progress, limit, ctx](ClientPtr client) {
            return _mark_all_read_with(std::move(client), name, progress, limit, ctx);
        };
    const MarkAllReadResult result =
        co_await temporary_authorized_client<MarkAllReadResult>(name, QStringLiteral("workbench"), work, ctx);
    if (!self)
        throw CancelledError();
    clear_cached_state(name);
    LOGGER.info(QStringLiteral("workbench"), QStringLiteral("账号私信会话已标记已读"),
                QStringLiteral("%1 scanned=%2 cleared=%3 failed=%4")
                    .arg(name)
                    .arg(result.scanned)
                    .arg(result.cleared)
                    .arg(result.failed));
    co_return result;
}

QCoro::Task<MarkAllReadResult> SessionManager::_mark_all_read_with(ClientPtr client, QString session_name,
                                                                   ReadProgress progress, std::optional<int> limit,
                                                                   OpContext ctx) {
    Q_UNUSED(session_name);
    QCoro::Task<QList<tg::Dialog>> listing = client->get_dialogs(limit, ctx);
    const QList<tg::Dialog> dialogs = co_await std::move(listing);
    MarkAllReadResult result;
    QList<TlObject> pending;
    const int total = int(dialogs.size());
    for (int i = 0; i < total; ++i) {
        const tg::Dialog &dialog = dialogs[i];
        ++result.scanned;
        if (dialog.unread_count > 0 && !dialog.is_self)
            pending.append(dialog.input_peer.is_null() ? dialog.peer : dialog.input_peer);
        if (progress) {
            try {
                progress(i + 1, total, dialog.name);
            } catch (...) {
                // A progress display that fails must not stop the reading.
            }
        }
    }
    for (int start = 0; start < pending.size(); start += READ_BATCH) {
        std::vector<QCoro::Task<bool>> batch;
        const int end = std::min<int>(int(pending.size()), start + READ_BATCH);
        for (int i = start; i < end; ++i)
            batch.push_back(acknowledge_quietly(client, pending[i], ctx));
        for (QCoro::Task<bool> &task : batch) {
            const bool ok = co_await std::move(task);
            if (ok)
                ++result.cleared;
            else
                ++result.failed;
        }
        if (ctx.is_cancelled())
            throw CancelledError();
    }
    co_return result;
}

QCoro::Task<PrivateUnreadScan> SessionManager::_collect_private_unread(ClientPtr client, int limit,
                                                                       QSet<qint64> ignored_peers, OpContext ctx) {
    const int private_limit = std::max(limit, 4);
    const int scan_limit = std::max(private_limit * 3, 60);
    PrivateUnreadScan scan;
    int counted = 0;
    tg::DialogIterator dialogs = client->iter_dialogs(scan_limit);
    bool more = true;
    while (more) {
        std::optional<tg::Dialog> dialog = co_await dialogs.next(ctx);
        if (!dialog) {
            more = false;
            continue;
        }
        const TlObject &entity = dialog->entity;
        if (!entity.is("user") || entity.get_bool("bot"))
            continue;
        const qint64 peer_id = entity.get_long("id");
        if (peer_id > 0 && ignored_peers.contains(peer_id))
            continue;
        scan.total += dialog->unread_count;
        if (dialog->unread_count > 0 && peer_id > 0) {
            scan.peer_ids.append(peer_id);
            if (!dialog->message.is_null() && dialog->message.get_int("date") > 0)
                scan.last_message_at.insert(peer_id, dialog->message.get_int("date"));
        }
        ++counted;
        if (counted >= private_limit)
            more = false;
    }
    co_return scan;
}

QCoro::Task<int> SessionManager::_peer_read_outbox_max_id(ClientPtr client, tg::PeerRef peer, OpContext ctx) {
    int found = 0;
    std::exception_ptr failure;
    try {
        QCoro::Task<TlObject> asking = client->get_input_entity(peer, ctx);
        const TlObject input = co_await std::move(asking);
        TlObject request("messages.getPeerDialogs");
        request.set("peers", TlVector{TlObject("inputDialogPeer", {{"peer", input}})});
        QCoro::Task<TlValue> invoking = client->invoke(request, ctx);
        const TlValue answer = co_await std::move(invoking);
        for (const TlValue &value : answer.to_object().get_vector("dialogs")) {
            const TlObject dialog = value.to_object();
            const int max_id = dialog.has("read_outbox_max_id") ? dialog.get_int("read_outbox_max_id") : 0;
            if (max_id > 0 && found == 0)
                found = max_id;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (is_cancelled_failure(failure))
        std::rethrow_exception(failure);
    co_return found;
}
