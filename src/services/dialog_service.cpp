#include "services/dialog_service.h"

#include <memory>

namespace {

QCoro::Task<QList<DialogRow>> fetch_dialogs(QPointer<SessionManager> manager, QString session_name, int limit,
                                            SessionManager::ShouldCancel should_cancel, OpContext ctx) {
    // The manager may be gone by the time the lane runs this, so the pointer is tested here and
    // not where the lane was requested.
    if (!manager)
        throw CancelledError();
    QCoro::Task<QList<DialogRow>> fetching = manager->get_dialogs(session_name, limit, should_cancel, ctx);
    QList<DialogRow> rows = co_await std::move(fetching);
    co_return rows;
}

QCoro::Task<void> mark_dialog_read(QPointer<SessionManager> manager, QString session_name, QString peer_id,
                                   OpContext ctx) {
    if (!manager)
        throw CancelledError();
    QCoro::Task<void> marking = manager->mark_dialog_read(session_name, tg::PeerRef(peer_id), ctx);
    co_await std::move(marking);
}

QCoro::Task<ClearDialogsResult> clear_dialogs(QPointer<SessionManager> manager, QString session_name,
                                              SessionManager::ReadProgress progress, OpContext ctx) {
    if (!manager)
        throw CancelledError();
    QCoro::Task<ClearDialogsResult> clearing = manager->clear_account_dialogs(session_name, progress, ctx);
    ClearDialogsResult result = co_await std::move(clearing);
    co_return result;
}

}  // namespace

DialogService::DialogService(SessionManager *session_manager, OperationDispatcher *dispatcher,
                             QObject *parent)
    : QObject(parent), _session_manager(session_manager), _lanes(dispatcher) {}

QList<DialogRow> DialogService::cached_dialogs(const QString &session_name) const {
    return _dialog_cache.value(session_name.trimmed());
}

void DialogService::set_cached_dialogs(const QString &session_name, const QList<DialogRow> &rows) {
    _dialog_cache.insert(session_name.trimmed(), rows);
}

void DialogService::invalidate_session(const QString &session_name) {
    _dialog_cache.remove(session_name.trimmed());
}

QCoro::Task<ClientPtr> DialogService::ensure_session(QString session_name) {
    QPointer<SessionManager> manager = _session_manager;
    const QString name = session_name;
    QCoro::Task<Dispatched<ClientPtr>> connecting =
        _lanes.run(session_connect_lane(session_name),
                   [manager, name](OpContext ctx) { return connect_session_client(manager, name, ctx); });
    Dispatched<ClientPtr> client = co_await std::move(connecting);
    // An empty result means no client came out of the lane; the caller sees that as null, while a
    // failed connection arrives as an exception.
    co_return client.value_or(nullptr);
}

QCoro::Task<QList<DialogRow>> DialogService::get_dialogs(QString session_name, int limit, bool refresh,
                                                         QString lane_key, ShouldCancel should_cancel,
                                                         bool foreground) {
    QPointer<DialogService> self(this);
    const QString name = session_name.trimmed();
    if (name.isEmpty())
        co_return QList<DialogRow>();
    if (!refresh && _dialog_cache.contains(name))
        co_return _dialog_cache.value(name);

    const ServiceLane spec{lane_key.isEmpty() ? QStringLiteral("dialogs:%1").arg(session_name) : lane_key,
                           DIALOGS_TIMEOUT_S, true, !foreground,
                           foreground ? ServiceLane::FOREGROUND : ServiceLane::BACKGROUND};
    QPointer<SessionManager> manager = _session_manager;
    // A listing the caller stopped early holds only its first rows, unsorted: the caller gets them,
    // but they are never taken for the account's dialog list.
    auto stopped_early = std::make_shared<bool>(false);
    ShouldCancel watched;
    if (should_cancel) {
        watched = [should_cancel, stopped_early] {
            if (!should_cancel())
                return false;
            *stopped_early = true;
            return true;
        };
    }
    QCoro::Task<Dispatched<QList<DialogRow>>> fetching =
        _lanes.run(spec, [manager, name, limit, watched](OpContext ctx) {
            return fetch_dialogs(manager, name, limit, watched, ctx);
        });
    std::exception_ptr failure;
    Dispatched<QList<DialogRow>> answer;
    try {
        answer = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        if (failure)
            std::rethrow_exception(failure);
        throw CancelledError();
    }
    if (failure) {
        if (_is_database_locked_error(failure) && _dialog_cache.contains(name))
            co_return _dialog_cache.value(name);
        std::rethrow_exception(failure);
    }
    if (!answer)
        co_return _dialog_cache.value(name);
    if (!*stopped_early)
        _dialog_cache.insert(name, *answer);
    co_return *answer;
}

QCoro::Task<void> DialogService::mark_read(QString session_name, QString peer_id) {
    const ServiceLane spec{QStringLiteral("mark-read:%1:%2").arg(session_name, peer_id), MARK_READ_TIMEOUT_S,
                           false, true, ServiceLane::BACKGROUND};
    QPointer<SessionManager> manager = _session_manager;
    const QString name = session_name.trimmed();
    QCoro::Task<bool> marking = _lanes.run(spec, [manager, name, peer_id](OpContext ctx) {
        return mark_dialog_read(manager, name, peer_id, ctx);
    });
    // The bool from the lane is dropped: the caller learns of a failure by exception, and the
    // cached list stays as it was.
    co_await std::move(marking);
}

QCoro::Task<ClearDialogsResult> DialogService::clear_account_dialogs(QString session_name,
                                                                     ReadProgress progress_callback) {
    QPointer<DialogService> self(this);
    const ServiceLane spec{QStringLiteral("clear-dialogs:%1").arg(session_name), CLEAR_DIALOGS_TIMEOUT_S,
                           false, true, ServiceLane::BACKGROUND};
    QPointer<SessionManager> manager = _session_manager;
    const QString name = session_name.trimmed();
    QCoro::Task<Dispatched<ClearDialogsResult>> clearing =
        _lanes.run_changing(spec, [manager, name, progress_callback](OpContext ctx) {
            return clear_dialogs(manager, name, progress_callback, ctx);
        });
    std::exception_ptr failure;
    Dispatched<ClearDialogsResult> result;
    try {
        result = co_await std::move(clearing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever happened, some dialogs may be gone: the cached list is no longer the account's.
    if (self)
        invalidate_session(name);
    // Rethrown after the cache was dropped, so a caller that reloads on error does not get the old
    // list.
    if (failure)
        std::rethrow_exception(failure);
    co_return result.value_or(ClearDialogsResult());
}
