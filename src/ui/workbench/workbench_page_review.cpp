// The review column of the page: the panel (list, buckets, hint, template selector) over the
// panel controller, new captures from the listener, and the sender of approved items with what a
// successful send leaves in the sending account's chat.
#include "ui/workbench/workbench_page.h"
#include "ui/workbench/composer_controller.h"
#include "ui/workbench/live_event_rows.h"
#include "ui/workbench/pending_message_rows.h"
#include "ui/workbench/dialog_list_controller.h"

#include "accounts/peer_reference.h"
#include "core/async/run_blocking.h"
#include "core/async/spawn.h"
#include "core/event_bus.h"
#include "core/logger.h"
#include "listener/listener_service.h"
#include "services/dialog_service.h"
#include "services/message_service.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/dialog_list_rows.h"
#include "ui/workbench/review_display.h"
#include "ui/workbench/review_list_view.h"
#include "ui/workbench/review_panel_controller.h"
#include "ui/workbench/review_panel_wiring.h"

#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QSignalBlocker>
#include <QTimer>

using namespace workbench_timing;

namespace {

// Every remembered send schedules one refresh per entry, at 0.45 s and again at 1.8 s, so the
// second can pick up what the first came too early for or failed to fetch.
constexpr int SENT_REFRESH_DELAYS_MS[] = {450, 1800};
// Limits each of those refreshes as a whole: the connection, the history and the dialog list
// together.
constexpr double SENT_REFRESH_TIMEOUT_S = 35.0;
constexpr int SENT_REFRESH_HISTORY_LIMIT = 80;
constexpr int SENT_REFRESH_DIALOG_LIMIT = 60;

// Reloads the panel whenever its column comes on screen: a page built hidden has nothing to show
// until then, and a hidden page reloads nothing.
class ShowWatcher : public QObject {
public:
    // The watched object is also the parent, so the watcher is deleted with it and nobody has to
    // keep the pointer.
    ShowWatcher(QObject *watched, std::function<void()> on_show) : QObject(watched), _on_show(std::move(on_show)) {
        watched->installEventFilter(this);
    }

protected:
    // The callback runs before the widget handles its own show event. The base filter's result
    // lets the event continue to the widget.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Show && _on_show)
            _on_show();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> _on_show;
};

// Connects the account and drops the client, as the sender's hook only needs to know when the
// session is ready. A connection failure reaches whoever awaits this task.
QCoro::Task<void> ensure_review_session(QPointer<MessageService> service, QString session_name) {
    if (!service)
        co_return;
    QCoro::Task<ClientPtr> connecting = service->ensure_session(session_name);
    co_await std::move(connecting);
}

QCoro::Task<void> refresh_review_states(QPointer<WorkbenchPage> page, QStringList sessions) {
    if (!page)
        co_return;
    QCoro::Task<void> refreshing = page->accounts().refresh_account_states(false, false, sessions, false, OpContext());
    co_await std::move(refreshing);
}

// The row a successful review send adds to the account's history.
MessageRow sent_message_row(const SentReview &sent, const QString &media_kind) {
    // Only the first message describes the row, even if the send produced several. A null object
    // covers a send that returned none, and the checks below then use their fallbacks.
    const TlObject first = sent.messages.isEmpty() ? TlObject() : sent.messages.first();
    MessageRow row;
    const qint64 id = first.is_null() || !first.has("id") ? 0 : first.get_long("id");
    // Without a positive id from the server the current time in milliseconds serves as one,
    // because the history merge tells rows apart by id and a shared 0 would make such sends
    // replace each other.
    row.id = id > 0 ? id : QDateTime::currentMSecsSinceEpoch();
    row.out = true;
    // The text comes from the template record, not from the returned message.
    row.text = sent.template_record.content;
    if (!first.is_null() && first.has("date"))
        row.date = QDateTime::fromSecsSinceEpoch(first.get_long("date"), QTimeZone::utc());
    else
        row.date = QDateTime::currentDateTimeUtc();
    if (!first.is_null() && first.has("from_id")) {
        const PeerKindId sender = _peer_kind_and_id(first.get_object("from_id"));
        if (sender.id > 0)
            row.sender_id = sender.id;
    }
    row.sender_name = QStringLiteral("我");
    row.media_kind = media_kind;
    // The caller passes an empty kind when the template has no file or the file is not on disk,
    // which makes this a plain text row without any path.
    row.media = !media_kind.isEmpty();
    if (row.media) {
        const QString path = sent.template_record.media_path.trimmed();
        // Kinds outside this list, audio and general files, carry a path and a name but no
        // preview.
        static const QStringList previewed{"gif", "image", "video", "sticker"};
        if (previewed.contains(media_kind))
            row.media_preview = path;
        row.media_path = path;
        row.file_name = QFileInfo(path).fileName();
    }
    return row;
}

}  // namespace

