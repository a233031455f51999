// The batch operations' requests, "已读全部账号消息", "检测所有账号双向" and the prewarm after
// start-up.
#include "ui/workbench/account_operations.h"

#include "accounts/account_errors.h"
#include "accounts/cancelled_error.h"
#include "core/app_error.h"
#include "core/event_bus.h"
#include "core/async/async_semaphore.h"
#include "core/async/spawn.h"
#include "core/async/timing.h"
#include "core/logger.h"
#include "ui/message_box_seam.h"
#include "ui/workbench/account_controller.h"
#include "ui/workbench/chat_context.h"
#include "ui/workbench/operation_runner.h"
#include "ui/workbench/orb_style.h"

#include <QFileDialog>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

QCoro::Task<MarkAllReadResult> manager_mark_all_read(SessionManager *manager, QString session, OpContext ctx) {
    QCoro::Task<MarkAllReadResult> marking = manager->mark_all_dialogs_read(std::move(session), {}, std::nullopt, ctx);
    co_return co_await std::move(marking);
}

// The pooled client goes first, then the files.
QCoro::Task<void> manager_remove(SessionManager *manager, QString session, OpContext ctx) {
    QCoro::Task<bool> detaching = manager->detach_workbench_session(session);
    co_await std::move(detaching);
    QCoro::Task<void> removing = manager->remove_account(std::move(session), std::move(ctx));
    co_await std::move(removing);
}

QCoro::Task<void> manager_prewarm(SessionManager *manager, QString session, OpContext ctx) {
    QCoro::Task<ClientPtr> warming = manager->prewarm_workbench_client(std::move(session), ctx);
    co_await std::move(warming);
}

QString names_of_group(const QStringList &group) {
    QString names = group.mid(0, 2).join(QStringLiteral("、"));
    if (group.size() > 2)
        names += QStringLiteral("…");
    return names;
}

// One account's "已读全部账号消息" outcome.
struct ReadOutcome {
    QString session;
    std::exception_ptr error;
};

QCoro::Task<void> read_one(AccountOperations::Backend *backend, ReadOutcome *outcome, OpContext ctx) {
    try {
        QCoro::Task<MarkAllReadResult> marking = backend->mark_all_read(outcome->session, ctx);
        co_await std::move(marking);
    } catch (...) {
        outcome->error = std::current_exception();
    }
}

}  // namespace

AccountOperations::AccountOperations(OperationRunner *runner, AccountController *accounts, ChatContext *chat,
                                     ChatStore *store, SessionManager *manager, AppEventBus *bus,
                                     QWidget *dialog_parent, QObject *parent)
    : QObject(parent), _runner(runner), _accounts(accounts), _chat(chat), _store(store), _manager(manager), _bus(bus),
      _dialog_parent(dialog_parent) {
    _backend = _default_backend();
    _choose_folder = [](QWidget *where, const QString &title) { return QFileDialog::getExistingDirectory(where, title); };
}

void AccountOperations::_set_status(const QString &text) {
    _runner->report_review_status(text);
}

quint64 AccountOperations::_submit_exclusive(std::function<QCoro::Task<void>(OpContext)> operation,
                                             const QString &action, const QString &dedupe_key, double timeout,
                                             std::optional<quint64> ticket) {
    const quint64 id = _runner->submit(std::move(operation), action, dedupe_key, EXCLUSIVE, timeout, true,
                                       QString::fromLatin1(OperationRunner::SINK_REVIEW));
    // The indicator opened for this request is this operation's: its end closes it, and only its.
    if (ticket) {
        if (id != 0)
            _runner->assign_busy_owner(*ticket, id);
        else
            _runner->close_busy(*ticket);
    }
    return id;
}

// ---- 已读全部账号消息 ----

