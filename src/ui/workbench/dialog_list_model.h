#pragma once

#include "ui/workbench/dialog_list_rows.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QPixmap>
#include <QPointer>
#include <QSet>

// The rows the dialog list shows, one per filtered dialog. Showing new rows resets the model only
// when other dialogs are shown; the same dialogs in a new order are moved (a live message lifting
// its dialog to the top is one move), and only the rows whose shown content changed are announced,
// so a badge or preview update repaints one row. Avatar pictures are decoded on a worker
// the first time a row's avatar is asked for (initials meanwhile) and announced when ready.
// GUI thread.
class DialogListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        RowRole = Qt::UserRole + 1,  // DialogListRow
        IdentityRole,                // QString
        TitleRole,                   // fitted title, "未命名会话" when empty
        PreviewRole,                 // fitted preview
        TimeRole,                    // local "HH:mm", empty without a time
        BadgeRole,                   // QString: the unread badge, empty when none is shown
        AvatarRole,                  // QPixmap, null until decoded or without a picture
        InitialsRole,                // QString
        AvatarColorRole,             // QString colour of the initials
        SelectedRole,                // bool: the row is the open dialog
        PinnedRole,
        MutedRole,
        BlockedRole,
    };

    static constexpr int AVATAR_DIAMETER = 42;
    static constexpr int TITLE_CHARS = 18;
    static constexpr int PREVIEW_CHARS = 22;
    static inline const QString UNNAMED_TITLE = QStringLiteral("未命名会话");

    explicit DialogListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Shows `rows`, the one whose identity is `selected_identity` marked selected.
    void set_rows(const QList<DialogListRow> &rows, const QString &selected_identity);
    // Replaces the shown row with `row`'s identity in place (one dataChanged); false when none is shown.
    bool update_row(const DialogListRow &row);
    // Moves the selected mark; only the rows that gain or lose it are announced.
    void set_selected_identity(const QString &identity);

    const QList<DialogListRow> &rows() const { return _rows; }
    const QString &selected_identity() const { return _selected; }
    // -1 when no row has `identity`.
    int row_of_identity(const QString &identity) const;

    // The unread badge text: empty for muted rows and counts of 0 or less, else the count.
    static QString badge_text(int unread, bool muted);

Q_SIGNALS:
    // An avatar decoded on the worker has been announced for its rows.
    void avatar_ready(const QString &image_path);

private:
    // The same dialogs in another order: the shown rows are moved into it one by one.
    bool _move_into_order(const QList<DialogListRow> &rows);
    void _request_avatar(const QString &image_path) const;
    void _avatar_decoded(const QString &image_path, const QPixmap &picture);
    static QCoro::Task<void> _decode_avatar(QPointer<DialogListModel> self, QString image_path);

    QList<DialogListRow> _rows;
    QString _selected;
    // Decoding state of avatar pictures; data() asks for them lazily, so only shown rows decode.
    mutable QSet<QString> _avatars_pending;
    mutable QSet<QString> _avatars_failed;
};
