/*
 * Shows the open dialog's messages as bubble widgets in a QListWidget and keeps them in step with
 * the history store. A full render clears the list and refills it in small batches from zero-delay
 * timers, with a token that stops the batches of an abandoned render. Incremental renders and
 * single-row changes touch only the affected items, and report false when they cannot apply, so
 * that a full render can take over. Each message item carries its row as item data, and a
 * placeholder item carries none. A signature of the rows last drawn lets a repeated render return
 * early, so paths that change the list directly record it anew.
 */
#include "ui/workbench/message_list_view.h"

#include "ui/widgets/avatar_label.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/message_bubble.h"
#include "ui/workbench/message_day_separators.h"

#include <QDataStream>
#include <QHBoxLayout>
#include <QListWidget>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {

// Seconds on a clock that never goes back. The start point is arbitrary, so only differences
// between two readings mean anything.
double monotonic_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Suspends the list's repaints for a scope.
class UpdatesSuspended {
public:
    // Remembers the state it found rather than assuming updates were on, so an inner scope that
    // ends does not switch repaints on while an outer one still holds them off.
    explicit UpdatesSuspended(QWidget *widget) : _widget(widget), _was_enabled(widget->updatesEnabled()) {
        _widget->setUpdatesEnabled(false);
    }
    ~UpdatesSuspended() { _widget->setUpdatesEnabled(_was_enabled); }
    UpdatesSuspended(const UpdatesSuspended &) = delete;
    UpdatesSuspended &operator=(const UpdatesSuspended &) = delete;

private:
    QWidget *_widget;
    bool _was_enabled;
};

// A null item or a placeholder gives a default row, so callers that must tell these apart ask
// has_row or look at the id.
MessageRow row_of(const QListWidgetItem *item) {
    return item ? item->data(Qt::UserRole).value<MessageRow>() : MessageRow();
}

// This is what tells a message from a placeholder: placeholders are made with text only and hold
// nothing under Qt::UserRole.
bool has_row(const QListWidgetItem *item) { return item && item->data(Qt::UserRole).canConvert<MessageRow>(); }

}  // namespace

MessageListView::MessageListView(QListWidget *list, ChatStore *store, MessageViewHooks hooks, QObject *parent)
    : QObject(parent), _list(list), _store(store), _hooks(std::move(hooks)) {
    // Bubbles differ in height, so the list must ask each item for its own size hint.
    _list->setUniformItemSizes(false);
    _list->setWordWrap(true);
    _list->setSpacing(8);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A scroll bar that came and went would change the viewport's width under the bubbles already
    // measured, and with it the render signature: every repeat would render again.
    _list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Day separators are painted in the band their day's first bubble leaves free.
    _list->setItemDelegate(new MessageDayDelegate(_list));
    // Scrolling changes which bubbles are on screen, so their animations are started and stopped
    // again at each move.
    connect(_list->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &MessageListView::update_visible_animations);
    clear_messages(NO_DIALOG_TEXT);
}

// ---- Hooks -------------------------------------------------------------------------------------

double MessageListView::_now() const {
    // Deadlines and batch budgets compare readings of this one clock. Mixing it with another clock
    // would make the differences meaningless.
    return _hooks.monotonic_seconds ? _hooks.monotonic_seconds() : monotonic_now();
}

// Without the hook no dialog counts as open: merges and removals then reach the store and the
// message service but not the list, and deferred renders are dropped.
bool MessageListView::_designates_open_dialog(const QString &session, const QString &reference,
                                              qint64 peer_id) const {
    return _hooks.designates_open_dialog && _hooks.designates_open_dialog(session, reference, peer_id);
}

// The view's own window only ever grows: 500 ms asked at 10.0 s lasts until 10.5 s, and 200 ms
// asked at 10.1 s (until 10.3 s) does not shorten it.
void MessageListView::_protect_interaction(int ms) {
    if (_hooks.protect_interaction)
        _hooks.protect_interaction(ms);
    else
        _own_interaction_until = std::max(_own_interaction_until, _now() + ms / 1000.0);
}

