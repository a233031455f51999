#pragma once

#include <QObject>
#include <QString>

// The one application-wide hub through which the configuration tabs and the workbench say that
// shared data changed, without holding references to each other. It carries no data beyond an
// account name: receivers re-read what changed from the database.
// GUI thread: signals are delivered directly, in connection order; an emitter that also listens
// receives its own emission.
class AppEventBus : public QObject {
    Q_OBJECT
public:
    explicit AppEventBus(QObject *parent = nullptr);

    void emit_templates_changed();
    void emit_workbench_accounts_changed();
    void emit_listener_accounts_changed();
    void emit_listener_config_changed();
    void emit_review_items_changed();
    // An absent name is passed as the empty text.
    void emit_workbench_cache_invalidated(const QString &session_name = {});

Q_SIGNALS:
    void templates_changed();
    void workbench_accounts_changed();
    void listener_accounts_changed();
    void listener_config_changed();
    void review_items_changed();
    void workbench_cache_invalidated(const QString &session_name);
};
