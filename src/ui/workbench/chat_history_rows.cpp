/*
 * Works on copies of message and dialog lists to decide what a chat keeps, refreshes and shows.
 * Cached and fetched messages are matched by id, both when read marks are carried over and when a
 * warmed page is merged. The two warming checks look at the same tail of the history, cut by
 * warm_candidates. No state is kept between calls, so they need no particular order.
 */
#include "ui/workbench/chat_history_rows.h"

#include <QHash>
#include <QSet>

#include <algorithm>

// Collects the ids of cached outgoing rows marked read, then sets the mark on fresh outgoing rows
// with those ids. A mark is only ever added, so a read state reported by the fresh page survives.
QList<MessageRow> keep_confirmed_read_marks(const QList<MessageRow> &cached, QList<MessageRow> fresh) {
    QSet<qint64> read;
    for (const MessageRow &row : cached)
        if (row.out && row.peer_read && row.id > 0)
            read.insert(row.id);
    if (read.isEmpty())
        return fresh;
    for (MessageRow &row : fresh)
        if (row.out && read.contains(row.id))
            row.peer_read = true;
    return fresh;
}

QList<MessageRow> merge_warmed_rows(const QList<MessageRow> &cached, const QList<MessageRow> &fetched) {
    if (cached.isEmpty())
        return fetched;
    // When an id is repeated in the fetched page, the last row wins.
    QHash<qint64, MessageRow> by_id;
    for (const MessageRow &row : fetched)
        if (row.id > 0)
            by_id.insert(row.id, row);
    // Starting from the cached list fixes order and length; fetched rows without a cached
    // counterpart are dropped.
    QList<MessageRow> merged = cached;
    for (MessageRow &row : merged) {
        if (row.id <= 0)
            continue;
        const auto found = by_id.constFind(row.id);
        if (found == by_id.constEnd())
            continue;
        // These must be saved first, because the assignment below replaces the whole row.
        // `sending` is restored for incoming rows too.
        const bool out = row.out;
        const bool peer_read = row.peer_read;
        const bool sending = row.sending;
        row = found.value();
        row.sending = sending;
        if (out)
            row.peer_read = peer_read;
    }
    return merged;
}

namespace {

// With 30 rows and a limit of 12, this returns rows 18 to 29.
QList<MessageRow> warm_candidates(const QList<MessageRow> &rows) {
    return rows.size() > WARM_CANDIDATE_ROWS ? rows.mid(rows.size() - WARM_CANDIDATE_ROWS) : rows;
}

}  // namespace

bool history_needs_warming(const QList<MessageRow> &rows) {
    for (const MessageRow &row : warm_candidates(rows)) {
        if (!row.media_kind.isEmpty() && row.media_preview.isEmpty())
            return true;
        if (row.custom_emoji_count > row.custom_emoji_previews.size())
            return true;
    }
    return false;
}

// Ignores whether previews are already present, so true here does not mean that warming is needed.
bool history_warms_fast(const QList<MessageRow> &rows) {
    for (const MessageRow &row : warm_candidates(rows)) {
        if (row.media_kind == QLatin1String("gif") || row.media_kind == QLatin1String("sticker") ||
            row.custom_emoji_count > 0)
            return true;
    }
    return false;
}

QList<DialogListRow> history_prefetch_candidates(const QList<DialogListRow> &rows, int count) {
    QList<DialogListRow> ordered = rows;
    // A missing or invalid date counts as 0 and so sorts behind later dates in its group.
    auto seconds = [](const DialogListRow &row) -> qint64 {
        return row.date && row.date->isValid() ? row.date->toSecsSinceEpoch() : 0;
    };
    // An old unread dialog precedes a newer read one; ties keep their incoming order.
    std::stable_sort(ordered.begin(), ordered.end(), [&](const DialogListRow &a, const DialogListRow &b) {
        const bool a_unread = a.unread > 0;
        const bool b_unread = b.unread > 0;
        if (a_unread != b_unread)
            return a_unread;
        return seconds(a) > seconds(b);
    });
    QList<DialogListRow> picked;
    QSet<QString> seen;
    for (const DialogListRow &row : ordered) {
        if (picked.size() >= count)
            break;
        if (row.peer_id <= 0)
            continue;
        // Duplicates are dropped after sorting, so the best-ranked row of an identity is kept.
        const QString identity = _row_peer_identity(row);
        if (seen.contains(identity))
            continue;
        seen.insert(identity);
        picked.append(row);
    }
    return picked;
}

QList<MessageRow> matching_history_rows(const QList<MessageRow> &rows, const QString &query) {
    const QString needle = query.trimmed();
    QList<MessageRow> matches;
    // A blank query must stop here, since every text contains the empty string.
    if (needle.isEmpty())
        return matches;
    for (const MessageRow &row : rows) {
        const QString &text = row.text.isEmpty() ? row.file_name : row.text;
        if (text.contains(needle, Qt::CaseInsensitive))
            matches.append(row);
    }
    return matches;
}

QString format_chat_identity(const DialogRow &row, bool is_private, const QString &username,
                             const QString &public_link) {
    // One leading @ is removed and added back below, so "sample" and "@sample" both give
    // "@sample".
    QString name = (username.isEmpty() ? row.username : username).trimmed();
    if (name.startsWith(QLatin1Char('@')))
        name = name.mid(1);
    QString link = public_link;
    if (link.isEmpty())
        link = row.public_link;
    link = link.trimmed();
    if (row.is_private || is_private)
        return name.isEmpty() ? QString() : QStringLiteral("@") + name;
    return link;
}
