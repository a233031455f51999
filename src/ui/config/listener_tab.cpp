#include "ui/config/listener_tab.h"

#include "accounts/session_manager.h"
#include "core/async/run_blocking.h"
#include "core/async/spawn.h"
#include "core/event_bus.h"
#include "core/logger.h"
#include "core/ui_text.h"
#include "listener/listener_service.h"
#include "storage/storage.h"
#include "ui/dialogs/add_account_dialog.h"
#include "ui/message_box_seam.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

const QString LISTENER = QStringLiteral("listener");

QPlainTextEdit *short_text_field(QWidget *parent) {
    auto *edit = new QPlainTextEdit(parent);
    edit->setFixedHeight(54);
    return edit;
}

}  // namespace

// Depends on its two arguments alone. Running with an account leaves only stop and delete enabled;
// stopped without an account disables exactly those two.
ListenerTab::ButtonStates ListenerTab::button_states(bool running, bool has_active_account) {
    ButtonStates states;
    states.join = !(running && has_active_account);
    states.start = !running;
    states.stop = running;
    states.add = !running;
    states.refresh = !running;
    states.remove = has_active_account;
    return states;
}

ListenerTab::ListenerTab(Storage *storage, SessionManager *session_manager, ListenerService *listener_service,
                         std::function<QList<ProxyRow>()> proxy_provider, AppEventBus *event_bus, QWidget *parent)
    : QWidget(parent),
      _storage(storage),
      _session_manager(session_manager),
      _listener(listener_service),
      _proxy_provider(std::move(proxy_provider)),
      _event_bus(event_bus) {
    _db_pool.setMaxThreadCount(1);
    run_add_dialog = [this](const QList<ProxyRow> &proxies) {
        AddAccountDialog dialog(_session_manager, proxies, LISTENER, this);
        if (dialog.exec() != QDialog::Accepted || !dialog.login_context())
            return QString();
        return dialog.login_context()->account_type;
    };

    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("监听配置"), this);
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);

    auto *account_row = new QHBoxLayout;
    add_btn = new QPushButton(QStringLiteral("新增监听账号"), this);
    refresh_btn = new QPushButton(QStringLiteral("刷新监听号"), this);
    refresh_btn->setProperty("secondary", true);
    delete_btn = new QPushButton(QStringLiteral("删除监听号"), this);
    delete_btn->setProperty("danger", true);
    account_row->addWidget(add_btn);
    account_row->addWidget(refresh_btn);
    account_row->addWidget(delete_btn);
    account_row->addStretch();
    layout->addLayout(account_row);

    account_list = new QListWidget(this);
    account_list->setMaximumHeight(130);
    layout->addWidget(account_list);

    auto *form = new QFormLayout;
    group_id_edit = short_text_field(this);
    group_link_edit = short_text_field(this);
    group_title_edit = short_text_field(this);
    heartbeat_box = new QSpinBox(this);
    heartbeat_box->setRange(5, 60);
    heartbeat_box->setValue(5);
    auto_join_box =
        new QCheckBox(QStringLiteral("允许无用户名客户进入审核，并让发送号自动加入监听群建立私聊"), this);
    auto_join_box->setToolTip(QStringLiteral(
        "勾选后，User:id 这类无用户名客户会进入审核；点击通过发送时，发送号会先加入/打开监听群并点击机器人私聊按钮。"
        "未勾选时无用户名客户不会进入审核。"));
    form->addRow(QStringLiteral("源群 ID"), group_id_edit);
    form->addRow(QStringLiteral("源群链接"), group_link_edit);
    form->addRow(QStringLiteral("源群标题"), group_title_edit);
    form->addRow(QStringLiteral("心跳秒数"), heartbeat_box);
    form->addRow(QStringLiteral("无用户名私聊"), auto_join_box);
    layout->addLayout(form);

    auto *action_row = new QHBoxLayout;
    save_btn = new QPushButton(QStringLiteral("保存配置"), this);
    join_btn = new QPushButton(QStringLiteral("加入源群"), this);
    join_btn->setProperty("secondary", true);
    start_btn = new QPushButton(QStringLiteral("启动监听"), this);
    stop_btn = new QPushButton(QStringLiteral("停止监听"), this);
    stop_btn->setProperty("secondary", true);
    for (QPushButton *button : {save_btn, join_btn, start_btn, stop_btn})
        action_row->addWidget(button);
    action_row->addStretch();
    layout->addLayout(action_row);

    status_label = new QLabel(QStringLiteral("监听未启动"), this);
    status_label->setObjectName(QStringLiteral("subtitle"));
    layout->addWidget(status_label);

    capture_table = new QTableWidget(0, 4, this);
    capture_table->setHorizontalHeaderLabels(
        {QStringLiteral("时间"), QStringLiteral("发送者"), QStringLiteral("用户名"), QStringLiteral("内容")});
    // Time, sender and username are short and read whole; the content takes the rest of the width.
    for (int column = 0; column < 3; ++column)
        capture_table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    capture_table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    capture_table->verticalHeader()->setVisible(false);
    capture_table->setWordWrap(false);
    capture_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(capture_table, 1);

    refresh_timer = new QTimer(this);
    refresh_timer->setSingleShot(true);
    refresh_timer->setInterval(REFRESH_COALESCE_MS);
    connect(refresh_timer, &QTimer::timeout, this, &ListenerTab::reload_messages);

    connect(add_btn, &QPushButton::clicked, this, &ListenerTab::add_listener_account);
    connect(refresh_btn, &QPushButton::clicked, this, &ListenerTab::reload_accounts);
    connect(delete_btn, &QPushButton::clicked, this, &ListenerTab::delete_listener_account);
    connect(save_btn, &QPushButton::clicked, this, &ListenerTab::save_config);
    connect(join_btn, &QPushButton::clicked, this, &ListenerTab::join_group);
    connect(start_btn, &QPushButton::clicked, this, &ListenerTab::start_listening);
    connect(stop_btn, &QPushButton::clicked, this, &ListenerTab::stop_listening);
    connect(auto_join_box, &QCheckBox::stateChanged, this, &ListenerTab::_on_auto_join_toggled);
    connect(account_list, &QListWidget::currentItemChanged, this, &ListenerTab::update_buttons);
    if (_listener) {
        connect(_listener, &ListenerService::status_changed, this, &ListenerTab::on_status_changed);
        connect(_listener, &ListenerService::message_captured, this, &ListenerTab::request_reload_messages);
    }
    if (_event_bus) {
        connect(_event_bus, &AppEventBus::listener_accounts_changed, this,
                [this] { spawn(_reload_accounts_task(true), this, QStringLiteral("reload listener accounts")); });
        connect(_event_bus, &AppEventBus::listener_config_changed, this, &ListenerTab::load_config);
    }
    if (_session_manager)
        connect(_session_manager, &SessionManager::accounts_changed, this,
                [this] { spawn(_reload_accounts_task(false), this, QStringLiteral("reload listener accounts")); });
    // The accounts, then the configuration, which selects the stored listener account.
    spawn(_reload_accounts_task(true), this, QStringLiteral("load listener tab"));
    reload_messages();
    update_buttons();
}

