/*
 * Turns resize and mouse events of the watched widgets into three signals. The event filter sees
 * an event before its widget does, notes whether a splitter handle is held, and passes a viewport
 * resize to one of two schedulers. Each scheduler compares the width with the last one it accepted
 * and starts a single timer whose callback emits the signal. Releasing the handle runs both
 * schedulers again, so a width changed during the drag is picked up then.
 */
#include "ui/workbench/chat_resize_coordinator.h"

#include "ui/workbench/workbench_timing.h"

#include <QEvent>
#include <cstdlib>
#include <QSplitter>
#include <QTimer>
#include <QToolTip>

using namespace workbench_timing;

ChatResizeCoordinator::ChatResizeCoordinator(QObject *parent) : QObject(parent) {}

// Only the handles present at this call get the filter, so the panes have to be in the splitter
// before it is watched.
void ChatResizeCoordinator::watch_splitter(QSplitter *splitter) {
    connect(splitter, &QSplitter::splitterMoved, this, &ChatResizeCoordinator::_on_splitter_moved);
    for (int i = 0; i < splitter->count(); ++i) {
        QObject *handle = splitter->handle(i);
        handle->installEventFilter(this);
        _splitter_handles.append(QPointer<QObject>(handle));
    }
}

void ChatResizeCoordinator::watch_dialog_viewport(QWidget *viewport) {
    _dialog_viewport = viewport;
    viewport->installEventFilter(this);
}

void ChatResizeCoordinator::watch_message_viewport(QWidget *viewport) {
    _message_viewport = viewport;
    viewport->installEventFilter(this);
}

void ChatResizeCoordinator::watch_chat_header(QWidget *header) {
    _chat_header = header;
    header->installEventFilter(this);
}

// Compares addresses only. A handle already destroyed has become a null pointer in the list and
// matches no watched object.
bool ChatResizeCoordinator::_is_splitter_handle(QObject *watched) const {
    for (const QPointer<QObject> &handle : _splitter_handles)
        if (handle.data() == watched)
            return true;
    return false;
}

bool ChatResizeCoordinator::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    // Only these reach the checks below; the events of a widget being destroyed stop here.
    const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                       type == QEvent::MouseButtonDblClick;
    if (!mouse && type != QEvent::Resize)
        return QObject::eventFilter(watched, event);
    if (mouse && _is_splitter_handle(watched)) {
        if (type == QEvent::MouseButtonPress) {
            _splitter_resize_active = true;
            QToolTip::hideText();
        } else if (type == QEvent::MouseButtonRelease || type == QEvent::MouseButtonDblClick) {
            QToolTip::hideText();
            // The filter runs before the handle gets the release, so the end of the drag is put
            // off to the event loop, after the splitter has dealt with it.
            QTimer::singleShot(0, this, &ChatResizeCoordinator::_finish_splitter_resize);
        }
    } else if (type == QEvent::Resize) {
        if (watched == _chat_header)
            QTimer::singleShot(0, this, &ChatResizeCoordinator::header_resized);
        else if (watched == _message_viewport)
            _schedule_message_resize_refresh();
        else if (watched == _dialog_viewport)
            _schedule_dialog_resize_refresh();
    }
    return QObject::eventFilter(watched, event);
}

void ChatResizeCoordinator::_on_splitter_moved() {
    if (_splitter_resize_active)
        QToolTip::hideText();
}

void ChatResizeCoordinator::_finish_splitter_resize() {
    // Has to come first: both schedulers return at once while the flag is set.
    _splitter_resize_active = false;
    _schedule_visible_lists_after_resize(SPLITTER_RELEASE_RESIZE_DELAY_MS);
}

void ChatResizeCoordinator::_schedule_visible_lists_after_resize(int delay) {
    _schedule_dialog_resize_refresh(delay);
    _schedule_message_resize_refresh(delay);
}

void ChatResizeCoordinator::_schedule_dialog_resize_refresh(int delay) {
    // Returns before the width is recorded, so the whole change made during a drag still counts
    // when the handle is released.
    if (_splitter_resize_active || !_dialog_viewport)
        return;
    const int width = _dialog_viewport->width();
    // With 300 px recorded and a threshold of 12, a width of 311 is ignored and 312 passes.
    // Ignored widths are not recorded, so small steps add up.
    if (std::abs(width - _last_dialog_viewport_width) < DIALOG_RESIZE_THRESHOLD_PX)
        return;
    _last_dialog_viewport_width = width;
    if (_dialog_resize_scheduled)
        return;
    _dialog_resize_scheduled = true;
    QTimer::singleShot(delay, this, [this] {
        // Cleared before the signal, so a resize caused by a slot can schedule the next refresh.
        _dialog_resize_scheduled = false;
        Q_EMIT dialog_resize_refresh();
    });
}

// Has its own width and pending flag, so a waiting dialog refresh never holds back this one.
void ChatResizeCoordinator::_schedule_message_resize_refresh(int delay) {
    if (_splitter_resize_active || !_message_viewport)
        return;
    const int width = _message_viewport->width();
    if (std::abs(width - _last_message_viewport_width) < MESSAGE_RESIZE_THRESHOLD_PX)
        return;
    _last_message_viewport_width = width;
    if (_message_resize_scheduled)
        return;
    _message_resize_scheduled = true;
    QTimer::singleShot(delay, this, [this] {
        _message_resize_scheduled = false;
        Q_EMIT message_resize_refresh();
    });
}
