#include "updater/update_scripts.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// PowerShell accepts these typographic quotes as single quotes too, so each of them could end a
// quoted string.
bool is_powershell_single_quote(QChar ch) {
    const char16_t code = ch.unicode();
    return code == u'\'' || code == u'\u2018' || code == u'\u2019' || code == u'\u201A' || code == u'\u201B';
}

// The @( ) form keeps a list of one name an array and makes an empty list valid as @().
QString powershell_list(const QStringList &values) {
    QStringList quoted;
    for (const QString &value : values)
        quoted << powershell_quote(value);
    return QStringLiteral("@(") + quoted.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QString sorted_list(QStringList values) {
    values.sort();
    return powershell_list(values);
}

const char POWERSHELL_APPLY_BODY[] = R"ps1(
function Write-UpdateLog([string]$Message) {
    $line = (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + ' ' + $Message + "`r`n"
    $targets = @((Join-Path $ScriptDir 'apply_update.log'), (Join-Path (Join-Path $TargetDir 'workspace_cache') 'update_apply.log'))
    foreach ($path in $targets) {
        try {
            [System.IO.Directory]::CreateDirectory([System.IO.Path]::GetDirectoryName($path)) | Out-Null
            [System.IO.File]::AppendAllText($path, $line, (New-Object System.Text.UTF8Encoding $false))
        } catch { }
    }
}

function Invoke-WithRetry([scriptblock]$Step) {
    for ($attempt = 1; $attempt -le 5; $attempt++) {
        try {
            & $Step
            return
        } catch {
            if ($attempt -ge 5) { throw }
            Start-Sleep -Seconds 1
        }
    }
}

# The name an entry of the program folder really has: an 8.3 short alias such as CONFIG~1.JSO or
# WORKSP~1 is expanded, so it is judged by the name it stands for.
function Get-LongName([string]$Folder, [string]$Name) {
    $path = Join-Path $Folder $Name
    if (-not (Test-Path -LiteralPath $path)) { return $Name }
    $buffer = New-Object System.Text.StringBuilder 32768
    $length = [TessalineUpdate.NativePath]::GetLongPathNameW($path, $buffer, [uint32]$buffer.Capacity)
    if ($length -eq 0 -or $length -ge $buffer.Capacity) { throw ('无法读取完整文件名：' + $path) }
    return [System.IO.Path]::GetFileName($buffer.ToString())
}

# Windows compares names without regard to case.
function Test-Preserved([string]$Name) {
    if ($PreservedNames -icontains $Name) { return $true }
    return $PreservedNames -icontains (Get-LongName $TargetDir $Name)
}

# Start-Process reads its file and working folder as wildcard patterns, where "[" and "]" in the
# program folder would name another file or none; the process is started from the literal paths.
function Start-Literal([string]$File, [string]$Folder) {
    $start = New-Object System.Diagnostics.ProcessStartInfo
    $start.FileName = $File
    $start.WorkingDirectory = $Folder
    $start.UseShellExecute = $true
    return [System.Diagnostics.Process]::Start($start)
}

try {
    Add-Type -Namespace TessalineUpdate -Name NativePath -MemberDefinition '[DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)] public static extern uint GetLongPathNameW(string shortPath, System.Text.StringBuilder longPath, uint bufferLength);'
    Write-UpdateLog 'waiting old process'
    for ($i = 0; $i -lt 40; $i++) {
        if (-not (Get-Process -Id $OldPid -ErrorAction SilentlyContinue)) { break }
        Start-Sleep -Milliseconds 500
    }
    if (Get-Process -Id $OldPid -ErrorAction SilentlyContinue) {
        Write-UpdateLog 'forcing old process exit'
        Stop-Process -Id $OldPid -Force -ErrorAction SilentlyContinue
    }
    Start-Sleep -Milliseconds 800

    if (-not (Test-Path -LiteralPath $SourceDir -PathType Container)) { throw '更新暂存目录不存在' }
    if (-not (Test-Path -LiteralPath $TargetDir -PathType Container)) { throw '原程序目录不存在' }

    # Only what the package replaces and what earlier updates installed; everything else in the
    # program folder belongs to the operator.
    Write-UpdateLog 'removing old program files'
    Invoke-WithRetry {
        foreach ($name in $ReplacedNames) {
            if (Test-Preserved $name) { continue }
            $path = Join-Path $TargetDir $name
            if (Test-Path -LiteralPath $path) { Remove-Item -LiteralPath $path -Recurse -Force }
        }
    }

    Write-UpdateLog 'copying new program files'
    Invoke-WithRetry {
        foreach ($entry in Get-ChildItem -LiteralPath $SourceDir -Force) {
            if (Test-Preserved $entry.Name) { continue }
            $destination = Join-Path $TargetDir $entry.Name
            # A retry after a partial copy must not nest a folder inside its earlier copy.
            if (Test-Path -LiteralPath $destination) { Remove-Item -LiteralPath $destination -Recurse -Force }
            Copy-Item -LiteralPath $entry.FullName -Destination $destination -Recurse -Force
        }
        foreach ($name in $PreservedNames) {
            $source = Join-Path $SourceDir $name
            $destination = Join-Path $TargetDir $name
            if ((Test-Path -LiteralPath $source -PathType Container) -and -not (Test-Path -LiteralPath $destination)) {
                [System.IO.Directory]::CreateDirectory($destination) | Out-Null
            }
        }
    }

    if (-not (Test-Path -LiteralPath (Join-Path $TargetDir $PackageExe) -PathType Leaf)) { throw '新版主程序不存在' }
    [System.IO.File]::WriteAllText((Join-Path $TargetDir $InstallRecordName), $InstallRecord, (New-Object System.Text.UTF8Encoding $false))

    if ($PackageFolderName -ne '' -and [System.IO.Path]::GetFileName($TargetDir) -ne $PackageFolderName) {
        $renamed = Join-Path ([System.IO.Path]::GetDirectoryName($TargetDir)) $PackageFolderName
        if (Test-Path -LiteralPath $renamed) {
            Write-UpdateLog ('folder rename skipped, target exists: ' + $renamed)
        } else {
            try {
                Write-UpdateLog ('renaming app folder to ' + $PackageFolderName)
                Rename-Item -LiteralPath $TargetDir -NewName $PackageFolderName
                $TargetDir = $renamed
            } catch {
                Write-UpdateLog ('folder rename skipped: ' + $_.Exception.Message)
            }
        }
    }

    $newExe = Join-Path $TargetDir $PackageExe
    if (-not (Test-Path -LiteralPath $newExe -PathType Leaf)) { throw '重命名后未找到新版主程序' }
    Write-UpdateLog 'starting new process'
    $process = Start-Literal $newExe $TargetDir
    Write-UpdateLog ('started new process pid=' + $process.Id)

    foreach ($name in @('download', 'extract')) {
        try { Remove-Item -LiteralPath (Join-Path $ScriptDir $name) -Recurse -Force -ErrorAction Stop } catch { }
    }
} catch {
    $message = $_.Exception.Message
    Write-UpdateLog ('failed: ' + $message)
    try {
        Add-Type -AssemblyName System.Windows.Forms
        [System.Windows.Forms.MessageBox]::Show(('更新失败：' + $message), $Caption) | Out-Null
    } catch { }
    exit 1
}
)ps1";

// Follows the same steps as the PowerShell body, but calls remove_replaced, copy_installed and
// write_install_record, which have to be defined above it. The shell does not stop on errors here,
// so each step that matters ends in its own call to fail. retry runs the named function up to five
// times, which is why those functions have to return nonzero on failure. TARGET_DIR is updated
// after a successful folder rename because the start below uses it. nohup and the background start
// let the program outlive the script, and the download and extract folders go last.
const char POSIX_APPLY_BODY[] = R"sh(
log() {
    line="$(date '+%Y-%m-%d %H:%M:%S') $1"
    printf '%s\n' "$line" >> "$SCRIPT_DIR/apply_update.log" 2>/dev/null
    mkdir -p "$TARGET_DIR/workspace_cache" 2>/dev/null &&
        printf '%s\n' "$line" >> "$TARGET_DIR/workspace_cache/update_apply.log" 2>/dev/null
    return 0
}

fail() {
    log "failed: $1"
    exit 1
}

retry() {
    attempt=1
    until "$@"; do
        [ "$attempt" -ge 5 ] && return 1
        attempt=$((attempt + 1))
        sleep 1
    done
}

log 'waiting old process'
# A process id of 0 or 1 would make kill address a whole group or init.
[ "$OLD_PID" -gt 1 ] || fail 'invalid process id'
i=0
while [ "$i" -lt 40 ] && kill -0 "$OLD_PID" 2>/dev/null; do
    sleep 0.5
    i=$((i + 1))
done
if kill -0 "$OLD_PID" 2>/dev/null; then
    log 'forcing old process exit'
    kill -9 "$OLD_PID" 2>/dev/null
fi
sleep 0.8

[ -d "$SOURCE_DIR" ] || fail '更新暂存目录不存在'
[ -d "$TARGET_DIR" ] || fail '原程序目录不存在'

# Only what the package replaces and what earlier updates installed; everything else in the
# program folder belongs to the operator.
log 'removing old program files'
retry remove_replaced || fail 'removing old program files failed'
log 'copying new program files'
retry copy_installed || fail 'copying new program files failed'

[ -f "$TARGET_DIR/$PACKAGE_EXE" ] || fail '新版主程序不存在'
write_install_record || fail 'writing the install record failed'

if [ -n "$PACKAGE_FOLDER_NAME" ] && [ "$(basename "$TARGET_DIR")" != "$PACKAGE_FOLDER_NAME" ]; then
    renamed="$(dirname "$TARGET_DIR")/$PACKAGE_FOLDER_NAME"
    if [ -e "$renamed" ]; then
        log "folder rename skipped, target exists: $renamed"
    else
        log "renaming app folder to $PACKAGE_FOLDER_NAME"
        if mv -- "$TARGET_DIR" "$renamed" 2>/dev/null; then
            TARGET_DIR="$renamed"
        else
            log 'folder rename skipped: mv failed'
        fi
    fi
fi

[ -f "$TARGET_DIR/$PACKAGE_EXE" ] || fail '重命名后未找到新版主程序'
log 'starting new process'
cd "$TARGET_DIR" || fail '原程序目录不存在'
chmod +x "./$PACKAGE_EXE" 2>/dev/null
nohup "./$PACKAGE_EXE" >/dev/null 2>&1 &
log "started new process pid=$!"

rm -rf -- "$SCRIPT_DIR/download" "$SCRIPT_DIR/extract" 2>/dev/null
exit 0
)sh";

