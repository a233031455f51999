#pragma once

#include "accounts/message_row.h"
#include "core/async/async_mutex.h"
#include "core/async/op_context.h"
#include "telegram/tl/tl_object.h"
#include "ui/workbench/chat_context.h"
#include "ui/workbench/operation_runner.h"
#include "ui/workbench/pending_message_rows.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class ChatStore;
class ComposerTextEdit;
class MessageListView;
class MessageService;
class QFrame;
class QLabel;
class QListWidget;
class QMenu;
class QPushButton;
class QWidget;

// The composer of the open dialog: Enter sends, a reply or edit target in the context bar, files
// dropped on the message list, and the message menu (reply, edit, pin, copy, delete). A send takes
// what it sends (text, account, dialog, targets) at the moment the operator acts: its pending row
// and the cleared composer show at once, whatever waits before the request goes out; sends run one
// at a time in a lane of their own, never behind the batch operations. A send whose request left
// without an answer is never repeated: its row says the outcome is unknown. Each dialog keeps its
// own draft and targets. GUI thread.
class ComposerController : public QObject {
    Q_OBJECT
public:
    // Where the sending calls go (the message service unless replaced). The ledger notes the
    // requests that reached the transport, which tells a send that may have been delivered from one
    // that never left.
    struct Sender {
        std::function<QCoro::Task<TlObject>(QString session, QString reference, QString text, int reply_to,
                                            std::shared_ptr<RequestLedger> ledger)>
            send_text;
        std::function<QCoro::Task<QList<TlObject>>(QString session, QString reference, QStringList files,
                                                   QString caption, int reply_to,
                                                   std::shared_ptr<RequestLedger> ledger)>
            send_files;
        std::function<QCoro::Task<TlObject>(QString session, QString reference, qint64 id, QString text)> edit;
        std::function<QCoro::Task<TlObject>(QString session, QString reference, qint64 id)> pin;
        std::function<QCoro::Task<TlObject>(QString session, QString reference, qint64 id)> remove;
    };
    // The dialog list's row of a dialog a send went to: its preview and date.
    using DialogPreviewUpdate = std::function<void(const QString &session, const QString &reference, qint64 peer_id,
                                                   const QString &preview, const QDateTime &date)>;

    struct Widgets {
        ComposerTextEdit *composer = nullptr;
        QPushButton *send_btn = nullptr;
        QFrame *context_bar = nullptr;
        QLabel *context_label = nullptr;
        QPushButton *context_cancel = nullptr;
        QLabel *chat_subtitle = nullptr;
        QLabel *status_line = nullptr;
        QListWidget *message_list = nullptr;
        MessageListView *message_view = nullptr;
    };

    // One send as the operator asked for it, with everything it needs taken at that moment.
    struct SendJob {
        QString session;
        qint64 peer_id = 0;
        QString reference;
        QString text;
        QStringList files;
        std::optional<MessageRow> reply;
        std::optional<MessageRow> edit;
        qint64 pending_id = 0;  // 0: no pending row (an edit)
        double started = 0.0;
    };

    static inline const QString SEND_TEXT_ACTION = QStringLiteral("发送消息");
    static inline const QString SEND_FILES_ACTION = QStringLiteral("发送拖拽文件");
    static inline const QString READ_ONLY_TEXT = QStringLiteral("此会话不可发送消息");
    static inline const QString COMPOSER_PLACEHOLDER = QStringLiteral("输入消息");
    // Names shown in the drop question at most.
    static constexpr int DROP_NAMES_SHOWN = 5;

    ComposerController(OperationRunner *runner, ChatContext *chat, ChatStore *store, MessageService *messages,
                       Widgets widgets, QObject *parent = nullptr);

    void set_sender(Sender sender) { _sender = std::move(sender); }
    void set_dialog_preview_update(DialogPreviewUpdate update) { _dialog_preview = std::move(update); }

    // ---- Compose context ----
    void clear_compose_context();
    void _set_reply_target(const MessageRow &row);
    void _set_edit_target(const MessageRow &row);
    const std::optional<MessageRow> &reply_target() const { return _reply_target; }
    const std::optional<MessageRow> &edit_target() const { return _edit_target; }
    // False while the open dialog does not take messages from this account (a broadcast channel
    // it does not administer, a chat it left): the composer, the send button and drops are off.
    bool can_write() const { return _writable; }
    // The selected account's dialog rows were listed again: a row opened from the cache learns here
    // whether the account may write into it.
    void dialog_rows_updated(const QList<DialogListRow> &rows);

