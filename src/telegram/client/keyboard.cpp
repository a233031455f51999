/*
 * Turns a message's reply markup into ButtonCell values that carry their position, content and
 * kind. message_button_rows does the reading, and message_buttons and button_at are built on it,
 * so positions agree between all three. Nothing is cached: each call reads the markup again, so
 * keep the result when looking up several buttons.
 */
#include "telegram/client/keyboard.h"

#include "telegram/tl/tl_value.h"

namespace tg {
namespace {

ButtonKind kind_of(const TlObject &b, bool inline_keyboard) {
    const QByteArray name = b.name();
    if (name == "keyboardButtonCallback")
        return ButtonKind::Callback;
    if (name == "keyboardButtonUrl" || name == "keyboardButtonUrlAuth" ||
        name == "inputKeyboardButtonUrlAuth" || name == "keyboardButtonWebView" ||
        name == "keyboardButtonSimpleWebView")
        return ButtonKind::Url;
    if (name == "keyboardButtonSwitchInline")
        return ButtonKind::SwitchInline;
    if (name == "keyboardButtonUserProfile" || name == "inputKeyboardButtonUserProfile")
        return ButtonKind::UserProfile;
    // The constructor name does not settle this one: the same plain button sends its text on a
    // reply keyboard, but has no such action inside an inline one.
    if (name == "keyboardButton")
        return inline_keyboard ? ButtonKind::Other : ButtonKind::Text;
    return ButtonKind::Other;
}

ButtonCell cell_of(const TlObject &b, int row, int column, bool inline_keyboard) {
    ButtonCell cell;
    cell.row = row;
    cell.column = column;
    cell.button = b;
    cell.type_name = b.class_name();
    cell.inline_keyboard = inline_keyboard;
    cell.kind = kind_of(b, inline_keyboard);
    // Each constructor carries its own set of fields, so every field is read only when present and
    // otherwise keeps the cell's default.
    if (b.has("text"))
        cell.text = b.get_string("text");
    if (b.has("url"))
        cell.url = b.get_string("url");
    if (b.has("data"))
        cell.data = b.get_bytes("data");
    if (b.has("query"))
        cell.query = b.get_string("query");
    if (b.has("button_id"))
        cell.button_id = b.get_int("button_id");
    if (b.has("user_id")) {
        const TlValue user = b.get("user_id");
        // The field holds either a plain number or an input user object, whose own user_id is then
        // taken.
        cell.user_id = user.is_object() ? user.to_object().get_long("user_id") : user.to_long();
    }
    return cell;
}

}  // namespace

QList<QList<ButtonCell>> message_button_rows(const TlObject &message) {
    QList<QList<ButtonCell>> out;
    if (message.is_null() || !message.has("reply_markup"))
        return out;
    const TlObject markup = message.get_object("reply_markup");
    // Other markups, such as those that hide the keyboard or force a reply, have no button rows.
    if (!markup.is("replyInlineMarkup") && !markup.is("replyKeyboardMarkup"))
        return out;
    const bool inline_keyboard = markup.is("replyInlineMarkup");
    const TlVector rows = markup.get_vector("rows");
    for (int r = 0; r < rows.size(); ++r) {
        QList<ButtonCell> cells;
        const TlVector buttons = rows[r].to_object().get_vector("buttons");
        for (int c = 0; c < buttons.size(); ++c)
            cells.append(cell_of(buttons[c].to_object(), r, c, inline_keyboard));
        out.append(cells);
    }
    return out;
}

QList<ButtonCell> message_buttons(const TlObject &message) {
    QList<ButtonCell> out;
    for (const QList<ButtonCell> &row : message_button_rows(message))
        out.append(row);
    return out;
}

std::optional<ButtonCell> button_at(const TlObject &message, int row, int column) {
    const QList<QList<ButtonCell>> rows = message_button_rows(message);
    // The order matters: row must be proven in range before rows[row] is used to check the column.
    // Rows can differ in length, so the column is checked against its own row.
    if (row < 0 || row >= rows.size() || column < 0 || column >= rows[row].size())
        return std::nullopt;
    return rows[row][column];
}

}  // namespace tg
