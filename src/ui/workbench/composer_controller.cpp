// The composer: its context bar, sending text and files with a pending row at once, the swap of
// that row for the server's message and the echo memory.
#include "ui/workbench/composer_controller.h"

#include "accounts/peer_reference.h"
#include "core/app_error.h"
#include "core/logger.h"
#include "core/ui_text.h"
#include "services/message_service.h"
#include "services/review_send_errors.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/live_event_rows.h"
#include "ui/workbench/composer_text_edit.h"
#include "ui/workbench/message_list_view.h"
#include "ui/workbench/workbench_timing.h"

#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimeZone>
#include <QTimer>

namespace {

QString error_details(const std::exception_ptr &error) {
    return error ? error_text(error) : QString();
}

// As for a review send, and one more: cancelled while its request was out, nobody knows what it did.
bool is_outcome_unknown(const std::exception_ptr &error) {
    // The error must not be null, since rethrowing a null one is undefined;
    // delivery_may_have_happened tests that before it calls this.
    if (review_send_errors::is_outcome_unknown(error))
        return true;
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError &) {
        return true;
    } catch (...) {
        return false;
    }
}

// The co_return is never reached but makes this a coroutine, so the exception is thrown when the
// task is awaited, as with a real request, and not at the call.
QCoro::Task<TlObject> no_manager_object() {
    throw AppError(QStringLiteral("消息服务不可用"));
    co_return TlObject();
}

QCoro::Task<QList<TlObject>> no_manager_list() {
    throw AppError(QStringLiteral("消息服务不可用"));
    co_return QList<TlObject>();
}

// A server message's id (0 when it has none), date and sender.
struct SentFields {
    qint64 id = 0;
    QDateTime date;
    std::optional<qint64> sender_id;
};

// A field the message lacks keeps its default: id 0, an invalid date, no sender. Callers test for
// these and fill in values of their own. A sender id that is not positive is treated as none.
SentFields fields_of(const TlObject &message) {
    SentFields fields;
    if (message.is_null())
        return fields;
    if (message.has("id"))
        fields.id = message.get_long("id");
    if (message.has("date"))
        fields.date = QDateTime::fromSecsSinceEpoch(message.get_long("date"), QTimeZone::utc());
    if (message.has("from_id")) {
        const PeerKindId sender = _peer_kind_and_id(message.get_object("from_id"));
        if (sender.id > 0)
            fields.sender_id = sender.id;
    }
    return fields;
}

// Holds the job by value and the controller by a guarded pointer, since the runner may start it
// after the operator has moved on or the controller is gone. It only picks the task to start.
struct SendOperation {
    QPointer<ComposerController> self;
    ComposerController::SendJob job;
    bool files = false;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return files ? ComposerController::send_files_task(self, job, std::move(ctx))
                     : ComposerController::send_text_task(self, job, std::move(ctx));
    }
};

}  // namespace

// The composer and the buttons may be null and are then not connected. The chat context is used
// without a test here and has to be given, as does the message view once something is sent.
ComposerController::ComposerController(OperationRunner *runner, ChatContext *chat, ChatStore *store,
                                       MessageService *messages, Widgets widgets, QObject *parent)
    : QObject(parent), _runner(runner), _chat(chat), _store(store), _messages(messages), _widgets(widgets) {
    _install_default_sender();
    _current_draft_key = _draft_key();
    if (_widgets.composer)
        connect(_widgets.composer, &ComposerTextEdit::send_requested, this, [this] { request_send_text(); });
    if (_widgets.send_btn)
        connect(_widgets.send_btn, &QPushButton::clicked, this, [this] { request_send_text(); });
    if (_widgets.context_cancel)
        connect(_widgets.context_cancel, &QPushButton::clicked, this, &ComposerController::clear_compose_context);
    connect(_chat, &ChatContext::dialog_changed, this, &ComposerController::_dialog_switched);
    connect(_chat, &ChatContext::session_changed, this, &ComposerController::_dialog_switched);
    _install_message_list();
}

