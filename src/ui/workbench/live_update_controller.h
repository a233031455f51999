#pragma once

#include "accounts/message_row.h"
#include "telegram/client/telegram_event.h"
#include "ui/workbench/dialog_list_rows.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

namespace tg {
class TelegramClient;
}
class ChatContext;
class ChatStore;
class DialogListController;
class QTimer;

// One new message as the dialog list takes it (from a live event, the composer or the review sender).
struct DialogPreviewUpdate {
    QString session;
    qint64 peer_id = 0;
    QString title;
    QString preview;
    QDateTime date;
    bool incoming = true;
    bool edited = false;
    bool allow_account_alert = false;
    QString avatar_path;
    bool is_private = false;
    bool is_bot = false;
    QString username;
    QString public_link;
    QString peer_key;
};

// The workbench's live updates: binds the handlers to each account's connected client and turns
// the new, edited and read messages and typing notices Telegram pushes into changes of the chat
// store, the open dialog, the dialog rows and the account alerts. Every account's events count,
// not only the selected one's. An event does little at once (one history entry, one dialog row):
// the re-sorting of an account's rows and its unread count are coalesced into one run per
// DEFAULT_FILTER_DELAY_MS. GUI thread (the clients deliver their events on it).
class LiveUpdateController : public QObject {
    Q_OBJECT
public:
    static constexpr int WARM_DELAY_MS = 180;
    static constexpr int MARK_READ_DELAY_MS = 220;
    static constexpr int OWN_REORDER_DELAY_MS = 550;
    static constexpr int RESORT_DELAY_MS = 90;
    static inline const QString TYPING_TEXT = QStringLiteral("正在输入...");

    // What the page does for the controller; every member may be empty.
    struct Hooks {
        // A live incoming message outside the open dialog, not muted: the account's alert rule decides.
        std::function<void(const DialogPreviewUpdate &update)> remember_alert;
        // The composer's echo memory: true when the console sent this message and shows it already.
        std::function<bool(const QString &session, qint64 peer_id, qint64 message_id)> consume_echo;
        // The open dialog got a row: the message view merges it (store, message service, list).
        std::function<void(const QString &session, qint64 peer_id, const QString &peer_key, const MessageRow &row)>
            merge_open_row;
        // A history of the store changed outside the open dialog: the message service keeps it.
        std::function<void(const QString &session, const QString &peer_key, const QList<MessageRow> &rows)>
            remember_history;
        // After the delays: the open dialog's media warmed, the open dialog acknowledged as read.
        std::function<void(const QString &session, const QString &peer_key)> warm_media;
        std::function<void(const QString &session, const QString &peer_key)> mark_read;
        // The open dialog's shown outgoing messages up to `max_id` are read.
        std::function<void(int max_id)> show_read_marks;
        // The chat header: the subtitle (typing) and the identity line.
        std::function<void(const QString &text)> show_subtitle;
        std::function<void(const QString &text)> show_identity;
        // The account's avatar cache file for a peer (whether or not it exists yet).
        std::function<QString(const QString &session, qint64 peer_id)> avatar_path;
        // Seconds since the epoch (tests).
        std::function<qint64()> now;
    };

    LiveUpdateController(ChatStore *store, ChatContext *chat, DialogListController *dialogs, Hooks hooks,
                         QObject *parent = nullptr);
    ~LiveUpdateController() override;

    // Only private messages dated at or after this time raise an alert (the page's creation).
    void set_alert_started_at(qint64 seconds) { _alert_started_at = seconds; }
    qint64 alert_started_at() const { return _alert_started_at; }

    // Binds the handlers once per client object. A client object is known by a weak reference, so a
    // new client built where a freed one lived is bound again. Returns true when it bound now.
    bool _bind_workbench_client_events(const QString &session, const std::shared_ptr<tg::TelegramClient> &client);
    // True when the account's handlers are bound to this very client.
    bool is_bound(const QString &session, const std::shared_ptr<tg::TelegramClient> &client) const;

    // The handlers (public for tests and the benchmark).
    void _on_workbench_new_message(const QString &session, const tg::TelegramEvent &event, bool edited = false);
    void _on_workbench_messages_read(const QString &session, const tg::TelegramEvent &event);
    void _on_user_update(const tg::TelegramEvent &event);

    // The one way a new message reaches the dialog list: moves its dialog to the top with the new
    // preview, counts it unread and remembers the alert as the rules say. Until the account's
    // dialog preferences have been read (a muted or deleted dialog must be known as such) its
    // updates wait, in order, for that read.
    void _update_dialog_preview(const DialogPreviewUpdate &update);

    // Live messages taken so far (new and edited), for the benchmark and the logs.
    int live_messages_seen() const { return _live_messages; }
    // Accounts whose rows wait for the coalesced re-sort.
    int pending_resorts() const { return int(_dirty.size()); }
    // Runs the waiting re-sorts now.
    void flush_resorts();

Q_SIGNALS:
    // A live message reached the chat store and the dialog rows.
    void live_message_taken(const QString &session, qint64 peer_id, bool edited);

private:
    void _apply_dialog_preview(const DialogPreviewUpdate &update);
    static QCoro::Task<void> _apply_after_prefs(QPointer<LiveUpdateController> self, QString session);
    void _schedule_resort(const QString &session, int delay_ms);
    void _resort(const QString &session);
    void _merge_history_row(const QString &session, qint64 peer_id, const QString &peer_key, const MessageRow &row);
    bool _is_open(const QString &session, const QString &identity) const;
    qint64 _bound_self_id(const QString &session, const tg::TelegramEvent &event) const;
    void _after(int delay_ms, std::function<void()> step);
    qint64 _now() const;

    ChatStore *_store;
    ChatContext *_chat;
    DialogListController *_dialogs;
    Hooks _hooks;
    qint64 _alert_started_at = 0;
    // Session -> the client its handlers are bound to, and the serial of that binding: handlers of
    // an older binding (a discarded client) are left on their client but ignore what it delivers.
    QHash<QString, std::weak_ptr<tg::TelegramClient>> _bound_event_sessions;
    QHash<QString, quint64> _bound_serials;
    quint64 _next_serial = 0;
    QSet<QString> _dirty;
    QHash<QString, QList<DialogPreviewUpdate>> _waiting_for_prefs;
    QTimer *_resort_timer;
    int _live_messages = 0;
};
