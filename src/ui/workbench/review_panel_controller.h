#pragma once

#include "core/async/op_context.h"
#include "storage/records.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>

class DBWriter;
class ReviewListModel;
class ReviewListView;
class ReviewSender;

// The review panel's logic: which bucket is shown, when the list is reloaded and re-rendered, the
// hint under it, announcements of new captures, and the approve and reject decisions. The widgets
// (the list view, the bucket selector, the hint label, the status line) belong to the page; the
// controller reaches the page only through its hooks and the page's database writer.
//
// Decisions are compare-and-set on the database writer: an approval or a rejection goes ahead only
// when the item is still `pending_review` at that moment, so a decision queued behind another, or a
// click on a row rendered before the item moved on, changes nothing and sends nothing. GUI thread.
class ReviewPanelController : public QObject {
    Q_OBJECT
public:
    using Operation = std::function<QCoro::Task<void>(OpContext)>;

    // How an operation is handed to the page's operation machinery.
    struct Submission {
        QString action;
        QString dedupe_key;
        QString replace_key;
        double timeout = 25.0;
        bool serial = true;
        QString status_sink = QStringLiteral("review");
    };

    struct Hooks {
        // Runs `operation` as the page's operation (required); returns its task id, 0 when the
        // submission was dropped as a duplicate.
        std::function<quint64(Operation, Submission)> submit_operation;
        // The operator is working in the page right now: refreshes that may wait, wait.
        std::function<bool()> is_interaction_busy;
        // The page is on screen; a hidden page reloads nothing.
        std::function<bool()> is_page_visible;
        // The review status line.
        std::function<void(const QString &)> show_status;
        // The template selector's current template id, 0 when none.
        std::function<qint64()> selected_template_id;
        // Monotonic seconds; a steady clock when unset.
        std::function<double()> monotonic_now;
    };

    static constexpr int ITEM_LIMIT = 120;
    static constexpr double RERENDER_AFTER_S = 15.0;
    static constexpr int DEFERRED_REFRESH_MS = 900;
    static constexpr double RELOAD_TIMEOUT_S = 20.0;
    static constexpr double ITEMS_READ_TIMEOUT_S = 12.0;
    static constexpr double ROUND_READ_TIMEOUT_S = 8.0;
    static constexpr double REJECT_TIMEOUT_S = 25.0;

    // `db` is the page's database writer; `sender` sends approved items (may be null: an approval
    // then fails at allocation). Both outlive the controller.
    ReviewPanelController(DBWriter *db, ReviewSender *sender, Hooks hooks, QObject *parent = nullptr);

    ReviewListModel *model() const { return _model; }
    // Shows the model in `view` and takes its button clicks.
    void attach_view(ReviewListView *view);

    // The bucket selector: 0 pending, 1 completed, 2 canceled (any other: pending). Reloads.
    void set_bucket_index(int index);
    int bucket_index() const { return _bucket_index; }
    QString bucket() const;
    QString hint_text() const { return _hint_text; }

    // The listener's message_captured payload: announces its first review item, then refreshes.
    void on_listener_captured(const QVariantMap &payload);
    void refresh_review_panel(bool defer_if_busy = false);
    // The page is shown again: a refresh dropped while it was hidden (a capture, say) runs now
    // instead of at the next periodic refresh.
    void page_shown();
    // The approve and reject buttons. Return the submitted task's id, 0 when nothing was submitted.
    quint64 approve_review_item(qint64 item_id);
    quint64 reject_review_item(qint64 item_id);

    // Renders one reload of `bucket` read at monotonic time `started_at`; false when the signature
    // and the age of the last render say nothing needs doing.
    bool _render_review_items(const QString &bucket, const QList<ReviewItem> &rows, int round_no,
                              double started_at);

    // ---- State (public for the page and the tests) ----
    QString _review_rows_signature;
    double _last_review_refresh_ts = -1e9;
    bool _review_refresh_scheduled = false;
    bool _refresh_missed_while_hidden = false;

Q_SIGNALS:
    void hint_changed(const QString &text);
    // After every render that changed the list.
    void rendered();

private:
    static QCoro::Task<void> _reload(QPointer<ReviewPanelController> self, OpContext ctx);
    static QCoro::Task<void> _approve(QPointer<ReviewPanelController> self, qint64 item_id,
                                      qint64 template_id, OpContext ctx);
    static QCoro::Task<void> _reject(QPointer<ReviewPanelController> self, qint64 item_id, OpContext ctx);
    // The compare-and-set of a decision: pending_review → `status`, on the writer.
    static QCoro::Task<bool> _decide(DBWriter *db, qint64 item_id, QString status, QVariant template_id,
                                     QString result_text, OpContext ctx);
    static QCoro::Task<std::optional<ReviewItem>> _read_item(DBWriter *db, qint64 item_id, OpContext ctx);

    void _show(const QString &text) const;
    double _now() const;
    void _set_hint(const QString &text);

    DBWriter *_db;
    ReviewSender *_sender;
    Hooks _hooks;
    ReviewListModel *_model;
    QPointer<ReviewListView> _view;
    int _bucket_index = 0;
    QString _rendered_bucket;
    QString _hint_text;
};
