// Loading the open dialog's history: the staged load (a first page, then the backfill to a full
// page), the later fetch of media previews ("warming") and the prefetch of the likeliest next
// dialogs. Every deferred step re-checks that its dialog is still the open one.
#include "ui/workbench/open_dialog_controller.h"

#include "accounts/session_manager.h"
#include "core/async/timing.h"
#include "core/logger.h"
#include "services/message_service.h"
#include "ui/workbench/chat_history_rows.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/message_list_view.h"

#include <QLabel>
#include <QListWidget>
#include <QTimer>

using namespace workbench_timing;
using namespace std::chrono_literals;

namespace {

struct LoadHistoryOperation {
    QPointer<OpenDialogController> page;
    OpenDialogController::HistoryLoad load;
    QCoro::Task<void> operator()(OpContext ctx) const { return OpenDialogController::load_history(page, load, std::move(ctx)); }
};

struct WarmOperation {
    QPointer<OpenDialogController> page;
    QString session;
    qint64 peer_id = 0;
    QString reference;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return OpenDialogController::_warm_media_previews(page, session, peer_id, reference, std::move(ctx));
    }
};

struct PrefetchOperation {
    QPointer<OpenDialogController> page;
    QString session;
    QList<DialogListRow> rows;
    quint64 request_id = 0;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return OpenDialogController::_prefetch_recent_histories(page, session, rows, request_id, std::move(ctx));
    }
};

// A fetch that goes on in its own lane after its operation was cancelled must not hold the
// operation's lane: the caller leaves at once and the fetch's late answer is dropped.
QCoro::Task<QList<MessageRow>> until_cancelled(QCoro::Task<QList<MessageRow>> fetching, OpContext ctx) {
    PendingResult<QList<MessageRow>> result;
    async_detail::settle_from<QList<MessageRow>>(std::move(fetching), result);
    QList<MessageRow> rows = co_await result.wait(ctx.token);
    co_return rows;
}

bool is_number(const QString &text) {
    bool ok = false;
    text.trimmed().toLongLong(&ok);
    return ok;
}

