#pragma once

#include "core/recency_bound.h"

#include "accounts/message_row.h"
#include "ui/workbench/workbench_timing.h"

#include <QAbstractItemView>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class MessageBubble;
class QListWidget;
class QListWidgetItem;
class QTimer;

// What the message view needs from the page that shows it. Every hook may be left empty; the view
// then does without (no open dialog, nothing handed on, its own interaction window).
struct MessageViewHooks {
    // The selected account's session name.
    std::function<QString()> current_session;
    // The open dialog's identity (empty when none is open) and current reference.
    std::function<QString()> open_dialog_identity;
    std::function<QString()> open_dialog_reference;
    std::function<QString()> open_dialog_title;
    // True when (session, reference, peer id) names the open dialog.
    std::function<bool(const QString &session, const QString &reference, qint64 peer_id)> designates_open_dialog;
    // Hands a changed history entry to the message service.
    std::function<void(const QString &session, const QString &reference, const QList<MessageRow> &rows)>
        remember_history;
    // The page's interaction protection window.
    std::function<void(int ms)> protect_interaction;
    std::function<bool()> interaction_busy;
    // The page's monotonic clock in seconds (the performance log's start times are read from it).
    std::function<double()> monotonic_seconds;
    // The page's performance log: action, start (monotonic seconds), extra fields.
    std::function<void(const QString &action, double started_at,
                       const std::vector<std::pair<QString, QVariant>> &extra)>
        perf_log;
    // The bubbles' callbacks.
    std::function<void(const MessageRow &row, bool preview)> open_media;
    std::function<void(const MessageRow &row, const ButtonCell &cell)> message_button;
    std::function<void(const QString &url)> open_link;
    std::function<void(const MessageRow &row)> row_clicked;
    // The gentle page step of the list, recomputed after a render.
    std::function<void()> apply_page_step;
};

// The messages of the open dialog in a list widget, one bubble per item: the page's history cache,
// full renders in small timed batches, incremental renders that touch only what changed, and the
// single-row operations of live updates and sending. The list never holds more than
// HISTORY_FETCH_LIMIT message items. GUI thread.
class MessageListView : public QObject {
    Q_OBJECT
public:
    using Rows = QList<MessageRow>;
    using CacheKey = std::pair<QString, qint64>;

    static constexpr int _history_fetch_limit = workbench_timing::HISTORY_FETCH_LIMIT;
    // Changed rows an incremental render rebuilds at most.
    static constexpr int INCREMENTAL_REBUILD_LIMIT = 10;
    static constexpr int MAX_SLIDE = 6;
    // The list counts as at the bottom within this distance.
    static constexpr int BOTTOM_TOLERANCE_PX = 48;

    static inline const QString EMPTY_HISTORY_TEXT = QStringLiteral("暂无聊天记录");
    static inline const QString NO_DIALOG_TEXT = QStringLiteral("暂无会话");
    static inline const QString CHOOSE_DIALOG_TEXT = QStringLiteral("请选择一个会话");
    static inline const QString LOADING_TEXT = QStringLiteral("正在加载聊天记录…");

    // Sets `list` up for bubbles and starts it with the "暂无会话" placeholder.
    MessageListView(QListWidget *list, MessageViewHooks hooks, QObject *parent = nullptr);

    QListWidget *list() const { return _list; }
    MessageViewHooks &hooks() { return _hooks; }

    // ---- Renders ----
    void render_messages(Rows rows, bool force = false);
    void _schedule_render_messages(QString session_name, QString peer_reference, qint64 peer_id, Rows rows,
                                   int delay_ms = 100);
    bool _try_apply_incremental_history_render(QString session_name, qint64 peer_id, QString peer_reference,
                                               Rows rows);
    void clear_messages(const QString &text);
    // The next render shows another dialog: it starts at its newest message, wherever the operator
    // had scrolled the dialog shown before.
    void start_new_dialog();

