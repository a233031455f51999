/*
 * Sets up a list view whose look comes from its delegate and whose selection lives in the model. A
 * click is turned into a signal carrying a copy of the row, and each model reset schedules a new
 * page step. `set_dialog_model` may be called again, also with null.
 */
#include "ui/workbench/dialog_list_view.h"

#include "ui/workbench/dialog_list_delegate.h"
#include "ui/workbench/dialog_list_model.h"

#include <QTimer>

DialogListView::DialogListView(QWidget *parent)
    : GentlePageListView(parent), _delegate(new DialogListDelegate(this)) {
    setObjectName(QStringLiteral("chatList"));
    setItemDelegate(_delegate);
    // Qt then measures one row and uses its size for all, which holds only while the delegate
    // gives every row one height.
    setUniformItemSizes(true);
    setSpacing(ITEM_SPACING);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    setContextMenuPolicy(Qt::CustomContextMenu);
    viewport()->setAutoFillBackground(false);
    connect(this, &QListView::clicked, this, [this](const QModelIndex &index) {
        if (index.isValid())
            Q_EMIT dialog_clicked(index.data(DialogListModel::RowRole).value<DialogListRow>());
    });
}

void DialogListView::set_dialog_model(DialogListModel *model) {
    // Without this, a replaced model that lives on would still trigger page steps with its resets.
    if (_model)
        disconnect(_model, nullptr, this, nullptr);
    _model = model;
    setModel(model);
    if (!model)
        return;
    // A new set of rows changes the page length; the gentle step follows once the layout ran.
    connect(model, &QAbstractItemModel::modelReset, this,
            [this] { QTimer::singleShot(0, this, [this] { _apply_gentle_page_step(); }); });
}
