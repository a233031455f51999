#pragma once

#include <QLabel>
#include <QString>

// The two-letter initials shown in an avatar without a picture.
QString build_initials(const QString &title);

// The avatar colour of a name: always the same colour for the same seed.
QString avatar_color(const QString &seed);

// A round avatar: the picture when one exists, else initials on the seed's colour. GUI thread.
class AvatarLabel : public QLabel {
    Q_OBJECT
public:
    explicit AvatarLabel(const QString &text = QStringLiteral("?"), int diameter = 42,
                         const QString &seed = QStringLiteral("?"), QWidget *parent = nullptr);

    void refresh(const QString &text, const QString &seed, const QString &image_path = QString());

    int diameter() const { return _diameter; }
    // True while a picture (not initials) is shown.
    bool showing_image() const { return _showing_image; }

private:
    int _diameter;
    bool _showing_image = false;
};
