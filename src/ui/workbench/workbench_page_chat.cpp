// Opening a dialog and its history.
#include "ui/workbench/workbench_page.h"

void WorkbenchPage::open_dialog(const DialogListRow &row, bool automatic) {
    if (automatic && current_peer_id != 0)
        return;
    current_peer_id = row.peer_id;
    current_peer_ref = row.peer_key;
    current_peer_title = row.title;
}
