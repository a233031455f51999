// The capture of target-bot posts (live and backfilled) into captured messages and review items.
#include "listener/listener_service.h"

#include "accounts/session_manager.h"
#include "core/async/run_blocking.h"
#include "core/logger.h"
#include "listener/capture.h"
#include "storage/storage.h"
#include "telegram/client/tl_peers.h"

#include <algorithm>

namespace {
const QString MODULE = QStringLiteral("listener");

// Basic groups pass on their type alone. A channel passes only with the megagroup or gigagroup
// flag, so a plain broadcast channel is refused, as is a chat that could not be resolved.
bool is_group_entity(const TlObject &chat) {
    if (chat.is_null())
        return false;
    if (chat.is("chat"))
        return true;
    return chat.is("channel") && (chat.get_bool("megagroup") || chat.get_bool("gigagroup"));
}

bool is_bot_user(const TlObject &sender) {
    return !sender.is_null() && sender.is("user") && sender.get_bool("bot");
}
}  // namespace

// Resolves a marked id to its user or chat, cache first and server second. A null result means
// "not known": no client, id 0, or a failed request. The local copy of the client keeps that
// object alive across the suspension, even if the member is replaced meanwhile.
QCoro::Task<TlObject> ListenerService::_entity_for(qint64 marked_id) {
    const std::shared_ptr<tg::TelegramClient> c = client;
    TlObject entity;
    if (!c || marked_id == 0)
        co_return entity;
    // The users and chats of every answer are in the cache already: a backfill of hundreds of posts
    // asks the server only for what it has never seen.
    const std::optional<tg::EntityCache::Entry> cached = c->cached(marked_id);
    // An entry can be cached without its object; that case falls through to the request.
    if (cached && !cached->object.is_null())
        co_return cached->object;
    try {
        OpContext ctx;
        entity = co_await c->get_cached_entity(marked_id, ctx);
    } catch (...) {
        // A failed lookup is not passed on as an error. The caller gets a null entity, and
        // _target_bot_context then treats the post as not being a target bot's.
        entity = TlObject();
    }
    co_return entity;
}

// Tests from cheap to costly: message type, button, then the entities, which may need a request.
// Success also has a side effect: the group joins the watched ids and the snapshot other threads
// read is republished.
QCoro::Task<std::optional<ListenerService::MessageContext>> ListenerService::_target_bot_context(
    MessageContext context) {
    std::optional<MessageContext> none;
    if (context.message.is_null() || !context.message.is("message"))
        co_return none;
    // The cheap test first: most group messages have no keyboard at all.
    if (!capture::has_review_button(context.message))
        co_return none;
    // Backfilled messages arrive without sender or chat, so both are looked up here; a live
    // event's own entities are kept when present.
    if (context.sender.is_null())
        context.sender = co_await _entity_for(tg::message_sender_id(context.message));
    if (context.chat.is_null())
        context.chat = co_await _entity_for(tg::message_chat_id(context.message));
    if (!is_bot_user(context.sender) || !is_group_entity(context.chat))
        co_return none;
    // The id comes from the chat entity if possible, then from the message, and last from the raw
    // "id" field. With none of them the post still counts as a target, but no group is recorded.
    qint64 chat_id = tg::marked_id_of(context.chat);
    if (chat_id == 0)
        chat_id = tg::message_chat_id(context.message);
    if (chat_id == 0 && context.chat.has("id"))
        chat_id = context.chat.get_long("id");
    if (chat_id != 0) {
        _bot_dialog_ids.insert(chat_id);
        // Only the first group found sets this; later groups are added to the set and leave it
        // alone.
        if (!target_chat_id)
            target_chat_id = chat_id;
        _publish_watched();
    }
    co_return context;
}

QCoro::Task<bool> ListenerService::_is_target_bot_message(MessageContext context) {
    std::optional<MessageContext> resolved = co_await _target_bot_context(std::move(context));
    co_return resolved.has_value();
}

// Captures without the bot test, for a caller that has already made it. The lock is taken here, so
// _capture_locked must not take it again.
QCoro::Task<void> ListenerService::_capture_message(MessageContext context, bool allow_review_for_existing) {
    AsyncGuard guard = co_await _capture_mutex().lock();
    co_await _capture_locked(std::move(context), allow_review_for_existing);
}

