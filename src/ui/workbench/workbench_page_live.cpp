// The page's live updates (each connected account's pushed messages, edits, read receipts and
// typing), the dialog search box's lookup and the dialog rows' context menu, wired to the chat
// view, the dialog list, the account alerts and the services.
#include "ui/workbench/workbench_page.h"

#include "accounts/session_manager.h"
#include "services/dialog_service.h"
#include "services/message_service.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/composer_controller.h"
#include "ui/workbench/account_controller.h"
#include "ui/workbench/dialog_actions_controller.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/dialog_list_model.h"
#include "ui/workbench/dialog_list_view.h"
#include "ui/workbench/live_update_controller.h"
#include "ui/workbench/message_list_view.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalBlocker>

using namespace workbench_timing;

namespace {

tg::PeerRef peer_ref_of(const QVariant &value) {
    if (value.typeId() == QMetaType::QString)
        return tg::PeerRef(value.toString());
    return tg::PeerRef(value.toLongLong());
}

struct PageOperation {
    std::function<QCoro::Task<void>(OpContext)> run;
    QCoro::Task<void> operator()(OpContext ctx) const { return run(std::move(ctx)); }
};

QCoro::Task<void> mark_read_task(QPointer<WorkbenchPage> page, QString session, QString peer_key) {
    if (!page || !page->dialog_service())
        co_return;
    co_await page->dialog_service()->mark_read(session, peer_key);
}

QCoro::Task<QList<DialogRow>> search_entities_task(QPointer<SessionManager> manager, QString session, QString query,
                                                   int limit, OpContext ctx) {
    if (!manager)
        co_return QList<DialogRow>();
    co_return co_await manager->search_dialog_entities(session, query, limit, ctx);
}

QCoro::Task<void> set_mute_task(QPointer<SessionManager> manager, QString session, QVariant peer, bool muted,
                                OpContext ctx) {
    if (manager)
        co_await manager->set_dialog_mute(session, peer_ref_of(peer), muted, ctx);
}

QCoro::Task<void> set_blocked_task(QPointer<SessionManager> manager, QString session, QVariant peer, bool blocked,
                                   OpContext ctx) {
    if (!manager)
        co_return;
    if (blocked)
        co_await manager->block_peer(session, peer_ref_of(peer), ctx);
    else
        co_await manager->unblock_peer(session, peer_ref_of(peer), ctx);
}

QCoro::Task<void> delete_dialog_task(QPointer<SessionManager> manager, QString session, QVariant peer, OpContext ctx) {
    if (manager)
        co_await manager->delete_dialog_for_both(session, peer_ref_of(peer), ctx);
}

QCoro::Task<std::optional<DialogPref>> save_pref_task(DBWriter *writer, std::shared_ptr<Storage> storage,
                                                       QString session, qint64 peer_id,
                                                       DialogActionsController::PrefChange change) {
    if (!writer || !storage)
        co_return std::nullopt;
    co_return co_await writer->call(
        [storage, session, peer_id, change] {
            return storage->set_dialog_pref(session, peer_id, change.pinned, change.muted, change.blocked,
                                            change.hidden);
        },
        DB_CALL_TIMEOUT_S);
}

}  // namespace

// The one place the live path reaches the account alerts: the account controller applies its live rule.
static void raise_live_alert(AccountController *accounts, const DialogPreviewUpdate &update) {
    if (!accounts)
        return;
    AccountAlerts::LiveMessage message;
    message.session = update.session;
    message.peer_id = update.peer_id;
    message.incoming = update.incoming;
    message.edit = update.edited;
    message.is_private = update.is_private;
    message.is_bot = update.is_bot;
    message.from_self = !update.incoming;
    message.date_s = update.date.isValid() ? update.date.toMSecsSinceEpoch() / 1000.0
                                           : QDateTime::currentMSecsSinceEpoch() / 1000.0;
    accounts->on_live_message(message);
}

void WorkbenchPage::_build_live_updates() {
    LiveUpdateController::Hooks hooks;
    QPointer<WorkbenchPage> self(this);
    hooks.remember_alert = [this](const DialogPreviewUpdate &update) { raise_live_alert(_accounts, update); };
    hooks.consume_echo = [this](const QString &session, qint64 peer_id, qint64 message_id) {
        return _composer && _composer->_consume_outgoing_echo(session, peer_id, message_id);
    };
    hooks.merge_open_row = [this](const QString &session, qint64 peer_id, const QString &peer_key,
                                  const MessageRow &row) {
        _message_view->_merge_message_row(session, peer_id, row, peer_key);
    };
    hooks.remember_history = [this](const QString &session, const QString &peer_key, const QList<MessageRow> &rows) {
        if (_message_service)
            _message_service->remember_history(session, peer_key, rows);
    };
    hooks.warm_media = [this](const QString &session, const QString &peer_key) {
        _open_dialogs->warm_live_media(session, peer_key);
    };
    hooks.mark_read = [this, self](const QString &session, const QString &peer_key) {
        if (!_chat->designates_open_dialog(session, peer_key, _chat->peer_id()))
            return;
        _submit_operation(PageOperation{[self, session, peer_key](OpContext) {
                              return mark_read_task(self, session, peer_key);
                          }},
                          QStringLiteral("标记已读"), QStringLiteral("mark-read:%1:%2").arg(session, peer_key), {}, 12.0,
                          false, QString::fromLatin1(SINK_SILENT));
    };
    hooks.show_read_marks = [this](int max_id) { _open_dialogs->_update_current_read_marks(max_id); };
    hooks.show_subtitle = [this](const QString &text) { _ui.chat_subtitle->setText(text); };
    hooks.show_identity = [this](const QString &text) { _open_dialogs->_set_chat_identity(text); };
    hooks.avatar_path = [this](const QString &session, qint64 peer_id) {
        return _session_manager ? _session_manager->_peer_avatar_cache_path(session, peer_id) : QString();
    };
    _live = new LiveUpdateController(_store, _chat, _dialog_list, std::move(hooks), this);
    connect(_dialog_list, &DialogListController::live_handlers_wanted, this, &WorkbenchPage::_bind_live_updates);
    if (_session_manager)
        connect(_session_manager, &SessionManager::runtime_client_connected, this,
                &WorkbenchPage::_bind_live_updates);
}