// Goes with _protect_interaction, so both hooks should be set or neither. With only the protecting
// hook set, the view's own deadline would stay at 0 and the list would never count as busy.
bool MessageListView::_interaction_busy() const {
    if (_hooks.interaction_busy)
        return _hooks.interaction_busy();
    return _now() < _own_interaction_until;
}

void MessageListView::_perf(const QString &phase, const QString &action, double started_at,
                            const std::vector<std::pair<QString, QVariant>> &extra) {
    if (_hooks.perf_log)
        _hooks.perf_log(phase, action, started_at, extra);
}

// ---- Items -------------------------------------------------------------------------------------

QWidget *MessageListView::_create_message_widget(const MessageRow &row) {
    auto *wrap = new QWidget(_list->viewport());
    wrap->setObjectName(QStringLiteral("messageWrap"));
    auto *layout = new QHBoxLayout(wrap);
    layout->setContentsMargins(message_days::WRAP_MARGIN_H, message_days::WRAP_MARGIN_V, message_days::WRAP_MARGIN_H,
                               message_days::WRAP_MARGIN_V);
    layout->setSpacing(8);
    auto *bubble = new MessageBubble(row, _hooks.open_media, _hooks.message_button, _hooks.open_link, wrap);
    const int viewport_width = _list->viewport()->width();
    // Leaves room beside the bubble, more for incoming rows, which also have an avatar. A viewport
    // of 800 gives 630 for an outgoing row and 590 for an incoming one; 300 gives the floor of
    // 260, and 1200 the cap of 720.
    const int max_width = std::max(260, std::min(720, viewport_width - (row.out ? 170 : 210)));
    bubble->setMaximumWidth(max_width);
    // Capped by max_width, so a long text cannot ask for a minimum above the maximum and wraps
    // instead.
    bubble->setMinimumWidth(std::min(max_width, bubble->natural_width()));
    // Connected only when the hook is set as the bubble is made. It is tested again on the click
    // because hooks() lets the page change it later.
    if (_hooks.row_clicked)
        connect(bubble, &MessageBubble::clicked, this, [this](const MessageRow &clicked) {
            if (_hooks.row_clicked)
                _hooks.row_clicked(clicked);
        });
    if (row.out) {
        layout->addStretch(1);
        layout->addWidget(bubble, 0, Qt::AlignRight);
    } else {
        // The sender's name falls back to the dialog's title and then to "?", so the avatar always
        // has a text to take initials from.
        QString name = row.sender_name;
        if (name.isEmpty() && _hooks.open_dialog_title)
            name = _hooks.open_dialog_title();
        if (name.isEmpty())
            name = QStringLiteral("?");
        auto *avatar = new AvatarLabel(build_initials(name), 34, name, wrap);
        if (!row.avatar_path.isEmpty())
            avatar->refresh(build_initials(name), name, row.avatar_path);
        layout->addWidget(avatar, 0, Qt::AlignBottom);
        layout->addWidget(bubble, 0, Qt::AlignLeft);
        layout->addStretch(1);
    }
    return wrap;
}

void MessageListView::_set_message_item_widget(QListWidgetItem *item, const MessageRow &row) {
    if (QWidget *old = _list->itemWidget(item)) {
        // The old wrap may be the sender of the signal being handled: it goes once control returns.
        _list->removeItemWidget(item);
        old->hide();
        old->deleteLater();
    }
    // The new wrap has no separator band yet: the item's separator is laid on it again below.
    const QString day_label = item->data(message_days::DAY_LABEL_ROLE).toString();
    item->setData(message_days::DAY_LABEL_ROLE, QVariant());
    QWidget *wrap = _create_message_widget(row);
    // The row travels with its item: id lookups, row lists and change detection all read it back
    // from here, so it has to be replaced together with the widget.
    item->setData(Qt::UserRole, QVariant::fromValue(row));
    item->setData(message_days::DAY_KEY_ROLE, message_days::day_of(row.date));
    // Word-wrapped texts need their height at the width they will have.
    const int width = std::max(wrap->sizeHint().width(), _list->viewport()->width() - 24);
    // The width is the viewport's less 24, or the wrap's own hint if that is larger: 776 for a
    // viewport of 800. The height is then asked for at that width, since the plain size hint does
    // not know where the text will wrap.
    const int height = wrap->hasHeightForWidth() ? wrap->heightForWidth(width) : wrap->sizeHint().height();
    item->setSizeHint(QSize(width, std::max(height, wrap->minimumSizeHint().height()) + 2));
    _list->setItemWidget(item, wrap);
    // Comes last because it adjusts both the wrap and the item's height, which must already be in
    // place.
    message_days::apply_label(_list, item, day_label);
}