void ComposerController::_install_default_sender() {
    // The closures capture a guarded pointer to the service and not the controller, because a
    // running task works on its own copy of them and may outlive the controller. If the service is
    // gone, they return a task that fails with an error, so the send takes the usual failure path.
    QPointer<MessageService> messages = _messages;
    _sender.send_text = [messages](QString session, QString reference, QString text, int reply_to,
                                   std::shared_ptr<RequestLedger> ledger) {
        if (!messages)
            return no_manager_object();
        return messages->send_text(session, reference, text, reply_to, std::move(ledger));
    };
    _sender.send_files = [messages](QString session, QString reference, QStringList files, QString caption,
                                    int reply_to, std::shared_ptr<RequestLedger> ledger) {
        if (!messages)
            return no_manager_list();
        return messages->send_files(session, reference, files, caption, reply_to, std::move(ledger));
    };
    _sender.edit = [messages](QString session, QString reference, qint64 id, QString text) {
        if (!messages)
            return no_manager_object();
        return messages->edit_message(session, reference, id, text);
    };
    _sender.pin = [messages](QString session, QString reference, qint64 id) {
        if (!messages)
            return no_manager_object();
        return messages->pin_message_for_both(session, reference, id);
    };
    _sender.remove = [messages](QString session, QString reference, qint64 id) {
        if (!messages)
            return no_manager_object();
        return messages->delete_message_for_both(session, reference, id);
    };
}

// ---- Compose context ---------------------------------------------------------------------------------

void ComposerController::clear_compose_context() {
    // Drops the targets and hides the bar but leaves the typed text alone; request_send_text
    // clears that itself.
    _reply_target.reset();
    _edit_target.reset();
    if (_widgets.context_label)
        _widgets.context_label->clear();
    if (_widgets.context_bar)
        _widgets.context_bar->hide();
}

void ComposerController::_show_context(const QString &text) {
    if (_widgets.context_label)
        _widgets.context_label->setText(text);
    if (_widgets.context_bar)
        _widgets.context_bar->show();
    if (_widgets.composer)
        _widgets.composer->setFocus();
}

void ComposerController::_set_reply_target(const MessageRow &row) {
    // Reply and edit exclude each other: setting one always resets the other, so a job never
    // carries both.
    _edit_target.reset();
    _reply_target = row;
    _show_context(reply_context_text(row));
}

void ComposerController::_set_edit_target(const MessageRow &row) {
    _reply_target.reset();
    _edit_target = row;
    if (_widgets.composer) {
        // Choosing an edit replaces what is in the composer, unlike choosing a reply, which keeps
        // it.
        _widgets.composer->setPlainText(row.text);
        _widgets.composer->moveCursor(QTextCursor::End);
    }
    _show_context(edit_context_text(row));
}

// ---- Sending text ------------------------------------------------------------------------------------

qint64 ComposerController::_next_pending_id() {
    // Two sends within one millisecond still get ids of their own.
    const qint64 now = -QDateTime::currentMSecsSinceEpoch();
    // Pending ids are negative times, so they cannot meet the positive ids of server messages.
    // With -1000 as the last id, a second send in the same millisecond gets -1001. Ids keep
    // falling even if the clock is set back, because the last id less one is the upper bound.
    _last_pending_id = _last_pending_id == 0 ? now : std::min(now, _last_pending_id - 1);
    return _last_pending_id;
}

// Returns 0 when nothing was submitted: no composer, no open dialog, writing not allowed, or only
// blanks typed.
quint64 ComposerController::request_send_text() {
    if (!_widgets.composer || !_chat->has_open_dialog() || !_writable)
        return 0;
    const QString text = _widgets.composer->toPlainText().trimmed();
    if (text.isEmpty())
        return 0;
    // Everything the send needs is taken now: the operator may move on before it starts.
    SendJob job;
    job.session = _chat->session();
    job.peer_id = _chat->peer_id();
    job.reference = _chat->peer_ref();
    job.text = text;
    job.reply = _reply_target;
    job.edit = _edit_target;
    job.started = OperationRunner::monotonic_seconds();
    // An edit gets no pending row, since its message is already in the list. For a send the row
    // goes in before the job is submitted, so that _send_succeeded and _send_failed can find it by
    // its pending id.
    if (!job.edit) {
        job.pending_id = _next_pending_id();
        const MessageRow pending = make_pending_row(job.pending_id, text, job.reply ? &*job.reply : nullptr);
        _widgets.message_view->_merge_message_row(job.session, job.peer_id, pending, job.reference);
        if (_widgets.status_line)
            _widgets.status_line->setText(QStringLiteral("消息发送中…"));
    }
    // Clearing is only possible now that the job has its own copies of the text and both targets;
    // clear_compose_context resets the originals.
    _widgets.composer->clear();
    clear_compose_context();
    return _submit_send(std::move(job), false);
}

