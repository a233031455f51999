#include "ui/main_window.h"

#include "accounts/proxy_service.h"
#include "accounts/session_manager.h"
#include "core/app_error.h"
#include "core/async/queued_signal_fence.h"
#include "core/config_store.h"
#include "core/event_bus.h"
#include "core/paths.h"
#include "core/ui_text.h"
#include "listener/listener_service.h"
#include "storage/storage.h"
#include "ui/config/config_tools_page.h"
#include "ui/message_box_seam.h"
#include "ui/update_controller.h"
#include "ui/window_size_rule.h"
#include "ui/widgets/avatar_label.h"
#include "ui/workbench/workbench_page.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace {

const QString PRODUCT_DISPLAY_NAME = QStringLiteral("Qelvora · Tessaline");
const char NAV_PROPERTY[] = "nav";
// The style sheet selects on this property, so the name must change in both places together.
const char NAV_ACTIVE_PROPERTY[] = "navActive";

QString page_name(int index) {
    return index == 0 ? QStringLiteral("聊天") : QStringLiteral("配置工具");
}

// The pointer is taken by value so that the coroutine frame holds its own guarded copy. A page
// already deleted when the step starts ends it at once. The writer's bool result is dropped
// because a ShutdownStep returns nothing.
QCoro::Task<void> stop_workbench_writer(QPointer<WorkbenchPage> page) {
    if (page.isNull())
        co_return;
    QCoro::Task<bool> stopping = page->stop_db_writer();
    const bool stopped = co_await std::move(stopping);
    Q_UNUSED(stopped);
}

}  // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent) {
    try {
        storage = std::make_shared<Storage>(database_path());
    } catch (const std::exception &error) {
        // Nothing works without the database: the entry point shows this and ends.
        _start_error = QStringLiteral("数据库无法创建或打开，程序无法启动。\n%1").arg(error_text(error));
        LOGGER.error(QStringLiteral("app"), QStringLiteral("数据库无法打开"), error_text(error));
        return;
    }
    LOGGER.bind_storage(storage.get());
    proxy_service = std::make_unique<ProxyService>(*storage);
    // Reconciles the session folders with the account records before anything lists accounts.
    session_manager = std::make_unique<SessionManager>(*storage, *proxy_service);
    event_bus = std::make_unique<AppEventBus>();
    listener_service = std::make_unique<ListenerService>(*storage, *session_manager);
    // First on close: the listener lets go of its account before the workbench clients disconnect.
    add_shutdown_step(QStringLiteral("listener"), [this] { return listener_service->shutdown(); });
    update_controller = new UpdateController(this);

    _closing = false;
    _shutdown_complete = false;
    setWindowTitle(PRODUCT_DISPLAY_NAME + QLatin1Char(' ') + QStringLiteral(TESSALINE_VERSION_TEXT));
    _fit_to_screen();
    _build_ui();

    connect_across_threads(&LOGGER, &AppLogger::log_added, this, &MainWindow::_on_log_added);
    connect(listener_service.get(), &ListenerService::status_changed, this, &MainWindow::_on_listener_state);

    QTimer::singleShot(0, this, &MainWindow::ensure_api_on_start);
    QTimer::singleShot(100, this, &MainWindow::open_startup_matrix_account);
    QTimer::singleShot(1800, this, &MainWindow::check_update_on_startup);
}

MainWindow::~MainWindow() {
    // The pages are built on the services: they go first. Left to C++, the members would die before
    // QWidget's destructor deletes the child widgets, and a page's teardown would use them dead.
    // Services log while they stop; the status hint is gone by then.
    disconnect(&LOGGER, nullptr, this, nullptr);
    // Deleting the central widget destroys the rail, the card and both pages right here. After a
    // failed start there is none, and deleting null does nothing.
    delete takeCentralWidget();
    workbench_btn = config_btn = nullptr;
    selected_account_card = nullptr;
    selected_account_caption = selected_account_name = selected_account_username = nullptr;
    selected_account_phone = selected_account_about = nullptr;
    selected_account_avatar = nullptr;
    selected_account_actions_layout = nullptr;
    // The listener's status signal is still connected while the service is reset below. Its slot
    // tests this pointer, so a late message is dropped instead of reaching a deleted label.
    status_hint = nullptr;
    stack = nullptr;
    workbench_page = nullptr;
    config_page = nullptr;
    // Reverse order of construction: the listener was built on the session manager and the
    // Storage, the session manager on the proxy service and the Storage.
    listener_service.reset();
    event_bus.reset();
    session_manager.reset();
    proxy_service.reset();
    if (storage)
        LOGGER.unbind_storage(storage.get());
    // The last owner may be a database writer thread still draining its queue: the Storage then
    // closes there, and this thread does not wait for it.
    storage.reset();
}

void MainWindow::_build_ui() {
    auto *root = new QFrame(this);
    root->setObjectName(QStringLiteral("rootSurface"));
    auto *root_layout = new QVBoxLayout(root);
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->setSpacing(0);
    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    root_layout->addLayout(body);
    setCentralWidget(root);

    body->addWidget(_build_nav_rail());
    stack = new QStackedWidget(root);
    body->addWidget(stack, 1);

    ProxyService *proxies = proxy_service.get();
    workbench_page = new WorkbenchPage(storage, session_manager.get(),
                                       [proxies] { return proxies->list_rows(); },
                                       listener_service.get(), event_bus.get(), stack);
    // Queued workbench writes land before the process ends.
    add_shutdown_step(QStringLiteral("db-writer"), [page = QPointer<WorkbenchPage>(workbench_page)] {
        return stop_workbench_writer(page);
    });
    config_page = new ConfigToolsPage(storage.get(), proxy_service.get(), event_bus.get(), session_manager.get(),
                                      listener_service.get(), stack);
    stack->addWidget(workbench_page);
    stack->addWidget(config_page);
    connect(config_page, &ConfigToolsPage::check_update_requested, update_controller,
            [this] { update_controller->check(true); });

    // The workbench's three buttons on the selected account live in the card.
    for (QPushButton *button : {workbench_page->ui().edit_current_account_btn, workbench_page->ui().reserve_btn_1,
                                workbench_page->ui().remove_current_btn}) {
        button->setParent(selected_account_card);
        button->setFixedWidth(106);
        button->setProperty("compact", true);
        selected_account_actions_layout->addWidget(button, 0, Qt::AlignHCenter);
        button->show();
    }
    connect(workbench_page, &WorkbenchPage::account_summary_changed, this,
            &MainWindow::update_selected_account_card);
    update_selected_account_card(workbench_page->current_account_summary());
}