quint64 AccountOperations::request_clear_all_alerts() {
    if (ask_question(_dialog_parent, QStringLiteral("确认"), QStringLiteral("确认清除所有账号在矩阵和聊天列表中的未读圆点吗？")) !=
        QMessageBox::Yes)
        return 0;
    _runner->set_cancel_clear_alerts(false);
    const int total = std::max<int>(1, static_cast<int>(_accounts->_all_orb_session_names().size()));
    QPointer<OperationRunner> runner(_runner);
    const quint64 ticket = _runner->set_busy(
        QStringLiteral("已读所有账号消息"), QStringLiteral("准备处理 1/%1").arg(total), 0, total, true,
        [runner] {
            if (!runner)
                return;
            runner->set_cancel_clear_alerts(true);
            runner->report_review_status(QStringLiteral("正在取消已读所有账号消息…"));
        },
        QStringLiteral("确认取消已读所有账号消息吗？取消后将立即回到矩阵界面。"));
    return _submit_exclusive([this, ticket](OpContext ctx) { return clear_all_alerts(ticket, std::move(ctx)); },
                             QStringLiteral("已读所有账号消息"), QStringLiteral("clear-alerts"), 3600.0, ticket);
}

QCoro::Task<void> AccountOperations::clear_all_alerts(quint64 ticket, OpContext ctx) {
    QPointer<AccountOperations> self(this);
    const QStringList sessions = _accounts->_all_orb_session_names();
    const int total = static_cast<int>(sessions.size());
    if (sessions.isEmpty()) {
        _runner->close_busy(ticket);
        co_return;
    }
    int processed = 0;
    int done = 0;
    bool cancelled = false;
    std::exception_ptr failure;
    try {
        for (int first = 0; first < total; first += READ_GROUP) {
            if (_runner->cancel_clear_alerts()) {
                cancelled = true;
                break;
            }
            const QStringList group = sessions.mid(first, READ_GROUP);
            const int last = first + static_cast<int>(group.size());
            _runner->update_busy(first, total,
                                 QStringLiteral("正在并发处理 %1-%2/%3：%4")
                                     .arg(first + 1)
                                     .arg(last)
                                     .arg(total)
                                     .arg(names_of_group(group)));
            // The group's accounts are read at once; the group waits for all of them.
            std::vector<ReadOutcome> outcomes(static_cast<size_t>(group.size()));
            std::vector<QCoro::Task<void>> reads;
            for (qsizetype i = 0; i < group.size(); ++i) {
                outcomes[static_cast<size_t>(i)].session = group.at(i);
                reads.push_back(read_one(&_backend, &outcomes[static_cast<size_t>(i)], ctx));
            }
            for (QCoro::Task<void> &read : reads)
                co_await std::move(read);
            if (!self)
                throw CancelledError();
            ctx.throw_if_cancelled();
            for (const ReadOutcome &outcome : outcomes) {
                ++processed;
                if (!outcome.error) {
                    _accounts->_apply_fake_read_for_session(outcome.session);
                    if (_hooks.drop_account_caches)
                        _hooks.drop_account_caches(outcome.session);
                    ++done;
                } else if (!is_cancelled_failure(outcome.error)) {
                    const QString text = OperationRunner::user_error(outcome.error);
                    LOGGER.warning(QStringLiteral("workbench"), QStringLiteral("批量已读失败"),
                                   QStringLiteral("%1: %2").arg(outcome.session, text));
                    // A network outage is not the account's fault: it keeps what it shows.
                    if (!is_connection_outage(outcome.error)) {
                        QString status = _accounts->_account_state_for_session(outcome.session)
                                             .value(QStringLiteral("status"))
                                             .toString();
                        if (status.isEmpty() || status == QLatin1String("unknown"))
                            status = QStringLiteral("abnormal");
                        _accounts->_apply_account_runtime_status(outcome.session, status, text);
                    }
                }
                _runner->update_busy(processed, total, QStringLiteral("已处理 %1/%2：%3").arg(processed).arg(total).arg(outcome.session));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    _runner->close_busy(ticket);
    if (failure)
        std::rethrow_exception(failure);
    if (_hooks.reload_selected_dialogs && _chat->has_session())
        _hooks.reload_selected_dialogs();
    if (cancelled) {
        _set_status(QStringLiteral("已取消：已处理 %1/%2").arg(done).arg(total));
        LOGGER.info(QStringLiteral("workbench"), QStringLiteral("已取消清除未读圆点"),
                    QStringLiteral("processed=%1 total=%2").arg(done).arg(total));
        co_return;
    }
    _set_status(QStringLiteral("已完成：已读 %1 个账号的未读消息").arg(done));
    LOGGER.info(QStringLiteral("workbench"), QStringLiteral("已读所有账号消息完成"), QStringLiteral("success=%1").arg(done));
    AccountController *accounts = _accounts;
    const QStringList targets = sessions;
    _runner->submit(
        [accounts, targets](OpContext refresh_ctx) {
            return accounts->refresh_account_states(false, false, targets, false, std::move(refresh_ctx));
        },
        QStringLiteral("同步账号状态"), QStringLiteral("sync-read-status"), {}, 60.0, false);
}

// ---- 检测所有账号双向 ----

namespace {

struct CheckRun {
    QPointer<AccountOperations> owner;
    AccountController *accounts = nullptr;
    OperationRunner *runner = nullptr;
    std::unique_ptr<AsyncSemaphore> permits;
    CancelToken checks;  // cancelled by the cancel request: running conversations stop
    int total = 0;
    int concurrency = 1;
    int checked = 0;
    int normal = 0;
    int temporary = 0;
    int permanent = 0;
    int failed = 0;
    bool cancelled = false;
};

void log_check_busy(const QString &session) {
    LOGGER.warning(QStringLiteral("workbench"), QStringLiteral("检测双向遇到数据库占用，保持账号原状态"), session);
}

void take_check_failure(CheckRun &run, const QString &session, const std::exception_ptr &error) {
    const QString text = OperationRunner::user_error(error);
    ++run.failed;
    LOGGER.warning(QStringLiteral("workbench"), QStringLiteral("检测所有账号双向失败"), QStringLiteral("%1: %2").arg(session, text));
    if (reports_database_locked(text) || reports_database_locked(error_text(error))) {
        log_check_busy(session);
        run.accounts->_store_sanitized_account_state(session);
        return;
    }
    const QString current =
        run.accounts->_account_state_for_session(session).value(QStringLiteral("status")).toString();
    const bool kept = current == QLatin1String("invalid") || current == QLatin1String("limited") ||
                      current == QLatin1String("bidirectional") || current == QLatin1String("temporary_bidirectional");
    const QString failed_text = QStringLiteral("检测失败：%1").arg(text);
    if (!kept && is_connection_outage(error)) {
        // SpamBot could not be reached (network, proxy, time-out): nothing is held against the
        // account, which keeps its status; only the text tells what happened.
        run.accounts->_merge_health_state(session, {{QStringLiteral("status_text"), failed_text}});
        return;
    }
    run.accounts->_apply_account_runtime_status(session, kept ? current : QStringLiteral("abnormal"), failed_text);
}

void take_check_result(CheckRun &run, const QString &session, const SpambotVerdict &verdict) {
    const QString status = verdict.status.isEmpty() ? QStringLiteral("unknown") : verdict.status;
    if (status == QLatin1String("normal"))
        ++run.normal;
    else if (status == QLatin1String("temporary_bidirectional"))
        ++run.temporary;
    else if (status == QLatin1String("bidirectional"))
        ++run.permanent;
    if (status == QLatin1String("busy") || reports_database_locked(verdict.status_text)) {
        log_check_busy(session);
        run.accounts->_store_sanitized_account_state(session);
        return;
    }
    if (status == QLatin1String("normal") || status == QLatin1String("bidirectional") ||
        status == QLatin1String("temporary_bidirectional"))
        run.accounts->_apply_account_runtime_status(session, status, verdict.status_text);
}

QCoro::Task<void> check_one(AccountOperations::Backend *backend, QString session, std::shared_ptr<CheckRun> run,
                            OpContext ctx) {
    std::optional<SpambotVerdict> verdict;
    std::exception_ptr error;
    try {
        AsyncGuard permit = co_await run->permits->acquire(ctx.token);
        if (run->runner->cancel_batch_bidirectional() || run->cancelled)
            co_return;
        QCoro::Task<SpambotVerdict> checking = backend->check_bidirectional(session, ctx);
        verdict = co_await with_timeout(std::move(checking), AccountOperations::CHECK_LIMIT_S, ctx);
    } catch (...) {
        error = std::current_exception();
    }
    if (run->owner.isNull() || run->cancelled || is_cancelled_failure(error))
        co_return;
    // Results are taken as they come; a cancel request stops taking them.
    if (run->runner->cancel_batch_bidirectional()) {
        run->cancelled = true;
        run->checks.cancel();
        co_return;
    }
    ++run->checked;
    if (error)
        take_check_failure(*run, session, error);
    else
        take_check_result(*run, session, *verdict);
    run->runner->update_busy(run->checked, run->total,
                             QStringLiteral("并发检测中 %1/%2（并发 %3）：%4")
                                 .arg(run->checked)
                                 .arg(run->total)
                                 .arg(run->concurrency)
                                 .arg(session));
}

}  // namespace

quint64 AccountOperations::request_batch_bidirectional_check() {
    const QStringList sessions = _accounts->_all_orb_session_names();
    if (sessions.isEmpty()) {
        show_information(_dialog_parent, QStringLiteral("提示"), QStringLiteral("当前没有可检测账号。"));
        return 0;
    }
    if (ask_question(_dialog_parent, QStringLiteral("确认"),
                     QStringLiteral("确认并发检测 %1 个账号的双向状态吗？").arg(sessions.size())) != QMessageBox::Yes)
        return 0;
    _runner->set_cancel_batch_bidirectional(false);
    const int total = static_cast<int>(sessions.size());
    QPointer<OperationRunner> runner(_runner);
    const quint64 ticket = _runner->set_busy(
        QStringLiteral("检测所有账号双向"), QStringLiteral("准备处理 1/%1").arg(total), 0, total, true,
        [runner] {
            if (!runner)
                return;
            runner->set_cancel_batch_bidirectional(true);
            runner->report_review_status(QStringLiteral("正在取消检测所有账号双向…"));
        },
        QStringLiteral("确认取消检测所有账号双向吗？取消后将立即回到矩阵界面。"));
    return _submit_exclusive(
        [this, ticket](OpContext ctx) { return batch_bidirectional_check(ticket, std::move(ctx)); },
        QStringLiteral("检测所有账号双向"), QStringLiteral("batch-bidirectional"), 3600.0, ticket);
}

QCoro::Task<void> AccountOperations::batch_bidirectional_check(quint64 ticket, OpContext ctx) {
    QPointer<AccountOperations> self(this);
    const QStringList sessions = _accounts->_all_orb_session_names();
    if (sessions.isEmpty()) {
        _runner->close_busy(ticket);
        co_return;
    }
    auto run = std::make_shared<CheckRun>();
    run->owner = this;
    run->accounts = _accounts;
    run->runner = _runner;
    run->total = static_cast<int>(sessions.size());
    run->concurrency = std::max(1, std::min(CHECK_CONCURRENCY, run->total));
    run->permits = std::make_unique<AsyncSemaphore>(run->concurrency);
    run->checks = ctx.token.child();
    // The cancel request also stops the conversations under way.
    CancelToken checks = run->checks;
    QPointer<OperationRunner> runner(_runner);
    _runner->update_busy(0, run->total, QStringLiteral("并发检测中 0/%1（并发 %2）").arg(run->total).arg(run->concurrency));
    QTimer watch;
    watch.setInterval(100);
    QObject::connect(&watch, &QTimer::timeout, [runner, checks, run] {
        if (runner && runner->cancel_batch_bidirectional() && !run->cancelled) {
            run->cancelled = true;
            checks.cancel();
        }
    });
    watch.start();
    OpContext check_ctx = ctx;
    check_ctx.token = run->checks;
    std::vector<QCoro::Task<void>> tasks;
    tasks.reserve(static_cast<size_t>(sessions.size()));
    for (const QString &session : sessions)
        tasks.push_back(check_one(&_backend, session, run, check_ctx));
    std::exception_ptr failure;
    try {
        for (QCoro::Task<void> &task : tasks)
            co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    watch.stop();
    if (!self)
        co_return;
    _runner->close_busy(ticket);
    if (failure)
        std::rethrow_exception(failure);
    ctx.throw_if_cancelled();
    if (run->cancelled || _runner->cancel_batch_bidirectional()) {
        _set_status(QStringLiteral("已取消双向检测：已处理 %1/%2").arg(run->checked).arg(run->total));
        co_return;
    }
    _set_status(QStringLiteral("检测完成：已检测 %1 个，正常 %2 个，临时双向 %3 个，永久双向 %4 个，失败 %5 个")
                    .arg(run->checked)
                    .arg(run->normal)
                    .arg(run->temporary)
                    .arg(run->permanent)
                    .arg(run->failed));
}

// ---- Prewarm ----

void AccountOperations::schedule_prewarm(const QStringList &session_names) {
    QPointer<AccountOperations> self(this);
    QTimer::singleShot(PREWARM_DELAY_MS, this, [self, session_names] {
        if (self)
            self->submit_prewarm(session_names);
    });
}

quint64 AccountOperations::submit_prewarm(const QStringList &session_names) {
    return _runner->submit(
        [this, session_names](OpContext ctx) { return prewarm_matrix_accounts(session_names, std::move(ctx)); },
        QStringLiteral("账号预热"), QStringLiteral("prewarm-accounts"), {}, 180.0, false,
        QString::fromLatin1(OperationRunner::SINK_SILENT), false, QStringLiteral("background"));
}

QCoro::Task<void> AccountOperations::prewarm_matrix_accounts(QStringList session_names, OpContext ctx) {
    QPointer<AccountOperations> self(this);
    QStringList names;
    for (const QString &name : session_names) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty() && !names.contains(trimmed))
            names.append(trimmed);
    }
    names = names.mid(0, PREWARM_LIMIT);
    if (names.isEmpty() || !_backend.prewarm)
        co_return;
    int warmed = 0;
    int failed = 0;
    int skipped = 0;
    // One account at a time, in order.
    for (const QString &session : names) {
        if (!self)
            co_return;
        if (session == _chat->session())
            continue;
        int rounds = 0;
        while (_runner->is_interaction_busy() && rounds < PREWARM_WAIT_ROUNDS) {
            co_await sleep_for(std::chrono::milliseconds(PREWARM_PAUSE_MS), ctx);
            ++rounds;
            if (!self)
                co_return;
        }
        if (_runner->is_interaction_busy()) {
            ++skipped;
            continue;
        }
        std::exception_ptr error;
        try {
            QCoro::Task<void> warming = _backend.prewarm(session, ctx);
            co_await with_timeout(std::move(warming), PREWARM_CONNECT_S, ctx);
        } catch (...) {
            error = std::current_exception();
        }
        if (is_cancelled_failure(error) && ctx.is_cancelled())
            std::rethrow_exception(error);
        if (!error) {
            ++warmed;
        } else if (reports_database_locked(error_text(error))) {
            ++skipped;
            LOGGER.info(QStringLiteral("workbench"), QStringLiteral("账号预热跳过"), QStringLiteral("%1: 数据库暂忙").arg(session));
        } else {
            ++failed;
            LOGGER.log(QStringLiteral("WARNING"), QStringLiteral("workbench"), QStringLiteral("账号预热失败"),
                       QStringLiteral("%1: %2").arg(session, OperationRunner::user_error(error)), true);
        }
        co_await sleep_for(std::chrono::milliseconds(PREWARM_PAUSE_MS), ctx);
    }
    if (warmed + failed + skipped > 0)
        LOGGER.info(QStringLiteral("workbench"), QStringLiteral("账号预热完成"),
                    QStringLiteral("warmed=%1 failed=%2 skipped=%3 total=%4").arg(warmed).arg(failed).arg(skipped).arg(names.size()));
}

AccountOperations::Backend AccountOperations::_default_backend() const {
    Backend backend;
    SessionManager *manager = _manager;
    if (!manager)
        return backend;
    backend.mark_all_read = [manager](QString session, OpContext ctx) {
        return manager_mark_all_read(manager, std::move(session), std::move(ctx));
    };
    backend.check_bidirectional = [manager](QString session, OpContext ctx) {
        return manager->check_account_bidirectional(std::move(session), std::move(ctx));
    };
    backend.export_accounts = [manager](QStringList sessions, QString folder, bool with_string, OpContext ctx) {
        return manager->export_accounts(std::move(sessions), std::move(folder), QStringLiteral("workbench"), with_string,
                                        std::move(ctx));
    };
    backend.remove_account = [manager](QString session, OpContext ctx) {
        return manager_remove(manager, std::move(session), std::move(ctx));
    };
    backend.clear_dialogs = [manager](QString session, ReadProgress progress, OpContext ctx) {
        return manager->clear_account_dialogs(std::move(session), std::move(progress), std::move(ctx));
    };
    backend.prewarm = [manager](QString session, OpContext ctx) {
        return manager_prewarm(manager, std::move(session), std::move(ctx));
    };
    return backend;
}
