#pragma once

#include <QColor>
#include <QStyledItemDelegate>

class QFontMetrics;

// Paints one dialog of the dialog list: a 66 px rounded row with the round avatar, the title over
// the last-message preview, the time, and the unread badge, or the pin and mute marks when there is
// no badge. Nothing here depends on the row's width beyond eliding, so a resize only repaints.
// GUI thread.
class DialogListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int ROW_HEIGHT = 66;
    static constexpr int MARGIN_H = 12;
    static constexpr int MARGIN_V = 10;
    static constexpr int SPACING = 10;
    static constexpr int META_WIDTH = 42;
    static constexpr int BADGE_HEIGHT = 22;
    static constexpr int BADGE_MIN_WIDTH = 24;
    static constexpr int BADGE_WIDE_MIN_WIDTH = 34;  // counts of 100 and more
    static constexpr int ROW_RADIUS = 14;

    static inline const QColor SELECTED_BACKGROUND = QColor(82, 136, 193, qRound(0.18 * 255));
    static inline const QColor IDLE_BACKGROUND = QColor(255, 255, 255, qRound(0.03 * 255));
    static inline const QColor TITLE_COLOR = QColor(QStringLiteral("#ffffff"));
    static inline const QColor PREVIEW_COLOR = QColor(QStringLiteral("#8ea7c7"));
    static inline const QColor META_COLOR = QColor(QStringLiteral("#7d90a8"));
    static inline const QColor BADGE_BACKGROUND = QColor(QStringLiteral("#64b5f6"));
    static inline const QColor BADGE_TEXT = QColor(QStringLiteral("#072337"));

    explicit DialogListDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The badge's width for `text`: at least 24 px, 34 px from three digits up, and wide enough for
    // the text with room on both sides.
    static int badge_width(const QString &text, const QFontMetrics &metrics);
    // The font of the badge text, derived from the row's font.
    static QFont badge_font(const QFont &base);
};
