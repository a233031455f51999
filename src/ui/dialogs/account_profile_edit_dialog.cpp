#include "ui/dialogs/account_profile_edit_dialog.h"

#include "ui/message_box_seam.h"
#include "ui/widgets/avatar_label.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace {

QString text_of(const QVariantMap &map, const char *key) {
    return map.value(QString::fromLatin1(key)).toString().trimmed();
}

QLabel *caption(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("subtitle"));
    return label;
}

}  // namespace

QString AccountProfileEditDialog::full_name(const QVariantMap &profile) {
    QStringList parts;
    for (const char *key : {"first_name", "last_name"})
        if (const QString part = text_of(profile, key); !part.isEmpty())
            parts.append(part);
    if (!parts.isEmpty())
        return parts.join(QLatin1Char(' '));
    for (const char *key : {"display_name", "title", "username"})
        if (const QString value = text_of(profile, key); !value.isEmpty())
            return value;
    return {};
}

AccountProfileEditDialog::AccountProfileEditDialog(const QVariantMap &profile, QWidget *parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("修改本账号资料"));
    resize(520, 560);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);

    _preview = new AvatarLabel(QStringLiteral("?"), 80, QStringLiteral("?"), this);
    layout->addWidget(_preview, 0, Qt::AlignHCenter);
    auto *avatar_row = new QHBoxLayout;
    avatar_row->setContentsMargins(0, 0, 0, 0);
    avatar_row->setSpacing(8);
    _avatar_caption = caption(QString(), this);
    avatar_row->addWidget(_avatar_caption, 1);
    auto *upload = new QPushButton(QStringLiteral("上传头像"), this);
    upload->setProperty("secondary", true);
    connect(upload, &QPushButton::clicked, this, &AccountProfileEditDialog::pick_avatar);
    avatar_row->addWidget(upload);
    layout->addLayout(avatar_row);

    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("toolCard"));
    auto *card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(16, 16, 16, 16);
    card_layout->setSpacing(10);
    card_layout->addWidget(caption(QStringLiteral("姓名"), card));
    _name = new QLineEdit(card);
    _name->setPlaceholderText(QStringLiteral("输入姓名"));
    card_layout->addWidget(_name);
    card_layout->addWidget(caption(QStringLiteral("用户名"), card));
    _username = new QLineEdit(card);
    _username->setPlaceholderText(QStringLiteral("留空则不修改用户名"));
    card_layout->addWidget(_username);
    card_layout->addWidget(caption(QStringLiteral("简介"), card));
    _about = new QPlainTextEdit(card);
    _about->setPlaceholderText(QStringLiteral("输入简介"));
    _about->setFixedHeight(120);
    card_layout->addWidget(_about);
    card_layout->addStretch(1);
    layout->addWidget(card, 1);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setProperty("secondary", true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    _confirm = new QPushButton(QStringLiteral("确定修改"), this);
    _confirm->setDefault(true);
    connect(_confirm, &QPushButton::clicked, this, &AccountProfileEditDialog::_confirm_clicked);
    buttons->addWidget(_confirm);
    layout->addLayout(buttons);

    // Only the operator's own edits count: textEdited, not textChanged, for the one-line fields.
    connect(_name, &QLineEdit::textEdited, this, &AccountProfileEditDialog::_mark_dirty);
    connect(_username, &QLineEdit::textEdited, this, &AccountProfileEditDialog::_mark_dirty);
    connect(_about, &QPlainTextEdit::textChanged, this, [this] {
        if (!_applying_profile)
            _mark_dirty();
    });
    apply_profile(profile);
}

void AccountProfileEditDialog::_mark_dirty() {
    _dirty = true;
}

void AccountProfileEditDialog::_show_avatar(const QString &path) {
    QString seed = _name->text().trimmed();
    if (seed.isEmpty())
        seed = _username->text().trimmed();
    if (seed.isEmpty())
        seed = QStringLiteral("?");
    // The label decodes the picture on a worker at its own size.
    _preview->refresh(build_initials(seed), seed, path);
    // The caption names a new photo only: the one shown already is the account's and is not sent.
    _avatar_caption->setText(_picked_avatar.isEmpty() ? QStringLiteral("未选择新头像")
                                                      : QFileInfo(path).fileName());
}

void AccountProfileEditDialog::apply_profile(const QVariantMap &profile) {
    if (_dirty)
        return;
    _applying_profile = true;
    _shown_avatar = text_of(profile, "avatar_path");
    _name->setText(full_name(profile));
    _shown_username = text_of(profile, "username");
    _username->setText(_shown_username);
    _about->setPlainText(profile.value(QStringLiteral("about")).toString().trimmed());
    _show_avatar(_shown_avatar);
    _applying_profile = false;
}

void AccountProfileEditDialog::pick_avatar() {
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("选择头像"), QString(),
                                     QStringLiteral("图片文件 (*.jpg *.jpeg *.png *.webp *.bmp)"));
    if (!path.isEmpty())
        set_picked_avatar(path);
}

void AccountProfileEditDialog::set_picked_avatar(const QString &path) {
    if (path.trimmed().isEmpty())
        return;
    _dirty = true;
    _picked_avatar = path.trimmed();
    _show_avatar(_picked_avatar);
}

void AccountProfileEditDialog::_confirm_clicked() {
    if (_name->text().trimmed().isEmpty()) {
        show_information(this, QStringLiteral("提示"), QStringLiteral("姓名不能为空。"));
        return;
    }
    accept();
}

AccountProfilePayload AccountProfileEditDialog::payload() const {
    AccountProfilePayload out;
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words = _name->text().trimmed().split(blanks, Qt::SkipEmptyParts);
    out.first_name = words.value(0);
    out.last_name = words.mid(1).join(QLatin1Char(' '));
    QString username = _username->text().trimmed();
    while (username.startsWith(QLatin1Char('@')))
        username.remove(0, 1);
    out.username = username.trimmed();
    // Telegram refuses to "change" a username to itself: the one the account has is not sent again.
    if (out.username.compare(_shown_username, Qt::CaseInsensitive) == 0)
        out.username.clear();
    out.about = _about->toPlainText().trimmed();
    // Handing the photo already shown back would upload it again as a new profile photo.
    out.avatar_path = _picked_avatar;
    return out;
}
