// The composer's other inputs: files dropped on the message list, the message menu with its pin and
// delete, and the drafts each dialog keeps.
#include "ui/workbench/composer_controller.h"

#include "core/app_error.h"
#include "core/logger.h"
#include "ui/message_box_seam.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/composer_text_edit.h"
#include "ui/workbench/file_drop_filter.h"
#include "ui/workbench/message_bubble.h"
#include "ui/workbench/message_list_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

namespace {

enum MessageAction { PIN = 1, DELETE = 2 };

bool flag(const TlObject &object, const char *field) {
    return object.has(field) && object.get_bool(field);
}

// True when the rights object forbids sending messages.
bool forbids_sending(const TlObject &entity, const char *field) {
    if (!entity.has(field))
        return false;
    const TlObject rights = entity.get_object(field);
    return !rights.is_null() && flag(rights, "send_messages");
}

// Whether this account may write into the dialog, as far as the listing's peer object tells; a row
// without one (read from the cache) is taken as writable until the listing says otherwise.
bool dialog_takes_messages(const DialogRow &row) {
    const TlObject &entity = row.entity;
    if (entity.is_null())
        return true;
    if (entity.is("channelForbidden") || entity.is("chatForbidden"))
        return false;
    if (!entity.is("channel") && !entity.is("chat"))
        return true;
    if (flag(entity, "left") || flag(entity, "deactivated"))
        return false;
    if (flag(entity, "creator"))
        return true;
    const TlObject admin = entity.has("admin_rights") ? entity.get_object("admin_rights") : TlObject();
    if (entity.is("channel") && flag(entity, "broadcast"))
        return !admin.is_null() && flag(admin, "post_messages");
    if (!admin.is_null())
        return true;
    return !forbids_sending(entity, "banned_rights") && !forbids_sending(entity, "default_banned_rights");
}

QString copy_text_of(const MessageRow &row) {
    return row.text.isEmpty() ? row.file_name : row.text;
}

struct MessageActionOperation {
    QPointer<ComposerController> self;
    int action = 0;
    QString session;
    qint64 peer_id = 0;
    QString reference;
    MessageRow row;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return ComposerController::message_action_task(self, action, session, peer_id, reference, row,
                                                       std::move(ctx));
    }
};

}  // namespace

void ComposerController::_install_message_list() {
    if (!_widgets.message_list)
        return;
    QListWidget *list = _widgets.message_list;
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list, &QWidget::customContextMenuRequested, this, &ComposerController::open_message_context_menu);
    FileDropFilter *drops = FileDropFilter::install(list->viewport());
    connect(drops, &FileDropFilter::files_dropped, this, &ComposerController::on_files_dropped);
}

// ---- Dropped files -------------------------------------------------------------------------------------

QString ComposerController::drop_question_text(const QStringList &paths) {
    QStringList lines{QStringLiteral("确认发送以下文件吗？"), QString()};
    for (int i = 0; i < paths.size() && i < DROP_NAMES_SHOWN; ++i)
        lines.append(QFileInfo(paths.at(i)).fileName());
    if (paths.size() > DROP_NAMES_SHOWN)
        lines.append(QStringLiteral("…… 共 %1 个文件").arg(paths.size()));
    return lines.join(QLatin1Char('\n'));
}

void ComposerController::on_files_dropped(const QStringList &dropped) {
    QStringList paths;
    for (const QString &path : dropped)
        if (!path.trimmed().isEmpty())
            paths.append(path);
    if (paths.isEmpty())
        return;
    if (!_chat->has_open_dialog()) {
        if (_widgets.chat_subtitle)
            _widgets.chat_subtitle->setText(QStringLiteral("请先打开一个会话"));
        return;
    }
    if (!_writable) {
        if (_widgets.chat_subtitle)
            _widgets.chat_subtitle->setText(READ_ONLY_TEXT);
        return;
    }
    // The dialog, the caption and the reply are the ones of the drop.
    SendJob job;
    job.session = _chat->session();
    job.peer_id = _chat->peer_id();
    job.reference = _chat->peer_ref();
    job.text = _widgets.composer ? _widgets.composer->toPlainText().trimmed() : QString();
    job.reply = _reply_target;
    job.files = paths;
    // The drop handler returns first: a modal box inside it would hold the drag source.
    QTimer::singleShot(0, this, [this, paths, job] { _ask_and_send_files(paths, job); });
}

