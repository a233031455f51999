// The own profile and its update, peer profiles and presence, and joining groups by link.
#include "accounts/peer_reference.h"
#include "accounts/session_manager.h"
#include "accounts/cancelled_error.h"

#include "core/async/run_blocking.h"
#include "core/logger.h"
#include "core/telegram_links.h"
#include "core/ui_text.h"
#include "storage/storage.h"
#include "telegram/client/tl_peers.h"
#include "telegram/client/media_info.h"
#include "telegram/client/user_status.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

namespace {

const QString WORKBENCH = QStringLiteral("workbench");

// A field that is not set gives an empty string, so callers test for empty instead of asking for
// the field first.
QString text_field(const TlObject &object, QByteArrayView field) {
    return object.has(field) ? object.get_string(field) : QString();
}

// Trimming removes the joining space when one part is missing: "Ann" without a last name stays
// "Ann". With both missing the result is empty, which callers use to pick another title.
QString joined_name(const TlObject &user) {
    return (text_field(user, "first_name") + QLatin1Char(' ') + text_field(user, "last_name")).trimmed();
}

// Gives a null object when the field is missing or its list is empty. Callers test for that and
// fall back to the entity they already have.
TlObject first_of(const TlObject &answer, QByteArrayView field) {
    const TlVector list = answer.has(field) ? answer.get_vector(field) : TlVector();
    return list.isEmpty() ? TlObject() : list.first().to_object();
}

}  // namespace

// Works on the given object alone and asks the server nothing. Several kinds share a text: last
// week counts as recent, and last month reads the same as unknown. Only the offline case fills in
// the detail.
PeerPresence SessionManager::_presence_from_user_entity(const TlObject &user, const QTimeZone &zone) {
    PeerPresence out;
    const tg::UserPresence presence = tg::user_presence(user);
    switch (presence.kind) {
        case tg::UserStatusKind::Online:
            out.status = QStringLiteral("在线");
            break;
        case tg::UserStatusKind::Recently:
        case tg::UserStatusKind::LastWeek:
            out.status = QStringLiteral("最近在线");
            break;
        case tg::UserStatusKind::Offline:
            out.status = QStringLiteral("最后在线");
            // Converted to the given zone before formatting: 23:30 UTC shows as 07:30 of the next
            // day in a zone eight hours ahead.
            out.detail = presence.last_seen.toTimeZone(zone).toString(QStringLiteral("MM-dd HH:mm"));
            break;
        case tg::UserStatusKind::LastMonth:
        case tg::UserStatusKind::Unknown:
            out.status = QStringLiteral("很久不在线");
            break;
    }
    return out;
}

// Asks the server for the account's own user and merges it into the stored record. Without a user
// the record is left as it is.
QCoro::Task<void> SessionManager::_store_own_profile(ClientPtr client, QString session_name, OpContext ctx) {
    QCoro::Task<std::optional<TlObject>> asking = client->get_me(ctx);
    const std::optional<TlObject> me = co_await std::move(asking);
    if (!me || me->is_null())
        co_return;
    const TlObject user = *me;
    // The storage work runs on a worker, so the lambda takes copies of the name and the user, and
    // a plain pointer to the storage.
    QCoro::Task<void> storing = run_blocking(
        [storage = &_storage, session_name, user] {
            // The stored record is the starting point, so fields not set below survive the upsert.
            // An unknown account starts from an empty record.
            AccountRecord record = storage->get_session_account(session_name).value_or(AccountRecord());
            record.session_name = session_name;
            record.account_type = QStringLiteral("workbench");
            const qint64 id = user.has("id") ? user.get_long("id") : 0;
            // Id and phone are replaced only when the answer has them. Username and names further
            // down are always replaced, so one that was removed on the server disappears here too.
            if (id > 0)
                record.user_id = QString::number(id);
            if (!text_field(user, "phone").isEmpty())
                record.phone = text_field(user, "phone");
            record.username = text_field(user, "username");
            record.first_name = text_field(user, "first_name");
            record.last_name = text_field(user, "last_name");
            record.is_active = true;
            storage->upsert_session_account(record);
        },
        ctx.token);
    co_await std::move(storing);
}

