// Opening a dialog: the switch of the open dialog, its header (title, identity line, avatar,
// presence) and the changes other parts of the workbench make to the histories it shows.
#include "ui/workbench/open_dialog_controller.h"

#include "accounts/session_manager.h"
#include "core/async/spawn.h"
#include "core/logger.h"
#include "services/dialog_service.h"
#include "services/message_service.h"
#include "ui/widgets/avatar_label.h"
#include "ui/widgets/chat_wallpaper.h"
#include "ui/widgets/gentle_page_list.h"
#include "ui/workbench/chat_history_rows.h"
#include "ui/workbench/chat_resize_coordinator.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/message_list_view.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

using namespace workbench_timing;

namespace {

QCoro::Task<void> mark_dialog_read(QPointer<OpenDialogController> page, DialogService *service, QString session,
                                   QString reference) {
    if (!page)
        co_return;
    QCoro::Task<void> marking = service->mark_read(session, reference);
    co_await std::move(marking);
}

// The service is the page's, which ends its operations before it lets the service go.
struct MarkReadOperation {
    QPointer<OpenDialogController> page;
    DialogService *service;
    QString session;
    QString reference;
    QCoro::Task<void> operator()(OpContext) const { return mark_dialog_read(page, service, session, reference); }
};

struct OpenDialogOperation {
    QPointer<OpenDialogController> page;
    DialogListRow row;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return OpenDialogController::_open_dialog_row(page, row, false, ctx.token);
    }
};

struct IdentityOperation {
    QPointer<OpenDialogController> page;
    QCoro::Task<void> operator()(OpContext ctx) const { return OpenDialogController::refresh_chat_identity(page, ctx); }
};

struct PresenceOperation {
    QPointer<OpenDialogController> page;
    QCoro::Task<void> operator()(OpContext ctx) const { return OpenDialogController::refresh_presence(page, ctx); }
};

QCoro::Task<PeerProfile> no_profile() {
    throw AppError(QStringLiteral("no session manager"));
    co_return PeerProfile();
}

QCoro::Task<PeerPresence> no_presence() {
    throw AppError(QStringLiteral("no session manager"));
    co_return PeerPresence();
}

QCoro::Task<QList<MessageRow>> no_rows() {
    co_return QList<MessageRow>();
}

}  // namespace

OpenDialogController::OpenDialogController(OperationRunner *runner, ChatContext *chat, ChatStore *store,
                                           DialogListController *dialogs, Services services, Widgets widgets,
                                           QObject *parent)
    : QObject(parent), _runner(runner), _chat(chat), _store(store), _dialogs(dialogs), _services(services),
      _widgets(widgets) {
    _install_default_seams();
}

void OpenDialogController::_install_default_seams() {
    _history_fetcher = [this](HistoryRequest request) {
        if (!_services.message_service)
            return no_rows();
        return _services.message_service->get_history(request.session_name, request.reference, request.limit,
                                                       request.eager_media, true, request.foreground,
                                                       request.peer_title, false);
    };
    _message_searcher = [this](QString session, QString reference, QString query, int limit) {
        if (!_services.message_service)
            return no_rows();
        return _services.message_service->search_messages(session, reference, query, limit);
    };
    _peer_profile_fetcher = [this](QString session, QString reference, OpContext ctx) {
        if (!_services.session_manager)
            return no_profile();
        return _services.session_manager->get_peer_profile(session, tg::PeerRef(reference), std::move(ctx));
    };
    _peer_presence_fetcher = [this](QString session, QString reference, OpContext ctx) {
        if (!_services.session_manager)
            return no_presence();
        return _services.session_manager->get_peer_presence(session, tg::PeerRef(reference), std::move(ctx));
    };
}

QList<DialogListRow> OpenDialogController::_cached_dialogs(const QString &session) const {
    QList<DialogListRow> rows = _store->dialogs(session);
    if (rows.isEmpty() && _services.dialog_service) {
        for (const DialogRow &row : _services.dialog_service->cached_dialogs(session))
            rows.append(DialogListRow(row));
    }
    return rows;
}

