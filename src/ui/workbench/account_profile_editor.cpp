#include "ui/workbench/account_profile_editor.h"

#include "accounts/account_errors.h"
#include "accounts/session_manager.h"
#include "core/app_error.h"
#include "core/ui_text.h"
#include "ui/message_box_seam.h"
#include "ui/widgets/avatar_label.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/workbench_page.h"

#include <QLabel>
#include <QPushButton>

namespace {

QCoro::Task<SelfProfile> no_self_profile() {
    throw AppError(QStringLiteral("账号服务不可用"));
    co_return SelfProfile();
}

QCoro::Task<ProfileUpdateResult> no_update() {
    throw AppError(QStringLiteral("账号服务不可用"));
    co_return ProfileUpdateResult();
}

QVariantMap overlaid(QVariantMap summary, const SelfProfile &profile) {
    summary.insert(QStringLiteral("first_name"), profile.first_name);
    summary.insert(QStringLiteral("last_name"), profile.last_name);
    summary.insert(QStringLiteral("title"), profile.title);
    const QString name = QStringList{profile.first_name, profile.last_name}.join(QLatin1Char(' ')).trimmed();
    if (!name.isEmpty())
        summary.insert(QStringLiteral("display_name"), name);
    summary.insert(QStringLiteral("username"), profile.username);
    summary.insert(QStringLiteral("about"), profile.about);
    if (!profile.avatar_path.isEmpty())
        summary.insert(QStringLiteral("avatar_path"), profile.avatar_path);
    return summary;
}

}  // namespace

AccountProfileEditor::AccountProfileEditor(WorkbenchPage *page) : QObject(page), _page(page) {
    setObjectName(QStringLiteral("accountProfileEditor"));

    SessionManager *manager = page->session_manager();
    _fetch = [manager](QString session, bool download_avatar, OpContext ctx) {
        if (!manager)
            return no_self_profile();
        return manager->get_self_profile(session, download_avatar, std::move(ctx));
    };
    _update = [manager](QString session, AccountProfilePayload payload, OpContext ctx) {
        if (!manager)
            return no_update();
        return manager->update_profile(session, payload.first_name, payload.last_name, payload.username,
                                       payload.about, payload.avatar_path, std::move(ctx));
    };
}

QVariantMap AccountProfileEditor::_snapshot(const QString &session) const {
    QVariantMap summary = _page->current_account_summary();
    if (_profiles.contains(session))
        summary = overlaid(summary, _profiles.value(session));
    return summary;
}

void AccountProfileEditor::_emit_summary(const QString &session) {
    if (!_page || !_profiles.contains(session))
        return;
    // The orb keeps the profile too, so every later summary of the account (a state refresh, a
    // switch back) shows it as well.
    const SelfProfile &profile = _profiles[session];
    QVariantMap fields = overlaid({}, profile);
    fields.remove(QStringLiteral("title"));
    _page->matrix_model()->merge_account_state(session, fields);
    if (_page->current_session() == session)
        Q_EMIT _page->account_summary_changed(_page->current_account_summary());
}

void AccountProfileEditor::_tell(const QString &session, const QString &text) {
    if (!_page)
        return;
    QLabel *line =
        _page->current_session() == session ? _page->ui().chat_subtitle : _page->ui().review_statusbar;
    if (line)
        line->setText(text);
}

void AccountProfileEditor::_mark_invalid_if_restricted(const QString &session, std::exception_ptr error) {
    if (!_page || !_is_account_restriction_error(error))
        return;
    QString note = simplify_error_text(error);
    if (note.isEmpty())
        note = QStringLiteral("账号已被封禁或者冻结，请手动清理");
    _page->accounts()._apply_account_runtime_status(session, QStringLiteral("invalid"), note);
}

void AccountProfileEditor::request_edit_current_account_profile() {
    if (!_page)
        return;
    const QString session = _page->current_session();
    if (session.isEmpty()) {
        show_information(_page, QStringLiteral("提示"), QStringLiteral("请先选择账号。"));
        return;
    }
    if (_editor && _editor->isVisible()) {
        _editor->raise();
        _editor->activateWindow();
        return;
    }
    _show_current_account_profile_dialog(session, _snapshot(session));
}