ListenerTab::~ListenerTab() {
    // Jobs already queued use the storage pointer until this wait returns, so the storage must
    // outlive the tab.
    _db_pool.waitForDone();
}

// ---- Accounts ---------------------------------------------------------------------------------

void ListenerTab::reload_accounts() {
    // Reads only the account list again. The configuration is not reloaded, so unsaved edits in
    // the form survive a refresh.
    spawn(_reload_accounts_task(false), this, QStringLiteral("reload listener accounts"));
}

QCoro::Task<void> ListenerTab::_reload_accounts_task(bool then_config) {
    // The tab can be deleted while the coroutine is suspended, which turns this pointer null.
    // Every co_await must be followed by a check before a member or widget is touched; the other
    // tasks here follow the same rule.
    QPointer<ListenerTab> self(this);
    Storage *storage = _storage;
    // Captures the storage pointer by value, so the worker thread does not read the tab's members.
    auto read = [storage] { return storage->get_session_accounts(LISTENER); };
    auto job = run_blocking(std::move(read), CancelToken{}, &_db_pool);
    const QList<AccountRecord> accounts = co_await std::move(job);
    if (!self)
        co_return;
    // Must be read before the list is cleared, because clearing removes the current item.
    const QString remembered = selected_listener_session();
    account_list->clear();
    for (const AccountRecord &account : accounts) {
        auto *item = new QListWidgetItem(
            (account.session_name + QStringLiteral("  ") + account.phone).trimmed(), account_list);
        item->setData(Qt::UserRole, account.session_name);
    }
    // Prefers the row selected before the refresh, then the stored account, then the first row. If
    // the selected account has been deleted, its name matches nothing and the selection is
    // cleared; the configuration load that may follow can select again.
    _select_session(remembered.isEmpty() ? _stored.listener_session : remembered, true);
    update_buttons();
    if (then_config) {
        auto load = _load_config_task();
        co_await std::move(load);
    }
}

