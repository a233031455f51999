// Where session files live, how they become account records, and the names of per-account files.
#include "accounts/session_manager.h"

#include "accounts/account_companion.h"
#include "accounts/account_importer.h"
#include "accounts/proxy_service.h"
#include "accounts/session_folder_watcher.h"
#include "core/async/spawn.h"
#include "core/async/run_blocking.h"
#include "core/logger.h"
#include "core/paths.h"
#include "storage/storage.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QScopeGuard>

#include <chrono>

namespace {

const QString WORKBENCH = QStringLiteral("workbench");
const QString LISTENER = QStringLiteral("listener");
// The dot is part of the suffix: names_on_disk chops this many characters to turn a path into a
// name, and _reconcile adds them back to report a refused path.
const QString SESSION_SUFFIX = QStringLiteral(".session");

}  // namespace

// deleteLater leaves the deletion to the event loop of the client's thread, so the last pointer
// may be dropped inside one of the client's own signal handlers without destroying the object
// under the running code.
ClientPtr make_client_ptr(tg::TelegramClient *client) {
    return ClientPtr(client, [](tg::TelegramClient *doomed) {
        if (doomed)
            doomed->deleteLater();
    });
}

// Drops whitespace and ASCII hyphens, then makes sure a plus sign leads: "1 555-0100" becomes
// "+15550100". Other characters pass through. Input with nothing left, such as "- -", stays empty
// instead of becoming a lone "+".
QString normalize_phone(const QString &value) {
    QString phone = value.trimmed();
    QString out;
    out.reserve(phone.size() + 1);
    for (const QChar ch : phone) {
        if (ch.isSpace() || ch == QLatin1Char('-'))
            continue;
        out.append(ch);
    }
    if (!out.isEmpty() && !out.startsWith(QLatin1Char('+')))
        out.prepend(QLatin1Char('+'));
    return out;
}

SessionManager::SessionManager(Storage &storage, ProxyService &proxy_service, QObject *parent)
    : QObject(parent), _storage(storage), _proxy_service(proxy_service), _self(this) {
    _file_mover = &SessionManager::move_file;
    sync_known_sessions(true);
    // Session files dropped in or taken out while the program runs reach the listings at once,
    // not only at the next throttled reconciliation.
    auto *watcher = new SessionFolderWatcher({sessions_dir(), listener_sessions_dir()}, this);
    connect(watcher, &SessionFolderWatcher::session_files_changed, this, [this] {
        spawn(_reconcile_after_folder_change(), this, QStringLiteral("session folder reconciliation"));
    });
}

// A reconciliation the folder watcher or an import started still reads the Storage this manager was lent.
SessionManager::~SessionManager() {
    _folder_work->wait_idle();
}

const QStringList &SessionManager::ACCOUNT_FILE_EXTENSIONS() {
    static const QStringList extensions{QStringLiteral(".json"), QStringLiteral(".session"),
                                        QStringLiteral(".session-journal"), QStringLiteral(".session-shm"),
                                        QStringLiteral(".session-wal")};
    return extensions;
}

