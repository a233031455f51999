#include "services/review_sender.h"

#include "accounts/session_manager.h"
#include "core/app_error.h"
#include "core/async/run_blocking.h"
#include "core/async/timing.h"
#include "core/logger.h"
#include "core/ui_text.h"
#include "services/review_send_errors.h"
#include "services/review_targets.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "telegram/backend.h"
#include "telegram/errors.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace {

using review_send_errors::delivering_methods;
using review_send_errors::is_outcome_unknown;
using review_send_errors::kind_name_of;
using review_send_errors::message_of;
using review_send_errors::telegram_name_of;

const QString REVIEW = QStringLiteral("review");


// A limit of at least a millisecond: with_timeout reads 0 as "no limit".
double bounded(double seconds) {
    return std::max(seconds, 0.001);
}

}  // namespace

namespace {
// The item's template as read for one round, with what its send may take.
struct TemplateCheck {
    std::optional<TemplateRecord> record;
    std::optional<QString> fault;
    double send_limit = 0;
};
}  // namespace

struct ReviewSender::LoopState {
    QSet<QString> failed;
    QStringList touched;
    QSet<QString> attempted;  // "{session}\n{lower-case target}"
    int attempts = 0;
    QSet<QString> primed;
    QStringList candidates;
    bool candidates_built = false;
    int index = 0;
    int rounds = 0;
    QString target;
    QString last_error;
    QString succeeded_session;
    bool outcome_unknown = false;
    QElapsedTimer clock;    // since the loop began
    double send_limit = 0;  // of the item's template: a file's or a text's

    // Seconds of `budget` left.
    double remaining(double budget) const { return budget - double(clock.elapsed()) / 1000.0; }
};

// `db` and `sessions` are kept as plain pointers and not owned, so both must outlive the sender
// and its running coroutines. The storage is shared.
ReviewSender::ReviewSender(std::shared_ptr<Storage> storage, DBWriter *db, SessionManager *sessions, Hooks hooks)
    : _storage(std::move(storage)), _db(db), _sessions(sessions), _hooks(std::move(hooks)) {}

std::optional<QString> ReviewSender::template_fault(const TemplateRecord &record) {
    const QString media = record.media_path.trimmed();
    // Text alone is enough, even when the media file is missing, because `_send_template` then
    // falls back to sending the text.
    if (!record.content.trimmed().isEmpty())
        return std::nullopt;
    if (media.isEmpty())
        return QStringLiteral("模板内容为空");
    // isFile() is also false for a directory, so a path to a folder is reported like a missing
    // file.
    if (!QFileInfo(media).isFile())
        return QStringLiteral("模板文件不存在，请重新选择发送文件");
    return std::nullopt;
}

QStringList ReviewSender::_ordered_sendable_sessions() const {
    QStringList sessions;
    if (!_hooks.matrix_accounts)
        return sessions;
    for (const SendingAccount &account : _hooks.matrix_accounts()) {
        if (account.session_name.isEmpty())
            continue;
        // An empty status means not yet inspected and is let through; any status other than
        // "normal" keeps the account out of the rotation.
        if (account.status.isEmpty() || account.status == QStringLiteral("normal"))
            sessions << account.session_name;
    }
    return sessions;
}

QCoro::Task<SendingAllocation> ReviewSender::_allocate_round_robin_session_async(OpContext ctx) {
    // The hook is called here, before the database call, and the resulting list is copied into the
    // lambda, so the storage work never reaches into the page.
    const QStringList sendable = _ordered_sendable_sessions();
    std::shared_ptr<Storage> storage = _storage;
    auto reserve = [storage, sendable] { return storage->reserve_round_robin_slot(sendable); };
    const RoundRobinSlot reserved = co_await _db->call(std::move(reserve), 20.0, ctx.token);
    SendingAllocation allocation;
    allocation.round_no = reserved.round_no;
    allocation.session_name = reserved.session_name;
    // The matrix is read again after the wait, as it may have changed meanwhile. If the reserved
    // session is no longer in it, display_slot stays 0.
    if (_hooks.matrix_accounts) {
        for (const SendingAccount &account : _hooks.matrix_accounts()) {
            if (account.session_name == reserved.session_name) {
                allocation.display_slot = account.slot;
                break;
            }
        }
    }
    co_return allocation;
}