const char POWERSHELL_SYNC_BODY[] = R"ps1(
# Start-Process reads its file and working folder as wildcard patterns; see the apply script.
function Start-Literal([string]$File, [string]$Folder) {
    $start = New-Object System.Diagnostics.ProcessStartInfo
    $start.FileName = $File
    $start.WorkingDirectory = $Folder
    $start.UseShellExecute = $true
    return [System.Diagnostics.Process]::Start($start)
}

try {
    for ($i = 0; $i -lt 180; $i++) {
        if (-not (Get-Process -Id $OldPid -ErrorAction SilentlyContinue)) { break }
        Start-Sleep -Milliseconds 500
    }
    Start-Sleep -Milliseconds 600
    $expectedFolder = Join-Path $ParentDir $ExpectedFolderName
    if ($RenameFolder -and -not (Test-Path -LiteralPath $expectedFolder)) {
        Rename-Item -LiteralPath $TargetDir -NewName $ExpectedFolderName
        $TargetDir = $expectedFolder
    }
    $currentPath = Join-Path $TargetDir $CurrentExe
    $expectedPath = Join-Path $TargetDir $ExpectedExe
    if ($CurrentExe -ne $ExpectedExe -and (Test-Path -LiteralPath $currentPath -PathType Leaf)) {
        if (Test-Path -LiteralPath $expectedPath -PathType Leaf) {
            try { Remove-Item -LiteralPath $currentPath -Force -ErrorAction Stop } catch { }
        } else {
            Rename-Item -LiteralPath $currentPath -NewName $ExpectedExe
        }
    }
    $startPath = $expectedPath
    if (-not (Test-Path -LiteralPath $startPath -PathType Leaf)) { $startPath = $currentPath }
    Start-Literal $startPath $TargetDir | Out-Null
} catch {
    $message = $_.Exception.Message
    try {
        Add-Type -AssemblyName System.Windows.Forms
        [System.Windows.Forms.MessageBox]::Show(('文件名同步失败：' + $message), $Caption) | Out-Null
    } catch { }
    $fallback = Join-Path $TargetDir $CurrentExe
    if (Test-Path -LiteralPath $fallback -PathType Leaf) { Start-Literal $fallback $TargetDir | Out-Null }
    exit 1
}
)ps1";