// Holds the API lock from before the connect until the profile is filled, so calls for the same
// account that use this lock run one after another.
QCoro::Task<SelfProfile> SessionManager::get_self_profile(QString session_name, bool download_avatar, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    // May connect first, and makes this account the current workbench session.
    ClientPtr client = co_await ensure_workbench_client(name, ctx);
    QCoro::Task<std::optional<TlObject>> asking = client->get_me(ctx);
    const std::optional<TlObject> me = co_await std::move(asking);
    if (!me || me->is_null())
        throw AppError(QStringLiteral("账号 %1 未授权").arg(name));
    // The bio is not part of the plain user object; it comes from the full answer.
    QCoro::Task<TlObject> full_asking = client->get_full_user(tg::PeerRef(QStringLiteral("me")), ctx);
    const TlObject full = co_await std::move(full_asking);
    if (!self)
        throw CancelledError();
    const QString avatar = avatar_cache_path(name);
    // An existing file is reused unless the caller asks for a new download. After this the profile
    // is built from local values only, so the manager need not be checked again.
    if (download_avatar || !QFileInfo::exists(avatar))
        co_await _download_own_avatar(client, name, ctx);

    SelfProfile profile;
    profile.id = me->get_long("id");
    profile.first_name = text_field(*me, "first_name");
    profile.last_name = text_field(*me, "last_name");
    profile.username = text_field(*me, "username");
    profile.about = text_field(full.get_object("full_user"), "about");
    // The title falls back step by step: full name, then username, then session name. An account
    // with no names and the username "ann" is titled "ann".
    profile.title = joined_name(*me);
    if (profile.title.isEmpty())
        profile.title = profile.username;
    if (profile.title.isEmpty())
        profile.title = name;
    // Tested again after the download, so the path is set only if a file is really there.
    profile.avatar_path = QFileInfo::exists(avatar) ? avatar : QString();
    co_return profile;
}

