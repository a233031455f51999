#pragma once

#include "accounts/profile_records.h"
#include "core/async/op_context.h"
#include "ui/dialogs/account_profile_edit_dialog.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>

class WorkbenchPage;

// "修改资料" on the selected account's card: one editor at a time, filled from the account's summary
// at once and from a background refresh of its own profile while the operator has not typed; its
// result is applied as one update per account, and the card shows the new profile. GUI thread.
class AccountProfileEditor : public QObject {
    Q_OBJECT
public:
    using SelfProfileFetcher =
        std::function<QCoro::Task<SelfProfile>(QString session, bool download_avatar, OpContext ctx)>;
    using ProfileUpdater = std::function<QCoro::Task<ProfileUpdateResult>(
        QString session, AccountProfilePayload payload, OpContext ctx)>;

    explicit AccountProfileEditor(WorkbenchPage *page);

    void set_self_profile_fetcher(SelfProfileFetcher fetcher) { _fetch = std::move(fetcher); }
    void set_profile_updater(ProfileUpdater updater) { _update = std::move(updater); }

    // The card's button.
    void request_edit_current_account_profile();
    AccountProfileEditDialog *editor() const { return _editor; }
    // The last profile read of an account (empty when none).
    const QHash<QString, SelfProfile> &profile_cache() const { return _profiles; }

    static QCoro::Task<void> _refresh_current_account_profile_dialog(
        QPointer<AccountProfileEditor> self, QString session, QPointer<AccountProfileEditDialog> dialog,
        OpContext ctx);
    static QCoro::Task<void> _update_current_account_profile(QPointer<AccountProfileEditor> self,
                                                             QString session, AccountProfilePayload payload,
                                                             OpContext ctx);

private:
    QVariantMap _snapshot(const QString &session) const;
    void _show_current_account_profile_dialog(const QString &session, const QVariantMap &profile);
    void _apply_current_account_profile_dialog(const QString &session,
                                               QPointer<AccountProfileEditDialog> dialog);
    // The account's summary with the profile read last; the card shows it.
    void _emit_summary(const QString &session);
    void _tell(const QString &session, const QString &text);
    void _mark_invalid_if_restricted(const QString &session, std::exception_ptr error);

    QPointer<WorkbenchPage> _page;
    QPointer<AccountProfileEditDialog> _editor;
    QHash<QString, SelfProfile> _profiles;
    SelfProfileFetcher _fetch;
    ProfileUpdater _update;
};
