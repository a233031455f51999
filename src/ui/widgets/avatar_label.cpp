#include "ui/widgets/avatar_label.h"

#include "core/async/run_blocking.h"
#include "core/async/spawn.h"
#include "core/async/timing.h"

#include <QCache>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRegularExpression>

#include <array>

namespace {

const std::array<const char *, 8> AVATAR_PALETTE = {"#5b8def", "#47b1a8", "#f39c5a", "#7e6de8",
                                                    "#eb6f92", "#6ab04c", "#9b59b6", "#3498db"};

// The first `count` characters (code points, so a name never splits a surrogate pair) upper-cased.
QString leading_characters(const QString &text, int count) {
    const QList<uint> codes = text.toUcs4();
    QString out;
    for (int i = 0; i < count && i < codes.size(); ++i)
        out += QString::fromUcs4(reinterpret_cast<const char32_t *>(&codes[i]), 1);
    return out.toUpper();
}

// The picture decoded straight at the size that covers the circle (no full-size decode), then cut
// into it, so the round shape does not depend on the style sheet. Any thread.
QImage round_picture(const QString &path, int diameter) {
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return {};
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QSize full = reader.size();
    if (full.isValid() && !full.isEmpty()) {
        // Orientation may swap the sides; the scaled size is of the stored picture.
        full.scale(diameter, diameter, Qt::KeepAspectRatioByExpanding);
        reader.setScaledSize(full);
    }
    QImage image = reader.read();
    if (image.isNull())
        return {};
    if (image.width() != diameter && image.height() != diameter)
        image = image.scaled(diameter, diameter, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage round(diameter, diameter, QImage::Format_ARGB32_Premultiplied);
    round.fill(Qt::transparent);
    QPainter painter(&round);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(0, 0, diameter, diameter);
    painter.setClipPath(circle);
    painter.drawImage(QPoint((diameter - image.width()) / 2, (diameter - image.height()) / 2), image);
    painter.end();
    return round;
}

// Decoded pictures by path and diameter, shared by every avatar label. GUI thread.
QCache<QString, QPixmap> &picture_cache() {
    static QCache<QString, QPixmap> cache(512);
    return cache;
}

QString cache_key(const QString &path, int diameter) { return QString::number(diameter) + QLatin1Char('|') + path; }

}  // namespace

QPixmap cached_avatar_picture(const QString &image_path, int diameter) {
    if (image_path.isEmpty())
        return {};
    const QPixmap *cached = picture_cache().object(cache_key(image_path, diameter));
    return cached ? *cached : QPixmap();
}

QCoro::Task<QPixmap> load_avatar_picture(QString image_path, int diameter) {
    auto decode = [image_path, diameter] { return round_picture(image_path, diameter); };
    auto job = run_blocking(std::move(decode), CancelToken{}, image_decode_pool());
    const QImage picture = co_await std::move(job);
    if (picture.isNull())
        co_return QPixmap();
    const QPixmap pixmap = QPixmap::fromImage(picture);
    picture_cache().insert(cache_key(image_path, diameter), new QPixmap(pixmap));
    co_return pixmap;
}

QString build_initials(const QString &title) {
    QString raw = title.trimmed();
    if (raw.isEmpty())
        raw = QStringLiteral("?");
    if (raw.toUcs4().size() == 1)
        return raw.toUpper();
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList parts =
        QString(raw).replace(QLatin1Char('_'), QLatin1Char(' ')).split(blanks, Qt::SkipEmptyParts);
    if (parts.size() >= 2)
        return leading_characters(parts.at(0), 1) + leading_characters(parts.at(1), 1);
    return leading_characters(raw, 2);
}

QString avatar_color(const QString &seed) {
    const QString text = seed.isEmpty() ? QStringLiteral("?") : seed;
    quint64 sum = 0;
    for (const char32_t code : text.toUcs4())
        sum += code;
    return QString::fromLatin1(AVATAR_PALETTE[sum % AVATAR_PALETTE.size()]);
}

AvatarLabel::AvatarLabel(const QString &text, int diameter, const QString &seed, QWidget *parent)
    : QLabel(parent), _diameter(diameter) {
    setFixedSize(diameter, diameter);
    setAlignment(Qt::AlignCenter);
    setObjectName(QStringLiteral("avatarBubble"));
    refresh(text, seed);
}

void AvatarLabel::refresh(const QString &text, const QString &seed, const QString &image_path) {
    // Any picture still decoding for an earlier call is no longer wanted.
    ++_request;
    if (!image_path.isEmpty()) {
        if (const QPixmap *cached = picture_cache().object(cache_key(image_path, width()))) {
            _show_picture(*cached);
            return;
        }
        _show_initials(text, seed);
        spawn(_load_picture(QPointer<AvatarLabel>(this), image_path, width(), _request), this,
              QStringLiteral("decode avatar"));
        return;
    }
    _show_initials(text, seed);
}

void AvatarLabel::_show_initials(const QString &text, const QString &seed) {
    setPixmap(QPixmap());
    setText(text);
    setStyleSheet(QStringLiteral("background:%1;border-radius:%2px;color:white;font-weight:800;")
                      .arg(avatar_color(seed))
                      .arg(width() / 2));
    _showing_image = false;
}

void AvatarLabel::_show_picture(const QPixmap &picture) {
    setText(QString());
    setPixmap(picture);
    setStyleSheet(QStringLiteral("border-radius:%1px;").arg(width() / 2));
    _showing_image = true;
}

QCoro::Task<void> AvatarLabel::_load_picture(QPointer<AvatarLabel> self, QString path, int diameter,
                                             quint64 request) {
    // Starts on the next turn of the loop, never inside refresh(): a decode that finishes before it
    // is awaited goes on without suspending, and would otherwise show (and announce) its picture
    // before the caller's next refresh() has had the chance to make it stale.
    auto next_turn = sleep_for(std::chrono::milliseconds(0));
    co_await std::move(next_turn);
    if (!self || self->_request != request)
        co_return;
    auto job = load_avatar_picture(path, diameter);
    const QPixmap pixmap = co_await std::move(job);
    if (pixmap.isNull())
        co_return;
    if (!self || self->_request != request || self->width() != diameter)
        co_return;
    self->_show_picture(pixmap);
    Q_EMIT self->picture_shown();
}

void AvatarLabel::forget_cached_picture(const QString &image_path) {
    QCache<QString, QPixmap> &cache = picture_cache();
    const QString suffix = QLatin1Char('|') + image_path;
    const QList<QString> keys = cache.keys();
    for (const QString &key : keys)
        if (key.endsWith(suffix))
            cache.remove(key);
}
