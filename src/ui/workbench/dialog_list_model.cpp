#include "ui/workbench/dialog_list_model.h"

#include "core/async/spawn.h"
#include "ui/widgets/avatar_label.h"
#include "ui/workbench/chat_time.h"

namespace {

// Whether two rows of the same dialog look the same in the list.
bool same_look(const DialogListRow &a, const DialogListRow &b) {
    // A field `data` shows must be compared here, or a change in it alone would be stored without
    // a repaint. Other fields, such as the username, are stored by `set_rows` but announce
    // nothing.
    return a.title == b.title && a.preview == b.preview && a.unread == b.unread && a.date == b.date &&
           a.pinned == b.pinned && a.muted == b.muted && a.blocked == b.blocked && a.avatar_path == b.avatar_path;
}

QString shown_title(const DialogListRow &row) {
    return row.title.isEmpty() ? DialogListModel::UNNAMED_TITLE
                               : fit_dialog_text(row.title, DialogListModel::TITLE_CHARS);
}

}  // namespace

DialogListModel::DialogListModel(QObject *parent) : QAbstractListModel(parent) {}

int DialogListModel::rowCount(const QModelIndex &parent) const {
    // A flat list: a valid parent is one of the rows, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

Qt::ItemFlags DialogListModel::flags(const QModelIndex &index) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid))
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

QHash<int, QByteArray> DialogListModel::roleNames() const {
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(IdentityRole, "identity");
    names.insert(TitleRole, "title");
    names.insert(PreviewRole, "preview");
    names.insert(TimeRole, "time");
    names.insert(BadgeRole, "badge");
    names.insert(AvatarRole, "avatar");
    names.insert(SelectedRole, "selected");
    return names;
}

QVariant DialogListModel::data(const QModelIndex &index, int role) const {
    // A stale or foreign index gets an empty value here, before `_rows.at` could be asked for a
    // row out of range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const DialogListRow &row = _rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole:
        return shown_title(row);
    case Qt::ToolTipRole: {
        const QString title = row.title.isEmpty() ? UNNAMED_TITLE : row.title;
        // The tooltip carries the whole title and preview, while the title and preview roles are
        // cut to 18 and 22 characters.
        return row.preview.isEmpty() ? title : title + QLatin1Char('\n') + row.preview;
    }
    case RowRole:
        return QVariant::fromValue(row);
    case IdentityRole:
        return _row_peer_identity(row);
    case PreviewRole:
        return fit_dialog_text(row.preview, PREVIEW_CHARS);
    case TimeRole:
        return row.date ? format_clock(QVariant(*row.date)) : QString();
    case BadgeRole:
        return badge_text(row.unread, row.muted);
    case AvatarRole: {
        if (row.avatar_path.isEmpty())
            return QPixmap();
        const QPixmap picture = cached_avatar_picture(row.avatar_path, AVATAR_DIAMETER);
        // The null picture is returned at once so that painting never waits; the row is announced
        // again when the decode succeeds.
        if (picture.isNull())
            _request_avatar(row.avatar_path);
        return picture;
    }
    case InitialsRole:
        return build_initials(row.title.isEmpty() ? QStringLiteral("?") : row.title);
    case AvatarColorRole:
        return avatar_color(row.title.isEmpty() ? QStringLiteral("?") : row.title);
    case SelectedRole:
        // A row without key and id has an empty identity, so without the first test it would count
        // as selected whenever nothing is.
        return !_selected.isEmpty() && _row_peer_identity(row) == _selected;
    case PinnedRole:
        return row.pinned;
    case MutedRole:
        return row.muted;
    case BlockedRole:
        return row.blocked;
    default:
        return {};
    }
}

QString DialogListModel::badge_text(int unread, bool muted) {
    if (muted || unread <= 0)
        return {};
    return QString::number(unread);
}

int DialogListModel::row_of_identity(const QString &identity) const {
    if (identity.isEmpty())
        return -1;
    for (int i = 0; i < _rows.size(); ++i)
        if (_row_peer_identity(_rows.at(i)) == identity)
            return i;
    return -1;
}