// A missing configuration and a failed read both count as disabled, so user ID targets need an
// explicit setting that could be read.
bool ReviewSender::_user_ids_enabled() const {
    try {
        const std::optional<ListenerConfig> config = _storage->get_listener_config();
        return config && config->auto_join_source_for_user_id;
    } catch (const std::exception &) {
        return false;
    }
}

QCoro::Task<QStringList> ReviewSender::_review_send_target_candidates(ReviewItem item, OpContext ctx) {
    std::optional<CapturedMessage> capture;
    // Without both a chat ID and a positive message ID there is no capture to look up, and the
    // candidates come from the item alone.
    if (!item.source_chat_id.isEmpty() && item.source_message_id > 0) {
        std::shared_ptr<Storage> storage = _storage;
        const QString chat_id = item.source_chat_id;
        const qint64 message_id = item.source_message_id;
        auto read = [storage, chat_id, message_id] { return storage->get_captured_message(chat_id, message_id); };
        try {
            capture = co_await _db->read(std::move(read), _limits.capture_read, ctx.token);
        } catch (const CancelledError &) {
            // Cancellation must reach the caller. Any other read failure is only logged, leaving
            // `capture` empty so that the item's own data can still give candidates.
            throw;
        } catch (const std::exception &error) {
            LOGGER.warning(REVIEW, QStringLiteral("读取捕获消息失败"), error_text(error));
        }
    }
    co_return review_targets::candidates(item, capture, _user_ids_enabled());
}

void ReviewSender::_record_review_send_failure(const QString &session_name) {
    // A session not seen before starts at 0. With a threshold of 3, the first two failures return
    // below, while the third and each later one go on to the status check.
    const int count = ++_review_send_failure_counts[session_name];
    if (count < ABNORMAL_AFTER_FAILURES || !_hooks.apply_account_status)
        return;
    QString status;
    if (_hooks.matrix_accounts) {
        for (const SendingAccount &account : _hooks.matrix_accounts())
            if (account.session_name == session_name)
                status = account.status;
    }
    // These statuses say more than "abnormal" and must not be overwritten by it. The bidirectional
    // check runs before the failure is recorded and may just have applied one of them.
    static const QStringList already_marked{QStringLiteral("invalid"), QStringLiteral("limited"),
                                            QStringLiteral("bidirectional"),
                                            QStringLiteral("temporary_bidirectional")};
    if (!already_marked.contains(status))
        _hooks.apply_account_status(session_name, QStringLiteral("abnormal"), QStringLiteral("连续三轮私信失败"));
}

// Dropping the entry brings failure_count() back to 0, which is what makes the count one of
// consecutive failures.
void ReviewSender::_reset_review_send_failure(const QString &session_name) {
    _review_send_failure_counts.remove(session_name);
}

void ReviewSender::_show(const QString &text) const {
    if (_hooks.show_status)
        _hooks.show_status(text);
}

void ReviewSender::_refresh_panel() const {
    if (_hooks.refresh_panel)
        _hooks.refresh_panel();
}

// Callers wait for the write, so the row is up to date before the next step. The loop passes
// nullopt for session, slot and round when only status and text change, and relies on the stored
// assignment staying in place, since the next round reads it back.
QCoro::Task<void> ReviewSender::_set_status(qint64 item_id, QString status, std::optional<QString> session,
                                            std::optional<int> slot, std::optional<int> round_no,
                                            QString result_text) {
    std::shared_ptr<Storage> storage = _storage;
    auto write = [storage, item_id, status, session, slot, round_no, result_text] {
        storage->update_review_item_status(item_id, status, session, slot, std::nullopt, round_no, result_text);
    };
    co_await _db->call(std::move(write));
}

