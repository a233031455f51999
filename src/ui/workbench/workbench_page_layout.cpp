// The page's layout: the account matrix card on top, below it the splitter with the dialog column,
// the chat column and the review column.
#include "ui/workbench/workbench_page.h"

#include "core/telegram_links.h"
#include "ui/widgets/avatar_label.h"
#include "ui/widgets/chat_wallpaper.h"
#include "ui/widgets/gentle_page_list.h"
#include "ui/widgets/workbench_splitter.h"
#include "ui/workbench/account_matrix_card.h"
#include "ui/workbench/account_profile_editor.h"
#include "ui/workbench/account_matrix_view.h"
#include "ui/workbench/chat_resize_coordinator.h"
#include "ui/workbench/composer_text_edit.h"
#include "ui/workbench/message_list_view.h"
#include "ui/workbench/review_list_view.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSizePolicy>
#include <QVBoxLayout>

using namespace workbench_timing;

namespace {

// `kind` is itself the name of the property set to true, for example "danger"; null sets none. The
// properties are in place before the button is first polished, so a style sheet that selects on
// them applies without a repolish.
QPushButton *compact_button(const QString &text, const char *kind, QWidget *parent) {
    auto *button = new QPushButton(text, parent);
    button->setProperty("compact", true);
    if (kind)
        button->setProperty(kind, true);
    return button;
}

// The object name serves as a style class here and is shared by several labels ("title",
// "subtitle"). Finding a label by that name is therefore ambiguous; use the members.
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
    outer->addWidget(_ui.matrix_card);

    _ui.splitter = new WorkbenchSplitter(Qt::Horizontal, this);
    _ui.splitter->setObjectName(QStringLiteral("workbenchSplitter"));
    _ui.splitter->setChildrenCollapsible(true);
    _ui.splitter->setHandleWidth(SPLITTER_HANDLE_WIDTH);
    _ui.splitter->addWidget(_build_left_panel());
    _ui.splitter->addWidget(_build_chat_panel());
    _ui.splitter->addWidget(_build_review_panel());
    _ui.splitter->setStretchFactor(0, 0);
    _ui.splitter->setStretchFactor(1, 1);
    _ui.splitter->setStretchFactor(2, 0);
    _ui.splitter->set_designed_sizes({430, 780, 540});
    auto *resize = new ChatResizeCoordinator(this);
    resize->watch_splitter(_ui.splitter);
    resize->watch_chat_header(_ui.chat_title->parentWidget());
    outer->addWidget(_ui.splitter, 1);

    _show_message_area_text(QStringLiteral("暂无会话"));
}

