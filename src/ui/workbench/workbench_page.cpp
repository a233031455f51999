#include "ui/workbench/workbench_page.h"

#include "core/dispatcher.h"
#include "core/event_bus.h"
#include "listener/listener_service.h"
#include "services/dialog_service.h"
#include "services/message_service.h"
#include "core/logger.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "ui/widgets/avatar_label.h"
#include "ui/workbench/account_matrix_card.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/message_list_view.h"
#include "ui/workbench/open_dialog_controller.h"
#include "ui/widgets/gentle_page_list.h"
#include "ui/workbench/review_panel_controller.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

using namespace workbench_timing;

WorkbenchPage::WorkbenchPage(std::shared_ptr<Storage> storage_, SessionManager *session_manager_,
                             ProxyChoicesProvider proxy_choices_provider_, ListenerService *listener_service_,
                             AppEventBus *event_bus_, QWidget *parent)
    : QWidget(parent),
      _storage(std::move(storage_)),
      _session_manager(session_manager_),
      _proxy_choices_provider(std::move(proxy_choices_provider_)),
      _listener_service(listener_service_),
      _event_bus(event_bus_) {
    // 1. The page's own services: its dispatcher and its database writer thread.
    _dispatcher = std::make_shared<OperationDispatcher>(DISPATCHER_CONCURRENCY);
    _db_writer = std::make_unique<DBWriter>(_storage);
    _dialog_service = std::make_unique<DialogService>(_session_manager, _dispatcher.get());
    _message_service = std::make_unique<MessageService>(_session_manager, _dispatcher.get(), _db_writer.get());
    // The operation machinery, the chat state and the chat store come before anything that uses them.
    _runner = new OperationRunner(_dispatcher, this);
    _runner->set_context_provider([this] { return _perf_context(); });
    _chat = new ChatContext(this);
    _store = new ChatStore(HISTORY_FETCH_LIMIT, this);
    // The store bounds how many dialogs' rows it keeps; the open one is never among those dropped.
    connect(_chat, &ChatContext::dialog_changed, _store,
            [this] { _store->set_kept_dialog(_chat->session(), _chat->peer_id()); });

    // 2. Every start begins a new sending round and keeps no pending review item from the last run.
    if (_storage) {
        try {
            _storage->reset_round_robin();
        } catch (const std::exception &) {
        }
        try {
            _storage->finalize_review_items_on_shutdown();
        } catch (const std::exception &) {
        }
    }

    // 3. The layout and the timers, 4. the accounts.
    _build_ui();
    _runner->set_status_sinks(_ui.chat_subtitle, _ui.review_statusbar);
    _create_timers();
    _build_open_dialog();
    _build_composer();
    _build_accounts();
    _build_account_operations();
    _accounts->load_accounts_in_place();

    // 5. The timers run.
    for (QTimer *timer : timers())
        timer->start();
    _wire_chat_view();
    _build_live_updates();
    _build_dialog_actions();

    // 6. The review panel and its sender; the panel loads once it is on screen.
    _build_review_wiring();

    // 7. What other pages change.
    if (_event_bus) {
        connect(_event_bus.data(), &AppEventBus::templates_changed, this, &WorkbenchPage::_refresh_templates);
        connect(_event_bus.data(), &AppEventBus::workbench_accounts_changed, this, &WorkbenchPage::reload_accounts);
    }
    // A login or a session file dropped into its folder: the matrix follows without "刷新所有账号".
    if (_session_manager)
        connect(_session_manager, &SessionManager::accounts_changed, this, &WorkbenchPage::reload_accounts);
}

WorkbenchPage::~WorkbenchPage() {
    // Running operations end with the page, before the services they use.
    _runner->shut_down();
}

QFrame *WorkbenchPage::_build_header_task_frame() {
    _ui.header_task_frame = new QFrame(this);
    _ui.header_task_frame->setObjectName(QStringLiteral("toolCard"));
    _ui.header_task_frame->setMinimumWidth(260);
    _ui.header_task_frame->setMaximumWidth(520);
    auto *layout = new QVBoxLayout(_ui.header_task_frame);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(6);
    auto *top = new QHBoxLayout;
    _ui.header_task_label = new QLabel(_ui.header_task_frame);
    _ui.header_task_label->setObjectName(QStringLiteral("subtitle"));
    _ui.header_task_label->setWordWrap(false);
    _ui.header_task_cancel_btn = new QPushButton(QStringLiteral("取消"), _ui.header_task_frame);
    _ui.header_task_cancel_btn->setProperty("secondary", true);
    _ui.header_task_cancel_btn->setProperty("compact", true);
    _ui.header_task_cancel_btn->hide();
    top->addWidget(_ui.header_task_label, 1);
    top->addWidget(_ui.header_task_cancel_btn);
    layout->addLayout(top);
    _ui.header_task_progress = new QProgressBar(_ui.header_task_frame);
    _ui.header_task_progress->setTextVisible(false);
    _ui.header_task_progress->setFixedHeight(6);
    _ui.header_task_progress->setRange(0, 1);
    _ui.header_task_progress->setValue(0);
    layout->addWidget(_ui.header_task_progress);
    _ui.header_task_frame->hide();
    _runner->attach_indicator(_ui.header_task_frame, _ui.header_task_label, _ui.header_task_progress, _ui.header_task_cancel_btn);
    return _ui.header_task_frame;
}

