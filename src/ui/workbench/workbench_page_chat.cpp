// The chat column's composition: the message list in the wallpaper and the open-dialog controller
// wired to the header, the search box, the presence timer and the resize coordinator.
#include "ui/workbench/workbench_page.h"

#include "services/dialog_service.h"
#include "services/message_service.h"
#include "ui/widgets/gentle_page_list.h"
#include "ui/workbench/chat_link_controller.h"
#include "ui/workbench/chat_media_controller.h"
#include "ui/workbench/chat_resize_coordinator.h"
#include "ui/workbench/composer_controller.h"
#include "ui/workbench/composer_text_edit.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/pending_message_rows.h"
#include "ui/workbench/message_list_view.h"
#include "ui/workbench/open_dialog_controller.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

void WorkbenchPage::_build_message_area(QWidget *wallpaper) {
    auto *wall_layout = new QVBoxLayout(wallpaper);
    wall_layout->setContentsMargins(0, 0, 0, 0);
    _ui.message_list = new GentlePageList(wallpaper);
    _ui.message_list->setObjectName(QStringLiteral("chatList"));
    wall_layout->addWidget(_ui.message_list, 1);

    MessageViewHooks hooks;
    ChatContext *chat = _chat;
    hooks.current_session = [chat] { return chat->session(); };
    hooks.open_dialog_identity = [chat] { return chat->open_identity(); };
    hooks.open_dialog_reference = [chat] { return chat->peer_ref(); };
    hooks.open_dialog_title = [chat] { return chat->peer_title(); };
    hooks.designates_open_dialog = [chat](const QString &session, const QString &reference, qint64 peer_id) {
        return chat->designates_open_dialog(session, reference, peer_id);
    };
    hooks.remember_history = [this](const QString &session, const QString &reference,
                                    const QList<MessageRow> &rows) {
        if (!_message_service)
            return;
        // A row still being sent is this window's alone: it is never persisted as if it were a message.
        QList<MessageRow> confirmed = rows;
        confirmed.removeIf([](const MessageRow &row) { return is_pending_row(row); });
        _message_service->remember_history(session, reference, confirmed);
    };
    OperationRunner *runner = _runner;
    hooks.protect_interaction = [runner](int ms) { runner->protect_interaction(ms); };
    hooks.interaction_busy = [runner] { return runner->is_interaction_busy(); };
    hooks.monotonic_seconds = [] { return OperationRunner::monotonic_seconds(); };
    hooks.perf_log = [runner](const QString &phase, const QString &action, double started_at,
                              const std::vector<std::pair<QString, QVariant>> &extra) {
        runner->perf_log(phase, action, started_at, extra);
    };
    hooks.row_clicked = [this](const MessageRow &row) {
        if (_open_dialogs)
            _open_dialogs->on_message_row_clicked(row);
    };
    hooks.apply_page_step = [this] { _ui.message_list->_apply_gentle_page_step(); };
    _message_view = new MessageListView(_ui.message_list, _store, std::move(hooks), this);
}

void WorkbenchPage::_build_open_dialog() {
    OpenDialogController::Services services{_message_service.get(), _dialog_service.get(), _session_manager};
    OpenDialogController::Widgets widgets{_ui.message_list, _message_view,     _ui.chat_avatar,
                                          _ui.chat_title,   _ui.chat_identity, _ui.chat_subtitle,
                                          _ui.chat_search,  _ui.composer};
    _open_dialogs = new OpenDialogController(_runner, _chat, _store, _dialog_list, services, widgets, this);
    connect(_open_dialogs, &OpenDialogController::dialog_opened, this, &WorkbenchPage::dialog_opened);
    connect(_ui.message_list, &QListWidget::itemClicked, _open_dialogs,
            &OpenDialogController::on_message_list_item_clicked);
}