QCoro::Task<bool> ListenerService::_process_message(MessageContext context, bool allow_review_for_existing) {
    // The lock comes before the first suspension, so posts are tested and stored in arrival order.
    AsyncGuard guard = co_await _capture_mutex().lock();
    // Both the test and the store run under the one lock. If the lock were released between them,
    // a later post whose entities are cached could overtake an earlier one waiting for a lookup.
    std::optional<MessageContext> resolved = co_await _target_bot_context(std::move(context));
    if (!resolved)
        co_return false;
    co_await _capture_locked(std::move(*resolved), allow_review_for_existing);
    co_return true;
}

QCoro::Task<void> ListenerService::_on_new_message(tg::TelegramEvent event) {
    // Checked before the lock is requested, so ordinary chatter does not queue behind a capture
    // that is waiting on the database or the network.
    if (event.message.is_null() || !capture::has_review_button(event.message))
        co_return;
    MessageContext context;
    context.message = event.message;
    context.chat = event.chat;
    context.sender = event.sender;
    std::exception_ptr failure;
    try {
        co_await _process_message(std::move(context), false);
    } catch (...) {
        failure = std::current_exception();
    }
    // A live post that cannot be stored is dropped; the listener goes on with the next one.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            LOGGER.error(MODULE, QStringLiteral("监听消息保存失败"), error_text(error));
        } catch (...) {
        }
    }
}

QCoro::Task<void> ListenerService::_capture_locked(MessageContext context, bool allow_review_for_existing) {
    const TlObject message = context.message;
    // Joins, pins and other service events are never captures.
    if (message.is_null() || !message.is("message"))
        co_return;
    // Rows are keyed by chat and message id, so a post lacking either is left out. The chat
    // entity's id is preferred, with the message's own as the fallback.
    qint64 chat_id = context.chat.is_null() ? 0 : tg::marked_id_of(context.chat);
    if (chat_id == 0)
        chat_id = tg::message_chat_id(message);
    const qint64 message_id = message.get_long("id");
    if (chat_id == 0 || message_id == 0)
        co_return;
    const qint64 sender_id = tg::message_sender_id(message);
    // Posts that came through _process_message already have their sender; this serves direct calls
    // to _capture_message. A sender that stays null does not stop the capture.
    if (context.sender.is_null())
        context.sender = co_await _entity_for(sender_id);

    const std::shared_ptr<const ListenerConfig> config = current_config();
    CapturedPayload payload =
        CapturedPayload::from_message(message, chat_id, context.sender, sender_id, config->listener_session);
    const QString target = capture::review_target(message);
    const QString name = capture::customer_name(payload.text_content, target);
    payload.review_customer_name = name;

    Storage *storage = &_storage;
    // The closure runs on a pool thread, so it holds copies and a storage pointer instead of the
    // service. _store_capture is static for the same reason: it cannot reach the listener-thread
    // members.
    auto store = [storage, payload, target, name, allow_review_for_existing] {
        return _store_capture(*storage, payload, target, name, allow_review_for_existing);
    };
    CancelToken none;
    StoreOutcome stored = co_await run_blocking(std::move(store), none, &_pool);
    // Done before the early returns below, so the in-memory position advances even for a post that
    // yields no target or was stored before. When storage reports no positive id, this message's
    // own id is used.
    _raise_config_last_message_id(stored.last_message_id > 0 ? stored.last_message_id : message_id);

    if (target.isEmpty())
        co_return;
    // A post seen both live and in a backfill ends here the second time: it is not new and
    // produced no items, so nothing is announced twice.
    if (!stored.is_new && stored.review_items.isEmpty())
        co_return;
    // The store worked on its own copy of the payload, so the created items must be put into this
    // one before it is turned into the map for the signal.
    payload.review_items = stored.review_items;
    LOGGER.info(MODULE, QStringLiteral("捕获到新消息"),
                QStringLiteral("chat=%1 msg=%2").arg(payload.chat_id).arg(message_id));
    _deliver_capture(payload.to_map());
    if (!stored.review_items.isEmpty())
        _emit_status(QStringLiteral("running"),
                     QStringLiteral("检测到 %1 个待审核目标").arg(stored.review_items.size()));
    else
        _emit_status(QStringLiteral("running"), QStringLiteral("已监听消息 #%1").arg(message_id));
}