void WorkbenchPage::_build_review_wiring() {
    if (_session_manager) {
        QPointer<WorkbenchPage> guarded(this);
        ReviewSender::Hooks hooks;
        hooks.matrix_accounts = [guarded] {
            return guarded ? guarded->_review_matrix_accounts() : QList<SendingAccount>();
        };
        hooks.show_status = [guarded](const QString &text) {
            if (guarded && guarded->_ui.review_statusbar)
                guarded->_ui.review_statusbar->setText(text);
        };
        hooks.refresh_panel = [guarded] {
            if (guarded)
                guarded->refresh_review_panel();
        };
        hooks.ensure_session = [guarded](QString session_name) {
            QPointer<MessageService> service = guarded ? guarded->_message_service.get() : nullptr;
            return ensure_review_session(service, std::move(session_name));
        };
        hooks.apply_account_status = [guarded](const QString &session, const QString &status, const QString &text) {
            if (guarded)
                guarded->accounts()._apply_account_runtime_status(session, status, text);
        };
        hooks.sanitize_account_state = [guarded](const QString &session) {
            if (guarded)
                guarded->accounts()._store_sanitized_account_state(session);
        };
        hooks.remember_sent = [guarded](const SentReview &sent) {
            if (guarded)
                guarded->_remember_review_sent(sent);
        };
        hooks.refresh_account_states = [guarded](QStringList sessions) {
            return refresh_review_states(guarded, std::move(sessions));
        };
        _review_sender = std::make_unique<ReviewSender>(_storage, _db_writer.get(), _session_manager, std::move(hooks));
    }

    ReviewPanelController::Hooks panel_hooks = review_panel_page_hooks(this);
    QPointer<QComboBox> templates(_ui.template_combo);
    panel_hooks.selected_template_id = [templates] {
        return templates ? templates->currentData().toLongLong() : qint64(0);
    };
    _review_controller = std::make_unique<ReviewPanelController>(_db_writer.get(), _review_sender.get(), panel_hooks);
    _review_controller->attach_view(_ui.review_list);
    connect(_review_controller.get(), &ReviewPanelController::hint_changed, _ui.review_hint, &QLabel::setText);
    connect(_ui.review_bucket, &QComboBox::currentIndexChanged, _review_controller.get(),
            &ReviewPanelController::set_bucket_index);
    connect(_review_refresh_timer, &QTimer::timeout, this, [this] { refresh_review_panel(true); });
    if (_listener_service) {
        connect(_listener_service.data(), &ListenerService::message_captured, _review_controller.get(),
                &ReviewPanelController::on_listener_captured);
    }
    if (_event_bus) {
        connect(_event_bus.data(), &AppEventBus::review_items_changed, this, [this] { refresh_review_panel(true); });
    }
    new ShowWatcher(_ui.review_panel, [this] { refresh_review_panel(true); });
    refresh_review_panel(false);
}

void WorkbenchPage::on_listener_captured(const QVariantMap &payload) {
    if (_review_controller)
        _review_controller->on_listener_captured(payload);
}

void WorkbenchPage::refresh_review_panel(bool defer_if_busy) {
    if (_review_controller)
        _review_controller->refresh_review_panel(defer_if_busy);
}

