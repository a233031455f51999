/*
 * Pages through the account's dialogs with messages.getDialogs and hands them out one at a time.
 * DialogIterator::next serves from a buffer and asks for a page only when that is empty;
 * get_dialogs drains the same iterator into a list. make_dialog joins each dialog with the users,
 * chats and messages of its page. Buffer, offsets and seen ids live in the iterator, so await one
 * next call before starting another.
 */
#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"

#include <QHash>

#include <algorithm>

namespace tg {
namespace {

constexpr int kPage = 100;

Dialog make_dialog(const TlObject &tl_dialog, const QHash<qint64, TlObject> &entities,
                   const QHash<QPair<qint64, int>, TlObject> &messages) {
    Dialog d;
    d.dialog = tl_dialog;
    d.peer = tl_dialog.get_object("peer");
    d.id = marked_id_of(d.peer);
    d.entity = entities.value(d.id);
    d.input_peer = input_peer_of_entity(d.entity);
    d.name = display_name(d.entity);
    d.unread_count = tl_dialog.get_int("unread_count");
    // Keyed by chat and id together, because different channels use the same message ids.
    d.message = messages.value(qMakePair(d.id, tl_dialog.get_int("top_message")));
    d.is_user = d.entity.is("user");
    d.is_self = d.is_user && d.entity.get_bool("self");
    d.is_channel = d.entity.is("channel") || d.entity.is("channelForbidden");
    // A supergroup is a channel object with a flag, so both is_channel and is_group are true for
    // it. A broadcast channel sets is_channel alone.
    d.is_group = d.entity.is("chat") || d.entity.is("chatForbidden") ||
                 (d.is_channel && (d.entity.get_bool("megagroup") || d.entity.get_bool("gigagroup")));
    return d;
}

}  // namespace

DialogIterator TelegramClient::iter_dialogs(std::optional<int> limit) {
    return DialogIterator(this, limit);
}

QCoro::Task<QList<Dialog>> TelegramClient::get_dialogs(std::optional<int> limit, OpContext ctx) {
    DialogIterator it(this, limit);
    QList<Dialog> out;
    while (auto dialog = co_await it.next(ctx))
        out.append(*dialog);
    co_return out;
}

DialogIterator::DialogIterator(TelegramClient *client, std::optional<int> limit)
    : _client(client), _limit(limit) {}

QCoro::Task<std::optional<Dialog>> DialogIterator::next(OpContext ctx) {
    // Checked before anything is fetched, so a limit of 0 ends without a request.
    if (_limit && _given >= *_limit)
        co_return std::nullopt;
    while (_buffer.isEmpty() && !_exhausted) {
        if (!_client)
            co_return std::nullopt;
        // A limit of 250 asks for 100, 100 and then 50, as long as no page brings repeats.
        const int want = _limit ? std::min(kPage, *_limit - _given) : kPage;
        TlObject request("messages.getDialogs",
                         {{"offset_date", _offset_date},
                          {"offset_id", _offset_id},
                          {"offset_peer", _offset_peer.is_null() ? TlObject("inputPeerEmpty") : _offset_peer},
                          {"limit", want},
                          {"hash", 0LL}});
        const TlObject answer = (co_await _client->invoke(request, ctx)).to_object();
        if (answer.is("messages.dialogsNotModified")) {
            _exhausted = true;
            break;
        }
        QHash<qint64, TlObject> entities;
        for (const TlValue &v : answer.get_vector("users"))
            entities.insert(marked_id_of(v.to_object()), v.to_object());
        for (const TlValue &v : answer.get_vector("chats"))
            entities.insert(marked_id_of(v.to_object()), v.to_object());
        QHash<QPair<qint64, int>, TlObject> messages;
        for (const TlValue &v : answer.get_vector("messages")) {
            const TlObject m = v.to_object();
            messages.insert(qMakePair(message_chat_id(m), m.get_int("id")), m);
        }
        const TlVector dialogs = answer.get_vector("dialogs");
        int fresh = 0;
        for (const TlValue &v : dialogs) {
            const TlObject tl_dialog = v.to_object();
            if (!tl_dialog.is("dialog"))
                continue;  // folders are not chats
            const Dialog d = make_dialog(tl_dialog, entities, messages);
            // Pages can overlap when the dialog order shifts between requests, so ids met before
            // are dropped.
            if (_seen.contains(d.id))
                continue;
            _seen.append(d.id);
            _buffer.append(d);
            ++fresh;
        }
        // Only a slice says that more may follow; the plain answer is the complete list. A page
        // with nothing fresh must also stop the loop, since the offsets would not move and the
        // same request would be sent again.
        if (!answer.is("messages.dialogsSlice") || dialogs.size() < want || fresh == 0) {
            _exhausted = true;
        } else {
            // At least one dialog was appended above, so the buffer has a last entry. The next
            // page starts after it, using its peer, top message and date together.
            const Dialog &last = _buffer.last();
            _offset_peer = last.input_peer.is_null() ? TlObject("inputPeerEmpty") : last.input_peer;
            _offset_id = last.dialog.get_int("top_message");
            _offset_date = last.message.is_null() ? 0 : last.message.get_int("date");
        }
    }
    if (_buffer.isEmpty())
        co_return std::nullopt;
    ++_given;
    co_return _buffer.takeFirst();
}

}  // namespace tg