// The item joins the end of the list before its widget is made, as setItemWidget needs an item
// that is in the list. Separators are not worked out here: callers run message_days::refresh once
// their additions are done.
QListWidgetItem *MessageListView::_add_message_item(const MessageRow &row) {
    auto *item = new QListWidgetItem(_list);
    _set_message_item_widget(item, row);
    return item;
}

// 0 stands for "no message" and is returned for a null item and for a placeholder.
qint64 MessageListView::_message_item_id(const QListWidgetItem *item) const {
    if (!has_row(item))
        return 0;
    return row_of(item).id;
}

// Finds the first item with the id, or -1. An id of 0 is refused at once, since every placeholder
// would match it. skip_index leaves one item out, which is how a second item with the same id is
// found.
int MessageListView::_find_message_item_index(qint64 message_id, int skip_index) const {
    if (message_id == 0)
        return -1;
    for (int i = 0; i < _list->count(); ++i)
        if (i != skip_index && _message_item_id(_list->item(i)) == message_id)
            return i;
    return -1;
}

// Removes the item and its bubble; a bad index does nothing. Later items move up by one, so
// indexes held by the caller must be adjusted, and the separators need a refresh because the next
// row may now be the first of its day.
void MessageListView::_take_item(int index) {
    QListWidgetItem *item = _list->item(index);
    if (!item)
        return;
    if (QWidget *wrap = _list->itemWidget(item)) {
        _list->removeItemWidget(item);
        wrap->hide();
        wrap->deleteLater();
    }
    // takeItem gives up the list's ownership, so the item has to be deleted here.
    delete _list->takeItem(index);
}

// Puts `row` in the place of the item known by old_id, or by the row's own id when old_id is 0 or
// not found. Returns false, with the list unchanged, when neither is shown.
bool MessageListView::_replace_current_message_row(const MessageRow &row, qint64 old_id) {
    int target = old_id != 0 ? _find_message_item_index(old_id) : -1;
    if (target < 0)
        target = _find_message_item_index(row.id);
    if (target < 0)
        return false;
    // The new id may already be shown by another item, which would leave the message there twice.
    // With ids 5, 12, 7 and a row 12 replacing 7, the target is index 2 and the duplicate index 1;
    // once that is taken, the target has moved to 1.
    const int duplicate = _find_message_item_index(row.id, target);
    if (duplicate >= 0) {
        _take_item(duplicate);
        if (duplicate < target)
            --target;
    }
    _set_message_item_widget(_list->item(target), row);
    message_days::refresh(_list);
    return true;
}

bool MessageListView::_remove_current_message_row(qint64 message_id) {
    const int index = _find_message_item_index(message_id);
    if (index < 0)
        return false;
    _take_item(index);
    message_days::refresh(_list);
    return true;
}

bool MessageListView::_append_current_message_row(const MessageRow &row, bool stick_to_bottom) {
    // Batches add rows in order at the end, so a row appended between two of them would land in
    // the middle of the history. The caller gets false and can schedule a render instead.
    if (_message_render_in_progress)
        return false;
    // A lone item without a row is a placeholder: it gives way to the first message, and there is
    // no reading position to keep.
    if (_list->count() == 1 && !has_row(_list->item(0))) {
        _list->clear();
        stick_to_bottom = true;
    }
    {
        UpdatesSuspended suspended(_list);
        // Makes room before adding, so the list does not pass the limit even for a moment. The
        // oldest rows are at the top and go first.
        while (_list->count() >= _history_fetch_limit)
            _take_item(0);
        _add_message_item(row);
        message_days::refresh(_list);
    }
    if (stick_to_bottom)
        _list->scrollToBottom();
    update_visible_animations();
    return true;
}

