#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

class QFileSystemWatcher;
class QTimer;

// Watches the session folders (and their sub-folders) and says when the set of session files in
// them changed: a file dropped in or taken out while the program runs. Folder events are gathered
// for SETTLE_MS first, and only a changed set of account files ("*.session", string sessions in
// "*.txt", a desktop client's "key_datas") is told, so the journals a session store writes next to
// its file on every transaction cost one folder walk on a worker and nothing else. GUI thread; the walks run on a worker.
class SessionFolderWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr int SETTLE_MS = 400;

    explicit SessionFolderWatcher(QStringList folders, QObject *parent = nullptr);
    ~SessionFolderWatcher() override;

Q_SIGNALS:
    // The session files are not the ones seen before.
    void session_files_changed();

private:
    struct Scan {
        QSet<QString> session_files;  // absolute paths of account files
        QStringList folders;          // the watched folders and all their sub-folders
    };
    static Scan _scan(const QStringList &roots);
    QCoro::Task<void> _rescan();

    QStringList _roots;
    QFileSystemWatcher *_watcher = nullptr;
    QTimer *_settle = nullptr;
    QSet<QString> _known;
    bool _scanning = false;
    bool _again = false;  // a change came in during a walk
};
