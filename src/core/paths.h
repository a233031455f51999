#pragma once

#include <QString>

// Every folder and fixed file of the application root. Any thread.
// The root is the executable's folder; TESSALINE_HOME overrides it (development runs, tests, sandbox).
// Folder accessors create their folder, with parents, at every call.
QString app_root();
QString data_dir();
QString database_path();
QString logs_dir();
QString sessions_dir();
QString listener_sessions_dir();
QString deleted_sessions_dir(const QString &account_type = QStringLiteral("workbench"));
QString workspace_cache_dir();
QString assets_dir();
QString config_path();
QString ensure_dir(const QString &path);
