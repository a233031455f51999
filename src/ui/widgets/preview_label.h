#pragma once

#include <QCoro/QCoroTask>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>

#include <memory>

// Decoded animation frames at their display size.
struct PreviewFrames {
    QList<QImage> frames;
    QList<int> delays;  // ms to show each frame
};

namespace preview_images {
// Frames an animation keeps at most; longer animations play their first frames in a loop.
inline constexpr int MAX_ANIMATION_FRAMES = 48;
// The shortest time a frame is shown (caps animations at 25 frames a second).
inline constexpr int MIN_FRAME_DELAY_MS = 40;

// The picture's stored size scaled to fit into `bounds`, keeping its aspect ratio (never larger
// than the picture itself); invalid when the file is missing or its header cannot be read. Reads
// only the header. Any thread.
QSize fitted_size(const QString &path, const QSize &bounds);
// The picture decoded directly at `size` (no full-size decode); null when it cannot be decoded.
// Any thread.
QImage decode_still(const QString &path, const QSize &size);
// At most MAX_ANIMATION_FRAMES frames decoded at `size`; no frames when it cannot be decoded.
// Any thread.
PreviewFrames decode_animation(const QString &path, const QSize &size);
}  // namespace preview_images

// A label showing a preview picture at its final size. `load` reads the file's header, fixes the
// label's size at once (so layouts are final before anything is decoded) and decodes the picture
// on a worker; the pixmap is swapped in when it lands. Decoded pictures and animations are shared
// by all labels through process-wide caches keyed by path, modification time and size. An
// animation plays only while playing is allowed and the label is visible. GUI thread.
class PreviewLabel : public QLabel {
    Q_OBJECT
public:
    explicit PreviewLabel(QWidget *parent = nullptr);

    // Shows `path` fitted into `bounds`; with `box` the label takes the whole box and centres the
    // picture. False (nothing shown, nothing decoded) when the file is missing or unreadable.
    bool load(const QString &path, const QSize &bounds, bool animated, bool box = false);

    QSize picture_size() const { return _picture_size; }
    bool picture_shown() const { return _shown; }
    bool animated() const { return _animated; }
    bool is_playing() const { return _timer.isActive(); }
    int frame_count() const { return _frames ? static_cast<int>(_frames->frames.size()) : 0; }

    // Allows or stops playing (the message list allows it for bubbles on screen).
    void set_playing_allowed(bool allowed);

    // Empties the shared caches (tests).
    static void clear_caches();

Q_SIGNALS:
    void picture_ready();  // the decoded picture is shown
    void load_failed();    // the file could not be decoded after all; the label hides

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    static QCoro::Task<void> _decode_still(QPointer<PreviewLabel> self, QString path, QSize size, QString key,
                                           quint64 request);
    static QCoro::Task<void> _decode_animation(QPointer<PreviewLabel> self, QString path, QSize size,
                                               QString key, quint64 request);
    void _show_still(const QPixmap &pixmap);
    void _show_frames(std::shared_ptr<const PreviewFrames> frames);
    void _fail();
    void _next_frame();
    void _update_playing();

    QSize _picture_size;
    bool _animated = false;
    bool _shown = false;
    bool _playing_allowed = true;
    quint64 _request = 0;
    std::shared_ptr<const PreviewFrames> _frames;
    int _frame = 0;
    QTimer _timer;
};
