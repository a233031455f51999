#pragma once

#include <QObject>
#include "ui/workbench/workbench_timing.h"

#include <QList>
#include <QPointer>

class QSplitter;
class QWidget;

// Decides when the chat lists re-lay out after a resize: only once the width of a list's viewport
// really changed (12 px for the dialog list, 18 px for the message list), at most once per pending
// window, and never while a splitter handle is held down (once, 80 ms after it is released). It
// watches the widgets it is given and never consumes their events; the page re-lays out on its
// signals. GUI thread.
class ChatResizeCoordinator : public QObject {
    Q_OBJECT
public:
    explicit ChatResizeCoordinator(QObject *parent = nullptr);

    void watch_splitter(QSplitter *splitter);
    void watch_dialog_viewport(QWidget *viewport);
    void watch_message_viewport(QWidget *viewport);
    void watch_chat_header(QWidget *header);

    void _on_splitter_moved();
    void _finish_splitter_resize();
    void _schedule_visible_lists_after_resize(int delay = workbench_timing::VISIBLE_LISTS_RESIZE_DELAY_MS);
    void _schedule_dialog_resize_refresh(int delay = workbench_timing::LIST_RESIZE_REFRESH_DELAY_MS);
    void _schedule_message_resize_refresh(int delay = workbench_timing::LIST_RESIZE_REFRESH_DELAY_MS);

    bool _splitter_resize_active = false;
    int _last_dialog_viewport_width = 0;
    int _last_message_viewport_width = 0;
    bool _dialog_resize_scheduled = false;
    bool _message_resize_scheduled = false;

Q_SIGNALS:
    void dialog_resize_refresh();   // re-populate the dialog list for its new width
    void message_resize_refresh();  // re-render the open dialog's messages for the new width
    void header_resized();          // re-elide the chat header texts

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool _is_splitter_handle(QObject *watched) const;

    // Handles are held as plain objects: events reach the filter while the splitter is being
    // destroyed, when casting one back to its widget class would be undefined.
    QList<QPointer<QObject>> _splitter_handles;
    QPointer<QWidget> _dialog_viewport;
    QPointer<QWidget> _message_viewport;
    QPointer<QWidget> _chat_header;
};
