#pragma once

#include "updater/update_manifest.h"
#include "updater/update_settings.h"

#include <QString>
#include <QStringList>

#include <functional>

// Downloading, checking and unpacking an update, and writing the script that installs it once the
// program has exited. Blocking; run on a worker thread. Failures throw AppError with the operator's
// text; every failure before the launch leaves the installed program untouched.

using UpdateProgress = std::function<void(int percent, const QString &text)>;
using UpdateCancelled = std::function<bool()>;

inline const QString UPDATE_CANCELLED_TEXT = QStringLiteral("已取消更新。");
inline const QString UPDATE_SOURCE_RUN_TEXT =
    QStringLiteral("当前是源码运行模式，只有打包后的客户版支持软件内更新。");
inline const QString UPDATE_SHA_MISMATCH_TEXT = QStringLiteral("更新包校验失败，文件可能不完整或被篡改。");
inline const QString UPDATE_ZIP_SLIP_TEXT = QStringLiteral("更新包路径异常，已拒绝解压。");
inline const QString UPDATE_NO_SOURCE_TEXT = QStringLiteral("更新包内容不完整，未找到客户版程序。");
inline const QString UPDATE_NO_PROGRAM_TEXT = QStringLiteral("更新包缺少主程序。");

// Stages in a fresh private folder (create_private_staging_dir) and returns the path of the apply
// script, which lies in that folder. Refuses an UpdateInfo whose size is not 1..MAX_UPDATE_PACKAGE_BYTES
// and stops the download at that size. On failure the folder is removed again.
QString download_and_stage_update(const UpdateInfo &info, UpdateProgress progress, UpdateCancelled cancelled);

// Lower-case hex SHA-256 of a file, read in 1 MiB chunks.
QString file_sha256(const QString &path);

// Extracts every member into `extract_dir`, after checking that each lands inside it under plain
// names (zip_member_target); on a member that would not, nothing is written and
// UPDATE_ZIP_SLIP_TEXT is thrown.
void _safe_extract(const QString &zip_path, const QString &extract_dir);

// The folder holding "_internal" and at least one program file: `extract_dir` itself, else the first
// such folder below it (breadth first, by name). Empty when there is none.
QString _find_update_source_dir(const QString &extract_dir, UpdateScriptKind kind);

// The new program's file name in `source_dir`: the one named after the new version's client name,
// else the only managed client name there. Never a helper program that happens to sort first.
// Empty when there is none or the choice is not clear.
QString _find_package_executable(const QString &source_dir, const QString &version, UpdateScriptKind kind);

// The names the install removes from the program folder: what the package brings, what the
// previous update recorded as installed, and the running executable; never a preserved name.
QStringList replaced_program_names(const QString &target_dir, const QStringList &installed_names,
                                   const QString &running_executable);
