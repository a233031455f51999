// What the operator does to a chat besides reading it: sending, editing, pinning and deleting
// messages, muting and blocking, deleting a dialog for both sides, and searching a dialog.
#include "accounts/account_errors.h"
#include "accounts/peer_reference.h"
#include "accounts/session_manager.h"

#include "core/logger.h"
#include "core/ui_text.h"
#include "telegram/client/media_info.h"

#include <QFileInfo>

#include <climits>

namespace {

const QString SEND = QStringLiteral("send");

// Leaving a group may be refused as an ignorable refusal; what the caller then logs and says.
struct LeaveTexts {
    QString warning;
    QString failure;
};

// Judges by the suffix alone, without opening the file. "a.JPG" becomes ".jpg" and matches; a name
// without a suffix becomes "." and does not.
bool is_single_photo_or_video(const QString &path) {
    static const QStringList kinds{".bmp", ".jpeg", ".gif", ".jpg", ".png", ".webp",
                                   ".avi", ".mkv",  ".mov", ".mp4", ".webm"};
    const QString suffix = QStringLiteral(".") + QFileInfo(path).suffix().toLower();
    return kinds.contains(suffix);
}

}  // namespace

// Drops blank entries, missing paths and folders, and keeps the order and any duplicates. The
// result may be empty, which send_files turns into an error.
QStringList _existing_send_files(const QStringList &paths) {
    QStringList out;
    for (const QString &raw : paths) {
        const QString path = raw.trimmed();
        if (path.isEmpty())
            continue;
        const QFileInfo info(path);
        if (info.exists() && info.isFile())
            out.append(path);
    }
    return out;
}

// Takes no lock, because send_text already holds the account's lock around it. The peer is
// resolved here and not earlier, since the client that will send is known only once
// _sending_client passes it in.
QCoro::Task<TlObject> SessionManager::_send_text_with(ClientPtr client, tg::PeerRef peer, QString text,
                                                      int reply_to, OpContext ctx) {
    const TlObject input = co_await _resolve_peer(client, peer, ctx);
    QCoro::Task<TlObject> sending = client->send_message(tg::PeerRef(input), text, reply_to, ctx);
    co_return co_await std::move(sending);
}

// The pattern shared by the sending methods below: take the account's lock, pack the request into
// a callback, let _sending_client supply the client, and log afterwards.
QCoro::Task<TlObject> SessionManager::send_text(QString session_name, tg::PeerRef peer, QString text, int reply_to,
                                                OpContext ctx) {
    const QString name = session_name.trimmed();
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    // The lambda is not a coroutine itself. It passes its captures on as by-value arguments, which
    // the frame of _send_text_with keeps, so that coroutine does not depend on the lambda staying
    // alive.
    std::function<QCoro::Task<TlObject>(ClientPtr)> work = [this, peer, text, reply_to, ctx](ClientPtr client) {
        return _send_text_with(std::move(client), peer, text, reply_to, ctx);
    };
    TlObject sent = co_await _sending_client<TlObject>(name, std::move(work), ctx);
    // A failed send throws before this line. The log names the account and the peer but not the
    // text.
    LOGGER.info(SEND, QStringLiteral("文本消息已发送"), QStringLiteral("%1 -> %2").arg(name, peer_reference_text(peer)));
    co_return sent;
}

// Expects at least one path, which send_files ensures. One file and several files use different
// client calls, but both answer with a list, so callers need not tell them apart.
QCoro::Task<QList<TlObject>> SessionManager::_send_files_with(ClientPtr client, tg::PeerRef peer, QStringList files,
                                                              QString caption, int reply_to, OpContext ctx) {
    const TlObject input = co_await _resolve_peer(client, peer, ctx);
    QList<TlObject> sent;
    if (files.size() == 1) {
        // Anything but a picture or a video goes as a plain document, whatever the client would guess.
        const bool as_document = !is_single_photo_or_video(files.first());
        QCoro::Task<TlObject> sending =
            client->send_file(tg::PeerRef(input), files.first(), caption, reply_to, as_document, ctx);
        sent.append(co_await std::move(sending));
    } else {
        // The document choice above is made for a single file only; this call is given no such
        // flag.
        QCoro::Task<QList<TlObject>> sending = client->send_files(tg::PeerRef(input), files, caption, reply_to, ctx);
        sent = co_await std::move(sending);
    }
    co_return sent;
}