QString error_details(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &caught) {
        return QString::fromUtf8(caught.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace

// ---- History synchronisation ------------------------------------------------------------------------

void OpenDialogController::_schedule_history_sync(ChatTicket ticket, qint64 peer_id, QString reference, bool had_cache,
                                           int delay_ms) {
    QTimer::singleShot(delay_ms, this, [this, ticket, peer_id, reference, had_cache] {
        if (!_chat->is_current(ticket))
            return;
        // Cached rows are on screen: the load waits until the operator and the render are done.
        if (had_cache && (_is_interaction_busy() || _widgets.message_view->_message_render_in_progress)) {
            _schedule_history_sync(ticket, peer_id, reference, had_cache, HISTORY_SYNC_RETRY_DELAY_MS);
            return;
        }
        HistoryLoad load;
        load.session_name = ticket.session;
        load.peer_id = peer_id;
        load.reference = reference;
        load.request_id = ticket.history_request;
        load.limit = had_cache ? HISTORY_FETCH_LIMIT : HISTORY_INITIAL_LIMIT;
        load.schedule_backfill = !had_cache;
        load.foreground = !had_cache;
        _submit_operation(LoadHistoryOperation{QPointer<OpenDialogController>(this), load}, QStringLiteral("加载聊天记录"), {},
                          QStringLiteral("load-history"), 35.0, false,
                          QString::fromLatin1(had_cache ? OperationRunner::SINK_SILENT : OperationRunner::SINK_CHAT), !had_cache,
                          had_cache ? QStringLiteral("background") : QStringLiteral("foreground"));
    });
}

// ---- Loading -----------------------------------------------------------------------------------------

QCoro::Task<void> OpenDialogController::load_history(QPointer<OpenDialogController> page, HistoryLoad load, OpContext ctx) {
    if (!page)
        co_return;
    const ChatContext &chat = *page->_chat;
    const QString session = load.session_name.isEmpty() ? chat.session() : load.session_name;
    const qint64 peer_id = load.peer_id != 0 ? load.peer_id : chat.peer_id();
    QString reference = load.reference.trimmed();
    if (reference.isEmpty())
        reference = session == chat.session() && peer_id == chat.peer_id() ? chat.peer_ref() : QString::number(peer_id);
    // The load is for this open of the dialog (or any open of it, without a request id).
    const ChatTicket ticket{session, _normalize_peer_identity(reference, peer_id), load.request_id, 0};
    auto stale = [&page, &ticket] { return !page || !page->_chat->is_current(ticket); };
    if (session.isEmpty() || peer_id <= 0 || stale())
        co_return;
    if (!load.foreground && page->_is_interaction_busy())
        co_return;

    const int limit = load.limit > 0 ? load.limit : (load.warm_media ? WARM_HISTORY_LIMIT : HISTORY_FETCH_LIMIT);
    HistoryRequest request;
    request.session_name = session;
    request.reference = reference;
    request.limit = limit;
    request.eager_media = load.warm_media;
    request.foreground = load.foreground && !load.warm_media;
    request.peer_title = page->_chat->peer_title();
    const double started = monotonic_seconds();
    QList<MessageRow> rows;
    std::exception_ptr error;
    try {
        QCoro::Task<QList<MessageRow>> fetching = page->_history_fetcher(request);
        QCoro::Task<QList<MessageRow>> racing = until_cancelled(std::move(fetching), ctx);
        rows = co_await std::move(racing);
    } catch (const CancelledError &) {
        co_return;  // a newer open replaced this load
    } catch (...) {
        error = std::current_exception();
    }
    if (!page)
        co_return;
    if (error) {
        page->_runner->perf_log(QStringLiteral("error"), QStringLiteral("load_history"), started,
                        {{QStringLiteral("session"), session}, {QStringLiteral("error"), error_details(error)}});
        LOGGER.warning(QStringLiteral("workbench"), QStringLiteral("加载聊天记录失败"), error_details(error));
        // The rows shown stay; the status line tells what happened.
        if (!stale())
            page->_widgets.subtitle->setText(QStringLiteral("加载失败：") + _user_error(error));
        co_return;
    }
    if (stale())
        co_return;

    const QList<MessageRow> stored = page->_store->store_loaded_history(session, peer_id, rows);
    page->_show_loaded_history(session, peer_id, reference, stored, !load.foreground);
    // The notice of a cached or loading history goes once the server's rows landed, whether the load
    // was the foreground one or the quiet sync after a cache hit.
    const QString status = page->_widgets.subtitle->text();
    if (status == LOADING_HISTORY_TEXT || status == CACHED_HISTORY_TEXT)
        page->_widgets.subtitle->setText(QString());

    if (!load.warm_media && history_needs_warming(stored))
        page->_schedule_media_warm(ChatTicket{session, ticket.identity, 0, 0}, peer_id, reference,
                                   history_warms_fast(stored) ? MEDIA_WARM_FAST_DELAY_MS : MEDIA_WARM_SLOW_DELAY_MS);
    if (load.schedule_backfill && !load.warm_media && limit > 0 && limit < HISTORY_FETCH_LIMIT) {
        HistoryLoad backfill;
        backfill.session_name = session;
        backfill.peer_id = peer_id;
        backfill.reference = reference;
        backfill.request_id = load.request_id;
        backfill.limit = HISTORY_FETCH_LIMIT;
        backfill.foreground = false;
        page->_schedule_history_backfill(ChatTicket{session, ticket.identity, 0, 0}, backfill,
                                         HISTORY_BACKFILL_DELAY_MS);
    }
    page->_runner->perf_log(QStringLiteral("done"), QStringLiteral("load_history"), started,
                    {{QStringLiteral("session"), session},
                     {QStringLiteral("peer"), peer_id},
                     {QStringLiteral("rows"), rows.size()},
                     {QStringLiteral("warm"), load.warm_media}});
}

void OpenDialogController::_show_loaded_history(const QString &session, qint64 peer_id, const QString &reference,
                                         const QList<MessageRow> &rows, bool background) {
    // A search result stays on screen; leaving it draws the history from the cache.
    if (_widgets.message_view->search_shown())
        return;
    if (background && (_widgets.message_view->_message_render_in_progress || _is_interaction_busy())) {
        _widgets.message_view->_schedule_render_messages(session, reference, peer_id, rows, HISTORY_SYNC_RETRY_DELAY_MS);
        return;
    }
    if (!_widgets.message_view->_try_apply_incremental_history_render(session, peer_id, reference, rows))
        _widgets.message_view->render_messages(rows);
}

void OpenDialogController::_schedule_history_backfill(ChatTicket ticket, HistoryLoad load, int delay_ms) {
    QTimer::singleShot(delay_ms, this, [this, ticket, load] {
        if (!_chat->is_current(ticket))
            return;
        if (_is_interaction_busy()) {
            _schedule_history_backfill(ticket, load, HISTORY_BACKFILL_RETRY_DELAY_MS);
            return;
        }
        _submit_operation(LoadHistoryOperation{QPointer<OpenDialogController>(this), load}, QStringLiteral("补齐聊天记录"), {},
                          QStringLiteral("load-history-backfill"), 35.0, false, QString::fromLatin1(OperationRunner::SINK_SILENT),
                          false, QStringLiteral("background"));
    });
}

// ---- Warming ------------------------------------------------------------------------------------------

void OpenDialogController::_schedule_media_warm(ChatTicket ticket, qint64 peer_id, QString reference, int delay_ms) {
    QTimer::singleShot(delay_ms, this, [this, ticket, peer_id, reference] {
        if (!_chat->is_current(ticket))
            return;
        if (_is_interaction_busy() || _widgets.message_view->_message_render_in_progress) {
            _schedule_media_warm(ticket, peer_id, reference, MEDIA_WARM_RETRY_DELAY_MS);
            return;
        }
        _submit_operation(WarmOperation{QPointer<OpenDialogController>(this), ticket.session, peer_id, reference},
                          QStringLiteral("预热媒体预览"), QStringLiteral("warm:%1:%2").arg(ticket.session, ticket.identity),
                          {}, 14.0,
                          false, QString::fromLatin1(OperationRunner::SINK_SILENT), false, QStringLiteral("background"));
    });
}

QCoro::Task<void> OpenDialogController::_warm_media_previews(QPointer<OpenDialogController> page, QString session, qint64 peer_id,
                                                      QString reference, OpContext ctx) {
    if (!page)
        co_return;
    const QPair<QString, qint64> key(session, peer_id);
    if (page->_warming_history_keys.contains(key) || page->_is_interaction_busy() ||
        page->_widgets.message_view->_message_render_in_progress || !page->_chat->designates_open_dialog(session, reference, peer_id))
        co_return;

    // Media are fetched by a kind-prefixed reference; a bare id cannot name them.
    QString target = reference.trimmed();
    if (target.isEmpty() || is_number(target)) {
        target.clear();
        const QString open_reference = page->_chat->peer_ref();
        if (!is_number(open_reference) && !open_reference.isEmpty())
            target = open_reference;
        QList<DialogListRow> rows = page->_cached_dialogs(session);
        if (rows.isEmpty() && session == page->_chat->session())
            rows = page->_dialogs->dialog_rows();
        for (const DialogListRow &row : rows) {
            if (!target.isEmpty())
                break;
            if (row.peer_id == peer_id && !row.peer_key.isEmpty() && !is_number(row.peer_key))
                target = row.peer_key;
        }
        if (target.isEmpty())
            co_return;
    }

    page->_warming_history_keys.insert(key);
    HistoryRequest request;
    request.session_name = session;
    request.reference = target;
    request.limit = WARM_HISTORY_LIMIT;
    request.eager_media = true;
    request.foreground = false;
    request.peer_title = page->_chat->peer_title();
    QList<MessageRow> fetched;
    bool failed = false;
    try {
        QCoro::Task<QList<MessageRow>> fetching = page->_history_fetcher(request);
        QCoro::Task<QList<MessageRow>> racing = until_cancelled(std::move(fetching), ctx);
        fetched = co_await std::move(racing);
    } catch (...) {
        failed = true;  // warming is best effort (or was cancelled): the rows keep what they have
    }
    if (!page)
        co_return;
    page->_warming_history_keys.remove(key);
    if (failed || !page->_chat->designates_open_dialog(session, reference, peer_id) || page->_is_interaction_busy())
        co_return;

    MessageListView *view = page->_widgets.message_view;
    const QList<MessageRow> stored = page->_store->merge_warmed_history(session, peer_id, fetched);
    view->_sync_message_service_history_cache(session, peer_id, stored, reference);
    if (view->search_shown())
        co_return;
    if (!view->_try_apply_incremental_history_render(session, peer_id, reference, stored))
        view->_schedule_render_messages(session, reference, peer_id, stored, 120);
}

// ---- Prefetch -----------------------------------------------------------------------------------------

void OpenDialogController::schedule_history_prefetch(const QString &session, quint64 request_id,
                                              const QList<DialogListRow> &rows) {
    if (session.isEmpty() || rows.isEmpty() || _chat->has_open_dialog())
        return;
    const QList<DialogListRow> candidates = history_prefetch_candidates(rows, HISTORY_PREFETCH_DIALOG_COUNT);
    if (candidates.isEmpty())
        return;
    const ChatTicket ticket{session, {}, 0, request_id};
    QTimer::singleShot(HISTORY_PREFETCH_DELAY_MS, this, [this, ticket, session, request_id, candidates] {
        if (!_chat->is_current(ticket) || _chat->has_open_dialog() || _widgets.message_view->_message_render_in_progress)
            return;
        if (_is_interaction_busy()) {
            schedule_history_prefetch(session, request_id, candidates);
            return;
        }
        _submit_operation(PrefetchOperation{QPointer<OpenDialogController>(this), session, candidates, request_id},
                          QStringLiteral("预取聊天记录"), QStringLiteral("history-prefetch:%1").arg(session), {}, 45.0,
                          false, QString::fromLatin1(OperationRunner::SINK_SILENT), false, QStringLiteral("background"));
    });
}

QCoro::Task<void> OpenDialogController::_prefetch_recent_histories(QPointer<OpenDialogController> page, QString session_name,
                                                            QList<DialogListRow> rows, quint64 request_id,
                                                            OpContext ctx) {
    const ChatTicket ticket{session_name, {}, 0, request_id};
    for (const DialogListRow &row : rows) {
        if (!page || !page->_chat->is_current(ticket) || page->_chat->has_open_dialog() ||
            page->_is_interaction_busy())
            co_return;
        const QString reference = row.peer_key.isEmpty() ? QString::number(row.peer_id) : row.peer_key;
        if (page->_services.message_service && !page->_services.message_service->memory_history(session_name, reference).isEmpty())
            continue;
        HistoryRequest request;
        request.session_name = session_name;
        request.reference = reference;
        request.limit = HISTORY_PREFETCH_LIMIT;
        request.peer_title = row.title;
        std::exception_ptr error;
        try {
            // Its only effect is the message service's cache, which the next open finds.
            QCoro::Task<QList<MessageRow>> fetching = page->_history_fetcher(request);
            QCoro::Task<QList<MessageRow>> racing = until_cancelled(std::move(fetching), ctx);
            co_await std::move(racing);
        } catch (const CancelledError &) {
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // A locked database fails every other row too.
            if (_is_database_locked_error(error))
                co_return;
            LOGGER.info(QStringLiteral("perf"), QStringLiteral("history_prefetch_skip"),
                        QStringLiteral("session=%1 peer=%2 error=%3").arg(session_name, reference, error_details(error)));
        }
        QCoro::Task<void> yielding = sleep_for(0ms);
        co_await std::move(yielding);
    }
}
