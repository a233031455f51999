// Peer resolution with the per-connection cache, and priming a captured user for a sending account.
#include "accounts/peer_reference.h"
#include "accounts/session_manager.h"
#include "accounts/cancelled_error.h"

#include "core/async/run_blocking.h"
#include "core/async/timing.h"
#include "core/logger.h"
#include "core/ui_text.h"
#include "storage/storage.h"
#include "telegram/client/keyboard.h"
#include "telegram/client/tl_peers.h"

#include <QRegularExpression>

#include <chrono>

namespace {

// Tells number-like text from names, so _resolve_peer does not look digits up as a username. "
// -100123 " passes because of the trim and the optional sign, while "12a" and an empty string do
// not.
bool is_number_text(const QString &text) {
    static const QRegularExpression number(QStringLiteral("^[+-]?\\d+$"));
    return number.match(text.trimmed()).hasMatch();
}

// What a button offers to search for a user id in: caption, URL, callback data and inline query.
QString button_blob(const tg::ButtonCell &cell) {
    // Undecodable bytes are dropped rather than replaced, so digits around them still meet.
    QString data = QString::fromUtf8(cell.data);
    data.remove(QChar::ReplacementCharacter);
    return QStringList{cell.text, cell.url, data, cell.query}.join(QLatin1Char(' '));
}

// Keywords are alternatives: one trimmed, case-insensitive hit is enough, and blank ones are
// skipped. An empty list drops that condition, but the decimal user id must appear in the text in
// either case. With keywords {"Chat"} and id 42, "open chat id=42" is wanted, while "open chat"
// and "id=42" are not.
bool blob_wanted(const QString &blob, const QStringList &keywords, qint64 user_id) {
    const QString lower = blob.toLower();
    if (!keywords.isEmpty()) {
        bool any = false;
        for (const QString &keyword : keywords) {
            const QString k = keyword.trimmed().toLower();
            if (!k.isEmpty() && lower.contains(k)) {
                any = true;
                break;
            }
        }
        if (!any)
            return false;
    }
    return blob.contains(QString::number(user_id));
}

}  // namespace

// Finds the entry by pointer identity, walking the whole map. A client that is not registered
// there gives null, which the cache helpers below accept as "no cache".
std::shared_ptr<RuntimeEntry> SessionManager::_runtime_entry_for_client(const ClientPtr &client) const {
    if (!client)
        return nullptr;
    for (const auto &pair : _runtime_entries) {
        if (pair.second && pair.second->client == client)
            return pair.second;
    }
    return nullptr;
}

// Stores one peer under the aliases of the value that was asked for and under those of the peer
// itself, so a later request in either form hits the cache. A null peer is not stored, because
// _cached_peer returns a null object to mean a miss.
void SessionManager::_cache_resolved_peer(const std::shared_ptr<RuntimeEntry> &entry, const tg::PeerRef &value,
                                          const TlObject &peer) {
    if (!entry || peer.is_null())
        return;
    QStringList aliases = _peer_lookup_aliases(value);
    for (const QString &own : _peer_lookup_aliases(tg::PeerRef(peer))) {
        if (!aliases.contains(own))
            aliases.append(own);
    }
    for (const QString &alias : aliases)
        entry->entity_cache.insert(alias, peer);
}

// Removes the keys that the given value yields. Further aliases that _cache_resolved_peer took
// from the peer itself are not worked out here.
void SessionManager::_forget_resolved_peer(const QString &session_name, const tg::PeerRef &value) {
    const std::shared_ptr<RuntimeEntry> entry = runtime_entry(session_name);
    if (!entry)
        return;
    for (const QString &alias : _peer_lookup_aliases(value))
        entry->entity_cache.remove(alias);
}

TlObject SessionManager::_cached_peer(const RuntimeEntry *entry, const tg::PeerRef &value) {
    if (!entry)
        return {};
    // An empty kind means the reference names no type, and then the first alias hit is accepted
    // without the check below.
    const PeerKindId wanted = _peer_kind_and_id(value);
    for (const QString &alias : _peer_lookup_aliases(value)) {
        const auto it = entry->entity_cache.constFind(alias);
        if (it == entry->entity_cache.constEnd())
            continue;
        // User, basic group and channel ids overlap: a typed reference takes only a peer of its kind.
        if (!wanted.kind.isEmpty()) {
            const PeerKindId found = _peer_kind_and_id(*it);
            // A mismatch moves on to the next alias instead of ending the search, since another
            // alias may still hold the right peer.
            if (found.kind != wanted.kind || found.id != wanted.id)
                continue;
        }
        return *it;
    }
    return {};
}