QCoro::Task<ProfileUpdateResult> SessionManager::update_profile(QString session_name, QString first_name,
                                                                QString last_name, QString username, QString about,
                                                                QString avatar_path, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    ClientPtr client = co_await ensure_workbench_client(name, ctx);
    ProfileUpdateResult result;

    // An empty name is left out, so Telegram keeps the one it has.
    const QString first = first_name.trimmed();
    const QString last = last_name.trimmed();
    QCoro::Task<TlObject> updating =
        client->update_profile(first.isEmpty() ? std::nullopt : std::optional<QString>(first),
                               last.isEmpty() ? std::nullopt : std::optional<QString>(last),
                               std::optional<QString>(about), ctx);
    co_await std::move(updating);
    result.updated.append(QStringLiteral("资料"));

    QString wanted = username.trimmed();
    while (wanted.startsWith(QLatin1Char('@')))
        wanted.remove(0, 1);
    wanted = wanted.trimmed();
    if (!wanted.isEmpty()) {
        std::exception_ptr failure;
        try {
            QCoro::Task<TlObject> renaming = client->update_username(wanted, ctx);
            co_await std::move(renaming);
        } catch (...) {
            failure = std::current_exception();
        }
        if (is_cancelled_failure(failure))
            std::rethrow_exception(failure);
        if (failure) {
            const QString reason = simplify_error_text(failure, QStringLiteral("用户名修改失败"));
            result.warnings.append(QStringLiteral("用户名未修改：%1").arg(reason));
            LOGGER.warning(QStringLiteral("profile"), QStringLiteral("用户名修改失败，资料已保留"),
                           QStringLiteral("%1: %2").arg(name, reason));
        } else {
            result.updated.append(QStringLiteral("用户名"));
        }
    }

    if (!avatar_path.trimmed().isEmpty()) {
        std::exception_ptr failure;
        try {
            QCoro::Task<TlObject> uploading = client->upload_profile_photo(avatar_path.trimmed(), ctx);
            co_await std::move(uploading);
        } catch (...) {
            failure = std::current_exception();
        }
        if (is_cancelled_failure(failure))
            std::rethrow_exception(failure);
        if (failure) {
            const QString reason = simplify_error_text(failure, QStringLiteral("头像上传失败"));
            result.warnings.append(QStringLiteral("头像未修改：%1").arg(reason));
            LOGGER.warning(QStringLiteral("profile"), QStringLiteral("头像修改失败，资料已保留"),
                           QStringLiteral("%1: %2").arg(name, reason));
        } else {
            result.updated.append(QStringLiteral("头像"));
        }
    }
    if (!self)
        throw CancelledError();

    LOGGER.info(QStringLiteral("profile"), QStringLiteral("资料已更新"), name);
    // Telegram has the change now: a local copy that cannot be refreshed this time does not undo
    // it, so the operator is told it was made and that the copy follows later.
    std::exception_ptr local_failure;
    try {
        const QString avatar = avatar_cache_path(name);
        QFile::remove(avatar);
        co_await _download_own_avatar(client, name, ctx);
        if (!self)
            throw CancelledError();
        co_await _store_own_profile(client, name, ctx);
    } catch (...) {
        local_failure = std::current_exception();
    }
    if (is_cancelled_failure(local_failure) || !self)
        throw CancelledError();
    if (local_failure) {
        result.warnings.append(QStringLiteral("修改已生效，本地资料稍后刷新"));
        LOGGER.warning(QStringLiteral("profile"), QStringLiteral("资料本地保存失败，稍后刷新"),
                       QStringLiteral("%1: %2").arg(name, simplify_error_text(local_failure)));
    }
    clear_cached_state(name);
    co_return result;
}

