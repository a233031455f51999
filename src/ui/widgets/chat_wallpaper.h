#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QImage>
#include <QPixmap>
#include <QPointer>

// The wallpaper behind the message list: "telegram_wallpaper.png" from the assets folder, scaled to
// cover the widget and centred. The file is decoded once and each size is scaled once, both on a
// worker thread; until a size is ready the last scaled picture stays. No image: nothing is painted.
// GUI thread.
class ChatWallpaper : public QFrame {
    Q_OBJECT
public:
    // The wallpaper file in the assets folder.
    static QString default_image_path();

    explicit ChatWallpaper(QWidget *parent = nullptr, const QString &image_path = default_image_path());

    bool has_image() const { return !_source.isNull(); }
    // The scaled picture as painted, and the size it was made for.
    const QPixmap &scaled_pixmap() const { return _scaled; }
    QSize scaled_size() const { return _scaled_for; }
    int scale_count() const { return _scale_count; }

    // The part of `source` covering `size`: scaled keeping its aspect ratio until it fills the size,
    // then the centred part. Any thread.
    static QImage cover_image(const QImage &source, const QSize &size);

Q_SIGNALS:
    void image_loaded();
    void scaled_ready();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    static QCoro::Task<void> _load_task(QPointer<ChatWallpaper> self, QString path);
    static QCoro::Task<void> _scale_task(QPointer<ChatWallpaper> self, QImage source, QSize size, quint64 request);
    void _request_scale(const QSize &size);

    QImage _source;
    QPixmap _scaled;
    QSize _scaled_for;
    QSize _pending_size;
    quint64 _scale_request = 0;
    int _scale_count = 0;
};
