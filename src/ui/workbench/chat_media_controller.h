#pragma once

#include "accounts/message_row.h"
#include "core/async/op_context.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class MediaPreviewDialog;
class WorkbenchPage;

// The media of the chat view: a click on a bubble's media button, file chip or inline picture
// downloads what is missing, updates the cached row (the bubble then shows the picture) and opens
// the media: pictures, GIFs, stickers and video thumbnails in a preview window, voice messages,
// audio, videos and files with the desktop's own program, executables only in their folder.
// Downloads are operations of the page; decoding happens on workers (PreviewLabel). GUI thread.
class ChatMediaController : public QObject {
    Q_OBJECT
public:
    using MediaDownloader =
        std::function<QCoro::Task<QString>(QString session, QString reference, qint64 message_id)>;

    explicit ChatMediaController(WorkbenchPage *page);

    void set_media_downloader(MediaDownloader downloader) { _downloader = std::move(downloader); }

    // The media callback of every bubble.
    void open_media_for_row(const MessageRow &row, bool preview = false);
    static QCoro::Task<void> _open_media_for_row_async(QPointer<ChatMediaController> self, MessageRow row,
                                                       bool preview, OpContext ctx);
    // The row with its downloaded file, merged into the account's history (and the open view).
    MessageRow _update_cached_media_row(const QString &session, qint64 peer_id, const MessageRow &row,
                                        const QString &path, const QString &reference);
    // Opens a local file of a message: executables and scripts are only revealed in their folder.
    void open_local_media_file(const QString &path);

    QList<MediaPreviewDialog *> open_preview_windows() const;

private:
    void _set_chat_line(const QString &text);
    void _show_preview(const MessageRow &row, const QString &path);

    QPointer<WorkbenchPage> _page;
    MediaDownloader _downloader;
};
