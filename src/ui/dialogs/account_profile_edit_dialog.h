#pragma once

#include <QDialog>
#include <QString>
#include <QVariantMap>

class AvatarLabel;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// What the profile editor hands over: the name split into first and last name, the username
// without "@", the bio, and the photo file only when the operator picked a new one (the photo shown
// is already the account's).
struct AccountProfilePayload {
    QString first_name;
    QString last_name;
    QString username;  // empty: the username stays as it is
    QString about;
    QString avatar_path;  // empty: the photo stays as it is
};

// "修改本账号资料": the selected account's name, username, bio and photo. A refresh that lands while
// it is open fills the fields unless the operator has changed something. GUI thread.
class AccountProfileEditDialog : public QDialog {
    Q_OBJECT
public:
    // `profile`: first_name, last_name, display_name, title, username, about, avatar_path.
    explicit AccountProfileEditDialog(const QVariantMap &profile, QWidget *parent = nullptr);

    // Writes `profile` into the fields as at construction; nothing once the operator changed anything.
    void apply_profile(const QVariantMap &profile);
    // The open-file dialog for a new photo.
    void pick_avatar();
    // A new photo chosen (the file dialog's result, or a test's).
    void set_picked_avatar(const QString &path);
    bool is_dirty() const { return _dirty; }
    AccountProfilePayload payload() const;

    // First and last name joined by one space, else display_name, else title, else username.
    static QString full_name(const QVariantMap &profile);

    QLineEdit *name_edit() const { return _name; }
    QLineEdit *username_edit() const { return _username; }
    QPlainTextEdit *about_edit() const { return _about; }
    QPushButton *confirm_button() const { return _confirm; }
    QLabel *avatar_caption() const { return _avatar_caption; }

private:
    void _confirm_clicked();
    void _mark_dirty();
    void _show_avatar(const QString &path);

    bool _dirty = false;
    bool _applying_profile = false;
    QString _shown_avatar;    // the account's photo, shown until another is picked
    QString _picked_avatar;   // the operator's new photo
    QString _shown_username;  // the account's username as last written into the field
    AvatarLabel *_preview = nullptr;
    QLabel *_avatar_caption = nullptr;
    QLineEdit *_name = nullptr;
    QLineEdit *_username = nullptr;
    QPlainTextEdit *_about = nullptr;
    QPushButton *_confirm = nullptr;
};
