#include "ui/dialogs/profile_info_dialog.h"

#include "ui/widgets/avatar_label.h"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLabel *named(const QString &text, const char *name, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    return label;
}

QString subtitle_of(const PeerProfile &profile) {
    if (profile.type == QLatin1String("user"))
        return profile.username.isEmpty() ? QStringLiteral("私人客户")
                                          : QStringLiteral("@") + profile.username;
    if (!profile.status.isEmpty())
        return profile.status;
    return profile.type;
}

}  // namespace

ProfileInfoDialog::ProfileInfoDialog(const PeerProfile &profile, QWidget *parent, const QString &primary_text,
                                     std::function<void()> primary_callback)
    : QDialog(parent), _profile(profile) {
    setWindowTitle(QStringLiteral("资料"));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(520, 620);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    const QString title = profile.title.trimmed();
    auto *avatar = new AvatarLabel(build_initials(title), 82, title, this);
    if (!profile.avatar_path.isEmpty())
        avatar->refresh(build_initials(title), title, profile.avatar_path);
    layout->addWidget(avatar, 0, Qt::AlignHCenter);
    QLabel *title_label = named(title.isEmpty() ? QStringLiteral("未命名") : title, "title", this);
    title_label->setAlignment(Qt::AlignCenter);
    title_label->setWordWrap(true);
    layout->addWidget(title_label);
    QLabel *subtitle = named(subtitle_of(profile), "subtitle", this);
    subtitle->setAlignment(Qt::AlignCenter);
    layout->addWidget(subtitle);

    if (profile.type == QLatin1String("user")) {
        _fields = {{QStringLiteral("姓名"), profile.title},
                   {QStringLiteral("用户名"),
                    profile.username.isEmpty() ? QString() : QStringLiteral("@") + profile.username},
                   {QStringLiteral("简介"), profile.about}};
    } else {
        _fields = {
            {QStringLiteral("类型"), profile.type},
            {QStringLiteral("ID"), profile.id > 0 ? QString::number(profile.id) : QString()},
            {QStringLiteral("链接"), profile.link},
            {QStringLiteral("简介"), profile.about},
            {QStringLiteral("成员数"), profile.members > 0 ? QString::number(profile.members) : QString()}};
    }
    _fields.removeIf([](const QPair<QString, QString> &field) { return field.second.trimmed().isEmpty(); });

    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("toolCard"));
    auto *card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(16, 16, 16, 16);
    card_layout->setSpacing(10);
    for (const auto &[caption, value] : _fields) {
        card_layout->addWidget(named(caption, "subtitle", card));
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        QLabel *value_label = named(value, "profileValue", card);
        value_label->setWordWrap(true);
        value_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(value_label, 1);
        auto *copy = new QPushButton(QStringLiteral("复制"), card);
        copy->setProperty("secondary", true);
        copy->setProperty("compact", true);
        connect(copy, &QPushButton::clicked, this, [value] { QGuiApplication::clipboard()->setText(value); });
        row->addWidget(copy, 0, Qt::AlignTop);
        card_layout->addLayout(row);
    }
    card_layout->addStretch(1);
    layout->addWidget(card, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    if (!primary_text.isEmpty() && primary_callback) {
        _primary = new QPushButton(primary_text, this);
        connect(_primary, &QPushButton::clicked, this, [this, primary_callback] {
            accept();
            primary_callback();
        });
        buttons->addWidget(_primary);
    }
    auto *close = new QPushButton(QStringLiteral("关闭"), this);
    close->setProperty("secondary", true);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(close);
    layout->addLayout(buttons);
}