quint64 WorkbenchPage::approve_review_item(qint64 item_id) {
    return _review_controller ? _review_controller->approve_review_item(item_id) : 0;
}

quint64 WorkbenchPage::reject_review_item(qint64 item_id) {
    return _review_controller ? _review_controller->reject_review_item(item_id) : 0;
}

qint64 WorkbenchPage::selected_template_id() const {
    return _ui.template_combo ? _ui.template_combo->currentData().toLongLong() : 0;
}

// ---- Template selector -------------------------------------------------------------------------

void WorkbenchPage::_refresh_templates() {
    if (!_ui.template_combo || !_db_writer || !_storage)
        return;
    // Latest wins: an older read that lands late shows nothing.
    const quint64 request = ++_templates_request;
    spawn(_load_templates(QPointer<WorkbenchPage>(this), request), this, QStringLiteral("refresh templates"));
}

QCoro::Task<void> WorkbenchPage::_load_templates(QPointer<WorkbenchPage> self, quint64 request) {
    if (!self)
        co_return;
    std::shared_ptr<Storage> store = self->_storage;
    auto read = [store] { return store->get_templates(); };
    QList<TemplateRecord> templates;
    try {
        QCoro::Task<QList<TemplateRecord>> reading = self->_db_writer->read(std::move(read), DB_CALL_TIMEOUT_S);
        templates = co_await std::move(reading);
    } catch (const std::exception &error) {
        LOGGER.warning(QStringLiteral("workbench"), QStringLiteral("读取消息模版失败"), QString::fromUtf8(error.what()));
        co_return;
    }
    if (!self || request != self->_templates_request)
        co_return;
    self->_show_templates(templates);
}

void WorkbenchPage::_show_templates(const QList<TemplateRecord> &templates) {
    if (!_ui.template_combo)
        return;
    const QVariant remembered = _ui.template_combo->currentData();
    const QSignalBlocker blocker(_ui.template_combo);
    _ui.template_combo->clear();
    for (const TemplateRecord &record : templates) {
        if (record.enabled)
            _ui.template_combo->addItem(QStringLiteral("#%1 %2").arg(record.id).arg(record.name), record.id);
    }
    const int again = remembered.isValid() ? _ui.template_combo->findData(remembered) : -1;
    if (again >= 0)
        _ui.template_combo->setCurrentIndex(again);
    else if (_ui.template_combo->count() > 0 && _ui.template_combo->currentIndex() < 0)
        _ui.template_combo->setCurrentIndex(0);
}

// ---- Sending accounts ---------------------------------------------------------------------------

QList<SendingAccount> WorkbenchPage::_review_matrix_accounts() const {
    // Collects the accounts the sender may choose from, in the order of the matrix. Slots without
    // a session name are skipped.
    QList<SendingAccount> accounts;
    AccountMatrixModel *model = matrix_model();
    if (!model)
        return accounts;
    QSet<QString> seen;
    for (const AccountOrb &orb : model->orbs()) {
        const QString session = orb.account.value(QStringLiteral("session_name")).toString().trimmed();
        // A session that occupies several slots is listed once, under the first of them.
        if (session.isEmpty() || seen.contains(session))
            continue;
        seen.insert(session);
        // Slot numbers are passed on counting from one, so slot index 0 becomes 1.
        accounts.append(SendingAccount{session, orb.account.value(QStringLiteral("status")).toString().trimmed(),
                                       orb.slot_index + 1});
    }
    return accounts;
}

// ---- What a successful send leaves in the account's chat ------------------------------------------

