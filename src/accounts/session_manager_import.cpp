// Account files the operator picks in the add-account dialog.
#include "accounts/session_manager.h"

#include "core/async/run_blocking.h"
#include "core/logger.h"
#include "core/paths.h"

#include <QDir>
#include <QScopeGuard>

QCoro::Task<ImportOutcome> SessionManager::import_account_files(QString source, QString account_type,
                                                                QString passcode, CancelToken token) {
    QPointer<SessionManager> self(this);
    const QString type = normalize_account_type(account_type);
    const QString folder = session_dir_for(type);
    const QString archive = QDir(deleted_sessions_dir(type)).filePath(QStringLiteral("imported"));
    const QString workbench_dir = session_dir_for(QStringLiteral("workbench"));
    const QString listener_dir = session_dir_for(QStringLiteral("listener"));
    _folder_work->begin();
    auto job = [storage = &_storage, source, passcode, folder, archive, workbench_dir, listener_dir,
                work = _folder_work] {
        const auto ended = qScopeGuard([&work] { work->end(); });
        std::pair<ImportOutcome, Reconciliation> done;
        done.first = AccountImporter(folder, archive).import_path(source, passcode);
        done.second = _reconcile(*storage, workbench_dir, listener_dir);
        return done;
    };
    QCoro::Task<std::pair<ImportOutcome, Reconciliation>> importing = run_blocking(std::move(job), token);
    const auto done = co_await std::move(importing);
    if (!self)
        throw CancelledError();
    _last_sync_at = _now_wall();
    _take_reconciliation(done.second);
    // This pass already took the new files in, so the folder watcher's own pass will find nothing
    // to tell: the listings learn of the accounts here.
    if (!done.second.added.isEmpty() || !done.second.removed.isEmpty())
        Q_EMIT accounts_changed();
    for (const ImportFailure &failure : done.first.failed) {
        // A folder that only wanted its passcode is asked again; that is not a fault to log.
        if (!failure.wrong_passcode || !passcode.isEmpty())
            LOGGER.warning(QStringLiteral("account"), failure.error);
    }
    if (!done.first.imported.isEmpty())
        LOGGER.info(
            QStringLiteral("account"), QStringLiteral("账号文件已导入"),
            QStringLiteral("%1 -> %2")
                .arg(QDir::toNativeSeparators(source), done.first.imported.join(QStringLiteral(", "))));
    co_return done.first;
}
