#include "ui/workbench/account_matrix_view.h"

#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/workbench_timing.h"

#include <QHeaderView>
#include <algorithm>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>

using namespace workbench_timing;

namespace {
constexpr int FULL_CELL = ORB_MAX_DIAMETER + ORB_SPACING;
constexpr int SMALLEST_CELL = ORB_MIN_DIAMETER + ORB_SPACING;

// The orb inside its cell: the spacing is split around it so neighbours sit ORB_SPACING apart.
QRect orb_in_cell(const QRect &cell) {
    // A 38 px cell gives a 34 px orb with 2 px free on each side. The floor of 1 means that even
    // an empty cell rectangle yields a 1 px square.
    const int diameter = std::max(1, std::min(cell.width(), cell.height()) - ORB_SPACING);
    return QRect(cell.left() + (cell.width() - diameter) / 2, cell.top() + (cell.height() - diameter) / 2,
                 diameter, diameter);
}
}  // namespace

void AccountOrbDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                               const QModelIndex &index) const {
    const QRect orb = orb_in_cell(option.rect);
    const int border = index.data(AccountMatrixModel::BorderWidthRole).toInt();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPen pen(index.data(AccountMatrixModel::BorderColorRole).value<QColor>());
    pen.setWidthF(border);
    painter->setPen(pen);
    painter->setBrush(index.data(Qt::BackgroundRole).value<QColor>());
    // The pen straddles the outline: inset by half its width so the border stays inside the cell.
    const qreal inset = border / 2.0;
    painter->drawEllipse(QRectF(orb).adjusted(inset, inset, -inset, -inset));
    QFont font = option.font;
    font.setWeight(QFont::ExtraBold);
    // 11 px on a full orb, shrinking with the orb so three digits still fit.
    font.setPixelSize(std::max(ORB_MIN_NUMBER_PX, 11 * orb.width() / ORB_MAX_DIAMETER));
    painter->setFont(font);
    painter->setPen(index.data(Qt::ForegroundRole).value<QColor>());
    painter->drawText(orb, Qt::AlignCenter, index.data(Qt::DisplayRole).toString());
    painter->restore();
}

QSize AccountOrbDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const {
    return {FULL_CELL, FULL_CELL};
}

AccountMatrixView::AccountMatrixView(QWidget *parent) : QTableView(parent) {
    setObjectName(QStringLiteral("accountMatrix"));
    horizontalHeader()->hide();
    verticalHeader()->hide();
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setMinimumSectionSize(1);
    setShowGrid(false);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Only a matrix too narrow for the smallest readable orbs scrolls, sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMouseTracking(true);
    viewport()->setCursor(Qt::PointingHandCursor);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    // The application's table padding would shrink the viewport below the four rows of orbs.
    setStyleSheet(QStringLiteral("QTableView#accountMatrix{background:transparent;border:none;padding:0;}"));
    // The width comes from the card; the matrix adapts to it rather than asking for more.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setItemDelegate(new AccountOrbDelegate(this));
    connect(this, &QTableView::clicked, this, [this](const QModelIndex &index) {
        const int slot = AccountMatrixModel::slot_of(index);
        if (slot >= 0)
            Q_EMIT select_account_by_index(slot);
    });
    _apply_cell_size(FULL_CELL);
}

// The view does not own the model. Reapplying the unchanged _cell sets the section sizes again but
// leaves the height alone.
void AccountMatrixView::set_matrix_model(AccountMatrixModel *model) {
    _model = model;
    setModel(model);
    _apply_cell_size(_cell);
}

// With 50 columns, 1500 px gives 30 px cells, and 2000 px gives 40, cut to 38. Division rounds
// down, so up to 49 px can stay unused on the right.
int AccountMatrixView::cell_size_for_width(int width) {
    return std::clamp(width / MATRIX_COLUMNS, SMALLEST_CELL, FULL_CELL);
}

int AccountMatrixView::orb_diameter() const { return std::max(1, _cell - ORB_SPACING); }

QRect AccountMatrixView::orb_rect(int slot) const {
    if (!_model)
        return {};
    return orb_in_cell(visualRect(_model->index_of_slot(slot)));
}

QSize AccountMatrixView::sizeHint() const { return {MATRIX_COLUMNS * FULL_CELL, MATRIX_ROWS * _cell}; }

QSize AccountMatrixView::minimumSizeHint() const {
    return {MATRIX_COLUMNS * SMALLEST_CELL, MATRIX_ROWS * _cell};
}

void AccountMatrixView::resizeEvent(QResizeEvent *event) {
    QTableView::resizeEvent(event);
    _apply_cell_size(cell_size_for_width(event->size().width()));
}

void AccountMatrixView::_apply_cell_size(int cell) {
    const bool scrolls = width() > 0 && width() < MATRIX_COLUMNS * cell;
    const bool changed = cell != _cell || scrolls != _scrolls;
    _cell = cell;
    _scrolls = scrolls;
    horizontalHeader()->setDefaultSectionSize(cell);
    verticalHeader()->setDefaultSectionSize(cell);
    if (changed) {
        // Only the height follows the width (and the scroll bar, when the orbs need one); the width
        // never follows the cells.
        setFixedHeight(MATRIX_ROWS * cell + (scrolls ? horizontalScrollBar()->sizeHint().height() : 0));
        updateGeometry();
    }
}