void OpenDialogController::_focus_composer() {
    if (_widgets.composer)
        _widgets.composer->setFocus();
}

void OpenDialogController::redraw_at_new_width() {
    if (!_chat->has_open_dialog())
        return;
    MessageListView *view = _widgets.message_view;
    const QList<MessageRow> rows = view->search_shown() ? view->_chat_search_results : _open_history_rows();
    // Without rows the list shows a placeholder ("正在加载聊天记录…", a failure), which stays.
    if (rows.isEmpty())
        return;
    // Search results are drawn at once: a deferred render is held back while they are shown.
    if (view->search_shown()) {
        view->render_messages(rows, true);
        return;
    }
    view->_schedule_render_messages(_chat->session(), _chat->peer_ref(), _chat->peer_id(), rows, 0);
}

void OpenDialogController::show_idle_account(const QString &session, const QString &subtitle) {
    _widgets.avatar->refresh(build_initials(session), session);
    _set_chat_title_text(session);
    _set_chat_identity(QString());
    _widgets.subtitle->setText(subtitle);
}

// ---- The open dialog -------------------------------------------------------------------------------

QList<MessageRow> OpenDialogController::_open_history_rows() const {
    if (!_chat->has_open_dialog())
        return {};
    return _store->history(_chat->session(), _chat->peer_id());
}

void OpenDialogController::open_dialog(const DialogListRow &row, bool automatic) {
    spawn(_open_dialog_row(QPointer<OpenDialogController>(this), row, automatic, CancelToken()), this,
          QStringLiteral("open dialog"));
}

quint64 OpenDialogController::open_dialog_automatically(const DialogListRow &row, const QString &action) {
    // An open the operator asked for, still waiting or running, is never replaced by one he did not.
    if (_runner->has_replace_task(QStringLiteral("open-dialog")))
        return 0;
    QPointer<OpenDialogController> self(this);
    return _submit_operation(
        [self, row](OpContext ctx) { return _open_dialog_row(self, row, true, ctx.token); }, action, {},
        QStringLiteral("open-dialog"), OPERATION_TIMEOUT_S, false, QString::fromLatin1(OperationRunner::SINK_CHAT),
        true);
}

quint64 OpenDialogController::open_dialog_item(const DialogListRow &row) {
    return _submit_operation(OpenDialogOperation{QPointer<OpenDialogController>(this), row}, QStringLiteral("打开会话"), {},
                             QStringLiteral("open-dialog"), OPERATION_TIMEOUT_S, false,
                             QString::fromLatin1(OperationRunner::SINK_CHAT), true);
}

QCoro::Task<void> OpenDialogController::_open_dialog_row(QPointer<OpenDialogController> page, DialogListRow row, bool automatic,
                                                 CancelToken token) {
    if (!page || token.is_cancelled())
        co_return;
    const std::optional<quint64> reading = page->_begin_open(row, automatic);
    if (!reading)
        co_return;
    const ChatTicket ticket = page->_chat->open_ticket();
    const QString reference = page->_chat->peer_ref();
    co_await _open_from_persisted_history(page, ticket, row.peer_id, reference);
}