void ComposerController::_ask_and_send_files(QStringList paths, SendJob job) {
    QWidget *parent = _widgets.message_list ? _widgets.message_list->window() : nullptr;
    if (ask_question(parent, QStringLiteral("确认发送"), drop_question_text(paths)) != QMessageBox::Yes)
        return;
    const QString first = paths.first();
    const QString kind = media_kind_of(first);
    static const QStringList previewed{QStringLiteral("gif"), QStringLiteral("image"), QStringLiteral("video"),
                                       QStringLiteral("sticker")};
    job.started = OperationRunner::monotonic_seconds();
    job.pending_id = _next_pending_id();
    MessageRow pending = make_pending_row(job.pending_id, job.text, job.reply ? &*job.reply : nullptr);
    pending.media = true;
    pending.media_kind = kind;
    pending.media_preview = previewed.contains(kind) ? first : QString();
    pending.media_path = first;
    pending.file_name = QFileInfo(first).fileName();
    _widgets.message_view->_merge_message_row(job.session, job.peer_id, pending, job.reference);
    // The caption went with the files: the composer is emptied if it still holds just that.
    if (_still_current(job) && _widgets.composer && _widgets.composer->toPlainText().trimmed() == job.text) {
        _widgets.composer->clear();
        const qint64 reply_id = job.reply ? job.reply->id : 0;
        if ((_reply_target ? _reply_target->id : 0) == reply_id)
            clear_compose_context();
    }
    if (_widgets.status_line)
        _widgets.status_line->setText(QStringLiteral("附件发送中…"));
    _submit_send(std::move(job), true);
}

QCoro::Task<void> ComposerController::send_files_task(QPointer<ComposerController> self, SendJob job, OpContext ctx) {
    if (!self)
        co_return;
    std::shared_ptr<AsyncMutex> lock = self->_send_lock;
    auto ledger = std::make_shared<RequestLedger>();
    std::exception_ptr error;
    QList<TlObject> sent;
    AsyncGuard guard;
    try {
        QCoro::Task<AsyncGuard> locking = lock->lock(ctx.token);
        guard = co_await std::move(locking);
        if (!self)
            co_return;
        Sender sender = self->_sender;
        const int reply_to = job.reply && job.reply->id > 0 ? int(job.reply->id) : 0;
        QCoro::Task<QList<TlObject>> sending =
            sender.send_files(job.session, job.reference, job.files, job.text, reply_to, ledger);
        sent = co_await std::move(sending);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        self->_send_failed(job, error, delivery_may_have_happened(error, *ledger));
        co_return;
    }
    self->_send_succeeded(job, sent);
}

// ---- The message menu ----------------------------------------------------------------------------------

void ComposerController::open_message_context_menu(const QPoint &position) {
    if (!_widgets.message_list || !_widgets.message_view)
        return;
    QListWidgetItem *item = _widgets.message_list->itemAt(position);
    if (!item)
        return;
    MessageBubble *bubble = _widgets.message_view->bubble_at(_widgets.message_list->row(item));
    if (!bubble)
        return;
    QMenu *menu = build_message_menu(bubble->row(), _widgets.message_list);
    if (!menu)
        return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(_widgets.message_list->viewport()->mapToGlobal(position));
}

QMenu *ComposerController::build_message_menu(const MessageRow &row, QWidget *parent) {
    if (row.id == 0)
        return nullptr;
    auto *menu = new QMenu(parent);
    // A row still on its way (or of unknown outcome) has no message on the server to act on.
    const bool on_server = !is_pending_row(row);
    if (on_server && _writable)
        menu->addAction(QStringLiteral("回复"), this, [this, row] { _set_reply_target(row); });
    if (row.out && on_server && _writable)
        menu->addAction(QStringLiteral("编辑"), this, [this, row] { _set_edit_target(row); });
    if (row.out && on_server)
        menu->addAction(QStringLiteral("为双方置顶"), this, [this, row] { request_pin(row); });
    if (!copy_text_of(row).isEmpty())
        menu->addAction(QStringLiteral("复制"), this,
                        [row] { QApplication::clipboard()->setText(copy_text_of(row)); });
    if (row.out && on_server)
        menu->addAction(QStringLiteral("为双方删除"), this, [this, row] { request_delete(row); });
    if (menu->actions().isEmpty()) {
        delete menu;
        return nullptr;
    }
    return menu;
}

quint64 ComposerController::request_pin(const MessageRow &row) {
    if (!_chat->has_open_dialog())
        return 0;
    // The row's own dialog, taken now: the operation may start after the operator moved on.
    const QString session = _chat->session();
    const qint64 peer_id = _chat->peer_id();
    const QString reference = _chat->peer_ref();
    QWidget *parent = _widgets.message_list ? _widgets.message_list->window() : nullptr;
    if (ask_question(parent, QStringLiteral("置顶消息"), QStringLiteral("确认将这条消息为双方置顶吗？")) !=
        QMessageBox::Yes)
        return 0;
    return _runner->submit(MessageActionOperation{QPointer<ComposerController>(this), PIN, session, peer_id, reference, row},
                           QStringLiteral("置顶消息"), QStringLiteral("pin:%1").arg(row.id), {},
                           workbench_timing::OPERATION_TIMEOUT_S, false,
                           QString::fromLatin1(OperationRunner::SINK_REVIEW));
}

