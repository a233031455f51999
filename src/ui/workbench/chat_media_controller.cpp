#include "ui/workbench/chat_media_controller.h"

#include "core/app_error.h"
#include "services/message_service.h"
#include "ui/desktop_open.h"
#include "ui/dialogs/media_preview_dialog.h"
#include "ui/message_box_seam.h"
#include "ui/workbench/chat_link_targets.h"
#include "ui/workbench/message_list_view.h"

#include <QListWidget>
#include "ui/workbench/workbench_page.h"

#include <QFileInfo>
#include <QLabel>

namespace {

bool existing_file(const QString &path) {
    return !path.isEmpty() && QFileInfo(path).isFile();
}

bool is_shown_inline(const QString &kind) {
    return kind == QLatin1String("gif") || kind == QLatin1String("image") || kind == QLatin1String("video");
}

QString loaded_text(const QString &kind) {
    if (kind == QLatin1String("image"))
        return QStringLiteral("图片已加载");
    if (kind == QLatin1String("video"))
        return QStringLiteral("视频已加载");
    return QStringLiteral("GIF已加载");
}

}  // namespace

ChatMediaController::ChatMediaController(WorkbenchPage *page) : QObject(page), _page(page) {
    setObjectName(QStringLiteral("chatMedia"));
    MessageService *messages = page->message_service();
    _downloader = [messages](QString session, QString reference, qint64 message_id) {
        return messages->download_message_media(session, reference, message_id);
    };
}

void ChatMediaController::_set_chat_line(const QString &text) {
    if (_page && _page->ui().chat_subtitle)
        _page->ui().chat_subtitle->setText(text);
}

QList<MediaPreviewDialog *> ChatMediaController::open_preview_windows() const {
    return _page ? _page->findChildren<MediaPreviewDialog *>(Qt::FindDirectChildrenOnly)
                 : QList<MediaPreviewDialog *>();
}

void ChatMediaController::open_media_for_row(const MessageRow &row, bool preview) {
    if (!_page)
        return;
    QPointer<ChatMediaController> self(this);
    _page->_submit_operation(
        [self, row, preview](OpContext ctx) {
            return _open_media_for_row_async(self, row, preview, std::move(ctx));
        },
        preview ? QStringLiteral("预览媒体") : QStringLiteral("加载媒体"),
        QStringLiteral("open-media:%1:%2").arg(row.id).arg(preview ? 1 : 0), {},
        workbench_timing::OPERATION_TIMEOUT_S, false, QString::fromLatin1(WorkbenchPage::SINK_CHAT));
}

QCoro::Task<void> ChatMediaController::_open_media_for_row_async(QPointer<ChatMediaController> self,
                                                                 MessageRow row, bool preview, OpContext) {
    if (!self || !self->_page || !self->_page->chat().has_open_dialog())
        co_return;
    const QString session = self->_page->current_session();
    const qint64 peer_id = self->_page->current_peer_id();
    QString reference = self->_page->current_peer_ref();
    if (reference.isEmpty())
        reference = QString::number(peer_id);

    const QString at_hand =
        !row.media_path.trimmed().isEmpty() ? row.media_path.trimmed() : row.media_preview.trimmed();
    const QString kind = !row.media_kind.isEmpty() ? row.media_kind : infer_media_kind(at_hand);
    // A thumbnail is not the GIF or the video itself.
    const bool thumbnail_only = (kind == QLatin1String("gif") || kind == QLatin1String("video")) &&
                                row.media_path.trimmed().isEmpty();
    const bool needs_download = !existing_file(at_hand) || thumbnail_only;
    QString path = at_hand;
    if (needs_download) {
        std::exception_ptr failure;
        QString downloaded;
        try {
            QCoro::Task<QString> downloading = self->_downloader(session, reference, row.id);
            downloaded = co_await std::move(downloading);
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || !self->_page)
            co_return;
        if (failure && !existing_file(at_hand)) {
            show_warning(self->_page, QStringLiteral("打开失败"), WorkbenchPage::_user_error(failure));
            co_return;
        }
        if (!failure)
            path = downloaded;
    }
    if (!existing_file(path)) {
        show_information(self->_page, QStringLiteral("提示"),
                         QStringLiteral("当前媒体还没有可用的本地文件。"));
        co_return;
    }
    row = self->_update_cached_media_row(session, peer_id, row, path, reference);
    if (!preview && is_shown_inline(kind) && needs_download) {
        // The rebuilt bubble shows the picture now; a click on it opens the preview.
        self->_set_chat_line(loaded_text(kind));
        co_return;
    }
    const bool pictured = kind == QLatin1String("gif") || kind == QLatin1String("image") ||
                          kind == QLatin1String("sticker") || (kind == QLatin1String("video") && preview);
    if (pictured) {
        self->_show_preview(row, path);
        co_return;
    }
    self->open_local_media_file(path);
}

MessageRow ChatMediaController::_update_cached_media_row(const QString &session, qint64 peer_id,
                                                         const MessageRow &row, const QString &path,
                                                         const QString &reference) {
    if (!_page || session.isEmpty() || peer_id <= 0 || row.id == 0 || path.isEmpty())
        return row;
    MessageRow updated = row;
    const QString kind = !row.media_kind.isEmpty() ? row.media_kind : infer_media_kind(path);
    updated.media_path = path;
    if ((kind == QLatin1String("gif") || kind == QLatin1String("image") ||
         kind == QLatin1String("sticker")) &&
        is_direct_preview_path(path))
        updated.media_preview = path;
    if (kind == QLatin1String("video") && updated.media_preview.isEmpty())
        updated.media_preview = path;
    if (kind != QLatin1String("image") && kind != QLatin1String("video") &&
        updated.file_name.trimmed().isEmpty())
        updated.file_name = QFileInfo(path).fileName();
    _page->message_view()->_merge_message_row(session, peer_id, updated, reference);
    return updated;
}

void ChatMediaController::open_local_media_file(const QString &path) {
    switch (open_received_file(path)) {
        case LocalFileOpen::Opened:
            _set_chat_line(QStringLiteral("已用系统程序打开：%1").arg(QFileInfo(path).fileName()));
            break;
        case LocalFileOpen::Revealed:
            _set_chat_line(revealed_file_text(path));
            break;
        case LocalFileOpen::Missing:
            _set_chat_line(QStringLiteral("当前媒体还没有可用的本地文件。"));
            break;
        case LocalFileOpen::Failed:
            _set_chat_line(
                QStringLiteral("系统没有可以打开这个文件的程序：%1").arg(QFileInfo(path).fileName()));
            break;
    }
}

void ChatMediaController::_show_preview(const MessageRow &row, const QString &path) {
    if (!_page)
        return;
    auto *window = new MediaPreviewDialog(row, path, _page);
    window->setWindowFlag(Qt::Window, true);
    window->setModal(false);
    connect(window, &MediaPreviewDialog::open_file_requested, this,
            &ChatMediaController::open_local_media_file);
    window->show();
    window->raise();
    window->activateWindow();
}