QCoro::Task<QList<TlObject>> ReviewSender::_send_template(QString session_name, TlObject peer,
                                                          TemplateRecord record, OpContext ctx) {
    const QString media = record.media_path.trimmed();
    const QString content = record.content;
    bool file_exists = false;
    if (!media.isEmpty()) {
        auto check = [media] { return QFileInfo(media).isFile(); };
        file_exists = co_await run_blocking(std::move(check), ctx.token);
    }
    if (file_exists) {
        OpContext inner = ctx.child();
        QCoro::Task<QList<TlObject>> send =
            _sessions->send_files(session_name, tg::PeerRef(peer), QStringList{media}, content, 0, inner);
        QList<TlObject> sent = co_await with_timeout(std::move(send), _limits.send_file, inner);
        co_return sent;
    }
    if (!media.isEmpty() && !content.trimmed().isEmpty())
        LOGGER.warning(REVIEW, QStringLiteral("模板文件不存在，已降级发送文本"), media);
    if (content.trimmed().isEmpty())
        throw AppError(media.isEmpty() ? QStringLiteral("模板内容为空")
                                       : QStringLiteral("模板文件不存在，请重新选择发送文件"));
    OpContext inner = ctx.child();
    QCoro::Task<TlObject> send = _sessions->send_text(session_name, tg::PeerRef(peer), content, 0, inner);
    TlObject message = co_await with_timeout(std::move(send), _limits.send_text, inner);
    QList<TlObject> sent;
    sent << message;
    co_return sent;
}

QCoro::Task<void> ReviewSender::_prime(QString session_name, QString target, ReviewItem item, double limit,
                                       OpContext ctx) {
    QString user_id;
    if (!review_targets::is_user_id_target(target, &user_id) || !_user_ids_enabled() ||
        item.source_chat_id.isEmpty() || item.source_message_id <= 0)
        co_return;
    OpContext inner = ctx.child();
    QCoro::Task<bool> prime = _sessions->prime_user_entity_from_source(
        session_name, item.source_chat_id, item.source_message_id, user_id,
        review_targets::private_button_keywords(), true, inner);
    try {
        co_await with_timeout(std::move(prime), bounded(limit), inner);
    } catch (const CancelledError &) {
        if (ctx.token.is_cancelled())
            throw;
    } catch (const std::exception &error) {
        LOGGER.warning(REVIEW, QStringLiteral("审核私聊入口建立失败"),
                       QStringLiteral("%1 -> %2 :: %3").arg(session_name, target, error_text(error)));
    }
}

QCoro::Task<void> ReviewSender::_check_bidirectional(QString session_name, double limit, OpContext ctx) {
    OpContext inner = ctx.child();
    QCoro::Task<SpambotVerdict> check = _sessions->check_account_bidirectional(session_name, inner);
    try {
        const SpambotVerdict verdict = co_await with_timeout(std::move(check), bounded(limit), inner);
        static const QStringList applied{QStringLiteral("normal"), QStringLiteral("bidirectional"),
                                         QStringLiteral("temporary_bidirectional")};
        // SpamBot vouches for the account: the failures counted so far were not its own.
        if (verdict.status == QStringLiteral("normal"))
            _reset_review_send_failure(session_name);
        if (applied.contains(verdict.status)) {
            if (_hooks.apply_account_status)
                _hooks.apply_account_status(session_name, verdict.status, verdict.status_text);
            LOGGER.info(REVIEW, QStringLiteral("发送失败后双向检测完成"),
                        QStringLiteral("%1 status=%2").arg(session_name, verdict.status));
        } else if (verdict.status == QStringLiteral("busy") || _is_database_locked_error(verdict.status_text)) {
            if (_hooks.sanitize_account_state)
                _hooks.sanitize_account_state(session_name);
        }
    } catch (const CancelledError &) {
        if (ctx.token.is_cancelled())
            throw;
    } catch (const std::exception &error) {
        if (_is_database_locked_error(error) && _hooks.sanitize_account_state)
            _hooks.sanitize_account_state(session_name);
        LOGGER.warning(REVIEW, QStringLiteral("发送失败后双向检测失败"),
                       QStringLiteral("%1: %2").arg(session_name, error_text(error)));
    }
}

// Runs after every failed attempt, before the error is sorted. The next attempt calls the
// ensure_session hook again, also when it uses the same account.
QCoro::Task<void> ReviewSender::_detach(QString session_name) {
    try {
        co_await _sessions->detach_workbench_session(session_name);
    } catch (const std::exception &) {
        // A client that cannot be closed now is closed by the pool later.
    }
}

