// The page's dialog list: the controller that keeps every account's dialog rows, wired to the page's
// selection, services, chat header and account states, and the view that shows its model.
#include "ui/workbench/workbench_page.h"

#include "accounts/session_manager.h"
#include "core/event_bus.h"
#include "services/dialog_service.h"
#include "services/message_service.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/dialog_list_view.h"

#include <QLabel>
#include <QLayout>
#include <QLineEdit>

using namespace workbench_timing;

namespace {

// The account's stored preferences, read on the database writer's thread.
QCoro::Task<QList<DialogPref>> read_dialog_prefs(DBWriter *writer, std::shared_ptr<Storage> _storage,
                                                 QString session_name) {
    if (writer == nullptr || !_storage)
        co_return QList<DialogPref>();
    QCoro::Task<QList<DialogPref>> reading = writer->read(
        [_storage, session_name] { return _storage->get_dialog_prefs(session_name); }, DB_CALL_TIMEOUT_S);
    QList<DialogPref> prefs = co_await std::move(reading);
    co_return prefs;
}

// Lets the fetch hook return a task when there is no service, so its caller can await the result
// in every case.
QCoro::Task<QList<DialogRow>> no_dialogs() { co_return QList<DialogRow>(); }

QList<DialogListRow> list_rows(const QList<DialogRow> &rows) {
    QList<DialogListRow> converted;
    converted.reserve(rows.size());
    for (const DialogRow &row : rows)
        converted.append(DialogListRow(row));
    return converted;
}

}  // namespace

void WorkbenchPage::_build_dialog_list() {
    DialogListHooks hooks;
    hooks.fetch_dialogs = [this](DialogFetchRequest request) -> QCoro::Task<QList<DialogRow>> {
        if (_dialog_fetcher)
            return _dialog_fetcher(request.session_name, request.ctx);
        if (!_dialog_service)
            return no_dialogs();
        return _dialog_service->get_dialogs(request.session_name, request.limit, request.refresh, request.lane_key,
                                           request.should_cancel, request.foreground);
    };
    hooks.load_dialog_prefs = [this](QString session_name) {
        return read_dialog_prefs(_db_writer.get(), _storage, std::move(session_name));
    };
    hooks.idle_subtitle = [this](QString, QString fallback) { return _accounts->_idle_subtitle(fallback); };
    hooks.alert_auto_open = [this](QString session_name, QList<DialogListRow> rows) {
        return _accounts->open_alert_dialog_if_waiting(session_name, rows);
    };
    _dialog_list = new DialogListController(std::move(hooks), _store, _chat, _runner, this);
    connect(_dialog_list, &DialogListController::dialogs_filtered, this, [this](bool repainted) {
        if (repainted)
            Q_EMIT dialog_rows_changed();
    });
    // What a reload leads to. The controllers it reaches are built after the list, before any reload.
    connect(_dialog_list, &DialogListController::auto_open_requested, this,
            [this](const DialogListRow &row) { _open_dialogs->open_dialog_automatically(row); });
    connect(_dialog_list, &DialogListController::idle_chat_shown, this,
            [this](const QString &session_name, const QString &subtitle) {
                _open_dialogs->_set_chat_title_text(session_name);
                _open_dialogs->_set_chat_identity(QString());
                _ui.chat_subtitle->setText(subtitle);
            });
    connect(_dialog_list, &DialogListController::status_text_changed, this,
            [this](const QString &text) { _ui.chat_subtitle->setText(text); });
    connect(_dialog_list, &DialogListController::account_restricted, this,
            [this](const QString &session_name, const QString &note) {
                _accounts->mark_account_limited(session_name, note);
            });
    connect(_dialog_list, &DialogListController::unread_state_changed, this,
            [this](const QString &session_name, const PrivateUnreadState &state) {
                _accounts->apply_unread_state(session_name, state.count, state.peers);
            });
    // A dialog read, muted or deleted here no longer blinks on its orb.
    connect(_dialog_list, &DialogListController::peer_alert_cleared, this,
            [this](const QString &session_name, qint64 peer_id) { _accounts->_clear_session_alert(session_name, peer_id); });
    connect(_dialog_list, &DialogListController::account_caches_invalidated, this,
            &WorkbenchPage::_drop_account_caches);
    connect(_dialog_list, &DialogListController::dialogs_loaded, this,
            [this](const QString &session_name, quint64 request_id, const QList<DialogListRow> &rows) {
                _open_dialogs->schedule_history_prefetch(session_name, request_id, rows);
            });

    _ui.dialog_list_view = new DialogListView(_ui.dialog_list_frame);
    _ui.dialog_list_view->set_dialog_model(_dialog_list->model());
    _ui.dialog_list_frame->layout()->addWidget(_ui.dialog_list_view);
    connect(_ui.dialog_list_view, &DialogListView::dialog_clicked, this,
            [this](const DialogListRow &row) { open_dialog_item(row); });
    // An opened dialog is read and marked in the list without rebuilding its rows.
    connect(this, &WorkbenchPage::dialog_opened, _dialog_list,
            [this](const QString &session_name, const DialogListRow &row) {
                _dialog_list->_apply_local_dialog_read(session_name, row.peer_id, row.peer_key);
                _dialog_list->_refresh_dialog_selection();
            });
    // Typing is coalesced: the first keystroke of a window schedules the run, later ones only
    // change the text it will use.
    connect(_ui.dialog_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        _dialog_list->set_search_text(text);
        _dialog_list->_schedule_filter_dialogs(DialogListController::TYPING_FILTER_DELAY_MS);
    });
    if (_event_bus) {
        connect(_event_bus.data(), &AppEventBus::workbench_cache_invalidated, this,
                [this](const QString &session_name) { _dialog_list->_invalidate_session_cache(session_name.trimmed()); });
    }
}

void WorkbenchPage::_show_dialog_rows(const QList<DialogListRow> &rows) { _dialog_list->show_dialog_rows(rows); }

void WorkbenchPage::cache_dialogs(const QString &session_name, const QList<DialogRow> &rows) {
    const QString session = session_name.trimmed();
    if (!session.isEmpty())
        _store->set_dialogs(session, list_rows(rows));
}

void WorkbenchPage::_cache_list_rows(const QString &session_name, const QList<DialogListRow> &rows) {
    const QString session = session_name.trimmed();
    if (!session.isEmpty())
        _store->set_dialogs(session, rows);
}

QList<DialogListRow> WorkbenchPage::cached_dialogs(const QString &session_name) const {
    return _accounts->cached_dialogs(session_name);
}

QCoro::Task<void> WorkbenchPage::reload_dialogs(QString expected_session, quint64 request_id, bool auto_open_first,
                                                bool foreground, OpContext ctx) {
    return _dialog_list->reload_dialogs(std::move(expected_session), request_id, auto_open_first, foreground,
                                       std::move(ctx));
}

void WorkbenchPage::_drop_account_caches(const QString &session_name) {
    const QString session = session_name.trimmed();
    if (session.isEmpty())
        return;
    if (_dialog_service)
        _dialog_service->invalidate_session(session);
    if (_message_service)
        _message_service->invalidate_history(session);
    if (_session_manager)
        _session_manager->clear_cached_state(session);
    Q_EMIT account_caches_dropped(session);
}