quint64 ComposerController::request_delete(const MessageRow &row) {
    if (!_chat->has_open_dialog())
        return 0;
    const QString session = _chat->session();
    const qint64 peer_id = _chat->peer_id();
    const QString reference = _chat->peer_ref();
    QWidget *parent = _widgets.message_list ? _widgets.message_list->window() : nullptr;
    if (ask_question(parent, QStringLiteral("删除消息"), QStringLiteral("确认将这条消息为双方删除吗？")) !=
        QMessageBox::Yes)
        return 0;
    return _runner->submit(
        MessageActionOperation{QPointer<ComposerController>(this), DELETE, session, peer_id, reference, row},
        QStringLiteral("删除消息"), QStringLiteral("delete:%1").arg(row.id), {}, workbench_timing::OPERATION_TIMEOUT_S,
        false, QString::fromLatin1(OperationRunner::SINK_REVIEW));
}

QCoro::Task<void> ComposerController::message_action_task(QPointer<ComposerController> self, int action,
                                                          QString session, qint64 peer_id, QString reference,
                                                          MessageRow row, OpContext ctx) {
    if (!self || ctx.is_cancelled())
        co_return;
    Sender sender = self->_sender;
    std::exception_ptr error;
    try {
        QCoro::Task<TlObject> acting =
            action == PIN ? sender.pin(session, reference, row.id) : sender.remove(session, reference, row.id);
        co_await std::move(acting);
    } catch (const CancelledError &) {
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    QLabel *status = self->_widgets.status_line;
    if (error) {
        const QString prefix = action == PIN ? QStringLiteral("置顶失败：") : QStringLiteral("删除失败：");
        LOGGER.warning(QStringLiteral("workbench"), prefix.chopped(1),
                       QStringLiteral("%1 -> %2 #%3 :: %4").arg(session, reference).arg(row.id).arg(error_text(error)));
        if (status)
            status->setText(prefix + OperationRunner::user_error(error));
        co_return;
    }
    if (action == DELETE)
        self->_widgets.message_view->_remove_message_from_cache_and_view(session, peer_id, row.id, reference);
    if (status)
        status->setText(action == PIN ? QStringLiteral("消息已置顶") : QStringLiteral("消息已删除"));
}

// ---- Drafts and whether the dialog takes messages --------------------------------------------------------

QString ComposerController::_draft_key() const {
    return _chat->session() + QLatin1Char('\n') + _chat->open_identity();
}

QString ComposerController::draft_of(const QString &session, const QString &identity) const {
    return _drafts.value(session + QLatin1Char('\n') + identity).text;
}

void ComposerController::_dialog_switched() {
    const QString key = _draft_key();
    if (key != _current_draft_key && _widgets.composer) {
        // What was typed stays with the dialog it was typed for.
        Draft leaving{_widgets.composer->toPlainText(), _reply_target, _edit_target};
        if (leaving.text.trimmed().isEmpty() && !leaving.reply && !leaving.edit)
            _drafts.remove(_current_draft_key);
        else
            _drafts.insert(_current_draft_key, leaving);
        _current_draft_key = key;
        const Draft coming = _drafts.take(key);
        _widgets.composer->setPlainText(coming.text);
        _widgets.composer->moveCursor(QTextCursor::End);
        clear_compose_context();
        if (coming.edit) {
            _edit_target = coming.edit;
            _show_context(edit_context_text(*coming.edit));
        } else if (coming.reply) {
            _reply_target = coming.reply;
            _show_context(reply_context_text(*coming.reply));
        }
    }
    _apply_writable();
}

void ComposerController::dialog_rows_updated(const QList<DialogListRow> &rows) {
    if (!_chat->has_open_dialog() || !_chat->dialog_row().entity.is_null())
        return;
    const QString identity = _chat->open_identity();
    for (const DialogListRow &row : rows) {
        if (_row_peer_identity(row) == identity && !row.entity.is_null()) {
            _apply_writable(&row);
            return;
        }
    }
}

void ComposerController::_apply_writable(const DialogRow *listed) {
    _writable = !_chat->has_open_dialog() || dialog_takes_messages(listed ? *listed : _chat->dialog_row());
    if (_widgets.composer) {
        _widgets.composer->setEnabled(_writable);
        _widgets.composer->setPlaceholderText(_writable ? COMPOSER_PLACEHOLDER : READ_ONLY_TEXT);
    }
    if (_widgets.send_btn)
        _widgets.send_btn->setEnabled(_writable);
}
