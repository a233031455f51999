#pragma once

#include <QStyledItemDelegate>
#include <QTableView>

class AccountMatrixModel;

// Paints one orb per cell: a circle in the slot's colours with its border and slot number.
class AccountOrbDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

// The account matrix: 4 × 50 orbs whose size follows the width the view is given (at most 34 px
// plus 4 px spacing per cell), never widening the window; below the smallest readable orb the
// matrix scrolls sideways.
// A click on a slot emits select_account_by_index with the slot. GUI thread.
class AccountMatrixView : public QTableView {
    Q_OBJECT
public:
    explicit AccountMatrixView(QWidget *parent = nullptr);

    void set_matrix_model(AccountMatrixModel *model);
    AccountMatrixModel *matrix_model() const { return _model; }

    int cell_size() const { return _cell; }
    int orb_diameter() const;
    // The cell size for `width` px of matrix: one column of 50 each, no larger than a full orb.
    static int cell_size_for_width(int width);
    // Where slot `slot`'s orb is drawn, in viewport coordinates.
    QRect orb_rect(int slot) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void select_account_by_index(int index);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _apply_cell_size(int cell);

    AccountMatrixModel *_model = nullptr;
    int _cell = 0;
    bool _scrolls = false;
};
