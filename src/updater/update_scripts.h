#pragma once

#include "updater/update_settings.h"

#include <QString>
#include <QStringList>

// The texts of the scripts that finish an update after the program has exited, and of the script
// that keeps the executable's and folder's names in line with the version. Pure functions.

// A PowerShell single-quoted literal. PowerShell ends such a string at any of ' ‘ ’ ‚ ‛, so each of
// them is doubled, not only the ASCII one.
QString powershell_quote(const QString &value);
// A POSIX shell single-quoted literal.
QString posix_quote(const QString &value);

struct ApplyScriptValues {
    qint64 process_id = 0;
    QString script_dir;          // the update root: its "download" and "extract" are removed at the end
    QString source_dir;          // the staged program folder
    QString target_dir;          // the program folder, resolved
    QString running_executable;  // file name
    QString package_executable;  // file name of the new program inside source_dir
    // The name the program folder takes after the update; empty: the folder keeps its name.
    QString package_folder_name;
    QStringList preserved_names;  // never removed, never overwritten
    QStringList replaced_names;   // removed from the program folder before copying
    QStringList installed_names;  // copied from the package; recorded for the next update
    // Preserved folders of the package that are created empty when the program folder lacks them.
    QStringList preserved_folders;
};

QString build_apply_script(const ApplyScriptValues &values, UpdateScriptKind kind);
QString apply_script_file_name(UpdateScriptKind kind);

struct ClientNameSyncValues {
    qint64 process_id = 0;
    QString target_dir;
    QString parent_dir;
    QString expected_folder_name;
    QString current_executable;   // file name
    QString expected_executable;  // file name
    bool rename_folder = false;
};

// Whether the names need changing: nothing unless the executable or the folder has a managed name
// that differs from the expected one (an operator's own name is never touched).
struct ClientNameSyncPlan {
    bool rename_executable = false;
    bool rename_folder = false;
    bool needed() const { return rename_executable || rename_folder; }
};
ClientNameSyncPlan plan_client_name_sync(const QString &executable_path, const QString &target_dir,
                                         const QString &expected_name, UpdateScriptKind kind);

QString build_client_name_sync_script(const ClientNameSyncValues &values);