QCoro::Task<TlObject> SessionManager::resolve_send_peer(QString session_name, tg::PeerRef value, OpContext ctx) {
    const QString name = session_name.trimmed();
    auto lock = _api_lock(name);
    AsyncGuard guard = co_await lock->lock(ctx);
    std::function<QCoro::Task<TlObject>(ClientPtr)> work = [this, value, ctx](ClientPtr client) {
        return _resolve_peer(std::move(client), value, ctx);
    };
    TlObject peer = co_await _sending_client<TlObject>(name, std::move(work), ctx);
    co_return peer;
}

// Tries the cache, then a direct lookup by the client, then a scan of the dialogs, and stops at
// the first that yields a peer. The result is never null: when all three find nothing it throws,
// and _prime_with relies on that.
QCoro::Task<TlObject> SessionManager::_resolve_peer(ClientPtr client, tg::PeerRef value, OpContext ctx) {
    // The manager can be destroyed while this coroutine is suspended, so self is checked after the
    // waits and before members are used again.
    QPointer<SessionManager> self(this);
    if (!client)
        throw AppError(QStringLiteral("未指定账号"));
    const std::shared_ptr<RuntimeEntry> entry = _runtime_entry_for_client(client);
    const TlObject cached = _cached_peer(entry.get(), value);
    if (!cached.is_null())
        co_return cached;

    const PeerKindId kind_id = _peer_kind_and_id(value);
    const QString reference = peer_reference_text(value);
    QList<tg::PeerRef> candidates;
    qint64 numeric = 0;
    const std::optional<tg::PeerRef> typed = _peer_candidate_for_kind(kind_id.kind, kind_id.id);
    // The order matters: a ready object goes to the client as it is, then comes an id with a known
    // kind, then a bare positive id, which adds no candidate and so goes straight to the dialog
    // scan, and last a name.
    if (value.object()) {
        candidates.append(value);
    } else if (typed) {
        candidates.append(*typed);
    } else if (kind_id.id > 0) {
        // A bare number names no kind; the dialogs decide below.
        numeric = kind_id.id;
    } else if (!reference.isEmpty() && !is_number_text(reference)) {
        // A number that does not fit is no id: it is neither looked up nor taken for a name.
        candidates.append(tg::PeerRef(reference));
    }

    TlObject found;
    std::exception_ptr last_failure;
    for (const tg::PeerRef &candidate : candidates) {
        try {
            OpContext step = ctx;
            QCoro::Task<TlObject> asking = client->get_input_entity(candidate, step);
            found = co_await std::move(asking);
        } catch (...) {
            // The failure is kept, not thrown, so that the dialog scan still gets its turn. It is
            // reported at the end if the scan finds nothing either.
            last_failure = std::current_exception();
        }
        if (is_cancelled_failure(last_failure))
            std::rethrow_exception(last_failure);
        if (!found.is_null())
            break;
    }
    if (!self)
        throw CancelledError();

    if (found.is_null()) {
        const qint64 wanted_id = kind_id.id > 0 ? kind_id.id : numeric;
        const QString wanted_name = reference.trimmed().toLower();
        std::exception_ptr scan_failure;
        try {
            tg::DialogIterator dialogs = client->iter_dialogs(200);
            bool more = true;
            while (more) {
                std::optional<tg::Dialog> dialog = co_await dialogs.next(ctx);
                if (!dialog) {
                    more = false;
                    continue;
                }
                const PeerKindId own = _peer_kind_and_id(dialog->peer);
                // With a kind given, both id and kind must agree. For a bare 42, the first dialog
                // whose peer has id 42 wins, whatever its kind.
                bool match = wanted_id > 0 && own.id == wanted_id &&
                             (kind_id.kind.isEmpty() || own.kind == kind_id.kind);
                // Titles are compared only for references without a kind, ignoring case and outer
                // spaces, and the whole title must be equal.
                if (!match && kind_id.kind.isEmpty() && !wanted_name.isEmpty())
                    match = dialog->name.trimmed().toLower() == wanted_name;
                if (match) {
                    // The input form is preferred, as that is also what the direct lookup returns;
                    // the plain peer is the fallback.
                    found = dialog->input_peer.is_null() ? dialog->peer : dialog->input_peer;
                    more = false;
                }
            }
        } catch (...) {
            scan_failure = std::current_exception();
        }
        // The scan is a last resort: only a cancellation of the caller passes on.
        if (is_cancelled_failure(scan_failure))
            std::rethrow_exception(scan_failure);
    }
    if (!self)
        throw CancelledError();
    // The client's own failure says more than the general message, so it takes precedence. The
    // general one remains for cases where no lookup threw, such as a bare id that is in no dialog.
    if (found.is_null()) {
        if (last_failure)
            std::rethrow_exception(last_failure);
        throw AppError(QStringLiteral("无法定位会话对象：%1").arg(reference));
    }
    // The entry is looked up again because the runtime entries may have changed during the waits.
    // If the client is no longer registered, nothing is cached but the peer is still returned.
    _cache_resolved_peer(_runtime_entry_for_client(client), value, found);
    co_return found;
}