// Seconds with a millisecond fraction. A replacement clock must use the same unit, because
// sync_known_sessions and list_accounts_async compare the difference with SYNC_INTERVAL_S.
double SessionManager::_now_wall() const {
    if (_wall_clock)
        return _wall_clock();
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Counts from an arbitrary start, so only differences between two readings mean something; never
// mix it with _now_wall.
double SessionManager::_now_monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The comparison is exact after trimming, so "listener" with blanks around it is recognised, while
// an empty, unknown or differently cased value falls back to the workbench type.
QString SessionManager::normalize_account_type(const QString &account_type) {
    return account_type.trimmed() == LISTENER ? LISTENER : WORKBENCH;
}

QString SessionManager::safe_session_name(const QString &session_name) {
    QString safe = session_name;
    return safe.replace(QLatin1Char('/'), QStringLiteral("__"));
}

// Slashes are allowed because a name may point into a subfolder, so each part is checked: "team/a"
// passes, while "/a", "a//b" and "../a" fail. Backslash and colon are refused since they separate
// folders and drives on Windows.
bool SessionManager::is_valid_session_name(const QString &session_name) {
    if (session_name.isEmpty() || session_name != session_name.trimmed())
        return false;
    if (session_name.contains(QLatin1Char('\\')) || session_name.contains(QLatin1Char(':')))
        return false;
    for (const QChar ch : session_name) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
            return false;
    }
    const QStringList parts = session_name.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

QString SessionManager::session_dir_for(const QString &account_type) const {
    return normalize_account_type(account_type) == LISTENER ? listener_sessions_dir() : sessions_dir();
}

// Returns the path without a suffix. The name must be relative, because filePath hands an absolute
// one back unchanged and ignores the folder.
QString SessionManager::session_path_for(const QString &session_name, const QString &account_type) const {
    return QDir(session_dir_for(account_type)).filePath(session_name);
}

// Local time with a resolution of one second, so two calls within the same second give the same
// stamp.
QString SessionManager::_timestamp_stamp() const {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
}

QString SessionManager::deleted_session_path_for(const QString &session_name, const QString &account_type,
                                                 const QString &suffix) const {
    return QDir(deleted_sessions_dir(normalize_account_type(account_type)))
        .filePath(safe_session_name(session_name) + QLatin1Char('_') + _timestamp_stamp() + suffix);
}

// Cache files of both account types share one flat folder. Slashes are therefore replaced, and a
// prefix for the kind of file keeps avatars, messages, emoji and peers of one session apart.
QString SessionManager::avatar_cache_path(const QString &session_name, const QString &suffix) const {
    return QDir(workspace_cache_dir())
        .filePath(QStringLiteral("avatar_") + safe_session_name(session_name) + suffix);
}

QString SessionManager::media_cache_path(const QString &session_name, qint64 message_id,
                                         const QString &suffix) const {
    return QDir(workspace_cache_dir())
        .filePath(QStringLiteral("msg_%1_%2").arg(safe_session_name(session_name)).arg(message_id) + suffix);
}

QString SessionManager::media_preview_cache_path(const QString &session_name, qint64 message_id,
                                                 const QString &suffix) const {
    return QDir(workspace_cache_dir())
        .filePath(QStringLiteral("msg_%1_%2_preview").arg(safe_session_name(session_name)).arg(message_id) +
                  suffix);
}

QString SessionManager::custom_emoji_cache_path(const QString &session_name, qint64 document_id,
                                                const QString &suffix) const {
    return QDir(workspace_cache_dir())
        .filePath(QStringLiteral("emoji_%1_%2").arg(safe_session_name(session_name)).arg(document_id) +
                  suffix);
}

QString SessionManager::_peer_avatar_cache_path(const QString &session_name, qint64 peer_id,
                                                const QString &suffix) const {
    // The whole name is made safe, suffix included.
    const QString name = QStringLiteral("peer_%1_%2").arg(session_name).arg(peer_id) + suffix;
    return QDir(workspace_cache_dir()).filePath(safe_session_name(name));
}

namespace {

// Session names of every "*.session" file under `folder`, recursively, sorted. Any thread.
QStringList names_on_disk(const QString &folder) {
    // A folder that does not exist gives an empty list and no error; _reconcile then takes each
    // record of that type as having lost its file.
    const QDir root(folder);
    QStringList names;
    QDirIterator it(folder, {QStringLiteral("*.session")}, QDir::Files | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The name filter already leaves journals out; this keeps it so if the filter changes.
        if (!path.endsWith(SESSION_SUFFIX))
            continue;
        // The path below the root is the name, so "team/a.session" becomes "team/a". Forward
        // slashes are used on every platform, as is_valid_session_name refuses backslashes.
        QString relative = QDir::fromNativeSeparators(root.relativeFilePath(path));
        relative.chop(SESSION_SUFFIX.size());
        if (!relative.isEmpty())
            names.append(relative);
    }
    names.sort();
    return names;
}

}  // namespace

QStringList SessionManager::session_names_on_disk(const QString &account_type) const {
    return names_on_disk(session_dir_for(account_type));
}

SessionManager::Reconciliation SessionManager::_reconcile(Storage &storage, const QString &workbench_dir,
                                                          const QString &listener_dir) {
    Reconciliation done;
    for (const QString &type : {WORKBENCH, LISTENER}) {
        const QString folder = type == LISTENER ? listener_dir : workbench_dir;
        // Account files of other forms become session files first, so they are listed below.
        const ImportOutcome converted =
            AccountImporter(folder, QDir(deleted_sessions_dir(type)).filePath(QStringLiteral("imported")))
                .convert_folder();
        if (!converted.imported.isEmpty())
            done.imported.append(converted.imported.join(QStringLiteral(", ")));
        done.import_failures.append(converted.failed);
        // Removal and export refuse names that could leave their folder or that the trimming done
        // everywhere would change; such a file never becomes an account, or it could not be removed
        // again.
        QStringList on_disk;
        for (const QString &name : names_on_disk(folder)) {
            if (is_valid_session_name(name))
                on_disk.append(name);
            else
                done.refused.append(QDir(folder).filePath(name + SESSION_SUFFIX));
        }
        const QList<AccountRecord> records = storage.get_session_accounts(type);
        QSet<QString> known;
        for (const AccountRecord &record : records)
            known.insert(record.session_name);

        for (const QString &name : on_disk) {
            if (known.contains(name))
                continue;
            // A seller's companion keeps its secrets in plain text; from here on they are protected.
            AccountCompanion::protect_file(QDir(folder).filePath(name + QStringLiteral(".json")));
            AccountRecord bare;
            bare.session_name = name;
            bare.account_type = type;
            bare.is_active = true;
            // The same name in the other folder already has a record: only its type moves, so its
            // profile and proxy binding are not wiped on every pass.
            if (auto existing = storage.get_session_account(name); existing && existing->is_active) {
                bare = *existing;
                bare.account_type = type;
            }
            storage.upsert_session_account(bare);
            done.added.append(name);
        }

        const QSet<QString> present(on_disk.cbegin(), on_disk.cend());
        for (const AccountRecord &record : records) {
            if (present.contains(record.session_name))
                continue;
            storage.remove_session_account(record.session_name);
            try {
                storage.clear_account_runtime_flag(record.session_name);
            } catch (...) {
                // A flag that cannot be cleared now is overwritten by the next inspection.
            }
            done.removed.append(record.session_name);
        }
    }
    return done;
}

void SessionManager::_take_reconciliation(const Reconciliation &done) {
    // The operator hears about each refused file once.
    for (const QString &path : done.refused) {
        if (_refused_names_logged.contains(path))
            continue;
        _refused_names_logged.insert(path);
        LOGGER.warning(QStringLiteral("account"), QStringLiteral("账号名称无效"), path);
    }
    for (const QString &names : done.imported)
        LOGGER.info(QStringLiteral("account"), QStringLiteral("账号文件已导入"), names);
    for (const ImportFailure &failure : done.import_failures) {
        const QString key = failure.path + QLatin1Char('\n') + failure.error;
        if (_refused_names_logged.contains(key))
            continue;
        _refused_names_logged.insert(key);
        LOGGER.warning(QStringLiteral("account"), failure.error);
    }
    for (const QString &name : done.removed) {
        clear_cached_state(name);
        LOGGER.info(QStringLiteral("account"), QStringLiteral("账号已删除"), name);
    }
}

QCoro::Task<void> SessionManager::_reconcile_after_folder_change() {
    QPointer<SessionManager> self(this);
    const QString workbench_dir = session_dir_for(WORKBENCH);
    const QString listener_dir = session_dir_for(LISTENER);
    _folder_work->begin();
    QCoro::Task<Reconciliation> reconciling =
        run_blocking([storage = &_storage, workbench_dir, listener_dir, work = _folder_work] {
            const auto ended = qScopeGuard([&work] { work->end(); });
            return _reconcile(*storage, workbench_dir, listener_dir);
        });
    const Reconciliation done = co_await std::move(reconciling);
    if (!self)
        co_return;
    _last_sync_at = _now_wall();
    _take_reconciliation(done);
    if (!done.added.isEmpty() || !done.removed.isEmpty())
        Q_EMIT accounts_changed();
}

void SessionManager::sync_known_sessions(bool force) {
    const double now = _now_wall();
    if (!force && now - _last_sync_at < SYNC_INTERVAL_S)
        return;
    _take_reconciliation(_reconcile(_storage, session_dir_for(WORKBENCH), session_dir_for(LISTENER)));
    // Set last, so a pass that throws leaves the old time and the next call tries again. The value
    // was read before the walk, so the interval counts from the start of the pass.
    _last_sync_at = now;
}

// Blocks while the folders are walked, if a pass is due. Between passes the answer comes from
// storage alone, so a new file may stay unlisted for up to SYNC_INTERVAL_S.
QList<AccountRecord> SessionManager::list_accounts(const QString &account_type) {
    sync_known_sessions();
    return _storage.get_session_accounts(account_type);
}

QList<AccountRecord> SessionManager::list_all_accounts() {
    sync_known_sessions();
    return _storage.get_session_accounts();
}

namespace {

struct Listing {
    SessionManager::Reconciliation reconciled;
    QList<AccountRecord> records;
};

}  // namespace

// The parameters are taken by value because the coroutine outlives the call expression; references
// could dangle once it suspends.
QCoro::Task<QList<AccountRecord>> SessionManager::list_accounts_async(QString account_type, CancelToken token) {
    QPointer<SessionManager> self(this);
    const double now = _now_wall();
    const double previous_sync = _last_sync_at;
    const bool reconcile = now - _last_sync_at >= SYNC_INTERVAL_S;
    // Taken now, so a listing asked for meanwhile does not walk the folders a second time.
    if (reconcile)
        _last_sync_at = now;
    const QString workbench_dir = session_dir_for(WORKBENCH);
    const QString listener_dir = session_dir_for(LISTENER);
    // The job captures the storage pointer and ready-made paths, not the manager, so the manager
    // may be destroyed while it runs. Storage must outlive the job.
    QCoro::Task<Listing> reading = run_blocking(
        [storage = &_storage, reconcile, workbench_dir, listener_dir, account_type] {
            Listing listing;
            if (reconcile)
                listing.reconciled = _reconcile(*storage, workbench_dir, listener_dir);
            listing.records = storage->get_session_accounts(account_type);
            return listing;
        },
        token);
    std::exception_ptr failure;
    Listing listing;
    try {
        listing = co_await std::move(reading);
    } catch (...) {
        // Kept for later because the check on the manager comes first: if it died during the wait,
        // the caller gets CancelledError whatever the outcome was.
        failure = std::current_exception();
    }
    if (!self)
        throw CancelledError();
    // The old time returns only while the stamp is still this call's own. With 100 before and 160
    // taken here, a forced sync that stamps 165 during the wait keeps its 165.
    if (failure) {
        // The folders were not (all) walked: the next listing walks them again.
        if (reconcile && _last_sync_at == now)
            _last_sync_at = previous_sync;
        std::rethrow_exception(failure);
    }
    _take_reconciliation(listing.reconciled);
    co_return listing.records;
}

// Trims the name just as is_listener_session_active does, so " a " and "a" are one entry. Both
// hold the mutex, since the set may be reached from several threads. Repeated calls with the same
// state change nothing.
void SessionManager::set_listener_session_active(const QString &session_name, bool active) {
    const QString name = session_name.trimmed();
    if (name.isEmpty())
        return;
    std::lock_guard lock(_active_listener_mutex);
    if (active)
        _active_listener_sessions.insert(name);
    else
        _active_listener_sessions.remove(name);
}

bool SessionManager::is_listener_session_active(const QString &session_name) const {
    const QString name = session_name.trimmed();
    std::lock_guard lock(_active_listener_mutex);
    return _active_listener_sessions.contains(name);
}

// The record goes first: if its removal throws, the cached state is left alone. A failure to clear
// the flag is ignored, so the cached state is still dropped.
void SessionManager::_forget_account(const QString &session_name) {
    _storage.remove_session_account(session_name);
    try {
        _storage.clear_account_runtime_flag(session_name);
    } catch (...) {
    }
    clear_cached_state(session_name);
}
