/*
 * Builds the update prompt from an UpdateInfo and keeps the answer in the dialog: accept or reject
 * comes from the two buttons, the postponement from the checkbox. Nothing here stores the choice
 * or starts the update, so the caller has to read both once the dialog ends.
 */
#include "ui/dialogs/update_prompt_dialog.h"

#include "updater/update_settings.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

UpdatePromptDialog::UpdatePromptDialog(const UpdateInfo &info, QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("发现新版本"));
    setMinimumWidth(520);
    auto *layout = new QVBoxLayout(this);
    title_label = new QLabel(QStringLiteral("发现新版本 %1").arg(info.version), this);
    title_label->setObjectName(QStringLiteral("title"));
    layout->addWidget(title_label);
    current_label = new QLabel(QStringLiteral("当前版本：%1").arg(VERSION_TEXT), this);
    current_label->setObjectName(QStringLiteral("subtitle"));
    layout->addWidget(current_label);
    const QString notes = info.notes_text();
    // Without notes no label is built and notes_label stays null, so code using it must test it
    // first.
    if (!notes.isEmpty()) {
        notes_label = new QLabel(notes, this);
        notes_label->setWordWrap(true);
        // Plain text keeps QLabel from detecting markup in the notes and rendering it.
        notes_label->setTextFormat(Qt::PlainText);
        notes_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        notes_label->setStyleSheet(QStringLiteral(
            "color:#c7d7f2;background:transparent;border:none;padding-top:2px;padding-bottom:4px;"));
        layout->addWidget(notes_label);
    }
    skip_check = new QCheckBox(QStringLiteral("七天内不再弹出"), this);
    // Hidden instead of left out, so skip_check exists for mandatory updates too and
    // skip_for_seven_days() needs no null test.
    skip_check->setVisible(!info.mandatory);
    layout->addWidget(skip_check);
    auto *buttons = new QDialogButtonBox(this);
    update_button = buttons->addButton(QStringLiteral("立即更新"), QDialogButtonBox::AcceptRole);
    later_button = buttons->addButton(QStringLiteral("稍后"), QDialogButtonBox::RejectRole);
    update_button->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

bool UpdatePromptDialog::skip_for_seven_days() const {
    // isHidden() reports only the explicit hiding above. isVisible() would also be false once the
    // dialog has closed, which would lose a ticked box.
    return !skip_check->isHidden() && skip_check->isChecked();
}