// An empty name keeps the current row, or takes the first one if asked to and none is current. A
// name that is not in the list clears the selection instead of falling back to the first row, so a
// different account is not chosen silently.
void ListenerTab::_select_session(const QString &session_name, bool first_when_none) {
    if (session_name.isEmpty()) {
        if (first_when_none && account_list->count() > 0 && !account_list->currentItem())
            account_list->setCurrentRow(0);
        return;
    }
    for (int i = 0; i < account_list->count(); ++i) {
        if (account_list->item(i)->data(Qt::UserRole).toString() == session_name) {
            account_list->setCurrentRow(i);
            return;
        }
    }
    account_list->setCurrentRow(-1);
}

QString ListenerTab::selected_listener_session() const {
    const QListWidgetItem *item = account_list->currentItem();
    return item ? item->data(Qt::UserRole).toString() : QString();
}

void ListenerTab::update_buttons() {
    const bool running = _listener && _listener->running();
    // With no row selected the stored account still counts as active, so the buttons do not depend
    // on the list having loaded.
    const QString active = selected_listener_session().isEmpty() ? _stored.listener_session : selected_listener_session();
    const ButtonStates states = button_states(running, !active.isEmpty());
    join_btn->setEnabled(states.join);
    start_btn->setEnabled(states.start);
    stop_btn->setEnabled(states.stop);
    add_btn->setEnabled(states.add);
    refresh_btn->setEnabled(states.refresh);
    delete_btn->setEnabled(states.remove);
}

// ---- Configuration ----------------------------------------------------------------------------

void ListenerTab::load_config() {
    spawn(_load_config_task(), this, QStringLiteral("load listener config"));
}

QCoro::Task<void> ListenerTab::_load_config_task() {
    QPointer<ListenerTab> self(this);
    Storage *storage = _storage;
    // When no record has been saved yet, a default-constructed configuration fills the form.
    auto read = [storage] { return storage->get_listener_config().value_or(ListenerConfig{}); };
    auto job = run_blocking(std::move(read), CancelToken{}, &_db_pool);
    const ListenerConfig loaded = co_await std::move(job);
    if (!self)
        co_return;
    // Setting the check box below fires its change signal, which would otherwise start a save of a
    // half-filled form. The catch must lower the flag again, or later clicks on the box would be
    // ignored.
    _loading = true;
    try {
        // Assigned before the selection changes, because a new current row calls update_buttons,
        // which reads _stored.
        _stored = loaded;
        if (!_stored.listener_session.isEmpty())
            _select_session(_stored.listener_session, false);
        else
            _select_session(QString(), true);
        group_id_edit->setPlainText(_stored.source_group_id);
        group_link_edit->setPlainText(_stored.source_group_link);
        group_title_edit->setPlainText(_stored.source_group_title);
        // Zero, negative and small values all become 5. The spin box's own range caps the other
        // end, so a stored 90 shows as 60 and a stored 3 as 5.
        const int heartbeat = _stored.heartbeat_seconds <= 0 ? 5 : std::max(5, _stored.heartbeat_seconds);
        heartbeat_box->setValue(heartbeat);
        auto_join_box->setChecked(_stored.auto_join_source_for_user_id);
    } catch (...) {
        _loading = false;
        throw;
    }
    _loading = false;
    update_buttons();
    Q_EMIT config_loaded();
}

// Builds a record from the form as it stands now. The enabled flag and the last message id have no
// widget and are carried over from _stored; they may be out of date, so the save replaces them.
ListenerConfig ListenerTab::payload() const {
    ListenerConfig config;
    config.listener_session = selected_listener_session();
    config.source_group_id = group_id_edit->toPlainText().trimmed();
    config.source_group_link = group_link_edit->toPlainText().trimmed();
    config.source_group_title = group_title_edit->toPlainText().trimmed();
    config.heartbeat_seconds = heartbeat_box->value();
    config.auto_join_source_for_user_id = auto_join_box->isChecked();
    config.enabled = _stored.enabled;
    config.last_message_id = _stored.last_message_id;
    return config;
}