// Joins through either an invite code or a public username. A failed invite import reaches the
// caller, while on the username path only a failed lookup or a cancellation does.
QCoro::Task<TlObject> SessionManager::_join_source_by_link(ClientPtr client, QString link, OpContext ctx) {
    const JoinTarget target = parse_source_join_link(link, QStringLiteral("缺少监听报告群链接"),
                                                     QStringLiteral("监听报告群链接格式不正确"));
    // A missing or malformed link is reported through target.error, so it is rejected before any
    // request is sent.
    if (!target.error.isEmpty())
        throw AppError(target.error);
    if (!target.invite_code.isEmpty()) {
        QCoro::Task<TlObject> importing = client->import_chat_invite(target.invite_code, ctx);
        co_return co_await std::move(importing);
    }
    QCoro::Task<TlObject> looking = client->get_entity(tg::PeerRef(target.username), ctx);
    const TlObject peer = co_await std::move(looking);
    std::exception_ptr join_failure;
    try {
        QCoro::Task<TlObject> joining = client->join_channel(tg::PeerRef(peer), ctx);
        co_await std::move(joining);
    } catch (...) {
        // Already a member, or a public group that lets its messages be read without joining.
        join_failure = std::current_exception();
    }
    if (is_cancelled_failure(join_failure))
        std::rethrow_exception(join_failure);
    co_return peer;
}

// Asks whether the client can already address the user. Any failure except a cancellation counts
// as "not yet" and gives false, which lets _prime_with repeat the question after each step that
// may have taught the client about the user.
QCoro::Task<bool> SessionManager::_prime_try(ClientPtr client, std::shared_ptr<RuntimeEntry> entry, qint64 user_id,
                                             OpContext ctx) {
    TlObject input;
    std::exception_ptr failure;
    try {
        QCoro::Task<TlObject> asking = client->get_input_entity(tg::PeerRef::user(user_id), ctx);
        input = co_await std::move(asking);
    } catch (...) {
        failure = std::current_exception();
    }
    if (is_cancelled_failure(failure))
        std::rethrow_exception(failure);
    if (input.is_null())
        co_return false;
    // Entry is null for a temporary client, whose result is not cached. For a registered one, user
    // 42 is stored under "User:42".
    if (entry)
        entry->entity_cache.insert(QStringLiteral("User:%1").arg(user_id), input);
    co_return true;
}

// Checks the input, borrows a client, leaves the work to _prime_with and then cleans up. Failures
// of the borrowing or the priming, cancellation included, are logged and returned as false.
QCoro::Task<bool> SessionManager::prime_user_entity_from_source(QString session_name, QString source_chat_id,
                                                                qint64 source_message_id, QString user_id,
                                                                QStringList private_keywords,
                                                                bool allow_join_source, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    // Captured ids arrive as text of any length: an id that does not fit is no id.
    const qint64 user = parse_id_text(user_id).value_or(0);
    const QString chat = source_chat_id.trimmed();
    // The upper bound is needed because _prime_with narrows the message id to int. The zero that
    // stands for an unreadable user id is refused here too.
    if (user <= 0 || chat.isEmpty() || source_message_id <= 0 || source_message_id > INT_MAX)
        co_return false;

    ClientPtr client;
    bool temporary = false;
    bool primed = false;
    std::exception_ptr failure;
    try {
        std::pair<ClientPtr, bool> lent = co_await _client_for_sending(name, ctx);
        client = lent.first;
        temporary = lent.second;
        primed = co_await _prime_with(client, temporary, name, chat, source_message_id, user, private_keywords,
                                      allow_join_source, ctx);
    } catch (...) {
        // The failure is stored because C++ does not allow co_await inside a catch block, and the
        // cleanup below has to wait.
        failure = std::current_exception();
    }
    // Only a client made for this call is shut down; a shared one stays connected. A failing
    // disconnect is swallowed so that the session store is still closed afterwards.
    if (temporary && client) {
        try {
            co_await client->disconnect();
        } catch (...) {
        }
        QCoro::Task<void> closing = client->close_session_store_async();
        co_await std::move(closing);
    }
    if (failure) {
        LOGGER.warning(QStringLiteral("send"), QStringLiteral("建立审核私聊入口失败"),
                       QStringLiteral("%1 -> User:%2 :: %3").arg(name).arg(user).arg(simplify_error_text(failure)));
        co_return false;
    }
    co_return primed && self;
}

