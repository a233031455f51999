// Account files the operator picks in the add-account dialog.
#include "accounts/session_manager.h"

#include "core/async/run_blocking.h"
#include "core/logger.h"
#include "core/paths.h"

#include <QDir>

QCoro::Task<ImportOutcome> SessionManager::import_account_files(QString source, QString account_type,
                                                                QString passcode, CancelToken token) {
    QPointer<SessionManager> self(this);
    const QString type = normalize_account_type(account_type);
    const QString folder = session_dir_for(type);
    const QString archive = QDir(deleted_sessions_dir(type)).filePath(QStringLiteral("imported"));
    const QString workbench_dir = session_dir_for(QStringLiteral("workbench"));
    const QString listener_dir = session_dir_for(QStringLiteral("listener"));
    auto job = [storage = &_storage, source, passcode, folder, archive, workbench_dir, listener_dir] {
        std::pair<ImportOutcome, Reconciliation> done;
        done.first = AccountImporter(folder, archive).import_path(source, passcode);
        done.second = _reconcile(*storage, workbench_dir, listener_dir);
        return done;
    };
    const auto done = co_await run_blocking(std::move(job), token);
    if (!self)
        throw CancelledError();
    _last_sync_at = _now_wall();
    _take_reconciliation(done.second);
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