quint64 ComposerController::_submit_send(SendJob job, bool files) {
    // No time limit of the runner: the send's own calls have theirs, and only they can tell an
    // unknown outcome from a failure. Not serial: a send never waits behind a batch operation.
    const QString action = files ? SEND_FILES_ACTION : SEND_TEXT_ACTION;
    return _runner->submit(SendOperation{QPointer<ComposerController>(this), std::move(job), files}, action, {}, {},
                           0.0, false, QString::fromLatin1(OperationRunner::SINK_REVIEW), false,
                           QStringLiteral("foreground"));
}

bool ComposerController::_still_current(const SendJob &job) const {
    return _chat->designates_open_dialog(job.session, job.reference, job.peer_id);
}

void ComposerController::_tell(const SendJob &job, const QString &text) {
    // While the dialog is still open the result appears in its header; after a switch it goes to
    // the status line, so it is not read as news about another chat.
    QLabel *label = _still_current(job) ? _widgets.chat_subtitle : _widgets.status_line;
    if (label)
        label->setText(text);
}

void ComposerController::_focus_later() {
    QPointer<ComposerTextEdit> composer = _widgets.composer;
    QTimer::singleShot(0, this, [composer] {
        // Tested when the timer fires and not when it is set: by then the composer may be deleted
        // or disabled.
        if (composer && composer->isEnabled())
            composer->setFocus();
    });
}