std::optional<quint64> OpenDialogController::_begin_open(const DialogListRow &row, bool automatic) {
    const double started = monotonic_seconds();
    const QString session = _chat->session();
    const QString identity = _row_peer_identity(row);
    if (session.isEmpty() || row.peer_id == 0)
        return std::nullopt;
    // 1. Automatic opens never take the view away from the operator.
    if (automatic && _chat->has_open_dialog() && identity != _chat->open_identity())
        return std::nullopt;

    // 2. The operator is busy with this open for a moment; background work waits.
    _runner->protect_interaction(HISTORY_OPEN_GUARD_MS);
    _runner->cancel_soft_background_tasks();

    // 3. The dialog becomes the open one; every load of an earlier open is stale from now on.
    _chat->open_dialog(row);
    const ChatTicket ticket = _chat->open_ticket();
    const QString title = _chat->peer_title();
    const QString reference = _chat->peer_ref();
    _widgets.message_view->start_new_dialog();

    // 4. No alert waits to open a dialog of this account any more; the list marks it read.
    _chat->clear_alert_auto_open(session);
    Q_EMIT dialog_opened(session, row);

    // 5. Search left, header for the dialog.
    _widgets.message_view->leave_search();
    _widgets.search->clear();
    _set_chat_title_text(title);
    _set_chat_identity(format_chat_identity(row));
    _widgets.avatar->refresh(build_initials(title), title, row.avatar_path);

    // 6. Cached rows at once: the page's own, else the message service's memory, else the persisted
    // history, which is read off this thread.
    // The persisted history is read by the caller once the open is set up.
    QList<MessageRow> cached = _open_history_rows();
    if (cached.isEmpty() && _services.message_service)
        cached = _services.message_service->memory_history(session, reference);
    std::optional<quint64> reading;
    if (!cached.isEmpty()) {
        _show_cached_history(cached);
        // 7. The server's page follows once the first paint is out.
        _schedule_history_sync(ticket, row.peer_id, reference, true, HISTORY_SYNC_CACHED_DELAY_MS);
    } else {
        _widgets.message_view->clear_messages(LOADING_HISTORY_TEXT);
        _widgets.subtitle->setText(LOADING_HISTORY_TEXT);
        reading = ticket.history_request;
    }

    // 9. Unread messages are acknowledged to the server a little later, once.
    const ChatTicket dialog_ticket = _chat->dialog_ticket();
    if (row.unread > 0) {
        QTimer::singleShot(READ_ACK_DELAY_MS, this, [this, session, reference, dialog_ticket] {
            // Dropped when the operator moved on within the delay, like every deferred step of an open.
            if (!_services.dialog_service || !_chat->is_current(dialog_ticket))
                return;
            _submit_operation(MarkReadOperation{QPointer<OpenDialogController>(this), _services.dialog_service, session, reference},
                              QStringLiteral("标记已读"), QStringLiteral("mark-read:%1:%2").arg(session, reference),
                              {}, 12.0, false, QString::fromLatin1(OperationRunner::SINK_SILENT));
        });
    }

    // 10. Identity and presence once the open has settled.
    const bool needs_identity = row.display_identity.isEmpty() && row.avatar_path.isEmpty();
    const bool wants_presence = row.is_private && !row.is_bot;
    QTimer::singleShot(DETAILS_REFRESH_DELAY_MS, this, [this, dialog_ticket, needs_identity, wants_presence] {
        if (!_chat->is_current(dialog_ticket))
            return;
        if (needs_identity)
            _submit_operation(IdentityOperation{QPointer<OpenDialogController>(this)}, QStringLiteral("刷新会话资料"), {},
                              QStringLiteral("chat-identity"), 8.0, false, QString::fromLatin1(OperationRunner::SINK_SILENT));
        if (wants_presence)
            _submit_operation(PresenceOperation{QPointer<OpenDialogController>(this)}, QStringLiteral("刷新在线状态"), {},
                              QStringLiteral("presence-refresh"), 6.0, false, QString::fromLatin1(OperationRunner::SINK_SILENT));
    });

    // 11. The operator types next.
    QTimer::singleShot(0, this, [this] {
        if (_widgets.composer)
            _widgets.composer->setFocus();
    });
    _runner->perf_log(QStringLiteral("done"), QStringLiteral("open_dialog"), started,
              {{QStringLiteral("peer"), row.peer_id},
               {QStringLiteral("title"), title},
               {QStringLiteral("automatic"), automatic}});
    return reading;
}

