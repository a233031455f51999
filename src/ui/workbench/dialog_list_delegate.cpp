/*
 * Paints one dialog row from the model's roles: background, avatar, a right column with the time
 * above a badge or marks, and the title over the preview in the room left between. The order
 * matters for the layout, since the badge's width decides how wide the right column is and that
 * decides where the texts are cut. Whether a row looks selected comes from the model's role, not
 * from the view's own selection state.
 */
#include "ui/workbench/dialog_list_delegate.h"

#include "ui/workbench/dialog_list_model.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>

namespace {

constexpr int AVATAR = DialogListModel::AVATAR_DIAMETER;
constexpr int MARK_SIZE = 12;

QFont title_font(const QFont &base) {
    QFont font = base;
    font.setWeight(QFont::Bold);
    return font;
}

// A drawing pin: round head, short needle.
void paint_pin_mark(QPainter *painter, const QRect &box, const QColor &color) {
    painter->save();
    painter->setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    painter->setBrush(color);
    // QRect::center() rounds down: in a 12 pixel box at 0,0 it is x = 5, so the head sits at 6.5,
    // 4 and spans 3.3 to 9.7 across. The needle ends at 2, 10.
    const QPointF head(box.center().x() + 1.5, box.top() + 4.0);
    painter->drawEllipse(head, 3.2, 3.2);
    painter->drawLine(head, QPointF(box.left() + 2.0, box.bottom() - 1.0));
    painter->restore();
}

// A loudspeaker crossed out.
void paint_mute_mark(QPainter *painter, const QRect &box, const QColor &color) {
    painter->save();
    painter->setPen(QPen(color, 1.4, Qt::SolidLine, Qt::RoundCap));
    painter->setBrush(color);
    // The offsets below are fixed for a 12 pixel box and do not follow MARK_SIZE; changing that
    // constant alone would move the marks without scaling them.
    const qreal x = box.left();
    const qreal y = box.top();
    QPainterPath speaker;
    speaker.moveTo(x + 1, y + 4);
    speaker.lineTo(x + 4, y + 4);
    speaker.lineTo(x + 7.5, y + 1);
    speaker.lineTo(x + 7.5, y + 11);
    speaker.lineTo(x + 4, y + 8);
    speaker.lineTo(x + 1, y + 8);
    speaker.closeSubpath();
    painter->drawPath(speaker);
    painter->drawLine(QPointF(x, y + 11.5), QPointF(x + 11.5, y + 0.5));
    painter->restore();
}

}  // namespace

DialogListDelegate::DialogListDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

QFont DialogListDelegate::badge_font(const QFont &base) {
    QFont font = base;
    // A pixel size keeps the badge text independent of the view's font size, as the pill's height
    // is fixed too.
    font.setPixelSize(11);
    font.setWeight(QFont::ExtraBold);
    return font;
}

int DialogListDelegate::badge_width(const QString &text, const QFontMetrics &metrics) {
    // `metrics` must belong to badge_font, or the text may not fit its pill. The 12 pixels are
    // padding for both sides: a text 20 wide asks for 32, and the floor wins when it is larger.
    // Three characters, as in "99+", already take the wider floor.
    const int floor = text.size() >= 3 ? BADGE_WIDE_MIN_WIDTH : BADGE_MIN_WIDTH;
    return std::max(floor, metrics.horizontalAdvance(text) + 12);
}

QSize DialogListDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const {
    // The list view stretches every row to its width; this is the narrowest row that still shows the
    // avatar and the time.
    return {MARGIN_H + AVATAR + SPACING + META_WIDTH + MARGIN_H, ROW_HEIGHT};
}

void DialogListDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    if (!index.isValid())
        return;
    // The view goes on to paint other rows with the same painter, so the pens, fonts and hints set
    // here are undone at the end. The return above comes before the save to keep the pair
    // balanced.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);

    const QRect row = option.rect;
    const bool selected = index.data(DialogListModel::SelectedRole).toBool();
    painter->setPen(Qt::NoPen);
    painter->setBrush(selected ? SELECTED_BACKGROUND : IDLE_BACKGROUND);
    painter->drawRoundedRect(row, ROW_RADIUS, ROW_RADIUS);

    // Avatar: the decoded picture, else initials on the name's colour.
    const QRect avatar(row.left() + MARGIN_H, row.top() + (row.height() - AVATAR) / 2, AVATAR, AVATAR);
    const QPixmap picture = index.data(DialogListModel::AvatarRole).value<QPixmap>();
    // A null pixmap means there is no picture to show yet or at all.
    if (!picture.isNull()) {
        painter->drawPixmap(avatar, picture);
    } else {
        painter->setBrush(QColor(index.data(DialogListModel::AvatarColorRole).toString()));
        painter->drawEllipse(avatar);
        QFont initials_font = title_font(option.font);
        initials_font.setWeight(QFont::ExtraBold);
        painter->setFont(initials_font);
        painter->setPen(Qt::white);
        painter->drawText(avatar, Qt::AlignCenter, index.data(DialogListModel::InitialsRole).toString());
    }

    const QRect content = row.adjusted(MARGIN_H, MARGIN_V, -MARGIN_H, -MARGIN_V);
    const QString badge = index.data(DialogListModel::BadgeRole).toString();
    const QFont small_font = badge_font(option.font);
    const QFontMetrics small_metrics(small_font);
    // Zero without a badge, which leaves the column at META_WIDTH; a wide badge widens it and
    // takes the room from the title and preview.
    const int badge_w = badge.isEmpty() ? 0 : badge_width(badge, small_metrics);
    const int meta_w = std::max(META_WIDTH, badge_w);
    // QRect::right() is the last pixel inside, hence the + 1: with right 199 and width 50 the
    // column starts at 150 and covers 150 to 199.
    const QRect meta(content.right() - meta_w + 1, content.top(), meta_w, content.height());

    // Time, top right.
    painter->setFont(option.font);
    // The background was drawn without a pen, and text needs one to appear; the badge text below
    // sets its own for the same reason.
    painter->setPen(META_COLOR);
    painter->drawText(meta, Qt::AlignRight | Qt::AlignTop, index.data(DialogListModel::TimeRole).toString());

    // Badge, or the pin and mute marks, bottom right.
    if (!badge.isEmpty()) {
        const QRect pill(meta.right() - badge_w + 1, meta.bottom() - BADGE_HEIGHT + 1, badge_w, BADGE_HEIGHT);
        painter->setPen(Qt::NoPen);
        painter->setBrush(BADGE_BACKGROUND);
        // A radius of half the height gives the pill fully round ends.
        painter->drawRoundedRect(pill, BADGE_HEIGHT / 2.0, BADGE_HEIGHT / 2.0);
        painter->setFont(small_font);
        painter->setPen(BADGE_TEXT);
        painter->drawText(pill, Qt::AlignCenter, badge);
    } else {
        int right = meta.right();
        const int mark_top = meta.bottom() - MARK_SIZE - 4;
        if (index.data(DialogListModel::PinnedRole).toBool()) {
            paint_pin_mark(painter, QRect(right - MARK_SIZE + 1, mark_top, MARK_SIZE, MARK_SIZE), META_COLOR);
            // Moves the next mark left by its size and a gap of 6: with right at 199 the pin
            // covers 188 to 199 and the mute mark 170 to 181. Without a pin the mute mark takes
            // the outer place.
            right -= MARK_SIZE + 6;
        }
        if (index.data(DialogListModel::MutedRole).toBool())
            paint_mute_mark(painter, QRect(right - MARK_SIZE + 1, mark_top, MARK_SIZE, MARK_SIZE), META_COLOR);
    }

    // Title over preview, between the avatar and the right column, elided to the room left.
    const int text_left = avatar.right() + 1 + SPACING;
    const int text_right = meta.left() - SPACING;
    // A very narrow row would give a negative width; 0 leaves the texts no room instead.
    const int text_width = std::max(0, text_right - text_left);
    const QFont bold = title_font(option.font);
    const QFontMetrics title_metrics(bold);
    const QFontMetrics preview_metrics(option.font);
    const int column_height = title_metrics.height() + 2 + preview_metrics.height();
    // Centres the two lines: a 34 pixel column in 40 pixels starts 3 down. A column taller than
    // the content starts at its top instead of moving above it.
    const int top = content.top() + std::max(0, (content.height() - column_height) / 2);
    painter->setFont(bold);
    painter->setPen(TITLE_COLOR);
    // Cut with the bold font's metrics, as bold text runs wider; the plain metrics would let the
    // title be clipped without its ellipsis.
    painter->drawText(QRect(text_left, top, text_width, title_metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      title_metrics.elidedText(index.data(DialogListModel::TitleRole).toString(), Qt::ElideRight,
                                               text_width));
    painter->setFont(option.font);
    painter->setPen(PREVIEW_COLOR);
    painter->drawText(QRect(text_left, top + title_metrics.height() + 2, text_width, preview_metrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      preview_metrics.elidedText(index.data(DialogListModel::PreviewRole).toString(),
                                                 Qt::ElideRight, text_width));
    painter->restore();
}