QCoro::Task<QList<TlObject>> ReviewSender::_attempt(QString session_name, QString target, ReviewItem item,
                                                     TemplateRecord record, std::shared_ptr<LoopState> state,
                                                     std::shared_ptr<RequestLedger> ledger, OpContext ctx) {
    // The steps before the send keep the send's own limit in reserve: a send, once begun, may run
    // its whole course within the budget.
    const double reserve = state->send_limit;
    if (_hooks.ensure_session) {
        OpContext inner = ctx.child();
        const double limit = std::min(_limits.connect, state->remaining(_limits.budget) - reserve);
        co_await with_timeout(_hooks.ensure_session(session_name), bounded(limit), inner);
    }
    const QString attempt_key = session_name + QLatin1Char('\n') + target.toLower();
    if (review_targets::is_user_id_target(target) && !state->primed.contains(attempt_key)) {
        state->primed.insert(attempt_key);
        const double limit = std::min(_limits.priming, state->remaining(_limits.budget) - reserve);
        co_await _prime(session_name, target, item, limit, ctx);
    }
    // Looked up on its own: a slow lookup is a plain failure, since nothing has been sent yet.
    OpContext resolving = ctx.child();
    const double resolve_limit = std::min(_limits.resolve, state->remaining(_limits.budget) - reserve);
    QCoro::Task<TlObject> lookup = _sessions->resolve_send_peer(session_name, tg::PeerRef(target), resolving);
    const TlObject peer = co_await with_timeout(std::move(lookup), bounded(resolve_limit), resolving);
    // Flood waits come back at once as the failure they are, never slept through inside the send's
    // limit, where running out would leave the outcome unknown.
    QList<TlObject> sent =
        co_await _send_template(session_name, peer, record, ctx.with_ledger(ledger).with_flood_sleep_threshold(0));
    co_return sent;
}

