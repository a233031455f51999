/*
 * Runs the search box's lookups and the actions of the row menu. An action checks the account and
 * the peer id, fixes its target at once and hands a static coroutine to OperationRunner, or to
 * spawn for the pin. The coroutines hold the controller by QPointer and test it after each wait,
 * since it can be destroyed meanwhile. Changes go from the server hook to the saved preference,
 * then into ChatStore and the visible list. Hooks may be unset; each is tested before its call.
 */
#include "ui/workbench/dialog_actions_controller.h"

#include "core/async/spawn.h"
#include "core/logger.h"
#include "core/telegram_links.h"
#include "core/ui_text.h"
#include "ui/message_box_seam.h"
#include "ui/workbench/chat_context.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/operation_runner.h"

#include <QMenu>
#include <QTimer>
#include <QRegularExpression>
#include <QSet>

namespace {

QList<QString> link_prefixes() {
    QList<QString> prefixes;
    for (const QLatin1StringView host : {TELEGRAM_LINK_HOST.short_form, TELEGRAM_LINK_HOST.long_form}) {
        const QString bare = QString(host) + QLatin1Char('/');
        prefixes << QStringLiteral("https://") + bare << QStringLiteral("http://") + bare << bare;
    }
    return prefixes;
}

QString lookup_token(const QString &lowered) {
    QString token = lowered;
    if (token.startsWith(QLatin1Char('@')))
        token.remove(0, 1);
    for (const QString &prefix : link_prefixes())
        token.replace(prefix, QString());
    while (token.startsWith(QLatin1Char('/')))
        token.remove(0, 1);
    while (token.endsWith(QLatin1Char('/')))
        token.chop(1);
    return token;
}

// Empty fields are left out. The peer id takes part as decimal text, which lets a typed number
// find its row.
QStringList match_values(const DialogListRow &row) {
    QStringList values;
    for (const QString &value : {row.title, row.username, row.display_identity, row.public_link,
                                 QString::number(row.peer_id), row.peer_key}) {
        const QString lowered = value.trimmed().toLower();
        if (!lowered.isEmpty())
            values.append(lowered);
    }
    return values;
}

}  // namespace

// The runner, chat, store and list pointers are borrowed and have to outlive the controller.
DialogActionsController::DialogActionsController(OperationRunner *runner, ChatContext *chat, ChatStore *store,
                                                 DialogListController *dialogs, Hooks hooks, QObject *parent)
    : QObject(parent), _runner(runner), _chat(chat), _store(store), _dialogs(dialogs), _hooks(std::move(hooks)) {}

void DialogActionsController::_status(const QString &text) const {
    if (_hooks.show_status)
        _hooks.show_status(text);
}

// An empty stored list counts the same as none: the selected account falls back to the visible
// rows, another account gets an empty list.
QList<DialogListRow> DialogActionsController::_rows_of(const QString &session) const {
    if (_store->has_dialogs(session) && !_store->dialogs(session).isEmpty())
        return _store->dialogs(session);
    return session == _chat->session() ? _dialogs->dialog_rows() : QList<DialogListRow>();
}

// Decoration reads the stored preferences, so a changed preference must be saved before this call
// for its mark to appear.
void DialogActionsController::_show_rows(const QString &session, const QList<DialogListRow> &rows) {
    const QList<DialogListRow> decorated = _dialogs->_decorate_dialog_rows(session, rows);
    _store->set_dialogs(session, decorated);
    if (session == _chat->session())
        _dialogs->show_dialog_rows(decorated);
}

// ---- Search box ----

bool DialogActionsController::is_exact_lookup(const QString &query) {
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        return false;
    if (trimmed.startsWith(QLatin1Char('@')))
        return true;
    const QString lowered = trimmed.toLower();
    for (const QString &prefix : link_prefixes())
        if (lowered.startsWith(prefix))
            return true;
    // Digits with an optional minus: "42" and "-1001" are exact, "42a" and "+42" are searched as
    // plain text.
    static const QRegularExpression integer(QStringLiteral("^-?\\d+$"));
    return integer.match(trimmed).hasMatch();
}