void WorkbenchPage::_remember_review_sent(const SentReview &sent) {
    // Works out which chat the send belongs to and hands the rest to a coroutine. Without a
    // session name or a positive peer id there is no chat to update, and the send leaves no trace
    // here.
    const QString session = sent.session_name.trimmed();
    if (session.isEmpty())
        return;
    // The peer: the sent message's own, else what the target names.
    PeerKindId peer;
    if (!sent.messages.isEmpty() && sent.messages.first().has("peer_id"))
        peer = _peer_kind_and_id(sent.messages.first().get_object("peer_id"));
    if (peer.id <= 0)
        peer = _peer_kind_and_id(sent.target);
    if (peer.id <= 0)
        return;
    // The key joins kind and id, so kind "User" and id 42 give "User:42". Without a kind the
    // normalizer builds the key from the id alone.
    const QString peer_key = peer.kind.isEmpty() ? _normalize_peer_identity(QString(), peer.id)
                                                 : QStringLiteral("%1:%2").arg(peer.kind).arg(peer.id);
    // The coroutine receives the sent item by value, as the caller's reference may be gone by the
    // time it resumes.
    spawn(_merge_review_sent_row(QPointer<WorkbenchPage>(this), sent, peer_key, peer.id), this,
          QStringLiteral("remember review send"));
}

QCoro::Task<void> WorkbenchPage::_merge_review_sent_row(QPointer<WorkbenchPage> self, SentReview sent,
                                                        QString peer_key, qint64 peer_id) {
    if (!self)
        co_return;
    const QString media = sent.template_record.media_path.trimmed();
    bool file_exists = false;
    if (!media.isEmpty()) {
        auto check = [media] { return QFileInfo(media).isFile(); };
        QCoro::Task<bool> checking = run_blocking(std::move(check));
        file_exists = co_await std::move(checking);
    }
    if (!self)
        co_return;
    const MessageRow row = sent_message_row(sent, file_exists ? media_kind_of(media) : QString());
    const QString session = sent.session_name.trimmed();
    // Its live event must not add the message a second time.
    QList<qint64> sent_ids;
    for (const TlObject &message : sent.messages)
        if (message.has("id") && message.get_long("id") > 0)
            sent_ids.append(message.get_long("id"));
    self->_composer->_remember_outgoing_echo(session, peer_id, sent_ids);
    self->_review_dialog_preview(sent, peer_key, peer_id, row);

    // The history as it stands (memory, else the database), with this message in it once.
    MessageService *service = self->_message_service.get();
    QCoro::Task<QList<MessageRow>> reading = service->cached_history(session, peer_key);
    QList<MessageRow> rows = co_await std::move(reading);
    if (!self)
        co_return;
    const QList<MessageRow> newer = self->_message_service->memory_history(session, peer_key);
    if (!newer.isEmpty())
        rows = newer;
    rows.removeIf([&row](const MessageRow &kept) { return kept.id == row.id; });
    rows.append(row);
    self->_message_service->remember_history(session, peer_key, rows);
    Q_EMIT self->history_rows_changed(session, peer_key);
    self->_schedule_review_sent_refresh(session, peer_key, peer_id);
}

void WorkbenchPage::_review_dialog_preview(const SentReview &sent, const QString &peer_key, qint64 peer_id,
                                           const MessageRow &row) {
    const QString session = sent.session_name.trimmed();
    const QString identity = _normalize_peer_identity(peer_key, peer_id);
    QList<DialogListRow> rows = cached_dialogs(session);
    if (rows.isEmpty() && session == _chat->session())
        rows = _dialog_list->dialog_rows();
    DialogListRow updated;
    bool found = false;
    for (const DialogListRow &existing : rows) {
        if (_row_peer_identity(existing) == identity) {
            updated = existing;
            found = true;
            break;
        }
    }
    const QString customer = sent.display_name == sent.target ? QString() : sent.display_name;
    QString title = review_display::display_identity(customer, sent.target);
    if (title.isEmpty())
        title = sent.target.trimmed();
    if (!found) {
        updated.peer_key = peer_key;
        updated.peer_id = peer_id;
        updated.title = title.isEmpty() ? QString::number(peer_id) : title;
    } else {
        updated.peer_key = peer_key;
        if (!title.isEmpty())
            updated.title = title;
    }
    updated.preview = _message_preview_text(row.text, row.media_kind);
    updated.date = row.date.toDateTime();
    updated.is_private = true;
    if (sent.target.startsWith(QLatin1Char('@')))
        updated.username = sent.target.mid(1).trimmed();
    rows.removeIf([&identity](const DialogListRow &existing) { return _row_peer_identity(existing) == identity; });
    rows.prepend(updated);
    QList<DialogRow> plain;
    plain.reserve(rows.size());
    for (const DialogListRow &kept : rows)
        plain.append(kept);
    cache_dialogs(session, plain);
    if (session == _chat->session())
        _show_dialog_rows(rows);
}