// ---- Inspection and scrolling ------------------------------------------------------------------

MessageListView::Rows MessageListView::_current_message_rows() const {
    Rows rows;
    for (int i = 0; i < _list->count(); ++i)
        if (has_row(_list->item(i)))
            rows.append(row_of(_list->item(i)));
    return rows;
}

bool MessageListView::_message_list_has_rows() const {
    for (int i = 0; i < _list->count(); ++i)
        if (has_row(_list->item(i)))
            return true;
    return false;
}

// When everything fits, maximum and value are both 0 and the list counts as at the bottom. With a
// maximum of 1000, a value of 952 still counts and 951 does not.
bool MessageListView::_message_list_at_bottom() const {
    const QScrollBar *bar = _list->verticalScrollBar();
    return bar->maximum() - bar->value() <= BOTTOM_TOLERANCE_PX;
}

// Probes a point just inside the top left corner. If it falls in the spacing between items the
// result is 0, which render_messages takes as no anchor.
qint64 MessageListView::_first_visible_message_id() const {
    return _message_item_id(_list->itemAt(8, 8));
}

bool MessageListView::_scroll_to_message_id(qint64 message_id, QAbstractItemView::ScrollHint position) {
    const int index = _find_message_item_index(message_id);
    if (index < 0)
        return false;
    _list->scrollToItem(_list->item(index), position);
    return true;
}

MessageBubble *MessageListView::bubble_at(int index) const {
    QListWidgetItem *item = _list->item(index);
    QWidget *wrap = item ? _list->itemWidget(item) : nullptr;
    return wrap ? wrap->findChild<MessageBubble *>() : nullptr;
}

// Both rectangles are in viewport coordinates, so a bubble that is only partly visible still
// plays. Items without a bubble are passed over.
void MessageListView::update_visible_animations() {
    const QRect viewport = _list->viewport()->rect();
    for (int i = 0; i < _list->count(); ++i)
        if (MessageBubble *bubble = bubble_at(i))
            bubble->set_animations_playing(_list->visualItemRect(_list->item(i)).intersects(viewport));
}

// ---- Change detection --------------------------------------------------------------------------

QByteArray MessageListView::_row_visual_signature(const MessageRow &row) {
    // Serializes what the bubble shows, and two rows count as the same when these bytes match. A
    // new field that alters the bubble has to be streamed here too, or a change in it alone will
    // not redraw the row.
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << row.id << row.out << row.text << row.media_kind << row.media_preview << row.media_path
           << row.file_name << row.reply_to_msg_id << row.reply_preview_text << row.peer_read << row.sending
           << row.outcome_unknown
           << row.sender_name << static_cast<qint64>(row.buttons.size());
    for (const MessageEntity &entity : row.entities) {
        // An entity gives its position by start and end or, when both are 0, by offset. A start of
        // 0 with an end of 5 is therefore ranged and uses start; 0 and 0 with an offset of 3 uses
        // 3.
        const bool ranged = entity.start != 0 || entity.end != 0;
        stream << entity.type << (ranged ? entity.start : entity.offset) << entity.end
               << (!entity.href.isEmpty() ? entity.href : entity.url);
    }
    stream << row.custom_emoji_count << row.custom_emoji_previews;
    return out;
}

// The session and dialog keep equal rows of two dialogs apart, most plainly two empty histories.
// The viewport's width is included because bubbles are measured for it: after a resize the same
// rows must be drawn again.
QByteArray MessageListView::_message_rows_signature(const Rows &rows) const {
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << (_hooks.current_session ? _hooks.current_session() : QString())
           << (_hooks.open_dialog_identity ? _hooks.open_dialog_identity() : QString())
           << static_cast<qint64>(rows.size());
    for (const MessageRow &row : rows)
        stream << _row_visual_signature(row);
    stream << _list->viewport()->width();
    return out;
}

