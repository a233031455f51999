#include "ui/config/config_tools_page.h"

#include "ui/config/api_tab.h"
#include "accounts/proxy_service.h"
#include "ui/config/listener_tab.h"
#include "ui/config/logs_tab.h"
#include "ui/config/proxy_tab.h"
#include "ui/config/templates_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <functional>

namespace {

// A factory may be empty or may return null; both leave the tab out of the menu. It reads the
// page's service pointers, so those must be set before it runs.
struct TabSpec {
    QString title;
    std::function<QWidget *(ConfigToolsPage *)> build;  // empty while the tab does not exist yet
};

// The menu order. Tabs still to come keep their place here and appear once they can be built.
QList<TabSpec> tab_specs() {
    return {
        {QStringLiteral("API设置"), [](ConfigToolsPage *) -> QWidget * { return new ApiTab; }},
        {QStringLiteral("消息模版"),
         [](ConfigToolsPage *page) -> QWidget * { return new TemplatesTab(page->storage, page->event_bus); }},
        {QStringLiteral("监听配置"),
         [](ConfigToolsPage *page) -> QWidget * {
             if (!page->session_manager || !page->listener_service)
                 return nullptr;
             ProxyService *proxies = page->proxy_service;
             // The provider holds the service pointer and not the page, since the listener tab
             // calls it on a worker thread. Without a proxy service it yields an empty list, so
             // the listener tab still works.
             auto provider = [proxies] { return proxies ? proxies->list_rows() : QList<ProxyRow>{}; };
             return new ListenerTab(page->storage, page->session_manager, page->listener_service, provider,
                                    page->event_bus);
         }},
        {QStringLiteral("日志查看"), [](ConfigToolsPage *page) -> QWidget * { return new LogsTab(page->storage); }},
        {QStringLiteral("代理池"),
         [](ConfigToolsPage *page) -> QWidget * {
             return page->proxy_service ? new ProxyTab(page->storage, page->proxy_service) : nullptr;
         }},
    };
}

const char UPDATE_BUTTON_STYLE[] =
    "QPushButton{background:#f0b429;color:#17212b;border-radius:12px;padding:10px 22px;font-weight:900;}"
    "QPushButton:hover{background:#ffd166;}QPushButton:pressed{background:#d9a11c;}";

}  // namespace

// The shorter constructors delegate with null services, which is what hides the proxy and listener
// tabs.
ConfigToolsPage::ConfigToolsPage(Storage *storage_, QWidget *parent) : ConfigToolsPage(storage_, nullptr, parent) {}

ConfigToolsPage::ConfigToolsPage(Storage *storage_, ProxyService *proxy_service_, QWidget *parent)
    : ConfigToolsPage(storage_, proxy_service_, nullptr, nullptr, nullptr, parent) {}

ConfigToolsPage::ConfigToolsPage(Storage *storage_, ProxyService *proxy_service_, AppEventBus *event_bus_,
                                 SessionManager *session_manager_, ListenerService *listener_service_,
                                 QWidget *parent)
    : QWidget(parent),
      storage(storage_),
      proxy_service(proxy_service_),
      event_bus(event_bus_),
      session_manager(session_manager_),
      listener_service(listener_service_) {
    auto *layout = new QVBoxLayout(this);

    auto *title = new QLabel(QStringLiteral("配置工具"), this);
    title->setObjectName(QStringLiteral("title"));
    auto *subtitle =
        new QLabel(QStringLiteral("API、消息模版、监听配置、日志查看、代理池统一放在这里。"), this);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    layout->addWidget(title);
    layout->addWidget(subtitle);

    auto *update_row = new QHBoxLayout;
    update_row->addStretch();
    update_row->addSpacing(18);
    update_btn = new QPushButton(
        QStringLiteral("检查更新  当前 %1").arg(QStringLiteral(TESSALINE_VERSION_TEXT)), this);
    update_btn->setMinimumHeight(44);
    update_btn->setStyleSheet(QString::fromLatin1(UPDATE_BUTTON_STYLE));
    connect(update_btn, &QPushButton::clicked, this, &ConfigToolsPage::check_update_requested);
    update_row->addWidget(update_btn);
    layout->addLayout(update_row);

    auto *tool_card = new QWidget(this);
    tool_card->setObjectName(QStringLiteral("toolCard"));
    tool_card->setAttribute(Qt::WA_StyledBackground, true);  // a plain QWidget paints no sheet background
    auto *card_layout = new QVBoxLayout(tool_card);
    menu = new QListWidget(tool_card);
    menu->setFixedHeight(72);
    menu->setFlow(QListView::LeftToRight);
    menu->setSpacing(8);
    card_layout->addWidget(menu);
    // A tab taller than a small screen's window scrolls instead of squeezing its fields together.
    auto *scroll = new QScrollArea(tool_card);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->viewport()->setAutoFillBackground(false);
    auto *holder = new QWidget(scroll);
    holder->setAutoFillBackground(false);
    page_holder = new QVBoxLayout(holder);
    page_holder->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(holder);
    card_layout->addWidget(scroll, 1);
    layout->addWidget(tool_card, 1);

    for (const TabSpec &spec : tab_specs()) {
        QWidget *tab = spec.build ? spec.build(this) : nullptr;
        if (!tab)
            continue;
        menu->addItem(spec.title);
        pages.append(tab);
    }
    connect(menu, &QListWidget::currentRowChanged, this, &ConfigToolsPage::switch_page);
    menu->setCurrentRow(0);
    switch_page(0);
}

ConfigToolsPage::~ConfigToolsPage() {
    // Tabs taken out of the holder have no parent; the one shown is deleted with the page.
    for (QWidget *page : std::as_const(pages)) {
        // The base class deletes child widgets only after this body, so the shown tab is still
        // valid when its parent is read here.
        if (!page->parent())
            delete page;
    }
}

void ConfigToolsPage::switch_page(int index) {
    // Deleting a layout item does not delete its widget. Clearing the parent takes the old tab off
    // the page but keeps it alive in pages for the next switch.
    while (QLayoutItem *item = page_holder->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->setParent(nullptr);
        delete item;
    }
    // The list reports row -1 when nothing is current; the holder has been emptied by then and
    // stays empty.
    if (index < 0 || index >= pages.size())
        return;
    page_holder->addWidget(pages.at(index));
    // Clearing a widget's parent also hides it, so a tab that was shown before must be shown again
    // explicitly.
    pages.at(index)->show();
}
