/*
 * Hands control from the running program to scripts that outlive it. One path starts an apply
 * script already on disk; the other compares the packaged executable and folder names with the
 * expected ones, writes a PowerShell script under the temp folder and starts that. The built
 * scripts wait for this process to end, so the caller has to quit after a successful start.
 */
#include "updater/update_launch.h"

#include "core/app_error.h"
#include "updater/update_scripts.h"
#include "updater/update_settings.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

#ifdef Q_OS_WIN
#include <windows.h>
#include <shellapi.h>
#endif

void launch_staged_update(const QString &script_path) {
    const QString folder = QFileInfo(script_path).absolutePath();
#ifdef Q_OS_WIN
    const QString parameters =
        QStringLiteral("-NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File \"%1\"")
            .arg(QDir::toNativeSeparators(script_path));
    // ShellExecuteW returns a value above 32 on success and an error code otherwise. The temporary
    // strings live until the full expression ends, so their pointers stay valid during the call.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", L"powershell.exe", reinterpret_cast<LPCWSTR>(parameters.utf16()),
                      reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(folder).utf16()), SW_HIDE));
    if (result <= 32)
        throw AppError(QStringLiteral("无法启动更新安装器，ShellExecute 错误码：%1").arg(qint64(result)));
#else
    // startDetached only tells whether /bin/sh started, so the script file is checked first; a
    // wrong path would otherwise look like success.
    if (!QFileInfo(script_path).isFile() ||
        !QProcess::startDetached(QStringLiteral("/bin/sh"), {script_path}, folder))
        throw AppError(QStringLiteral("无法启动更新安装器：%1").arg(QDir::toNativeSeparators(script_path)));
#endif
}

bool sync_packaged_client_name_if_needed() {
    const UpdateSettings settings = update_settings();
    // Names carry the version only in the Windows package; other builds keep theirs.
    if (!settings.packaged || settings.script_kind != UpdateScriptKind::PowerShell)
        return false;
    const QString expected_name = expected_client_name();
    const ClientNameSyncPlan plan =
        plan_client_name_sync(settings.executable_path, settings.program_dir, expected_name, settings.script_kind);
    if (!plan.needed())
        return false;
    ClientNameSyncValues values;
    values.process_id = settings.process_id;
    values.target_dir = settings.program_dir;
    values.parent_dir = QFileInfo(settings.program_dir).absolutePath();
    values.expected_folder_name = expected_name;
    values.current_executable = QFileInfo(settings.executable_path).fileName();
    values.expected_executable = client_executable_name(expected_name, settings.script_kind);
    values.rename_folder = plan.rename_folder;
    const QString folder = QDir(settings.temp_dir).filePath(PRODUCT_ID + QStringLiteral("_name_sync"));
    if (!QDir().mkpath(folder))
        return false;
    const QString script_path = QDir(folder).filePath(QStringLiteral("sync_client_name.ps1"));
    QSaveFile script(script_path);
    // Windows PowerShell reads a script without a byte order mark in the ANSI code page, which
    // would garble non-ASCII names and messages.
    const QByteArray text = QByteArray("\xEF\xBB\xBF") + build_client_name_sync_script(values).toUtf8();
    // Any failure up to here returns false, so start-up simply goes on under the old names.
    if (!script.open(QIODevice::WriteOnly) || script.write(text) != text.size() || !script.commit())
        return false;
    QProcess process;
    process.setProgram(QStringLiteral("powershell.exe"));
    process.setArguments({QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                          QStringLiteral("-File"), QDir::toNativeSeparators(script_path)});
    process.setWorkingDirectory(folder);
#ifdef Q_OS_WIN
    // The script gets its own process group and does not share this program's console.
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *arguments) {
        arguments->flags |= CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
    });
#endif
    return process.startDetached();
}
