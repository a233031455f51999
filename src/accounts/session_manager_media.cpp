// Media of messages in the workspace cache: full downloads, thumbnails, custom emoji and avatars, and
// pressing a message's buttons.
#include "accounts/media_rules.h"
#include "accounts/peer_reference.h"
#include "accounts/session_manager.h"
#include "accounts/cancelled_error.h"

#include "core/logger.h"
#include "core/paths.h"
#include "telegram/client/media_info.h"
#include "telegram/client/tl_peers.h"

#include <QDir>
#include <QFileInfo>

#include <climits>

namespace {

// The channel a message belongs to; 0 for private chats and basic groups.
qint64 channel_of(const TlObject &message) {
    // Both tests come before get_object, so a null message or one without a peer is treated like a
    // message outside channels.
    if (message.is_null() || !message.has("peer_id"))
        return 0;
    const TlObject peer = message.get_object("peer_id");
    return peer.is("peerChannel") ? peer.get_long("channel_id") : 0;
}

// Runs a download and answers its path, or "" on any failure but a cancellation.
QCoro::Task<QString> quiet_download(QCoro::Task<QString> download) {
    QString path;
    std::exception_ptr failure;
    try {
        path = co_await std::move(download);
    } catch (...) {
        failure = std::current_exception();
    }
    // This also runs after a success, with a null failure, so is_cancelled_failure has to accept
    // null.
    if (is_cancelled_failure(failure))
        std::rethrow_exception(failure);
    co_return failure ? QString() : path;
}

// Used after a quiet download, whose returned path is ignored: only a file that is really on disk
// counts as a result.
QString existing(const QString &path) {
    return QFileInfo::exists(path) ? path : QString();
}

}  // namespace

// Telegram numbers messages separately in each channel, so the channel id must be part of the name
// or two channels would share a file. Session "a", channel 5, message 9 and ".jpg" give
// msg_a_c5_9.jpg, if the session name needs no changes. Outside channels the message id is enough.
// A null message counts as id 0.
QString SessionManager::_message_media_cache_path(const QString &session_name, const TlObject &message,
                                                  const QString &suffix) const {
    const qint64 id = message.is_null() ? 0 : message.get_long("id");
    const qint64 channel = channel_of(message);
    if (channel <= 0)
        return media_cache_path(session_name, id, suffix);
    return QDir(workspace_cache_dir())
        .filePath(QStringLiteral("msg_%1_c%2_%3").arg(safe_session_name(session_name)).arg(channel).arg(id) +
                  suffix);
}

QString SessionManager::_message_preview_cache_path(const QString &session_name, const TlObject &message,
                                                    const QString &suffix) const {
    const qint64 id = message.is_null() ? 0 : message.get_long("id");
    const qint64 channel = channel_of(message);
    if (channel <= 0)
        return media_preview_cache_path(session_name, id, suffix);
    return QDir(workspace_cache_dir())
        .filePath(QStringLiteral("msg_%1_c%2_%3_preview").arg(safe_session_name(session_name)).arg(channel).arg(id) +
                  suffix);
}

// The first suffix with a file wins, so a .webp is preferred to a _preview.jpg. The list leaves
// out .tgs: an emoji of which only the animation is cached still counts as having no preview.
QString SessionManager::_cached_custom_emoji_preview(const QString &session_name, qint64 document_id) const {
    static const QStringList suffixes{QStringLiteral(".webp"), QStringLiteral(".gif"), QStringLiteral("_preview.jpg"),
                                      QStringLiteral(".jpg"), QStringLiteral(".png")};
    for (const QString &suffix : suffixes) {
        const QString path = custom_emoji_cache_path(session_name, document_id, suffix);
        if (QFileInfo::exists(path))
            return path;
    }
    return {};
}

// A cached file is returned without asking the server. Otherwise a failed download and one that
// leaves no file both end as an empty string; only a cancellation is thrown.
QCoro::Task<QString> SessionManager::_download_document_thumb(ClientPtr client, TlObject media, QString target,
                                                              OpContext ctx) {
    if (QFileInfo::exists(target))
        co_return target;
    QCoro::Task<QString> downloading = client->download_thumb_largest(media, target, true, ctx);
    co_await quiet_download(std::move(downloading));
    co_return existing(target);
}

