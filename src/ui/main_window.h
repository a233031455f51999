#pragma once

#include "core/logger.h"

#include <QCoro/QCoroTask>
#include <QMainWindow>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class AppEventBus;
class AvatarLabel;
class ConfigToolsPage;
class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class ListenerService;
class ProxyService;
class SessionManager;
class Storage;
class UpdateController;
class WorkbenchPage;

// The top-level window: navigation rail, selected-account card, status hint and the page stack. It
// owns the long-lived services, builds them in order and shuts them down in order on close.
// GUI thread.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int STATUS_HINT_CHARS = 48;
    static constexpr int ABOUT_CHARS = 72;

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Why the window could not start (the database could not be opened); empty when it did.
    QString start_error() const { return _start_error; }

    // The start-up steps, each run once by a single-shot timer.
    void ensure_api_on_start();
    void open_startup_matrix_account();
    void check_update_on_startup();

    // 0: chat (workbench), 1: configuration tools.
    void switch_page(int index);
    void update_selected_account_card(const QVariantMap &payload);
    void _on_log_added(const LogRecord &record);
    void _on_listener_state(const QVariantMap &payload);

    // Asynchronous shutdown work, awaited one after another on the first close; a failing step does not
    // stop the ones after it. The listener, the workbench clients and the workbench's database writer
    // (DBWriter::stop, so queued writes land before the process ends) register theirs here.
    using ShutdownStep = std::function<QCoro::Task<void>()>;
    void add_shutdown_step(QString name, ShutdownStep step);

    bool is_closing() const { return _closing; }
    bool is_shutdown_complete() const { return _shutdown_complete; }

    // Declared in the order they are built, so they are destroyed the other way round, after the
    // pages (see ~MainWindow). The Storage is shared: a page's database writer thread keeps it alive
    // until its last queued job has run, however late that is.
    std::shared_ptr<Storage> storage;
    std::unique_ptr<ProxyService> proxy_service;
    std::unique_ptr<SessionManager> session_manager;
    // The pages tell each other what changed through it.
    std::unique_ptr<AppEventBus> event_bus;
    // Its "listener-worker" thread starts with it; the operator starts the listener on its tab.
    std::unique_ptr<ListenerService> listener_service;
    UpdateController *update_controller = nullptr;  // a child of the window

    QPushButton *workbench_btn = nullptr;
    QPushButton *config_btn = nullptr;
    QFrame *selected_account_card = nullptr;
    QLabel *selected_account_caption = nullptr;
    AvatarLabel *selected_account_avatar = nullptr;
    QLabel *selected_account_name = nullptr;
    QLabel *selected_account_username = nullptr;
    QLabel *selected_account_phone = nullptr;
    QLabel *selected_account_about = nullptr;
    QVBoxLayout *selected_account_actions_layout = nullptr;
    QLabel *status_hint = nullptr;
    QStackedWidget *stack = nullptr;
    WorkbenchPage *workbench_page = nullptr;
    ConfigToolsPage *config_page = nullptr;

Q_SIGNALS:
    // The shutdown work has finished; the window closes for good right after.
    void shutdown_finished();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void _build_ui();
    QFrame *_build_nav_rail();
    QFrame *_build_account_card();
    void _set_nav_active(int index);
    // Size, minimum and maximised state for the window's screen (WindowSizeRule), with the frame
    // the window system puts around it once that is known.
    void _fit_to_screen();
    void _stop_workbench_timers();
    void _finalize_review_items();
    QCoro::Task<void> _run_shutdown();

    bool _closing = false;
    bool _shutdown_complete = false;
    bool _fitted_with_frame = false;
    QString _start_error;
    std::vector<std::pair<QString, ShutdownStep>> _shutdown_steps;
};