    // ---- Sending ----
    // Enter and "发送": takes the composer's text and the open dialog now and submits the send.
    // Returns the submitted task's id, 0 when nothing was sent.
    quint64 request_send_text();
    // Files dropped on the message list: the question is asked after the drop has returned.
    void on_files_dropped(const QStringList &paths);
    // The question of a drop ("确认发送"); on yes the files are sent to the dialog open at the drop.
    static QString drop_question_text(const QStringList &paths);

    // ---- The message menu ----
    // The menu of the row under `position` of the message list (none for placeholders).
    void open_message_context_menu(const QPoint &position);
    // The menu for `row`, built but not shown; null when the row gets none.
    QMenu *build_message_menu(const MessageRow &row, QWidget *parent);
    // "为双方置顶" and "为双方删除": ask, then act on the row's own dialog whatever is open later.
    quint64 request_pin(const MessageRow &row);
    quint64 request_delete(const MessageRow &row);

    // ---- Pending rows and echoes ----
    void _replace_pending_message_row(const QString &session, qint64 peer_id, qint64 pending_id, MessageRow row,
                                      const QString &reference);
    void _remember_outgoing_echo(const QString &session, qint64 peer_id, const QList<qint64> &ids);
    bool _consume_outgoing_echo(const QString &session, qint64 peer_id, qint64 id);
    const OutgoingEchoMemory &echo_memory() const { return _echoes; }
    QList<MessageRow> _keep_pending_local_messages(const QString &session, qint64 peer_id,
                                                   const QList<MessageRow> &fetched) const;

    // The draft kept for a dialog that is not open (empty when none).
    QString draft_of(const QString &session, const QString &identity) const;

    static QCoro::Task<void> send_text_task(QPointer<ComposerController> self, SendJob job, OpContext ctx);
    static QCoro::Task<void> send_files_task(QPointer<ComposerController> self, SendJob job, OpContext ctx);
    static QCoro::Task<void> message_action_task(QPointer<ComposerController> self, int action, QString session,
                                                 qint64 peer_id, QString reference, MessageRow row, OpContext ctx);

    // True when a failed send may still have been delivered: it ran out of time or was cancelled
    // after a request that delivers messages had left.
    static bool delivery_may_have_happened(const std::exception_ptr &error, const RequestLedger &ledger);

private:
    struct Draft {
        QString text;
        std::optional<MessageRow> reply;
        std::optional<MessageRow> edit;
    };
    void _show_context(const QString &text);
    void _dialog_switched();
    void _apply_writable(const DialogRow *listed = nullptr);
    void _ask_and_send_files(QStringList paths, SendJob job);
    quint64 _submit_send(SendJob job, bool files);
    bool _still_current(const SendJob &job) const;
    void _tell(const SendJob &job, const QString &text);
    void _send_failed(const SendJob &job, std::exception_ptr error, bool unknown);
    void _send_succeeded(const SendJob &job, const QList<TlObject> &sent);
    void _edit_succeeded(const SendJob &job, const TlObject &result);
    void _restore_targets(const SendJob &job);
    void _focus_later();
    qint64 _next_pending_id();
    QString _draft_key() const;
    void _install_default_sender();
    // The message list: its menu and the files dropped on it.
    void _install_message_list();

    OperationRunner *_runner;
    ChatContext *_chat;
    ChatStore *_store;
    QPointer<MessageService> _messages;
    Widgets _widgets;
    Sender _sender;
    DialogPreviewUpdate _dialog_preview;
    std::optional<MessageRow> _reply_target;
    std::optional<MessageRow> _edit_target;
    OutgoingEchoMemory _echoes;
    // One send at a time, in the order the operator asked.
    std::shared_ptr<AsyncMutex> _send_lock = std::make_shared<AsyncMutex>();
    QHash<QString, Draft> _drafts;
    QString _current_draft_key;
    bool _writable = true;
    qint64 _last_pending_id = 0;
};