// ---- Refreshes after a send ------------------------------------------------------------------------

void WorkbenchPage::_schedule_review_sent_refresh(const QString &session_name, const QString &peer_key,
                                                  qint64 peer_id) {
    for (const int delay : SENT_REFRESH_DELAYS_MS) {
        // The delay is part of the key, so the two refreshes of one send do not count as
        // duplicates of each other, whereas two quick sends to the same peer produce the same pair
        // of keys.
        const QString dedupe = QStringLiteral("review-sent-refresh:%1:%2:%3")
                                   .arg(session_name, peer_key.isEmpty() ? QString::number(peer_id) : peer_key)
                                   .arg(delay);
        // The page is the timer's context object, so a shot still pending when the page is
        // destroyed never fires.
        QTimer::singleShot(delay, this, [this, session_name, peer_key, peer_id, dedupe] {
            // The operation can outlive the page, so it gets a guarded pointer rather than `this`.
            QPointer<WorkbenchPage> self(this);
            _submit_operation(
                [self, session_name, peer_key, peer_id](OpContext ctx) {
                    return _review_sent_refresh(self, session_name, peer_key, peer_id, std::move(ctx));
                },
                QStringLiteral("刷新审核私聊"), dedupe, {}, SENT_REFRESH_TIMEOUT_S, false,
                QString::fromLatin1(SINK_SILENT), true);
        });
    }
}

QCoro::Task<void> WorkbenchPage::_review_sent_refresh(QPointer<WorkbenchPage> self, QString session_name,
                                                      QString peer_key, qint64 peer_id, OpContext ctx) {
    if (!self || session_name.isEmpty())
        co_return;
    const QString peer = !peer_key.isEmpty() ? peer_key
                         : peer_id > 0       ? QStringLiteral("User:%1").arg(peer_id)
                                             : QString();
    try {
        QCoro::Task<ClientPtr> connecting = self->_message_service->ensure_session(session_name);
        co_await std::move(connecting);
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
        // No client now: the message is already shown, the next sync catches up.
        co_return;
    }
    if (!self)
        co_return;
    ctx.throw_if_cancelled();

    // The dialog's newest messages, the sent one among them.
    if (!peer.isEmpty() && peer_id > 0) {
        const bool open = self->_chat->designates_open_dialog(session_name, peer, peer_id);
        try {
            QCoro::Task<QList<MessageRow>> fetching = self->_message_service->get_history(
                session_name, peer, SENT_REFRESH_HISTORY_LIMIT, false, true, true,
                open ? self->_chat->peer_title() : QString(), false);
            co_await std::move(fetching);
            if (self)
                Q_EMIT self->history_rows_changed(session_name, peer);
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &) {
            // The message is already shown; the next refresh catches up.
        }
    }
    if (!self)
        co_return;

    // The account's dialogs, so the list shows the dialog with its newest message on top.
    try {
        QCoro::Task<QList<DialogRow>> listing = self->_dialog_service->get_dialogs(
            session_name, SENT_REFRESH_DIALOG_LIMIT, true, QStringLiteral("dialogs-review:") + session_name, {}, true);
        const QList<DialogRow> rows = co_await std::move(listing);
        if (!self)
            co_return;
        self->cache_dialogs(session_name, rows);
        if (session_name == self->_chat->session()) {
            QList<DialogListRow> shown;
            shown.reserve(rows.size());
            for (const DialogRow &row : rows)
                shown.append(DialogListRow(row));
            self->_show_dialog_rows(shown);
        }
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
        // The cached rows stay; the next sync catches up.
    }
}