// Goes from the cheapest step to the most intrusive: ask the client, resolve the source chat
// (joining it if allowed), fetch the message, then press matching buttons. It returns true as soon
// as _prime_try succeeds.
QCoro::Task<bool> SessionManager::_prime_with(ClientPtr client, bool temporary, QString session_name,
                                              QString source_chat_id, qint64 source_message_id, qint64 user_id,
                                              QStringList private_keywords, bool allow_join_source,
                                              OpContext ctx) {
    QPointer<SessionManager> self(this);
    const std::shared_ptr<RuntimeEntry> entry = temporary ? nullptr : _runtime_entry_for_client(client);
    const bool known = co_await _prime_try(client, entry, user_id, ctx);
    if (known)
        co_return true;

    TlObject source;
    std::exception_ptr first_error;
    try {
        source = co_await _resolve_peer(client, tg::PeerRef(source_chat_id), ctx);
    } catch (...) {
        first_error = std::current_exception();
    }
    if (!self)
        throw CancelledError();
    // A null source means that _resolve_peer threw, so first_error is set wherever it is rethrown
    // below.
    if (source.is_null()) {
        if (is_cancelled_failure(first_error) || !allow_join_source)
            std::rethrow_exception(first_error);
        QCoro::Task<std::optional<ListenerConfig>> reading =
            run_blocking([storage = &_storage] { return storage->get_listener_config(); }, ctx.token);
        const std::optional<ListenerConfig> config = co_await std::move(reading);
        const QString link = config ? config->source_group_link.trimmed() : QString();
        if (link.isEmpty())
            std::rethrow_exception(first_error);
        std::exception_ptr join_error;
        try {
            co_await _join_source_by_link(client, link, ctx);
        } catch (...) {
            join_error = std::current_exception();
        }
        // The join failure is only logged. The caller gets the original resolve failure, which
        // tells why the source chat could not be used.
        if (join_error) {
            if (is_cancelled_failure(join_error))
                std::rethrow_exception(join_error);
            LOGGER.warning(QStringLiteral("send"), QStringLiteral("发送号加入监听报告群失败"),
                           simplify_error_text(join_error));
            std::rethrow_exception(first_error);
        }
        LOGGER.info(QStringLiteral("send"), QStringLiteral("发送号已加入监听报告群"), link);
        // The chat is resolved again by its id instead of taking the peer that the join returned,
        // because the configured link is not checked against source_chat_id. A failure here goes
        // to the caller.
        source = co_await _resolve_peer(client, tg::PeerRef(source_chat_id), ctx);
    }

    const int message_id = int(source_message_id);
    const tg::PeerRef source_ref(source);
    QCoro::Task<std::optional<TlObject>> fetching = client->get_message_by_id(source_ref, message_id, ctx);
    std::optional<TlObject> message = co_await std::move(fetching);
    // Without the message there are no buttons to try, but resolving or joining the chat may
    // already have made the user known, so one more attempt is made.
    if (!message) {
        const bool last = co_await _prime_try(client, entry, user_id, ctx);
        co_return last;
    }
    // Fetching the message shows the client the users it names.
    const bool learnt = co_await _prime_try(client, entry, user_id, ctx);
    if (learnt)
        co_return true;

    bool reached = false;
    for (const tg::ButtonCell &cell : tg::message_buttons(*message)) {
        // A reply-keyboard button would post its caption into the source group: never pressed.
        if (!cell.inline_keyboard)
            continue;
        if (!blob_wanted(button_blob(cell), private_keywords, user_id))
            continue;
        std::exception_ptr click_failure;
        try {
            // The press runs in a child context, so the check of ctx below tells a cancelled
            // caller from a press that merely failed or timed out.
            OpContext step = ctx.child();
            QCoro::Task<tg::ButtonAnswer> clicking = client->click(*message, cell.row, cell.column, step);
            co_await with_timeout(std::move(clicking), 8.0, step);
        } catch (...) {
            // A failed press does not end the loop: it may still have had an effect, so the user
            // is asked for again in any case.
            click_failure = std::current_exception();
        }
        if (ctx.is_cancelled())
            throw CancelledError();
        // What a press sets off can arrive later than its answer, hence the short pause before
        // asking again.
        co_await sleep_for(std::chrono::milliseconds(400), ctx);
        if (!self)
            throw CancelledError();
        reached = co_await _prime_try(client, entry, user_id, ctx);
        if (reached) {
            LOGGER.info(QStringLiteral("send"), QStringLiteral("已通过审核私聊按钮建立目标实体"),
                        QStringLiteral("%1 -> User:%2").arg(session_name).arg(user_id));
            break;
        }
    }
    if (reached)
        co_return true;
    // Also reached when no button matched; this last answer becomes the result.
    const bool last = co_await _prime_try(client, entry, user_id, ctx);
    co_return last;
}
