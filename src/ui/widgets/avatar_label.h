#pragma once

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QString>

// The two-letter initials shown in an avatar without a picture.
QString build_initials(const QString &title);

// The avatar colour of a name: always the same colour for the same seed.
QString avatar_color(const QString &seed);

// The round picture of `image_path` at `diameter` when it has already been decoded; a null pixmap
// otherwise. GUI thread.
QPixmap cached_avatar_picture(const QString &image_path, int diameter);
// Decodes the round picture of `image_path` at `diameter` on a worker thread, keeps it in the cache
// the avatar labels share and returns it; a null pixmap when the file is missing or unreadable.
// GUI thread.
QCoro::Task<QPixmap> load_avatar_picture(QString image_path, int diameter);

// A round avatar: the picture when one exists, else initials on the seed's colour. A picture is
// decoded at the label's size on a worker thread the first time it is asked for (initials show
// meanwhile) and kept in a shared cache, so later labels of the same picture show it at once.
// GUI thread.
class AvatarLabel : public QLabel {
    Q_OBJECT
public:
    explicit AvatarLabel(const QString &text = QStringLiteral("?"), int diameter = 42,
                         const QString &seed = QStringLiteral("?"), QWidget *parent = nullptr);

    void refresh(const QString &text, const QString &seed, const QString &image_path = QString());

    int diameter() const { return _diameter; }
    // True while a picture (not initials) is shown.
    bool showing_image() const { return _showing_image; }

    // Drops the cached pictures of `image_path` (all sizes), e.g. after the file was replaced.
    static void forget_cached_picture(const QString &image_path);

Q_SIGNALS:
    // A picture decoded on the worker is now shown.
    void picture_shown();

private:
    void _show_initials(const QString &text, const QString &seed);
    void _show_picture(const QPixmap &picture);
    static QCoro::Task<void> _load_picture(QPointer<AvatarLabel> self, QString path, int diameter,
                                           quint64 request);

    int _diameter;
    bool _showing_image = false;
    quint64 _request = 0;
};