// Runs one send or edit from start to result. It is static and reaches the controller only through
// the guarded pointer, which has to be tested again after each co_await, because the controller
// can be destroyed while the task is suspended. Errors are caught and handled after the try block,
// once that test has passed.
QCoro::Task<void> ComposerController::send_text_task(QPointer<ComposerController> self, SendJob job, OpContext ctx) {
    if (!self)
        co_return;
    // A shared reference keeps the mutex alive while this task waits for it or holds it, even if
    // the controller goes away.
    std::shared_ptr<AsyncMutex> lock = self->_send_lock;
    auto ledger = std::make_shared<RequestLedger>();
    std::exception_ptr error;
    TlObject sent;
    // Declared outside the try block, so the lock is held until the result has been handled, and
    // after the mutex reference, so it is released first. Sends therefore finish one at a time,
    // each with its row settled before the next starts.
    AsyncGuard guard;
    try {
        QCoro::Task<AsyncGuard> locking = lock->lock(ctx.token);
        guard = co_await std::move(locking);
        if (!self)
            co_return;
        // A copy, so the closures stay valid during the await whatever becomes of the controller.
        Sender sender = self->_sender;
        // Only a server message can be replied to. A reply to a row with id 42 sends 42; one to a
        // row still pending, with a negative id, is sent as an ordinary message with 0.
        const int reply_to = job.reply && job.reply->id > 0 ? int(job.reply->id) : 0;
        if (job.edit) {
            QCoro::Task<TlObject> editing = sender.edit(job.session, job.reference, job.edit->id, job.text);
            sent = co_await std::move(editing);
        } else {
            QCoro::Task<TlObject> sending = sender.send_text(job.session, job.reference, job.text, reply_to, ledger);
            sent = co_await std::move(sending);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // With the controller gone there is no row or label to update, so the result or error is
    // dropped here.
    if (!self)
        co_return;
    if (error) {
        // An edit changes a message already there: repeating it delivers nothing twice.
        const bool unknown = !job.edit && delivery_may_have_happened(error, *ledger);
        self->_send_failed(job, error, unknown);
        co_return;
    }
    if (job.edit)
        self->_edit_succeeded(job, sent);
    else
        self->_send_succeeded(job, {sent});
}

// Both conditions are needed. A cancelled send has an unknown outcome by its error alone, but if
// it stopped while waiting for the lock, the sender was never called and its ledger is empty: that
// is a plain failure, and the text can be given back.
bool ComposerController::delivery_may_have_happened(const std::exception_ptr &error, const RequestLedger &ledger) {
    return error && is_outcome_unknown(error) && ledger.any_left(review_send_errors::delivering_methods());
}

void ComposerController::_send_succeeded(const SendJob &job, const QList<TlObject> &sent) {
    const SentFields first = fields_of(sent.isEmpty() ? TlObject() : sent.first());
    const bool files = !job.files.isEmpty();
    // The pending row is taken from the store, as it may have changed since it was made. If it is
    // gone, for instance because the account's histories were dropped, an equal one is built from
    // the job.
    const QList<MessageRow> rows = _store->history(job.session, job.peer_id);
    MessageRow confirmed;
    for (const MessageRow &row : rows)
        if (row.id == job.pending_id)
            confirmed = row;
    if (confirmed.id == 0)
        confirmed = make_pending_row(job.pending_id, job.text, job.reply ? &*job.reply : nullptr);
    // Without a server id the current time in milliseconds is used, which is positive, so the row
    // no longer looks like a pending one.
    confirmed.id = first.id > 0 ? first.id : QDateTime::currentMSecsSinceEpoch();
    confirmed.date = first.date.isValid() ? first.date : QDateTime::currentDateTimeUtc();
    confirmed.sender_id = first.sender_id;
    confirmed.sending = false;
    confirmed.outcome_unknown = false;
    confirmed.peer_read = false;
    // A send of files can yield several messages. The shown row takes the fields of the first, but
    // the ids of all of them are remembered, so that the echo of each can be recognised.
    QList<qint64> ids;
    for (const TlObject &message : sent) {
        const qint64 id = fields_of(message).id;
        if (id > 0)
            ids.append(id);
    }
    if (ids.isEmpty())
        ids.append(confirmed.id);
    _remember_outgoing_echo(job.session, job.peer_id, ids);
    _replace_pending_message_row(job.session, job.peer_id, job.pending_id, confirmed, job.reference);
    // Called whether or not the dialog is still open, since its entry in the dialog list changes
    // either way; only the focus below depends on the open dialog.
    if (_dialog_preview)
        _dialog_preview(job.session, job.reference, job.peer_id,
                        _message_preview_text(confirmed.text, confirmed.media_kind), confirmed.date.toDateTime());
    if (_widgets.status_line)
        _widgets.status_line->setText(files ? QStringLiteral("附件已发送") : QStringLiteral("消息已发送"));
    if (_still_current(job))
        _focus_later();
    _runner->perf_log(QStringLiteral("done"), files ? QStringLiteral("send_files") : QStringLiteral("send_text"),
                      job.started,
                      {{files ? QStringLiteral("files") : QStringLiteral("length"),
                        files ? job.files.size() : job.text.size()},
                       {QStringLiteral("peer"), job.peer_id}});
}

void ComposerController::_edit_succeeded(const SendJob &job, const TlObject &result) {
    const SentFields fields = fields_of(result);
    // The row copied when the edit began is the fallback. The store's present copy is preferred,
    // because a read mark or a downloaded file may have been added meanwhile, and merging the old
    // copy would work from stale fields.
    MessageRow row = *job.edit;
    for (const MessageRow &kept : _store->history(job.session, job.peer_id))
        if (kept.id == job.edit->id)
            row = kept;
    row.text = job.text;
    if (fields.date.isValid())
        row.date = fields.date;
    _widgets.message_view->_merge_message_row(job.session, job.peer_id, row, job.reference);
    // The dialog list shows the last message, so the preview changes only if that one was edited:
    // with 45 as the last id, an edit of 40 leaves it alone.
    if (_dialog_preview && !_store->history(job.session, job.peer_id).isEmpty() &&
        _store->history(job.session, job.peer_id).last().id == row.id)
        _dialog_preview(job.session, job.reference, job.peer_id, _message_preview_text(row.text, row.media_kind),
                        row.date.toDateTime());
    if (_widgets.status_line)
        _widgets.status_line->setText(QStringLiteral("消息已编辑"));
    if (_still_current(job))
        _focus_later();
    _runner->perf_log(QStringLiteral("done"), QStringLiteral("send_text"), job.started,
                      {{QStringLiteral("length"), job.text.size()}, {QStringLiteral("peer"), job.peer_id}});
}

void ComposerController::_restore_targets(const SendJob &job) {
    // Put back only into an empty composer of the same dialog: nothing typed meanwhile is lost.
    if (!_still_current(job) || !_widgets.composer || !_widgets.composer->toPlainText().trimmed().isEmpty() ||
        _reply_target || _edit_target)
        return;
    if (job.edit) {
        _set_edit_target(*job.edit);
        // Has to follow _set_edit_target, which fills the composer with the message's old text; in
        // the other order the operator's new wording would be lost.
        _widgets.composer->setPlainText(job.text);
        return;
    }
    if (!job.text.isEmpty())
        _widgets.composer->setPlainText(job.text);
    // Setting the reply leaves the composer's text alone, so here the order does not matter.
    if (job.reply)
        _set_reply_target(*job.reply);
}

// Ends a failed send in one of two ways. If it may have been delivered, the row stays and is
// marked, and the text is not put back, so that it is not sent twice by habit. If it surely
// failed, the row is removed and the text and targets return to the composer.
void ComposerController::_send_failed(const SendJob &job, std::exception_ptr error, bool unknown) {
    const bool files = !job.files.isEmpty();
    const QString action = files ? QStringLiteral("send_files") : QStringLiteral("send_text");
    _runner->perf_log(QStringLiteral("error"), action, job.started,
                      {{QStringLiteral("peer"), job.peer_id}, {QStringLiteral("error"), error_details(error)},
                       {QStringLiteral("unknown"), unknown}});
    if (unknown) {
        // It may have been delivered: the row stays, says so, and nothing sends it again.
        LOGGER.warning(QStringLiteral("send"), QStringLiteral("消息发送结果未知，不再重试"),
                       QStringLiteral("%1 -> %2 :: %3").arg(job.session, job.reference, error_details(error)));
        // The loop works on copies, so the changed row has to be merged back to have an effect. If
        // the pending row is no longer kept, only the message to the operator remains.
        for (MessageRow row : _store->history(job.session, job.peer_id)) {
            if (row.id != job.pending_id)
                continue;
            row.sending = false;
            row.outcome_unknown = true;
            _widgets.message_view->_merge_message_row(job.session, job.peer_id, row, job.reference);
            break;
        }
        _tell(job, simplify_error_text(OutcomeUnknownError::DEFAULT_TEXT));
        return;
    }
    LOGGER.warning(QStringLiteral("send"), QStringLiteral("消息发送失败"),
                   QStringLiteral("%1 -> %2 :: %3").arg(job.session, job.reference, error_details(error)));
    // An edit has no pending row to remove; its message keeps the old text in the list, because
    // the new one is merged only on success.
    if (job.pending_id != 0)
        _widgets.message_view->_remove_message_from_cache_and_view(job.session, job.peer_id, job.pending_id,
                                                                   job.reference);
    _restore_targets(job);
    _tell(job, QStringLiteral("发送失败：") + OperationRunner::user_error(error));
}

// ---- Pending rows and echoes ---------------------------------------------------------------------------

void ComposerController::_replace_pending_message_row(const QString &session, qint64 peer_id, qint64 pending_id,
                                                      MessageRow row, const QString &reference) {
    // Cleared here as well, so the row is settled whatever flags the caller left on it.
    row.sending = false;
    row.outcome_unknown = false;
    // The swap works on the rows kept at this moment, not on those from when the send began, so
    // messages that arrived meanwhile stay.
    const QList<MessageRow> rows = swap_pending_row(_store->history(session, peer_id), pending_id, row,
                                                    workbench_timing::HISTORY_FETCH_LIMIT);
    _store->set_history(session, peer_id, rows);
    MessageListView *view = _widgets.message_view;
    view->_sync_message_service_history_cache(session, peer_id, rows, reference);
    // The store and the service's cache are up to date by now. The view is left alone if it shows
    // another dialog or search results, where this row does not belong.
    if (!_chat->designates_open_dialog(session, reference, peer_id) || view->search_shown())
        return;
    // The swap may have combined the row with one already kept, so the view gets the copy from the
    // new list and matches the store.
    MessageRow shown = row;
    for (const MessageRow &kept : rows)
        if (kept.id == row.id)
            shown = kept;
    // Tries the cheapest change first: replace the pending row in place, else append the row. Only
    // if neither works is a full render of the dialog scheduled.
    const bool done = view->_replace_current_message_row(shown, pending_id) || view->_append_current_message_row(shown);
    if (done) {
        // The list was changed without a full render, so the signature is brought in line with the
        // rows by hand.
        view->_message_render_signature = view->_message_rows_signature(rows);
        view->list()->scrollToBottom();
    } else {
        view->_schedule_render_messages(session, reference, peer_id, rows, 80);
    }
}

// The ids are stored under the session and peer they were sent to, and _consume_outgoing_echo has
// to ask with the same two.
void ComposerController::_remember_outgoing_echo(const QString &session, qint64 peer_id, const QList<qint64> &ids) {
    _echoes.remember(session, peer_id, ids);
}

bool ComposerController::_consume_outgoing_echo(const QString &session, qint64 peer_id, qint64 id) {
    return _echoes.consume(session, peer_id, id);
}

// Rows just fetched from the server cannot contain sends still under way, so those are carried
// over from the store. The joined list is only returned; storing it is left to the caller.
QList<MessageRow> ComposerController::_keep_pending_local_messages(const QString &session, qint64 peer_id,
                                                                   const QList<MessageRow> &fetched) const {
    return keep_pending_rows(_store->history(session, peer_id), fetched, workbench_timing::HISTORY_FETCH_LIMIT);
}
