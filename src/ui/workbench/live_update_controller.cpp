#include "ui/workbench/live_update_controller.h"

#include "core/async/spawn.h"
#include "telegram/client/telegram_client.h"
#include "ui/workbench/chat_context.h"
#include "ui/workbench/chat_history_rows.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/dialog_list_model.h"
#include "ui/workbench/live_event_rows.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>

LiveUpdateController::LiveUpdateController(ChatStore *store, ChatContext *chat, DialogListController *dialogs,
                                           Hooks hooks, QObject *parent)
    : QObject(parent), _store(store), _chat(chat), _dialogs(dialogs), _hooks(std::move(hooks)),
      _alert_started_at(QDateTime::currentSecsSinceEpoch()), _resort_timer(new QTimer(this)) {
    _resort_timer->setSingleShot(true);
    connect(_resort_timer, &QTimer::timeout, this, &LiveUpdateController::flush_resorts);
}

LiveUpdateController::~LiveUpdateController() = default;

qint64 LiveUpdateController::_now() const {
    return _hooks.now ? _hooks.now() : QDateTime::currentSecsSinceEpoch();
}

void LiveUpdateController::_after(int delay_ms, std::function<void()> step) {
    QTimer::singleShot(delay_ms, this, std::move(step));
}

bool LiveUpdateController::_is_open(const QString &session, const QString &identity) const {
    return session == _chat->session() && !identity.isEmpty() && identity == _chat->open_identity();
}

// ---- Binding ----

bool LiveUpdateController::is_bound(const QString &session, const std::shared_ptr<tg::TelegramClient> &client) const {
    const auto found = _bound_event_sessions.find(session);
    return client && found != _bound_event_sessions.end() && found->lock() == client;
}

bool LiveUpdateController::_bind_workbench_client_events(const QString &session,
                                                         const std::shared_ptr<tg::TelegramClient> &client) {
    if (session.isEmpty() || !client || is_bound(session, client))
        return false;
    const quint64 serial = ++_next_serial;
    _bound_event_sessions.insert(session, client);
    _bound_serials.insert(session, serial);
    // The handlers stay on the client when it is discarded: they hold the controller guarded and
    // ignore whatever arrives once another client of the account has been bound.
    QPointer<LiveUpdateController> self(this);
    auto current = [self, session, serial]() -> LiveUpdateController * {
        return self && self->_bound_serials.value(session) == serial ? self.data() : nullptr;
    };
    client->add_event_callback(tg::EventKind::UserUpdate, [current](const tg::TelegramEvent &event) {
        if (LiveUpdateController *live = current())
            live->_on_user_update(event);
    });
    client->add_event_callback(tg::EventKind::NewMessage, [current, session](const tg::TelegramEvent &event) {
        if (LiveUpdateController *live = current())
            live->_on_workbench_new_message(session, event, false);
    });
    client->add_event_callback(tg::EventKind::MessageEdited, [current, session](const tg::TelegramEvent &event) {
        if (LiveUpdateController *live = current())
            live->_on_workbench_new_message(session, event, true);
    });
    client->add_event_callback(tg::EventKind::MessageRead, [current, session](const tg::TelegramEvent &event) {
        if (LiveUpdateController *live = current())
            live->_on_workbench_messages_read(session, event);
    });
    return true;
}

// ---- New and edited messages ----

void LiveUpdateController::_on_workbench_new_message(const QString &session, const tg::TelegramEvent &event,
                                                     bool edited) {
    const LiveMessage live = live_message_from_event(event, _bound_self_id(session, event));
    if (!live.valid)
        return;
    MessageRow row = live.row;
    // The console's own send is shown already; its echo changes nothing.
    if (!edited && row.out && _hooks.consume_echo && _hooks.consume_echo(session, live.peer_id, row.id))
        return;
    ++_live_messages;
    const bool allow_alert = live.is_private && live.message_time >= _alert_started_at;
    const QString avatar =
        _hooks.avatar_path && !event.chat.is_null() ? _hooks.avatar_path(session, live.peer_id) : QString();
    if (!row.out && live.is_private)
        row.avatar_path = avatar;
    _merge_history_row(session, live.peer_id, live.peer_key, row);

    DialogPreviewUpdate update;
    update.session = session;
    update.peer_id = live.peer_id;
    update.title = live.title;
    update.preview = live.preview;
    update.date = row.date.toDateTime();
    update.incoming = !row.out;
    update.edited = edited;
    update.allow_account_alert = allow_alert;
    update.avatar_path = avatar;
    update.is_private = live.is_private;
    update.is_bot = live.is_bot;
    update.username = live.username;
    update.public_link = live.public_link;
    update.peer_key = live.peer_key;
    _update_dialog_preview(update);

    const QString identity = _normalize_peer_identity(live.peer_key, live.peer_id);
    if (_is_open(session, identity)) {
        const QString kind = row.media_kind;
        const bool warm = kind == QLatin1String("gif") || kind == QLatin1String("image") ||
                          kind == QLatin1String("video") || kind == QLatin1String("sticker") ||
                          row.custom_emoji_count > 0;
        const QString key = live.peer_key;
        if (warm && _hooks.warm_media)
            _after(WARM_DELAY_MS, [this, session, key] { _hooks.warm_media(session, key); });
        if (!row.out && _hooks.mark_read)
            _after(MARK_READ_DELAY_MS, [this, session, key] { _hooks.mark_read(session, key); });
    }
    Q_EMIT live_message_taken(session, live.peer_id, edited);
}