void OpenDialogController::_show_cached_history(const QList<MessageRow> &rows) {
    _store->set_history(_chat->session(), _chat->peer_id(), rows);
    const QList<MessageRow> newest = rows.size() > HISTORY_CACHED_FAST_RENDER_LIMIT
                                         ? rows.mid(rows.size() - HISTORY_CACHED_FAST_RENDER_LIMIT)
                                         : rows;
    _widgets.message_view->render_messages(newest);
    _widgets.subtitle->setText(CACHED_HISTORY_TEXT);
}

QCoro::Task<void> OpenDialogController::_open_from_persisted_history(QPointer<OpenDialogController> page, ChatTicket ticket,
                                                              qint64 peer_id, QString reference) {
    QList<MessageRow> rows;
    if (page && page->_services.message_service) {
        try {
            QCoro::Task<QList<MessageRow>> reading = page->_services.message_service->cached_history(ticket.session, reference);
            rows = co_await std::move(reading);
        } catch (...) {
            rows.clear();
        }
    }
    if (!page || !page->_chat->is_current(ticket))
        co_return;
    // A live message or a load may have filled the entry meanwhile: what it holds is newer.
    const bool shown = !rows.isEmpty() && page->_open_history_rows().isEmpty();
    if (shown)
        page->_show_cached_history(rows);
    page->_schedule_history_sync(ticket, peer_id, reference, shown, shown ? HISTORY_SYNC_CACHED_DELAY_MS : 0);
}

// ---- Header ----------------------------------------------------------------------------------------

void OpenDialogController::_elide_header_text(QLabel *label, const QString &text) {
    if (!label)
        return;
    const QString full = text.trimmed();
    label->setToolTip(full);
    const int width = std::max(40, label->width() - 6);
    label->setText(QFontMetrics(label->font()).elidedText(full, Qt::ElideRight, width));
}

void OpenDialogController::_set_chat_title_text(const QString &text) {
    _chat_title_full = text;
    _elide_header_text(_widgets.title, text);
}

void OpenDialogController::_set_chat_identity(const QString &text) {
    _chat_identity_full = text.trimmed();
    _elide_header_text(_widgets.identity, _chat_identity_full);
    _widgets.identity->setVisible(!_chat_identity_full.isEmpty());
}

void OpenDialogController::_refresh_chat_header_elision() {
    // With or without an open dialog: without one the title is the account's name.
    _elide_header_text(_widgets.title, _chat_title_full.isEmpty() ? _widgets.title->text() : _chat_title_full);
    _elide_header_text(_widgets.identity, _chat_identity_full);
}

QCoro::Task<void> OpenDialogController::refresh_chat_identity(QPointer<OpenDialogController> page, OpContext ctx) {
    if (!page || page->_is_interaction_busy())
        co_return;
    if (!page->_chat->has_open_dialog()) {
        page->_set_chat_identity(QString());
        co_return;
    }
    const ChatTicket ticket = page->_chat->dialog_ticket();
    const QString session = ticket.session;
    const QString reference = page->_chat->peer_ref();
    const QString identity = ticket.identity;
    PeerProfile profile;
    try {
        QCoro::Task<PeerProfile> fetching = page->_peer_profile_fetcher(session, reference, ctx);
        profile = co_await std::move(fetching);
    } catch (...) {
        co_return;  // the identity line keeps what the row gave it
    }
    if (!page || !page->_chat->is_current(ticket))
        co_return;
    const QString text = format_chat_identity(page->_chat->dialog_row(), profile.type == QLatin1String("user"),
                                              profile.username, profile.link);
    page->_set_chat_identity(text);
    const QString title = page->_chat->peer_title();
    if (!profile.avatar_path.isEmpty())
        page->_widgets.avatar->refresh(build_initials(title), title, profile.avatar_path);
    QList<DialogListRow> rows = page->_cached_dialogs(session);
    bool found = false;
    for (DialogListRow &row : rows) {
        if (_row_peer_identity(row) != identity)
            continue;
        row.username = profile.username;
        row.public_link = profile.link;
        row.display_identity = text;
        if (!profile.avatar_path.isEmpty())
            row.avatar_path = profile.avatar_path;
        found = true;
        break;
    }
    if (!found)
        co_return;
    QList<DialogRow> plain;
    plain.reserve(rows.size());
    for (const DialogListRow &row : rows)
        plain.append(row);
    page->_store->set_dialogs(session, rows);
    if (page->_services.dialog_service)
        page->_services.dialog_service->set_cached_dialogs(session, plain);
    if (session == page->_chat->session())
        page->_dialogs->show_dialog_rows(rows);
}