// Runs on a pool thread and may use only its arguments and the storage. The message is stored and
// the last id raised first, whatever is then decided about review items.
ListenerService::StoreOutcome ListenerService::_store_capture(Storage &storage,
                                                              const CapturedPayload &payload,
                                                              const QString &target,
                                                              const QString &customer_name,
                                                              bool allow_review_for_existing) {
    StoreOutcome out;
    out.is_new = storage.store_captured_message(payload.to_captured_message());
    // Raised, never lowered, and only that column: the operator's own edits of the row survive.
    out.last_message_id = storage.raise_listener_last_message_id(payload.message_id);
    // Read from storage, not from the service's shared copy. With no stored configuration, user-id
    // targets are not admitted.
    const std::optional<ListenerConfig> config = storage.get_listener_config();
    const bool admits_user_ids = config && config->auto_join_source_for_user_id;
    if (target.isEmpty())
        return out;
    bool exists = false;
    if (allow_review_for_existing && !out.is_new)
        exists = storage.has_review_item_for_source(payload.chat_id, payload.message_id, target);
    // A new message always qualifies. A known one qualifies only when the caller allows it and no
    // item exists yet for the same chat, message and target, so repeated rescans do not duplicate
    // items.
    const bool wanted = out.is_new || (allow_review_for_existing && !exists);
    if (!wanted)
        return out;
    if (!admits_user_ids && capture::is_user_id_target(target))
        return out;
    const QString source_text = Storage::extract_review_content_summary(payload.text_content);
    QMap<QString, QString> names;
    names.insert(target, customer_name);
    out.review_items =
        storage.create_review_items_from_text(payload.text_content, payload.chat_id, payload.message_id,
                                              payload.message_time, source_text, QStringList{target}, names);
    return out;
}

// ---- Backfill ----------------------------------------------------------------------------------

QCoro::Task<int> ListenerService::_backfill(int limit, bool recent, bool allow_review_for_existing,
                                           OpContext ctx) {
    if (!client)
        co_return 0;
    const QList<GroupRef> groups = co_await _scan_groups(recent, ctx);
    if (groups.isEmpty()) {
        last_backfill_count = 0;
        co_return 0;
    }
    Storage *storage = &_storage;
    const QString session = current_config()->listener_session.trimmed();
    auto read_max_ids = [storage, session] { return storage->get_captured_message_max_ids(session); };
    CancelToken none;
    const QHash<QString, qint64> max_ids = co_await run_blocking(std::move(read_max_ids), none, &_pool);

    const int per_cycle = limit > 0 ? limit : BACKFILL_LIMIT;
    int per_group = std::clamp(per_cycle, 8, 48);
    if (recent)
        per_group = std::clamp(per_group / int(groups.size()), 8, 24);

    int count = 0;
    for (const GroupRef &group : groups) {
        QStringList keys;
        if (group.marked_id != 0)
            keys.append(QString::number(group.marked_id));
        if (group.plain_id != 0 && group.plain_id != group.marked_id)
            keys.append(QString::number(group.plain_id));
        if (keys.isEmpty())
            continue;
        qint64 last_seen = 0;
        for (const QString &key : keys)
            last_seen = std::max(last_seen, max_ids.value(key, 0));
        ctx.throw_if_cancelled();
        const int captured = co_await _backfill_group(group, last_seen, per_group, per_cycle, recent,
                                                      allow_review_for_existing, ctx);
        count += captured;
    }
    last_backfill_count = count;
    if (count > 0)
        LOGGER.info(MODULE, QStringLiteral("已补拉遗漏消息"), QStringLiteral("%1 条").arg(count));
    co_return count;
}

QCoro::Task<int> ListenerService::_backfill_group(GroupRef group, qint64 last_seen, int per_group,
                                                  int per_cycle, bool recent,
                                                  bool allow_review_for_existing, OpContext ctx) {
    const std::shared_ptr<tg::TelegramClient> c = client;
    int count = 0;
    if (!c)
        co_return count;
    const tg::PeerRef peer(group.marked_id);
    if (recent || last_seen == 0) {
        QList<TlObject> newest = co_await c->get_messages(peer, per_group, ctx);
        std::reverse(newest.begin(), newest.end());
        for (const TlObject &message : newest) {
            MessageContext context;
            context.message = message;
            const bool captured = co_await _process_message(std::move(context), allow_review_for_existing);
            if (captured)
                ++count;
        }
        co_return count;
    }
    // Page on until caught up: a backlog longer than one page must not hide the posts past it.
    qint64 min_id = last_seen;
    bool more = true;
    while (more && _running.load() && client == c) {
        ctx.throw_if_cancelled();
        const QList<TlObject> page = co_await c->get_messages_after(peer, int(min_id), per_cycle, ctx);
        for (const TlObject &message : page) {
            MessageContext context;
            context.message = message;
            const bool captured = co_await _process_message(std::move(context), allow_review_for_existing);
            if (captured)
                ++count;
        }
        const qint64 last_id = page.isEmpty() ? min_id : page.last().get_long("id");
        more = page.size() >= per_cycle && last_id > min_id;
        min_id = last_id;
    }
    co_return count;
}
