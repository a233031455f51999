/*
 * Presses one button of a message, found by row and column, and reports the outcome in a
 * ButtonAnswer. Link, profile and inline-query buttons are answered from the cell alone, without a
 * request. A text button sends its text to the message's chat, while a callback button asks the
 * server for the bot's answer and waits for it. A position without a button ends in an AppError
 * before anything is sent.
 */
#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"
#include "telegram/errors.h"

// Pressing a message's buttons.
namespace tg {

QCoro::Task<ButtonAnswer> TelegramClient::click(TlObject message, int row, int column, OpContext ctx) {
    const std::optional<ButtonCell> cell = button_at(message, row, column);
    if (!cell)
        throw AppError(QStringLiteral("The message has no button at row %1, column %2").arg(row).arg(column));
    ButtonAnswer out;
    out.kind = cell->kind;
    switch (cell->kind) {
        case ButtonKind::Url:
            out.url = cell->url;
            co_return out;
        case ButtonKind::UserProfile:
            out.user_id = cell->user_id;
            out.url = QStringLiteral("tg://user?id=%1").arg(cell->user_id);
            co_return out;
        case ButtonKind::SwitchInline:
            out.query = cell->query;
            co_return out;
        case ButtonKind::Text: {
            const TlObject chat = message.get_object("peer_id");
            out.sent = co_await send_message(PeerRef(chat), cell->text, 0, ctx);
            co_return out;
        }
        case ButtonKind::Callback: {
            const TlObject chat = message.get_object("peer_id");
            const TlObject input = co_await get_input_entity(PeerRef(chat), ctx);
            TlObject request("messages.getBotCallbackAnswer",
                             {{"peer", input}, {"msg_id", message.get_int("id")}, {"data", cell->data}});
            const TlObject answer = (co_await invoke(request, ctx)).to_object();
            out.answer = answer;
            out.message = answer.get_string("message");
            out.url = answer.get_string("url");
            out.alert = answer.get_bool("alert");
            co_return out;
        }
        case ButtonKind::Other:
            break;
    }
    // Other breaks out of the switch to here; the cases above it end in co_return.
    throw AppError(QStringLiteral("The button \"%1\" (%2) cannot be pressed by this client")
                       .arg(cell->text, cell->type_name));
}

}  // namespace tg
