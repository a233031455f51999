#include "ui/workbench/review_panel_controller.h"

#include "core/app_error.h"
#include "core/async/run_blocking.h"
#include "core/logger.h"
#include "core/ui_text.h"
#include "services/review_sender.h"
#include "storage/db_writer.h"
#include "ui/workbench/review_display.h"
#include "ui/workbench/review_list_delegate.h"
#include "ui/workbench/review_list_model.h"
#include "ui/workbench/review_list_view.h"

#include <QElapsedTimer>
#include <QTimer>

namespace {

constexpr double DB_TIMEOUT_S = 20.0;
const QString PENDING_REVIEW = QStringLiteral("pending_review");
const QString NO_TEMPLATE_TEXT = QStringLiteral("请先在右侧选择可用消息模版。");
const QString SEND_FAILED_TEXT = QStringLiteral("发送失败");
const QString SCHEDULED_TEXT = QStringLiteral("已安排");
const QString CANCELED_TEXT = QStringLiteral("已取消");

// Seconds since the first call, not since any fixed moment, so values only make sense as
// differences. The first reading is near 0, and _last_review_refresh_ts starts at -1e9 so that
// even then the last render counts as long past.
double steady_seconds() {
    static QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

// A clicked row's buttons come back when its decision has ended, however it ended.
struct PendingActionGuard {
    QPointer<ReviewListModel> model;
    qint64 item_id = 0;
    // Runs when the coroutine frame goes away, whether by co_return, exception or cancellation.
    // The model is a child of the controller and may be gone by then, hence the QPointer.
    ~PendingActionGuard() {
        if (model)
            model->set_action_pending(item_id, false);
    }
};

}  // namespace

ReviewPanelController::ReviewPanelController(DBWriter *db, ReviewSender *sender, Hooks hooks, QObject *parent)
    : QObject(parent),
      _db(db),
      _sender(sender),
      _hooks(std::move(hooks)),
      _model(new ReviewListModel(this)) {}

// Call once per view: each call adds another pair of connections. A null view only clears the
// pointer, and rendering then updates the model alone.
void ReviewPanelController::attach_view(ReviewListView *view) {
    _view = view;
    if (view == nullptr)
        return;
    view->set_review_model(_model);
    connect(view->review_delegate(), &ReviewListDelegate::approve_requested, this,
            [this](qint64 item_id) { approve_review_item(item_id); });
    connect(view->review_delegate(), &ReviewListDelegate::reject_requested, this,
            [this](qint64 item_id) { reject_review_item(item_id); });
}

QString ReviewPanelController::bucket() const {
    return review_display::bucket_name(_bucket_index);
}

void ReviewPanelController::set_bucket_index(int index) {
    _bucket_index = index;
    // Not deferred: the operator has just picked this bucket, so it loads even while the page
    // counts as busy.
    refresh_review_panel(false);
}

double ReviewPanelController::_now() const {
    return _hooks.monotonic_now ? _hooks.monotonic_now() : steady_seconds();
}

void ReviewPanelController::_show(const QString &text) const {
    if (_hooks.show_status)
        _hooks.show_status(text);
}

void ReviewPanelController::_set_hint(const QString &text) {
    if (text == _hint_text)
        return;
    // Stored before the signal, so a slot that calls hint_text() already reads the new text.
    _hint_text = text;
    Q_EMIT hint_changed(text);
}

void ReviewPanelController::on_listener_captured(const QVariantMap &payload) {
    const QVariantList items = payload.value(QStringLiteral("review_items")).toList();
    if (items.isEmpty())
        return;
    const QVariant first = items.first();
    // The payload may carry the item itself or its map form; both end up as a ReviewItem.
    const ReviewItem item = first.metaType() == QMetaType::fromType<ReviewItem>()
                                ? first.value<ReviewItem>()
                                : ReviewItem::from_map(first.toMap());
    const QString identity = review_display::display_identity(item);
    const QString time = review_display::short_time(item);
    _show(identity.isEmpty() ? QStringLiteral("新待审核：") + time
                             : QStringLiteral("新待审核：%1 %2").arg(identity, time));
    refresh_review_panel(true);
}

void ReviewPanelController::page_shown() {
    if (!_refresh_missed_while_hidden)
        return;
    _refresh_missed_while_hidden = false;
    refresh_review_panel(true);
}

void ReviewPanelController::refresh_review_panel(bool defer_if_busy) {
    if (_hooks.is_page_visible && !_hooks.is_page_visible()) {
        _refresh_missed_while_hidden = true;
        return;
    }
    if (defer_if_busy && _hooks.is_interaction_busy && _hooks.is_interaction_busy()) {
        if (_review_refresh_scheduled)
            return;
        _review_refresh_scheduled = true;
        QTimer::singleShot(DEFERRED_REFRESH_MS, this, [this] {
            _review_refresh_scheduled = false;
            refresh_review_panel(true);
        });
        return;
    }
    if (!_hooks.submit_operation || _db == nullptr)
        return;
    Submission submission;
    submission.action = QStringLiteral("刷新审核列表");
    submission.dedupe_key = QStringLiteral("review-refresh");
    submission.replace_key = QStringLiteral("review-refresh");
    submission.timeout = RELOAD_TIMEOUT_S;
    submission.serial = false;
    QPointer<ReviewPanelController> self(this);
    _hooks.submit_operation([self](OpContext ctx) { return _reload(self, std::move(ctx)); }, submission);
}

QCoro::Task<void> ReviewPanelController::_reload(QPointer<ReviewPanelController> self, OpContext ctx) {
    if (self.isNull())
        co_return;
    // Taken before the reads, so the age of a render counts from when its data was requested, not
    // from when it arrived.
    const double started_at = self->_now();
    const QString bucket = self->bucket();
    DBWriter *db = self->_db;
    QVariantList item_args;
    item_args << bucket << ITEM_LIMIT;
    QCoro::Task<QVariant> reading_items =
        db->call(QStringLiteral("get_review_items"), item_args, ITEMS_READ_TIMEOUT_S, ctx.token);
    const QVariant items = co_await std::move(reading_items);
    if (self.isNull())
        co_return;
    QCoro::Task<QVariant> reading_round =
        db->call(QStringLiteral("get_round_robin_state"), QVariantList(), ROUND_READ_TIMEOUT_S, ctx.token);
    const QVariant round = co_await std::move(reading_round);
    // The selector moved on while this read: the reload it started renders its own bucket.
    if (self.isNull() || self->bucket() != bucket)
        co_return;
    self->_render_review_items(bucket, items.value<QList<ReviewItem>>(),
                               round.value<RoundRobinState>().round_no, started_at);
}

// Skips the work when the same rows were rendered less than 15 s ago. After a render started at
// 100 s, an identical reload started at 110 s returns false, while one started at 116 s renders
// again. A changed signature renders at any age.
bool ReviewPanelController::_render_review_items(const QString &bucket, const QList<ReviewItem> &rows,
                                                 int round_no, double started_at) {
    const QString signature = review_display::rows_signature(bucket, rows);
    if (signature == _review_rows_signature && started_at - _last_review_refresh_ts < RERENDER_AFTER_S)
        return false;
    _review_rows_signature = signature;
    _last_review_refresh_ts = started_at;
    // Painting is switched back on only if it was on before, so a caller that has disabled updates
    // keeps them disabled. Meanwhile the separate row changes of apply_items() do not show as
    // intermediate states.
    const bool updates = _view && _view->updatesEnabled();
    if (updates)
        _view->setUpdatesEnabled(false);
    // Another bucket is another list: nothing of the old one is worth keeping.
    if (bucket != _rendered_bucket) {
        _rendered_bucket = bucket;
        _model->reset_items(rows);
    } else {
        _model->apply_items(rows);
    }
    if (updates)
        _view->setUpdatesEnabled(true);
    if (_view)
        _view->_apply_gentle_page_step();
    _set_hint(review_display::hint_text(bucket, static_cast<int>(rows.size()), round_no));
    Q_EMIT rendered();
    return true;
}

quint64 ReviewPanelController::approve_review_item(qint64 item_id) {
    // Ids of 0 or below are refused, which also covers the 0 that item_id_at() returns for a row
    // out of range.
    if (!_hooks.submit_operation || _db == nullptr || item_id <= 0)
        return 0;
    // The template chosen when the operator approves, even when the approval waits for its turn.
    const qint64 template_id = _hooks.selected_template_id ? _hooks.selected_template_id() : 0;
    Submission submission;
    submission.action = QStringLiteral("审核通过发送");
    submission.dedupe_key = QStringLiteral("approve:%1").arg(item_id);
    // Its inner sends have limits of their own, longer than the default operation limit.
    submission.timeout = ReviewSender::APPROVAL_TIMEOUT;
    QPointer<ReviewPanelController> self(this);
    const quint64 task = _hooks.submit_operation(
        [self, item_id, template_id](OpContext ctx) {
            return _approve(self, item_id, template_id, std::move(ctx));
        },
        submission);
    // A dropped submission starts no coroutine and therefore no guard, so marking the row for it
    // would leave nothing to clear the mark.
    if (task != 0)
        _model->set_action_pending(item_id, true);
    return task;
}

quint64 ReviewPanelController::reject_review_item(qint64 item_id) {
    if (!_hooks.submit_operation || _db == nullptr || item_id <= 0)
        return 0;
    Submission submission;
    submission.action = QStringLiteral("取消审核发送");
    submission.dedupe_key = QStringLiteral("reject:%1").arg(item_id);
    submission.timeout = REJECT_TIMEOUT_S;
    QPointer<ReviewPanelController> self(this);
    const quint64 task = _hooks.submit_operation(
        [self, item_id](OpContext ctx) { return _reject(self, item_id, std::move(ctx)); }, submission);
    if (task != 0)
        _model->set_action_pending(item_id, true);
    return task;
}

// Moves the item from `pending_review` to `status` in one writer call and returns whether it
// moved. False means that another decision came first, and the caller must then neither send nor
// announce anything.
QCoro::Task<bool> ReviewPanelController::_decide(DBWriter *db, qint64 item_id, QString status,
                                                 QVariant template_id, QString result_text, OpContext ctx) {
    QStringList from;
    from << PENDING_REVIEW;
    QVariantList args;
    // Positions matter. The empty variants stand where the scheduling update in _approve() passes
    // the session name, the slot and the round number, none of which is known when a decision is
    // made.
    args << item_id << from << status << QVariant() << QVariant() << template_id << QVariant() << result_text;
    QCoro::Task<QVariant> deciding =
        db->call(QStringLiteral("transition_review_item"), args, DB_TIMEOUT_S, ctx.token);
    const QVariant moved = co_await std::move(deciding);
    co_return moved.toBool();
}

QCoro::Task<std::optional<ReviewItem>> ReviewPanelController::_read_item(DBWriter *db, qint64 item_id,
                                                                         OpContext ctx) {
    QVariantList args;
    args << item_id;
    QCoro::Task<QVariant> reading =
        db->call(QStringLiteral("get_review_item"), args, DB_TIMEOUT_S, ctx.token);
    const QVariant value = co_await std::move(reading);
    std::optional<ReviewItem> item;
    // A null answer means no such item and becomes an empty optional, which callers must test
    // before use.
    if (!value.isNull())
        item = value.value<ReviewItem>();
    co_return item;
}

// Approves in a fixed order: check the template, claim the item, reserve an account, record it,
// send. Claiming before reserving means that of two approvals of one item only the one that wins
// the claim takes an account.
QCoro::Task<void> ReviewPanelController::_approve(QPointer<ReviewPanelController> self, qint64 item_id,
                                                  qint64 template_id, OpContext ctx) {
    if (self.isNull())
        co_return;
    // Lives in the coroutine frame until the sending has ended, so the row stays marked through
    // every step and every early return below.
    PendingActionGuard guard;
    guard.model = self->_model;
    guard.item_id = item_id;
    DBWriter *db = self->_db;

    // 1. The template, and whether it can be sent at all: a broken one fails the item before any
    //    account is reserved, so no account pays for it.
    std::optional<TemplateRecord> record;
    if (template_id > 0) {
        QVariantList template_args;
        template_args << template_id;
        QCoro::Task<QVariant> reading =
            db->call(QStringLiteral("get_template"), template_args, DB_TIMEOUT_S, ctx.token);
        const QVariant value = co_await std::move(reading);
        if (!value.isNull())
            record = value.value<TemplateRecord>();
    }
    if (self.isNull())
        co_return;
    // Reached both with no template selected (id 0, nothing read) and with an id the database no
    // longer knows. The item has not been touched, so it stays in review and can be approved
    // again.
    if (!record) {
        self->_show(NO_TEMPLATE_TEXT);
        co_return;
    }
    const TemplateRecord checked = *record;
    // The closure owns its copy of the template, so it needs neither the controller nor this frame
    // while run_blocking() runs it.
    auto check = [checked] { return ReviewSender::template_fault(checked); };
    QCoro::Task<std::optional<QString>> checking = run_blocking(std::move(check), ctx.token);
    const std::optional<QString> fault = co_await std::move(checking);
    if (self.isNull())
        co_return;
    if (fault) {
        // Uses the same compare-and-set as a claim: if the item was rejected during the check,
        // that result stands and the fault is not announced.
        QCoro::Task<bool> failing = _decide(db, item_id, QStringLiteral("failed"), QVariant(), *fault, ctx);
        const bool failed = co_await std::move(failing);
        if (self.isNull())
            co_return;
        if (failed)
            self->_show(*fault);
        self->refresh_review_panel();
        co_return;
    }

    // 2. The item is claimed only while it still waits for review: a rejection or an earlier
    //    approval that came first leaves nothing to do.
    QCoro::Task<bool> claiming =
        _decide(db, item_id, QStringLiteral("scheduled"), QVariant(template_id), SCHEDULED_TEXT, ctx);
    const bool claimed = co_await std::move(claiming);
    if (self.isNull())
        co_return;
    if (!claimed) {
        self->refresh_review_panel();
        co_return;
    }
    QCoro::Task<std::optional<ReviewItem>> reading_item = _read_item(db, item_id, ctx);
    const std::optional<ReviewItem> item = co_await std::move(reading_item);
    if (self.isNull() || !item)
        co_return;

    // 3. The sending account.
    ReviewSender *sender = self->_sender;
    SendingAllocation allocation;
    bool allocated = false;
    if (sender != nullptr) {
        try {
            QCoro::Task<SendingAllocation> allocating = sender->_allocate_round_robin_session_async(ctx);
            allocation = co_await std::move(allocating);
            // An allocation without a session name counts as no account, just like a missing
            // sender or an exception.
            allocated = !allocation.session_name.isEmpty();
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &error) {
            LOGGER.warning(QStringLiteral("review"), QStringLiteral("审核发送分配账号失败"),
                           error_text(error));
        }
    }
    if (self.isNull())
        co_return;
    if (!allocated) {
        // A plain update, not _decide(): the claim has already moved the item to `scheduled`, so a
        // transition that expects `pending_review` would no longer match.
        QVariantList failed_args;
        failed_args << item_id << QStringLiteral("failed") << QVariant() << QVariant() << QVariant()
                    << QVariant() << SEND_FAILED_TEXT;
        QCoro::Task<QVariant> failing =
            db->call(QStringLiteral("update_review_item_status"), failed_args, DB_TIMEOUT_S, ctx.token);
        co_await std::move(failing);
        if (self.isNull())
            co_return;
        self->_show(SEND_FAILED_TEXT);
        self->refresh_review_panel();
        co_return;
    }
    // Rounds are recorded from 1 upwards; an allocation that reports 0 is stored as round 1.
    const int round_no = allocation.round_no > 0 ? allocation.round_no : 1;
    QVariantList scheduled_args;
    // The status is already `scheduled` from the claim; this write adds the account, its slot and
    // the round, which only the allocation could supply.
    scheduled_args << item_id << QStringLiteral("scheduled") << allocation.session_name
                   << allocation.display_slot << template_id << round_no << SCHEDULED_TEXT;
    QCoro::Task<QVariant> scheduling =
        db->call(QStringLiteral("update_review_item_status"), scheduled_args, DB_TIMEOUT_S, ctx.token);
    co_await std::move(scheduling);
    if (self.isNull())
        co_return;
    const QString identity = review_display::display_identity(*item);
    const QString slot = QString::number(allocation.display_slot);
    self->_show(identity.isEmpty() ? QStringLiteral("已安排：%1号").arg(slot)
                                   : QStringLiteral("已安排：%1 -> %2号").arg(identity, slot));
    // Requested before the sending starts, so the list can show the item as scheduled while the
    // sending is still running.
    self->refresh_review_panel();

    // 4. The sending itself, within this operation and its limit.
    QCoro::Task<void> sending = sender->_send_review_item(item_id, ctx);
    co_await std::move(sending);
}

// Mirrors _approve() without template or account: compare-and-set first, then read the item for
// its display name, announce, refresh.
QCoro::Task<void> ReviewPanelController::_reject(QPointer<ReviewPanelController> self, qint64 item_id,
                                                 OpContext ctx) {
    if (self.isNull())
        co_return;
    PendingActionGuard guard;
    guard.model = self->_model;
    guard.item_id = item_id;
    DBWriter *db = self->_db;
    // Only an item still waiting for review is cancelled: one already approved keeps its sending
    // status, so a sent item is never shown (and later revived) as cancelled.
    QCoro::Task<bool> canceling =
        _decide(db, item_id, QStringLiteral("canceled_waiting"), QVariant(), CANCELED_TEXT, ctx);
    const bool canceled = co_await std::move(canceling);
    if (self.isNull())
        co_return;
    // The item had already left `pending_review`, so the row on screen was out of date; the
    // refresh corrects it and no cancellation is announced.
    if (!canceled) {
        self->refresh_review_panel();
        co_return;
    }
    QCoro::Task<std::optional<ReviewItem>> reading_item = _read_item(db, item_id, ctx);
    const std::optional<ReviewItem> item = co_await std::move(reading_item);
    if (self.isNull() || !item)
        co_return;
    const QString identity = review_display::display_identity(*item);
    // With an identity the text reads “已取消：” followed by it; without one the bare word is shown,
    // with no dangling colon.
    self->_show(identity.isEmpty() ? CANCELED_TEXT : CANCELED_TEXT + QStringLiteral("：") + identity);
    self->refresh_review_panel();
}