// Rows run from oldest to newest, so the cut is made at the front: with a limit of 200, a history
// of 250 would lose its first 50.
MessageListView::Rows MessageListView::_last_rows(const Rows &rows) {
    return rows.size() > _history_fetch_limit ? rows.mid(rows.size() - _history_fetch_limit) : rows;
}

// ---- Renders -----------------------------------------------------------------------------------

void MessageListView::clear_messages(const QString &text) {
    _stick_next_render = false;  // an empty list sticks by itself
    // A batch timer already queued still holds the old token and returns without touching the
    // list. The render it belonged to ends without render_finished.
    ++_message_render_token;
    _message_render_in_progress = false;
    _list->clear();
    if (!text.isEmpty()) {
        auto *item = new QListWidgetItem(text, _list);
        item->setFlags(Qt::NoItemFlags);
    }
}

// An empty signature matches no computed one, so the next render_messages cannot return early. The
// stick flag serves one render and is used up there.
void MessageListView::start_new_dialog() {
    _message_render_signature.clear();
    _stick_next_render = true;
}

// Starts a full render and returns before any row is added; the rows follow in _render_batch. A
// render still running is abandoned through the token, and its render_finished is not emitted.
void MessageListView::render_messages(Rows rows, bool force) {
    const Rows shown = _last_rows(rows);
    const QByteArray signature = _message_rows_signature(shown);
    // The signature alone is not enough, as the list can change under it. Removing the last
    // message leaves 0 items while an empty history needs its 1 placeholder, so the counts differ
    // and the placeholder is drawn.
    if (!force && signature == _message_render_signature &&
        _list->count() == std::max<qsizetype>(1, shown.size()))
        return;
    // When the view uses its own window, this also makes batches that finish within it wait
    // _message_render_yield_ms before the next one.
    _protect_interaction(workbench_timing::MESSAGE_RENDER_GUARD_MS);
    // The rows still shown may be another dialog's: their scroll position means nothing here.
    _render_stick = _stick_next_render || !_message_list_has_rows() || _message_list_at_bottom();
    _stick_next_render = false;
    // Has to be read before the list is cleared below, while the old items can still tell what was
    // at the top.
    _render_anchor = _render_stick ? 0 : _first_visible_message_id();
    _message_render_signature = signature;
    const quint64 token = ++_message_render_token;
    _message_render_in_progress = true;
    _render_rows = shown;
    _render_started_at = _now();
    ++full_render_count;
    {
        UpdatesSuspended suspended(_list);
        _list->clear();
        // An empty history needs no batches and finishes here, so render_finished is emitted
        // before render_messages returns.
        if (shown.isEmpty()) {
            auto *item = new QListWidgetItem(EMPTY_HISTORY_TEXT, _list);
            item->setFlags(Qt::NoItemFlags);
            _message_render_in_progress = false;
            Q_EMIT render_finished();
            return;
        }
    }
    QTimer::singleShot(0, this, [this, token] { _render_batch(token, 0); });
}

