#pragma once

#include "storage/records.h"

#include <QCoro/QCoroTask>
#include <QThreadPool>
#include <QVariantMap>
#include <QWidget>

#include <functional>

class AppEventBus;
class ListenerService;
class QCheckBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimer;
class SessionManager;
class Storage;

// The listener's configuration tab: the listener account, the source group, start and stop, and
// the newest captures. Database and file work runs on a worker; the listener's own work on its
// thread. GUI thread.
class ListenerTab : public QWidget {
    Q_OBJECT
public:
    static constexpr int CAPTURE_ROWS = 120;
    // Captures arriving closer together than this (a backfill burst) share one table refresh.
    static constexpr int REFRESH_COALESCE_MS = 150;

    ListenerTab(Storage *storage, SessionManager *session_manager, ListenerService *listener_service,
                std::function<QList<ProxyRow>()> proxy_provider, AppEventBus *event_bus,
                QWidget *parent = nullptr);
    ~ListenerTab() override;

    struct ButtonStates {
        bool join = false;
        bool start = false;
        bool stop = false;
        bool add = false;
        bool refresh = false;
        bool remove = false;
    };
    static ButtonStates button_states(bool running, bool has_active_account);

    void reload_accounts();
    QString selected_listener_session() const;
    void load_config();
    ListenerConfig payload() const;
    void save_config();
    void add_listener_account();
    void delete_listener_account();
    void join_group();
    void start_listening();
    void stop_listening();
    void on_status_changed(const QVariantMap &payload);
    void request_reload_messages();
    void reload_messages();
    void render_messages(const QList<CapturedMessage> &rows);
    void update_buttons();

    QListWidget *account_list = nullptr;
    QPlainTextEdit *group_id_edit = nullptr;
    QPlainTextEdit *group_link_edit = nullptr;
    QPlainTextEdit *group_title_edit = nullptr;
    QSpinBox *heartbeat_box = nullptr;
    QCheckBox *auto_join_box = nullptr;
    QPushButton *add_btn = nullptr;
    QPushButton *refresh_btn = nullptr;
    QPushButton *delete_btn = nullptr;
    QPushButton *save_btn = nullptr;
    QPushButton *join_btn = nullptr;
    QPushButton *start_btn = nullptr;
    QPushButton *stop_btn = nullptr;
    QLabel *status_label = nullptr;
    QTableWidget *capture_table = nullptr;
    QTimer *refresh_timer = nullptr;

    // Runs the add-account dialog, preset to a listener account; the type of the account it logged
    // in ("listener" or "workbench": the operator may switch), or empty when none was added.
    // Replaced by tests.
    std::function<QString(const QList<ProxyRow> &)> run_add_dialog;

    bool is_loading() const { return _loading; }
    // How many times the capture table was read (tests check the coalescing).
    int message_reads() const { return _message_reads; }

Q_SIGNALS:
    // An operation of the tab ended (tests wait on these).
    void config_loaded();
    void config_saved();
    void messages_rendered();
    void operation_finished(const QString &what);

private:
    QCoro::Task<void> _load_config_task();
    QCoro::Task<bool> _save_config_task();
    QCoro::Task<void> _toggle_task(bool ticked);
    QCoro::Task<void> _add_task();
    QCoro::Task<void> _delete_task(QString session_name);
    QCoro::Task<void> _join_task();
    QCoro::Task<void> _start_task();
    QCoro::Task<void> _stop_task();
    QCoro::Task<void> _reload_messages_task();
    QCoro::Task<void> _reload_accounts_task(bool then_config);
    void _on_auto_join_toggled();
    void _select_session(const QString &session_name, bool first_when_none);

    Storage *_storage = nullptr;
    SessionManager *_session_manager = nullptr;
    ListenerService *_listener = nullptr;
    std::function<QList<ProxyRow>()> _proxy_provider;
    AppEventBus *_event_bus = nullptr;
    ListenerConfig _stored;  // the record as last read
    bool _loading = false;
    bool _messages_in_flight = false;
    bool _messages_again = false;
    int _message_reads = 0;
    QThreadPool _db_pool;
};
