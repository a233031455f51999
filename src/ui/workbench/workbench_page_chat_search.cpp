// Searching the open dialog and leaving a search result.
#include "ui/workbench/workbench_page.h"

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

// The page is held through a QPointer because it can be destroyed before the operation runs; the
// coroutine then finds a null page and ends at its first check.
struct SearchOperation {
    QPointer<WorkbenchPage> page;
    QString query;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return WorkbenchPage::search_current_dialog_history(page, query, std::move(ctx));
    }
};

struct RestoreOperation {
    QPointer<WorkbenchPage> page;
    qint64 message_id = 0;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return WorkbenchPage::restore_chat_after_search(page, message_id, std::move(ctx));
    }
};

void focus_composer(WorkbenchPage *page) {
    if (page->composer)
        page->composer->setFocus();
}

}  // namespace

void WorkbenchPage::request_search_current_dialog() {
    // The query is the one typed when asked, not whatever the box holds when the search starts.
    _submit_operation(SearchOperation{QPointer<WorkbenchPage>(this), chat_search->text()},
                      QStringLiteral("搜索会话消息"), {}, QStringLiteral("chat-search"), OPERATION_TIMEOUT_S, false,
                      QString::fromLatin1(SINK_CHAT));
}

// The box is cleared in either case, but the list is redrawn only if results were showing. The
// redraw uses rows already held, so the conversation is back before any reload finishes.
void WorkbenchPage::_leave_chat_search() {
    chat_search->clear();
    if (!message_view->search_shown())
        return;
    message_view->leave_search();
    message_view->render_messages(_open_history_rows());
}

QCoro::Task<void> WorkbenchPage::search_current_dialog_history(QPointer<WorkbenchPage> page, QString query,
                                                               OpContext ctx) {
    if (!page)
        co_return;
    if (!page->_chat->has_open_dialog()) {
        page->chat_subtitle->setText(QStringLiteral("请先打开一个会话"));
        co_return;
    }
    const QString text = query.trimmed();
    if (text.isEmpty()) {
        page->_leave_chat_search();
        QCoro::Task<void> loading = load_history(page, HistoryLoad(), ctx);
        co_await std::move(loading);
        if (!page)
            co_return;
        page->chat_subtitle->setText(QString());
        focus_composer(page);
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
                page->message_searcher(session, reference, text, SERVER_SEARCH_LIMIT);
            found = co_await std::move(searching);
        } catch (const CancelledError &) {
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        if (!page || !page->_chat->is_current(ticket))
            co_return;
        if (error) {
            page->chat_subtitle->setText(QStringLiteral("搜索失败：") + _user_error(error));
            co_return;
        }
        // The server matches words its own way; only rows that contain the query are shown.
        matches = matching_history_rows(found, text);
    }
    page->message_view->show_search_results(matches);
    page->chat_subtitle->setText(QStringLiteral("搜索到 %1 条相关消息").arg(matches.size()));
    focus_composer(page);
}

void WorkbenchPage::on_message_list_item_clicked(QListWidgetItem *item) {
    if (!message_view->search_shown())
        return;
    // The id is read now and the item pointer is not kept, as the list may be redrawn before the
    // operation runs.
    const qint64 id = message_view->_message_item_id(item);
    _submit_operation(RestoreOperation{QPointer<WorkbenchPage>(this), id}, QStringLiteral("退出搜索结果"), {},
                      QStringLiteral("chat-search-restore"), OPERATION_TIMEOUT_S, false,
                      QString::fromLatin1(SINK_CHAT), true);
}

void WorkbenchPage::on_message_row_clicked(const MessageRow &row) {
    if (!message_view->search_shown())
        return;
    _submit_operation(RestoreOperation{QPointer<WorkbenchPage>(this), row.id}, QStringLiteral("退出搜索结果"), {},
                      QStringLiteral("chat-search-restore"), OPERATION_TIMEOUT_S, false,
                      QString::fromLatin1(SINK_CHAT), true);
}

QCoro::Task<void> WorkbenchPage::restore_chat_after_search(QPointer<WorkbenchPage> page, qint64 message_id,
                                                           OpContext ctx) {
    if (!page || !page->_chat->has_open_dialog())
        co_return;
    page->_leave_chat_search();
    QCoro::Task<void> loading = load_history(page, HistoryLoad(), ctx);
    co_await std::move(loading);
    // The clicked message is centred once the history is drawn.
    while (page && page->message_view->_message_render_in_progress) {
        QCoro::Task<void> waiting = sleep_for(10ms, ctx);
        co_await std::move(waiting);
    }
    if (!page)
        co_return;
    page->chat_subtitle->setText(QString());
    if (message_id != 0)
        page->message_view->_scroll_to_message_id(message_id, QAbstractItemView::PositionAtCenter);
    focus_composer(page);
}