// Emits one shell line per name. A single arg call fills every %1 in the format, so a line can use
// the name several times, and a %1 inside a name is not expanded again. No names give no lines.
QString posix_lines(const QString &format, const QStringList &names) {
    QString out;
    for (const QString &name : names)
        out += format.arg(posix_quote(name));
    return out;
}

}  // namespace

// Within single quotes PowerShell expands neither $ nor backticks, so doubling the quotes is the
// only escape needed: it's becomes 'it''s'.
QString powershell_quote(const QString &value) {
    QString out;
    out.reserve(value.size() + 2);
    out += QLatin1Char('\'');
    for (const QChar ch : value) {
        if (is_powershell_single_quote(ch))
            out += ch;
        out += ch;
    }
    out += QLatin1Char('\'');
    return out;
}

// A POSIX single-quoted string cannot hold a single quote, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'. An empty value gives '', which still
// counts as a word.
QString posix_quote(const QString &value) {
    QString escaped = value;
    escaped.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

QString apply_script_file_name(UpdateScriptKind kind) {
    return kind == UpdateScriptKind::PowerShell ? QStringLiteral("apply_update.ps1")
                                                : QStringLiteral("apply_update.sh");
}

QString build_apply_script(const ApplyScriptValues &values, UpdateScriptKind kind) {
    QStringList replaced = values.replaced_names;
    replaced.sort();
    QStringList installed = values.installed_names;
    installed.sort();
    QStringList preserved = values.preserved_names;
    preserved.sort();
    // One JSON text: a name cannot be split or trimmed on its way back in.
    const QString record =
        QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(installed)).toJson(QJsonDocument::Compact));
    if (kind == UpdateScriptKind::PowerShell) {
        QString script;
        script += QStringLiteral("$ErrorActionPreference = 'Stop'\n");
        script += QStringLiteral("$OldPid = %1\n").arg(values.process_id);
        script += QStringLiteral("$ScriptDir = %1\n").arg(powershell_quote(QDir::toNativeSeparators(values.script_dir)));
        script += QStringLiteral("$SourceDir = %1\n").arg(powershell_quote(QDir::toNativeSeparators(values.source_dir)));
        script += QStringLiteral("$TargetDir = %1\n").arg(powershell_quote(QDir::toNativeSeparators(values.target_dir)));
        script += QStringLiteral("$RunningExe = %1\n").arg(powershell_quote(values.running_executable));
        script += QStringLiteral("$PackageExe = %1\n").arg(powershell_quote(values.package_executable));
        script += QStringLiteral("$PackageFolderName = %1\n").arg(powershell_quote(values.package_folder_name));
        script += QStringLiteral("$PreservedNames = %1\n").arg(sorted_list(preserved));
        script += QStringLiteral("$ReplacedNames = %1\n").arg(sorted_list(replaced));
        script += QStringLiteral("$InstallRecordName = %1\n").arg(powershell_quote(INSTALL_RECORD_NAME));
        script += QStringLiteral("$InstallRecord = %1\n").arg(powershell_quote(record));
        script += QStringLiteral("$Caption = %1\n").arg(powershell_quote(PRODUCT_NAME + QStringLiteral(" 更新")));
        script += QString::fromUtf8(POWERSHELL_APPLY_BODY);
        return script;
    }
    QString script = QStringLiteral("#!/bin/sh\n");
    script += QStringLiteral("OLD_PID=%1\n").arg(values.process_id);
    script += QStringLiteral("SCRIPT_DIR=%1\n").arg(posix_quote(values.script_dir));
    script += QStringLiteral("SOURCE_DIR=%1\n").arg(posix_quote(values.source_dir));
    script += QStringLiteral("TARGET_DIR=%1\n").arg(posix_quote(values.target_dir));
    script += QStringLiteral("RUNNING_EXE=%1\n").arg(posix_quote(values.running_executable));
    script += QStringLiteral("PACKAGE_EXE=%1\n").arg(posix_quote(values.package_executable));
    script += QStringLiteral("PACKAGE_FOLDER_NAME=%1\n").arg(posix_quote(values.package_folder_name));
    script += QStringLiteral("\nremove_replaced() {\n");
    script += posix_lines(QStringLiteral("    rm -rf -- \"$TARGET_DIR\"/%1 || return 1\n"), replaced);
    script += QStringLiteral("    return 0\n}\n\ncopy_installed() {\n");
    script += posix_lines(QStringLiteral("    rm -rf -- \"$TARGET_DIR\"/%1 && cp -R -- \"$SOURCE_DIR\"/%1 \"$TARGET_DIR\"/ || return 1\n"),
                          installed);
    script += posix_lines(QStringLiteral("    [ -e \"$TARGET_DIR\"/%1 ] || mkdir -p -- \"$TARGET_DIR\"/%1 || return 1\n"),
                          values.preserved_folders);
    script += QStringLiteral("    return 0\n}\n\nwrite_install_record() {\n");
    script += QStringLiteral("    printf '%s' %1 > \"$TARGET_DIR\"/%2\n}\n").arg(posix_quote(record), posix_quote(INSTALL_RECORD_NAME));
    script += QString::fromUtf8(POSIX_APPLY_BODY);
    return script;
}