QCoro::Task<void> ReviewSender::_send_review_item(qint64 item_id, OpContext ctx) {
    auto state = std::make_shared<LoopState>();
    state->clock.start();
    std::shared_ptr<Storage> storage = _storage;
    enum class End { Running, Silent, Succeeded, Failed };
    End end = End::Running;

    while (end == End::Running && state->failed.size() < MAX_FAILED_SESSIONS && state->rounds < MAX_ROUNDS) {
        ++state->rounds;
        auto read_item = [storage, item_id] { return storage->get_review_item(item_id); };
        const std::optional<ReviewItem> item = co_await _db->read(std::move(read_item), 20.0, ctx.token);
        if (!item) {
            end = End::Silent;
            break;
        }
        if (!state->candidates_built) {
            state->candidates = co_await _review_send_target_candidates(*item, ctx);
            state->candidates_built = true;
            if (state->candidates.isEmpty()) {
                const QString text = review_targets::is_user_id_target(item->username)
                                         ? QStringLiteral("无用户名发送未启用")
                                         : QStringLiteral("发送失败");
                co_await _set_status(item_id, QStringLiteral("failed"), std::nullopt, std::nullopt, std::nullopt,
                                     text);
                _show(text);
                _refresh_panel();
                end = End::Silent;
                break;
            }
        }
        const qint64 template_id = item->template_id;
        // Checked on the writer's thread with the read: the check looks at the template's file.
        const Limits limits = _limits;
        auto read_template = [storage, template_id, limits] {
            TemplateCheck check;
            check.record = storage->get_template(template_id);
            if (check.record) {
                check.fault = template_fault(*check.record);
                const QString media = check.record->media_path.trimmed();
                check.send_limit =
                    !media.isEmpty() && QFileInfo(media).isFile() ? limits.send_file : limits.send_text;
            }
            return check;
        };
        const TemplateCheck read = co_await _db->read(std::move(read_template), 20.0, ctx.token);
        const std::optional<TemplateRecord> &record = read.record;
        state->send_limit = read.send_limit;
        // A template broken since the approval checked it: no account is to blame for that.
        if (record && read.fault) {
            co_await _set_status(item_id, QStringLiteral("failed"), std::nullopt, std::nullopt, std::nullopt,
                                 *read.fault);
            _show(*read.fault);
            _refresh_panel();
            end = End::Silent;
            break;
        }
        if (!record) {
            co_await _set_status(item_id, QStringLiteral("failed"), std::nullopt, std::nullopt, std::nullopt,
                                 QStringLiteral("发送失败"));
            _show(QStringLiteral("发送失败"));
            _refresh_panel();
            end = End::Silent;
            break;
        }

        const QString session = item->assigned_session;
        const int slot = item->assigned_slot;
        if (state->index >= state->candidates.size() || session.isEmpty() || state->failed.contains(session))
            break;
        state->target = state->candidates.at(state->index);
        const QString attempt_key = session + QLatin1Char('\n') + state->target.toLower();
        if (state->attempted.contains(attempt_key)) {
            if (state->index + 1 < state->candidates.size()) {
                ++state->index;
                continue;
            }
            break;
        }
        // A new attempt only when the budget still covers one whole: a lookup and the send.
        if (state->remaining(_limits.budget) < state->send_limit + _limits.resolve) {
            LOGGER.warning(REVIEW, QStringLiteral("审核发送时间已用尽"),
                           QStringLiteral("%1 -> %2 attempts=%3").arg(session, state->target).arg(state->attempts));
            if (state->last_error.isEmpty())
                state->last_error = QStringLiteral("发送超时");
            break;
        }
        state->attempted.insert(attempt_key);
        ++state->attempts;
        if (!state->touched.contains(session))
            state->touched << session;
        co_await _set_status(item_id, QStringLiteral("sending"), std::nullopt, std::nullopt, std::nullopt,
                             QStringLiteral("%1号发送中").arg(slot));
        _refresh_panel();
        _step_done(QStringLiteral("sending"));

        QList<TlObject> sent;
        std::exception_ptr error;
        auto ledger = std::make_shared<RequestLedger>();
        try {
            sent = co_await _attempt(session, state->target, *item, *record, state, ledger, ctx);
        } catch (const CancelledError &) {
            if (ctx.token.is_cancelled())
                throw;
            error = std::current_exception();
        } catch (...) {
            error = std::current_exception();
        }

        if (!error) {
            _step_done(QStringLiteral("sent"));
            // Written before anything else: whatever happens next, this item is never sent again.
            co_await _set_status(item_id, QStringLiteral("sent_waiting"), std::nullopt, std::nullopt, std::nullopt,
                                 QStringLiteral("发送成功"));
            _step_done(QStringLiteral("sent_waiting"));
            state->succeeded_session = session;
            if (_hooks.remember_sent) {
                SentReview done;
                done.item_id = item_id;
                done.session_name = session;
                done.target = state->target;
                done.display_name = item->customer_name.isEmpty() ? state->target : item->customer_name;
                done.template_record = *record;
                done.messages = sent;
                _hooks.remember_sent(done);
            }
            _show(QStringLiteral("发送成功"));
            _reset_review_send_failure(session);
            LOGGER.info(REVIEW, QStringLiteral("审核发送成功"), QStringLiteral("%1 -> %2").arg(session, state->target));
            _refresh_panel();
            end = End::Succeeded;
            break;
        }

        state->last_error = simplify_error_text(error);
        co_await _detach(session);
        const QString message = message_of(error);
        const QString detail = QStringLiteral("%1 -> %2 :: %3").arg(session, state->target, message);

        // The request may have reached Telegram: another attempt could be a second message.
        if (ledger->any_left(delivering_methods()) && is_outcome_unknown(error)) {
            state->outcome_unknown = true;
            LOGGER.warning(REVIEW, QStringLiteral("审核发送结果未知，不再重试"), detail);
            break;
        }

        // The customer's privacy or block list refuses this account: the candidate fails, the
        // account does not, and SpamBot has nothing to say about it.
        if (review_targets::is_customer_refusal(telegram_name_of(error))) {
            if (state->index + 1 < state->candidates.size()) {
                LOGGER.warning(REVIEW, QStringLiteral("审核发送目标拒收私信，尝试备用目标"), detail);
                ++state->index;
                co_await _set_status(item_id, QStringLiteral("scheduled"), std::nullopt, std::nullopt, std::nullopt,
                                     QStringLiteral("尝试备用目标"));
                _refresh_panel();
                continue;
            }
            LOGGER.warning(REVIEW, QStringLiteral("审核发送目标拒收私信"), detail);
            break;
        }
        if (review_targets::is_target_resolution_error(message)) {
            const bool another_left = state->index + 1 < state->candidates.size();
            if (another_left) {
                LOGGER.warning(REVIEW, QStringLiteral("审核发送目标失效，尝试备用目标"), detail);
                ++state->index;
                co_await _set_status(item_id, QStringLiteral("scheduled"), std::nullopt, std::nullopt, std::nullopt,
                                     QStringLiteral("尝试备用目标"));
                _refresh_panel();
                continue;
            }
            if (!review_targets::is_user_id_target(state->target)) {
                LOGGER.warning(REVIEW, QStringLiteral("审核发送目标不可用"), detail);
                break;
            }
            state->failed.insert(session);
            LOGGER.warning(REVIEW, QStringLiteral("审核私聊入口不可用，准备换号"), detail);
        } else {
            if (review_targets::calls_for_bidirectional_check(message, state->last_error, kind_name_of(error)))
                co_await _check_bidirectional(
                    session, std::min(_limits.spambot_check, state->remaining(_limits.budget)), ctx);
            state->failed.insert(session);
            _record_review_send_failure(session);
            LOGGER.warning(REVIEW, QStringLiteral("审核发送失败，准备换号"),
                           detail + QStringLiteral(" failures=") + QString::number(failure_count(session)));
        }
        const bool user_id_entry = review_targets::is_target_resolution_error(message);
        if (state->failed.size() >= MAX_FAILED_SESSIONS) {
            if (user_id_entry)
                state->last_error = QStringLiteral("无法建立私聊通道");
            break;
        }

        SendingAllocation next;
        bool allocated = false;
        try {
            next = co_await _allocate_round_robin_session_async(ctx);
            allocated = true;
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &allocation_error) {
            state->last_error = simplify_error_text(allocation_error);
        }
        if (!allocated)
            break;
        if (next.session_name.isEmpty() || state->failed.contains(next.session_name)) {
            if (user_id_entry)
                state->last_error = QStringLiteral("无法建立私聊通道");
            break;
        }
        co_await _set_status(item_id, QStringLiteral("scheduled"), next.session_name, next.display_slot, next.round_no,
                             user_id_entry ? QStringLiteral("建立私聊通道") : QStringLiteral("已安排"));
        _show(user_id_entry ? QStringLiteral("建立私聊通道失败，换号尝试") : QStringLiteral("发送失败"));
        _refresh_panel();
    }

    if (end == End::Silent)
        co_return;
    co_await _finish(item_id, state, end == End::Succeeded, ctx);
    _step_done(QStringLiteral("finished"));
}

