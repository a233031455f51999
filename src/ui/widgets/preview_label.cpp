/*
 * Shows still or animated previews, decoding off the GUI thread and sharing the results between
 * labels. load works out the file's key and the fitted size, then either shows a cached result at
 * once or spawns a decode task that fills the cache and shows it. The request number ties a task
 * to the load that started it, so a slow decode can't replace a newer picture. The caches are
 * plain statics without a lock: they are touched on the GUI thread, and the worker lambdas get
 * copies of path and size only.
 */
#include "ui/widgets/preview_label.h"

#include "core/async/run_blocking.h"
#include "core/async/spawn.h"

#include <QCache>
#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>

#include <algorithm>

namespace {

// The file's identity for the caches: its path and modification time, "" when it is missing.
QString file_key(const QString &path) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile())
        return {};
    // With the modification time in the key, a replaced file misses the caches and is decoded
    // afresh. The old entries are not removed here; they stay until they are evicted or cleared.
    return QString::number(info.lastModified().toMSecsSinceEpoch()) + QLatin1Char('|') + path;
}

QString sized_key(const QString &file, const QSize &size) {
    return QStringLiteral("%1x%2|").arg(size.width()).arg(size.height()) + file;
}

// Fitted sizes by file key and bounds: the header of a file is read once.
QHash<QString, QSize> &size_cache() {
    static QHash<QString, QSize> cache;
    return cache;
}

// Still pixmaps by size and file key, cost in kilobytes (64 MB).
QCache<QString, QPixmap> &still_cache() {
    static QCache<QString, QPixmap> cache(64 * 1024);
    return cache;
}

struct FramesEntry {
    std::shared_ptr<const PreviewFrames> frames;
};

// Animations by size and file key, cost in kilobytes (96 MB).
QCache<QString, FramesEntry> &animation_cache() {
    static QCache<QString, FramesEntry> cache(96 * 1024);
    return cache;
}

// A 100x100 image of 4 bytes a pixel costs 40000 / 1024 = 39. The lower bound of 1 keeps tiny
// images from being free, which would let any number of them into the cache.
int kilobytes(const QImage &image) { return std::max<int>(1, static_cast<int>(image.sizeInBytes() / 1024)); }

}  // namespace

