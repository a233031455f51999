#pragma once

#include <QList>
#include <QWidget>

class QListWidget;
class QPushButton;
class QVBoxLayout;
class AppEventBus;
class ListenerService;
class ProxyService;
class SessionManager;
class Storage;

// The configuration tools page: a tab strip over the configuration tabs, one shown at a time. GUI thread.
class ConfigToolsPage : public QWidget {
    Q_OBJECT
public:
    explicit ConfigToolsPage(Storage *storage, QWidget *parent = nullptr);
    // The proxy tab exists only with a proxy service.
    ConfigToolsPage(Storage *storage, ProxyService *proxy_service, QWidget *parent = nullptr);
    // The listener tab exists only with the session manager and the listener service.
    ConfigToolsPage(Storage *storage, ProxyService *proxy_service, AppEventBus *event_bus,
                    SessionManager *session_manager, ListenerService *listener_service, QWidget *parent = nullptr);
    ~ConfigToolsPage() override;

    // Shows tab `index` (nothing when out of range).
    void switch_page(int index);

    Storage *storage = nullptr;
    ProxyService *proxy_service = nullptr;
    AppEventBus *event_bus = nullptr;
    SessionManager *session_manager = nullptr;
    ListenerService *listener_service = nullptr;
    QListWidget *menu = nullptr;
    QList<QWidget *> pages;  // in menu order
    QVBoxLayout *page_holder = nullptr;
    QPushButton *update_btn = nullptr;

Q_SIGNALS:
    void check_update_requested();
};
