// Searching the open dialog and leaving a search result.
#include "ui/workbench/open_dialog_controller.h"

#include "core/async/timing.h"
#include "ui/workbench/chat_history_rows.h"
#include "ui/workbench/message_list_view.h"

#include <QLabel>
#include <QListWidget>
#include <QLineEdit>
#include <QListWidgetItem>
#include <QPlainTextEdit>

using namespace workbench_timing;
using namespace std::chrono_literals;

namespace {

// Messages the server is asked for when the cached rows hold no match.
constexpr int SERVER_SEARCH_LIMIT = 40;

struct SearchOperation {
    QPointer<OpenDialogController> page;
    QString query;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return OpenDialogController::search_current_dialog_history(page, query, std::move(ctx));
    }
};

struct RestoreOperation {
    QPointer<OpenDialogController> page;
    qint64 message_id = 0;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return OpenDialogController::restore_chat_after_search(page, message_id, std::move(ctx));
    }
};

}  // namespace

void OpenDialogController::request_search_current_dialog() {
    // The query is the one typed when asked, not whatever the box holds when the search starts.
    _submit_operation(SearchOperation{QPointer<OpenDialogController>(this), _widgets.search->text()},
                      QStringLiteral("搜索会话消息"), {}, QStringLiteral("chat-search"), OPERATION_TIMEOUT_S, false,
                      QString::fromLatin1(OperationRunner::SINK_CHAT));
}

void OpenDialogController::_leave_chat_search() {
    _widgets.search->clear();
    if (!_widgets.message_view->search_shown())
        return;
    _widgets.message_view->leave_search();
    _widgets.message_view->render_messages(_open_history_rows());
}

QCoro::Task<void> OpenDialogController::search_current_dialog_history(QPointer<OpenDialogController> page, QString query,
                                                               OpContext ctx) {
    if (!page)
        co_return;
    if (!page->_chat->has_open_dialog()) {
        page->_widgets.subtitle->setText(QStringLiteral("请先打开一个会话"));
        co_return;
    }
    const QString text = query.trimmed();
    if (text.isEmpty()) {
        // What follows the load is for this dialog only: another one may be open by then.
        const ChatTicket ticket = page->_chat->open_ticket();
        page->_leave_chat_search();
        QCoro::Task<void> loading = load_history(page, HistoryLoad(), ctx);
        co_await std::move(loading);
        if (!page || !page->_chat->is_current(ticket))
            co_return;
        page->_widgets.subtitle->setText(QString());
        page->_focus_composer();
        co_return;
    }

    const ChatTicket ticket = page->_chat->open_ticket();
    const QString session = ticket.session;
    const QString reference = page->_chat->peer_ref();
    QList<MessageRow> matches = matching_history_rows(page->_open_history_rows(), text);
    if (matches.isEmpty()) {
        QList<MessageRow> found;
        std::exception_ptr error;
        try {
            QCoro::Task<QList<MessageRow>> searching =
                page->_message_searcher(session, reference, text, SERVER_SEARCH_LIMIT);
            found = co_await std::move(searching);
        } catch (const CancelledError &) {
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        if (!page || !page->_chat->is_current(ticket))
            co_return;
        if (error) {
            page->_widgets.subtitle->setText(QStringLiteral("搜索失败：") + _user_error(error));
            co_return;
        }
        // The server matches words its own way; only rows that contain the query are shown.
        matches = matching_history_rows(found, text);
    }
    page->_widgets.message_view->show_search_results(matches);
    page->_widgets.subtitle->setText(QStringLiteral("搜索到 %1 条相关消息").arg(matches.size()));
    page->_focus_composer();
}

void OpenDialogController::on_message_list_item_clicked(QListWidgetItem *item) {
    if (!_widgets.message_view->search_shown())
        return;
    const qint64 id = _widgets.message_view->_message_item_id(item);
    _submit_operation(RestoreOperation{QPointer<OpenDialogController>(this), id}, QStringLiteral("退出搜索结果"), {},
                      QStringLiteral("chat-search-restore"), OPERATION_TIMEOUT_S, false,
                      QString::fromLatin1(OperationRunner::SINK_CHAT), true);
}

void OpenDialogController::on_message_row_clicked(const MessageRow &row) {
    if (!_widgets.message_view->search_shown())
        return;
    _submit_operation(RestoreOperation{QPointer<OpenDialogController>(this), row.id}, QStringLiteral("退出搜索结果"), {},
                      QStringLiteral("chat-search-restore"), OPERATION_TIMEOUT_S, false,
                      QString::fromLatin1(OperationRunner::SINK_CHAT), true);
}

QCoro::Task<void> OpenDialogController::restore_chat_after_search(QPointer<OpenDialogController> page, qint64 message_id,
                                                           OpContext ctx) {
    if (!page || !page->_chat->has_open_dialog())
        co_return;
    // The message id is this dialog's: another dialog open by the end of the waits is left alone.
    const ChatTicket ticket = page->_chat->open_ticket();
    page->_leave_chat_search();
    QCoro::Task<void> loading = load_history(page, HistoryLoad(), ctx);
    co_await std::move(loading);
    // The clicked message is centred once the history is drawn.
    while (page && page->_chat->is_current(ticket) && page->_widgets.message_view->_message_render_in_progress) {
        QCoro::Task<void> waiting = sleep_for(10ms, ctx);
        co_await std::move(waiting);
    }
    if (!page || !page->_chat->is_current(ticket))
        co_return;
    page->_widgets.subtitle->setText(QString());
    if (message_id != 0)
        page->_widgets.message_view->_scroll_to_message_id(message_id, QAbstractItemView::PositionAtCenter);
    page->_focus_composer();
}
