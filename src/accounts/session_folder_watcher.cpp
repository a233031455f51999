#include "accounts/session_folder_watcher.h"

#include "core/async/run_blocking.h"
#include "core/async/spawn.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QTimer>

SessionFolderWatcher::SessionFolderWatcher(QStringList folders, QObject *parent)
    : QObject(parent), _roots(std::move(folders)), _watcher(new QFileSystemWatcher(this)), _settle(new QTimer(this)) {
    _settle->setSingleShot(true);
    _settle->setInterval(SETTLE_MS);
    connect(_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { _settle->start(); });
    connect(_settle, &QTimer::timeout, this, [this] {
        spawn(_rescan(), this, QStringLiteral("session folder scan"));
    });
    // The first walk tells what it finds too: whoever listens reconciles once more, which adds
    // nothing unless a file came in while the program was starting.
    spawn(_rescan(), this, QStringLiteral("session folder scan"));
}

SessionFolderWatcher::~SessionFolderWatcher() = default;

SessionFolderWatcher::Scan SessionFolderWatcher::_scan(const QStringList &roots) {
    Scan scan;
    for (const QString &root : roots) {
        QDir().mkpath(root);
        scan.folders.append(root);
        QDirIterator folders(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (folders.hasNext())
            scan.folders.append(folders.next());
        // Account files of other forms (string sessions, a desktop client's key file) turn into
        // session files by reconciliation, so their arrival counts as well.
        const QStringList account_files{QStringLiteral("*.session"), QStringLiteral("*.txt"),
                                        QStringLiteral("key_datas")};
        QDirIterator files(root, account_files, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString file = files.next();
            scan.session_files.insert(file);
            // A folder made after the folder walk above still has to be watched.
            const QString folder = QFileInfo(file).absolutePath();
            if (!scan.folders.contains(folder))
                scan.folders.append(folder);
        }
    }
    return scan;
}

QCoro::Task<void> SessionFolderWatcher::_rescan() {
    QPointer<SessionFolderWatcher> self(this);
    if (_scanning) {
        _again = true;
        co_return;
    }
    _scanning = true;
    for (;;) {
        _again = false;
        QCoro::Task<Scan> walking = run_blocking([roots = _roots] { return _scan(roots); });
        const Scan scan = co_await std::move(walking);
        if (!self)
            co_return;
        // New sub-folders are watched from now on; QFileSystemWatcher drops the ones that went.
        const QStringList watched = _watcher->directories();
        QStringList added;
        for (const QString &folder : scan.folders)
            if (!watched.contains(folder))
                added.append(folder);
        if (!added.isEmpty()) {
            _watcher->addPaths(added);
            // What changed in those folders between the walk and the watch raised no event:
            // one more walk sees it.
            _again = true;
        }
        const bool changed = scan.session_files != _known;
        _known = scan.session_files;
        if (changed)
            Q_EMIT session_files_changed();
        if (!_again)
            break;
    }
    _scanning = false;
}