// Adds rows from `start` until the batch is full or its time is spent, then queues the next batch
// or finishes the render. Both the token and the list are tested first, because the timer may fire
// after a newer render began or after the list widget was destroyed.
void MessageListView::_render_batch(quint64 token, int start) {
    if (token != _message_render_token || !_list)
        return;
    const double started_at = _now();
    // At least one row per batch, whatever is configured: a size of 0 would queue batches for ever
    // without progress.
    const int size = std::max(1, _message_render_batch_size);
    const double budget_ms = std::max(1.0, _message_render_batch_budget_ms);
    const int total = static_cast<int>(_render_rows.size());
    const int limit = std::min(total, start + size);
    int next = start;
    {
        UpdatesSuspended suspended(_list);
        while (next < limit) {
            _add_message_item(_render_rows.at(next));
            ++next;
            // The budget can end a batch only after two rows. With rows of 5 ms and a budget of 6
            // ms, the batch goes on after the first row, stops after the second at 10 ms, and the
            // next one starts two rows further.
            const int appended = next - start;
            if (next < total && appended >= 2 && (_now() - started_at) * 1000.0 >= budget_ms)
                break;
        }
        message_days::refresh(_list);
    }
    // One batch is one step of the GUI thread: logged only when it is slow.
    _perf(QStringLiteral("ui"), QStringLiteral("render_batch"), started_at,
          {{QStringLiteral("rows"), next - start},
           {QStringLiteral("range"), QStringLiteral("%1-%2").arg(start).arg(next)}});
    if (next < total) {
        // While the operator is busy the next batch is put off, leaving the event loop free for
        // input. Otherwise it runs as soon as queued events are handled.
        const int delay = _interaction_busy() ? _message_render_yield_ms : 0;
        QTimer::singleShot(delay, this, [this, token, next] { _render_batch(token, next); });
        return;
    }
    // Scrolling waits for the last batch, when the anchor's row is sure to have been added if it
    // is among the rows. If the anchor is no longer part of the history, the scroll does nothing.
    if (_list->count() > 0) {
        if (_render_stick)
            _list->scrollToBottom();
        else if (_render_anchor != 0)
            _scroll_to_message_id(_render_anchor, QAbstractItemView::PositionAtTop);
    }
    if (_hooks.apply_page_step)
        _hooks.apply_page_step();
    // Cleared before the signal, so a slot that appends a row or applies an incremental render is
    // not refused.
    _message_render_in_progress = false;
    update_visible_animations();
    _perf(QStringLiteral("done"), QStringLiteral("render_messages"), _render_started_at,
          {{QStringLiteral("rows"), total}});
    Q_EMIT render_finished();
}

void MessageListView::show_search_results(Rows rows) {
    _chat_search_active = true;
    _chat_search_results = rows;
    // A waiting history render would otherwise be tried later, only to be dropped while the search
    // is shown.
    _pending_message_render.reset();
    render_messages(std::move(rows));
}

void MessageListView::leave_search() {
    _chat_search_active = false;
    _chat_search_results.clear();
    // What the list shows is no history: the next render of the history must draw it.
    _message_render_signature.clear();
}

// Gathers bursts into one render: the newest rows win, while the first call sets the time. A call
// at 0 ms with a delay of 100 and another at 60 ms with a delay of 80 give a single render at 100
// ms, with the second call's rows.
void MessageListView::_schedule_render_messages(QString session_name, QString peer_reference, qint64 peer_id,
                                                Rows rows, int delay_ms) {
    _pending_message_render = PendingRender{session_name, peer_reference, peer_id, rows};
    if (_message_rerender_scheduled)
        return;
    _message_rerender_scheduled = true;
    QTimer::singleShot(delay_ms, this, [this, delay_ms] { _run_pending_render(delay_ms); });
}

// Runs the gathered render if it still concerns the open dialog. The request is taken out first,
// so each early return below discards it, and only the busy case puts it back.
void MessageListView::_run_pending_render(int delay_ms) {
    _message_rerender_scheduled = false;
    if (!_pending_message_render)
        return;
    PendingRender pending = std::move(*_pending_message_render);
    _pending_message_render.reset();
    if (!_designates_open_dialog(pending.session_name, pending.peer_reference, pending.peer_id))
        return;
    // The history is drawn again when the search is left.
    if (_chat_search_active)
        return;
    // Tries again later instead of disturbing a running render or the operator. The pause is at
    // least 60 ms, so a short delay does not become a tight loop. With the flag set, newer rows
    // scheduled meanwhile replace the waiting ones without a second timer.
    if (_message_render_in_progress || _interaction_busy()) {
        _pending_message_render = std::move(pending);
        _message_rerender_scheduled = true;
        const int retry = std::max(60, delay_ms);
        QTimer::singleShot(retry, this, [this, delay_ms] { _run_pending_render(delay_ms); });
        return;
    }
    render_messages(pending.rows);
}

