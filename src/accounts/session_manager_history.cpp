// A dialog's latest messages as message rows: sender names, media fields, reply previews, buttons,
// entities and read ticks.
#include "accounts/media_rules.h"
#include "accounts/peer_reference.h"
#include "accounts/session_manager.h"
#include "accounts/cancelled_error.h"

#include "core/async/pending_result.h"
#include "core/async/timing.h"
#include "core/logger.h"
#include "core/ui_text.h"
#include "telegram/client/media_info.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimeZone>

#include <algorithm>

namespace {

// Loads messages under a lock for the session name: get_history resolves the peer, starts the
// read-position request on the side, fetches the messages, builds the rows one after another,
// reverses them and sets the ticks. _build_message_row fills one row from the message, from cached
// files found on disk and from client requests; eager_media decides whether missing media are
// downloaded. Rows of one call share a sender-name cache. The quiet helpers turn a failed side
// request into an empty result but let a cancellation through, so a missing name or picture does
// not cost the whole history.
QString existing(const QString &path) {
    return !path.isEmpty() && QFileInfo::exists(path) ? path : QString();
}

double elapsed_ms(const QElapsedTimer &timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

QString ms_text(double ms) {
    return QString::number(ms, 'f', 1);
}

// A group's or channel's title (a channel signs its posts with it); a person's first and last name
// joined by a blank, else the username, else "".
QString person_name(const TlObject &entity) {
    if (entity.is_null())
        return {};
    if (const QString title = entity.has("title") ? entity.get_string("title").trimmed() : QString(); !title.isEmpty())
        return title;
    QStringList parts;
    for (const char *field : {"first_name", "last_name"}) {
        const QString part = entity.has(field) ? entity.get_string(field).trimmed() : QString();
        if (!part.isEmpty())
            parts.append(part);
    }
    const QString joined = parts.join(QLatin1Char(' '));
    if (!joined.isEmpty())
        return joined;
    return entity.has("username") ? entity.get_string("username").trimmed() : QString();
}

// These types carry an id but no name or other details, which is why get_history asks for the full
// entity when it meets one.
bool is_bare_peer(const TlObject &object) {
    return object.is("peerUser") || object.is("peerChat") || object.is("peerChannel");
}

// The kind string is a second way in: an object of a type not listed here still counts as private
// when its kind was read as "User".
bool is_private_object(const TlObject &object, const QString &kind) {
    return object.is("user") || object.is("inputPeerUser") || object.is("inputUser") || object.is("peerUser") ||
           object.is("inputPeerSelf") || kind == QLatin1String("User");
}

// The sender id as the message carries it: its from_id, else the chat it sits in.
std::optional<qint64> message_sender_id(const TlObject &message) {
    for (const char *field : {"from_id", "peer_id"}) {
        if (!message.has(field))
            continue;
        const PeerKindId kind_id = _peer_kind_and_id(message.get_object(field));
        // An id of zero or less counts as missing, so the loop goes on to the next field. Without
        // a from_id, a peer_id for user 42 gives 42.
        if (kind_id.id > 0)
            return kind_id.id;
    }
    return std::nullopt;
}

// Runs a download and answers its path, or "" on any failure but a cancellation.
QCoro::Task<QString> quiet_path(QCoro::Task<QString> download) {
    QString path;
    std::exception_ptr failure;
    try {
        path = co_await std::move(download);
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is examined after the handler. A cancellation must go on to the caller, or a
    // cancelled history load would carry on with its next message as if one download had merely
    // failed.
    if (is_cancelled_failure(failure))
        std::rethrow_exception(failure);
    co_return failure ? QString() : path;
}

// Same pattern as quiet_path for a single object. On failure the default object comes back, so
// callers test is_null() before using it.
QCoro::Task<TlObject> quiet_object(QCoro::Task<TlObject> fetch) {
    TlObject object;
    std::exception_ptr failure;
    try {
        object = co_await std::move(fetch);
    } catch (...) {
        failure = std::current_exception();
    }
    if (is_cancelled_failure(failure))
        std::rethrow_exception(failure);
    co_return object;
}

// An empty optional means either that the fetch failed or that it found no message; the caller
// treats both as having no reply preview.
QCoro::Task<std::optional<TlObject>> quiet_reply(QCoro::Task<std::optional<TlObject>> fetch) {
    std::optional<TlObject> object;
    std::exception_ptr failure;
    try {
        object = co_await std::move(fetch);
    } catch (...) {
        failure = std::current_exception();
    }
    if (is_cancelled_failure(failure))
        std::rethrow_exception(failure);
    co_return object;
}

}  // namespace

QCoro::Task<MessageRow> SessionManager::_build_message_row(ClientPtr client, QString session_name, TlObject message,
                                                           bool is_private_dialog, QString private_sender_name,
                                                           std::shared_ptr<SenderNameCache> sender_cache,
                                                           QString dialog_avatar_path, bool eager_media,
                                                           OpContext ctx) {
    MessageRow row;
    if (message.is_null())
        co_return row;
    if (!sender_cache)
        sender_cache = std::make_shared<SenderNameCache>();
    row.id = message.get_int("id");
    row.out = message.get_bool("out");
    if (message.has("date"))
        row.date = QDateTime::fromSecsSinceEpoch(message.get_long("date"), QTimeZone::utc());
    row.sender_id = message_sender_id(message);
    const qint64 sender = row.sender_id.value_or(0);

    // 1. Sender name, for incoming messages only.
    if (!row.out) {
        if (is_private_dialog && !private_sender_name.isEmpty()) {
            row.sender_name = private_sender_name;
        } else if (sender != 0 && sender_cache->contains(sender)) {
            row.sender_name = sender_cache->value(sender);
        } else {
            QCoro::Task<TlObject> asking = client->get_sender(message, ctx);
            const TlObject sender_object = co_await quiet_object(std::move(asking));
            if (!sender_object.is_null()) {
                row.sender_name = person_name(sender_object);
                if (sender != 0)
                    sender_cache->insert(sender, row.sender_name);
            } else if (sender != 0) {
                row.sender_name = QString::number(sender);
            }
        }
    }

    // 2. Media.
    const tg::MediaInfo info = tg::media_info(message);
    row.media = info.has_media;
    row.file_name = info.file_name;
    if (info.kind == tg::MediaKind::Photo) {
        row.media_kind = QStringLiteral("image");
        const QString target = _message_media_cache_path(session_name, message, QStringLiteral(".jpg"));
        QString found = existing(target);
        if (found.isEmpty() && eager_media) {
            QCoro::Task<QString> downloading = client->download_media(message, target, true, ctx);
            co_await quiet_path(std::move(downloading));
            found = existing(target);
        }
        row.media_preview = found;
        row.media_path = found;
    } else if (info.kind == tg::MediaKind::Sticker) {
        row.media_kind = QStringLiteral("sticker");
        const QString suffix = _media_suffix_from_message(message);
        const QString full = _message_media_cache_path(session_name, message, suffix);
        const QString preview = _message_preview_cache_path(session_name, message);
        const bool previewable = _previewable_full_media_suffix(suffix);
        if (!existing(full).isEmpty()) {
            row.media_preview = previewable ? full : existing(preview);
        } else if (!existing(preview).isEmpty()) {
            row.media_preview = preview;
        } else if (eager_media) {
            if (previewable) {
                QCoro::Task<QString> downloading = client->download_media(message, full, true, ctx);
                co_await quiet_path(std::move(downloading));
                row.media_preview = existing(full);
            } else {
                row.media_preview = co_await _download_document_thumb(client, info.document, preview, ctx);
                // Animated stickers are kept whole for the viewer that plays them; never a preview.
                if (suffix == QLatin1String(".tgs")) {
                    QCoro::Task<QString> animated = client->download_media(message, full, true, ctx);
                    co_await quiet_path(std::move(animated));
                }
            }
        }
        row.media_path = existing(full);
    } else if (_is_telegram_gif(message)) {
        row.media_kind = QStringLiteral("gif");
        const QString suffix = _media_suffix_from_message(message);
        const QString full = _message_media_cache_path(session_name, message, suffix);
        const QString preview = _message_preview_cache_path(session_name, message);
        const QString older = _message_media_cache_path(session_name, message, QStringLiteral(".jpg"));
        const bool is_gif_file = suffix == QLatin1String(".gif");
        if (is_gif_file && !existing(full).isEmpty())
            row.media_preview = full;
        else if (!existing(preview).isEmpty())
            row.media_preview = preview;
        else if (!existing(older).isEmpty())
            row.media_preview = older;
        else if (eager_media) {
            if (is_gif_file) {
                QCoro::Task<QString> downloading = client->download_media(message, full, true, ctx);
                co_await quiet_path(std::move(downloading));
                row.media_preview = existing(full);
            }
            if (row.media_preview.isEmpty())
                row.media_preview = co_await _download_document_thumb(client, info.document, preview, ctx);
        }
        row.media_path = existing(full);
    } else if (info.kind == tg::MediaKind::Video) {
        row.media_kind = QStringLiteral("video");
        const QString preview = _message_preview_cache_path(session_name, message);
        const QString older = _message_media_cache_path(session_name, message, QStringLiteral(".jpg"));
        if (!existing(preview).isEmpty())
            row.media_preview = preview;
        else if (!existing(older).isEmpty())
            row.media_preview = older;
        else if (eager_media)
            row.media_preview = co_await _download_document_thumb(client, info.document, preview, ctx);
        row.media_path = existing(_message_media_cache_path(session_name, message, QStringLiteral(".mp4")));
    } else if (info.kind == tg::MediaKind::Audio ||
               (info.kind == tg::MediaKind::File && info.mime_type.startsWith(QLatin1String("audio/")))) {
        row.media_kind = QStringLiteral("audio");
    } else if (info.kind == tg::MediaKind::File) {
        row.media_kind = QStringLiteral("file");
    } else if (info.kind == tg::MediaKind::Dice) {
        row.media_kind = QStringLiteral("dice");
    }

    // 3. Reply, fetched only in eager mode.
    if (message.has("reply_to")) {
        const TlObject header = message.get_object("reply_to");
        row.reply_to_msg_id = header.has("reply_to_msg_id") ? header.get_int("reply_to_msg_id") : 0;
    }
    if (eager_media && row.reply_to_msg_id != 0) {
        QCoro::Task<std::optional<TlObject>> asking = client->get_reply_message(message, ctx);
        const std::optional<TlObject> replied = co_await quiet_reply(std::move(asking));
        if (replied && !replied->is_null()) {
            QString text = _message_text(*replied);
            text.replace(QLatin1String("\r\n"), QLatin1String(" "));
            text.replace(QLatin1Char('\n'), QLatin1Char(' '));
            text.replace(QLatin1Char('\r'), QLatin1Char(' '));
            text = text.trimmed();
            if (text.isEmpty() && tg::media_info(*replied).has_media)
                text = QStringLiteral("[媒体消息]");
            row.reply_preview_text = first_code_points(text, 80);
            if (replied->get_bool("out")) {
                row.reply_preview_sender = QStringLiteral("我");
            } else {
                QCoro::Task<TlObject> asking_sender = client->get_sender(*replied, ctx);
                const TlObject replied_sender = co_await quiet_object(std::move(asking_sender));
                row.reply_preview_sender = person_name(replied_sender);
            }
        }
    }

    // 4.–7. Text, buttons, entities, custom emoji.
    row.text = _message_text(message);
    row.buttons = _extract_message_buttons(message);
    row.entities = _extract_message_entities(message);
    row.custom_emoji_count = _custom_emoji_count(row.entities);
    if (row.custom_emoji_count > 0) {
        const TlVector raw_entities = message.get_vector("entities");
        row.custom_emoji_previews =
            co_await _ensure_custom_emoji_previews(client, session_name, raw_entities, eager_media, ctx);
    }

    // 8. The dialog's avatar beside incoming private messages.
    if (is_private_dialog && !row.out)
        row.avatar_path = dialog_avatar_path;
    co_return row;
}

// A failure to get the client, the peer or the messages reaches the caller, and so does a
// cancellation. A failed or late read position just leaves the rows without ticks.
QCoro::Task<QList<MessageRow>> SessionManager::get_history(QString session_name, tg::PeerRef peer, int limit,
                                                           bool eager_media, QString peer_title,
                                                           bool include_read_state, OpContext ctx) {
    // Turns null if the manager is destroyed while this coroutine is suspended. It is tested after
    // awaits because touching members through a dead this would be undefined.
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    QElapsedTimer total;
    total.start();
    auto lock = _api_lock(name);
    // The guard lives until the coroutine ends, so the lock covers the row building as well as the
    // fetch. The lock pointer is declared before it and is therefore destroyed after it. Time
    // spent waiting here shows in the total but in none of the step times.
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();

    QElapsedTimer step;
    step.start();
    ClientPtr client = co_await ensure_workbench_client(name, ctx);
    const double client_ms = elapsed_ms(step);
    step.restart();
    TlObject resolved = co_await _resolve_peer(client, peer, ctx);
    if (!self)
        throw CancelledError();
    const double resolve_ms = elapsed_ms(step);

    PeerKindId kind_id = _peer_kind_and_id(resolved);
    // A first guess from the resolved object alone; the full entity below may correct both the
    // kind and the privacy.
    bool is_private = is_private_object(resolved, kind_id.kind);
    QString sender_name = peer_title.trimmed();
    if (sender_name.isEmpty() && resolved.is("user"))
        sender_name = person_name(resolved);

    step.restart();
    // The extra request is made for a bare peer or for a private one still without a name. An
    // inputPeerUser with the title "Ann" skips it; without a title it asks. If the request fails,
    // the first guess stands.
    if (is_bare_peer(resolved) || (is_private && sender_name.isEmpty())) {
        QCoro::Task<TlObject> fetching = client->get_entity(tg::PeerRef(resolved), ctx);
        const TlObject full = co_await quiet_object(std::move(fetching));
        if (!full.is_null()) {
            const PeerKindId full_kind = _peer_kind_and_id(full);
            // An entity without a usable id must not overwrite the one already found, since the
            // avatar path is built from it. The privacy test below then uses whichever kind was
            // kept.
            if (full_kind.id > 0)
                kind_id = full_kind;
            is_private = is_private_object(full, kind_id.kind);
            if (sender_name.isEmpty())
                sender_name = person_name(full);
        }
    }
    const double full_ms = elapsed_ms(step);

    // The other side's read position comes concurrently, on the same client.
    step.restart();
    // A child context lets the read request be cancelled on its own, while ctx goes on serving the
    // fetch and the row building.
    OpContext read_ctx = ctx.child();
    PendingResult<int> read_position;
    if (include_read_state) {
        QCoro::Task<int> reading = _peer_read_outbox_max_id(client, tg::PeerRef(resolved), read_ctx);
        // Not awaited: the outcome lands in read_position, and the message fetch can proceed
        // meanwhile.
        async_detail::settle_from<int>(std::move(reading), read_position);
    }
    const double read_start_ms = elapsed_ms(step);

    QString avatar;
    // Looked up on disk and never downloaded here; without an id or a file it stays empty.
    if (kind_id.id > 0)
        avatar = existing(_peer_avatar_cache_path(name, kind_id.id));

    step.restart();
    QList<TlObject> messages;
    std::exception_ptr fetch_failure;
    try {
        QCoro::Task<QList<TlObject>> fetching = client->get_messages(tg::PeerRef(resolved), limit, ctx);
        messages = co_await std::move(fetching);
    } catch (...) {
        fetch_failure = std::current_exception();
    }
    if (fetch_failure) {
        // The read request has no further use once the fetch has failed, so it is cancelled before
        // the failure goes on to the caller.
        read_ctx.token.cancel();
        std::rethrow_exception(fetch_failure);
    }
    if (!self)
        throw CancelledError();
    const double fetch_ms = elapsed_ms(step);

    step.restart();
    // One cache for all rows of this call: in a group, ten messages from one sender cost one
    // lookup if the first succeeds.
    auto sender_cache = std::make_shared<SenderNameCache>();
    QList<MessageRow> rows;
    rows.reserve(messages.size());
    bool any_outgoing = false;
    for (const TlObject &message : messages) {
        // Awaited one at a time, so names stored by earlier rows are there for later ones and the
        // rows keep the order of the messages.
        MessageRow row = co_await _build_message_row(client, name, message, is_private, sender_name, sender_cache,
                                                     avatar, eager_media, ctx);
        any_outgoing = any_outgoing || row.out;
        rows.append(std::move(row));
    }
    if (!self)
        throw CancelledError();
    const double build_ms = elapsed_ms(step);

    step.restart();
    int read_max = 0;
    bool read_timed_out = false;
    if (include_read_state) {
        // Ticks go on outgoing rows alone, so without one there is nothing to wait for.
        if (any_outgoing) {
            // Seconds of extra waiting, counted from here. The request has been under way during
            // the fetch and the row building, so it may already be finished.
            const double wait_s = eager_media ? 0.2 : 0.45;
            std::exception_ptr read_failure;
            try {
                QCoro::Task<int> waiting = wait_for_result<int>(read_position, wait_s, ctx.token);
                read_max = co_await std::move(waiting);
            } catch (const TimeoutError &) {
                // A timeout is no failure: read_max stays 0, no row is ticked, and the log line
                // records it.
                read_timed_out = true;
            } catch (...) {
                read_failure = std::current_exception();
            }
            // Both conditions are needed. When the caller cancelled, the whole call ends; a
            // cancellation of the read request alone is treated like any other read failure and
            // costs just the ticks.
            if (is_cancelled_failure(read_failure) && ctx.is_cancelled())
                std::rethrow_exception(read_failure);
            if (read_failure)
                read_max = 0;
        }
        // Finished or not, nothing more is wanted from it.
        read_ctx.token.cancel();
    }
    const double read_wait_ms = elapsed_ms(step);

    // Rows leave in the reverse of the order get_messages gave. The ticks below go by id, not by
    // position, so they do not depend on this step.
    std::reverse(rows.begin(), rows.end());
    // The position covers all ids up to and including itself. With read_max 120, outgoing rows 118
    // and 120 are ticked, outgoing 121 is not, and incoming 119 is left alone. Zero means unknown
    // or nothing read, and no row is touched.
    if (read_max > 0) {
        for (MessageRow &row : rows)
            if (row.out && row.id > 0 && row.id <= read_max)
                row.peer_read = true;
    }

    const QString peer_text = peer_reference_text(peer);
    // Each arg call fills the lowest-numbered markers still left, so the calls must follow the
    // numbering: five timings for %6 to %10, two flags for %11 and %12, then three timings for %13
    // to %15. A new field needs its marker and its argument at matching places.
    LOGGER.info(
        QStringLiteral("session"), QStringLiteral("get_history_detail"),
        QStringLiteral("session=%1 peer=%2 limit=%3 eager_media=%4 rows=%5 client=%6ms resolve=%7ms full=%8ms "
                       "read_state=%9ms read_wait=%10ms read_asked=%11 read_timeout=%12 fetch=%13ms build=%14ms "
                       "total=%15ms")
            .arg(name, peer_text)
            .arg(limit)
            .arg(eager_media ? 1 : 0)
            .arg(rows.size())
            .arg(ms_text(client_ms), ms_text(resolve_ms), ms_text(full_ms), ms_text(read_start_ms),
                 ms_text(read_wait_ms))
            .arg(include_read_state ? 1 : 0)
            .arg(read_timed_out ? 1 : 0)
            .arg(ms_text(fetch_ms), ms_text(build_ms), ms_text(elapsed_ms(total))));
    // The short form for the same call. Its cost is measured anew, so it can be slightly above the
    // total in the detailed line.
    LOGGER.info(QStringLiteral("session"), QStringLiteral("get_history"),
                QStringLiteral("session=%1 peer=%2 limit=%3 eager_media=%4 rows=%5 cost=%6ms")
                    .arg(name, peer_text)
                    .arg(limit)
                    .arg(eager_media ? 1 : 0)
                    .arg(rows.size())
                    .arg(ms_text(elapsed_ms(total))));
    co_return rows;
}
