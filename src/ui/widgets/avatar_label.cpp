#include "ui/widgets/avatar_label.h"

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

// The picture cut into the label's circle, so the round shape does not depend on the style sheet.
QPixmap round_pixmap(const QString &path, int diameter) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    const QImage scaled =
        image.scaled(diameter, diameter, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QPixmap round(diameter, diameter);
    round.fill(Qt::transparent);
    QPainter painter(&round);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(0, 0, diameter, diameter);
    painter.setClipPath(circle);
    painter.drawImage(QPoint((diameter - scaled.width()) / 2, (diameter - scaled.height()) / 2), scaled);
    return round;
}

}  // namespace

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
    const int radius = width() / 2;
    if (!image_path.isEmpty() && QFileInfo(image_path).isFile()) {
        const QPixmap picture = round_pixmap(image_path, width());
        if (!picture.isNull()) {
            setText(QString());
            setPixmap(picture);
            setStyleSheet(QStringLiteral("border-radius:%1px;").arg(radius));
            _showing_image = true;
            return;
        }
    }
    setPixmap(QPixmap());
    setText(text);
    setStyleSheet(QStringLiteral("background:%1;border-radius:%2px;color:white;font-weight:800;")
                      .arg(avatar_color(seed))
                      .arg(radius));
    _showing_image = false;
}
