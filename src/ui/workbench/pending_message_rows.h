#pragma once

#include "accounts/message_row.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

// The rows this console shows for its own sends before Telegram confirms them, and what it keeps to
// recognise their echoes. Pure functions and one small memory; GUI thread.

// Characters a reply or edit preview keeps.
inline constexpr int COMPOSE_PREVIEW_LIMIT = 80;

// `text` with newlines as spaces, trimmed, cut to COMPOSE_PREVIEW_LIMIT characters.
QString compose_preview(const QString &text);
// The context bar's text for a reply target: "回复：" and the row's text, else its file name, else
// "[媒体消息]".
QString reply_context_text(const MessageRow &row);
// The context bar's text for an edit target: "编辑：" and the row's text, else "编辑消息".
QString edit_context_text(const MessageRow &row);

// The kind of a file by its extension, as the chat view shows it ("image", "gif", "video", "audio",
// "sticker" or "file").
QString media_kind_of(const QString &path);

// A row made when a send starts: negative id `pending_id`, outgoing, sending, "我", dated now;
// the reply fields from `reply_to` when given.
MessageRow make_pending_row(qint64 pending_id, const QString &text, const MessageRow *reply_to);

// True for a row made by this console whose send has not been confirmed (or whose outcome is unknown).
inline bool is_pending_row(const MessageRow &row) {
    return row.sending || row.outcome_unknown || row.id < 0;
}

// `rows` with the pending row swapped for the confirmed `row`: the first row carrying the pending
// id or the confirmed id becomes the old row overlaid with the new one (never still sending),
// later rows with either id are dropped (a live copy that arrived first); without a match the row
// is appended. The newest `limit` rows are kept.
QList<MessageRow> swap_pending_row(const QList<MessageRow> &rows, qint64 pending_id, const MessageRow &row,
                                   int limit);

// A fetched history with the rows of `current` still pending appended after it (unless a fetched
// row carries their id); the newest `limit` rows.
QList<MessageRow> keep_pending_rows(const QList<MessageRow> &current, const QList<MessageRow> &fetched, int limit);

// The ids of messages this console sent whose live new-message event has not been seen yet, per
// (session name, peer id). A dialog keeps at most 128; past that the 64 largest stay.
class OutgoingEchoMemory {
public:
    static constexpr int MAX_IDS = 128;
    static constexpr int KEPT_IDS = 64;

    void remember(const QString &session, qint64 peer_id, const QList<qint64> &ids);
    // True (and forgotten) when `id` was remembered; false for ids of 0 or less.
    bool consume(const QString &session, qint64 peer_id, qint64 id);
    int size(const QString &session, qint64 peer_id) const;
    void forget_session(const QString &session);

private:
    QHash<QPair<QString, qint64>, QSet<qint64>> _ids;
};
