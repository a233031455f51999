#pragma once

#include "accounts/message_row.h"
#include "accounts/profile_records.h"
#include "core/async/op_context.h"
#include "ui/workbench/chat_context.h"
#include "ui/workbench/operation_runner.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class AvatarLabel;
class ChatStore;
class DialogListController;
class DialogService;
class GentlePageList;
class MessageListView;
class MessageService;
class QLabel;
class QLineEdit;
class QListWidgetItem;
class QPlainTextEdit;
class SessionManager;

// The open dialog of the workbench: opening a row, its header (title, identity line, avatar,
// presence), the staged history load with its backfill, the warming of media previews, the prefetch
// of the likeliest next dialogs and the search inside the dialog. Which dialog is open is the chat
// state's; the rows are the chat store's; every deferred step takes a ticket when it starts and is
// dropped when the ticket is no longer current. GUI thread.
class OpenDialogController : public QObject {
    Q_OBJECT
public:
    // One page of a dialog's history asked of the message service.
    struct HistoryRequest {
        QString session_name;
        QString reference;
        int limit = 0;
        bool eager_media = false;
        bool foreground = false;
        QString peer_title;
    };
    // What load_history is asked to do (empty session / peer id 0: the open dialog).
    struct HistoryLoad {
        bool warm_media = false;
        QString session_name;
        qint64 peer_id = 0;
        QString reference;
        quint64 request_id = 0;
        int limit = 0;
        bool schedule_backfill = false;
        bool foreground = true;
    };
    using HistoryFetcher = std::function<QCoro::Task<QList<MessageRow>>(HistoryRequest request)>;
    using MessageSearcher = std::function<QCoro::Task<QList<MessageRow>>(
        QString session_name, QString reference, QString query, int limit)>;
    using PeerProfileFetcher =
        std::function<QCoro::Task<PeerProfile>(QString session_name, QString reference, OpContext ctx)>;
    using PeerPresenceFetcher =
        std::function<QCoro::Task<PeerPresence>(QString session_name, QString reference, OpContext ctx)>;

    static inline const QString CACHED_HISTORY_TEXT = QStringLiteral("已载入最近缓存，稍后后台同步消息…");
    static inline const QString LOADING_HISTORY_TEXT = QStringLiteral("正在加载聊天记录…");

    struct Services {
        MessageService *message_service = nullptr;
        DialogService *dialog_service = nullptr;
        SessionManager *session_manager = nullptr;
    };
    struct Widgets {
        GentlePageList *message_list = nullptr;
        MessageListView *message_view = nullptr;
        AvatarLabel *avatar = nullptr;
        QLabel *title = nullptr;
        QLabel *identity = nullptr;
        QLabel *subtitle = nullptr;
        QLineEdit *search = nullptr;
        QPlainTextEdit *composer = nullptr;
    };

    OpenDialogController(OperationRunner *runner, ChatContext *chat, ChatStore *store,
                         DialogListController *dialogs, Services services, Widgets widgets,
                         QObject *parent = nullptr);

    // ---- Seams: where histories, searches, profiles and presence come from ----
    void set_history_fetcher(HistoryFetcher fetcher) { _history_fetcher = std::move(fetcher); }
    const HistoryFetcher &history_fetcher() const { return _history_fetcher; }
    void set_message_searcher(MessageSearcher searcher) { _message_searcher = std::move(searcher); }
    void set_peer_profile_fetcher(PeerProfileFetcher fetcher) { _peer_profile_fetcher = std::move(fetcher); }
    void set_peer_presence_fetcher(PeerPresenceFetcher fetcher) {
        _peer_presence_fetcher = std::move(fetcher);
    }

    // ---- Opening ----
    // Opens `row`'s dialog of the selected account. An automatic open (first dialog after a switch,
    // an alert) never replaces a dialog the operator opened.
    // Runs at once up to the first wait (reading the persisted history); the reading is part of the
    // returned task, so an operation that awaits it can be replaced by a newer open.
    void open_dialog(const DialogListRow &row, bool automatic = false);
    // A click on a row: the open runs as the operation "打开会话", a newer open replacing it.
    quint64 open_dialog_item(const DialogListRow &row);
    // An open nobody clicked (the first dialog after a switch, an alert's dialog): submitted like a
    // click under `action`, so a click replaces it and its failure is told on the chat line; left
    // out while an open is waiting or running (the operator's click comes first).
    static inline const QString OPEN_DIALOG_ACTION = QStringLiteral("打开会话");
    static inline const QString OPEN_ALERT_DIALOG_ACTION = QStringLiteral("打开告警会话");
    quint64 open_dialog_automatically(const DialogListRow &row, const QString &action = OPEN_DIALOG_ACTION);
    static QCoro::Task<void> _open_dialog_row(QPointer<OpenDialogController> self, DialogListRow row,
                                              bool automatic, CancelToken token);

