/*
 * Paths are worked out anew on each call from a single root, and the folder is created before its
 * path is returned, so callers can open files there directly. The getters for files create the
 * containing folder but not the file.
 */
#include "core/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

QString root_folder() {
    // A set variable wins over the program's location; blanks alone count as unset, and a relative
    // value is resolved against the current directory.
    const QString home = qEnvironmentVariable("TESSALINE_HOME").trimmed();
    if (!home.isEmpty())
        return QDir::cleanPath(QDir(home).absolutePath());
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Before the application object exists (the logger starts that early) /proc tells the same.
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    if (self.exists())
        return QFileInfo(self.symLinkTarget()).absolutePath();
    return QDir::currentPath();
}

QString under_root(const QString &relative) {
    return ensure_dir(QDir(app_root()).filePath(relative));
}

}  // namespace

QString ensure_dir(const QString &path) {
    // The result is ignored, so a folder that could not be created shows up when the caller uses
    // the path.
    QDir().mkpath(path);
    return path;
}

QString app_root() { return ensure_dir(root_folder()); }
QString data_dir() { return under_root(QStringLiteral("data")); }
QString database_path() { return QDir(data_dir()).filePath(QStringLiteral("workbench.db")); }
QString logs_dir() { return under_root(QStringLiteral("logs")); }
QString sessions_dir() { return under_root(QStringLiteral("sessions")); }
QString listener_sessions_dir() { return under_root(QStringLiteral("listener_sessions")); }

QString deleted_sessions_dir(const QString &account_type) {
    // " listener " leads to "deleted_sessions/listener", a blank type to
    // "deleted_sessions/workbench".
    const QString type = account_type.trimmed().isEmpty() ? QStringLiteral("workbench") : account_type.trimmed();
    return under_root(QStringLiteral("deleted_sessions/") + type);
}

QString workspace_cache_dir() { return under_root(QStringLiteral("workspace_cache")); }
QString assets_dir() { return under_root(QStringLiteral("app/assets")); }
QString config_path() { return QDir(app_root()).filePath(QStringLiteral("config.json")); }