void ListenerTab::save_config() {
    spawn(_save_config_task(), this, QStringLiteral("save listener config"));
}

QCoro::Task<bool> ListenerTab::_save_config_task() {
    QPointer<ListenerTab> self(this);
    ListenerConfig config = payload();
    // "全bot监听" (every bot) names a listener without a source group; once a group is set, a blank
    // or left-over default title names that group by its link or id instead.
    const bool default_title =
        config.source_group_title.isEmpty() || config.source_group_title == QStringLiteral("全bot监听");
    const QString group = !config.source_group_link.isEmpty() ? config.source_group_link : config.source_group_id;
    if (default_title)
        config.source_group_title = group.isEmpty() ? QStringLiteral("全bot监听") : group;
    Storage *storage = _storage;
    auto write = [storage, config]() mutable {
        // The listener raises the mark and flips the flag after the form was filled: the record as
        // it stands now supplies both, in the same transaction as the write, so a save never rolls
        // the listener back over messages it has seen nor records a running listener as stopped.
        return storage->transaction([storage, &config](SqlConnection &) {
            const ListenerConfig current = storage->get_listener_config().value_or(ListenerConfig{});
            config.enabled = current.enabled;
            config.last_message_id = current.last_message_id;
            storage->save_listener_config(config);
            return storage->get_listener_config().value_or(ListenerConfig{});
        });
    };
    auto job = run_blocking(std::move(write), CancelToken{}, &_db_pool);
    const ListenerConfig fresh = co_await std::move(job);
    if (!self)
        co_return false;
    _stored = fresh;
    if (_listener && _listener->running()) {
        auto hand_over = _listener->take_config(fresh);
        co_await std::move(hand_over);
        if (!self)
            co_return false;
    }
    if (_event_bus)
        _event_bus->emit_listener_config_changed();
    LOGGER.info(LISTENER, QStringLiteral("监听配置已保存"));
    status_label->setText(QStringLiteral("监听配置已保存"));
    Q_EMIT config_saved();
    co_return true;
}

void ListenerTab::_on_auto_join_toggled() {
    if (_loading)
        return;
    // The tick is passed by value because the box can change again while the save is awaited.
    spawn(_toggle_task(auto_join_box->isChecked()), this, QStringLiteral("toggle user-id review"));
}

QCoro::Task<void> ListenerTab::_toggle_task(bool ticked) {
    QPointer<ListenerTab> self(this);
    auto save = _save_config_task();
    const bool saved = co_await std::move(save);
    if (!self || !saved)
        co_return;
    if (!ticked || !_listener || !_listener->running()) {
        Q_EMIT operation_finished(QStringLiteral("toggle"));
        co_return;
    }
    status_label->setText(QStringLiteral("无用户名私聊已启用，正在补扫最近消息…"));
    std::exception_ptr failure;
    try {
        auto rescan = _listener->rescan_recent_review_targets();
        co_await std::move(rescan);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        status_label->setText(QStringLiteral("补扫失败：%1").arg(simplify_error_text(failure)));
        LOGGER.warning(LISTENER, QStringLiteral("无用户名补扫失败"), error_text(failure));
    } else {
        if (_event_bus)
            _event_bus->emit_review_items_changed();
        status_label->setText(QStringLiteral("无用户名私聊已生效"));
    }
    Q_EMIT operation_finished(QStringLiteral("toggle"));
}

// ---- Account operations -------------------------------------------------------------------------

void ListenerTab::add_listener_account() {
    spawn(_add_task(), this, QStringLiteral("add listener account"));
}

QCoro::Task<void> ListenerTab::_add_task() {
    QPointer<ListenerTab> self(this);
    // The proxy rows come from the database: read them off the GUI thread.
    std::function<QList<ProxyRow>()> provider = _proxy_provider;
    auto read = [provider] { return provider ? provider() : QList<ProxyRow>{}; };
    auto job = run_blocking(std::move(read), CancelToken{}, &_db_pool);
    const QList<ProxyRow> proxies = co_await std::move(job);
    if (!self || !run_add_dialog)
        co_return;
    const QString added = run_add_dialog(proxies);
    if (!self || added.isEmpty())
        co_return;
    // The message names what was added: a workbench account shows up in the workbench, not here.
    if (SessionManager::normalize_account_type(added) == QLatin1String("workbench")) {
        if (_event_bus)
            _event_bus->emit_workbench_accounts_changed();
        status_label->setText(QStringLiteral("工作台账号已新增，可在聊天工作台中选择使用"));
        co_return;
    }
    if (_event_bus)
        _event_bus->emit_listener_accounts_changed();
    status_label->setText(QStringLiteral("监听账号已新增，可直接选择并启动"));
}

