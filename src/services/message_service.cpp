#include "services/message_service.h"

namespace {

// ---- The operations the lanes run: each forwards to the session manager while it exists. ------

QCoro::Task<QList<MessageRow>> fetch_history(QPointer<SessionManager> manager, QString session_name,
                                             QString peer_id, int limit, bool eager_media, QString peer_title,
                                             bool include_read_state, OpContext ctx) {
    // Checked when the lane runs the operation, since the manager may have been destroyed after
    // the lane was requested. The same guard opens the other operations below.
    if (!manager)
        throw CancelledError();
    // The peer travels through the lane as text and becomes a PeerRef here, at the call to the
    // manager.
    QCoro::Task<QList<MessageRow>> fetching = manager->get_history(
        session_name, tg::PeerRef(peer_id), limit, eager_media, peer_title, include_read_state, ctx);
    QList<MessageRow> rows = co_await std::move(fetching);
    co_return rows;
}

QCoro::Task<QString> fetch_media(QPointer<SessionManager> manager, QString session_name, QString peer_id,
                                 qint64 message_id, OpContext ctx) {
    if (!manager)
        throw CancelledError();
    QCoro::Task<QString> fetching =
        manager->download_message_media(session_name, tg::PeerRef(peer_id), message_id, ctx);
    QString path = co_await std::move(fetching);
    co_return path;
}

QCoro::Task<tg::ButtonAnswer> press_button(QPointer<SessionManager> manager, QString session_name,
                                           QString peer_id, qint64 message_id, int row, int col,
                                           OpContext ctx) {
    if (!manager)
        throw CancelledError();
    QCoro::Task<tg::ButtonAnswer> pressing =
        manager->click_message_button(session_name, tg::PeerRef(peer_id), message_id, row, col, ctx);
    tg::ButtonAnswer answer = co_await std::move(pressing);
    co_return answer;
}

QCoro::Task<TlObject> send_text_op(QPointer<SessionManager> manager, QString session_name, QString peer,
                                   QString text, int reply_to, std::shared_ptr<RequestLedger> ledger,
                                   OpContext ctx) {
    if (!manager)
        throw CancelledError();
    QCoro::Task<TlObject> sending = manager->send_text(session_name, tg::PeerRef(peer), text, reply_to,
                                                       ledger ? ctx.with_ledger(ledger) : ctx);
    TlObject sent = co_await std::move(sending);
    co_return sent;
}

QCoro::Task<QList<TlObject>> send_files_op(QPointer<SessionManager> manager, QString session_name,
                                           QString peer, QStringList files, QString caption, int reply_to,
                                           std::shared_ptr<RequestLedger> ledger, OpContext ctx) {
    if (!manager)
        throw CancelledError();
    QCoro::Task<QList<TlObject>> sending = manager->send_files(session_name, tg::PeerRef(peer), files, caption,
                                                               reply_to, ledger ? ctx.with_ledger(ledger) : ctx);
    QList<TlObject> sent = co_await std::move(sending);
    co_return sent;
}

// One operation serves three actions so that they can share a lane call: 0 edits, 1 pins, and
// other codes delete. The codes are produced by _message_action, and the two places must be
// changed together. The text matters to the edit alone.
QCoro::Task<TlObject> message_action_op(QPointer<SessionManager> manager, QString session_name, QString peer,
                                        int action, qint64 message_id, QString text, OpContext ctx) {
    if (!manager)
        throw CancelledError();
    const tg::PeerRef target(peer);
    // The conditional evaluates a single branch. That is essential, because a QCoro task starts
    // running as soon as its function is called, so building the three tasks first and picking one
    // would perform all three actions.
    QCoro::Task<TlObject> acting =
        action == 0   ? manager->edit_message(session_name, target, message_id, text, ctx)
        : action == 1 ? manager->pin_message_for_both(session_name, target, message_id, ctx)
                      : manager->delete_message_for_both(session_name, target, message_id, ctx);
    TlObject result = co_await std::move(acting);
    co_return result;
}

QCoro::Task<QList<MessageRow>> search_op(QPointer<SessionManager> manager, QString session_name, QString peer,
                                         QString query, int limit, OpContext ctx) {
    if (!manager)
        throw CancelledError();
    QCoro::Task<QList<MessageRow>> searching =
        manager->search_messages(session_name, tg::PeerRef(peer), query, limit, ctx);
    QList<MessageRow> rows = co_await std::move(searching);
    co_return rows;
}

// Runs a sending call in its lane and, when it may have changed the dialog (it succeeded, or its
// outcome is unknown), forgets the dialog's cached history so the next load shows what Telegram has.
template <typename T, typename F>
QCoro::Task<T> run_changing_call(QPointer<MessageService> service, const ServiceLaneRunner *lanes,
                                 ServiceLane spec, F operation, QString session_name, QString peer,
                                 bool forget_history) {
    // The lanes pointer is used here, before the first suspension, and not after it. As QCoro
    // tasks start at the call, the service that owns the runner is still alive at this point even
    // if it is destroyed during the wait.
    QCoro::Task<Dispatched<T>> running = lanes->run_changing(spec, std::move(operation));
    std::exception_ptr failure;
    bool unknown = false;
    Dispatched<T> result;
    // The specific handler has to stand before the general one, as handlers are tried in order;
    // otherwise an unknown outcome would look like a plain failure and the cached history would be
    // kept.
    try {
        result = co_await std::move(running);
    } catch (const OutcomeUnknownError &) {
        failure = std::current_exception();
        unknown = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Success and an unknown outcome drop the history, for example when a send ran out of time but
    // may have reached the dialog. A definite failure keeps it, since nothing changed. The service
    // pointer is tested because the wait may have outlived the service.
    if (forget_history && service && (!failure || unknown))
        service->invalidate_history(session_name, peer);
    // The caller still gets the original exception, unknown outcomes included, but after the cache
    // was dropped, so a reload started from its error handling does not find the old rows.
    if (failure)
        std::rethrow_exception(failure);
    // A call that ended without a value and without an error gives a default-constructed T, which
    // callers cannot tell from an empty answer.
    co_return result.value_or(T());
}

}  // namespace

MessageService::MessageService(SessionManager *session_manager, OperationDispatcher *dispatcher,
                               DBWriter *db_writer, QObject *parent)
    : QObject(parent),
      _session_manager(session_manager),
      _lanes(dispatcher),
      _persistence(new HistoryPersistence(db_writer, this)) {}

// Connects the account's pool client in the connection lane. A null result means that the lane
// gave no client without failing; connection errors are thrown.
QCoro::Task<ClientPtr> MessageService::ensure_session(QString session_name) {
    QPointer<SessionManager> manager = _session_manager;
    const QString name = session_name;
    QCoro::Task<Dispatched<ClientPtr>> connecting =
        _lanes.run(session_connect_lane(session_name),
                   [manager, name](OpContext ctx) { return connect_session_client(manager, name, ctx); });
    Dispatched<ClientPtr> client = co_await std::move(connecting);
    co_return client.value_or(nullptr);
}

// ---- Caches ------------------------------------------------------------------------------------

QList<MessageRow> MessageService::memory_history(const QString &session_name, const QString &peer_id) const {
    // Looks in memory alone and gives an empty list for an unknown key, so it returns at once
    // without waiting for the database.
    return _history_cache.value(history_key(session_name, peer_id));
}

QCoro::Task<QList<MessageRow>> MessageService::cached_history(QString session_name, QString peer_id) {
    QPointer<MessageService> self(this);
    const HistoryKey key = history_key(session_name, peer_id);
    const QList<MessageRow> in_memory = _history_cache.value(key);
    if (!in_memory.isEmpty()) {
        _history_recency.touch(key);
        co_return in_memory;
    }
    QCoro::Task<QList<MessageRow>> reading = _persistence->read(key);
    QList<MessageRow> rows = co_await std::move(reading);
    if (!self)
        co_return rows;
    // A history that arrived from Telegram while the database was read is newer than the stored one.
    const QList<MessageRow> arrived = _history_cache.value(key);
    if (!arrived.isEmpty())
        co_return arrived;
    if (!rows.isEmpty())
        _keep_history(key, rows);
    co_return rows;
}

void MessageService::_keep_history(const HistoryKey &key, const QList<MessageRow> &rows) {
    _history_cache.insert(key, rows);
    if (const std::optional<HistoryKey> dropped = _history_recency.touch(key))
        _history_cache.remove(*dropped);
}

void MessageService::remember_history(const QString &session_name, const QString &peer_id,
                                      const QList<MessageRow> &rows) {
    const HistoryKey key = history_key(session_name, peer_id);
    _keep_history(key, rows);
    _persistence->schedule(key, rows);
}

void MessageService::invalidate_history(const QString &session_name, const std::optional<QString> &peer_id) {
    const QString name = session_name.trimmed();
    if (peer_id) {
        _history_cache.remove(history_key(name, *peer_id));
        _history_recency.forget(history_key(name, *peer_id));
    } else {
        _history_recency.forget_if([&name](const HistoryKey &key) { return key.first == name; });
        for (auto it = _history_cache.begin(); it != _history_cache.end();) {
            if (it.key().first == name)
                it = _history_cache.erase(it);
            else
                ++it;
        }
    }
    _persistence->forget(name, peer_id);
}

// ---- Reads -------------------------------------------------------------------------------------

QCoro::Task<QList<MessageRow>> MessageService::get_history(QString session_name, QString peer_id, int limit,
                                                           bool eager_media, bool refresh, bool foreground,
                                                           QString peer_title, bool include_read_state) {
    QPointer<MessageService> self(this);
    const HistoryKey key = history_key(session_name, peer_id);
    if (key.first.isEmpty())
        co_return QList<MessageRow>();
    // Presence is enough here: a dialog whose cached history is empty is answered without a fetch.
    // The requested limit and media options are not compared with those of the load that filled
    // the cache.
    if (!refresh && _history_cache.contains(key))
        co_return _history_cache.value(key);

    // Eager and plain loads get different lanes, so one does not overtake the other. For session
    // "work" and peer "42" the keys are "history:work:42:1" with eager media and
    // "history:work:42:0" without; the eager one also gets its own time limit.
    const ServiceLane spec{
        QStringLiteral("history:%1:%2:%3")
            .arg(session_name, peer_id, eager_media ? QStringLiteral("1") : QStringLiteral("0")),
        eager_media ? EAGER_HISTORY_TIMEOUT_S : HISTORY_TIMEOUT_S, true, !foreground,
        foreground ? ServiceLane::FOREGROUND : ServiceLane::BACKGROUND};
    QPointer<SessionManager> manager = _session_manager;
    const QString name = key.first;
    QCoro::Task<Dispatched<QList<MessageRow>>> fetching = _lanes.run(
        spec, [manager, name, peer_id, limit, eager_media, peer_title, include_read_state](OpContext ctx) {
            return fetch_history(manager, name, peer_id, limit, eager_media, peer_title, include_read_state,
                                 ctx);
        });
    // The outcome is stored first so that the check for a destroyed service covers success and
    // failure alike, before the cache members are used.
    std::exception_ptr failure;
    Dispatched<QList<MessageRow>> answer;
    try {
        answer = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }
    // A real failure is passed on as it is. A result that arrived for a destroyed service can no
    // longer be cached and ends as a cancellation.
    if (!self) {
        if (failure)
            std::rethrow_exception(failure);
        throw CancelledError();
    }
    // Older rows are shown in place of a locked-database error, provided the key has an entry;
    // other errors, and a lock with nothing cached, go to the caller.
    if (failure) {
        if (_is_database_locked_error(failure) && _history_cache.contains(key))
            co_return _history_cache.value(key);
        std::rethrow_exception(failure);
    }
    // No answer and no error means that a newer load took this one's place. The caller gets what
    // memory holds, possibly an empty list, and nothing is overwritten.
    if (!answer)
        co_return _history_cache.value(key);
    // Replaces both layers, also when the answer is empty, so messages removed on Telegram
    // disappear from the cache too.
    remember_history(key.first, key.second, *answer);
    co_return *answer;
}

QCoro::Task<QString> MessageService::download_message_media(QString session_name, QString peer_id,
                                                            qint64 message_id) {
    QPointer<MessageService> self(this);
    // The connection is finished in its own lane before the media lane is requested, so connecting
    // does not use up the download's time limit. The returned client is not needed: the operation
    // finds the account by its name.
    QCoro::Task<ClientPtr> connecting = ensure_session(session_name);
    co_await std::move(connecting);
    if (!self)
        throw CancelledError();
    // The message is part of the key, so two media of one dialog have separate lanes, for example
    // "media:work:42:7" and "media:work:42:8".
    const ServiceLane spec{QStringLiteral("media:%1:%2:%3").arg(session_name, peer_id).arg(message_id),
                           MEDIA_TIMEOUT_S, false, true, ServiceLane::FOREGROUND};
    QPointer<SessionManager> manager = _session_manager;
    const QString name = session_name.trimmed();
    QCoro::Task<Dispatched<QString>> fetching =
        _lanes.run(spec, [manager, name, peer_id, message_id](OpContext ctx) {
            return fetch_media(manager, name, peer_id, message_id, ctx);
        });
    Dispatched<QString> path = co_await std::move(fetching);
    // An empty path stands for a download that gave no result without failing, so callers must
    // test the path before opening it.
    co_return path.value_or(QString());
}

QCoro::Task<QList<MessageRow>> MessageService::search_messages(QString session_name, QString peer,
                                                               QString query, int limit) {
    QPointer<MessageService> self(this);
    QCoro::Task<ClientPtr> connecting = ensure_session(session_name);
    co_await std::move(connecting);
    if (!self)
        throw CancelledError();
    // The query is not part of the key, so successive searches in one dialog share a lane, while
    // searches in different dialogs do not.
    const ServiceLane spec{QStringLiteral("search:%1:%2").arg(session_name, peer), SEARCH_TIMEOUT_S, true,
                           true, ServiceLane::FOREGROUND};
    QPointer<SessionManager> manager = _session_manager;
    const QString name = session_name.trimmed();
    QCoro::Task<Dispatched<QList<MessageRow>>> searching =
        _lanes.run(spec, [manager, name, peer, query, limit](OpContext ctx) {
            return search_op(manager, name, peer, query, limit, ctx);
        });
    Dispatched<QList<MessageRow>> rows = co_await std::move(searching);
    // Hits are returned without being cached: they are a selection, and storing them under the
    // dialog's key would pass them off as its history. A call without a result looks the same as a
    // search that found nothing.
    co_return rows.value_or(QList<MessageRow>());
}

// ---- Calls that change something ---------------------------------------------------------------

ServiceLane MessageService::_send_lane(const QString &session_name, double timeout) {
    // The key names the account and not the dialog, so texts, files, edits, pins and deletions of
    // one account share the lane "send:work" whichever dialog they go to. The time limit is the
    // part that differs between them.
    return {QStringLiteral("send:%1").arg(session_name), timeout, false, true, ServiceLane::FOREGROUND};
}

QCoro::Task<tg::ButtonAnswer> MessageService::click_message_button(QString session_name, QString peer_id,
                                                                   qint64 message_id, int row, int col) {
    QPointer<MessageService> self(this);
    QCoro::Task<ClientPtr> connecting = ensure_session(session_name);
    co_await std::move(connecting);
    if (!self)
        throw CancelledError();
    // A pressed button may send a message or make a bot act: its time-out leaves the outcome unknown.
    const ServiceLane spec{QStringLiteral("button:%1:%2:%3").arg(session_name, peer_id).arg(message_id),
                           BUTTON_TIMEOUT_S, false, true, ServiceLane::FOREGROUND};
    QPointer<SessionManager> manager = _session_manager;
    const QString name = session_name.trimmed();
    // The last argument keeps the cached history even after a successful press, so messages the
    // bot sends in reply appear with the next refresh and not by way of a dropped cache.
    QCoro::Task<tg::ButtonAnswer> pressing = run_changing_call<tg::ButtonAnswer>(
        self, &_lanes, spec,
        [manager, name, peer_id, message_id, row, col](OpContext ctx) {
            return press_button(manager, name, peer_id, message_id, row, col, ctx);
        },
        name, peer_id, false);
    tg::ButtonAnswer answer = co_await std::move(pressing);
    co_return answer;
}

QCoro::Task<TlObject> MessageService::send_text(QString session_name, QString peer, QString text,
                                                int reply_to, std::shared_ptr<RequestLedger> ledger) {
    QPointer<MessageService> self(this);
    QCoro::Task<ClientPtr> connecting = ensure_session(session_name);
    co_await std::move(connecting);
    if (!self)
        throw CancelledError();
    QPointer<SessionManager> manager = _session_manager;
    const QString name = session_name.trimmed();
    QCoro::Task<TlObject> sending = run_changing_call<TlObject>(
        self, &_lanes, _send_lane(session_name, SEND_TEXT_TIMEOUT_S),
        [manager, name, peer, text, reply_to, ledger](OpContext ctx) {
            return send_text_op(manager, name, peer, text, reply_to, ledger, ctx);
        },
        name, peer, true);
    TlObject sent = co_await std::move(sending);
    co_return sent;
}

QCoro::Task<QList<TlObject>> MessageService::send_files(QString session_name, QString peer, QStringList files,
                                                        QString caption, int reply_to,
                                                        std::shared_ptr<RequestLedger> ledger) {
    QPointer<SessionManager> manager = _session_manager;
    const QString name = session_name.trimmed();
    QCoro::Task<QList<TlObject>> sending = run_changing_call<QList<TlObject>>(
        QPointer<MessageService>(this), &_lanes, _send_lane(session_name, SEND_FILES_TIMEOUT_S),
        [manager, name, peer, files, caption, reply_to, ledger](OpContext ctx) {
            return send_files_op(manager, name, peer, files, caption, reply_to, ledger, ctx);
        },
        name, peer, true);
    QList<TlObject> sent = co_await std::move(sending);
    co_return sent;
}

// Shared path of edit, pin and delete. An edit becomes code 0 and forgets the history, a pin
// becomes 1 and keeps it, a deletion becomes 2 and forgets it.
QCoro::Task<TlObject> MessageService::_message_action(QString session_name, QString peer,
                                                      MessageAction action, qint64 message_id, QString text) {
    QPointer<SessionManager> manager = _session_manager;
    const QString name = session_name.trimmed();
    const int code = action == MessageAction::Edit ? 0 : action == MessageAction::Pin ? 1 : 2;
    // A pin does not change the messages the history shows.
    const bool forget_history = action != MessageAction::Pin;
    QCoro::Task<TlObject> acting = run_changing_call<TlObject>(
        QPointer<MessageService>(this), &_lanes, _send_lane(session_name, MESSAGE_ACTION_TIMEOUT_S),
        [manager, name, peer, code, message_id, text](OpContext ctx) {
            return message_action_op(manager, name, peer, code, message_id, text, ctx);
        },
        name, peer, forget_history);
    TlObject result = co_await std::move(acting);
    co_return result;
}

// Not a coroutine itself: it hands the task of _message_action straight to the caller, and moving
// the strings is fine because they are not used here again.
QCoro::Task<TlObject> MessageService::edit_message(QString session_name, QString peer, qint64 message_id,
                                                   QString text) {
    return _message_action(std::move(session_name), std::move(peer), MessageAction::Edit, message_id,
                           std::move(text));
}

QCoro::Task<TlObject> MessageService::pin_message_for_both(QString session_name, QString peer,
                                                           qint64 message_id) {
    return _message_action(std::move(session_name), std::move(peer), MessageAction::Pin, message_id, {});
}

// Forgetting the history afterwards also removes the stored rows, so the deleted message does not
// return from the database after a restart.
QCoro::Task<TlObject> MessageService::delete_message_for_both(QString session_name, QString peer,
                                                              qint64 message_id) {
    return _message_action(std::move(session_name), std::move(peer), MessageAction::Delete, message_id, {});
}