    // ---- History ----
    // After a dialog list load of `session` (`request_id`: the dialog list's request id then):
    // while no dialog is open, the likeliest next dialogs' newest rows are fetched into the message
    // service's cache in the background.
    void schedule_history_prefetch(const QString &session, quint64 request_id,
                                   const QList<DialogListRow> &rows);
    // Loads a page of history and shows it when its dialog is still the open one.
    // `ctx`: a cancelled load (a newer open replaced it) stops at once, whatever its fetch does.
    static QCoro::Task<void> load_history(QPointer<OpenDialogController> self, HistoryLoad load,
                                          OpContext ctx = {});
    static QCoro::Task<void> _warm_media_previews(QPointer<OpenDialogController> self, QString session_name,
                                                  qint64 peer_id, QString reference, OpContext ctx = {});
    static QCoro::Task<void> _prefetch_recent_histories(QPointer<OpenDialogController> self,
                                                        QString session_name, QList<DialogListRow> rows,
                                                        quint64 request_id, OpContext ctx = {});
    // The open dialog's rows of the store.
    QList<MessageRow> _open_history_rows() const;
    const QSet<QPair<QString, qint64>> &warming_history_keys() const { return _warming_history_keys; }

    // ---- Header ----
    static QCoro::Task<void> refresh_chat_identity(QPointer<OpenDialogController> self, OpContext ctx);
    static QCoro::Task<void> refresh_presence(QPointer<OpenDialogController> self, OpContext ctx);
    // Header texts: full texts kept, elided ones shown.
    void _set_chat_title_text(const QString &text);
    void _set_chat_identity(const QString &text);
    void _elide_header_text(QLabel *label, const QString &text);
    void _refresh_chat_header_elision();
    // The selected account while no dialog is open: its name as the title, `subtitle` below.
    void show_idle_account(const QString &session, const QString &subtitle);
    void _presence_tick();

    // ---- Search ----
    // Return in the search box, the search button: searches the open dialog with the box's text.
    void request_search_current_dialog();
    static QCoro::Task<void> search_current_dialog_history(QPointer<OpenDialogController> self, QString query,
                                                           OpContext ctx = {});
    // A click on a message while a search result is shown leaves the search.
    void on_message_list_item_clicked(QListWidgetItem *item);
    void on_message_row_clicked(const MessageRow &row);
    static QCoro::Task<void> restore_chat_after_search(QPointer<OpenDialogController> self, qint64 message_id,
                                                       OpContext ctx = {});
    // Leaves a shown search result: the box is emptied and the cached history drawn again at once.
    void _leave_chat_search();

    // ---- Changes made elsewhere ----
    void _on_history_rows_changed(const QString &session_name, const QString &peer_id);
    void _on_account_caches_dropped(const QString &session_name);
    // ---- Live updates (open_dialog_live.cpp) ----
    // A live message with media reached the open dialog: its previews are warmed (one at a time).
    void warm_live_media(const QString &session_name, const QString &peer_key);
    // The peer read up to `max_id`: shown outgoing bubbles turn "√√" in place, nothing is rebuilt.
    void _update_current_read_marks(int max_id);
    // The message area was resized: the same rows are drawn again at the new width.
    void redraw_at_new_width();

Q_SIGNALS:
    // A dialog became the open one (the dialog list marks it read and selected).
    void dialog_opened(const QString &session_name, const DialogListRow &row);

private:
    // The synchronous part of an open; the request id of the persisted-history read still to do.
    std::optional<quint64> _begin_open(const DialogListRow &row, bool automatic);
    static QCoro::Task<void> _open_from_persisted_history(QPointer<OpenDialogController> self,
                                                          ChatTicket ticket, qint64 peer_id,
                                                          QString reference);
    // Shows a freshly loaded history of the open dialog (a background one waits for the operator).
    void _show_loaded_history(const QString &session, qint64 peer_id, const QString &reference,
                              const QList<MessageRow> &rows, bool background);
    void _show_cached_history(const QList<MessageRow> &rows);
    void _schedule_history_sync(ChatTicket ticket, qint64 peer_id, QString reference, bool had_cache,
                                int delay_ms);
    void _schedule_media_warm(ChatTicket ticket, qint64 peer_id, QString reference, int delay_ms);
    void _schedule_history_backfill(ChatTicket ticket, HistoryLoad load, int delay_ms);
    // The account's cached dialogs: the store's, else the dialog service's last list.
    QList<DialogListRow> _cached_dialogs(const QString &session) const;
    void _focus_composer();
    void _install_default_seams();

    // The runner's operations and windows under the names the moved code uses.
    quint64 _submit_operation(OperationRunner::Operation operation, QString action, QString dedupe_key = {},
                              QString replace_key = {},
                              double timeout = workbench_timing::OPERATION_TIMEOUT_S, bool serial = true,
                              QString status_sink = QStringLiteral("review"), bool foreground = false,
                              QString priority = {}) {
        return _runner->submit(std::move(operation), std::move(action), std::move(dedupe_key),
                               std::move(replace_key), timeout, serial, std::move(status_sink), foreground,
                               std::move(priority));
    }
    bool _is_interaction_busy() const { return _runner->is_interaction_busy(); }
    static double monotonic_seconds() { return OperationRunner::monotonic_seconds(); }
    static QString _user_error(std::exception_ptr error) {
        return OperationRunner::user_error(std::move(error));
    }

    OperationRunner *_runner;
    ChatContext *_chat;
    ChatStore *_store;
    DialogListController *_dialogs;
    Services _services;
    Widgets _widgets;
    HistoryFetcher _history_fetcher;
    MessageSearcher _message_searcher;
    PeerProfileFetcher _peer_profile_fetcher;
    PeerPresenceFetcher _peer_presence_fetcher;
    QSet<QPair<QString, qint64>> _warming_history_keys;
    QString _chat_title_full;
    QString _chat_identity_full;
};