QFrame *MainWindow::_build_nav_rail() {
    auto *rail = new QFrame(this);
    rail->setObjectName(QStringLiteral("navRail"));
    rail->setFixedWidth(148);
    auto *layout = new QVBoxLayout(rail);
    layout->setContentsMargins(10, 14, 10, 14);
    layout->setSpacing(10);

    auto *logo = new QLabel(QStringLiteral("TG"), rail);
    logo->setAlignment(Qt::AlignCenter);
    logo->setFixedSize(48, 48);
    logo->setStyleSheet(
        QStringLiteral("background:#2b5278;border-radius:16px;font-size:18px;font-weight:800;color:white;"));
    layout->addWidget(logo, 0, Qt::AlignHCenter);

    workbench_btn = new QPushButton(page_name(0), rail);
    config_btn = new QPushButton(page_name(1), rail);
    int index = 0;
    // Each lambda copies the current index, so the first button opens page 0 and the second page
    // 1. Page 0 starts highlighted because a stacked widget shows its first page initially.
    for (QPushButton *button : {workbench_btn, config_btn}) {
        button->setProperty(NAV_PROPERTY, true);
        button->setProperty(NAV_ACTIVE_PROPERTY, index == 0);
        button->setFixedWidth(100);
        connect(button, &QPushButton::clicked, this, [this, index] { switch_page(index); });
        layout->addWidget(button, 0, Qt::AlignHCenter);
        ++index;
    }

    layout->addWidget(_build_account_card(), 0, Qt::AlignHCenter);
    layout->addStretch();

    status_hint = new QLabel(QStringLiteral("就绪"), rail);
    status_hint->setObjectName(QStringLiteral("subtitle"));
    status_hint->setWordWrap(true);
    status_hint->setAlignment(Qt::AlignCenter);
    layout->addWidget(status_hint);
    return rail;
}

void MainWindow::_fit_to_screen() {
    QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    const WindowSizeRule rule = WindowSizeRule::for_screen(available, frame);
    setMinimumSize(rule.minimum);
    if (!isVisible()) {
        resize(rule.size);
        if (rule.maximised) {
            move(available.topLeft());
            setWindowState(windowState() | Qt::WindowMaximized);
        }
    } else if (rule.maximised && !isMaximized()) {
        showMaximized();
    }
}

void MainWindow::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    if (_fitted_with_frame)
        return;
    _fitted_with_frame = true;
    // The frame is known once the window system has placed the window.
    QTimer::singleShot(0, this, &MainWindow::_fit_to_screen);
}

void MainWindow::ensure_api_on_start() {
    sessions_dir();
    listener_sessions_dir();
    workspace_cache_dir();
    if (has_api_credentials())
        return;
    // The box runs its own event loop until it is dismissed, so the account timer may fire
    // meanwhile. open_startup_matrix_account() then returns early, as credentials are still
    // missing, and the configuration page is shown afterwards.
    show_information(this, QStringLiteral("首次使用"),
                     QStringLiteral("请先在配置工具里填写 API 设置，再登录账号。"));
    switch_page(1);
}

void MainWindow::open_startup_matrix_account() {
    if (!has_api_credentials())
        return;
    switch_page(0);
    if (workbench_page) {
        // Called from a timer, where an exception must not escape into Qt's event loop. If
        // activation fails, the chat page simply stays open without it.
        try {
            workbench_page->activate_matrix_account_one();
        } catch (...) {
        }
    }
}

void MainWindow::check_update_on_startup() {
    if (update_controller)
        update_controller->check(false);
}

// Expects 0 or 1. For another index QStackedWidget would keep its page, while the workbench would
// be paused and neither button highlighted.
void MainWindow::switch_page(int index) {
    stack->setCurrentIndex(index);
    // Hidden, the workbench pauses its timers and its soft background work.
    if (workbench_page) {
        try {
            workbench_page->set_page_active(index == 0);
        } catch (...) {
        }
    }
    _set_nav_active(index);
    LOGGER.info(QStringLiteral("ui"), QStringLiteral("切换到") + page_name(index));
}

// Sets both buttons, not only the new one, so the old highlight is cleared. For index 1 the
// workbench button gets false and the configuration button true.
void MainWindow::_set_nav_active(int index) {
    int button_index = 0;
    for (QPushButton *button : {workbench_btn, config_btn}) {
        button->setProperty(NAV_ACTIVE_PROPERTY, button_index == index);
        // The sheet reads dynamic properties only when polishing.
        button->style()->unpolish(button);
        button->style()->polish(button);
        button->update();
        ++button_index;
    }
}

// Registration order is running order: "listener" is added in the constructor before _build_ui()
// adds "db-writer". A new step belongs after whatever it needs stopped first.
void MainWindow::add_shutdown_step(QString name, ShutdownStep step) {
    _shutdown_steps.emplace_back(std::move(name), std::move(step));
}
