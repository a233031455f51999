#pragma once

#include "updater/update_manifest.h"

#include <QDialog>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QPushButton;

// Offers a new version: its number, the running one, the release notes, and for updates that are
// not mandatory the choice not to be asked again for seven days. GUI thread.
class UpdatePromptDialog : public QDialog {
    Q_OBJECT
public:
    explicit UpdatePromptDialog(const UpdateInfo &info, QWidget *parent = nullptr);

    bool skip_for_seven_days() const;

    QLabel *title_label = nullptr;
    QLabel *current_label = nullptr;
    QLabel *notes_label = nullptr;  // absent without notes
    QCheckBox *skip_check = nullptr;
    QPushButton *update_button = nullptr;
    QPushButton *later_button = nullptr;
};