QCoro::Task<void> OpenDialogController::refresh_presence(QPointer<OpenDialogController> page, OpContext ctx) {
    if (!page || page->_is_interaction_busy() || !page->_chat->has_open_dialog())
        co_return;
    const ChatTicket ticket = page->_chat->dialog_ticket();
    const QString session = ticket.session;
    const QString reference = page->_chat->peer_ref();
    PeerPresence presence;
    std::exception_ptr error;
    try {
        QCoro::Task<PeerPresence> fetching = page->_peer_presence_fetcher(session, reference, ctx);
        presence = co_await std::move(fetching);
    } catch (const CancelledError &) {
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    if (!page || !page->_chat->is_current(ticket))
        co_return;
    if (error) {
        page->_widgets.subtitle->setText(_user_error(error));
        co_return;
    }
    QString text = presence.status.trimmed();
    if (!presence.detail.trimmed().isEmpty())
        text += QStringLiteral(" · ") + presence.detail.trimmed();
    page->_widgets.subtitle->setText(text);
}

void OpenDialogController::_presence_tick() {
    // Groups and bots have no presence: their status line is left to what it says.
    const DialogListRow &row = _chat->dialog_row();
    if (!_chat->has_open_dialog() || !row.is_private || row.is_bot)
        return;
    _submit_operation(PresenceOperation{QPointer<OpenDialogController>(this)}, QStringLiteral("刷新在线状态"),
                      QStringLiteral("presence-refresh"), {}, OPERATION_TIMEOUT_S, false,
                      QString::fromLatin1(OperationRunner::SINK_SILENT));
}

// ---- Changes made elsewhere ------------------------------------------------------------------------

void OpenDialogController::_on_history_rows_changed(const QString &session_name, const QString &peer_id) {
    if (!_services.message_service || session_name != _chat->session() || !_chat->has_open_dialog())
        return;
    const QString peer = peer_id.trimmed();
    const QString open_reference = _chat->peer_ref();
    // Users, groups and channels can share a number: only the full identity names the open dialog.
    if (_normalize_peer_identity(peer, 0) != _chat->open_identity())
        return;
    const QString session = _chat->session();
    const qint64 open_peer = _chat->peer_id();
    QList<MessageRow> rows = _services.message_service->memory_history(session_name, open_reference);
    if (rows.isEmpty() && peer != open_reference)
        rows = _services.message_service->memory_history(session_name, peer);
    rows = _store->store_loaded_history(session, open_peer, rows);
    // A search result stays on screen; leaving it draws the history from the store just updated.
    if (_widgets.message_view->search_shown())
        return;
    if (!_widgets.message_view->_try_apply_incremental_history_render(session, open_peer, open_reference, rows))
        _widgets.message_view->_schedule_render_messages(session, open_reference, open_peer, rows, 0);
}

void OpenDialogController::_on_account_caches_dropped(const QString &session_name) {
    if (!_widgets.message_view)
        return;
    _store->drop_histories(session_name);
    if (session_name == _chat->session())
        _widgets.message_view->_message_render_signature.clear();
    for (auto it = _warming_history_keys.begin(); it != _warming_history_keys.end();) {
        if (it->first == session_name)
            it = _warming_history_keys.erase(it);
        else
            ++it;
    }
}
