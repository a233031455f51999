#pragma once

#include "core/async/op_context.h"
#include "storage/records.h"
#include "telegram/tl/tl_object.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class DBWriter;
class SessionManager;
class Storage;

// One occupied orb of the account matrix, in slot order.
struct SendingAccount {
    QString session_name;
    QString status;  // "" when the account has not been inspected yet
    int slot = 0;    // 1-based matrix slot
};

// A reserved sending account: the round-robin answer plus the matrix slot the item shows.
struct SendingAllocation {
    int round_no = 0;
    QString session_name;
    int display_slot = 0;  // 0 when the account is no longer in the matrix
};

// What a successful review send hands back to the page, so that the message shows in the
// account's chat at once.
struct SentReview {
    qint64 item_id = 0;
    QString session_name;
    QString target;
    QString display_name;  // the item's customer name, else its target
    TemplateRecord template_record;
    QList<TlObject> messages;  // as sent; the first carries the peer
};

// Time limits of a review send, seconds. Every step has its own; the budget bounds all attempts of
// one approval together, so that a stalled network holds the page's serial lock for about a minute,
// never for many.
struct ReviewSendLimits {
    double connect = 15;        // the account's client made ready
    double priming = 10;        // a user-id customer made reachable
    double resolve = 10;        // the customer looked up, before anything is sent
    double send_text = 20;      // flood waits come back at once, so this is the request alone
    double send_file = 60;      // uploading the file and sending it
    double spambot_check = 20;  // after a failure that looks like a restriction
    double capture_read = 8;
    double state_refresh = 10;  // the matrix states of the accounts touched, afterwards
    double budget = 70;         // all attempts of one approval
};

// Sends approved review items: the next sendable account in round-robin order, the target
// candidates drawn from the capture, a bounded fallback over candidates and over a second account,
// failure counting with a SpamBot check when an error looks like a restriction.
//
// A send whose outcome is unknown (it failed in a way that may have delivered it, after its request
// left) is never tried again, on this account or another: the item fails and the operator is told to look at the chat.
//
// GUI thread. Storage work goes through the database writer; the page's views are reached through
// the hooks, each optional.
class ReviewSender {
public:
    struct Hooks {
        std::function<QList<SendingAccount>()> matrix_accounts;
        std::function<void(const QString &text)> show_status;  // the review status line
        std::function<void()> refresh_panel;
        std::function<QCoro::Task<void>(QString session_name)> ensure_session;  // client ready, handlers bound
        std::function<void(const QString &session, const QString &status, const QString &text)> apply_account_status;
        std::function<void(const QString &session)> sanitize_account_state;
        std::function<void(const SentReview &sent)> remember_sent;  // history row, preview, post-send refresh
        std::function<QCoro::Task<void>(QStringList sessions)> refresh_account_states;
        // Tests only: told each step of the loop once it is done and written ("sending", "sent"
        // before the result is written, "sent_waiting", "finished"), to stop the program there.
        std::function<void(const QString &step)> step_done;
    };

    using Limits = ReviewSendLimits;
    // An approval's own limit: the sender's budget, the state refresh after it and the few database
    // steps around it. The sender never starts a send it cannot finish within its budget, so the
    // approval is never cut off in the middle of a send it had every right to finish.
    static constexpr double APPROVAL_TIMEOUT = Limits{}.budget + Limits{}.state_refresh + 10;
    static constexpr int MAX_FAILED_SESSIONS = 2;
    static constexpr int MAX_ROUNDS = 12;
    static constexpr int ABNORMAL_AFTER_FAILURES = 3;

    ReviewSender(std::shared_ptr<Storage> storage, DBWriter *db, SessionManager *sessions, Hooks hooks);

    // Why a template cannot be sent at all (no text and no existing file), before any account is
    // allocated; nullopt when it can.
    static std::optional<QString> template_fault(const TemplateRecord &record);

    // The sessions that may send, in matrix order: status "normal" or not yet inspected.
    QStringList _ordered_sendable_sessions() const;
    // Reserves the next sending account; AppError "没有可用发送账号" when none may send.
    QCoro::Task<SendingAllocation> _allocate_round_robin_session_async(OpContext ctx = {});
    // The ordered, de-duplicated targets for `item` (reads the stored capture).
    QCoro::Task<QStringList> _review_send_target_candidates(ReviewItem item, OpContext ctx = {});
    // The sending loop for an item already set to `scheduled` with its first account.
    QCoro::Task<void> _send_review_item(qint64 item_id, OpContext ctx = {});

    void _record_review_send_failure(const QString &session_name);
    void _reset_review_send_failure(const QString &session_name);
    void set_limits(const Limits &limits) { _limits = limits; }
    int failure_count(const QString &session_name) const { return _review_send_failure_counts.value(session_name); }

private:
    struct LoopState;

    bool _user_ids_enabled() const;
    QCoro::Task<void> _set_status(qint64 item_id, QString status, std::optional<QString> session,
                                  std::optional<int> slot, std::optional<int> round_no, QString result_text);
    QCoro::Task<QList<TlObject>> _send_template(QString session_name, TlObject peer, TemplateRecord record,
                                                OpContext ctx);
    // One attempt: the client made ready, the customer primed and looked up, then the template sent;
    // `ledger` notes which requests left.
    QCoro::Task<QList<TlObject>> _attempt(QString session_name, QString target, ReviewItem item,
                                          TemplateRecord record, std::shared_ptr<LoopState> state,
                                          std::shared_ptr<RequestLedger> ledger, OpContext ctx);
    QCoro::Task<void> _prime(QString session_name, QString target, ReviewItem item, double limit, OpContext ctx);
    QCoro::Task<void> _check_bidirectional(QString session_name, double limit, OpContext ctx);
    QCoro::Task<void> _detach(QString session_name);
    QCoro::Task<void> _finish(qint64 item_id, std::shared_ptr<LoopState> state, bool succeeded, OpContext ctx);
    void _show(const QString &text) const;
    void _refresh_panel() const;
    void _step_done(const QString &step) const;

    std::shared_ptr<Storage> _storage;
    DBWriter *_db;
    SessionManager *_sessions;
    Hooks _hooks;
    Limits _limits;
    QHash<QString, int> _review_send_failure_counts;
};