qint64 LiveUpdateController::_bound_self_id(const QString &session, const tg::TelegramEvent &event) const {
    const std::shared_ptr<tg::TelegramClient> client = _bound_event_sessions.value(session).lock();
    if (client)
        return client->self_id();
    return event.out ? event.sender_id : 0;
}

void LiveUpdateController::_merge_history_row(const QString &session, qint64 peer_id, const QString &peer_key,
                                              const MessageRow &row) {
    if (_chat->designates_open_dialog(session, peer_key, peer_id) && _hooks.merge_open_row) {
        _hooks.merge_open_row(session, peer_id, peer_key, row);
        return;
    }
    // Only histories already kept take the row: a dialog never loaded is read whole when it opens.
    if (!_store->merge_live_row(session, peer_id, row))
        return;
    if (_hooks.remember_history)
        _hooks.remember_history(session, peer_key, _store->history(session, peer_id));
}

// ---- Read receipts ----

void LiveUpdateController::_on_workbench_messages_read(const QString &session, const tg::TelegramEvent &event) {
    const LiveReadReceipt receipt = live_read_receipt_from_event(event);
    if (!receipt.valid)
        return;
    const bool changed = _store->confirm_read_up_to(session, receipt.peer_id, receipt.max_id);
    if (!changed)
        return;
    if (_hooks.remember_history)
        _hooks.remember_history(session, receipt.peer_key, _store->history(session, receipt.peer_id));
    if (session == _chat->session() && _chat->has_open_dialog() &&
        std::abs(_chat->peer_id()) == receipt.peer_id && _hooks.show_read_marks)
        _hooks.show_read_marks(receipt.max_id);
}

// ---- Typing ----

void LiveUpdateController::_on_user_update(const tg::TelegramEvent &event) {
    if (!_chat->has_open_dialog() || event.user_id == 0 || event.user_id != _chat->peer_id())
        return;
    if (event.typing && _hooks.show_subtitle)
        _hooks.show_subtitle(TYPING_TEXT);
}

// ---- Dialog previews ----

void LiveUpdateController::_update_dialog_preview(const DialogPreviewUpdate &update) {
    const QString &session = update.session;
    if (session.isEmpty() || update.peer_id == 0)
        return;
    QList<DialogPreviewUpdate> &waiting = _waiting_for_prefs[session];
    if (waiting.isEmpty() && (_store->has_prefs(session) || !_dialogs->has_prefs_loader())) {
        _waiting_for_prefs.remove(session);
        _apply_dialog_preview(update);
        return;
    }
    waiting.append(update);
    if (waiting.size() == 1)
        spawn(_apply_after_prefs(QPointer<LiveUpdateController>(this), session), this,
              QStringLiteral("live preview after preferences"));
}

QCoro::Task<void> LiveUpdateController::_apply_after_prefs(QPointer<LiveUpdateController> self, QString session) {
    if (!self)
        co_return;
    try {
        co_await self->_dialogs->ensure_dialog_prefs(session);
    } catch (...) {
        // Without preferences the rows are shown unmarked, as a listing would.
    }
    if (!self)
        co_return;
    const QList<DialogPreviewUpdate> waiting = self->_waiting_for_prefs.take(session);
    for (const DialogPreviewUpdate &update : waiting)
        self->_apply_dialog_preview(update);
}