void AccountProfileEditor::_show_current_account_profile_dialog(const QString &session,
                                                                const QVariantMap &profile) {
    auto *dialog = new AccountProfileEditDialog(profile, _page->window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _editor = dialog;
    QPointer<AccountProfileEditDialog> guarded(dialog);
    connect(dialog, &QDialog::accepted, this,
            [this, session, guarded] { _apply_current_account_profile_dialog(session, guarded); });
    // Modal to the window but not blocking: the refresh below can still reach it.
    dialog->open();
    dialog->raise();
    dialog->activateWindow();

    QPointer<AccountProfileEditor> self(this);
    const QString key = QStringLiteral("edit-current-account-profile:") + session;
    _page->_submit_operation(
        [self, session, guarded](OpContext ctx) {
            return _refresh_current_account_profile_dialog(self, session, guarded, std::move(ctx));
        },
        QStringLiteral("刷新本账号资料"), key, key, 25.0, false,
        QString::fromLatin1(WorkbenchPage::SINK_SILENT), false, QStringLiteral("background"));
}

QCoro::Task<void> AccountProfileEditor::_refresh_current_account_profile_dialog(
    QPointer<AccountProfileEditor> self, QString session, QPointer<AccountProfileEditDialog> dialog,
    OpContext ctx) {
    if (!self)
        co_return;
    SelfProfile profile;
    std::exception_ptr failure;
    try {
        QCoro::Task<SelfProfile> reading = self->_fetch(session, false, ctx);
        profile = co_await std::move(reading);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !self->_page)
        co_return;
    if (failure) {
        self->_mark_invalid_if_restricted(session, failure);
        if (self->_page->current_session() == session)
            self->_tell(session, QStringLiteral("资料刷新失败：") + WorkbenchPage::_user_error(failure));
        co_return;
    }
    self->_profiles.insert(session, profile);
    self->_emit_summary(session);
    if (dialog && dialog->isVisible() && !dialog->is_dirty())
        dialog->apply_profile(overlaid(self->_page->current_account_summary(), profile));
}

void AccountProfileEditor::_apply_current_account_profile_dialog(const QString &session,
                                                                 QPointer<AccountProfileEditDialog> dialog) {
    if (!dialog || !_page)
        return;
    const AccountProfilePayload payload = dialog->payload();
    QPointer<AccountProfileEditor> self(this);
    _page->_submit_operation(
        [self, session, payload](OpContext ctx) {
            return _update_current_account_profile(self, session, payload, std::move(ctx));
        },
        QStringLiteral("修改本账号资料"), QStringLiteral("update-current-account-profile:") + session,
        QStringLiteral("profile-update:") + session, 45.0, true,
        QString::fromLatin1(WorkbenchPage::SINK_CHAT));
}

QCoro::Task<void> AccountProfileEditor::_update_current_account_profile(QPointer<AccountProfileEditor> self,
                                                                        QString session,
                                                                        AccountProfilePayload payload,
                                                                        OpContext ctx) {
    if (!self)
        co_return;
    ProfileUpdateResult result;
    std::exception_ptr failure;
    try {
        QCoro::Task<ProfileUpdateResult> updating = self->_update(session, payload, ctx);
        result = co_await std::move(updating);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !self->_page)
        co_return;
    if (failure) {
        self->_mark_invalid_if_restricted(session, failure);
        self->_tell(session, QStringLiteral("资料修改失败：") + WorkbenchPage::_user_error(failure));
        co_return;
    }
    // The accounts are read again before anything is told, so the reload's own summary and idle
    // line come first and the profile just read and the result stay.
    {
        QCoro::Task<void> reloading = self->_page->accounts()._reload_accounts_task(false, ctx);
        co_await std::move(reloading);
    }
    if (!self || !self->_page)
        co_return;
    QStringList warnings;
    for (const QString &warning : result.warnings)
        if (!warning.trimmed().isEmpty())
            warnings.append(warning.trimmed());
    const QString message = warnings.isEmpty()
                                ? QStringLiteral("本账号资料已更新")
                                : QStringLiteral("资料已更新，") + warnings.join(QStringLiteral("；"));
    try {
        QCoro::Task<SelfProfile> reading = self->_fetch(session, false, ctx);
        const SelfProfile profile = co_await std::move(reading);
        if (self) {
            // The photo file keeps its name: the avatars decoded from the old one are stale.
            if (!profile.avatar_path.isEmpty())
                AvatarLabel::forget_cached_picture(profile.avatar_path);
            self->_profiles.insert(session, profile);
        }
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        // The update is made; the card catches up with the next refresh.
    }
    if (!self)
        co_return;
    self->_emit_summary(session);
    self->_tell(session, message);
}