// Plain text hits a row if one of its values contains it: "bob" finds the title "Bobby". An exact
// query compares whole names: "@bob" gives the token "bob", which hits "bob", "@bob" and a link
// ending in "/bob", but not "bobby". The rows keep their order.
QList<DialogListRow> DialogActionsController::local_matches(const QList<DialogListRow> &rows, const QString &query) {
    const QString lowered = query.trimmed().toLower();
    QList<DialogListRow> matches;
    if (lowered.isEmpty())
        return matches;
    const bool exact = is_exact_lookup(query);
    const QString token = lookup_token(lowered);
    for (const DialogListRow &row : rows) {
        bool hit = false;
        for (const QString &value : match_values(row)) {
            if (!exact) {
                hit = value.contains(lowered);
            } else {
                QString bare = value;
                if (bare.startsWith(QLatin1Char('@')))
                    bare.remove(0, 1);
                // Trailing slashes go first, so that a stored link "host/bob/" still ends in
                // "/bob".
                QString trimmed = value;
                while (trimmed.endsWith(QLatin1Char('/')))
                    trimmed.chop(1);
                // The slash before the token keeps "bob" from matching a link that ends in
                // "/notbob".
                hit = value == lowered || (!token.isEmpty() && (bare == token || trimmed.endsWith(QLatin1Char('/') + token)));
            }
            if (hit)
                break;
        }
        if (hit)
            matches.append(row);
    }
    return matches;
}

namespace {
// Carries the arguments as values. The call copies them into the coroutine's parameters, so a
// suspended search does not depend on this object.
struct SearchOperation {
    QPointer<DialogActionsController> self;
    QString session;
    QString query;
    QCoro::Task<void> operator()(OpContext ctx) const {
        return DialogActionsController::search_dialogs_remote(self, session, query, std::move(ctx));
    }
};
}  // namespace

quint64 DialogActionsController::request_search_dialogs(const QString &query) {
    return _runner->submit(SearchOperation{QPointer<DialogActionsController>(this), _chat->session(), query},
                           SEARCH_ACTION, {}, QStringLiteral("global-search"), workbench_timing::OPERATION_TIMEOUT_S,
                           false, QString::fromLatin1(OperationRunner::SINK_CHAT));
}

