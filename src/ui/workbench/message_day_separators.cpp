#include "ui/workbench/message_day_separators.h"

#include "ui/workbench/chat_time.h"

#include <QLayout>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>

namespace message_days {

QDate day_of(const QVariant &date) {
    const QVariant local = localize_dt(date);
    return local.isValid() ? local.toDateTime().date() : QDate();
}

QString day_label(const QDate &day, const QDate &today) {
    if (!day.isValid())
        return {};
    if (day == today)
        return QStringLiteral("今天");
    if (day == today.addDays(-1))
        return QStringLiteral("昨天");
    if (day.year() == today.year())
        return QStringLiteral("%1月%2日").arg(day.month()).arg(day.day());
    return QStringLiteral("%1年%2月%3日").arg(day.year()).arg(day.month()).arg(day.day());
}

void apply_label(QListWidget *list, QListWidgetItem *item, const QString &label) {
    const QVariant current = item->data(DAY_LABEL_ROLE);
    const QString old = current.toString();
    if (current.isValid() && old == label)
        return;
    item->setData(DAY_LABEL_ROLE, label);
    QWidget *wrap = list->itemWidget(item);
    if (!wrap || !wrap->layout())
        return;
    const int band = label.isEmpty() ? 0 : BAND_HEIGHT;
    const int old_band = old.isEmpty() ? 0 : BAND_HEIGHT;
    wrap->layout()->setContentsMargins(WRAP_MARGIN_H, WRAP_MARGIN_V + band, WRAP_MARGIN_H, WRAP_MARGIN_V);
    if (band != old_band) {
        QSize size = item->sizeHint();
        size.setHeight(size.height() + band - old_band);
        item->setSizeHint(size);
    }
}

void refresh(QListWidget *list) {
    const QDate today = QDate::currentDate();
    QDate previous;
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem *item = list->item(i);
        const QVariant key = item->data(DAY_KEY_ROLE);
        if (!key.isValid())
            continue;  // a placeholder
        const QDate day = key.toDate();
        QString label;
        if (day.isValid() && day != previous)
            label = day_label(day, today);
        if (day.isValid())
            previous = day;
        apply_label(list, item, label);
    }
}

}  // namespace message_days

void MessageDayDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                               const QModelIndex &index) const {
    QStyledItemDelegate::paint(painter, option, index);
    const QString label = index.data(message_days::DAY_LABEL_ROLE).toString();
    if (label.isEmpty())
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QFont font = option.font;
    font.setPointSizeF(std::max(8.0, font.pointSizeF() - 1.0));
    painter->setFont(font);
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(label) + 24;
    const int height = metrics.height() + 8;
    const QRect band(option.rect.left(), option.rect.top(), option.rect.width(), message_days::BAND_HEIGHT);
    const QRect pill(band.center().x() - width / 2, band.center().y() - height / 2 + 2, width, height);
    QPainterPath path;
    path.addRoundedRect(pill, height / 2.0, height / 2.0);
    painter->fillPath(path, QColor(46, 66, 90, 235));
    painter->setPen(QColor(0xdd, 0xe6, 0xf0));
    painter->drawText(pill, Qt::AlignCenter, label);
    painter->restore();
}