void LiveUpdateController::_apply_dialog_preview(const DialogPreviewUpdate &update) {
    const QString &session = update.session;
    // A hidden (deleted) dialog never comes back through a message.
    const DialogPref pref = _dialogs->_dialog_pref(session, update.peer_id);
    if (pref.hidden)
        return;
    const QString identity =
        _normalize_peer_identity(update.peer_key.isEmpty() ? QVariant() : QVariant(update.peer_key), update.peer_id);
    const bool selected = session == _chat->session();
    QList<DialogListRow> rows = _store->dialogs(session);
    if (rows.isEmpty() && selected)
        rows = _dialogs->dialog_rows();
    if (!_store->has_dialogs(session) && !selected) {
        // An account whose dialogs were never listed keeps no rows to change: its next listing
        // shows the message; the alert is raised now.
        if (update.allow_account_alert && update.incoming && !update.edited && !pref.muted && _hooks.remember_alert)
            _hooks.remember_alert(update);
        return;
    }

    int index = -1;
    for (int i = 0; i < rows.size(); ++i) {
        if (_row_peer_identity(rows.at(i)) == identity) {
            index = i;
            break;
        }
    }
    DialogListRow row;
    if (index >= 0) {
        row = rows.at(index);
        if (!update.peer_key.isEmpty())
            row.peer_key = update.peer_key;
    } else {
        row.peer_key = update.peer_key.isEmpty() ? QStringLiteral("Peer:%1").arg(update.peer_id) : update.peer_key;
        row.peer_id = update.peer_id;
        row.title = update.title.isEmpty() ? QString::number(update.peer_id) : update.title;
        row.date = update.date;
        row.is_private = update.is_private;
        row.is_bot = update.is_bot;
        row.avatar_path = update.avatar_path;
        row.username = update.username;
        row.public_link = update.public_link;
    }
    if (!update.title.isEmpty())
        row.title = update.title;
    else if (row.title.isEmpty())
        row.title = QString::number(update.peer_id);
    row.preview = update.preview;
    if (update.date.isValid())
        row.date = update.date;
    row.is_private = update.is_private || row.is_private;
    row.is_bot = update.is_bot || row.is_bot;
    QString username = update.username.trimmed();
    while (username.startsWith(QLatin1Char('@')))
        username.remove(0, 1);
    if (!username.isEmpty())
        row.username = username;
    if (!update.public_link.trimmed().isEmpty())
        row.public_link = update.public_link.trimmed();
    row.display_identity = format_chat_identity(row, row.is_private, row.username, row.public_link);
    if (!update.avatar_path.isEmpty())
        row.avatar_path = update.avatar_path;
    row = _dialogs->_decorate_dialog_row(session, row);

    const bool open = _is_open(session, identity);
    if (open) {
        row.unread = 0;
        if (_hooks.show_identity)
            _hooks.show_identity(row.display_identity);
    } else if (row.muted) {
        row.unread = 0;
    } else if (update.incoming && !update.edited) {
        row.unread += 1;
    }

    // The row goes to the front now; the account's rows are sorted once per window.
    rows.removeIf([&identity](const DialogListRow &kept) { return _row_peer_identity(kept) == identity; });
    rows.prepend(row);
    _store->set_dialogs(session, rows);

    if (selected && open && !update.incoming && !update.edited) {
        // The operator's own message: its row changes in place, the move follows a moment later.
        _dialogs->model()->update_row(row);
        _schedule_resort(session, OWN_REORDER_DELAY_MS);
    } else {
        _schedule_resort(session, RESORT_DELAY_MS);
    }

    if (update.allow_account_alert && update.incoming && !update.edited && !open && !row.muted &&
        _hooks.remember_alert)
        _hooks.remember_alert(update);
}

void LiveUpdateController::_schedule_resort(const QString &session, int delay_ms) {
    _dirty.insert(session);
    if (!_resort_timer->isActive() || _resort_timer->remainingTime() > delay_ms)
        _resort_timer->start(delay_ms);
}

void LiveUpdateController::flush_resorts() {
    _resort_timer->stop();
    const QSet<QString> dirty = std::exchange(_dirty, {});
    for (const QString &session : dirty)
        _resort(session);
}

void LiveUpdateController::_resort(const QString &session) {
    const QList<DialogListRow> rows = sort_dialog_rows(_dialogs->_decorate_dialog_rows(session, _store->dialogs(session)));
    _store->set_dialogs(session, rows);
    if (session == _chat->session())
        _dialogs->show_dialog_rows(rows);
    _dialogs->_sync_session_unread_state_from_cache(session);
}
