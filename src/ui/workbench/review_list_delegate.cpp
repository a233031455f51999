#include "ui/workbench/review_list_delegate.h"

#include "ui/workbench/review_list_model.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {

const QColor APPROVE_COLOUR(0x2f, 0xa9, 0x68);
const QColor REJECT_COLOUR(0xcf, 0x5b, 0x5b);
// The ❌ glyph is itself red: on a red fill it all but vanishes, so the reject button is outlined
// in red on a faint red tint of the dark card instead.
const QColor REJECT_FILL(0xcf, 0x5b, 0x5b, 46);
const QColor NAME_COLOUR(Qt::white);
const QColor TIME_COLOUR(0x8f, 0xb3, 0xd9);
const QColor CONTENT_COLOUR(0xaa, 0xc7, 0xe5);
const QColor PILL_TEXT_COLOUR(0xd6, 0xe7, 0xf7);
const QColor PILL_BACKGROUND(255, 255, 255, 15);  // rgba(255,255,255,0.06)
const QColor CARD_BACKGROUND(255, 255, 255, 12);
const QColor CARD_HOVER(255, 255, 255, 22);
const QColor CARD_BORDER(255, 255, 255, 26);
constexpr int RADIUS = 10;
constexpr int PILL_PAD_X = 10;
constexpr int PILL_PAD_Y = 7;

// The fill ignores the painter's pen, and the default transparent border skips the outline. When
// an outline is drawn its pen stays set on the painter, so callers set their own pen before
// drawing text.
void rounded(QPainter *painter, const QRectF &rect, const QColor &fill,
             const QColor &border = Qt::transparent) {
    QPainterPath path;
    path.addRoundedRect(rect, RADIUS, RADIUS);
    painter->fillPath(path, fill);
    if (border.alpha() > 0) {
        painter->setPen(QPen(border, 1));
        painter->drawPath(path);
    }
}

}  // namespace

ReviewListDelegate::ReviewListDelegate(QObject *parent)
    : QStyledItemDelegate(parent), _base(QApplication::font()) {}

// The fonts are sized in pixels because the margins and buttons around them are pixel constants
// too. Measuring and painting must use the same one of these fonts, or text would be cut or sit
// off centre.
QFont ReviewListDelegate::name_font() const {
    QFont font = _base;
    font.setPixelSize(14);
    font.setWeight(QFont::ExtraBold);
    return font;
}

QFont ReviewListDelegate::small_font() const {
    QFont font = _base;
    font.setPixelSize(12);
    return font;
}

QFont ReviewListDelegate::pill_font() const {
    QFont font = _base;
    font.setPixelSize(12);
    font.setWeight(QFont::Bold);
    return font;
}

// The gap is taken off above and below, so neighbouring cards stand two gaps apart. sizeHint adds
// the same two gaps to the row height.
QRect ReviewListDelegate::card_rect(const QRect &row) {
    return row.adjusted(0, ROW_GAP, 0, -ROW_GAP);
}

QRect ReviewListDelegate::reject_rect(const QRect &row) {
    const QRect card = card_rect(row);
    // QRect::right() is the last pixel inside, one less than left plus width, hence the + 1. For a
    // card 300 wide starting at 0, right() is 299 and the true edge 300.
    const int left = card.right() + 1 - MARGIN_RIGHT - BUTTON_WIDTH;
    const int top = card.top() + (card.height() - BUTTON_HEIGHT) / 2;
    return {left, top, BUTTON_WIDTH, BUTTON_HEIGHT};
}

QRect ReviewListDelegate::approve_rect(const QRect &row) {
    // Derived from the reject button, so both keep the same size and height and move together.
    return reject_rect(row).translated(-(BUTTON_WIDTH + BUTTON_SPACING), 0);
}

// The pill grows leftwards from the right margin with its text. The text is not shortened, so a
// long status takes its room from the name and content column.
QRect ReviewListDelegate::status_rect(const QRect &row, const QString &text) const {
    const QFontMetrics metrics(pill_font());
    const QRect card = card_rect(row);
    const int width = metrics.horizontalAdvance(text) + 2 * PILL_PAD_X;
    const int height = metrics.height() + 2 * PILL_PAD_Y;
    const int left = card.right() + 1 - MARGIN_RIGHT - width;
    return {left, card.top() + (card.height() - height) / 2, width, height};
}

// Every row gets the same height whatever its content, as no text wraps. The 4 is the gap between
// name and content and must match the one used in paint; the taller of text block and button sets
// the height.
QSize ReviewListDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
    Q_UNUSED(index);
    const int name = QFontMetrics(name_font()).height();
    const int content = QFontMetrics(small_font()).height();
    const int left = name + 4 + content;
    const int height = MARGIN_TOP + std::max(left, BUTTON_HEIGHT) + MARGIN_BOTTOM + 2 * ROW_GAP;
    return {std::max(option.rect.width(), 200), height};
}

void ReviewListDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                               const QModelIndex &index) const {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    const QRect row = option.rect;
    const QRect card = card_rect(row);
    const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
    rounded(painter, QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), hovered ? CARD_HOVER : CARD_BACKGROUND,
            CARD_BORDER);

    // Right side first: the left column takes what is left.
    int right_edge = card.right() + 1 - MARGIN_RIGHT;
    if (index.data(ReviewListModel::HasActionsRole).toBool()) {
        const bool enabled = index.data(ReviewListModel::ActionsEnabledRole).toBool();
        const struct {
            QRect rect;
            QColor colour;
            QColor border;
            QString text;
        } buttons[] = {{approve_rect(row), APPROVE_COLOUR, Qt::transparent, QStringLiteral("✅")},
                       {reject_rect(row), REJECT_FILL, REJECT_COLOUR, QStringLiteral("❌")}};
        painter->setFont(pill_font());
        for (const auto &button : buttons) {
            QColor fill = button.colour;
            QColor border = button.border;
            if (!enabled) {
                fill.setAlpha(fill.alpha() * 90 / 255);
                border.setAlpha(border.alpha() * 90 / 255);
            }
            rounded(painter, QRectF(button.rect).adjusted(0.5, 0.5, -0.5, -0.5), fill, border);
            painter->setPen(enabled ? QColor(Qt::white) : QColor(255, 255, 255, 120));
            painter->drawText(button.rect, Qt::AlignCenter, button.text);
        }
        right_edge = approve_rect(row).left();
    } else {
        const QString text = index.data(ReviewListModel::StatusTextRole).toString();
        const QRect pill = status_rect(row, text);
        rounded(painter, pill, PILL_BACKGROUND);
        painter->setFont(pill_font());
        painter->setPen(PILL_TEXT_COLOUR);
        painter->drawText(pill, Qt::AlignCenter, text);
        right_edge = pill.left();
    }

    const int left = card.left() + MARGIN_LEFT;
    const int width = std::max(0, right_edge - SPACING - left);
    const QFontMetrics name_metrics(name_font());
    const QFontMetrics small_metrics(small_font());
    const int block = name_metrics.height() + 4 + small_metrics.height();
    const int top = card.top() + (card.height() - block) / 2;

    // Top row: the name, then the time 8 px after it, both within the column.
    const QString time = index.data(ReviewListModel::TimeRole).toString();
    const int time_width = small_metrics.horizontalAdvance(time);
    const int name_room = std::max(0, width - (time.isEmpty() ? 0 : time_width + 8));
    // Elided in the middle: a long name or post title still ends with the "@username" that says
    // who the message goes to.
    const QString name =
        name_metrics.elidedText(index.data(ReviewListModel::NameRole).toString(), Qt::ElideMiddle, name_room);
    painter->setFont(name_font());
    painter->setPen(NAME_COLOUR);
    // Not clipped to the line: the glyphs of a fallback font (Chinese names) reach below the base
    // font's descent, and an underscore there would vanish. Elision keeps the text within the width.
    const QRect name_rect(left, top, name_room, name_metrics.height());
    painter->drawText(name_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, name);
    if (!time.isEmpty()) {
        const int time_left = left + name_metrics.horizontalAdvance(name) + 8;
        painter->setFont(small_font());
        painter->setPen(TIME_COLOUR);
        painter->drawText(QRect(time_left, top, std::max(0, left + width - time_left), name_metrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, time);
    }

    // The content line, never wrapped.
    painter->setFont(small_font());
    painter->setPen(CONTENT_COLOUR);
    const QString content =
        small_metrics.elidedText(index.data(ReviewListModel::ContentRole).toString(), Qt::ElideRight, width);
    painter->drawText(QRect(left, top + name_metrics.height() + 4, width, small_metrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, content);
    painter->restore();
}

// Returning true marks the event as handled here; false leaves it to the view, which is how clicks
// on the rest of the card keep their usual effect. Events other than the three mouse ones go to
// the base class.
bool ReviewListDelegate::editorEvent(QEvent *event, QAbstractItemModel *model,
                                     const QStyleOptionViewItem &option, const QModelIndex &index) {
    Q_UNUSED(model);
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    // Rows with a status pill have no buttons, so the button rectangles must not react there.
    if (!index.data(ReviewListModel::HasActionsRole).toBool())
        return false;
    // The cast holds because only press, release and double click get this far, and Qt delivers
    // all three as QMouseEvent.
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    // The mouse position and option.rect are both in viewport coordinates, so they compare without
    // mapping.
    const QPoint at = mouse->position().toPoint();
    const bool on_approve = approve_rect(option.rect).contains(at);
    const bool on_reject = reject_rect(option.rect).contains(at);
    if (!on_approve && !on_reject)
        return false;
    // Presses on a button are the button's, never a row selection.
    if (type != QEvent::MouseButtonRelease)
        return true;
    // A disabled button (its decision is on its way) takes the click and does nothing.
    if (!index.data(ReviewListModel::ActionsEnabledRole).toBool())
        return true;
    // The signal carries the item's id rather than its row, which stays meaningful if the list is
    // reordered.
    const qint64 item_id = index.data(ReviewListModel::ItemIdRole).toLongLong();
    if (on_approve)
        Q_EMIT approve_requested(item_id);
    else
        Q_EMIT reject_requested(item_id);
    return true;
}
