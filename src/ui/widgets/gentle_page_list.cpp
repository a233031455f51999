/*
 * Replaces a scroll area's paging through an event filter on two objects: key presses are caught
 * on the area, resizes on its viewport. Both the keys and the scroll bar's page step take their
 * distance from one calculation, so they agree. A resize only schedules setting the step again.
 */
#include "ui/widgets/gentle_page_list.h"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>

GentlePaging *GentlePaging::install(QAbstractScrollArea *area) { return new GentlePaging(area); }

GentlePaging::GentlePaging(QAbstractScrollArea *area) : QObject(area), _area(area), _viewport(area->viewport()) {
    area->installEventFilter(this);
    area->viewport()->installEventFilter(this);
    _apply_gentle_page_step();
}

int GentlePaging::_page_base() {
    const int viewport_height = std::max(1, _area->viewport()->height());
    const auto *view = qobject_cast<const QAbstractItemView *>(_area);
    if (!view || view->verticalScrollMode() == QAbstractItemView::ScrollPerPixel)
        return viewport_height;
    // Scrolling by items: the list counts its page in items. A step other than the one set here
    // is the list's own, set when it laid itself out anew.
    const int current = _area->verticalScrollBar()->pageStep();
    // Remembering the list's own step stops the shortening from compounding: a natural step of 10
    // becomes 5, and the next call sees 5 equal to _applied_step and still works from 10, not from
    // 5, which would give 2.
    if (current != _applied_step)
        _natural_step = current;
    return _natural_step > 0 ? _natural_step : viewport_height;
}

int GentlePaging::_gentle_page_delta() {
    return std::max(1, static_cast<int>(std::floor(_page_base() * page_step_ratio)));
}

void GentlePaging::_apply_gentle_page_step() {
    _apply_pending = false;
    const int step = _gentle_page_delta();
    _applied_step = step;
    _area->verticalScrollBar()->setPageStep(step);
}

bool GentlePaging::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _area && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_PageDown || key->key() == Qt::Key_PageUp) {
            QScrollBar *bar = _area->verticalScrollBar();
            const int delta = _gentle_page_delta();
            const int target = bar->value() + (key->key() == Qt::Key_PageDown ? delta : -delta);
            bar->setValue(std::clamp(target, bar->minimum(), bar->maximum()));
            // Consuming the key keeps the list from also moving by its own page.
            return true;
        }
    } else if (watched == _viewport && event->type() == QEvent::Resize && !_apply_pending) {
        // After the list's own resize handling, which may set its page step anew.
        _apply_pending = true;
        // A burst of resizes shares one timer, since _apply_pending stays set until it fires.
        // Having this object as context cancels the call if the helper is destroyed first.
        QTimer::singleShot(0, this, [this] { _apply_gentle_page_step(); });
    }
    return QObject::eventFilter(watched, event);
}

GentlePageList::GentlePageList(QWidget *parent) : QListWidget(parent), _paging(GentlePaging::install(this)) {}

GentlePageListView::GentlePageListView(QWidget *parent)
    : QListView(parent), _paging(GentlePaging::install(this)) {}
