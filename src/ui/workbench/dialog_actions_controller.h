#pragma once

#include "core/async/op_context.h"
#include "ui/workbench/dialog_list_rows.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class ChatContext;
class ChatStore;
class DialogListController;
class OperationRunner;
class QMenu;
class QWidget;

// The dialog search box's lookup (local rows and a server resolution of names, links and ids; a
// single exact hit opens at once) and the dialog rows' context menu with its copy entries and the
// pin, mute, block and delete actions. The server side of every action runs first; a preference is
// saved only after it succeeded. Each action names its account and row when it is asked for, never
// from the selection when it runs. GUI thread.
class DialogActionsController : public QObject {
    Q_OBJECT
public:
    static inline const QString SEARCH_ACTION = QStringLiteral("全局搜索");
    static inline const QString OPEN_RESULT_ACTION = QStringLiteral("打开搜索结果");

    // A change of one dialog preference; absent fields stay as they are.
    struct PrefChange {
        std::optional<bool> pinned;
        std::optional<bool> muted;
        std::optional<bool> blocked;
        std::optional<bool> hidden;
    };
    struct Hooks {
        // Server lookups and actions (the session manager's).
        std::function<QCoro::Task<QList<DialogRow>>(QString session, QString query, int limit, OpContext ctx)>
            search_entities;
        std::function<QCoro::Task<void>(QString session, QVariant peer, bool muted, OpContext ctx)> set_mute;
        std::function<QCoro::Task<void>(QString session, QVariant peer, bool blocked, OpContext ctx)> set_blocked;
        std::function<QCoro::Task<void>(QString session, QVariant peer, OpContext ctx)> delete_dialog;
        // Saves a preference off the GUI thread; the stored record, none when it was deleted.
        std::function<QCoro::Task<std::optional<DialogPref>>(QString session, qint64 peer_id, PrefChange change)>
            save_pref;
        // The page around it.
        std::function<void(const QString &text)> show_status;    // the review panel's status line
        std::function<void(const QString &text)> show_subtitle;  // the chat subtitle
        std::function<void()> clear_search_box;                  // without a deferred filter
        std::function<void(const DialogListRow &row)> open_row;  // opens a found dialog (foreground)
        std::function<void(const QString &session, qint64 peer_id)> clear_alert;
        std::function<void(const QString &session)> sync_runtime_flag;
        std::function<void(const QString &session, const QList<DialogRow> &rows)> set_cached_dialogs;
        std::function<void()> close_open_dialog;  // the open dialog was deleted
        std::function<void(const QString &text)> copy_text;
    };

    DialogActionsController(OperationRunner *runner, ChatContext *chat, ChatStore *store,
                            DialogListController *dialogs, Hooks hooks, QObject *parent = nullptr);

    // ---- Search box ----
    // Return in the dialog search box with `query`: the lookup as the operation "全局搜索".
    quint64 request_search_dialogs(const QString &query);
    static QCoro::Task<void> search_dialogs_remote(QPointer<DialogActionsController> self, QString session,
                                                   QString query, OpContext ctx = {});
    // True for "@name", a public link (http or https, or the bare host) and integers.
    static bool is_exact_lookup(const QString &query);
    // The local rows matching `query` by the lookup's rules.
    static QList<DialogListRow> local_matches(const QList<DialogListRow> &rows, const QString &query);

    // ---- Context menu ----
    // The menu of `row` (null for rows without a peer id or without a selected account); the
    // caller shows and deletes it.
    QMenu *build_context_menu(const DialogListRow &row, QWidget *parent);
    void toggle_dialog_pin(const DialogListRow &row);
    quint64 toggle_dialog_mute(const DialogListRow &row);
    quint64 toggle_dialog_block(const DialogListRow &row);
    quint64 request_delete_dialog(const DialogListRow &row);

private:
    static QCoro::Task<void> _set_dialog_pin(QPointer<DialogActionsController> self, QString session, qint64 peer_id,
                                             bool pinned);
    static QCoro::Task<void> _toggle_dialog_mute_async(QPointer<DialogActionsController> self, QString session,
                                                       DialogListRow row, bool muted, OpContext ctx);
    static QCoro::Task<void> _set_dialog_block(QPointer<DialogActionsController> self, QString session,
                                               DialogListRow row, bool blocked, OpContext ctx);
    static QCoro::Task<void> delete_dialog_chat(QPointer<DialogActionsController> self, QString session,
                                                DialogListRow row, OpContext ctx);
    static QCoro::Task<void> _save_pref(QPointer<DialogActionsController> self, QString session, qint64 peer_id,
                                        PrefChange change);
    // The account's rows: the store's, else (selected) the list's.
    QList<DialogListRow> _rows_of(const QString &session) const;
    // Decorated rows stored as the account's and shown when it is selected.
    void _show_rows(const QString &session, const QList<DialogListRow> &rows);
    void _status(const QString &text) const;

    OperationRunner *_runner;
    ChatContext *_chat;
    ChatStore *_store;
    DialogListController *_dialogs;
    Hooks _hooks;
};