QCoro::Task<QList<TlObject>> SessionManager::send_files(QString session_name, tg::PeerRef peer, QStringList files,
                                                        QString caption, int reply_to, OpContext ctx) {
    const QString name = session_name.trimmed();
    // Checked before the lock, so a request with nothing to send fails without waiting for the
    // account. Missing files are passed over as long as one is left: of three paths with one
    // missing, two are sent and the log counts 2.
    const QStringList existing = _existing_send_files(files);
    if (existing.isEmpty())
        throw AppError(QStringLiteral("未找到可发送的文件"));
    const QString trimmed_caption = caption.trimmed();
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    std::function<QCoro::Task<QList<TlObject>>(ClientPtr)> work = [this, peer, existing, trimmed_caption, reply_to,
                                                                   ctx](ClientPtr client) {
        return _send_files_with(std::move(client), peer, existing, trimmed_caption, reply_to, ctx);
    };
    QList<TlObject> sent = co_await _sending_client<QList<TlObject>>(name, std::move(work), ctx);
    LOGGER.info(SEND, QStringLiteral("附件消息已发送"),
                QStringLiteral("%1 -> %2 %3个").arg(name, peer_reference_text(peer)).arg(existing.size()));
    co_return sent;
}

// The action code picks the request: 0 edits, 1 pins, anything else deletes. Only an edit yields
// an object from the client; for the other two the answer stays a default-constructed TlObject.
QCoro::Task<TlObject> SessionManager::_message_action_with(ClientPtr client, tg::PeerRef peer, int action,
                                                           qint64 message_id, QString text, OpContext ctx) {
    const TlObject input = co_await _resolve_peer(client, peer, ctx);
    const int id = int(message_id);
    TlObject answer;
    if (action == 0) {
        QCoro::Task<TlObject> editing = client->edit_message(tg::PeerRef(input), id, text, ctx);
        answer = co_await std::move(editing);
    } else if (action == 1) {
        // Silent, and for both sides.
        QCoro::Task<void> pinning = client->pin_message(tg::PeerRef(input), id, true, false, ctx);
        co_await std::move(pinning);
    } else {
        QCoro::Task<void> deleting = client->delete_messages(tg::PeerRef(input), QList<int>{id}, true, ctx);
        co_await std::move(deleting);
    }
    co_return answer;
}

// The common path of the edit, pin and delete methods below, which differ only in the action code
// and the text. Errors pass straight through to the caller, so the log line stands for a finished
// action.
QCoro::Task<TlObject> SessionManager::_message_action(QString session_name, tg::PeerRef peer, int action,
                                                      qint64 message_id, QString text, OpContext ctx) {
    const QString name = session_name.trimmed();
    TlObject answer;
    {
        // The inner scope ends the guard, so the account's lock is free again before the logging.
        auto lock = _api_lock(name);
        AsyncGuard guard = co_await lock->lock(ctx);
        std::function<QCoro::Task<TlObject>(ClientPtr)> work = [this, peer, action, message_id, text,
                                                                ctx](ClientPtr client) {
            return _message_action_with(std::move(client), peer, action, message_id, text, ctx);
        };
        answer = co_await _sending_client<TlObject>(name, std::move(work), ctx);
    }
    // The order must follow the action codes: index 0 edited, 1 pinned, 2 deleted. value() answers
    // an empty string for an index outside the list, where operator[] would not be allowed.
    static const QStringList done{QStringLiteral("消息已编辑"), QStringLiteral("消息已置顶"),
                                  QStringLiteral("消息已删除")};
    LOGGER.info(SEND, done.value(action), QStringLiteral("%1 -> %2 #%3").arg(name, peer_reference_text(peer)).arg(message_id));
    co_return answer;
}

// Not a coroutine: it moves its arguments on and returns the task of _message_action. The 0 must
// stay in step with the edit branch of _message_action_with.
QCoro::Task<TlObject> SessionManager::edit_message(QString session_name, tg::PeerRef peer, qint64 message_id,
                                                   QString text, OpContext ctx) {
    return _message_action(std::move(session_name), std::move(peer), 0, message_id, std::move(text), std::move(ctx));
}

// Code 1 is the pin branch, which ignores the text, so an empty one is passed.
QCoro::Task<TlObject> SessionManager::pin_message_for_both(QString session_name, tg::PeerRef peer, qint64 message_id,
                                                           OpContext ctx) {
    return _message_action(std::move(session_name), std::move(peer), 1, message_id, QString(), std::move(ctx));
}