namespace preview_images {

QSize fitted_size(const QString &path, const QSize &bounds) {
    if (path.isEmpty() || !bounds.isValid() || bounds.isEmpty())
        return {};
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QSize source = reader.size();
    if (!source.isValid() || source.isEmpty())
        return {};
    // Turned a quarter by its orientation, the picture shows with its sides swapped.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90)
        source.transpose();
    if (source.width() <= bounds.width() && source.height() <= bounds.height())
        return source;
    // Integer scaling can bring a very flat picture to zero: 8000x10 in 400x400 gives 400x0,
    // raised here to 400x1 so that the size stays usable.
    return source.scaled(bounds, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QImage decode_still(const QString &path, const QSize &size) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // The reader scales before it applies the orientation, so the size it is given must be that of
    // the stored picture. To show 300x400 from a picture turned a quarter, it is asked for
    // 400x300.
    QSize stored = size;
    if (reader.transformation() & QImageIOHandler::TransformationRotate90)
        stored.transpose();
    reader.setScaledSize(stored);
    QImage image = reader.read();
    if (image.isNull())
        return {};
    if (image.size() != size)
        image = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // QPainter draws this format fastest, and the conversion is done here on the worker instead of
    // at every paint.
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

PreviewFrames decode_animation(const QString &path, const QSize &size) {
    PreviewFrames out;
    QImageReader reader(path);
    reader.setScaledSize(size);
    // Frames read before a broken one are kept, so a damaged file can still play its beginning.
    while (out.frames.size() < MAX_ANIMATION_FRAMES && reader.canRead()) {
        QImage frame = reader.read();
        if (frame.isNull())
            break;
        if (frame.size() != size)
            frame = frame.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        out.frames.append(frame.convertToFormat(QImage::Format_ARGB32_Premultiplied));
        // Asked after the read, the delay belongs to the frame just read. A delay of 0 or 20 ms
        // becomes 40. Both lists grow together, so one index serves for both.
        out.delays.append(std::max(MIN_FRAME_DELAY_MS, reader.nextImageDelay()));
    }
    return out;
}

}  // namespace preview_images

PreviewLabel::PreviewLabel(QWidget *parent) : QLabel(parent) {
    // Single shot because frames can have different delays; _next_frame starts the timer anew for
    // each.
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &PreviewLabel::_next_frame);
}

bool PreviewLabel::load(const QString &path, const QSize &bounds, bool animated, bool box) {
    // Raised before any early return, so even a load that fails makes the results of earlier
    // decodes void.
    ++_request;
    _timer.stop();
    _frames.reset();
    _shown = false;
    const QString file = file_key(path);
    if (file.isEmpty())
        return false;
    const QString size_key = sized_key(file, bounds);
    QSize fitted = size_cache().value(size_key);
    if (!fitted.isValid()) {
        fitted = preview_images::fitted_size(path, bounds);
        // An invalid size is not stored, so an unreadable header is tried again at the next load.
        if (!fitted.isValid())
            return false;
        // This cache has no eviction of its own; emptying it now and then bounds its size at the
        // price of reading some headers again.
        if (size_cache().size() >= 4096)
            size_cache().clear();
        size_cache().insert(size_key, fitted);
    }
    _picture_size = fitted;
    _animated = animated;
    setAlignment(Qt::AlignCenter);
    setFixedSize(box ? bounds : fitted);
    // Keyed by the fitted size, not the bounds: an 800x400 picture comes out at 400x200 in both
    // 400x400 and 400x500, and the two share one decode.
    const QString key = sized_key(file, fitted);
    if (animated) {
        if (const FramesEntry *cached = animation_cache().object(key)) {
            _show_frames(cached->frames);
            return true;
        }
        spawn(_decode_animation(QPointer<PreviewLabel>(this), path, fitted, key, _request), this,
              QStringLiteral("decode animation"));
    } else {
        if (const QPixmap *cached = still_cache().object(key)) {
            _show_still(*cached);
            return true;
        }
        spawn(_decode_still(QPointer<PreviewLabel>(this), path, fitted, key, _request), this,
              QStringLiteral("decode preview"));
    }
    return true;
}

QCoro::Task<void> PreviewLabel::_decode_still(QPointer<PreviewLabel> self, QString path, QSize size, QString key,
                                              quint64 request) {
    auto decode = [path, size] { return preview_images::decode_still(path, size); };
    auto job = run_blocking(std::move(decode), CancelToken{}, image_decode_pool());
    QImage image = co_await std::move(job);
    if (!self || self->_request != request)
        co_return;
    if (image.isNull()) {
        self->_fail();
        co_return;
    }
    // Handed over, the decoded buffer becomes the pixmap as it is; a shared one would be copied here.
    const int cost = kilobytes(image);
    const QPixmap pixmap = QPixmap::fromImage(std::move(image));
    // QCache owns the new object and deletes it at once if its cost exceeds the whole cache, so
    // the label is given the local pixmap and not the cached pointer.
    still_cache().insert(key, new QPixmap(pixmap), cost);
    self->_show_still(pixmap);
}

QCoro::Task<void> PreviewLabel::_decode_animation(QPointer<PreviewLabel> self, QString path, QSize size,
                                                  QString key, quint64 request) {
    auto decode = [path, size] { return preview_images::decode_animation(path, size); };
    auto job = run_blocking(std::move(decode), CancelToken{}, image_decode_pool());
    PreviewFrames decoded = co_await std::move(job);
    if (!self || self->_request != request)
        co_return;
    if (decoded.frames.isEmpty()) {
        self->_fail();
        co_return;
    }
    // 48 frames of 400x300 cost 48 * 468 = 22464 KB, so four such animations fit into the cache.
    int cost = 0;
    for (const QImage &frame : decoded.frames)
        cost += kilobytes(frame);
    // Shared ownership keeps the frames alive for labels that play them after the cache has
    // dropped the entry.
    auto frames = std::make_shared<const PreviewFrames>(std::move(decoded));
    animation_cache().insert(key, new FramesEntry{frames}, cost);
    self->_show_frames(frames);
}

void PreviewLabel::_show_still(const QPixmap &pixmap) {
    setPixmap(pixmap);
    _shown = true;
    Q_EMIT picture_ready();
}

void PreviewLabel::_show_frames(std::shared_ptr<const PreviewFrames> frames) {
    _frames = std::move(frames);
    _frame = 0;
    // Needs at least one frame; _decode_animation turns empty results away before they reach the
    // cache or this method.
    setPixmap(QPixmap::fromImage(_frames->frames.first()));
    _shown = true;
    _update_playing();
    Q_EMIT picture_ready();
}

void PreviewLabel::_fail() {
    hide();
    Q_EMIT load_failed();
}

void PreviewLabel::_next_frame() {
    if (!_frames || _frames->frames.size() < 2)
        return;
    // Wraps around, so three frames run 0, 1, 2, 0.
    _frame = (_frame + 1) % static_cast<int>(_frames->frames.size());
    setPixmap(QPixmap::fromImage(_frames->frames.at(_frame)));
    _timer.start(_frames->delays.at(_frame));
}

void PreviewLabel::_update_playing() {
    const bool play = _playing_allowed && isVisible() && _frames && _frames->frames.size() > 1;
    if (!play) {
        _timer.stop();
        return;
    }
    // A running timer is left alone, since restarting it on each call would stretch the current
    // frame.
    if (!_timer.isActive())
        _timer.start(_frames->delays.at(_frame));
}

void PreviewLabel::set_playing_allowed(bool allowed) {
    _playing_allowed = allowed;
    _update_playing();
}

void PreviewLabel::showEvent(QShowEvent *event) {
    QLabel::showEvent(event);
    _update_playing();
}

void PreviewLabel::hideEvent(QHideEvent *event) {
    QLabel::hideEvent(event);
    // _frame is kept, so showing the label again resumes at the same frame with its full delay.
    _timer.stop();
}

void PreviewLabel::clear_caches() {
    size_cache().clear();
    still_cache().clear();
    animation_cache().clear();
}
