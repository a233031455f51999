// The batch operations that remove accounts or their messages: "导出所有双向账号",
// "删除所有失效账号", "删除本账号" and "删除账号消息".
#include "ui/workbench/account_operations.h"

#include "accounts/cancelled_error.h"
#include "core/app_error.h"
#include "core/async/timing.h"
#include "core/event_bus.h"
#include "core/logger.h"
#include "ui/message_box_seam.h"
#include "ui/workbench/account_controller.h"
#include "ui/workbench/chat_context.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/operation_runner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

using namespace std::chrono_literals;

QStringList AccountOperations::dead_sessions() const {
    QStringList dead;
    for (const QVariantMap &state : _accounts->_matrix_account_states()) {
        const QString session = state.value(QStringLiteral("session_name")).toString().trimmed();
        if (!session.isEmpty() && AccountController::_is_red_account_state(state))
            dead.append(session);
    }
    return dead;
}

QStringList AccountOperations::bidirectional_sessions() const {
    QStringList found;
    for (const QVariantMap &state : _accounts->_matrix_account_states()) {
        const QString session = state.value(QStringLiteral("session_name")).toString().trimmed();
        const QString status = state.value(QStringLiteral("status")).toString();
        if (!session.isEmpty() &&
            (status == QLatin1String("bidirectional") || status == QLatin1String("temporary_bidirectional")))
            found.append(session);
    }
    return found;
}

void AccountOperations::_announce_accounts_changed() {
    if (_bus)
        _bus->emit_workbench_accounts_changed();
    else
        _accounts->reload_accounts();
}

void AccountOperations::_drop_account(const QString &session) {
    _accounts->forget_account(session);
    if (_hooks.drop_account_caches)
        _hooks.drop_account_caches(session);
}

// ---- 导出所有双向账号 ----

