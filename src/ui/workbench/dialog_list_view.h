#pragma once

#include "ui/widgets/gentle_page_list.h"
#include "ui/workbench/dialog_list_rows.h"

class DialogListDelegate;
class DialogListModel;

// The dialog list widget: every row the same 66 px height, painted by DialogListDelegate, paged
// gently. The selected (open) dialog is a mark of the model, not the view's own selection, so a
// click only reports the row. Resizing repaints the visible rows and touches no model data.
// GUI thread.
class DialogListView : public GentlePageListView {
    Q_OBJECT
public:
    static constexpr int ITEM_SPACING = 6;

    explicit DialogListView(QWidget *parent = nullptr);

    // Shows `model`; the view does not own it.
    void set_dialog_model(DialogListModel *model);
    DialogListModel *dialog_model() const { return _model; }
    DialogListDelegate *dialog_delegate() const { return _delegate; }

Q_SIGNALS:
    // The operator clicked a row.
    void dialog_clicked(const DialogListRow &row);

private:
    DialogListModel *_model = nullptr;
    DialogListDelegate *_delegate = nullptr;
};
