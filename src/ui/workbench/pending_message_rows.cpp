#include "ui/workbench/pending_message_rows.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>

QString compose_preview(const QString &text) {
    QString flat = text;
    flat.replace(QLatin1String("\r\n"), QLatin1String(" "));
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    flat.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return flat.trimmed().left(COMPOSE_PREVIEW_LIMIT);
}

QString reply_context_text(const MessageRow &row) {
    QString preview = compose_preview(row.text);
    if (preview.isEmpty())
        preview = compose_preview(row.file_name);
    if (preview.isEmpty())
        preview = QStringLiteral("[媒体消息]");
    return QStringLiteral("回复：") + preview;
}

QString edit_context_text(const MessageRow &row) {
    const QString preview = compose_preview(row.text);
    return preview.isEmpty() ? QStringLiteral("编辑消息") : QStringLiteral("编辑：") + preview;
}

QString media_kind_of(const QString &path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("gif"))
        return QStringLiteral("gif");
    static const QStringList images{"bmp", "jpg", "jpeg", "png", "webp"};
    static const QStringList videos{"avi", "mkv", "mov", "mp4", "webm"};
    static const QStringList audios{"aac", "m4a", "mp3", "ogg", "wav", "flac"};
    if (images.contains(suffix))
        return QStringLiteral("image");
    if (videos.contains(suffix))
        return QStringLiteral("video");
    if (audios.contains(suffix))
        return QStringLiteral("audio");
    if (suffix == QLatin1String("tgs"))
        return QStringLiteral("sticker");
    return QStringLiteral("file");
}

MessageRow make_pending_row(qint64 pending_id, const QString &text, const MessageRow *reply_to) {
    MessageRow row;
    row.id = pending_id;
    row.out = true;
    row.sending = true;
    row.peer_read = false;
    row.sender_name = QStringLiteral("我");
    row.date = QDateTime::currentDateTimeUtc();
    row.text = text;
    if (reply_to) {
        row.reply_to_msg_id = reply_to->id;
        QString preview = compose_preview(reply_to->text);
        if (preview.isEmpty())
            preview = compose_preview(reply_to->file_name);
        row.reply_preview_text = preview;
        row.reply_preview_sender = reply_to->sender_name;
    }
    return row;
}

QList<MessageRow> swap_pending_row(const QList<MessageRow> &rows, qint64 pending_id, const MessageRow &row,
                                   int limit) {
    MessageRow confirmed = row;
    confirmed.sending = false;
    confirmed.outcome_unknown = false;
    QList<MessageRow> out;
    out.reserve(rows.size() + 1);
    bool placed = false;
    for (const MessageRow &existing : rows) {
        const bool ours = existing.id == pending_id || existing.id == confirmed.id;
        if (!ours) {
            out.append(existing);
            continue;
        }
        if (placed)
            continue;  // a live copy appended before the send returned
        MessageRow merged = existing;
        merged.id = confirmed.id;
        merged.text = confirmed.text;
        merged.date = confirmed.date;
        merged.sender_id = confirmed.sender_id;
        merged.out = true;
        merged.reply_to_msg_id = confirmed.reply_to_msg_id;
        merged.reply_preview_text = confirmed.reply_preview_text;
        merged.reply_preview_sender = confirmed.reply_preview_sender;
        merged.media = confirmed.media;
        if (!confirmed.media_kind.isEmpty())
            merged.media_kind = confirmed.media_kind;
        if (!confirmed.media_preview.isEmpty())
            merged.media_preview = confirmed.media_preview;
        if (!confirmed.media_path.isEmpty())
            merged.media_path = confirmed.media_path;
        if (!confirmed.file_name.isEmpty())
            merged.file_name = confirmed.file_name;
        // A live copy may already know the peer read it.
        merged.peer_read = existing.peer_read || confirmed.peer_read;
        merged.sending = false;
        merged.outcome_unknown = false;
        out.append(merged);
        placed = true;
    }
    if (!placed)
        out.append(confirmed);
    return limit > 0 && out.size() > limit ? out.mid(out.size() - limit) : out;
}

QList<MessageRow> keep_pending_rows(const QList<MessageRow> &current, const QList<MessageRow> &fetched, int limit) {
    QList<MessageRow> pending;
    for (const MessageRow &row : current)
        if (is_pending_row(row))
            pending.append(row);
    if (pending.isEmpty())
        return fetched;
    QSet<qint64> fetched_ids;
    for (const MessageRow &row : fetched)
        fetched_ids.insert(row.id);
    QList<MessageRow> out = fetched;
    for (const MessageRow &row : pending)
        if (!fetched_ids.contains(row.id))
            out.append(row);
    return limit > 0 && out.size() > limit ? out.mid(out.size() - limit) : out;
}

void OutgoingEchoMemory::remember(const QString &session, qint64 peer_id, const QList<qint64> &ids) {
    QSet<qint64> &kept = _ids[{session, peer_id}];
    for (qint64 id : ids)
        if (id > 0)
            kept.insert(id);
    if (kept.size() > MAX_IDS) {
        QList<qint64> sorted(kept.begin(), kept.end());
        std::sort(sorted.begin(), sorted.end(), std::greater<qint64>());
        kept = QSet<qint64>(sorted.begin(), sorted.begin() + KEPT_IDS);
    }
    if (kept.isEmpty())
        _ids.remove({session, peer_id});
}

bool OutgoingEchoMemory::consume(const QString &session, qint64 peer_id, qint64 id) {
    if (id <= 0)
        return false;
    const auto found = _ids.find({session, peer_id});
    if (found == _ids.end() || !found->remove(id))
        return false;
    if (found->isEmpty())
        _ids.erase(found);
    return true;
}

int OutgoingEchoMemory::size(const QString &session, qint64 peer_id) const {
    return int(_ids.value({session, peer_id}).size());
}

void OutgoingEchoMemory::forget_session(const QString &session) {
    for (auto it = _ids.begin(); it != _ids.end();) {
        if (it.key().first == session)
            it = _ids.erase(it);
        else
            ++it;
    }
}
