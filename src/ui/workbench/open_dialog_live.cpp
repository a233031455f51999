// What live updates change in the open dialog: media warming of a live message and read marks.
#include "ui/workbench/open_dialog_controller.h"

#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_rows.h"
#include "ui/workbench/message_bubble.h"
#include "ui/workbench/message_list_view.h"

#include <QListWidget>
#include <QListWidgetItem>

void OpenDialogController::warm_live_media(const QString &session_name, const QString &peer_key) {
    if (!_chat->designates_open_dialog(session_name, peer_key, _chat->peer_id()))
        return;
    _schedule_media_warm(_chat->dialog_ticket(), _chat->peer_id(), _chat->peer_ref(), 0);
}

void OpenDialogController::_update_current_read_marks(int max_id) {
    MessageListView *view = _widgets.message_view;
    if (!view || max_id <= 0 || !view->list())
        return;
    QListWidget *list = view->list();
    bool changed = false;
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem *item = list->item(i);
        if (!item || !item->data(Qt::UserRole).canConvert<MessageRow>())
            continue;
        MessageRow row = item->data(Qt::UserRole).value<MessageRow>();
        if (!row.out || row.id <= 0 || row.id > max_id || row.peer_read)
            continue;
        row.peer_read = true;
        row.sending = false;
        item->setData(Qt::UserRole, QVariant::fromValue(row));
        if (MessageBubble *bubble = view->bubble_at(i))
            bubble->update_peer_read(true);
        changed = true;
    }
    // The next render of the same rows finds nothing to rebuild.
    if (changed)
        view->_message_render_signature = view->_message_rows_signature(_open_history_rows());
}
