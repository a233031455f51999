// The selected-account card and the status hint of the main window.
#include "ui/main_window.h"

#include "ui/status_hint_text.h"
#include "ui/widgets/avatar_label.h"

#include <QFrame>
#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>

namespace {

const QString NO_ACCOUNT = QStringLiteral("未选择账号");
const QString NO_USERNAME = QStringLiteral("无用户名");

// The first `count` characters, counted as the reader sees them (code points, not UTF-16 units).
QString first_characters(const QString &text, int count) {
    // A character outside the basic plane, such as most emoji, takes two UTF-16 units but one
    // entry here, so the cut cannot split a surrogate pair.
    const QList<uint> codes = text.toUcs4();
    if (codes.size() <= count)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(codes.constData()), count);
}

// Counts in the same unit as first_characters(), so the length test and the cut agree.
qsizetype character_count(const QString &text) {
    return text.toUcs4().size();
}

// A missing key gives an invalid QVariant and thus an empty string. Absent, empty and blank values
// therefore look the same to the callers.
QString field(const QVariantMap &payload, const char *key) {
    return payload.value(QString::fromLatin1(key)).toString().trimmed();
}

QLabel *card_label(const QString &text, const QString &style, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet(style);
    return label;
}

}  // namespace

QFrame *MainWindow::_build_account_card() {
    selected_account_card = new QFrame(this);
    selected_account_card->setFixedWidth(124);
    // QLabel derives from QFrame, so this rule reaches the labels inside as well. That is why
    // their own styles set a transparent background and no border.
    selected_account_card->setStyleSheet(
        QStringLiteral("QFrame{background:rgba(255,255,255,0.045);border:1px solid "
                       "rgba(120,170,220,0.16);border-radius:14px;}"));
    auto *layout = new QVBoxLayout(selected_account_card);
    layout->setContentsMargins(8, 10, 8, 10);
    layout->setSpacing(6);

    selected_account_caption =
        card_label(QStringLiteral("目前选择的账号"),
                   QStringLiteral("color:#8fb3d9;font-size:11px;background:transparent;border:none;"),
                   selected_account_card);
    layout->addWidget(selected_account_caption);

    selected_account_avatar = new AvatarLabel(QStringLiteral("?"), 48, NO_ACCOUNT, selected_account_card);
    layout->addWidget(selected_account_avatar, 0, Qt::AlignHCenter);

    selected_account_name = card_label(
        NO_ACCOUNT,
        QStringLiteral("color:#ffffff;font-size:12px;font-weight:800;background:transparent;border:none;"),
        selected_account_card);
    layout->addWidget(selected_account_name);

    const QString detail_style =
        QStringLiteral("color:#b8cde4;font-size:11px;background:transparent;border:none;");
    selected_account_username = card_label(NO_USERNAME, detail_style, selected_account_card);
    selected_account_phone = card_label(QString(), detail_style, selected_account_card);
    selected_account_about = card_label(QString(), detail_style, selected_account_card);
    layout->addWidget(selected_account_username);
    layout->addWidget(selected_account_phone);
    layout->addWidget(selected_account_about);

    // Stays empty here; _build_ui() moves the workbench's buttons in once the page exists.
    selected_account_actions_layout = new QVBoxLayout;
    selected_account_actions_layout->setContentsMargins(0, 4, 0, 0);
    selected_account_actions_layout->setSpacing(6);
    layout->addLayout(selected_account_actions_layout);
    return selected_account_card;
}

// The session name decides whether an account is selected. A payload with only a display name
// still resets the card to its empty state.
void MainWindow::update_selected_account_card(const QVariantMap &payload) {
    const QString session_name = field(payload, "session_name");
    const QString display_name = field(payload, "display_name");
    QString username = field(payload, "username");
    // Removes every leading "@" so that exactly one can be put back: "anna", "@anna" and "@@anna"
    // all show as "@anna".
    while (username.startsWith(QLatin1Char('@')))
        username.remove(0, 1);
    QString shown_name = display_name;
    if (shown_name.isEmpty())
        shown_name = session_name;
    if (shown_name.isEmpty())
        shown_name = NO_ACCOUNT;

    // Each field is reset, otherwise details of the previously selected account would remain on
    // the card.
    if (session_name.isEmpty()) {
        selected_account_avatar->refresh(QStringLiteral("?"), NO_ACCOUNT);
        selected_account_name->setText(NO_ACCOUNT);
        selected_account_username->setText(NO_USERNAME);
        selected_account_phone->clear();
        selected_account_about->clear();
        selected_account_about->setVisible(false);
        return;
    }

    selected_account_avatar->refresh(build_initials(shown_name), shown_name, field(payload, "avatar_path"));
    selected_account_name->setText(shown_name);
    selected_account_username->setText(username.isEmpty() ? NO_USERNAME : QLatin1Char('@') + username);
    selected_account_phone->setText(field(payload, "phone"));

    QString about = field(payload, "about");
    // Exactly 72 characters pass unchanged; 80 become the first 72 plus the ellipsis, so 73 are
    // shown.
    if (character_count(about) > ABOUT_CHARS)
        about = first_characters(about, ABOUT_CHARS) + QStringLiteral("…");
    QStringList lines;
    // The status goes above the about text, and an empty one leaves no blank line. With both empty
    // the label is hidden and takes no room in the layout.
    for (const QString &line : {field(payload, "status_text"), about}) {
        if (!line.isEmpty())
            lines.append(line);
    }
    const QString about_text = lines.join(QLatin1Char('\n'));
    selected_account_about->setText(about_text);
    selected_account_about->setVisible(!about_text.isEmpty());
}

void MainWindow::_on_log_added(const LogRecord &record) {
    if (!status_hint)  // the window is being torn down
        return;
    // Only operator texts: internal events, raw errors and background failures stay in the log.
    if (const std::optional<QString> hint = StatusHintText::for_record(record))
        status_hint->setText(*hint);
}

void MainWindow::_on_listener_state(const QVariantMap &payload) {
    if (!status_hint)
        return;
    if (const std::optional<QString> hint =
            StatusHintText::for_listener_message(payload.value(QStringLiteral("message")).toString()))
        status_hint->setText(*hint);
}