// Collects the distinct emoji ids, looks each up in the cache, and with eager_media downloads
// those that are missing. The answer follows the order of first appearance but leaves out ids
// without a preview, so its positions cannot be matched to the entities.
QCoro::Task<QStringList> SessionManager::_ensure_custom_emoji_previews(ClientPtr client, QString session_name,
                                                                       TlVector entities, bool eager_media,
                                                                       OpContext ctx) {
    QPointer<SessionManager> self(this);
    QList<qint64> ids;
    for (const TlValue &value : entities) {
        const TlObject entity = value.to_object();
        // Compared in lower case and by the ending, so a class such as messageEntityCustomEmoji
        // passes.
        if (entity.is_null() || !entity.class_name().toLower().endsWith(QLatin1String("customemoji")))
            continue;
        const qint64 id = entity.has("document_id") ? entity.get_long("document_id") : 0;
        // Entities with ids 7, 9, 7 give the list 7, 9.
        if (id > 0 && !ids.contains(id))
            ids.append(id);
    }
    if (ids.isEmpty())
        co_return QStringList();

    QHash<qint64, QString> previews;
    QList<qint64> missing;
    for (qint64 id : ids) {
        const QString cached = _cached_custom_emoji_preview(session_name, id);
        // Empty results are inserted too; a later download overwrites them, and the last loop
        // skips those that stay empty.
        previews.insert(id, cached);
        if (cached.isEmpty())
            missing.append(id);
    }
    if (eager_media && !missing.isEmpty()) {
        QList<TlObject> documents;
        std::exception_ptr failure;
        try {
            // One request covers all missing ids.
            QCoro::Task<QList<TlObject>> asking = client->get_custom_emoji_documents(missing, ctx);
            documents = co_await std::move(asking);
        } catch (...) {
            failure = std::current_exception();
        }
        // Any other failure leaves documents empty, so the previews already cached are still
        // returned.
        if (is_cancelled_failure(failure))
            std::rethrow_exception(failure);
        for (const TlObject &document : documents) {
            const qint64 id = document.is("document") ? document.get_long("id") : 0;
            // The manager can vanish during a download of an earlier round. The remaining
            // documents are then passed over, because the steps below call its members.
            if (id <= 0 || !self)
                continue;
            const QString suffix = _document_suffix(document);
            // A format that can be shown as it is gets downloaded whole and serves as its own
            // preview, so the thumbnail step is skipped.
            if (_previewable_full_media_suffix(suffix)) {
                const QString target = custom_emoji_cache_path(session_name, id, suffix);
                QCoro::Task<QString> full = client->download_document(document, target, true, ctx);
                co_await quiet_download(std::move(full));
                if (QFileInfo::exists(target))
                    previews.insert(id, target);
                continue;
            }
            // The ending must stay one of those that _cached_custom_emoji_preview looks for, or
            // the thumbnail would be fetched again each time.
            const QString thumb_target = custom_emoji_cache_path(session_name, id, QStringLiteral("_preview.jpg"));
            const QString thumb = co_await _download_document_thumb(client, document, thumb_target, ctx);
            if (!thumb.isEmpty())
                previews.insert(id, thumb);
            // Animated stickers are kept whole too, for the viewer that plays them.
            if (suffix == QLatin1String(".tgs")) {
                const QString tgs_target = custom_emoji_cache_path(session_name, id, suffix);
                QCoro::Task<QString> animated = client->download_document(document, tgs_target, true, ctx);
                // The animation is not entered in previews, and its failure leaves the thumbnail
                // in place.
                co_await quiet_download(std::move(animated));
            }
        }
    }
    QStringList out;
    // Walks ids and not documents, because the server's answer may come in another order.
    for (qint64 id : ids) {
        const QString preview = previews.value(id);
        if (!preview.isEmpty())
            out.append(preview);
    }
    co_return out;
}

