#pragma once

#include <QDate>
#include <QString>
#include <QStyledItemDelegate>
#include <QVariant>

class QListWidget;
class QListWidgetItem;

// Day separators of the message list: the first message of each day gets a band above its bubble
// in which the list's delegate paints the day ("今天", "昨天", "3月5日", "2025年12月31日"). The bubble's
// wrap only leaves the room; no widget is made for a separator. GUI thread.
namespace message_days {
// Item data roles: the message's local day (a QDate), and the separator text shown above it.
inline constexpr int DAY_KEY_ROLE = Qt::UserRole + 41;
inline constexpr int DAY_LABEL_ROLE = Qt::UserRole + 42;
// The band's height, and the wrap's own margins without it.
inline constexpr int BAND_HEIGHT = 34;
inline constexpr int WRAP_MARGIN_H = 10;
inline constexpr int WRAP_MARGIN_V = 4;

// The local day of a message date (invalid when the value is no date-time).
QDate day_of(const QVariant &date);
// The separator text of `day` seen on `today`.
QString day_label(const QDate &day, const QDate &today);
// Gives every message item the separator it needs now (the first item of each day one, the others
// none), adjusting the wrap's top margin and the item's height where it changes.
void refresh(QListWidget *list);
// The item's separator set to `label` (empty: none), adjusting its wrap and height.
void apply_label(QListWidget *list, QListWidgetItem *item, const QString &label);
}  // namespace message_days

// Paints the items as the default delegate does, and each day separator in its band.
class MessageDayDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
};