// Brings the list to `rows` with as few new bubbles as possible, for three cases: same ids, rows
// added at the end, and a window slid by a few rows. False means the list was left untouched and
// needs a full render; each refusal comes before the first change.
bool MessageListView::_try_apply_incremental_history_render(QString session_name, qint64 peer_id,
                                                            QString peer_reference, Rows rows) {
    if (_message_render_in_progress || !_designates_open_dialog(session_name, peer_reference, peer_id))
        return false;
    const Rows fresh = _last_rows(rows);
    Rows shown;
    // Every item adds an entry, so an index in `shown` is also the item's index in the list. The
    // loop below refuses the whole attempt if one of them has no id, as a placeholder does.
    for (int i = 0; i < _list->count(); ++i)
        shown.append(row_of(_list->item(i)));
    if (fresh.isEmpty() || shown.isEmpty())
        return false;
    QList<qint64> shown_ids;
    for (int i = 0; i < _list->count(); ++i) {
        const qint64 id = _message_item_id(_list->item(i));
        if (id == 0)
            return false;
        shown_ids.append(id);
    }
    QList<qint64> fresh_ids;
    for (const MessageRow &row : fresh)
        fresh_ids.append(row.id);

    // Rows kept in place: shown row `offset + i` becomes fresh row `i`. Their changes are rebuilt in
    // place, or the whole list is rendered again when there are too many.
    auto changed_kept = [&](int offset, int count, QList<int> &changed) {
        for (int i = 0; i < count; ++i)
            if (_row_visual_signature(shown.at(offset + i)) != _row_visual_signature(fresh.at(i)))
                changed.append(i);
        // The changed indexes are those of `fresh`. Ten changes are still rebuilt in place; eleven
        // refuse the incremental path.
        return changed.size() <= INCREMENTAL_REBUILD_LIMIT;
    };
    // Uses one index for both the list and `fresh`, so it fits only when the kept rows start at
    // item 0. The slide takes its old rows off first and rebuilds on its own.
    auto rebuild = [&](const QList<int> &changed) {
        UpdatesSuspended suspended(_list);
        for (int i : changed)
            _set_message_item_widget(_list->item(i), fresh.at(i));
        if (!changed.isEmpty())
            message_days::refresh(_list);
    };

    const int shown_count = static_cast<int>(shown_ids.size());
    const int fresh_count = static_cast<int>(fresh_ids.size());

    // Rebuilt rows may grow (a preview arrived): a list read at its newest message stays there.
    const bool was_at_bottom = _message_list_at_bottom();
    // Same rows: only their contents may differ.
    if (shown_ids == fresh_ids) {
        QList<int> changed;
        if (!changed_kept(0, shown_count, changed))
            return false;
        rebuild(changed);
        if (!changed.isEmpty()) {
            // Recorded so that a later render_messages with these rows returns early instead of
            // drawing the list again.
            _message_render_signature = _message_rows_signature(fresh);
            if (was_at_bottom)
                _list->scrollToBottom();
        }
        return true;
    }

    // Grown at the end.
    if (fresh_count > shown_count && fresh_ids.mid(0, shown_count) == shown_ids) {
        // The shown ids are a prefix of the fresh ones: 1 2 3 has become 1 2 3 4.
        QList<int> changed;
        if (!changed_kept(0, shown_count, changed))
            return false;
        rebuild(changed);
        const bool at_bottom = was_at_bottom;
        // `fresh` is already cut to the limit, so these appends never push out an old row.
        // at_bottom dates from before the rebuild, since taller bubbles could have moved the end
        // out of reach.
        for (int i = shown_count; i < fresh_count; ++i)
            _append_current_message_row(fresh.at(i), at_bottom);
        _message_render_signature = _message_rows_signature(fresh);
        return true;
    }

    // Slid: the newest rows pushed out as many of the oldest.
    if (fresh_count == shown_count) {
        // Tries the smallest shift first and needs at least one common row. From 1 2 3 4 5 to 3 4
        // 5 6 7, shift 1 fails and shift 2 matches on 3 4 5: two rows leave the top and two join
        // the end.
        for (int shift = 1; shift <= std::min(MAX_SLIDE, shown_count - 1); ++shift) {
            if (shown_ids.mid(shift) != fresh_ids.mid(0, fresh_count - shift))
                continue;
            QList<int> changed;
            if (!changed_kept(shift, shown_count - shift, changed))
                return false;
            const bool at_bottom = _message_list_at_bottom();
            {
                UpdatesSuspended suspended(_list);
                // The old rows must go first: only then does item i hold fresh row i, which the
                // rebuild below relies on. New rows come last, so the list does not grow past its
                // size.
                for (int i = 0; i < shift; ++i)
                    _take_item(0);
                for (int i : changed)
                    _set_message_item_widget(_list->item(i), fresh.at(i));
                for (int i = fresh_count - shift; i < fresh_count; ++i)
                    _add_message_item(fresh.at(i));
                message_days::refresh(_list);
            }
            if (at_bottom)
                _list->scrollToBottom();
            update_visible_animations();
            _message_render_signature = _message_rows_signature(fresh);
            return true;
        }
    }
    // Rows inserted in the middle, older ones put in front and shortened histories match none of
    // the cases.
    return false;
}