void WorkbenchPage::_create_timers() {
    _heartbeat_timer = new QTimer(this);
    _heartbeat_timer->setInterval(HEARTBEAT_IDLE_INTERVAL_MS);
    // The presence of the open dialog and the review panel are refreshed by the chat view and the
    // review panel, which connect to these two.
    _presence_timer = new QTimer(this);
    _presence_timer->setInterval(PRESENCE_INTERVAL_MS);
    _blink_timer = new QTimer(this);
    _blink_timer->setInterval(BLINK_INTERVAL_MS);
    _review_refresh_timer = new QTimer(this);
    _review_refresh_timer->setInterval(REVIEW_REFRESH_INTERVAL_MS);
}

void WorkbenchPage::_build_accounts() {
    AccountController::Services services{_storage, _session_manager, _db_writer.get(), _dialog_service.get()};
    AccountController::Widgets widgets{_ui.matrix_card, _ui.account_count_label, _heartbeat_timer};
    _accounts = new AccountController(_runner, _chat, _store, _dialog_list, services, widgets, this);
    connect(_heartbeat_timer, &QTimer::timeout, _accounts, &AccountController::_heartbeat_tick);
    connect(_blink_timer, &QTimer::timeout, _accounts, &AccountController::_toggle_blink);
    connect(_accounts, &AccountController::accounts_reloaded, this, &WorkbenchPage::accounts_reloaded);
    connect(_accounts, &AccountController::account_summary_changed, this, &WorkbenchPage::account_summary_changed);
    connect(_accounts, &AccountController::templates_read, this, &WorkbenchPage::_show_templates);
    connect(_accounts, &AccountController::account_selected, this, &WorkbenchPage::_show_idle_account);
    connect(_accounts, &AccountController::selection_cleared, this, [this] {
        _open_dialogs->_set_chat_title_text(QStringLiteral("请选择一个会话"));
        _open_dialogs->_set_chat_identity(QString());
        _ui.chat_subtitle->clear();
        _show_message_area_text(QStringLiteral("暂无会话"));
    });
    connect(_accounts, &AccountController::idle_subtitle_changed, _ui.chat_subtitle, &QLabel::setText);
    connect(_accounts, &AccountController::alert_dialog_wanted, this,
            [this](const DialogListRow &row) { _open_dialogs->open_dialog_automatically(row); });
}

void WorkbenchPage::_show_idle_account(const QString &session, const QString &subtitle) {
    _open_dialogs->show_idle_account(session, subtitle);
    _show_message_area_text(QStringLiteral("请选择一个会话"));
}

void WorkbenchPage::reload_accounts() { _accounts->reload_accounts(); }

void WorkbenchPage::select_account_by_index(int index) { _accounts->select_account_by_index(index); }

void WorkbenchPage::select_account(const QString &session_name, bool auto_open_first) {
    _accounts->select_account(session_name, auto_open_first);
}

void WorkbenchPage::activate_matrix_account_one() { _accounts->activate_matrix_account_one(); }

QVariantMap WorkbenchPage::current_account_summary() const { return _accounts->current_account_summary(); }

AccountMatrixModel *WorkbenchPage::matrix_model() const { return _ui.matrix_card ? _ui.matrix_card->model() : nullptr; }

void WorkbenchPage::set_account_inspector(AccountController::AccountInspector inspector) {
    _accounts->set_account_inspector(std::move(inspector));
}

AppEventBus *WorkbenchPage::event_bus() const { return _event_bus.data(); }

QList<QTimer *> WorkbenchPage::timers() const {
    return {_heartbeat_timer, _presence_timer, _blink_timer, _review_refresh_timer, _runner->stall_timer()};
}

QString WorkbenchPage::_perf_context() const {
    return QStringLiteral("session=%1 peer=%2 dialogs=%3 filtered=%4 messages=%5 ui_action=%6")
        .arg(_chat->session().isEmpty() ? QStringLiteral("-") : _chat->session())
        .arg(_chat->peer_id())
        .arg(_dialog_list ? _dialog_list->dialog_rows().size() : 0)
        .arg(_dialog_list ? _dialog_list->filtered_rows().size() : 0)
        // Counted as it stands, not as the last finished render left it; a placeholder is no message.
        .arg(_message_view && _message_view->_message_list_has_rows() ? _ui.message_list->count() : 0)
        .arg(QStringLiteral("idle"));
}

QCoro::Task<QVariant> WorkbenchPage::_db_call(QString method, QVariantList args, double timeout, CancelToken token) {
    return _db_writer->call(std::move(method), std::move(args), timeout, std::move(token));
}

void WorkbenchPage::_db_call_nowait(QString method, QVariantList args) {
    _db_writer->call_nowait(std::move(method), std::move(args));
}

void WorkbenchPage::set_page_active(bool active) {
    _page_active = active;
    if (!active) {
        for (QTimer *timer : timers())
            timer->stop();
        _cancel_soft_background_tasks();
        return;
    }
    if (_runner->is_stopped())
        return;
    // Time spent hidden is no stall.
    _runner->reset_stall_baseline();
    _accounts->_apply_heartbeat_interval(matrix_model()->occupied_count());
    for (QTimer *timer : timers()) {
        if (!timer->isActive())
            timer->start();
    }
    if (_review_controller)
        _review_controller->page_shown();
}

void WorkbenchPage::stop_all_operations() {
    for (QTimer *timer : timers())
        timer->stop();
    _runner->stop_all();
}

QCoro::Task<bool> WorkbenchPage::stop_db_writer(double timeout) {
    return _db_writer->stop(timeout);
}