void ListenerTab::delete_listener_account() {
    const QString session = selected_listener_session();
    if (session.isEmpty()) {
        show_information(this, QStringLiteral("提示"), QStringLiteral("请先选择要删除的监听号。"));
        return;
    }
    if (ask_question(this, QStringLiteral("删除监听号"), QStringLiteral("是否删除监听号 %1？").arg(session)) !=
        QMessageBox::Yes)
        return;
    spawn(_delete_task(session), this, QStringLiteral("delete listener account"));
}

// Takes the name by value: a coroutine keeps such a parameter in its own frame, while a reference
// could dangle after the first suspension. Stops the listener, removes the account, then clears
// the configuration. An error skips the remaining steps but does not undo the finished ones, so
// the listener stays stopped if the removal fails.
QCoro::Task<void> ListenerTab::_delete_task(QString session_name) {
    QPointer<ListenerTab> self(this);
    std::exception_ptr failure;
    try {
        // The listener lets go of its client and session file before the files move.
        if (_listener && _listener->running()) {
            auto stop = _listener->stop();
            co_await std::move(stop);
        }
        if (!self)
            co_return;
        auto remove = _session_manager->remove_account(session_name);
        co_await std::move(remove);
        if (!self)
            co_return;
        Storage *storage = _storage;
        auto clear = [storage, session_name] {
            storage->transaction([storage, &session_name](SqlConnection &) {
                ListenerConfig config = storage->get_listener_config().value_or(ListenerConfig{});
                // Only a configuration that names the deleted account is reset. Reading and
                // writing in one transaction keeps a change made in between from being
                // overwritten.
                if (config.listener_session != session_name)
                    return;
                config.listener_session.clear();
                config.enabled = false;
                storage->save_listener_config(config);
            });
        };
        auto clear_job = run_blocking(std::move(clear), CancelToken{}, &_db_pool);
        co_await std::move(clear_job);
        if (!self)
            co_return;
        // With an event bus the reload comes from this tab's own subscriptions; without one it has
        // to be run directly.
        if (_event_bus) {
            _event_bus->emit_listener_accounts_changed();
            _event_bus->emit_listener_config_changed();
        } else {
            auto reload = _reload_accounts_task(true);
            co_await std::move(reload);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        const QString simplified = simplify_error_text(failure);
        status_label->setText(QStringLiteral("删除监听号失败：%1").arg(simplified));
        show_warning(this, QStringLiteral("删除失败"), simplified);
    } else {
        status_label->setText(QStringLiteral("监听号已删除：%1").arg(session_name));
    }
    update_buttons();
    Q_EMIT operation_finished(QStringLiteral("delete"));
}

void ListenerTab::join_group() {
    // button_states leaves the join button enabled when the listener runs with no active account,
    // so the running case has to be refused here as well.
    if (_listener && _listener->running()) {
        show_information(this, QStringLiteral("提示"), QStringLiteral("监听已连接，请先停止监听后再操作监听号。"));
        return;
    }
    spawn(_join_task(), this, QStringLiteral("join source group"));
}

QCoro::Task<void> ListenerTab::_join_task() {
    QPointer<ListenerTab> self(this);
    auto save = _save_config_task();
    const bool saved = co_await std::move(save);
    if (!self || !saved)
        co_return;
    // Read after the save has finished, so the join uses the form as it stands then. The record
    // lives in the coroutine's frame and stays valid until the join is done.
    const ListenerConfig config = payload();
    auto join = _session_manager->join_group(config.listener_session, config.source_group_id,
                                             config.source_group_link);
    const Outcome outcome = co_await std::move(join);
    if (!self)
        co_return;
    show_information(this, QStringLiteral("结果"), outcome.message);
    Q_EMIT operation_finished(QStringLiteral("join"));
}

void ListenerTab::start_listening() {
    spawn(_start_task(), this, QStringLiteral("start listener"));
}

// The listener's start takes no configuration argument, so the form is saved first. A failed save
// throws and the listener is not started.
QCoro::Task<void> ListenerTab::_start_task() {
    QPointer<ListenerTab> self(this);
    auto save = _save_config_task();
    const bool saved = co_await std::move(save);
    if (!self || !saved || !_listener)
        co_return;
    auto start = _listener->start();
    const Outcome outcome = co_await std::move(start);
    if (!self)
        co_return;
    // The outcome's message goes to the status line either way; a refusal is also shown in a box.
    status_label->setText(outcome.message);
    if (!outcome.ok)
        show_warning(this, QStringLiteral("启动失败"), outcome.message);
    update_buttons();
    Q_EMIT operation_finished(QStringLiteral("start"));
}

void ListenerTab::stop_listening() {
    spawn(_stop_task(), this, QStringLiteral("stop listener"));
}

QCoro::Task<void> ListenerTab::_stop_task() {
    QPointer<ListenerTab> self(this);
    if (!_listener)
        co_return;
    auto stop = _listener->stop();
    co_await std::move(stop);
    if (!self)
        co_return;
    status_label->setText(QStringLiteral("监听已停止"));
    update_buttons();
    Q_EMIT operation_finished(QStringLiteral("stop"));
}

void ListenerTab::on_status_changed(const QVariantMap &payload) {
    // A payload without a message entry clears the status line.
    status_label->setText(payload.value(QStringLiteral("message")).toString());
    update_buttons();
}

// ---- Capture table ------------------------------------------------------------------------------

void ListenerTab::request_reload_messages() {
    // A timer already running is not restarted. Captures that keep arriving therefore still cause
    // a reload after each interval, where restarting would keep putting it off.
    if (!refresh_timer->isActive())
        refresh_timer->start();
}

void ListenerTab::reload_messages() {
    // One read at a time; captures that arrive meanwhile ask for one more afterwards.
    if (_messages_in_flight) {
        // A single flag, not a count: five requests during one read lead to one further read.
        _messages_again = true;
        return;
    }
    spawn(_reload_messages_task(), this, QStringLiteral("reload captured messages"));
}

QCoro::Task<void> ListenerTab::_reload_messages_task() {
    QPointer<ListenerTab> self(this);
    // A QCoro task starts running as soon as it is called, so the flag is up before control
    // returns to the event loop and a second request cannot slip past it.
    _messages_in_flight = true;
    ++_message_reads;
    Storage *storage = _storage;
    auto read = [storage] { return storage->get_captured_messages(CAPTURE_ROWS); };
    QList<CapturedMessage> newest_first;
    std::exception_ptr failure;
    // The error is held back until the in-flight flag has been lowered. Thrown straight from here,
    // it would leave the flag up and block every later reload.
    try {
        auto job = run_blocking(std::move(read), CancelToken{}, &_db_pool);
        newest_first = co_await std::move(job);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    _messages_in_flight = false;
    if (failure)
        std::rethrow_exception(failure);
    render_messages(newest_first);
    if (_messages_again) {
        // Cleared before the call, so that requests arriving during the new read can set it again.
        _messages_again = false;
        reload_messages();
    }
}

void ListenerTab::render_messages(const QList<CapturedMessage> &rows) {
    // `rows` come newest first; the table shows the newest at the bottom.
    capture_table->setRowCount(0);
    capture_table->setRowCount(int(rows.size()));
    int row = 0;
    for (auto it = rows.crbegin(); it != rows.crend(); ++it, ++row) {
        // A bot's post spans lines ("🔔 拦截触发", then the customer, then the content): one line of
        // the table shows them all, the tool tip the post as written.
        QString content = it->text_content;
        content.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        content.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        QStringList lines;
        for (const QString &line : content.split(QLatin1Char('\n')))
            if (!line.trimmed().isEmpty())
                lines << line.trimmed();
        const QStringList cells{it->message_time, it->sender_name, it->sender_username,
                                lines.join(QStringLiteral(" · "))};
        for (int column = 0; column < cells.size(); ++column) {
            auto *item = new QTableWidgetItem(cells.at(column));
            if (column == 3)
                item->setToolTip(it->text_content);
            capture_table->setItem(row, column, item);
        }
    }
    Q_EMIT messages_rendered();
}
