#pragma once

#include "accounts/dialog_row.h"
#include "accounts/session_manager.h"
#include "accounts/spambot_rules.h"
#include "core/async/op_context.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class AccountController;
class AppEventBus;
class ChatContext;
class ChatStore;
class DialogListController;
class OperationRunner;
class QWidget;

// The batch operations on the matrix accounts (toolbar: "已读全部账号消息", "检测所有账号双向",
// "导出所有双向账号", "删除所有失效账号"; account card: "删除账号消息", "删除本账号") and the
// prewarm after start-up. The heavy ones are exclusive: one replaces the other, and each owns the
// busy indicator it opened, so a replaced operation never closes its successor's. GUI thread.
class AccountOperations : public QObject {
    Q_OBJECT
public:
    static constexpr int READ_GROUP = 4;
    static constexpr int CHECK_CONCURRENCY = 6;
    static constexpr double CHECK_LIMIT_S = 70.0;
    static constexpr int PREWARM_LIMIT = 16;
    static constexpr int PREWARM_WAIT_ROUNDS = 12;
    static constexpr int PREWARM_PAUSE_MS = 350;
    static constexpr double PREWARM_CONNECT_S = 12.0;
    static constexpr int PREWARM_DELAY_MS = 2200;
    static inline const QString EXCLUSIVE = QStringLiteral("exclusive");

    using ReadProgress = SessionManager::ReadProgress;
    // The Telegram side, the session manager's unless replaced (tests, the benchmark).
    struct Backend {
        std::function<QCoro::Task<MarkAllReadResult>(QString, OpContext)> mark_all_read;
        std::function<QCoro::Task<SpambotVerdict>(QString, OpContext)> check_bidirectional;
        std::function<QCoro::Task<ExportResult>(QStringList, QString, bool, OpContext)> export_accounts;
        std::function<QCoro::Task<void>(QString, OpContext)> remove_account;
        std::function<QCoro::Task<ClearDialogsResult>(QString, ReadProgress, OpContext)> clear_dialogs;
        std::function<QCoro::Task<void>(QString, OpContext)> prewarm;
    };
    // What the operations change on the page beyond the accounts' states.
    struct PageHooks {
        std::function<void(QString)> drop_account_caches;  // every cache of the account
        std::function<void()> clear_selection;             // the selected account was removed
        std::function<void(QString)> show_wiped_account;   // the selected account's messages were wiped
        // The peers' dialogs never show again (stored preferences, awaited).
        std::function<QCoro::Task<void>(QString, QList<qint64>)> hide_dialogs;
        std::function<void()> reload_selected_dialogs;     // after "已读全部账号消息"
    };
    // Picks the export folder (a folder dialog unless replaced); empty: none chosen.
    using FolderChooser = std::function<QString(QWidget *parent, const QString &title)>;

    AccountOperations(OperationRunner *runner, AccountController *accounts, ChatContext *chat, ChatStore *store,
                      SessionManager *manager, AppEventBus *bus, QWidget *dialog_parent, QObject *parent = nullptr);

    void set_backend(Backend backend) { _backend = std::move(backend); }
    Backend &backend() { return _backend; }
    void set_page_hooks(PageHooks hooks) { _hooks = std::move(hooks); }
    void set_folder_chooser(FolderChooser chooser) { _choose_folder = std::move(chooser); }
    // Also offers the string-session form ("{name}.txt" and its companion) with the export.
    void set_export_string_sessions(bool with_string_session) { _export_string_sessions = with_string_session; }

    // ---- Requests (ask first, then submit) ----
    quint64 request_clear_all_alerts();
    quint64 request_batch_bidirectional_check();
    quint64 request_export_bidirectional_accounts();
    quint64 request_delete_dead_accounts();
    quint64 request_remove_current_account();
    quint64 request_clear_current_account_messages();
    // After a reload of the accounts, 2200 ms later.
    void schedule_prewarm(const QStringList &session_names);
    quint64 submit_prewarm(const QStringList &session_names);

    // ---- The operations (`ticket`: the busy indicator the request opened) ----
    QCoro::Task<void> clear_all_alerts(quint64 ticket, OpContext ctx);
    QCoro::Task<void> batch_bidirectional_check(quint64 ticket, OpContext ctx);
    QCoro::Task<void> export_bidirectional_accounts(QStringList sessions, QString folder, quint64 ticket, OpContext ctx);
    QCoro::Task<void> delete_dead_accounts(OpContext ctx);
    QCoro::Task<void> remove_current_account(OpContext ctx);
    QCoro::Task<void> clear_current_account_messages(quint64 ticket, OpContext ctx);
    QCoro::Task<void> prewarm_matrix_accounts(QStringList session_names, OpContext ctx);

    // The accounts "删除所有失效账号" would delete, in slot order.
    QStringList dead_sessions() const;
    QStringList bidirectional_sessions() const;
    // The review status line.
    void _set_status(const QString &text);

private:
    Backend _default_backend() const;
    quint64 _submit_exclusive(std::function<QCoro::Task<void>(OpContext)> operation, const QString &action,
                              const QString &dedupe_key, double timeout, std::optional<quint64> ticket);
    void _announce_accounts_changed();
    void _drop_account(const QString &session);

    OperationRunner *_runner;
    AccountController *_accounts;
    ChatContext *_chat;
    ChatStore *_store;
    SessionManager *_manager;
    QPointer<AppEventBus> _bus;
    QPointer<QWidget> _dialog_parent;
    Backend _backend;
    PageHooks _hooks;
    FolderChooser _choose_folder;
    bool _export_string_sessions = false;
};
