// The page's batch account operations: the toolbar and card buttons, the prewarm after a reload,
// and what the operations change in the page's views.
#include "ui/workbench/workbench_page.h"

#include "core/event_bus.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "ui/workbench/account_matrix_card.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/account_operations.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/open_dialog_controller.h"

#include <QLabel>
#include <QPushButton>

using namespace workbench_timing;

namespace {

struct SelectedDialogsReload {
    DialogListController *dialogs;
    QString session;
    quint64 request_id;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return dialogs->reload_dialogs(session, request_id, false, false, std::move(ctx));
    }
};

}  // namespace

void WorkbenchPage::_build_account_operations() {
    _account_operations = new AccountOperations(_runner, _accounts, _chat, _store, _session_manager,
                                                _event_bus.data(), this, this);
    AccountOperations::PageHooks hooks;
    hooks.drop_account_caches = [this](QString session_name) {
        _dialog_list->_invalidate_session_cache(session_name);
        _drop_account_caches(session_name);
    };
    hooks.clear_selection = [this] { _accounts->clear_selection(); };
    hooks.show_wiped_account = [this](QString session_name) {
        // The open dialog closes; every deferred step of it is stale.
        _dialog_list->begin_account_switch(_chat->select_session(session_name));
        _dialog_list->show_dialog_rows({});
        _open_dialogs->_set_chat_title_text(session_name);
        _open_dialogs->_set_chat_identity(QString());
        _ui.chat_subtitle->setText(QStringLiteral("当前账号消息已清空"));
        _show_message_area_text(QStringLiteral("当前账号消息已清空"));
    };
    hooks.hide_dialogs = [this](QString session_name, QList<qint64> peers) {
        return _hide_dialogs(QPointer<WorkbenchPage>(this), std::move(session_name), std::move(peers));
    };
    hooks.reload_selected_dialogs = [this] {
        const QString session_name = _chat->session();
        const QList<DialogListRow> cached = cached_dialogs(session_name);
        if (!cached.isEmpty())
            _dialog_list->show_dialog_rows(cached);
        _submit_operation(SelectedDialogsReload{_dialog_list, session_name, _chat->dialog_request_id()},
                          QStringLiteral("同步会话"), QStringLiteral("reload-after-read"), {}, OPERATION_TIMEOUT_S, false);
    };
    _account_operations->set_page_hooks(std::move(hooks));

    AccountMatrixCard *card = _ui.matrix_card;
    connect(card->delete_dead_btn, &QPushButton::clicked, _account_operations,
            [this] { _account_operations->request_delete_dead_accounts(); });
    connect(card->clear_alerts_btn, &QPushButton::clicked, _account_operations,
            [this] { _account_operations->request_clear_all_alerts(); });
    connect(card->bidirectional_check_btn, &QPushButton::clicked, _account_operations,
            [this] { _account_operations->request_batch_bidirectional_check(); });
    connect(card->export_bidirectional_btn, &QPushButton::clicked, _account_operations,
            [this] { _account_operations->request_export_bidirectional_accounts(); });
    connect(_ui.reserve_btn_1, &QPushButton::clicked, _account_operations,
            [this] { _account_operations->request_clear_current_account_messages(); });
    connect(_ui.remove_current_btn, &QPushButton::clicked, _account_operations,
            [this] { _account_operations->request_remove_current_account(); });
    // Connections of the listed accounts are opened in the background once the operator settled.
    connect(_accounts, &AccountController::accounts_reloaded, _account_operations,
            [this] { _account_operations->schedule_prewarm(matrix_model()->all_orb_session_names()); });
}

QCoro::Task<void> WorkbenchPage::_hide_dialogs(QPointer<WorkbenchPage> self, QString session_name, QList<qint64> peers) {
    if (!self || !self->_storage)
        co_return;
    std::shared_ptr<Storage> storage = self->_storage;
    using Saved = QList<QPair<qint64, std::optional<DialogPref>>>;
    QCoro::Task<Saved> writing = self->_db_writer->call(
        [storage, session_name, peers] {
            Saved saved;
            for (const qint64 peer : peers)
                saved.append({peer, storage->set_dialog_pref(session_name, peer, false, false, false, true)});
            return saved;
        },
        DB_CALL_TIMEOUT_S);
    const Saved saved = co_await std::move(writing);
    if (!self)
        co_return;
    for (const auto &entry : saved)
        self->_dialog_list->_store_dialog_pref(session_name, entry.first, entry.second);
}