void WorkbenchPage::_build_matrix_card(QWidget *host) {
    _ui.matrix_card = new AccountMatrixCard(host);
    connect(_ui.matrix_card->view(), &AccountMatrixView::select_account_by_index, this,
            [this](int index) { _accounts->select_account_by_index(index); });
    connect(_ui.matrix_card->refresh_all_btn, &QPushButton::clicked, this,
            [this] { _accounts->request_refresh_all_accounts(); });
    // The batch actions and the card's account buttons are wired by _build_account_operations;
    // "修改资料" belongs to profile editing.

    // Created here, mounted by the main window in its selected-account card.
    _ui.edit_current_account_btn = compact_button(QStringLiteral("修改资料"), "secondary", this);
    _ui.reserve_btn_1 = compact_button(QStringLiteral("删除账号消息"), "secondary", this);
    _ui.remove_current_btn = compact_button(QStringLiteral("删除本账号"), "danger", this);
    for (QPushButton *button : {_ui.edit_current_account_btn, _ui.reserve_btn_1, _ui.remove_current_btn})
        button->hide();
    auto *profile_editor = new AccountProfileEditor(this);
    connect(_ui.edit_current_account_btn, &QPushButton::clicked, profile_editor,
            &AccountProfileEditor::request_edit_current_account_profile);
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
    _ui.account_count_label = named_label(account_count_text(0), QStringLiteral("subtitle"), header);
    title_row->addWidget(_ui.account_count_label);
    header_layout->addLayout(title_row);
    _ui.dialog_search = new QLineEdit(header);
    _ui.dialog_search->setPlaceholderText(QStringLiteral("搜索会话名称 / @用户名 / ") + public_link_prefix());
    header_layout->addWidget(_ui.dialog_search);
    layout->addWidget(header);

    // The dialog list of the selected account.
    _ui.dialog_list_frame = new QFrame(panel);
    _ui.dialog_list_frame->setObjectName(QStringLiteral("dialogListFrame"));
    auto *list_layout = new QVBoxLayout(_ui.dialog_list_frame);
    list_layout->setContentsMargins(0, 0, 0, 0);
    list_layout->setSpacing(0);
    layout->addWidget(_ui.dialog_list_frame, 1);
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
    _ui.chat_avatar = new AvatarLabel(QStringLiteral("TG"), 44, QStringLiteral("Telegram"), header);
    header_layout->addWidget(_ui.chat_avatar);
    auto *title_column = new QVBoxLayout;
    title_column->setSpacing(2);
    _ui.chat_title = named_label(QStringLiteral("请选择一个会话"), QStringLiteral("title"), header);
    _ui.chat_identity = named_label(QString(), QStringLiteral("subtitle"), header);
    _ui.chat_identity->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _ui.chat_identity->setVisible(false);  // shown once a dialog has an identity to show
    _ui.chat_subtitle = named_label(QString(), QStringLiteral("subtitle"), header);
    for (QLabel *label : {_ui.chat_title, _ui.chat_identity, _ui.chat_subtitle}) {
        label->setWordWrap(false);
        // Long titles must not push the header (and the window) wider.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        title_column->addWidget(label);
    }
    // On a small screen the search box gives way before the dialog's name does.
    _ui.chat_title->setMinimumWidth(150);
    header_layout->addLayout(title_column, 1);
    header_layout->addWidget(_build_header_task_frame(), 1);
    _ui.chat_search = new QLineEdit(header);
    _ui.chat_search->setPlaceholderText(QStringLiteral("搜索本会话"));
    _ui.chat_search->setMinimumWidth(96);
    _ui.chat_search->setMaximumWidth(220);
    header_layout->addWidget(_ui.chat_search);
    _ui.chat_search_btn = compact_button(QStringLiteral("⌕"), "secondary", header);
    _ui.chat_search_btn->setProperty("iconOnly", true);
    header_layout->addWidget(_ui.chat_search_btn);
    _ui.profile_btn = compact_button(QStringLiteral("资料"), "secondary", header);
    header_layout->addWidget(_ui.profile_btn);
    layout->addWidget(header);

    // (b) The wallpaper; the message list is mounted in it.
    _ui.chat_wallpaper = new ChatWallpaper(panel);
    _build_message_area(_ui.chat_wallpaper);
    layout->addWidget(_ui.chat_wallpaper, 1);

    // (c) The composer.
    auto *composer_frame = new QFrame(panel);
    composer_frame->setObjectName(QStringLiteral("headerBar"));
    auto *composer_layout = new QVBoxLayout(composer_frame);
    composer_layout->setContentsMargins(16, 12, 16, 12);
    composer_layout->setSpacing(8);
    _ui.compose_context_bar = new QFrame(composer_frame);
    _ui.compose_context_bar->setObjectName(QStringLiteral("toolCard"));
    auto *context_layout = new QHBoxLayout(_ui.compose_context_bar);
    context_layout->setContentsMargins(10, 8, 10, 8);
    context_layout->setSpacing(8);
    _ui.compose_context_label = new QLabel(_ui.compose_context_bar);
    _ui.compose_context_label->setWordWrap(true);
    _ui.compose_context_label->setTextFormat(Qt::PlainText);
    context_layout->addWidget(_ui.compose_context_label, 1);
    _ui.compose_context_cancel_btn = compact_button(QStringLiteral("取消"), "secondary", _ui.compose_context_bar);
    context_layout->addWidget(_ui.compose_context_cancel_btn);
    _ui.compose_context_bar->hide();
    composer_layout->addWidget(_ui.compose_context_bar);
    composer_layout->addWidget(
        named_label(QStringLiteral("可将图片或文件拖进聊天区发送"), QStringLiteral("subtitle"), composer_frame));
    composer_layout->addWidget(
        named_label(QStringLiteral("Enter 发送 · Shift + Enter 换行"), QStringLiteral("subtitle"), composer_frame));
    auto *input_row = new QHBoxLayout;
    _ui.composer = new ComposerTextEdit(composer_frame);
    _ui.composer->setPlaceholderText(QStringLiteral("输入消息"));
    _ui.composer->setFixedHeight(88);
    input_row->addWidget(_ui.composer, 1);
    _ui.send_btn = new QPushButton(QStringLiteral("发送"), composer_frame);
    input_row->addWidget(_ui.send_btn);
    composer_layout->addLayout(input_row);
    layout->addWidget(composer_frame);
    return panel;
}

QWidget *WorkbenchPage::_build_review_panel() {
    _ui.review_panel = new QFrame(this);
    _ui.review_panel->setObjectName(QStringLiteral("leftPanel"));
    _ui.review_panel->setMinimumWidth(260);
    auto *layout = new QVBoxLayout(_ui.review_panel);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    layout->addWidget(named_label(QStringLiteral("审核发送"), QStringLiteral("title"), _ui.review_panel));
    _ui.review_statusbar = named_label(QStringLiteral("等待审核"), QStringLiteral("subtitle"), _ui.review_panel);
    _ui.review_statusbar->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(_ui.review_statusbar);
    auto *selectors = new QHBoxLayout;
    _ui.review_bucket = new QComboBox(_ui.review_panel);
    _ui.review_bucket->addItems({QStringLiteral("等待审核"), QStringLiteral("已完成私信"), QStringLiteral("取消发送")});
    _ui.template_combo = new QComboBox(_ui.review_panel);
    selectors->addWidget(_ui.review_bucket, 1);
    selectors->addWidget(_ui.template_combo, 1);
    layout->addLayout(selectors);
    _ui.review_hint = named_label(QStringLiteral("监听到新目标后会推送到这里"), QStringLiteral("subtitle"), _ui.review_panel);
    layout->addWidget(_ui.review_hint);
    // Model/view: rows are painted, so a reload changes only the rows that changed.
    _ui.review_list = new ReviewListView(_ui.review_panel);
    _ui.review_list->setSpacing(6);
    layout->addWidget(_ui.review_list, 1);
    return _ui.review_panel;
}

// No rows are shown: the list holds one placeholder item with `text`, any search result is left.
void WorkbenchPage::_show_message_area_text(const QString &text) {
    if (!_message_view)
        return;
    _message_view->leave_search();
    _message_view->clear_messages(text);
}

QString WorkbenchPage::message_area_text() const {
    if (!_ui.message_list || _ui.message_list->count() != 1 || _message_view->_message_list_has_rows())
        return QString();
    return _ui.message_list->item(0)->text();
}
