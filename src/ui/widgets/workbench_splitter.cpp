/*
 * Scales a set of designed pane sizes down when the splitter is too small for them, and draws its
 * own wide handles. The fit is worked out again on every resize from the designed sizes, not the
 * current ones, so shrinking and growing back doesn't add up rounding errors. It applies until the
 * user drags a handle; from then on the splitter's own layout decides.
 */
#include "ui/widgets/workbench_splitter.h"

#include <QPainter>

#include <algorithm>
#include <numeric>

WorkbenchSplitterHandle::WorkbenchSplitterHandle(Qt::Orientation orientation, QSplitter *parent)
    : QSplitterHandle(orientation, parent) {
    setCursor(orientation == Qt::Horizontal ? Qt::SplitHCursor : Qt::SplitVCursor);
    setToolTip(QStringLiteral("按住这里左右拖动，可调整聊天列表 / 聊天窗口 / 审核发送宽度"));
}

QSize WorkbenchSplitterHandle::sizeHint() const {
    // Only the thickness across the panes matters; the splitter stretches the handle along the
    // other side.
    return orientation() == Qt::Horizontal ? QSize(16, 1) : QSize(1, 16);
}

void WorkbenchSplitterHandle::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect area = rect();
    painter.fillRect(area, QColor(18, 31, 44, 230));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(109, 177, 255, 185));
    if (orientation() == Qt::Horizontal) {
        const int x = area.center().x();
        painter.drawRoundedRect(QRectF(x - 3, area.top() + 18, 6, area.height() - 36), 3, 3);
        QPen grip(QColor(213, 236, 255, 210));
        grip.setWidth(1);
        painter.setPen(grip);
        const int y = area.center().y();
        for (const int offset : {-24, -12, 0, 12, 24})
            painter.drawLine(x - 3, y + offset, x + 3, y + offset);
    } else {
        const int y = area.center().y();
        painter.drawRoundedRect(QRectF(area.left() + 18, y - 3, area.width() - 36, 6), 3, 3);
    }
}

WorkbenchSplitter::WorkbenchSplitter(Qt::Orientation orientation, QWidget *parent) : QSplitter(orientation, parent) {
    // setSizes doesn't emit splitterMoved, so the fitting done here is not mistaken for a drag.
    connect(this, &QSplitter::splitterMoved, this, [this] { _arranged_by_operator = true; });
}

void WorkbenchSplitter::set_designed_sizes(const QList<int> &sizes) {
    _designed = sizes;
    setSizes(sizes);
    _fit_designed_sizes();
}

QList<int> WorkbenchSplitter::fitted_sizes(const QList<int> &designed, const QList<int> &minimums, int available) {
    const int total = std::accumulate(designed.begin(), designed.end(), 0);
    // An empty or all-zero design leaves here too, which keeps the divisions by total and the
    // max_element below valid.
    if (total <= 0 || available >= total)
        return designed;
    available = std::max(0, available);
    QList<int> sizes;
    QList<int> floors;
    for (qsizetype i = 0; i < designed.size(); ++i) {
        // value(i) yields 0 where the list of minimums is shorter than the design.
        const int floor = std::max(0, minimums.value(i));
        floors.append(floor);
        // Designed 300, 600, 300 with minimums 250, 300, 200 in 900 px gives 225, 450, 225, and
        // the first is lifted to 250: 25 px too many.
        sizes.append(std::max(floor, int(qint64(designed[i]) * available / total)));
    }
    // Panes lifted to their minimum take room from the others, in proportion to what those have
    // above their own minimum; what rounding leaves over goes to the largest pane, what it takes
    // too much comes from the pane with the most room above its minimum.
    int over = std::accumulate(sizes.begin(), sizes.end(), 0) - available;
    int slack = 0;
    for (qsizetype i = 0; i < sizes.size(); ++i)
        slack += sizes[i] - floors[i];
    if (over > 0 && slack > 0) {
        // Continuing that example, the slack is 0 + 150 + 25 = 175 and 25 is taken: the panes give
        // up 0, 21 and 3, leaving 250, 429, 222. If the minimums alone exceed the space, all slack
        // is taken and the panes end at their minimums, wider in sum than available.
        const int taken = std::min(over, slack);
        for (qsizetype i = 0; i < sizes.size(); ++i)
            sizes[i] -= int(qint64(sizes[i] - floors[i]) * taken / slack);
    }
    // The example now sums to 901, so the rest is -1 and the middle pane, 129 above its minimum,
    // goes to 428.
    const int rest = available - std::accumulate(sizes.begin(), sizes.end(), 0);
    if (rest > 0) {
        *std::max_element(sizes.begin(), sizes.end()) += rest;
    } else if (rest < 0) {
        qsizetype roomiest = 0;
        for (qsizetype i = 1; i < sizes.size(); ++i)
            if (sizes[i] - floors[i] > sizes[roomiest] - floors[roomiest])
                roomiest = i;
        sizes[roomiest] -= std::min(-rest, sizes[roomiest] - floors[roomiest]);
    }
    return sizes;
}

void WorkbenchSplitter::resizeEvent(QResizeEvent *event) {
    QSplitter::resizeEvent(event);
    _fit_designed_sizes();
}

void WorkbenchSplitter::_fit_designed_sizes() {
    // Until there are as many panes as designed sizes, the two lists can't be matched by index.
    if (_designed.size() != count() || _arranged_by_operator)
        return;
    const bool horizontal = orientation() == Qt::Horizontal;
    int available = horizontal ? width() : height();
    QList<int> minimums;
    for (int i = 0; i < count(); ++i) {
        // Handles lie between panes, so three panes lose two handle widths.
        available -= i > 0 ? handleWidth() : 0;
        const QWidget *pane = widget(i);
        // An explicit minimum and the one the pane's content asks for both count; the larger wins
        // in each direction.
        const QSize least = pane->minimumSize().expandedTo(pane->minimumSizeHint());
        minimums.append(horizontal ? least.width() : least.height());
    }
    if (available <= 0)
        return;
    const int total = std::accumulate(_designed.begin(), _designed.end(), 0);
    // Where the designed sizes fit, the splitter's own stretching handles the extra room.
    if (available >= total)
        return;
    const QList<int> fitted = fitted_sizes(_designed, minimums, available);
    if (fitted != sizes())
        setSizes(fitted);
}

QSplitterHandle *WorkbenchSplitter::createHandle() { return new WorkbenchSplitterHandle(orientation(), this); }
