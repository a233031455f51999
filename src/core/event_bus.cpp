/*
 * Each emit_ method raises its matching signal on the calling thread and adds no filtering or
 * merging, so two calls in a row mean two emissions and receivers must tolerate repeated notices.
 */
#include "core/event_bus.h"

AppEventBus::AppEventBus(QObject *parent) : QObject(parent) {}

void AppEventBus::emit_templates_changed() {
    Q_EMIT templates_changed();
}

void AppEventBus::emit_workbench_accounts_changed() {
    Q_EMIT workbench_accounts_changed();
}

void AppEventBus::emit_listener_accounts_changed() {
    Q_EMIT listener_accounts_changed();
}

void AppEventBus::emit_listener_config_changed() {
    Q_EMIT listener_config_changed();
}

void AppEventBus::emit_review_items_changed() {
    Q_EMIT review_items_changed();
}

void AppEventBus::emit_workbench_cache_invalidated(const QString &session_name) {
    Q_EMIT workbench_cache_invalidated(session_name);
}