// Builds as much of the profile as it can: a peer that can't be resolved still gives a result of
// type "unknown". Once the kind is known, however, a failing request for the full data reaches the
// caller.
QCoro::Task<PeerProfile> SessionManager::get_peer_profile(QString session_name, tg::PeerRef peer, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    ClientPtr client = co_await ensure_workbench_client(name, ctx);

    TlObject entity;
    std::exception_ptr failure;
    try {
        const TlObject input = co_await _resolve_peer(client, peer, ctx);
        // Kept as a fallback: if fetching the entity fails, the resolved input still tells which
        // peer it is. If resolving failed, the entity stays null.
        entity = input;
        QCoro::Task<TlObject> fetching = client->get_entity(tg::PeerRef(input), ctx);
        entity = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only a cancellation ends the call here; other failures leave whatever the entity holds by
    // now.
    if (is_cancelled_failure(failure))
        std::rethrow_exception(failure);
    if (!self)
        throw CancelledError();

    PeerProfile profile;
    const PeerKindId kind_id = _peer_kind_and_id(entity.is_null() ? TlObject() : entity);
    profile.id = kind_id.id;
    // A known peer gets a key of kind and id, such as "Channel:42". Otherwise the key is the text
    // of the reference the caller passed.
    profile.peer_key = kind_id.id > 0 ? QStringLiteral("%1:%2").arg(kind_id.kind).arg(kind_id.id)
                                      : peer_reference_text(peer);
    profile.type = QStringLiteral("unknown");
    // Looked up only now, because the pool may have changed during the waits. The entity is cached
    // under the same key that the profile reports.
    const std::shared_ptr<RuntimeEntry> entry = runtime_entry(name);
    if (entry && kind_id.id > 0)
        entry->entity_cache.insert(profile.peer_key, entity);

    // The peer's avatar lives under a pseudo session name of its own.
    QString pseudo = QStringLiteral("peer_%1_").arg(name);
    // Account "alice" and peer 42 give "peer_alice_42". Colons in a reference text are replaced
    // because Windows does not allow them in file names.
    pseudo += kind_id.id > 0 ? QString::number(kind_id.id) : peer_reference_text(peer).replace(QLatin1Char(':'), QLatin1Char('_'));
    const QString avatar = avatar_cache_path(pseudo);
    // Downloads only when no file is cached, the peer is known and it has a photo. A cached file
    // is used as it is, without asking whether the photo changed.
    if (!QFileInfo::exists(avatar) && kind_id.id > 0 && tg::profile_photo_id(entity) != 0) {
        try {
            QCoro::Task<QString> downloading = client->download_profile_photo(tg::PeerRef(entity), avatar, true, true, ctx);
            co_await std::move(downloading);
        } catch (...) {
            failure = std::current_exception();
        }
        // A photo that can't be loaded just leaves the profile without one; only a cancellation
        // goes on to the caller.
        if (is_cancelled_failure(failure))
            std::rethrow_exception(failure);
    }
    profile.avatar_path = QFileInfo::exists(avatar) ? avatar : QString();

    const tg::PeerRef entity_ref(entity);
    if (kind_id.kind == QLatin1String("User")) {
        QCoro::Task<TlObject> asking = client->get_full_user(entity_ref, ctx);
        const TlObject answer = co_await std::move(asking);
        // The user object in the full answer is preferred; the entity fetched earlier serves when
        // the answer brings none.
        const TlObject user = first_of(answer, "users").is_null() ? entity : first_of(answer, "users");
        const TlObject full = answer.get_object("full_user");
        profile.type = QStringLiteral("user");
        profile.title = joined_name(user);
        profile.username = text_field(user, "username");
        profile.phone = text_field(user, "phone");
        // A user without a name is shown by username, and without that by the id.
        if (profile.title.isEmpty())
            profile.title = profile.username.isEmpty() ? QString::number(kind_id.id) : profile.username;
        profile.about = text_field(full, "about");
        profile.blocked = full.get_bool("blocked");
        const PeerPresence presence = _presence_from_user_entity(user);
        profile.status = presence.status;
        profile.detail = presence.detail;
    } else if (kind_id.kind == QLatin1String("Channel")) {
        QCoro::Task<TlObject> asking = client->get_full_channel(entity_ref, ctx);
        const TlObject answer = co_await std::move(asking);
        const TlObject channel = first_of(answer, "chats").is_null() ? entity : first_of(answer, "chats");
        const TlObject full = answer.get_object("full_chat");
        // Telegram keeps large groups as channels with a flag, so the flags decide whether this is
        // shown as a group or as a channel.
        profile.type = channel.get_bool("megagroup") || channel.get_bool("gigagroup") ? QStringLiteral("group")
                                                                                      : QStringLiteral("channel");
        profile.title = text_field(channel, "title");
        profile.username = text_field(channel, "username");
        profile.about = text_field(full, "about");
        // The count is optional in the answer; 0 also stands for not given.
        profile.members = full.has("participants_count") ? full.get_int("participants_count") : 0;
    } else if (kind_id.kind == QLatin1String("Chat")) {
        QCoro::Task<TlObject> asking = client->get_full_chat(entity_ref, ctx);
        const TlObject answer = co_await std::move(asking);
        const TlObject chat = first_of(answer, "chats").is_null() ? entity : first_of(answer, "chats");
        const TlObject full = answer.get_object("full_chat");
        profile.type = QStringLiteral("group");
        profile.title = text_field(chat, "title");
        profile.about = text_field(full, "about");
        // The list sits inside an outer object of the same name, and the server may leave the list
        // out. A list of 12 gives 12 members; without one the count on the chat object is used, if
        // it is there.
        const TlObject participants = full.has("participants") ? full.get_object("participants") : TlObject();
        if (participants.has("participants"))
            profile.members = int(participants.get_vector("participants").size());
        else if (chat.has("participants_count"))
            profile.members = chat.get_int("participants_count");
    }
    // Only groups and channels with a username get a public link; users and unknown peers keep the
    // field empty.
    if (profile.type != QLatin1String("user") && profile.type != QLatin1String("unknown") &&
        !profile.username.trimmed().isEmpty())
        profile.link = public_link_prefix() + profile.username.trimmed();
    co_return profile;
}

// Fetches the entity anew on each call and reads the status from it. A peer that is not a user
// gives an empty presence, not an error.
QCoro::Task<PeerPresence> SessionManager::get_peer_presence(QString session_name, tg::PeerRef peer, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    QElapsedTimer timer;
    // Started before the lock, so the logged cost includes the time spent waiting for other calls
    // on this account.
    timer.start();
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    ClientPtr client = co_await ensure_workbench_client(name, ctx);
    const TlObject input = co_await _resolve_peer(client, peer, ctx);
    QCoro::Task<TlObject> fetching = client->get_entity(tg::PeerRef(input), ctx);
    const TlObject entity = co_await std::move(fetching);
    PeerPresence presence;
    if (entity.is("user"))
        presence = _presence_from_user_entity(entity);
    LOGGER.info(QStringLiteral("session"), QStringLiteral("get_peer_presence"),
                QStringLiteral("session=%1 peer=%2 cost=%3ms status=%4")
                    .arg(name, peer_reference_text(peer))
                    .arg(double(timer.nsecsElapsed()) / 1e6, 0, 'f', 1)
                    .arg(presence.status));
    co_return presence;
}

// Joins with whatever client _sending_client provides, so it does not call ensure_workbench_client
// or mark the account. A blank target is refused before waiting for the lock.
QCoro::Task<DialogRow> SessionManager::join_public_dialog(QString session_name, QString target, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    if (target.trimmed().isEmpty())
        throw AppError(QStringLiteral("缺少群/频道链接"));
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    // The lambda only forwards to a named coroutine.
    std::function<QCoro::Task<DialogRow>(ClientPtr)> work = [this, name, target, ctx](ClientPtr client) {
        // The called coroutine takes its parameters by value into its own frame, so it does not
        // depend on the lambda's captures after the first suspension.
        return _join_public_dialog_with(std::move(client), name, target, ctx);
    };
    const DialogRow row = co_await _sending_client<DialogRow>(name, work, ctx);
    // State cached for the account before the join no longer fits.
    if (self)
        clear_cached_state(name);
    co_return row;
}

// An invite code joins and yields the entity in one request; a username has to be looked up first
// and then joined. Both ways end in the same refresh and the same row.
QCoro::Task<DialogRow> SessionManager::_join_public_dialog_with(ClientPtr client, QString session_name,
                                                                QString target, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const JoinTarget parsed = parse_public_join_target(target);
    if (!parsed.error.isEmpty())
        throw AppError(parsed.error);
    TlObject entity;
    if (!parsed.invite_code.isEmpty()) {
        QCoro::Task<TlObject> importing = client->import_chat_invite(parsed.invite_code, ctx);
        entity = co_await std::move(importing);
    } else {
        QCoro::Task<TlObject> looking = client->get_entity(tg::PeerRef(parsed.username), ctx);
        entity = co_await std::move(looking);
        // Only channels, which include large groups, need the join request. A username that
        // belongs to a user skips it and still gets a row.
        if (entity.is("channel")) {
            std::exception_ptr join_failure;
            try {
                QCoro::Task<TlObject> joining = client->join_channel(tg::PeerRef(entity), ctx);
                co_await std::move(joining);
            } catch (...) {
                join_failure = std::current_exception();
            }
            // Any failure other than a cancellation is passed over, and the row is still built
            // from the entity that was found.
            if (is_cancelled_failure(join_failure))
                std::rethrow_exception(join_failure);
        }
    }
    // Asked again so that the row reflects the state after the join. If this fails or gives
    // nothing, the entity from before is kept.
    std::exception_ptr refresh_failure;
    try {
        QCoro::Task<TlObject> refreshing = client->get_entity(tg::PeerRef(entity), ctx);
        const TlObject fresh = co_await std::move(refreshing);
        if (!fresh.is_null())
            entity = fresh;
    } catch (...) {
        refresh_failure = std::current_exception();
    }
    if (is_cancelled_failure(refresh_failure))
        std::rethrow_exception(refresh_failure);
    if (!self)
        throw CancelledError();

    DialogRow row;
    const PeerKindId kind_id = _peer_kind_and_id(entity);
    // Empty when the kind is unknown, which also keeps the entity out of the cache below.
    row.peer_key = kind_id.kind.isEmpty() ? QString() : QStringLiteral("%1:%2").arg(kind_id.kind).arg(kind_id.id);
    row.peer_id = kind_id.id;
    row.entity = entity;
    row.is_private = entity.is("user");
    row.is_bot = row.is_private && entity.get_bool("bot");
    row.username = text_field(entity, "username").trimmed();
    row.public_link = !row.is_private && !row.username.isEmpty() ? public_link_prefix() + row.username : QString();
    // A user is identified as "@ann", a group or channel by its public link. Without a username
    // both stay empty.
    row.display_identity =
        row.is_private ? (row.username.isEmpty() ? QString() : QStringLiteral("@") + row.username) : row.public_link;
    // Groups and channels have a title and users have names, so both are tried, then the username
    // and at last the id. The row is therefore never left without a title.
    row.title = text_field(entity, "title");
    if (row.title.isEmpty())
        row.title = joined_name(entity);
    if (row.title.isEmpty())
        row.title = row.username;
    if (row.title.isEmpty())
        row.title = QString::number(row.peer_id);
    row.unread = 0;
    row.preview = row.username.isEmpty() ? QString() : QStringLiteral("@") + row.username;
    // Searched by client, not by name: a client built only for sending may belong to no entry, and
    // then nothing is cached.
    const std::shared_ptr<RuntimeEntry> entry = _runtime_entry_for_client(client);
    if (entry && !row.peer_key.isEmpty())
        entry->entity_cache.insert(row.peer_key, entity);
    co_return row;
}

QCoro::Task<Outcome> SessionManager::join_group(QString session_name, QString group_id, QString group_link,
                                                OpContext ctx) {
    QPointer<SessionManager> self(this);
    const double close_limit = _limits.close_disconnect;
    const QString name = session_name.trimmed();
    if (is_listener_session_active(name))
        co_return Outcome{false, QStringLiteral("监听已连接，请先停止监听后再操作监听号")};
    ClientPtr client;
    Outcome outcome;
    std::exception_ptr failure;
    try {
        // Off the GUI thread, and never for a missing file: opening one would leave an empty
        // session behind, which the next reconciliation would list as a listener account.
        const QString unauthorised = QStringLiteral("账号 %1 未授权").arg(name);
        try {
            QCoro::Task<ClientPtr> building = build_client_async(name, QStringLiteral("listener"), true, ctx.token);
            client = co_await std::move(building);
        } catch (const AppError &error) {
            if (error.text() != unauthorised)
                throw;
        }
        if (!self)
            throw CancelledError();
        bool authorized = false;
        if (client) {
            co_await client->connect(ctx);
            authorized = co_await client->is_user_authorized(ctx);
        }
        if (!authorized)
            outcome = Outcome{false, QStringLiteral("监听账号未授权")};
        else
            outcome = co_await _join_group_with(client, name, group_id, group_link, ctx);
    } catch (...) {
        failure = std::current_exception();
    }
    if (client)
        co_await release_client(client, close_limit);
    if (failure) {
        const QString reason = simplify_error_text(failure);
        LOGGER.error(QStringLiteral("listener"), QStringLiteral("加入源群失败"), reason);
        co_return Outcome{false, reason};
    }
    co_return outcome;
}

// Tries the id first and the link second. A failed id is only logged, but a failed link request
// throws, and join_group turns that into the outcome.
QCoro::Task<Outcome> SessionManager::_join_group_with(ClientPtr client, QString session_name, QString group_id,
                                                      QString group_link, OpContext ctx) {
    const QString id_text = group_id.trimmed();
    if (!id_text.isEmpty()) {
        std::exception_ptr failure;
        try {
            // An id that is not a number (or does not fit) falls through to the link.
            const std::optional<qint64> id = parse_id_text(id_text);
            // Thrown into the catch just below, so a malformed id is logged and followed by the
            // link like a refused join.
            if (!id)
                throw AppError(QStringLiteral("群 ID 不是数字：%1").arg(id_text));
            QCoro::Task<TlObject> joining = client->join_channel(tg::PeerRef(*id), ctx);
            co_await std::move(joining);
        } catch (...) {
            failure = std::current_exception();
        }
        // A cancelled call must not go on to try the link.
        if (is_cancelled_failure(failure))
            std::rethrow_exception(failure);
        if (!failure) {
            LOGGER.info(QStringLiteral("listener"), QStringLiteral("已通过群 ID 加入源群"),
                        session_name + QLatin1Char(' ') + id_text);
            co_return Outcome{true, QStringLiteral("已通过群 ID 加入")};
        }
        LOGGER.warning(QStringLiteral("listener"), QStringLiteral("通过群 ID 加入失败，回退链接"),
                       simplify_error_text(failure));
    }
    const QString link = group_link.trimmed();
    const QString prefix = public_link_prefix();
    // Also catches an empty link, for instance when the id failed and no link was given. A bare
    // username without the prefix is not accepted.
    if (!link.startsWith(prefix))
        co_return Outcome{false, QStringLiteral("请填写有效的群 ID 或链接")};
    QString rest = link.mid(prefix.size());
    // Both forms of invite link are taken: "+AbC" and "joinchat/AbC" lead to the code "AbC".
    if (rest.startsWith(QLatin1Char('+')) || rest.startsWith(QLatin1String("joinchat/"))) {
        // Trailing slashes must go before the last section is taken: "joinchat/AbC/" would
        // otherwise give an empty code.
        while (rest.endsWith(QLatin1Char('/')))
            rest.chop(1);
        QString code = rest.section(QLatin1Char('/'), -1);
        while (code.startsWith(QLatin1Char('+')))
            code.remove(0, 1);
        QCoro::Task<TlObject> importing = client->import_chat_invite(code, ctx);
        co_await std::move(importing);
        LOGGER.info(QStringLiteral("listener"), QStringLiteral("已通过邀请链接加入源群"),
                    session_name + QLatin1Char(' ') + link);
        co_return Outcome{true, QStringLiteral("已通过邀请链接加入")};
    }
    while (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    const QString username = rest.section(QLatin1Char('/'), -1).trimmed();
    // Reached with an empty name when the link is nothing but the prefix, with or without slashes.
    if (username.isEmpty())
        co_return Outcome{false, QStringLiteral("请填写有效的群 ID 或链接")};
    // The username is resolved to an entity first, and the join request then uses that entity.
    QCoro::Task<TlObject> looking = client->get_entity(tg::PeerRef(username), ctx);
    const TlObject channel = co_await std::move(looking);
    QCoro::Task<TlObject> joining = client->join_channel(tg::PeerRef(channel), ctx);
    co_await std::move(joining);
    LOGGER.info(QStringLiteral("listener"), QStringLiteral("已通过公开链接加入源群"),
                session_name + QLatin1Char(' ') + link);
    co_return Outcome{true, QStringLiteral("已通过公开链接加入")};
}
