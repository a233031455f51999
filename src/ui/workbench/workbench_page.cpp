#include "ui/workbench/workbench_page.h"

#include "core/dispatcher.h"
#include "core/event_bus.h"
#include "listener/listener_service.h"
#include "services/dialog_service.h"
#include "services/message_service.h"
#include "core/logger.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "ui/workbench/account_matrix_model.h"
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
      storage(std::move(storage_)),
      session_manager(session_manager_),
      proxy_choices_provider(std::move(proxy_choices_provider_)),
      listener_service(listener_service_),
      event_bus(event_bus_) {
    // 1. The page's own services: its dispatcher and its database writer thread.
    dispatcher = std::make_shared<OperationDispatcher>(DISPATCHER_CONCURRENCY);
    db_writer = std::make_unique<DBWriter>(storage);
    dialog_service = std::make_unique<DialogService>(session_manager, dispatcher.get());
    message_service = std::make_unique<MessageService>(session_manager, dispatcher.get(), db_writer.get());
    _serial_lock = std::make_shared<AsyncMutex>();
    _ui_last_pulse = monotonic_seconds();

    // 2. Every start begins a new sending round and keeps no pending review item from the last run.
    if (storage) {
        try {
            storage->reset_round_robin();
        } catch (const std::exception &) {
        }
        try {
            storage->finalize_review_items_on_shutdown();
        } catch (const std::exception &) {
        }
    }

    // 3. The layout, 4. the accounts.
    _build_ui();
    _load_accounts_in_place();

    // 5. The timers.
    _create_timers();
    _wire_chat_view();

    // 6. The review panel and its sender; the panel loads once it is on screen.
    _build_review_wiring();

    // 7. What other pages change.
    if (event_bus) {
        connect(event_bus.data(), &AppEventBus::templates_changed, this, &WorkbenchPage::_refresh_templates);
        connect(event_bus.data(), &AppEventBus::workbench_accounts_changed, this, &WorkbenchPage::reload_accounts);
    }
    // A login or a session file dropped into its folder: the matrix follows without "刷新所有账号".
    if (session_manager)
        connect(session_manager, &SessionManager::accounts_changed, this, &WorkbenchPage::reload_accounts);
}

WorkbenchPage::~WorkbenchPage() {
    // Running operations end with the page. A cancellation may resume an operation at once, so the
    // set is taken first and completion handlers are told the page is going.
    _destroying = true;
    std::map<quint64, std::shared_ptr<OperationTask>> tasks;
    tasks.swap(_task_refs);
    _replace_tasks.clear();
    for (auto &entry : tasks)
        entry.second->token.cancel();
}

QFrame *WorkbenchPage::_build_header_task_frame() {
    header_task_frame = new QFrame(this);
    header_task_frame->setObjectName(QStringLiteral("toolCard"));
    header_task_frame->setMinimumWidth(260);
    header_task_frame->setMaximumWidth(520);
    auto *layout = new QVBoxLayout(header_task_frame);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(6);
    auto *top = new QHBoxLayout;
    header_task_label = new QLabel(header_task_frame);
    header_task_label->setObjectName(QStringLiteral("subtitle"));
    header_task_label->setWordWrap(false);
    header_task_cancel_btn = new QPushButton(QStringLiteral("取消"), header_task_frame);
    header_task_cancel_btn->setProperty("secondary", true);
    header_task_cancel_btn->setProperty("compact", true);
    header_task_cancel_btn->hide();
    connect(header_task_cancel_btn, &QPushButton::clicked, this, &WorkbenchPage::_request_header_task_cancel);
    top->addWidget(header_task_label, 1);
    top->addWidget(header_task_cancel_btn);
    layout->addLayout(top);
    header_task_progress = new QProgressBar(header_task_frame);
    header_task_progress->setTextVisible(false);
    header_task_progress->setFixedHeight(6);
    header_task_progress->setRange(0, 1);
    header_task_progress->setValue(0);
    layout->addWidget(header_task_progress);
    header_task_frame->hide();
    return header_task_frame;
}

void WorkbenchPage::_create_timers() {
    heartbeat_timer = new QTimer(this);
    heartbeat_timer->setInterval(HEARTBEAT_IDLE_INTERVAL_MS);
    connect(heartbeat_timer, &QTimer::timeout, this, &WorkbenchPage::_heartbeat_tick);
    // The accounts were loaded before the timer existed.
    _apply_heartbeat_interval(matrix_model()->occupied_count());
    // The presence of the open dialog and the review panel are refreshed by the chat view and the
    // review panel, which connect to these two.
    presence_timer = new QTimer(this);
    presence_timer->setInterval(PRESENCE_INTERVAL_MS);
    blink_timer = new QTimer(this);
    blink_timer->setInterval(BLINK_INTERVAL_MS);
    connect(blink_timer, &QTimer::timeout, this, &WorkbenchPage::_toggle_blink);
    _review_refresh_timer = new QTimer(this);
    _review_refresh_timer->setInterval(REVIEW_REFRESH_INTERVAL_MS);
    _ui_stall_timer = new QTimer(this);
    _ui_stall_timer->setInterval(STALL_CHECK_INTERVAL_MS);
    // A coarse timer may fire 5 % early or late, which would blur the overrun it measures.
    _ui_stall_timer->setTimerType(Qt::PreciseTimer);
    connect(_ui_stall_timer, &QTimer::timeout, this, &WorkbenchPage::_heartbeat_ui_thread);
    for (QTimer *timer : {heartbeat_timer, presence_timer, blink_timer, _review_refresh_timer, _ui_stall_timer})
        timer->start();
}

void WorkbenchPage::set_page_active(bool active) {
    _page_active = active;
    QTimer *timers[] = {heartbeat_timer, presence_timer, blink_timer, _review_refresh_timer, _ui_stall_timer};
    if (!active) {
        for (QTimer *timer : timers)
            timer->stop();
        _cancel_soft_background_tasks();
        return;
    }
    if (_stopped)
        return;
    // Time spent hidden is no stall.
    _ui_last_pulse = monotonic_seconds();
    _apply_heartbeat_interval(matrix_model()->occupied_count());
    for (QTimer *timer : timers) {
        if (!timer->isActive())
            timer->start();
    }
    if (review_controller)
        review_controller->page_shown();
}

void WorkbenchPage::stop_all_operations() {
    _stopped = true;
    for (QTimer *timer : {heartbeat_timer, presence_timer, blink_timer, _review_refresh_timer, _ui_stall_timer})
        timer->stop();
    // Collected first: a cancellation may finish a task, and so change the set, at once.
    std::vector<CancelToken> tokens;
    for (const auto &entry : _task_refs)
        tokens.push_back(entry.second->token);
    for (const CancelToken &token : tokens)
        token.cancel();
}

QCoro::Task<bool> WorkbenchPage::stop_db_writer(double timeout) {
    return db_writer->stop(timeout);
}
