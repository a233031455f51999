/*
 * Loads the dialog list, decorates it with the saved preferences, sorts and filters it, and fills
 * the model. Rows come from a server reload, from callers of show_dialog_rows or from local read
 * and mute changes, and reach the model through filter_dialogs. _dialog_rows holds the selected
 * account's list, _filtered_rows what the search text leaves of it, and ChatStore the rows and
 * preferences per account. The loading coroutines are static and test their QPointer after each
 * wait. A reload may carry a request id, which begin_account_switch makes stale.
 */
#include "ui/workbench/dialog_list_controller.h"

#include "accounts/account_errors.h"
#include "accounts/cancelled_error.h"
#include "core/async/spawn.h"
#include "core/logger.h"
#include "core/ui_text.h"
#include "ui/workbench/chat_context.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/operation_runner.h"
#include "ui/workbench/dialog_list_model.h"

#include <QTimer>

#include <algorithm>

namespace {

// An exception_ptr can be read only by throwing it again. Null gives an empty text.
QString error_text_of(const std::exception_ptr &error) {
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &failure) {
        return QString::fromUtf8(failure.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace

// The model and the timer are children of this object. Store, chat and runner are borrowed; the
// runner may be null, and then _perf writes nothing.
DialogListController::DialogListController(DialogListHooks hooks, ChatStore *store, const ChatContext *chat,
                                           OperationRunner *runner, QObject *parent)
    : QObject(parent), _hooks(std::move(hooks)), _store(store), _chat(chat), _runner(runner), _model(new DialogListModel(this)), _filter_timer(new QTimer(this)) {
    _filter_timer->setSingleShot(true);
    connect(_filter_timer, &QTimer::timeout, this, [this] {
        // Cleared before the run, so that a request made while filtering starts the timer again
        // instead of being ignored.
        _dialog_filter_scheduled = false;
        filter_dialogs();
    });
}

DialogListController::~DialogListController() = default;

QString DialogListController::_current_session() const { return _chat->session(); }

QString DialogListController::_open_identity() const { return _chat->open_identity(); }

double DialogListController::_now() const { return OperationRunner::monotonic_seconds(); }

void DialogListController::_perf(const QString &phase, const QString &action, double started_at,
                                 std::vector<std::pair<QString, QVariant>> extra) const {
    if (_runner)
        _runner->perf_log(phase, action, started_at, extra);
}

// ---- Account switch ----

void DialogListController::begin_account_switch(quint64 request_id) {
    // From here on a reload with another nonzero id counts as cancelled.
    _dialog_request_id = request_id;
    // With no signature to compare, the next filter run fills the model even if the rows are the
    // same.
    _dialog_render_signature.reset();
}

QList<DialogListRow> DialogListController::cached_rows(const QString &session) const {
    return _store->dialogs(session);
}

// filter_dialogs decorates, sorts and narrows the rows by the current search text, so fewer than
// `rows` may be shown.
void DialogListController::show_dialog_rows(const QList<DialogListRow> &rows) {
    _dialog_rows = rows;
    filter_dialogs();
}

// ---- Preferences ----

bool DialogListController::_prefs_ready(const QString &session) {
    if (session.isEmpty())
        return false;
    if (_store->has_prefs(session))
        return true;
    // Without a loader there is nothing to wait for, so the account counts as read at once.
    if (!_hooks.load_dialog_prefs) {
        _store->mark_prefs_loaded(session);
        return true;
    }
    // Never read on this thread: the read runs on a worker and a filter run follows it.
    if (!_prefs_loading.value(session))
        spawn(_load_prefs(QPointer<DialogListController>(this), session), this,
              QStringLiteral("load dialog preferences"));
    // A read that needed no worker has already landed.
    return _store->has_prefs(session);
}

// Gives a default record for an invalid peer id and also while the preferences are still being
// read; the result does not tell these cases apart.
DialogPref DialogListController::_dialog_pref(const QString &session, qint64 peer_id) {
    if (peer_id <= 0 || !_prefs_ready(session))
        return {};
    return _store->pref(session, peer_id);
}

namespace {
QCoro::Task<void> nothing_to_load() { co_return; }
}  // namespace

// Not a coroutine itself, so the tests run at the call. It does not look at _prefs_loading: even
// during another read the returned task ends only when a read has finished.
QCoro::Task<void> DialogListController::ensure_dialog_prefs(QString session) {
    if (session.isEmpty() || _store->has_prefs(session) || !_hooks.load_dialog_prefs)
        return nothing_to_load();
    return _load_prefs(QPointer<DialogListController>(this), std::move(session));
}

// The loading flag is set before the first wait, which keeps _prefs_ready from starting a second
// read, and is removed on success and failure alike.
QCoro::Task<void> DialogListController::_load_prefs(QPointer<DialogListController> self, QString session) {
    if (!self)
        co_return;
    self->_prefs_loading.insert(session, true);
    // Copied into the coroutine, so the function object survives if the controller is destroyed
    // during the read.
    auto load = self->_hooks.load_dialog_prefs;
    QList<DialogPref> records;
    std::exception_ptr failure;
    try {
        auto reading = load(session);
        records = co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    self->_prefs_loading.remove(session);
    if (failure) {
        // Without preferences the rows show unmarked; the next use asks again.
        AppLogger::instance().warning(QStringLiteral("workbench"), QStringLiteral("读取会话偏好失败"),
                                      error_text_of(failure));
        co_return;
    }
    // A save that landed while reading is already in the store and is newer than the read.
    self->_store->merge_loaded_prefs(session, records);
    if (session == self->_current_session())
        self->_schedule_filter_dialogs();
}

void DialogListController::_store_dialog_pref(const QString &session, qint64 peer_id,
                                              const std::optional<DialogPref> &saved) {
    _store->store_pref(session, peer_id, saved);
}

// ---- Decorate, order, filter ----

DialogListRow DialogListController::_decorate_dialog_row(const QString &session, const DialogListRow &row) {
    // Until the account's preferences have been read the row keeps the marks it has.
    if (!_prefs_ready(session))
        return row;
    return decorate_dialog_row(_store->prefs(session), row);
}

// The result can be shorter than the input, so the two must not be matched by index.
QList<DialogListRow> DialogListController::_decorate_dialog_rows(const QString &session,
                                                                const QList<DialogListRow> &rows) {
    if (_prefs_ready(session))
        return decorate_dialog_rows(_store->prefs(session), rows);
    // Until the preferences have been read the rows keep the marks they have; hidden ones stay out.
    QList<DialogListRow> kept;
    kept.reserve(rows.size());
    for (const DialogListRow &row : rows)
        if (!row.hidden)
            kept.append(row);
    return kept;
}

// The whole list is decorated and sorted, and the search text narrows only _filtered_rows, so
// clearing the text brings the other rows back. The signal's flag tells whether the model was
// filled anew.
void DialogListController::filter_dialogs() {
    const double started_at = _now();
    const QString text = _search_text.trimmed().toLower();
    const QString session = _current_session();
    _dialog_rows = sort_dialog_rows(_decorate_dialog_rows(session, _dialog_rows));
    _filtered_rows = filter_dialog_rows(_dialog_rows, text);
    DialogRenderSignature signature = dialog_rows_signature(session, text, _open_identity(), _filtered_rows);
    // An equal signature means these rows were already put in the model, so filling it is skipped.
    // The row count is compared too, in case the model no longer holds that many.
    if (_dialog_render_signature && *_dialog_render_signature == signature &&
        _model->rowCount() == _filtered_rows.size()) {
        Q_EMIT dialogs_filtered(false);
        return;
    }
    _dialog_render_signature = std::move(signature);
    _populate_dialog_list();
    _perf(QStringLiteral("ui"), QStringLiteral("filter_dialogs"), started_at,
          {{QStringLiteral("query"), text.isEmpty() ? QStringLiteral("-") : text},
           {QStringLiteral("rows"), static_cast<int>(_filtered_rows.size())}});
    Q_EMIT dialogs_filtered(true);
}

// While a run is pending, further calls are ignored together with their delay: after a call with
// 50 and then one with 0, the run still comes 50 ms after the first.
void DialogListController::_schedule_filter_dialogs(int delay_ms) {
    if (_dialog_filter_scheduled)
        return;
    _dialog_filter_scheduled = true;
    _filter_timer->start(std::max(0, delay_ms));
}

void DialogListController::_populate_dialog_list() {
    const double started_at = _now();
    _model->set_rows(_filtered_rows, _open_identity());
    _perf(QStringLiteral("ui"), QStringLiteral("populate_dialog_list"), started_at,
          {{QStringLiteral("rows"), static_cast<int>(_filtered_rows.size())}});
}

void DialogListController::_refresh_dialog_selection() { _model->set_selected_identity(_open_identity()); }

// ---- Server reload ----

QCoro::Task<void> DialogListController::reload_dialogs(QString expected_session, quint64 request_id,
                                                       bool auto_open_first, bool foreground, OpContext ctx) {
    return _reload(QPointer<DialogListController>(this), std::move(expected_session), request_id, auto_open_first,
                   foreground, std::move(ctx));
}

// Loads the preferences, then the listing, and hands over to _finish_reload or _fail_reload. An
// empty `expected_session` means the account selected now; a later switch alone does not cancel
// such a reload, and its rows still go to `target`.
QCoro::Task<void> DialogListController::_reload(QPointer<DialogListController> self, QString expected_session,
                                                quint64 request_id, bool auto_open_first, bool foreground,
                                                OpContext ctx) {
    if (!self)
        co_return;
    const QString target = expected_session.isEmpty() ? self->_current_session() : expected_session;
    if (target.isEmpty())
        co_return;
    const double started_at = self->_now();
    const CancelToken token = ctx.token;
    // Used here and, through should_cancel, by the fetch. It holds only copies, so it can be
    // called after the controller is gone and then answers true. A reload with id 5 is stale once
    // begin_account_switch(6) has run; id 0 skips that comparison.
    std::function<bool()> cancelled = [self, expected_session, request_id, foreground, token]() {
        if (!self || token.is_cancelled())
            return true;
        if (request_id != 0 && request_id != self->_dialog_request_id)
            return true;
        const QString selected = self->_current_session();
        if (!expected_session.isEmpty() && !selected.isEmpty() && selected != expected_session)
            return true;
        // A background reload gives way while the runner reports a busy interaction; a foreground
        // one goes on.
        return !foreground && self->_runner && self->_runner->is_interaction_busy();
    };
    if (cancelled())
        co_return;

    QList<DialogRow> fetched;
    std::exception_ptr failure;
    bool was_cancelled = false;
    // Without this hook the reload goes on with an empty listing.
    if (self->_hooks.fetch_dialogs) {
        DialogFetchRequest request;
        request.session_name = target;
        request.limit = RELOAD_LIMIT;
        request.refresh = true;
        if (request_id != 0)
            request.lane_key = QStringLiteral("dialogs-switch:") + target;
        request.should_cancel = cancelled;
        request.foreground = foreground;
        request.ctx = ctx;
        auto fetch = self->_hooks.fetch_dialogs;
        try {
            // Preferences first, so the rows are decorated with them from the first showing.
            auto prefs = self->ensure_dialog_prefs(target);
            co_await std::move(prefs);
            // The fetch hook reaches into the page: a page gone (or shutting down) meanwhile is not asked.
            if (!self || token.is_cancelled())
                throw CancelledError();
            auto listing = fetch(request);
            fetched = co_await std::move(listing);
        } catch (const CancelledError &) {
            // A cancelled fetch ends quietly, neither logged nor shown as a failure.
            was_cancelled = true;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!self || was_cancelled)
        co_return;
    if (failure) {
        self->_fail_reload(target, request_id, failure, started_at);
        co_return;
    }
    // Asked again because the selection or the request id may have changed during the fetch.
    // Failures were handed over before this test, so _fail_reload checks for itself.
    if (cancelled())
        co_return;
    self->_finish_reload(target, request_id, auto_open_first, fetched, started_at);
}

// Stores the rows and, if the account is still selected, shows them and settles what the chat area
// does. At most one thing happens, in this order: the alert hook takes over, the first row is
// requested, or the idle text is shown.
void DialogListController::_finish_reload(const QString &target, quint64 request_id, bool auto_open_first,
                                          const QList<DialogRow> &fetched, double started_at) {
    Q_EMIT live_handlers_wanted(target);
    QList<DialogListRow> rows;
    rows.reserve(fetched.size());
    for (const DialogRow &row : fetched)
        rows.append(DialogListRow(row));
    rows = sort_dialog_rows(_decorate_dialog_rows(target, rows));
    _store->set_dialogs(target, rows);
    // The rows are the target's; another account's list is never replaced by them.
    const bool still_selected = _current_session() == target;
    if (still_selected) {
        _dialog_rows = rows;
        filter_dialogs();
    }
    // Comes after set_dialogs, because the unread state is computed from the stored rows.
    _sync_session_unread_state_from_cache(target);
    Q_EMIT dialogs_loaded(target, request_id, rows);
    _perf(QStringLiteral("done"), QStringLiteral("reload_dialogs"), started_at,
          {{QStringLiteral("session"), target},
           {QStringLiteral("request_id"), request_id ? QVariant(request_id) : QVariant(QStringLiteral("-"))},
           {QStringLiteral("dialogs"), static_cast<int>(rows.size())},
           {QStringLiteral("auto_open_first"), auto_open_first}});
    if (!still_selected)
        return;
    // The open identity is read anew at each step, since the signals and the hook may have opened
    // a dialog.
    if (_open_identity().isEmpty() && _hooks.alert_auto_open && _hooks.alert_auto_open(target, rows))
        return;
    if (auto_open_first && !rows.isEmpty() && _open_identity().isEmpty()) {
        Q_EMIT auto_open_requested(rows.first());
        return;
    }
    if (_open_identity().isEmpty()) {
        const QString subtitle = _hooks.idle_subtitle ? _hooks.idle_subtitle(target, CHOOSE_DIALOG) : CHOOSE_DIALOG;
        Q_EMIT idle_chat_shown(target, subtitle);
    }
}

void DialogListController::_fail_reload(const QString &target, quint64 request_id, std::exception_ptr error,
                                        double started_at) {
    const QString text = error_text_of(error);
    _perf(QStringLiteral("error"), QStringLiteral("reload_dialogs"), started_at,
          {{QStringLiteral("session"), target}, {QStringLiteral("error"), text}});
    AppLogger::instance().warning(QStringLiteral("workbench"), QStringLiteral("刷新会话失败"), text);
    // The failure is already logged here; a stale request only stays off the screen.
    if (request_id != 0 && request_id != _dialog_request_id)
        return;
    const bool still_selected = _current_session() == target;
    // A restriction is announced even for an account no longer selected, as the signal names the
    // account. The status text changes only if it is selected and no dialog is open.
    if (_is_account_restriction_error(error)) {
        Q_EMIT account_restricted(target, RESTRICTED_NOTE);
        if (still_selected && _open_identity().isEmpty())
            Q_EMIT status_text_changed(_hooks.idle_subtitle ? _hooks.idle_subtitle(target, CHOOSE_DIALOG)
                                                            : CHOOSE_DIALOG);
        return;
    }
    // The subtitle belongs to the selected account: another account's failure is only logged.
    if (still_selected)
        Q_EMIT status_text_changed(QStringLiteral("刷新失败：") + simplify_error_text(error));
}

// ---- Local changes ----

void DialogListController::_apply_local_dialog_read(const QString &session, qint64 peer_id,
                                                    const QVariant &peer_ref) {
    const QString identity = _normalize_peer_identity(peer_ref, peer_id);
    if (session.isEmpty() || peer_id <= 0)
        return;
    const bool selected = session == _current_session();
    // A copy of the stored rows or, if the selected account has none stored, of the visible ones.
    QList<DialogListRow> rows =
        !_store->has_dialogs(session) && selected ? _dialog_rows : _store->dialogs(session);
    bool changed = false;
    for (DialogListRow &row : rows) {
        if (_row_peer_identity(row) != identity)
            continue;
        // A count already at 0 leaves `changed` false, and then neither the store nor the list is
        // touched.
        if (row.unread > 0) {
            row.unread = 0;
            changed = true;
        }
        break;
    }
    if (changed) {
        rows = sort_dialog_rows(_decorate_dialog_rows(session, rows));
        _store->set_dialogs(session, rows);
        if (selected) {
            _dialog_rows = rows;
            // Deferred, so that several reads in quick succession share one filter run.
            _schedule_filter_dialogs();
        }
    }
    // Sent whether or not a row changed, so it also covers a dialog that has no row here.
    Q_EMIT peer_alert_cleared(session, peer_id);
    _sync_session_unread_state_from_cache(session);
}

void DialogListController::_apply_local_dialog_mute(const QString &session, qint64 peer_id, bool muted) {
    if (session.isEmpty() || peer_id <= 0)
        return;
    const bool selected = session == _current_session();
    QList<DialogListRow> rows =
        !_store->has_dialogs(session) && selected ? _dialog_rows : _store->dialogs(session);
    for (DialogListRow &row : rows) {
        if (row.peer_id != peer_id)
            continue;
        row.muted = muted;
        // Unmuting does not bring the earlier count back.
        if (muted)
            row.unread = 0;
    }
    rows = _decorate_dialog_rows(session, rows);
    _store->set_dialogs(session, rows);
    if (selected) {
        _dialog_rows = rows;
        filter_dialogs();
    }
    // The order matters: the unread state reads the stored rows, which the next call drops.
    _sync_session_unread_state_from_cache(session);
    _invalidate_session_cache(session);
}

void DialogListController::_sync_session_unread_state_from_cache(const QString &session) {
    if (session.isEmpty())
        return;
    QList<DialogListRow> rows = _store->dialogs(session);
    // After a drop the selected account still has its visible rows; another account reports the
    // state of an empty list.
    if (rows.isEmpty() && session == _current_session())
        rows = _dialog_rows;
    Q_EMIT unread_state_changed(session, private_unread_state(rows));
}

void DialogListController::_invalidate_session_cache(const QString &session) {
    if (session.isEmpty())
        return;
    // Only the stored rows go. _dialog_rows stays, so the visible list is not blanked and can
    // still serve as the fallback.
    _store->drop_dialogs(session);
    Q_EMIT account_caches_invalidated(session);
}