ClientNameSyncPlan plan_client_name_sync(const QString &executable_path, const QString &target_dir,
                                         const QString &expected_name, UpdateScriptKind kind) {
    ClientNameSyncPlan plan;
    const QString executable_name = QFileInfo(executable_path).fileName();
    const QString expected_executable = client_executable_name(expected_name, kind);
    // A differing name alone is not enough: a name that is_managed_client_name rejects is left as
    // it is.
    plan.rename_executable = executable_name != expected_executable && is_managed_client_name(executable_name);
    const QFileInfo folder(target_dir);
    // fileName is empty for a path that ends in a slash, so target_dir has to come without one.
    const QString folder_name = folder.fileName();
    // absolutePath of the folder's own entry is its parent, so this is the sibling path the folder
    // would move to.
    const QString expected_folder = QDir(folder.absolutePath()).filePath(expected_name);
    // Anything already at that path rules out the folder rename. The script tests the path again
    // after its wait, since it may have been taken meanwhile.
    plan.rename_folder =
        folder_name != expected_name && is_managed_client_name(folder_name) && !QFileInfo::exists(expected_folder);
    return plan;
}

// The text comes back without a byte order mark; the code that writes the file puts one in front.
QString build_client_name_sync_script(const ClientNameSyncValues &values) {
    QString script;
    script += QStringLiteral("$ErrorActionPreference = 'Stop'\n");
    script += QStringLiteral("$OldPid = %1\n").arg(values.process_id);
    script += QStringLiteral("$TargetDir = %1\n").arg(powershell_quote(QDir::toNativeSeparators(values.target_dir)));
    script += QStringLiteral("$ParentDir = %1\n").arg(powershell_quote(QDir::toNativeSeparators(values.parent_dir)));
    script += QStringLiteral("$ExpectedFolderName = %1\n").arg(powershell_quote(values.expected_folder_name));
    script += QStringLiteral("$CurrentExe = %1\n").arg(powershell_quote(values.current_executable));
    script += QStringLiteral("$ExpectedExe = %1\n").arg(powershell_quote(values.expected_executable));
    // These are PowerShell's own booleans and must stay unquoted: a quoted 'false' is a non-empty
    // string and would count as true.
    script += QStringLiteral("$RenameFolder = %1\n").arg(values.rename_folder ? QStringLiteral("$true") : QStringLiteral("$false"));
    script += QStringLiteral("$Caption = %1\n").arg(powershell_quote(PRODUCT_NAME));
    script += QString::fromUtf8(POWERSHELL_SYNC_BODY);
    return script;
}
