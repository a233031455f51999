/*
 * Sets up the list view for review rows and shows a pointing hand over buttons that can be
 * clicked. Button positions come from the delegate's static rectangles applied to a row's visual
 * rectangle, so hovering uses the delegate's own geometry. set_review_model() has to come first,
 * because the row lookups go through that model.
 */
#include "ui/workbench/review_list_view.h"

#include "ui/workbench/review_list_delegate.h"
#include "ui/workbench/review_list_model.h"

#include <QMouseEvent>

ReviewListView::ReviewListView(QWidget *parent) : GentlePageListView(parent) {
    setObjectName(QStringLiteral("reviewList"));
    _delegate = new ReviewListDelegate(this);
    setItemDelegate(_delegate);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets Qt measure one row and reuse its size, so the delegate's sizeHint() must give the same
    // height for every row.
    setUniformItemSizes(true);
    // Without tracking, move events arrive only while a mouse button is held, and the cursor would
    // not react to hovering.
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover, true);
}

void ReviewListView::set_review_model(ReviewListModel *model) {
    _model = model;
    setModel(model);
}

QRect ReviewListView::_row_rect(int row) const {
    if (_model == nullptr || row < 0 || row >= _model->rowCount())
        return {};
    return visualRect(_model->index(row));
}

QRect ReviewListView::approve_rect(int row) const {
    const QRect rect = _row_rect(row);
    // Without this check an empty row rectangle would still be turned into a button position.
    return rect.isEmpty() ? QRect() : ReviewListDelegate::approve_rect(rect);
}

QRect ReviewListView::reject_rect(int row) const {
    const QRect rect = _row_rect(row);
    return rect.isEmpty() ? QRect() : ReviewListDelegate::reject_rect(rect);
}

void ReviewListView::mouseMoveEvent(QMouseEvent *event) {
    GentlePageListView::mouseMoveEvent(event);
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    bool on_button = false;
    // Asks for enabled buttons, not merely visible ones, so a row whose decision is under way
    // keeps the normal cursor.
    if (index.isValid() && index.data(ReviewListModel::ActionsEnabledRole).toBool()) {
        const QRect rect = visualRect(index);
        on_button = ReviewListDelegate::approve_rect(rect).contains(at) ||
                    ReviewListDelegate::reject_rect(rect).contains(at);
    }
    if (on_button)
        viewport()->setCursor(Qt::PointingHandCursor);
    else
        viewport()->unsetCursor();
}

void ReviewListView::leaveEvent(QEvent *event) {
    viewport()->unsetCursor();
    GentlePageListView::leaveEvent(event);
}
