#pragma once

#include "accounts/profile_records.h"

#include <QDialog>
#include <QString>

#include <functional>

class QPushButton;

// The profile of a user, group, channel or invite link: avatar, title, a subtitle and the fields that
// have a value, each with a copy button; an optional primary action ("打开私聊", "加入/打开群频道")
// beside "关闭". Non-modal, deleted when closed. GUI thread.
class ProfileInfoDialog : public QDialog {
    Q_OBJECT
public:
    ProfileInfoDialog(const PeerProfile &profile, QWidget *parent, const QString &primary_text = {},
                      std::function<void()> primary_callback = {});

    const PeerProfile &profile() const { return _profile; }
    // The shown fields as (caption, value), in order.
    const QList<QPair<QString, QString>> &fields() const { return _fields; }
    QPushButton *primary_button() const { return _primary; }

private:
    PeerProfile _profile;
    QList<QPair<QString, QString>> _fields;
    QPushButton *_primary = nullptr;
};
