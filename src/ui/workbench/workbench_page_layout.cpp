// The page's layout: the account matrix card on top, below it the splitter with the dialog column,
// the chat column and the review column.
#include "ui/workbench/workbench_page.h"

#include "core/telegram_links.h"
#include "ui/widgets/avatar_label.h"
#include "ui/widgets/chat_wallpaper.h"
#include "ui/widgets/gentle_page_list.h"
#include "ui/widgets/workbench_splitter.h"
#include "ui/workbench/account_matrix_card.h"
#include "ui/workbench/account_matrix_view.h"
#include "ui/workbench/chat_resize_coordinator.h"
#include "ui/workbench/message_list_view.h"
#include "ui/workbench/review_list_view.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSizePolicy>
#include <QVBoxLayout>

using namespace workbench_timing;

namespace {

QPushButton *compact_button(const QString &text, const char *kind, QWidget *parent) {
    auto *button = new QPushButton(text, parent);
    button->setProperty("compact", true);
    if (kind)
        button->setProperty(kind, true);
    return button;
}

QLabel *named_label(const QString &text, const QString &object_name, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setObjectName(object_name);
    return label;
}

}  // namespace

void WorkbenchPage::_build_ui() {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    _build_matrix_card(this);
    outer->addWidget(matrix_card);

    splitter = new WorkbenchSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("workbenchSplitter"));
    splitter->setChildrenCollapsible(true);
    splitter->setHandleWidth(SPLITTER_HANDLE_WIDTH);
    splitter->addWidget(_build_left_panel());
    splitter->addWidget(_build_chat_panel());
    splitter->addWidget(_build_review_panel());
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setStretchFactor(2, 0);
    splitter->set_designed_sizes({430, 780, 540});
    auto *resize = new ChatResizeCoordinator(this);
    resize->watch_splitter(splitter);
    resize->watch_chat_header(chat_title->parentWidget());
    outer->addWidget(splitter, 1);

    _show_message_area_text(QStringLiteral("暂无会话"));
}

void WorkbenchPage::_build_matrix_card(QWidget *host) {
    matrix_card = new AccountMatrixCard(host);
    connect(matrix_card->view(), &AccountMatrixView::select_account_by_index, this,
            &WorkbenchPage::select_account_by_index);
    connect(matrix_card->refresh_all_btn, &QPushButton::clicked, this,
            [this] { request_refresh_all_accounts(); });
    // The batch actions on dead, alerting and bidirectional accounts and the three buttons on the
    // selected account belong to the account operations and profile editing; until those exist the
    // buttons are in place and do nothing.

    // Created here, mounted by the main window in its selected-account card.
    edit_current_account_btn = compact_button(QStringLiteral("修改资料"), "secondary", this);
    reserve_btn_1 = compact_button(QStringLiteral("删除账号消息"), "secondary", this);
    remove_current_btn = compact_button(QStringLiteral("删除本账号"), "danger", this);
    for (QPushButton *button : {edit_current_account_btn, reserve_btn_1, remove_current_btn})
        button->hide();
}

QWidget *WorkbenchPage::_build_left_panel() {
    auto *panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("leftPanel"));
    panel->setMinimumWidth(160);
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QFrame(panel);
    header->setObjectName(QStringLiteral("panelHeader"));
    auto *header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(16, 16, 16, 16);
    header_layout->setSpacing(10);
    auto *title_row = new QHBoxLayout;
    title_row->addWidget(named_label(QStringLiteral("聊天"), QStringLiteral("title"), header));
    title_row->addStretch();
    account_count_label = named_label(account_count_text(0), QStringLiteral("subtitle"), header);
    title_row->addWidget(account_count_label);
    header_layout->addLayout(title_row);
    dialog_search = new QLineEdit(header);
    dialog_search->setPlaceholderText(QStringLiteral("搜索会话名称 / @用户名 / ") + public_link_prefix());
    header_layout->addWidget(dialog_search);
    layout->addWidget(header);

    // The dialog list of the selected account.
    dialog_list_frame = new QFrame(panel);
    dialog_list_frame->setObjectName(QStringLiteral("dialogListFrame"));
    auto *list_layout = new QVBoxLayout(dialog_list_frame);
    list_layout->setContentsMargins(0, 0, 0, 0);
    list_layout->setSpacing(0);
    layout->addWidget(dialog_list_frame, 1);
    _build_dialog_list();
    return panel;
}