void WorkbenchPage::_bind_live_updates(const QString &session_name) {
    if (!_session_manager || !_live)
        return;
    _live->_bind_workbench_client_events(session_name, _session_manager->_connected_runtime_client(session_name));
}

void WorkbenchPage::_build_dialog_actions() {
    DialogActionsController::Hooks hooks;
    QPointer<SessionManager> manager(_session_manager);
    // The hooks only start the tasks: the coroutines are free functions owning their arguments, so
    // nothing they use lives in a lambda that could go while they are suspended.
    hooks.search_entities = [manager](QString session, QString query, int limit, OpContext ctx) {
        return search_entities_task(manager, std::move(session), std::move(query), limit, std::move(ctx));
    };
    hooks.set_mute = [manager](QString session, QVariant peer, bool muted, OpContext ctx) {
        return set_mute_task(manager, std::move(session), std::move(peer), muted, std::move(ctx));
    };
    hooks.set_blocked = [manager](QString session, QVariant peer, bool blocked, OpContext ctx) {
        return set_blocked_task(manager, std::move(session), std::move(peer), blocked, std::move(ctx));
    };
    hooks.delete_dialog = [manager](QString session, QVariant peer, OpContext ctx) {
        return delete_dialog_task(manager, std::move(session), std::move(peer), std::move(ctx));
    };
    DBWriter *writer = _db_writer.get();
    std::shared_ptr<Storage> storage = _storage;
    hooks.save_pref = [writer, storage](QString session, qint64 peer_id, DialogActionsController::PrefChange change) {
        return save_pref_task(writer, storage, std::move(session), peer_id, change);
    };
    hooks.show_status = [this](const QString &text) { _ui.review_statusbar->setText(text); };
    hooks.show_subtitle = [this](const QString &text) { _ui.chat_subtitle->setText(text); };
    hooks.clear_search_box = [this] {
        const QSignalBlocker blocker(_ui.dialog_search);
        _ui.dialog_search->clear();
        _dialog_list->set_search_text(QString());
    };
    hooks.open_row = [this](const DialogListRow &row) {
        QPointer<OpenDialogController> opener(_open_dialogs);
        _submit_operation(PageOperation{[opener, row](OpContext ctx) {
                              return OpenDialogController::_open_dialog_row(opener, row, false, ctx.token);
                          }},
                          DialogActionsController::OPEN_RESULT_ACTION, {}, QStringLiteral("open-dialog"),
                          OPERATION_TIMEOUT_S, false, QString::fromLatin1(SINK_CHAT), true);
    };
    hooks.clear_alert = [this](const QString &session, qint64 peer_id) {
        if (_accounts)
            _accounts->_clear_session_alert(session, peer_id);
    };
    hooks.set_cached_dialogs = [this](const QString &session, const QList<DialogRow> &rows) {
        if (_dialog_service)
            _dialog_service->set_cached_dialogs(session, rows);
    };
    hooks.close_open_dialog = [this] {
        _chat->open_dialog(DialogListRow());
        _open_dialogs->_set_chat_title_text(DialogListController::CHOOSE_DIALOG);
        _open_dialogs->_set_chat_identity(QString());
        _ui.chat_subtitle->clear();
        _message_view->clear_messages(DialogListController::CHOOSE_DIALOG);
        _dialog_list->_refresh_dialog_selection();
    };
    hooks.copy_text = [](const QString &text) {
        if (QClipboard *clipboard = QApplication::clipboard())
            clipboard->setText(text);
    };
    _dialog_actions = new DialogActionsController(_runner, _chat, _store, _dialog_list, std::move(hooks), this);

    connect(_ui.dialog_search, &QLineEdit::returnPressed, this,
            [this] { _dialog_actions->request_search_dialogs(_ui.dialog_search->text()); });
    DialogListView *view = _ui.dialog_list_view;
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint &position) {
        const QModelIndex index = view->indexAt(position);
        if (!index.isValid())
            return;
        const DialogListRow row = index.data(DialogListModel::RowRole).value<DialogListRow>();
        QMenu *menu = _dialog_actions->build_context_menu(row, view);
        if (!menu)
            return;
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(view->viewport()->mapToGlobal(position));
    });
}
