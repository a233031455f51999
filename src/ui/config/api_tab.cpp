/*
 * Lets the user edit the Telegram API id and hash. The constructor fills the fields from the
 * stored credentials, and the button runs save, which validates the trimmed text and stores it
 * only when every check passes.
 */
#include "ui/config/api_tab.h"

#include "core/config_store.h"
#include "core/logger.h"
#include "ui/message_box_seam.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

ApiTab::ApiTab(QWidget *parent) : QWidget(parent) {
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("API 设置"), this);
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);

    auto *form = new QFormLayout;
    api_id_edit = new QLineEdit(this);
    api_hash_edit = new QLineEdit(this);
    api_hash_edit->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("API ID"), api_id_edit);
    form->addRow(QStringLiteral("API HASH"), api_hash_edit);
    layout->addLayout(form);

    save_btn = new QPushButton(QStringLiteral("保存 API"), this);
    layout->addWidget(save_btn);
    layout->addStretch();

    const auto [api_id, api_hash] = get_api_credentials();
    // An id of 0 stands for "not set" and shows as an empty field.
    api_id_edit->setText(api_id == 0 ? QString() : QString::number(api_id));
    api_hash_edit->setText(api_hash);

    connect(save_btn, &QPushButton::clicked, this, &ApiTab::save);
}

void ApiTab::save() {
    const QString id_text = api_id_edit->text().trimmed();
    const QString hash = api_hash_edit->text().trimmed();
    const QString title = QStringLiteral("输入错误");

    bool numeric = false;
    // The parse clears the flag for empty text, for stray characters such as "12a" and for numbers
    // beyond 64 bits, so all of these get the digits warning.
    const qint64 api_id = id_text.toLongLong(&numeric, 10);
    if (!numeric) {
        show_warning(this, title, QStringLiteral("API ID 必须是纯数字。"));
        api_id_edit->setFocus();
        return;
    }
    // A negative number such as "-5" parses without error, so the sign needs its own check.
    if (api_id <= 0) {
        show_warning(this, title, QStringLiteral("API ID 必须大于 0。"));
        api_id_edit->setFocus();
        return;
    }
    if (hash.isEmpty()) {
        show_warning(this, title, QStringLiteral("API HASH 不能为空。"));
        api_hash_edit->setFocus();
        return;
    }
    // The trimmed id text is handed over, not the parsed number, which serves only the checks.
    save_api_credentials(id_text, hash);
    LOGGER.info(QStringLiteral("config"), QStringLiteral("已保存 API 设置"));
    show_information(this, QStringLiteral("成功"), QStringLiteral("API 设置已保存。"));
}
