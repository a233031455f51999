#pragma once

#include <QStyledItemDelegate>

// Paints one review row (name, time, content line, and either the approve and reject buttons or
// the status pill) and turns clicks on the buttons into requests. The buttons' rectangles are
// public so that the view's cursor and the tests find them where they are painted. GUI thread.
class ReviewListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int MARGIN_LEFT = 12;
    static constexpr int MARGIN_TOP = 10;
    static constexpr int MARGIN_RIGHT = 12;
    static constexpr int MARGIN_BOTTOM = 10;
    static constexpr int SPACING = 10;
    static constexpr int BUTTON_WIDTH = 42;
    static constexpr int BUTTON_HEIGHT = 32;
    static constexpr int BUTTON_SPACING = 8;
    static constexpr int ROW_GAP = 3;  // above and below the row's card

    explicit ReviewListDelegate(QObject *parent = nullptr);

    // In the coordinates of the row's rectangle `row` (the view's visual rectangle of the index).
    static QRect approve_rect(const QRect &row);
    static QRect reject_rect(const QRect &row);
    // The pill's rectangle for `text` in `row`.
    QRect status_rect(const QRect &row, const QString &text) const;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

Q_SIGNALS:
    void approve_requested(qint64 item_id);
    void reject_requested(qint64 item_id);

private:
    static QRect card_rect(const QRect &row);
    QFont name_font() const;
    QFont small_font() const;
    QFont pill_font() const;

    QFont _base;
};