// Code 2 falls into the last branch of _message_action_with. Since that branch also takes every
// unknown code, a new action needs its own test before it.
QCoro::Task<TlObject> SessionManager::delete_message_for_both(QString session_name, tg::PeerRef peer,
                                                              qint64 message_id, OpContext ctx) {
    return _message_action(std::move(session_name), std::move(peer), 2, message_id, QString(), std::move(ctx));
}

// Codes 0 and 1 mute and unmute, 2 blocks, and anything else unblocks. Setting the mute gives no
// answer of its own, so it reports true once the call has returned.
QCoro::Task<bool> SessionManager::_peer_setting_with(ClientPtr client, tg::PeerRef peer, int action, OpContext ctx) {
    const TlObject input = co_await _resolve_peer(client, peer, ctx);
    if (action == 0 || action == 1) {
        // Both arguments follow from the code: muting passes the largest int with true, unmuting
        // passes 0 with false.
        const bool muted = action == 0;
        QCoro::Task<void> setting =
            client->set_notify_settings(tg::PeerRef(input), muted ? INT_MAX : 0, muted, ctx);
        co_await std::move(setting);
        co_return true;
    }
    if (action == 2) {
        QCoro::Task<bool> blocking = client->block(tg::PeerRef(input), ctx);
        co_return co_await std::move(blocking);
    }
    QCoro::Task<bool> unblocking = client->unblock(tg::PeerRef(input), ctx);
    co_return co_await std::move(unblocking);
}

// The common path of muting and blocking. The request runs under the account's lock; the cache and
// the log are dealt with after the lock is released.
QCoro::Task<void> SessionManager::_peer_setting(QString session_name, tg::PeerRef peer, int action, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    {
        auto lock = _api_lock(name);
        AsyncGuard guard = co_await lock->lock(ctx);
        std::function<QCoro::Task<bool>(ClientPtr)> work = [this, peer, action, ctx](ClientPtr client) {
            return _peer_setting_with(std::move(client), peer, action, ctx);
        };
        co_await _sending_client<bool>(name, std::move(work), ctx);
    }
    // The setting has already been made on the server, so a manager that has gone means there is
    // no cache left to update, and the method returns quietly instead of throwing.
    if (!self)
        co_return;
    const QString target = QStringLiteral("%1 -> %2").arg(name, peer_reference_text(peer));
    // Codes 0 and 1 change the mute state, so the cached state of the account is dropped. Blocking
    // and unblocking leave it alone.
    if (action <= 1) {
        clear_cached_state(name);
        LOGGER.info(SEND, QStringLiteral("会话静音已更新"),
                    target + QStringLiteral(" muted=%1").arg(action == 0 ? QStringLiteral("true") : QStringLiteral("false")));
    } else if (action == 2) {
        LOGGER.info(SEND, QStringLiteral("已拉黑会话对象"), target);
    } else {
        LOGGER.info(SEND, QStringLiteral("已取消拉黑会话对象"), target);
    }
}

// Mind the direction: muted true becomes code 0 and false becomes code 1, the reverse of the usual
// number for a bool.
QCoro::Task<void> SessionManager::set_dialog_mute(QString session_name, tg::PeerRef peer, bool muted, OpContext ctx) {
    return _peer_setting(std::move(session_name), std::move(peer), muted ? 0 : 1, std::move(ctx));
}

// Code 2 must match both the block branch of _peer_setting_with and the log branch of
// _peer_setting.
QCoro::Task<void> SessionManager::block_peer(QString session_name, tg::PeerRef peer, OpContext ctx) {
    return _peer_setting(std::move(session_name), std::move(peer), 2, std::move(ctx));
}

// Code 3 has no test of its own; it reaches the last branch in both methods.
QCoro::Task<void> SessionManager::unblock_peer(QString session_name, tg::PeerRef peer, OpContext ctx) {
    return _peer_setting(std::move(session_name), std::move(peer), 3, std::move(ctx));
}

// ---- Deleting a dialog for both sides -----------------------------------------------------------