QWidget *WorkbenchPage::_build_chat_panel() {
    auto *panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("chatPanel"));
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // (a) The chat header.
    auto *header = new QFrame(panel);
    header->setObjectName(QStringLiteral("headerBar"));
    auto *header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(18, 14, 18, 14);
    header_layout->setSpacing(12);
    chat_avatar = new AvatarLabel(QStringLiteral("TG"), 44, QStringLiteral("Telegram"), header);
    header_layout->addWidget(chat_avatar);
    auto *title_column = new QVBoxLayout;
    title_column->setSpacing(2);
    chat_title = named_label(QStringLiteral("请选择一个会话"), QStringLiteral("title"), header);
    chat_identity = named_label(QString(), QStringLiteral("subtitle"), header);
    chat_identity->setTextInteractionFlags(Qt::TextSelectableByMouse);
    chat_identity->setVisible(false);  // shown once a dialog has an identity to show
    chat_subtitle = named_label(QString(), QStringLiteral("subtitle"), header);
    for (QLabel *label : {chat_title, chat_identity, chat_subtitle}) {
        label->setWordWrap(false);
        // Long titles must not push the header (and the window) wider.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        title_column->addWidget(label);
    }
    header_layout->addLayout(title_column, 1);
    header_layout->addWidget(_build_header_task_frame(), 1);
    chat_search = new QLineEdit(header);
    chat_search->setPlaceholderText(QStringLiteral("搜索本会话"));
    chat_search->setMinimumWidth(120);
    chat_search->setMaximumWidth(220);
    header_layout->addWidget(chat_search);
    chat_search_btn = compact_button(QStringLiteral("⌕"), "secondary", header);
    chat_search_btn->setProperty("iconOnly", true);
    header_layout->addWidget(chat_search_btn);
    profile_btn = compact_button(QStringLiteral("资料"), "secondary", header);
    header_layout->addWidget(profile_btn);
    layout->addWidget(header);

    // (b) The wallpaper; the message list is mounted in it.
    chat_wallpaper = new ChatWallpaper(panel);
    _build_message_area(chat_wallpaper);
    layout->addWidget(chat_wallpaper, 1);

    // (c) The composer.
    auto *composer_frame = new QFrame(panel);
    composer_frame->setObjectName(QStringLiteral("headerBar"));
    auto *composer_layout = new QVBoxLayout(composer_frame);
    composer_layout->setContentsMargins(16, 12, 16, 12);
    composer_layout->setSpacing(8);
    compose_context_bar = new QFrame(composer_frame);
    compose_context_bar->setObjectName(QStringLiteral("toolCard"));
    auto *context_layout = new QHBoxLayout(compose_context_bar);
    auto *context_label = new QLabel(compose_context_bar);
    context_label->setWordWrap(true);
    context_layout->addWidget(context_label, 1);
    context_layout->addWidget(compact_button(QStringLiteral("取消"), "secondary", compose_context_bar));
    compose_context_bar->hide();
    composer_layout->addWidget(compose_context_bar);
    composer_layout->addWidget(
        named_label(QStringLiteral("可将图片或文件拖进聊天区发送"), QStringLiteral("subtitle"), composer_frame));
    composer_layout->addWidget(
        named_label(QStringLiteral("Enter 发送 · Shift + Enter 换行"), QStringLiteral("subtitle"), composer_frame));
    auto *input_row = new QHBoxLayout;
    composer = new QPlainTextEdit(composer_frame);
    composer->setObjectName(QStringLiteral("composerBox"));
    composer->setPlaceholderText(QStringLiteral("输入消息"));
    composer->setFixedHeight(88);
    input_row->addWidget(composer, 1);
    send_btn = new QPushButton(QStringLiteral("发送"), composer_frame);
    input_row->addWidget(send_btn);
    composer_layout->addLayout(input_row);
    layout->addWidget(composer_frame);
    return panel;
}

QWidget *WorkbenchPage::_build_review_panel() {
    review_panel = new QFrame(this);
    review_panel->setObjectName(QStringLiteral("leftPanel"));
    review_panel->setMinimumWidth(260);
    auto *layout = new QVBoxLayout(review_panel);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    layout->addWidget(named_label(QStringLiteral("审核发送"), QStringLiteral("title"), review_panel));
    review_statusbar = named_label(QStringLiteral("等待审核"), QStringLiteral("subtitle"), review_panel);
    review_statusbar->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(review_statusbar);
    auto *selectors = new QHBoxLayout;
    review_bucket = new QComboBox(review_panel);
    review_bucket->addItems({QStringLiteral("等待审核"), QStringLiteral("已完成私信"), QStringLiteral("取消发送")});
    template_combo = new QComboBox(review_panel);
    selectors->addWidget(review_bucket, 1);
    selectors->addWidget(template_combo, 1);
    layout->addLayout(selectors);
    review_hint = named_label(QStringLiteral("监听到新目标后会推送到这里"), QStringLiteral("subtitle"), review_panel);
    layout->addWidget(review_hint);
    // Model/view: rows are painted, so a reload changes only the rows that changed.
    review_list = new ReviewListView(review_panel);
    review_list->setSpacing(6);
    layout->addWidget(review_list, 1);
    return review_panel;
}

// No rows are shown: the list holds one placeholder item with `text`, any search result is left.
void WorkbenchPage::_show_message_area_text(const QString &text) {
    if (!message_view)
        return;
    message_view->leave_search();
    message_view->clear_messages(text);
}

QString WorkbenchPage::message_area_text() const {
    if (!message_list || message_list->count() != 1 || message_view->_message_list_has_rows())
        return QString();
    return message_list->item(0)->text();
}