// ---- The history cache -------------------------------------------------------------------------

void MessageListView::_merge_message_row(QString session_name, qint64 peer_id, MessageRow row,
                                         QString peer_reference) {
    // The store decides whether the row is new or updates a known one, and the merged row it
    // returns is what gets drawn, not the one passed in. The snapshot is taken after the merge so
    // that it contains the row.
    const auto [merged, replaced] = _store->merge_row(session_name, peer_id, row);
    const Rows snapshot = _store->history(session_name, peer_id);
    // Done before the check below, so the message service also learns of changes to dialogs that
    // are not open or are hidden behind a search result.
    _sync_message_service_history_cache(session_name, peer_id, snapshot, peer_reference);
    if (!_designates_open_dialog(session_name, peer_reference, peer_id) || _chat_search_active)
        return;
    // An outgoing message always brings the list to its end. An incoming one does so only if the
    // operator was already there, so reading older messages is not interrupted.
    const bool done = replaced ? _replace_current_message_row(merged)
                               : _append_current_message_row(merged, merged.out || _message_list_at_bottom());
    // The signature may only be recorded when the list really shows the change. Otherwise a render
    // is scheduled, for example when a batched render was running or the updated row is not among
    // the items.
    if (done)
        _message_render_signature = _message_rows_signature(snapshot);
    else
        _schedule_render_messages(session_name, peer_reference, peer_id, snapshot, 80);
}

void MessageListView::_remove_message_from_cache_and_view(QString session_name, qint64 peer_id,
                                                          qint64 message_id, QString peer_reference) {
    // The store goes first, so that the snapshot handed on and perhaps rendered no longer holds
    // the message.
    _store->remove_row(session_name, peer_id, message_id);
    const Rows snapshot = _store->history(session_name, peer_id);
    _sync_message_service_history_cache(session_name, peer_id, snapshot, peer_reference);
    if (!_designates_open_dialog(session_name, peer_reference, peer_id) || _chat_search_active)
        return;
    if (_remove_current_message_row(message_id))
        _message_render_signature = _message_rows_signature(snapshot);
    else
        _schedule_render_messages(session_name, peer_reference, peer_id, snapshot, 80);
}

void MessageListView::_sync_message_service_history_cache(QString session_name, qint64 peer_id, Rows rows,
                                                          QString peer_reference) {
    // Without a reference the peer id in decimal stands in, 12345 becoming "12345". For the open
    // dialog the page's current reference takes precedence, so its history is handed over under
    // the name the page uses.
    QString reference = !peer_reference.isEmpty() ? peer_reference : QString::number(peer_id);
    if (_designates_open_dialog(session_name, reference, peer_id) && _hooks.open_dialog_reference) {
        const QString open_reference = _hooks.open_dialog_reference();
        if (!open_reference.isEmpty())
            reference = open_reference;
    }
    if (_hooks.remember_history)
        _hooks.remember_history(session_name, reference, rows);
}
