/*
 * Holds the review items behind the list view and turns each new list into row changes.
 * apply_items() removes, moves, inserts and updates rows one step at a time, while reset_items()
 * swaps everything. data() derives what a row shows from the stored item and from a separate set
 * of ids whose decision is under way. That set is keyed by id and untouched by both ways of
 * loading, so a mark outlives reloads until set_action_pending() clears it.
 */
#include "ui/workbench/review_list_model.h"

#include "ui/workbench/review_display.h"

#include <QHash>

namespace {

// Compares every entry that to_map() writes; a field left out of that map would change without the
// row being repainted.
bool same_item(const ReviewItem &a, const ReviewItem &b) {
    return a.to_map() == b.to_map();
}

}  // namespace

ReviewListModel::ReviewListModel(QObject *parent) : QAbstractListModel(parent) {}

int ReviewListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_items.size());
}

QVariant ReviewListModel::data(const QModelIndex &index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ReviewItem &item = _items.at(index.row());
    switch (role) {
        case Qt::DisplayRole:
        case NameRole:
            return review_display::row_name(item);
        case Qt::ToolTipRole:
            return review_display::tool_tip(item);
        case ItemRole:
            return QVariant::fromValue(item);
        case ItemIdRole:
            return item.id;
        case StatusRole:
            return item.status;
        case TimeRole:
            return review_display::short_time(item);
        case ContentRole:
            return review_display::content_line(item);
        case StatusTextRole:
            return review_display::status_text(item.status, item.result_text);
        case HasActionsRole:
            // Stays true while a decision is under way, so the row keeps its buttons and only
            // ActionsEnabledRole turns false.
            return item.status == QLatin1String("pending_review");
        case ActionsEnabledRole:
            return item.status == QLatin1String("pending_review") && !_pending_actions.contains(item.id);
        default:
            return {};
    }
}

QHash<int, QByteArray> ReviewListModel::roleNames() const {
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(ItemRole, "item");
    names.insert(ItemIdRole, "item_id");
    names.insert(StatusRole, "status");
    names.insert(NameRole, "name");
    names.insert(TimeRole, "time");
    names.insert(ContentRole, "content");
    names.insert(StatusTextRole, "status_text");
    names.insert(HasActionsRole, "has_actions");
    names.insert(ActionsEnabledRole, "actions_enabled");
    return names;
}

void ReviewListModel::apply_items(const QList<ReviewItem> &items) {
    QSet<qint64> wanted;
    for (const ReviewItem &item : items)
        wanted.insert(item.id);

    // 1. Rows whose item left the list, from the bottom so the rows above keep their numbers.
    for (int row = static_cast<int>(_items.size()) - 1; row >= 0; --row) {
        if (wanted.contains(_items.at(row).id))
            continue;
        // Neighbouring unwanted rows go in one removal. With ids 1, 2, 3, 4 and only 1 and 4
        // wanted, row 2 extends down to first = 1, rows 1 to 2 go, and the loop continues at row
        // 0.
        int first = row;
        while (first > 0 && !wanted.contains(_items.at(first - 1).id))
            --first;
        beginRemoveRows({}, first, row);
        _items.remove(first, row - first + 1);
        endRemoveRows();
        row = first;
    }

    // 2. Walk the new order: a row already in place is compared, one further down is moved up, a
    //    new item is inserted. A changed item usually just moves to the top (newest update first).
    for (int target = 0; target < items.size(); ++target) {
        const ReviewItem &item = items.at(target);
        int found = -1;
        // Rows above `target` already match the new order, so the search starts there. Rows A, B,
        // C with new items C, A, D: B is removed, C moves from 1 to 0, A is in place, D is
        // inserted at 2. This counts on ids being unique.
        for (int row = target; row < _items.size(); ++row) {
            if (_items.at(row).id == item.id) {
                found = row;
                break;
            }
        }
        if (found < 0) {
            beginInsertRows({}, target, target);
            _items.insert(target, item);
            endInsertRows();
            continue;
        }
        if (found != target) {
            // `found` is greater than `target` here, so the move goes upwards and Qt's destination
            // row equals the final index that QList::move() takes.
            beginMoveRows({}, found, found, {}, target);
            _items.move(found, target);
            endMoveRows();
        }
        // Compared after the move, so dataChanged names the row's final position.
        if (!same_item(_items.at(target), item)) {
            _items[target] = item;
            _emit_row_changed(target);
        }
    }
}

void ReviewListModel::reset_items(const QList<ReviewItem> &items) {
    beginResetModel();
    _items = items;
    endResetModel();
}

int ReviewListModel::row_of(qint64 item_id) const {
    for (int row = 0; row < _items.size(); ++row) {
        if (_items.at(row).id == item_id)
            return row;
    }
    return -1;
}

qint64 ReviewListModel::item_id_at(int row) const {
    return row >= 0 && row < _items.size() ? _items.at(row).id : 0;
}

void ReviewListModel::set_action_pending(qint64 item_id, bool pending) {
    // Worked out before the insertion below, since afterwards the id would be found in either
    // case. The mark is kept even when no row has this id at the moment.
    const bool changed = pending ? !_pending_actions.contains(item_id) : _pending_actions.remove(item_id);
    if (pending)
        _pending_actions.insert(item_id);
    if (!changed)
        return;
    const int row = row_of(item_id);
    if (row >= 0)
        _emit_row_changed(row);
}

void ReviewListModel::_emit_row_changed(int row) {
    const QModelIndex at = index(row);
    Q_EMIT dataChanged(at, at);
}
