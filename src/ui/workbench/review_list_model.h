#pragma once

#include "storage/records.h"

#include <QAbstractListModel>
#include <QList>
#include <QSet>

// The review list: one row per review item, keyed by the item's id. A new list of items is applied
// as the difference to the rows shown (removals, moves, insertions and changed rows), so the view
// keeps its scroll position and a row under the mouse is not rebuilt; only a change of bucket
// resets the model. GUI thread.
class ReviewListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        ItemRole = Qt::UserRole + 1,  // the ReviewItem
        ItemIdRole,
        StatusRole,
        NameRole,            // the row's name
        TimeRole,            // the short time
        ContentRole,         // "内容：…"
        StatusTextRole,      // the pill text of a row without buttons
        HasActionsRole,      // the row shows approve and reject (status `pending_review`)
        ActionsEnabledRole,  // … and no decision on it is on its way
    };

    explicit ReviewListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Makes the rows equal to `items`, in their order, by differences.
    void apply_items(const QList<ReviewItem> &items);
    // Replaces every row at once (another bucket).
    void reset_items(const QList<ReviewItem> &items);

    const QList<ReviewItem> &items() const { return _items; }
    int row_of(qint64 item_id) const;
    qint64 item_id_at(int row) const;

    // A clicked row's buttons stay disabled while its decision waits or runs.
    void set_action_pending(qint64 item_id, bool pending);
    bool is_action_pending(qint64 item_id) const { return _pending_actions.contains(item_id); }

private:
    void _emit_row_changed(int row);

    QList<ReviewItem> _items;
    QSet<qint64> _pending_actions;
};