void ReviewSender::_step_done(const QString &step) const {
    if (_hooks.step_done)
        _hooks.step_done(step);
}

QCoro::Task<void> ReviewSender::_finish(qint64 item_id, std::shared_ptr<LoopState> state, bool succeeded,
                                       OpContext ctx) {
    QStringList sessions = state->touched;
    for (const QString &session : state->failed)
        if (!sessions.contains(session))
            sessions << session;
    if (!state->succeeded_session.isEmpty() && !sessions.contains(state->succeeded_session))
        sessions << state->succeeded_session;

    if (!succeeded) {
        const QString result = state->outcome_unknown ? Storage::review_outcome_unknown_text() : QStringLiteral("发送失败");
        co_await _set_status(item_id, QStringLiteral("failed"), std::nullopt, std::nullopt, std::nullopt, result);
        LOGGER.warning(REVIEW, QStringLiteral("审核发送最终失败"),
                       QStringLiteral("%1 attempts=%2 error=%3")
                           .arg(state->target, QString::number(state->attempts), state->last_error));
        _show(result);
    }
    if (_hooks.refresh_account_states && !sessions.isEmpty()) {
        OpContext inner = ctx.child();
        try {
            co_await with_timeout(_hooks.refresh_account_states(sessions), bounded(_limits.state_refresh), inner);
        } catch (const CancelledError &) {
            if (ctx.token.is_cancelled())
                throw;
        } catch (const std::exception &) {
            // A state refresh that fails leaves the matrix as it was; the next heartbeat retries.
        }
    }
    _refresh_panel();
}
