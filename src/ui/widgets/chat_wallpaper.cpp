/*
 * Reads a wallpaper picture on a worker and paints it scaled to cover the widget. The constructor
 * starts the load; once the image lands, the repaint finds no scaled picture for the current size
 * and asks for one, so scaling is driven by painting alone. Both tasks come back to the GUI thread
 * before they touch members, and check the QPointer first because the widget may have died
 * meanwhile.
 */
#include "ui/widgets/chat_wallpaper.h"

#include "core/async/run_blocking.h"
#include "core/async/spawn.h"
#include "core/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>

QString ChatWallpaper::default_image_path() {
    return QDir(assets_dir()).filePath(QStringLiteral("telegram_wallpaper.png"));
}

ChatWallpaper::ChatWallpaper(QWidget *parent, const QString &image_path) : QFrame(parent) {
    spawn(_load_task(QPointer<ChatWallpaper>(this), image_path), this, QStringLiteral("load chat wallpaper"));
}

QImage ChatWallpaper::cover_image(const QImage &source, const QSize &size) {
    if (source.isNull() || size.isEmpty())
        return {};
    const QImage scaled = source.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // Cuts the overhang equally from both sides: a 400x200 source for 100x100 is scaled to 200x100
    // and copied from x = 50.
    return scaled.copy((scaled.width() - size.width()) / 2, (scaled.height() - size.height()) / 2, size.width(),
                       size.height());
}

QCoro::Task<void> ChatWallpaper::_load_task(QPointer<ChatWallpaper> self, QString path) {
    auto read = [path] {
        if (path.isEmpty() || !QFileInfo(path).isFile())
            return QImage();
        QImageReader reader(path);
        reader.setAutoTransform(true);
        return reader.read();
    };
    auto job = run_blocking(std::move(read));
    const QImage image = co_await std::move(job);
    if (!self || image.isNull())
        co_return;
    self->_source = image;
    Q_EMIT self->image_loaded();
    self->update();
}

QCoro::Task<void> ChatWallpaper::_scale_task(QPointer<ChatWallpaper> self, QImage source, QSize size,
                                             quint64 request) {
    auto scale = [source, size] { return cover_image(source, size); };
    auto job = run_blocking(std::move(scale), CancelToken{}, image_decode_pool());
    const QImage covered = co_await std::move(job);
    // A result whose number is no longer the newest belongs to a size that was asked for earlier
    // and is dropped.
    if (!self || request != self->_scale_request)
        co_return;
    self->_scaled = QPixmap::fromImage(covered);
    self->_scaled_for = size;
    self->_pending_size = QSize();
    ++self->_scale_count;
    Q_EMIT self->scaled_ready();
    self->update();
}

void ChatWallpaper::_request_scale(const QSize &size) {
    // Repaints while a scale is running ask for the same size again; without this check each would
    // start another job.
    if (size == _pending_size)
        return;
    // Latest wins: a drag asks for many sizes, only the last one is kept.
    _pending_size = size;
    ++_scale_request;
    spawn(_scale_task(QPointer<ChatWallpaper>(this), _source, size, _scale_request), this,
          QStringLiteral("scale chat wallpaper"));
}

void ChatWallpaper::paintEvent(QPaintEvent *event) {
    QFrame::paintEvent(event);
    if (_source.isNull() || size().isEmpty())
        return;
    if (_scaled_for != size())
        _request_scale(size());
    if (_scaled.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Drawn unscaled from the top left corner, so during a resize the old picture is cut off or
    // leaves a strip bare until the new one lands.
    painter.drawPixmap(QPoint(0, 0), _scaled);
}
