#pragma once

class AccountMatrixCard;
class AvatarLabel;
class ComposerTextEdit;
class ChatWallpaper;
class DialogListView;
class GentlePageList;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class ReviewListView;
class WorkbenchSplitter;

// The workbench page's widgets as its layout builds them. The page and its controllers drive
// them; the main window mounts the three account buttons; tests read them through ui().
struct WorkbenchWidgets {
    // The account matrix card and the dialog column.
    AccountMatrixCard *matrix_card = nullptr;
    QLabel *account_count_label = nullptr;
    QLineEdit *dialog_search = nullptr;
    QFrame *dialog_list_frame = nullptr;  // the dialog list takes its place here
    DialogListView *dialog_list_view = nullptr;
    WorkbenchSplitter *splitter = nullptr;
    // The chat column: header, message list, composer.
    AvatarLabel *chat_avatar = nullptr;
    QLabel *chat_title = nullptr;
    QLabel *chat_identity = nullptr;
    QLabel *chat_subtitle = nullptr;
    QLineEdit *chat_search = nullptr;
    QPushButton *chat_search_btn = nullptr;
    QPushButton *profile_btn = nullptr;
    ChatWallpaper *chat_wallpaper = nullptr;
    GentlePageList *message_list = nullptr;
    QFrame *compose_context_bar = nullptr;
    QLabel *compose_context_label = nullptr;
    QPushButton *compose_context_cancel_btn = nullptr;
    ComposerTextEdit *composer = nullptr;
    QPushButton *send_btn = nullptr;
    // The review column.
    QFrame *review_panel = nullptr;
    QLabel *review_statusbar = nullptr;
    QComboBox *review_bucket = nullptr;
    QComboBox *template_combo = nullptr;
    QLabel *review_hint = nullptr;
    ReviewListView *review_list = nullptr;
    // The busy indicator in the chat header.
    QFrame *header_task_frame = nullptr;
    QLabel *header_task_label = nullptr;
    QPushButton *header_task_cancel_btn = nullptr;
    QProgressBar *header_task_progress = nullptr;
    // Mounted by the main window in its selected-account card.
    QPushButton *edit_current_account_btn = nullptr;
    QPushButton *reserve_btn_1 = nullptr;
    QPushButton *remove_current_btn = nullptr;
};