    // ---- Items ----
    QWidget *_create_message_widget(const MessageRow &row);
    void _set_message_item_widget(QListWidgetItem *item, const MessageRow &row);
    QListWidgetItem *_add_message_item(const MessageRow &row);
    qint64 _message_item_id(const QListWidgetItem *item) const;
    int _find_message_item_index(qint64 message_id, int skip_index = -1) const;
    bool _replace_current_message_row(const MessageRow &row, qint64 old_id = 0);
    bool _remove_current_message_row(qint64 message_id);
    bool _append_current_message_row(const MessageRow &row, bool stick_to_bottom = true);

    // ---- Inspection and scrolling ----
    Rows _current_message_rows() const;
    bool _message_list_has_rows() const;
    bool _message_list_at_bottom() const;
    qint64 _first_visible_message_id() const;
    bool _scroll_to_message_id(qint64 message_id,
                               QAbstractItemView::ScrollHint position = QAbstractItemView::PositionAtTop);
    // The bubble of the item at `index`; null for a placeholder or a bad index.
    MessageBubble *bubble_at(int index) const;
    // Lets animations play in the bubbles on screen and stops the others.
    void update_visible_animations();

    // ---- Change detection ----
    static QByteArray _row_visual_signature(const MessageRow &row);
    QByteArray _message_rows_signature(const Rows &rows) const;

    // ---- The history cache ----
    void _merge_message_row(QString session_name, qint64 peer_id, MessageRow row, QString peer_reference);
    void _remove_message_from_cache_and_view(QString session_name, qint64 peer_id, qint64 message_id,
                                             QString peer_reference);
    void _sync_message_service_history_cache(QString session_name, qint64 peer_id, Rows rows,
                                             QString peer_reference);

    // Drops the least recently stored dialogs beyond VIEW_HISTORY_DIALOGS, never the open one.
    void _bound_history_cache(const CacheKey &stored);

    // ---- State ----
    // The rows drawn per dialog, for the dialogs most recently stored; the message service keeps
    // twice as many and the database every opened one, so a dialog dropped here still opens at once.
    static constexpr int VIEW_HISTORY_DIALOGS = 40;
    std::map<CacheKey, Rows> _history_cache;
    RecencyBound<CacheKey> _history_recency{VIEW_HISTORY_DIALOGS};
    QByteArray _message_render_signature;
    quint64 _message_render_token = 0;
    bool _message_render_in_progress = false;
    bool _message_rerender_scheduled = false;
    struct PendingRender {
        QString session_name;
        QString peer_reference;
        qint64 peer_id = 0;
        Rows rows;
    };
    std::optional<PendingRender> _pending_message_render;
    int _message_render_batch_size = workbench_timing::MESSAGE_RENDER_BATCH_SIZE;
    double _message_render_batch_budget_ms = workbench_timing::MESSAGE_RENDER_BATCH_BUDGET_MS;
    int _message_render_yield_ms = workbench_timing::MESSAGE_RENDER_YIELD_MS;
    // Full renders started and finished, for the page's counters and tests.
    int full_render_count = 0;
    // While a search result is shown the list holds it instead of the history: merges, removals and
    // deferred renders then change the caches only, and the history is drawn again when the search
    // is left. A search that found nothing is shown too.
    bool _chat_search_active = false;
    Rows _chat_search_results;
    bool search_shown() const { return _chat_search_active; }
    // Shows `rows` as the search result (rendered in full).
    void show_search_results(Rows rows);
    // Leaves the search result; the caller draws the history again.
    void leave_search();

Q_SIGNALS:
    // A batched full render added its last row.
    void render_finished();

private:
    double _now() const;
    bool _designates_open_dialog(const QString &session, const QString &reference, qint64 peer_id) const;
    void _protect_interaction(int ms);
    bool _interaction_busy() const;
    void _perf(const QString &action, double started_at, const std::vector<std::pair<QString, QVariant>> &extra);
    void _render_batch(quint64 token, int start);
    void _run_pending_render(int delay_ms);
    void _take_item(int index);
    static Rows _last_rows(const Rows &rows);

    QPointer<QListWidget> _list;
    MessageViewHooks _hooks;
    double _own_interaction_until = 0.0;
    // The rows of the running full render and where it leaves the list.
    Rows _render_rows;
    bool _render_stick = false;
    bool _stick_next_render = false;
    qint64 _render_anchor = 0;
    double _render_started_at = 0.0;
};