void DialogListModel::set_rows(const QList<DialogListRow> &rows, const QString &selected_identity) {
    bool same_order = rows.size() == _rows.size();
    for (int i = 0; same_order && i < rows.size(); ++i)
        same_order = _row_peer_identity(rows.at(i)) == _row_peer_identity(_rows.at(i));
    // A picture that failed may have arrived since (a finished download keeps its path).
    _avatars_failed.clear();
    if (!same_order && _move_into_order(rows))
        same_order = true;
    if (!same_order) {
        beginResetModel();
        _rows = rows;
        _selected = selected_identity;
        endResetModel();
        return;
    }
    const QString previous_selected = _selected;
    _selected = selected_identity;
    int run_start = -1;
    for (int i = 0; i <= rows.size(); ++i) {
        bool changed = false;
        if (i < rows.size()) {
            const QString identity = _row_peer_identity(rows.at(i));
            const bool selection_moved = (identity == previous_selected) != (identity == selected_identity);
            changed = selection_moved || !same_look(rows.at(i), _rows.at(i));
            _rows[i] = rows.at(i);
        }
        if (changed && run_start < 0)
            run_start = i;
        if (!changed && run_start >= 0) {
            Q_EMIT dataChanged(index(run_start), index(i - 1));
            run_start = -1;
        }
    }
}

bool DialogListModel::_move_into_order(const QList<DialogListRow> &rows) {
    if (rows.size() != _rows.size() || rows.isEmpty())
        return false;
    QHash<QString, int> wanted;
    wanted.reserve(rows.size());
    for (const DialogListRow &row : rows)
        wanted.insert(_row_peer_identity(row), 0);
    if (wanted.size() != rows.size())
        return false;
    for (const DialogListRow &row : std::as_const(_rows))
        if (!wanted.contains(_row_peer_identity(row)))
            return false;
    for (int target = 0; target < rows.size(); ++target) {
        const QString identity = _row_peer_identity(rows.at(target));
        if (_row_peer_identity(_rows.at(target)) == identity)
            continue;
        int from = target + 1;
        while (from < _rows.size() && _row_peer_identity(_rows.at(from)) != identity)
            ++from;
        if (from >= _rows.size())
            return false;
        beginMoveRows(QModelIndex(), from, from, QModelIndex(), target);
        _rows.move(from, target);
        endMoveRows();
    }
    return true;
}

bool DialogListModel::update_row(const DialogListRow &row) {
    const int index_of_row = row_of_identity(_row_peer_identity(row));
    if (index_of_row < 0)
        return false;
    _rows[index_of_row] = row;
    Q_EMIT dataChanged(index(index_of_row), index(index_of_row));
    return true;
}

void DialogListModel::set_selected_identity(const QString &identity) {
    if (identity == _selected)
        return;
    const int before = row_of_identity(_selected);
    // Both positions are looked up around this assignment, which comes before the signals so that
    // `SelectedRole` already answers with the new mark.
    _selected = identity;
    const int after = row_of_identity(identity);
    const QList<int> roles{SelectedRole};
    if (before >= 0)
        Q_EMIT dataChanged(index(before), index(before), roles);
    if (after >= 0 && after != before)
        Q_EMIT dataChanged(index(after), index(after), roles);
}

void DialogListModel::_request_avatar(const QString &image_path) const {
    // A path is decoded once at a time, and a failed one is not tried again until `set_rows`
    // clears the failures; otherwise each repaint of a broken picture would start another decode.
    if (_avatars_pending.contains(image_path) || _avatars_failed.contains(image_path))
        return;
    _avatars_pending.insert(image_path);
    // `data` is const, yet the decode needs a mutable target to report to.
    auto *self = const_cast<DialogListModel *>(this);
    spawn(_decode_avatar(QPointer<DialogListModel>(self), image_path), self, QStringLiteral("decode dialog avatar"));
}

QCoro::Task<void> DialogListModel::_decode_avatar(QPointer<DialogListModel> self, QString image_path) {
    auto job = load_avatar_picture(image_path, AVATAR_DIAMETER);
    const QPixmap picture = co_await std::move(job);
    // The model may have been destroyed during the wait, which the QPointer shows as null.
    if (!self)
        co_return;
    self->_avatar_decoded(image_path, picture);
}

void DialogListModel::_avatar_decoded(const QString &image_path, const QPixmap &picture) {
    _avatars_pending.remove(image_path);
    // No row is announced for a failure: the view would ask again and gain nothing, as the
    // initials are already shown.
    if (picture.isNull()) {
        _avatars_failed.insert(image_path);
        return;
    }
    const QList<int> roles{AvatarRole};
    // Several rows can share one picture path, so the search does not stop at the first match.
    for (int i = 0; i < _rows.size(); ++i)
        if (_rows.at(i).avatar_path == image_path)
            Q_EMIT dataChanged(index(i), index(i), roles);
    Q_EMIT avatar_ready(image_path);
}