quint64 AccountOperations::request_export_bidirectional_accounts() {
    const QStringList sessions = bidirectional_sessions();
    if (sessions.isEmpty()) {
        show_information(_dialog_parent, QStringLiteral("提示"), QStringLiteral("当前没有临时双向或永久双向账号。"));
        return 0;
    }
    const QString folder = _choose_folder ? _choose_folder(_dialog_parent, QStringLiteral("选择导出双向号的文件夹")) : QString();
    if (folder.trimmed().isEmpty())
        return 0;
    if (ask_question(_dialog_parent, QStringLiteral("导出双向号"),
                     QStringLiteral("确认强制断开并导出 %1 个双向账号到所选文件夹吗？").arg(sessions.size())) !=
        QMessageBox::Yes)
        return 0;
    // The string form carries the account's key in plain text: only on an explicit yes.
    _export_string_sessions =
        ask_question(_dialog_parent, QStringLiteral("导出双向号"),
                     QStringLiteral("是否同时导出 String Session（每个账号一个 .txt 及其资料 .json，含明文密钥，请妥善保管）？"),
                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    const int total = std::max<int>(1, static_cast<int>(sessions.size()));
    const quint64 ticket =
        _runner->set_busy(QStringLiteral("导出双向号"), QStringLiteral("准备导出 1/%1").arg(total), 0, total, false);
    return _submit_exclusive(
        [this, sessions, folder, ticket](OpContext ctx) {
            return export_bidirectional_accounts(sessions, folder, ticket, std::move(ctx));
        },
        QStringLiteral("导出双向号"), QStringLiteral("export-bidirectional"), 3600.0, ticket);
}

QCoro::Task<void> AccountOperations::export_bidirectional_accounts(QStringList sessions, QString folder,
                                                                   quint64 ticket, OpContext ctx) {
    QPointer<AccountOperations> self(this);
    QStringList names;
    for (const QString &session : sessions) {
        if (!session.trimmed().isEmpty())
            names.append(session.trimmed());
    }
    if (names.isEmpty() || !_backend.export_accounts) {
        _runner->close_busy(ticket);
        co_return;
    }
    const int total = static_cast<int>(names.size());
    _runner->update_busy(0, total, QStringLiteral("正在导出 1/%1").arg(total));
    QCoro::Task<ExportResult> exporting = _backend.export_accounts(names, folder, _export_string_sessions, ctx);
    const ExportResult result = co_await std::move(exporting);
    if (!self)
        co_return;
    int index = 0;
    for (const QString &session : result.moved) {
        ++index;
        _drop_account(session);
        _runner->update_busy(index, total, QStringLiteral("已导出 %1/%2：%3").arg(index).arg(total).arg(session));
    }
    _runner->close_busy(ticket);
    _accounts->reload_accounts();
    _set_status(QStringLiteral("导出双向号完成：成功 %1 个，失败 %2 个").arg(result.moved.size()).arg(result.failed.size()));
    if (!result.failed.isEmpty()) {
        QJsonArray failed;
        for (const ExportFailure &failure : result.failed)
            failed.append(QJsonObject{{QStringLiteral("session_name"), failure.session_name},
                                      {QStringLiteral("error"), failure.error}});
        LOGGER.warning(QStringLiteral("workbench"), QStringLiteral("导出双向号部分失败"),
                       QString::fromUtf8(QJsonDocument(failed).toJson(QJsonDocument::Compact)));
    }
}

// ---- 删除所有失效账号 ----

quint64 AccountOperations::request_delete_dead_accounts() {
    const QStringList dead = dead_sessions();
    if (dead.isEmpty()) {
        show_information(_dialog_parent, QStringLiteral("提示"), QStringLiteral("当前没有红色死号/冻结账号。"));
        return 0;
    }
    if (ask_question(_dialog_parent, QStringLiteral("确认"),
                     QStringLiteral("确认删除 %1 个红色死号/冻结账号吗？").arg(dead.size())) != QMessageBox::Yes)
        return 0;
    return _submit_exclusive([this](OpContext ctx) { return delete_dead_accounts(std::move(ctx)); },
                             QStringLiteral("删除所有失效账号"), QStringLiteral("delete-dead"), 3600.0, std::nullopt);
}

QCoro::Task<void> AccountOperations::delete_dead_accounts(OpContext ctx) {
    QPointer<AccountOperations> self(this);
    // Read again: states may have changed while the question was open.
    const QStringList dead = dead_sessions();
    if (dead.isEmpty() || !_backend.remove_account) {
        _set_status(QStringLiteral("当前没有红色死号/冻结账号"));
        co_return;
    }
    const int total = static_cast<int>(dead.size());
    int deleted = 0;
    int failed = 0;
    int index = 0;
    for (const QString &session : dead) {
        ++index;
        _set_status(QStringLiteral("正在删除所有失效账号 %1/%2：%3").arg(index).arg(total).arg(session));
        std::exception_ptr error;
        try {
            QCoro::Task<void> removing = _backend.remove_account(session, ctx);
            co_await std::move(removing);
        } catch (...) {
            error = std::current_exception();
        }
        if (!self)
            co_return;
        if (is_cancelled_failure(error))
            std::rethrow_exception(error);
        if (!error) {
            ++deleted;
            _drop_account(session);
        } else {
            ++failed;
            LOGGER.warning(QStringLiteral("workbench"), QStringLiteral("删除所有失效账号失败"),
                           QStringLiteral("%1: %2").arg(session, OperationRunner::user_error(error)));
        }
    }
    _announce_accounts_changed();
    _set_status(QStringLiteral("删除所有失效账号完成：成功 %1 个，失败 %2 个").arg(deleted).arg(failed));
    LOGGER.info(QStringLiteral("workbench"), QStringLiteral("已删除所有失效账号"),
                QStringLiteral("success=%1 failed=%2 total=%3").arg(deleted).arg(failed).arg(total));
}

// ---- 删除本账号 ----

quint64 AccountOperations::request_remove_current_account() {
    if (!_chat->has_session()) {
        show_information(_dialog_parent, QStringLiteral("提示"), QStringLiteral("请先选择账号。"));
        return 0;
    }
    if (ask_question(_dialog_parent, QStringLiteral("删除账号"), QStringLiteral("是否删除本账号？")) != QMessageBox::Yes)
        return 0;
    return _submit_exclusive([this](OpContext ctx) { return remove_current_account(std::move(ctx)); },
                             QStringLiteral("删除此账号"), QStringLiteral("remove-current"), 60.0, std::nullopt);
}

QCoro::Task<void> AccountOperations::remove_current_account(OpContext ctx) {
    QPointer<AccountOperations> self(this);
    const QString session = _chat->session();
    if (session.isEmpty() || !_backend.remove_account)
        co_return;
    _set_status(QStringLiteral("正在删除账号：%1").arg(session));
    QCoro::Task<void> removing = _backend.remove_account(session, ctx);
    co_await std::move(removing);
    if (!self)
        co_return;
    _drop_account(session);
    if (_chat->session() == session && _hooks.clear_selection)
        _hooks.clear_selection();
    _announce_accounts_changed();
    _set_status(QStringLiteral("已删除账号：%1").arg(session));
}

// ---- 删除账号消息 ----

quint64 AccountOperations::request_clear_current_account_messages() {
    if (!_chat->has_session()) {
        show_information(_dialog_parent, QStringLiteral("提示"), QStringLiteral("请先选择账号。"));
        return 0;
    }
    if (ask_question(_dialog_parent, QStringLiteral("删除本账号所有消息"),
                     QStringLiteral("本操作会删除所有消息并且退出群/频道，本操作不可逆。")) != QMessageBox::Yes)
        return 0;
    const quint64 ticket = _runner->set_busy(QStringLiteral("删除本账号所有消息"),
                                             QStringLiteral("正在准备清理 %1…").arg(_chat->session()), 0, 100, false);
    return _submit_exclusive([this, ticket](OpContext ctx) { return clear_current_account_messages(ticket, std::move(ctx)); },
                             QStringLiteral("删除本账号所有消息"), QStringLiteral("clear-current"), 180.0, ticket);
}

QCoro::Task<void> AccountOperations::clear_current_account_messages(quint64 ticket, OpContext ctx) {
    QPointer<AccountOperations> self(this);
    const QString session = _chat->session();
    if (session.isEmpty() || !_backend.clear_dialogs) {
        _runner->close_busy(ticket);
        co_return;
    }
    const QList<DialogListRow> known = _accounts->cached_dialogs(session);
    std::exception_ptr failure;
    int hidden = 0;
    ClearDialogsResult result;
    try {
        co_await sleep_for(0ms, ctx);
        if (!self)
            co_return;
        _runner->update_busy(0, 100, QStringLiteral("准备清理 %1").arg(session));
        QPointer<OperationRunner> runner(_runner);
        ReadProgress progress = [runner](int current, int total, const QString &title) {
            if (!runner)
                return;
            const int shown_total = std::max(1, total);
            runner->update_busy(current, shown_total,
                                QStringLiteral("正在清理 %1/%2：%3")
                                    .arg(current)
                                    .arg(shown_total)
                                    .arg(title.trimmed().isEmpty() ? QStringLiteral("会话") : title));
        };
        QCoro::Task<ClearDialogsResult> clearing = _backend.clear_dialogs(session, progress, ctx);
        result = co_await std::move(clearing);
        if (!self)
            co_return;
        if (result.restricted)
            _accounts->_apply_account_runtime_status(session, QStringLiteral("invalid"),
                                                     QStringLiteral("账号受限，Telegram 拒绝部分远端清理"));
        // Every dialog the account had stays hidden, also where Telegram refused to delete it.
        QList<qint64> peers;
        for (const DialogListRow &row : known) {
            if (row.peer_id > 0 && !peers.contains(row.peer_id))
                peers.append(row.peer_id);
        }
        for (const QVariant &entry : result.peers) {
            const qint64 peer = entry.toMap().value(QStringLiteral("peer_id")).toLongLong();
            if (peer > 0 && !peers.contains(peer))
                peers.append(peer);
        }
        if (_hooks.hide_dialogs && !peers.isEmpty()) {
            QCoro::Task<void> hiding = _hooks.hide_dialogs(session, peers);
            co_await std::move(hiding);
            if (!self)
                co_return;
        }
        hidden = static_cast<int>(peers.size());
        if (_hooks.drop_account_caches)
            _hooks.drop_account_caches(session);
        _store->set_dialogs(session, {});
        _accounts->_clear_session_alert(session);
        _accounts->alerts().forget(session);
        _chat->clear_alert_auto_open(session);
        if (_chat->session() == session && _hooks.show_wiped_account)
            _hooks.show_wiped_account(session);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    _runner->close_busy(ticket);
    if (failure)
        std::rethrow_exception(failure);
    _set_status(QStringLiteral("清理完成：远端处理 %1，本地清理 %2，失败 %3").arg(result.cleared).arg(hidden).arg(result.failed));
}
