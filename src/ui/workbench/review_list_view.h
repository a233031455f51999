#pragma once

#include "ui/widgets/gentle_page_list.h"

class ReviewListDelegate;
class ReviewListModel;

// The review list: a list view over ReviewListModel painted by ReviewListDelegate, paged gently,
// with a pointing hand over enabled buttons. GUI thread.
class ReviewListView : public GentlePageListView {
    Q_OBJECT
public:
    explicit ReviewListView(QWidget *parent = nullptr);

    void set_review_model(ReviewListModel *model);
    ReviewListModel *review_model() const { return _model; }
    ReviewListDelegate *review_delegate() const { return _delegate; }

    // Where the buttons of `row` are, in viewport coordinates (empty when the row is not shown).
    QRect approve_rect(int row) const;
    QRect reject_rect(int row) const;

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QRect _row_rect(int row) const;

    ReviewListModel *_model = nullptr;
    ReviewListDelegate *_delegate = nullptr;
};