QCoro::Task<bool> SessionManager::_remove_dialog_remote(ClientPtr client, QString session_name, TlObject entity,
                                                        QString warning_module, QString leave_channel_warning,
                                                        QString leave_chat_warning, QString removal_warning,
                                                        bool throw_leave_failures, OpContext ctx) {
    bool restricted = false;
    const tg::PeerRef target(entity);
    std::exception_ptr failure;
    const bool is_channel = entity.is("channel") || entity.is("inputPeerChannel") || entity.is("inputChannel");
    const bool is_chat = entity.is("chat") || entity.is("inputPeerChat");
    const bool is_user = entity.is("user") || entity.is("inputPeerUser");
    if (is_channel || is_chat) {
        try {
            if (is_channel) {
                QCoro::Task<void> leaving = client->leave_channel(target, ctx);
                co_await std::move(leaving);
            } else {
                QCoro::Task<void> leaving = client->leave_chat(target, true, ctx);
                co_await std::move(leaving);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (!_is_ignorable_removal_error(failure)) {
                if (throw_leave_failures)
                    throw AppError((is_channel ? QStringLiteral("退群/退频道失败：%1") : QStringLiteral("退出群聊失败：%1"))
                                       .arg(simplify_error_text(failure)));
                std::rethrow_exception(failure);
            }
            restricted = co_await _remember_account_limited(session_name, failure, ctx);
            LOGGER.warning(warning_module, is_channel ? leave_channel_warning : leave_chat_warning,
                           simplify_error_text(failure));
        }
        // Leaving a channel is its removal: Telegram drops the dialog with the membership, and the
        // client's dialog removal of a channel would only send the leave a second time.
        if (is_channel)
            co_return restricted;
        // What is left of the basic group's dialog goes locally; nothing there may fail the removal.
        try {
            QCoro::Task<void> removing = client->delete_dialog(target, false, ctx);
            co_await std::move(removing);
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
        }
        co_return restricted;
    }
    const bool revoke = is_user && !entity.get_bool("bot");
    failure = nullptr;
    try {
        QCoro::Task<void> removing = client->delete_dialog(target, revoke, ctx);
        co_await std::move(removing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!_is_ignorable_removal_error(failure))
            std::rethrow_exception(failure);
        restricted = co_await _remember_account_limited(session_name, failure, ctx);
        LOGGER.warning(warning_module, removal_warning, simplify_error_text(failure));
    }
    co_return restricted;
}

// Works in two steps, finding the entity and then removing it, and treats refusals the same way in
// both: an ignorable one is logged and the method returns normally, so delete_dialog_for_both goes
// on to clean up locally. Other errors are thrown.
QCoro::Task<bool> SessionManager::_delete_dialog_with(ClientPtr client, QString session_name, tg::PeerRef peer,
                                                      OpContext ctx) {
    TlObject entity;
    std::exception_ptr failure;
    try {
        const TlObject input = co_await _resolve_peer(client, peer, ctx);
        // The resolved input alone would not do: the removal reads the bot flag of the full entity
        // to decide whether to delete for both sides.
        QCoro::Task<TlObject> fetching = client->get_entity(tg::PeerRef(input), ctx);
        entity = co_await std::move(fetching);
    } catch (const CancelledError &) {
        // Rethrown at once, so that a cancellation is not wrapped into the locating error below.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Thrown before any removal was attempted, so the dialog is untouched on the server and,
        // since the caller stops too, in the local caches.
        if (!_is_ignorable_removal_error(failure))
            throw AppError(QStringLiteral("远端会话定位失败：%1").arg(simplify_error_text(failure)));
        co_await _remember_account_limited(session_name, failure, ctx);
        LOGGER.warning(SEND, QStringLiteral("删除会话远端定位失败，已转为本地移除"), simplify_error_text(failure));
        co_return false;
    }
    // The true near the end asks for readable errors when leaving fails, since a single deletion
    // reports straight to the operator.
    const bool restricted = co_await _remove_dialog_remote(
        client, session_name, entity, SEND, QStringLiteral("退出群/频道被 Telegram 拒绝，已转为本地移除"),
        QStringLiteral("退出群聊被 Telegram 拒绝，已转为本地移除"),
        QStringLiteral("删除会话远端清理被 Telegram 拒绝，已转为本地移除"), true, ctx);
    co_return restricted;
}

// The remote part runs first and under the lock; the local caches are cleared only when it
// returned without throwing.
QCoro::Task<void> SessionManager::delete_dialog_for_both(QString session_name, tg::PeerRef peer, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    {
        auto lock = _api_lock(name);
        AsyncGuard guard = co_await lock->lock(ctx);
        // The account name goes along because a refusal is remembered under it.
        std::function<QCoro::Task<bool>(ClientPtr)> work = [this, name, peer, ctx](ClientPtr client) {
            return _delete_dialog_with(std::move(client), name, peer, ctx);
        };
        co_await _sending_client<bool>(name, std::move(work), ctx);
    }
    if (!self)
        co_return;
    // Also reached after an ignorable refusal, so the dialog disappears locally even if the server
    // kept it. The cached state and the resolved peer both have to go, or later calls could still
    // be served from entries of the deleted dialog.
    clear_cached_state(name);
    _forget_resolved_peer(name, peer);
    LOGGER.info(SEND, QStringLiteral("会话已删除"), QStringLiteral("%1 -> %2").arg(name, peer_reference_text(peer)));
}

// ---- Searching a dialog -----------------------------------------------------------------------

QCoro::Task<QList<MessageRow>> SessionManager::search_messages(QString session_name, tg::PeerRef peer, QString query,
                                                               int limit, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    const QString wanted = query.trimmed();
    // A blank search is answered with the plain history, of at most 80 messages: a limit of 200
    // becomes 80 and a limit of 50 stays 50. The cap does not apply to a real search.
    if (wanted.isEmpty()) {
        // Before any lock: the history takes the account's lock itself.
        QList<MessageRow> plain = co_await get_history(name, peer, std::min(limit, 80), false, QString(), false, ctx);
        co_return plain;
    }
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    if (!self)
        throw CancelledError();
    ClientPtr client = co_await ensure_workbench_client(name, ctx);
    const TlObject input = co_await _resolve_peer(client, peer, ctx);
    TlObject full;
    // The full entity only improves the names and the avatar. If fetching it fails, full stays
    // null and the search goes on with the input; a cancellation still ends it.
    try {
        QCoro::Task<TlObject> fetching = client->get_entity(tg::PeerRef(input), ctx);
        full = co_await std::move(fetching);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
    }
    // Either test is enough, so a private chat is recognised from the input even when the entity
    // could not be fetched.
    const bool is_private = input.is("inputPeerUser") || full.is("user");
    QString sender_name;
    if (full.is("user")) {
        QStringList parts;
        // First and last name are joined without stray spaces: "A" and "B" give "A B", and a blank
        // last name gives just "A". The username stands in only when both are blank.
        for (const char *field : {"first_name", "last_name"}) {
            const QString part = full.has(field) ? full.get_string(field).trimmed() : QString();
            if (!part.isEmpty())
                parts.append(part);
        }
        sender_name = parts.join(QLatin1Char(' '));
        if (sender_name.isEmpty() && full.has("username"))
            sender_name = full.get_string("username").trimmed();
    }
    // Falls back to the input, so the avatar can still be found without the full entity.
    const PeerKindId kind_id = _peer_kind_and_id(full.is_null() ? input : full);
    QString avatar;
    if (kind_id.id > 0) {
        const QString path = _peer_avatar_cache_path(name, kind_id.id);
        // Only an avatar already on disk is used; a search does not download one.
        if (QFileInfo::exists(path))
            avatar = path;
    }
    QCoro::Task<QList<TlObject>> searching = client->search_messages(tg::PeerRef(input), wanted, limit, ctx);
    const QList<TlObject> found = co_await std::move(searching);
    // One cache serves all rows of this search, so a name found for one message can be reused for
    // the next. Shared ownership lets the row builder hold it across its own awaits.
    auto sender_cache = std::make_shared<SenderNameCache>();
    QList<MessageRow> rows;
    for (const TlObject &message : found) {
        MessageRow row = co_await _build_message_row(client, name, message, is_private, sender_name, sender_cache,
                                                     avatar, false, ctx);
        // Putting each row in front reverses the client's order: messages 30, 20, 10 become rows
        // 10, 20, 30.
        rows.prepend(std::move(row));
    }
    co_return rows;
}

// ---- Wiping an account's dialogs ----------------------------------------------------------------

QCoro::Task<ClearDialogsResult> SessionManager::_clear_dialogs_with(ClientPtr client, QString session_name,
                                                                    ReadProgress progress, OpContext ctx) {
    // The dialogs are listed completely before the first one is removed, so the removals cannot
    // shift the list that is being walked.
    QCoro::Task<QList<tg::Dialog>> listing = client->get_dialogs(std::nullopt, ctx);
    const QList<tg::Dialog> dialogs = co_await std::move(listing);
    // The account's chat with itself is left out here, so it is neither wiped nor counted in
    // total.
    QList<tg::Dialog> wanted;
    for (const tg::Dialog &dialog : dialogs)
        if (!dialog.is_self)
            wanted.append(dialog);
    ClearDialogsResult result;
    result.total = int(wanted.size());
    int index = 0;
    for (const tg::Dialog &dialog : wanted) {
        // Raised before the attempt, so failed dialogs count as well and the progress always ends
        // at total.
        ++index;
        const PeerKindId kind_id = _peer_kind_and_id(dialog.entity);
        // The peer is noted before its removal is tried, so peers also holds dialogs whose removal
        // then fails. Those without a usable id are still removed but not listed.
        if (kind_id.id > 0) {
            QString title = dialog.name;
            if (title.isEmpty() && dialog.entity.has("title"))
                title = dialog.entity.get_string("title");
            if (title.isEmpty() && dialog.entity.has("username"))
                title = dialog.entity.get_string("username");
            // Kind "user" with id 7 gives the key "user:7"; without a kind it is just "7".
            const QString key =
                kind_id.kind.isEmpty() ? QString::number(kind_id.id) : QStringLiteral("%1:%2").arg(kind_id.kind).arg(kind_id.id);
            result.peers.append(QVariantMap{{QStringLiteral("peer_id"), kind_id.id},
                                            {QStringLiteral("peer_key"), key},
                                            {QStringLiteral("title"), title}});
        }
        std::exception_ptr failure;
        bool restricted = false;
        try {
            restricted = co_await _remove_dialog_remote(
                client, session_name, dialog.entity, QStringLiteral("workbench"),
                QStringLiteral("批量退出群/频道被 Telegram 拒绝，已转为本地移除"),
                QStringLiteral("批量退出群聊被 Telegram 拒绝，已转为本地移除"),
                QStringLiteral("批量删除远端清理被 Telegram 拒绝，已转为本地移除"), false, ctx);
        } catch (const CancelledError &) {
            // A cancellation ends the whole run and no result is returned, whereas any other error
            // costs only its own dialog.
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        // An ignorable refusal returns normally from _remove_dialog_remote and therefore counts as
        // cleared. Of five dialogs with one hard error, cleared is 4 and failed is 1, so the two
        // add up to total.
        if (failure)
            ++result.failed;
        else
            ++result.cleared;
        // Once true it stays true, however the later dialogs go.
        result.restricted = result.restricted || restricted;
        // The callback may be empty, and calling an empty std::function would throw. What it
        // throws itself is dropped, so a display problem cannot stop the wiping halfway.
        if (progress) {
            try {
                progress(index, result.total, dialog.name);
            } catch (...) {
            }
        }
    }
    co_return result;
}

// Does the wiping with a temporary client under the account's lock, then clears the cached state.
// A dialog that fails shows only in the counts; errors outside the loop, such as a failed listing,
// are thrown.
QCoro::Task<ClearDialogsResult> SessionManager::clear_account_dialogs(QString session_name, ReadProgress progress,
                                                                      OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    ClearDialogsResult result;
    {
        auto lock = _api_lock(name);
        AsyncGuard guard = co_await lock->lock(ctx);
        // The workbench client is let go before the temporary one is opened for the same account.
        // The lock is already held, so no other method that takes it can bring the workbench
        // client back in between.
        co_await detach_workbench_session(name);
        if (!self)
            throw CancelledError();
        std::function<QCoro::Task<ClearDialogsResult>(ClientPtr)> work = [this, name, progress, ctx](ClientPtr client) {
            return _clear_dialogs_with(std::move(client), name, progress, ctx);
        };
        result = co_await temporary_authorized_client<ClearDialogsResult>(name, QStringLiteral("workbench"),
                                                                          std::move(work), ctx);
    }
    // The counts are already known, so they are returned even when the manager has gone; only the
    // cache and the log are skipped.
    if (!self)
        co_return result;
    clear_cached_state(name);
    LOGGER.info(QStringLiteral("workbench"), QStringLiteral("账号会话已批量清理"),
                QStringLiteral("%1 total=%2 ok=%3 failed=%4").arg(name).arg(result.total).arg(result.cleared).arg(result.failed));
    co_return result;
}