void WorkbenchPage::_build_composer() {
    ComposerController::Widgets widgets;
    widgets.composer = _ui.composer;
    widgets.send_btn = _ui.send_btn;
    widgets.context_bar = _ui.compose_context_bar;
    widgets.context_label = _ui.compose_context_label;
    widgets.context_cancel = _ui.compose_context_cancel_btn;
    widgets.chat_subtitle = _ui.chat_subtitle;
    widgets.status_line = _ui.review_statusbar;
    widgets.message_list = _ui.message_list;
    widgets.message_view = _message_view;
    _composer = new ComposerController(_runner, _chat, _store, _message_service.get(), widgets, this);
    _composer->set_dialog_preview_update([this](const QString &session, const QString &reference, qint64 peer_id,
                                                const QString &preview, const QDateTime &date) {
        _show_sent_in_dialog_list(session, reference, peer_id, preview, date);
    });
    connect(this, &WorkbenchPage::dialog_rows_changed, _composer,
            [this] { _composer->dialog_rows_updated(_dialog_list->dialog_rows()); });
}

void WorkbenchPage::_show_sent_in_dialog_list(const QString &session, const QString &reference, qint64 peer_id,
                                              const QString &preview, const QDateTime &date) {
    const QString identity = _normalize_peer_identity(reference, peer_id);
    QList<DialogListRow> rows = cached_dialogs(session);
    if (rows.isEmpty() && session == _chat->session())
        rows = _dialog_list->dialog_rows();
    bool found = false;
    for (DialogListRow &row : rows) {
        if (_row_peer_identity(row) != identity)
            continue;
        row.preview = preview;
        if (date.isValid())
            row.date = date;
        found = true;
        break;
    }
    if (!found)
        return;
    _cache_list_rows(session, rows);
    if (session == _chat->session())
        _show_dialog_rows(rows);
}

void WorkbenchPage::_wire_chat_view() {
    connect(this, &WorkbenchPage::history_rows_changed, _open_dialogs,
            &OpenDialogController::_on_history_rows_changed);
    connect(this, &WorkbenchPage::account_caches_dropped, _open_dialogs,
            &OpenDialogController::_on_account_caches_dropped);
    connect(_presence_timer, &QTimer::timeout, _open_dialogs, &OpenDialogController::_presence_tick);
    // Links, inline buttons, the header's "资料" and the media of the bubbles.
    QPointer<ChatLinkController> links = new ChatLinkController(this);
    QPointer<ChatMediaController> media = new ChatMediaController(this);
    MessageViewHooks &hooks = _message_view->hooks();
    hooks.open_link = [links](const QString &url) {
        if (links)
            links->open_internal_chat_link(url);
    };
    hooks.message_button = [links](const MessageRow &row, const ButtonCell &cell) {
        if (links)
            links->on_message_button_clicked(row, cell);
    };
    hooks.open_media = [media](const MessageRow &row, bool preview) {
        if (media)
            media->open_media_for_row(row, preview);
    };
    connect(_ui.profile_btn, &QPushButton::clicked, links, &ChatLinkController::request_edit_profile);
    connect(_ui.chat_search, &QLineEdit::returnPressed, _open_dialogs,
            &OpenDialogController::request_search_current_dialog);
    connect(_ui.chat_search_btn, &QPushButton::clicked, _open_dialogs,
            &OpenDialogController::request_search_current_dialog);
    if (auto *resize = findChild<ChatResizeCoordinator *>()) {
        resize->watch_message_viewport(_ui.message_list->viewport());
        connect(resize, &ChatResizeCoordinator::header_resized, _open_dialogs,
                &OpenDialogController::_refresh_chat_header_elision);
        // The width is part of the render signature: the same rows are drawn again at the new width.
        connect(resize, &ChatResizeCoordinator::message_resize_refresh, _open_dialogs,
                &OpenDialogController::redraw_at_new_width);
    }
}

void WorkbenchPage::open_dialog(const DialogListRow &row, bool automatic) {
    _open_dialogs->open_dialog(row, automatic);
}

quint64 WorkbenchPage::open_dialog_item(const DialogListRow &row) {
    return _open_dialogs->open_dialog_item(row);
}

void WorkbenchPage::request_search_current_dialog() {
    _open_dialogs->request_search_current_dialog();
}

void WorkbenchPage::on_message_list_item_clicked(QListWidgetItem *item) {
    _open_dialogs->on_message_list_item_clicked(item);
}

void WorkbenchPage::schedule_history_prefetch(const QString &session, quint64 request_id,
                                              const QList<DialogListRow> &rows) {
    _open_dialogs->schedule_history_prefetch(session, request_id, rows);
}