// Merges local matches with server results. Only an exact query asks the server; plain text goes
// straight to the merge. The local matches are taken before the wait.
QCoro::Task<void> DialogActionsController::search_dialogs_remote(QPointer<DialogActionsController> self,
                                                                 QString session, QString query, OpContext ctx) {
    if (!self)
        co_return;
    query = query.trimmed();
    if (query.isEmpty()) {
        self->_dialogs->show_dialog_rows(self->_rows_of(session));
        co_return;
    }
    const bool exact = is_exact_lookup(query);
    const QList<DialogListRow> local = local_matches(self->_rows_of(session), query);
    QList<DialogRow> found;
    if (exact && !session.isEmpty() && self->_hooks.search_entities) {
        // The exception is carried out of the handler so that a destroyed controller or a
        // cancelled search is noticed before anything is logged or shown.
        std::exception_ptr failure;
        try {
            auto searching = self->_hooks.search_entities(session, query, 5, ctx);
            found = co_await std::move(searching);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (ctx.is_cancelled())
            co_return;
        // A failed lookup does not end the search: `found` stays empty and the local matches are
        // still merged below.
        if (failure) {
            AppLogger::instance().warning(QStringLiteral("workbench"), QStringLiteral("全局搜索失败"),
                                          simplify_error_text(failure));
            if (self->_hooks.show_subtitle)
                self->_hooks.show_subtitle(QStringLiteral("搜索失败：") + simplify_error_text(failure));
        }
    }
    // Server rows first; one row per peer; hidden (deleted) dialogs stay out.
    QList<DialogListRow> merged;
    QSet<qint64> taken;
    // The first row for a peer id wins: with server row 7 and local rows 7 and 9, the result is
    // the server's 7 and the local 9. Decoration precedes the hidden test because a deletion is
    // recorded in the saved preference.
    auto take = [&](const DialogListRow &candidate) {
        if (taken.contains(candidate.peer_id))
            return;
        const DialogListRow decorated = self->_dialogs->_decorate_dialog_row(session, candidate);
        if (decorated.hidden)
            return;
        taken.insert(candidate.peer_id);
        merged.append(decorated);
    };
    for (const DialogRow &row : found)
        take(DialogListRow(row));
    for (const DialogListRow &row : local)
        take(row);
    // If the account changed during the wait, the result is dropped so that it does not replace
    // the other account's list.
    if (session != self->_chat->session())
        co_return;
    self->_dialogs->show_dialog_rows(merged);
    if (self->_hooks.show_subtitle)
        self->_hooks.show_subtitle(QStringLiteral("找到 %1 个相关会话").arg(merged.size()));
    // Two rows, or a single one found by plain text, stay as a list to choose from.
    if (!exact || merged.size() != 1)
        co_return;
    // One exact hit: the box is emptied, the whole list comes back, and the dialog opens.
    if (self->_hooks.clear_search_box)
        self->_hooks.clear_search_box();
    // With nothing stored for the account, the list keeps the hit itself rather than going blank.
    const QList<DialogListRow> cached = self->_store->dialogs(session);
    self->_dialogs->show_dialog_rows(cached.isEmpty() ? merged : cached);
    if (self->_hooks.open_row)
        self->_hooks.open_row(merged.first());
}

// ---- Context menu ----

QMenu *DialogActionsController::build_context_menu(const DialogListRow &given, QWidget *parent) {
    const QString session = _chat->session();
    if (given.peer_id <= 0 || session.isEmpty())
        return nullptr;
    // Decorated anew so that the labels below follow the stored preferences even if the caller's
    // row is older.
    const DialogListRow row = _dialogs->_decorate_dialog_row(session, given);
    auto *menu = new QMenu(parent);
    QPointer<DialogActionsController> self(this);
    auto copy = [self](const QString &text, const QString &status) {
        if (!self)
            return;
        if (self->_hooks.copy_text)
            self->_hooks.copy_text(text);
        self->_status(status);
    };
    const QString title = row.title.trimmed();
    menu->addAction(QStringLiteral("复制会话名称"), this, [copy, title] { copy(title, QStringLiteral("已复制会话名称")); });
    const QString preview = row.preview.trimmed();
    QAction *copy_preview = menu->addAction(QStringLiteral("复制预览文字"), this,
                                            [copy, preview] { copy(preview, QStringLiteral("已复制预览文字")); });
    copy_preview->setEnabled(!preview.isEmpty());
    // The first non-empty one of display identity, username and public link; with none of them the
    // entry is shown but disabled.
    QString identity = row.display_identity.trimmed();
    if (identity.isEmpty())
        identity = row.username.trimmed();
    if (identity.isEmpty())
        identity = row.public_link.trimmed();
    QAction *copy_identity = menu->addAction(QStringLiteral("复制用户名/链接"), this,
                                             [copy, identity] { copy(identity, QStringLiteral("已复制用户名/链接")); });
    copy_identity->setEnabled(!identity.isEmpty());
    menu->addSeparator();
    // The actions run once the menu has closed: a question box inside the menu's own signal would
    // let the menu, and the row its entries hold, be deleted under it.
    using Action = void (*)(DialogActionsController *, const DialogListRow &);
    // Builds the slot for an entry. The row and the controller pointer are copied into it, so the
    // queued call needs neither the menu nor the entry. The lambdas below capture nothing and so
    // convert to the plain function pointer type Action.
    auto later = [self, row](Action action) {
        return [self, row, action] {
            QTimer::singleShot(0, self, [self, row, action] {
                if (self)
                    action(self, row);
            });
        };
    };
    menu->addAction(row.pinned ? QStringLiteral("取消置顶") : QStringLiteral("置顶到顶部"), this,
                    later([](DialogActionsController *c, const DialogListRow &r) { c->toggle_dialog_pin(r); }));
    menu->addAction(row.muted ? QStringLiteral("取消静音") : QStringLiteral("静音消息"), this,
                    later([](DialogActionsController *c, const DialogListRow &r) { c->toggle_dialog_mute(r); }));
    // Blocking is offered only for private chats that are not with a bot.
    if (row.is_private && !row.is_bot)
        menu->addAction(row.blocked ? QStringLiteral("拉出黑名单") : QStringLiteral("拉黑"), this,
                        later([](DialogActionsController *c, const DialogListRow &r) { c->toggle_dialog_block(r); }));
    menu->addAction(QStringLiteral("删除会话"), this,
                    later([](DialogActionsController *c, const DialogListRow &r) { c->request_delete_dialog(r); }));
    return menu;
}

// Writes one change through the hook and mirrors the returned record, or its absence, into the
// store. Without the hook nothing is saved and the caller goes on. An exception from the hook
// passes to the caller, whose remaining steps then do not run.
QCoro::Task<void> DialogActionsController::_save_pref(QPointer<DialogActionsController> self, QString session,
                                                      qint64 peer_id, PrefChange change) {
    if (!self || !self->_hooks.save_pref)
        co_return;
    auto saving = self->_hooks.save_pref(session, peer_id, change);
    const std::optional<DialogPref> saved = co_await std::move(saving);
    if (!self)
        co_return;
    self->_dialogs->_store_dialog_pref(session, peer_id, saved);
}

// Pinning has no server step, so it is spawned directly instead of going through the runner. The
// wanted value is fixed here as the opposite of the current one.
void DialogActionsController::toggle_dialog_pin(const DialogListRow &row) {
    const QString session = _chat->session();
    if (session.isEmpty() || row.peer_id <= 0)
        return;
    const bool pinned = !_dialogs->_is_dialog_pinned(session, row.peer_id);
    spawn(_set_dialog_pin(QPointer<DialogActionsController>(this), session, row.peer_id, pinned), this,
          QStringLiteral("pin dialog"));
}

QCoro::Task<void> DialogActionsController::_set_dialog_pin(QPointer<DialogActionsController> self, QString session,
                                                          qint64 peer_id, bool pinned) {
    PrefChange change;
    change.pinned = pinned;
    co_await _save_pref(self, session, peer_id, change);
    if (!self)
        co_return;
    // Runs after the save, because the rows take their marks from the stored preferences; the
    // visible list is also sorted again on the way.
    self->_show_rows(session, self->_rows_of(session));
    self->_status(pinned ? QStringLiteral("已置顶会话") : QStringLiteral("已取消置顶"));
}

// ---- Mute ----

namespace {
// Adapts a lambda to the callable that submit takes. operator() is const, so the lambda must not
// be mutable. The lambdas used here are not coroutines themselves: they call a static one that
// copies their captures into its parameters.
template <typename F>
struct RowOperation {
    F run;
    QCoro::Task<void> operator()(OpContext ctx) const { return run(std::move(ctx)); }
};
template <typename F>
RowOperation<F> row_operation(F run) {
    return RowOperation<F>{std::move(run)};
}
}  // namespace

// Returns what submit returned, or 0 if nothing was submitted. The key names account and peer, for
// example "dialog-mute:main:42".
quint64 DialogActionsController::toggle_dialog_mute(const DialogListRow &row) {
    const QString session = _chat->session();
    if (session.isEmpty() || row.peer_id <= 0)
        return 0;
    const bool muted = !_dialogs->_is_dialog_muted(session, row.peer_id);
    QPointer<DialogActionsController> self(this);
    return _runner->submit(
        row_operation([self, session, row, muted](OpContext ctx) {
            return _toggle_dialog_mute_async(self, session, row, muted, std::move(ctx));
        }),
        muted ? QStringLiteral("静音会话") : QStringLiteral("取消静音"),
        QStringLiteral("dialog-mute:%1:%2").arg(session).arg(row.peer_id), {}, 30.0, true,
        QString::fromLatin1(OperationRunner::SINK_SILENT));
}

// The preference is saved before the rows change: _apply_local_dialog_mute decorates them from the
// stored preferences and would otherwise work with the old mark.
QCoro::Task<void> DialogActionsController::_toggle_dialog_mute_async(QPointer<DialogActionsController> self,
                                                                    QString session, DialogListRow row, bool muted,
                                                                    OpContext ctx) {
    if (!self || !self->_hooks.set_mute)
        co_return;
    // The server's notification setting first: a refusal changes nothing here.
    auto setting = self->_hooks.set_mute(session, _row_peer_ref(row), muted, ctx);
    co_await std::move(setting);
    if (!self)
        co_return;
    PrefChange change;
    change.muted = muted;
    co_await _save_pref(self, session, row.peer_id, change);
    if (!self)
        co_return;
    // Unmuting leaves alerts alone.
    if (muted && self->_hooks.clear_alert)
        self->_hooks.clear_alert(session, row.peer_id);
    self->_dialogs->_apply_local_dialog_mute(session, row.peer_id, muted);
    self->_status(muted ? QStringLiteral("已静音会话") : QStringLiteral("已取消静音"));
}

// ---- Block ----

quint64 DialogActionsController::toggle_dialog_block(const DialogListRow &given) {
    const DialogListRow row = given;  // the question box runs the event loop
    // Read before the question box, so an account switch while it is open does not send the block
    // to another account.
    const QString session = _chat->session();
    if (session.isEmpty() || row.peer_id <= 0)
        return 0;
    // The question and the operation share this value, so what runs is what was confirmed, even if
    // the preference changes in between.
    const bool blocked = !_dialogs->_dialog_pref(session, row.peer_id).blocked;
    const QString action = blocked ? QStringLiteral("拉黑") : QStringLiteral("取消拉黑");
    const QString title = row.title.trimmed().isEmpty() ? QStringLiteral("该客户") : row.title.trimmed();
    // One arg call fills both places in a single pass, so a title containing "%1" is not expanded
    // again. Any answer other than Yes submits nothing.
    if (ask_question(nullptr, QStringLiteral("黑名单"), QStringLiteral("确认%1 %2 吗？").arg(action, title)) !=
        QMessageBox::Yes)
        return 0;
    QPointer<DialogActionsController> self(this);
    return _runner->submit(
        row_operation([self, session, row, blocked](OpContext ctx) {
            return _set_dialog_block(self, session, row, blocked, std::move(ctx));
        }),
        blocked ? QStringLiteral("拉黑会话") : QStringLiteral("取消拉黑"),
        QStringLiteral("dialog-block:%1:%2").arg(session).arg(row.peer_id));
}

// The order is server, preference, rows, as for muting. The store keeps the rows afterwards:
// unlike mute and delete, nothing here drops them.
QCoro::Task<void> DialogActionsController::_set_dialog_block(QPointer<DialogActionsController> self, QString session,
                                                            DialogListRow row, bool blocked, OpContext ctx) {
    if (!self || !self->_hooks.set_blocked)
        co_return;
    auto setting = self->_hooks.set_blocked(session, _row_peer_ref(row), blocked, ctx);
    co_await std::move(setting);
    if (!self)
        co_return;
    PrefChange change;
    change.blocked = blocked;
    co_await _save_pref(self, session, row.peer_id, change);
    if (!self)
        co_return;
    self->_show_rows(session, self->_rows_of(session));
    self->_status(blocked ? QStringLiteral("已拉黑客户") : QStringLiteral("已取消拉黑"));
}

// ---- Delete ----

quint64 DialogActionsController::request_delete_dialog(const DialogListRow &given) {
    const DialogListRow row = given;  // the question box runs the event loop
    const QString session = _chat->session();
    if (session.isEmpty() || row.peer_id <= 0)
        return 0;
    const QString title = row.title.trimmed().isEmpty() ? QStringLiteral("该会话") : row.title.trimmed();
    // The question names the consequence for the kind of chat: a private chat with a person is
    // announced as deleted in the cloud too, others as leaving this account's list.
    const QString text = row.is_private && !row.is_bot
                             ? QStringLiteral("确认删除 %1 吗？此操作会同步删除云端私聊。").arg(title)
                             : QStringLiteral("确认删除 %1 吗？群/频道/机器人会从本账号会话列表移除。").arg(title);
    if (ask_question(nullptr, QStringLiteral("删除会话"), text) != QMessageBox::Yes)
        return 0;
    QPointer<DialogActionsController> self(this);
    return _runner->submit(
        row_operation([self, session, row](OpContext ctx) { return delete_dialog_chat(self, session, row, std::move(ctx)); }),
        QStringLiteral("删除会话"), QStringLiteral("dialog-delete:%1:%2").arg(session).arg(row.peer_id), {}, 120.0);
}

// After the server deletion the preference is saved, the row leaves the store and the visible
// list, and then the caches, the alert and the open chat follow. An exception in the deletion or
// the save skips what comes after it.
QCoro::Task<void> DialogActionsController::delete_dialog_chat(QPointer<DialogActionsController> self, QString session,
                                                             DialogListRow row, OpContext ctx) {
    if (!self || !self->_hooks.delete_dialog)
        co_return;
    auto deleting = self->_hooks.delete_dialog(session, _row_peer_ref(row), ctx);
    co_await std::move(deleting);
    if (!self)
        co_return;
    if (self->_hooks.sync_runtime_flag)
        self->_hooks.sync_runtime_flag(session);
    // The other marks are reset together with hiding the dialog. If the server still finds the
    // peer later, search_dialogs_remote drops its row as hidden.
    PrefChange change;
    change.pinned = false;
    change.muted = false;
    change.blocked = false;
    change.hidden = true;
    co_await _save_pref(self, session, row.peer_id, change);
    if (!self)
        co_return;
    // Rows are compared by identity, the same kind of value that ChatContext gives for the open
    // dialog below.
    const QString identity = _row_peer_identity(row);
    QList<DialogListRow> rows = self->_rows_of(session);
    rows.removeIf([&identity](const DialogListRow &kept) { return _row_peer_identity(kept) == identity; });
    self->_show_rows(session, rows);
    // This cache takes plain rows; it gets the shortened list too, so that the deleted dialog does
    // not come back from it.
    if (self->_hooks.set_cached_dialogs) {
        QList<DialogRow> plain;
        plain.reserve(rows.size());
        for (const DialogListRow &kept : rows)
            plain.append(kept);
        self->_hooks.set_cached_dialogs(session, plain);
    }
    if (self->_hooks.clear_alert)
        self->_hooks.clear_alert(session, row.peer_id);
    // Worked out before the two calls below, whose signals can reach handlers that change the
    // selection or the open dialog.
    const bool was_open = session == self->_chat->session() && identity == self->_chat->open_identity();
    // The unread state must be computed before the cache is dropped: it reads the stored rows, and
    // an account that is not selected has no other list to fall back on.
    self->_dialogs->_sync_session_unread_state_from_cache(session);
    self->_dialogs->_invalidate_session_cache(session);
    if (was_open && self->_hooks.close_open_dialog)
        self->_hooks.close_open_dialog();
    self->_status(QStringLiteral("会话已删除"));
}