// Goes from cheap to costly: the cached file, then the photo id inside the peer, then the network.
// A file already cached is therefore returned even when the peer no longer has a photo.
QCoro::Task<QString> SessionManager::_ensure_peer_avatar(ClientPtr client, QString session_name, TlObject peer,
                                                         OpContext ctx) {
    const PeerKindId kind_id = _peer_kind_and_id(peer);
    if (kind_id.id <= 0)
        co_return QString();
    const QString target = _peer_avatar_cache_path(session_name, kind_id.id);
    if (QFileInfo::exists(target))
        co_return target;
    // No photo is set, so there is nothing to request.
    if (tg::profile_photo_id(peer) == 0)
        co_return QString();
    QCoro::Task<QString> downloading = client->download_profile_photo(tg::PeerRef(peer), target, false, true, ctx);
    co_await quiet_download(std::move(downloading));
    co_return existing(target);
}

// Empty means an id out of range, no such message, no media in it, or a download that gave no
// path. Unlike the previews above, errors of the client are not swallowed here but reach the
// caller.
QCoro::Task<QString> SessionManager::download_message_media(QString session_name, tg::PeerRef peer,
                                                            qint64 message_id, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    auto lock = _api_lock(name);
    // The guard lives in the coroutine frame, so the account stays locked across the awaits below
    // until the method ends. It is declared after lock and therefore destroyed before it.
    AsyncGuard guard = co_await lock->lock(ctx);
    // Waiting for the lock may take long enough for the manager to be destroyed, and the next line
    // already uses its members.
    if (!self)
        throw CancelledError();
    ClientPtr client = co_await ensure_workbench_client(name, ctx);
    const TlObject input = co_await _resolve_peer(client, peer, ctx);
    // The client takes an int, and an id above INT_MAX would change its value in the cast below.
    if (message_id <= 0 || message_id > INT_MAX)
        co_return QString();
    const tg::PeerRef input_ref(input);
    QCoro::Task<std::optional<TlObject>> fetching = client->get_message_by_id(input_ref, int(message_id), ctx);
    const std::optional<TlObject> message = co_await std::move(fetching);
    if (!message || !tg::media_info(*message).has_media)
        co_return QString();
    const QString target = _message_media_cache_path(name, *message, _full_media_suffix(*message));
    // The file name depends on the suffix, which comes from the message, so the message has to be
    // fetched before the cache can be checked.
    if (QFileInfo::exists(target))
        co_return target;
    QCoro::Task<QString> downloading = client->download_media(*message, target, true, ctx);
    const QString path = co_await std::move(downloading);
    co_return path.isEmpty() ? QString() : target;
}

// The caller knows only the id, row and column, while click needs the message itself, so it is
// fetched first under the account's lock. Failures of the press are thrown on to the caller.
QCoro::Task<tg::ButtonAnswer> SessionManager::click_message_button(QString session_name, tg::PeerRef peer,
                                                                   qint64 message_id, int row, int col,
                                                                   OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    ClientPtr client = co_await ensure_workbench_client(name, ctx);
    const TlObject input = co_await _resolve_peer(client, peer, ctx);
    std::optional<TlObject> message;
    // An id out of range skips the request and leaves message empty, so it ends in the same error
    // as a message that was not found.
    if (message_id > 0 && message_id <= INT_MAX) {
        const tg::PeerRef input_ref(input);
        QCoro::Task<std::optional<TlObject>> fetching = client->get_message_by_id(input_ref, int(message_id), ctx);
        message = co_await std::move(fetching);
    }
    if (!message)
        throw AppError(QStringLiteral("找不到这条消息"));
    QCoro::Task<tg::ButtonAnswer> pressing = client->click(*message, row, col, ctx);
    const tg::ButtonAnswer answer = co_await std::move(pressing);
    // Reached only after the press was answered. The two-string form of arg fills %1 and %2 in one
    // pass, so a "%2" inside the account name is not taken for a placeholder there.
    LOGGER.info(QStringLiteral("session"), QStringLiteral("click_message_button"),
                QStringLiteral("session=%1 peer=%2 msg=%3 row=%4 col=%5")
                    .arg(name, peer_reference_text(peer))
                    .arg(message_id)
                    .arg(row)
                    .arg(col));
    co_return answer;
}
