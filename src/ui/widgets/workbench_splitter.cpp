/*
 * Supplies a QSplitter with custom-painted handles through its createHandle hook. The handle's
 * size hint sets how thick the strip is, and its painting draws a rail down the middle, measured
 * from the current rectangle. Dragging itself stays with Qt's base classes.
 */
#include "ui/widgets/workbench_splitter.h"

#include <QPainter>

WorkbenchSplitterHandle::WorkbenchSplitterHandle(Qt::Orientation orientation, QSplitter *parent)
    : QSplitterHandle(orientation, parent) {
    setCursor(orientation == Qt::Horizontal ? Qt::SplitHCursor : Qt::SplitVCursor);
    setToolTip(QStringLiteral("按住这里左右拖动，可调整聊天列表 / 聊天窗口 / 审核发送宽度"));
}

QSize WorkbenchSplitterHandle::sizeHint() const {
    // Only the 16 across the strip matters; the splitter stretches the other side to its own
    // length.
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
        // The rail is 6 wide and stops 18 short of both ends, so a handle 600 high gets a rail 564
        // long.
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

WorkbenchSplitter::WorkbenchSplitter(Qt::Orientation orientation, QWidget *parent) : QSplitter(orientation, parent) {}

// The new handle is a child of this splitter, which therefore owns it.
QSplitterHandle *WorkbenchSplitter::createHandle() { return new WorkbenchSplitterHandle(orientation(), this); }
