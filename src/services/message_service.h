#pragma once

#include "accounts/message_row.h"
#include "accounts/session_manager.h"
#include "services/history_persistence.h"
#include "services/service_lane.h"

#include "core/recency_bound.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>

class DBWriter;

// The workbench's way to histories, media, buttons, sending and search. Every call runs in its own
// lane of the workbench's dispatcher; the last history of the MEMORY_HISTORY_DIALOGS most recently
// used dialogs is kept in memory and of every opened dialog its last HISTORY_PERSIST_LIMIT rows in
// the database (through the page's database writer), so a dialog opens at once, also after a restart.
//
// Peers are named by the text the caller knows the dialog by (normally the dialog row's peer key,
// such as "User:123"); the same dialog under two references has two cached histories.
//
// Calls that send or change something (send_text, send_files, edit_message, pin_message_for_both,
// delete_message_for_both, click_message_button) raise OutcomeUnknownError when they run out of
// time: the request may have reached Telegram, so it must not be repeated as a new send. Reads that
// run out of time raise TimeoutError.
//
// GUI thread: every member, the caches included. The session manager, the dispatcher and the writer
// belong to the workbench page and outlive the service.
class MessageService : public QObject {
    Q_OBJECT
public:
    static constexpr double HISTORY_TIMEOUT_S = 35.0;
    static constexpr double EAGER_HISTORY_TIMEOUT_S = 18.0;
    static constexpr double MEDIA_TIMEOUT_S = 60.0;
    static constexpr double BUTTON_TIMEOUT_S = 30.0;
    static constexpr double SEND_TEXT_TIMEOUT_S = 30.0;
    static constexpr double SEND_FILES_TIMEOUT_S = 90.0;
    static constexpr double MESSAGE_ACTION_TIMEOUT_S = 30.0;
    static constexpr double SEARCH_TIMEOUT_S = 20.0;
    // Dialogs whose history stays in memory: one large account's whole list (60) and the last few
    // dialogs of the accounts around it. A dialog of pictures holds about 100 kB here (80 rows), so
    // this keeps the cache under about 8 MB over 200 accounts; a dialog dropped from memory reopens
    // from the database.
    static constexpr int MEMORY_HISTORY_DIALOGS = 80;

    // `db_writer` null: histories live in memory only.
    MessageService(SessionManager *session_manager, OperationDispatcher *dispatcher, DBWriter *db_writer,
                   QObject *parent = nullptr);

    // The account's pool client, connected when needed; null when a newer call overtook this one.
    QCoro::Task<ClientPtr> ensure_session(QString session_name);

    // The dialog's history from memory, else from the database (read and parsed off this thread; a
    // non-empty result is kept in memory), else empty.
    QCoro::Task<QList<MessageRow>> cached_history(QString session_name, QString peer_id);
    // Only what memory holds, for drawing at once.
    QList<MessageRow> memory_history(const QString &session_name, const QString &peer_id) const;
    // Keeps the rows in memory and schedules the persistence of their last HISTORY_PERSIST_LIMIT.
    void remember_history(const QString &session_name, const QString &peer_id, const QList<MessageRow> &rows);
    // Forgets one dialog's history, or every history of the account without a peer, in memory and in
    // the database (also the rows still waiting to be written).
    void invalidate_history(const QString &session_name,
                            const std::optional<QString> &peer_id = std::nullopt);

    // The dialog's latest messages, oldest first. With `refresh` false a cached history is returned as
    // it is. A refresh overtaken by a newer one of its lane, or failing on a locked database, gives
    // the cached history instead.
    QCoro::Task<QList<MessageRow>> get_history(QString session_name, QString peer_id, int limit = 50,
                                               bool eager_media = false, bool refresh = true,
                                               bool foreground = false, QString peer_title = {},
                                               bool include_read_state = false);
    QCoro::Task<QString> download_message_media(QString session_name, QString peer_id, qint64 message_id);
    QCoro::Task<tg::ButtonAnswer> click_message_button(QString session_name, QString peer_id,
                                                       qint64 message_id, int row = 0, int col = 0);

    // All sending calls of an account share one lane, so they reach Telegram in the order they were made.
    // `ledger`, when given, notes every request of the send that reached the transport: a send that
    // ran out of time before its request left was never delivered.
    QCoro::Task<TlObject> send_text(QString session_name, QString peer, QString text, int reply_to = 0,
                                    std::shared_ptr<RequestLedger> ledger = {});
    QCoro::Task<QList<TlObject>> send_files(QString session_name, QString peer, QStringList files,
                                            QString caption = {}, int reply_to = 0,
                                            std::shared_ptr<RequestLedger> ledger = {});
    QCoro::Task<TlObject> edit_message(QString session_name, QString peer, qint64 message_id, QString text);
    QCoro::Task<TlObject> pin_message_for_both(QString session_name, QString peer, qint64 message_id);
    QCoro::Task<TlObject> delete_message_for_both(QString session_name, QString peer, qint64 message_id);
    // Matching messages, oldest first; never fails for being overtaken (empty then).
    QCoro::Task<QList<MessageRow>> search_messages(QString session_name, QString peer, QString query,
                                                   int limit = 80);

    HistoryPersistence &persistence() { return *_persistence; }

    // Tests: see every lane handed to the dispatcher; run every time limit scaled.
    void set_lane_observer_for_tests(LaneObserver observer) { _lanes.set_observer(std::move(observer)); }
    void set_time_scale_for_tests(double scale) { _lanes.set_time_scale(scale); }

private:
    // What a sending call does: 0 edit, 1 pin, 2 delete.
    enum class MessageAction { Edit, Pin, Delete };
    QCoro::Task<TlObject> _message_action(QString session_name, QString peer, MessageAction action,
                                          qint64 message_id, QString text);
    static ServiceLane _send_lane(const QString &session_name, double timeout);

    QPointer<SessionManager> _session_manager;
    ServiceLaneRunner _lanes;
    HistoryPersistence *_persistence;
    QHash<HistoryKey, QList<MessageRow>> _history_cache;
    RecencyBound<HistoryKey> _history_recency{MEMORY_HISTORY_DIALOGS};

    void _keep_history(const HistoryKey &key, const QList<MessageRow> &rows);
};
