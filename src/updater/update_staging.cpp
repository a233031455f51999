#include "updater/update_staging.h"

#include "core/app_error.h"
#include "updater/http_fetch.h"
#include "updater/private_staging_dir.h"
#include "updater/update_scripts.h"
#include "updater/zip_member_names.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <algorithm>
#include <deque>

namespace {

constexpr qint64 DOWNLOAD_CHUNK_BYTES = 524288;
constexpr qint64 HASH_CHUNK_BYTES = 1048576;

// An empty callback is allowed. The clamp keeps the figure within 0 to 100 even when more bytes
// arrive than were announced.
void report(const UpdateProgress &progress, int percent, const QString &text) {
    if (progress)
        progress(std::clamp(percent, 0, 100), text);
}

// Leftovers must not survive, since a file from an earlier attempt would later be taken for part
// of the package; a folder that cannot be cleared therefore stops the update.
void recreate_dir(const QString &path) {
    QDir dir(path);
    if (dir.exists() && !dir.removeRecursively())
        throw AppError(QStringLiteral("无法清理更新暂存目录：%1").arg(QDir::toNativeSeparators(path)));
    if (!QDir().mkpath(path))
        throw AppError(QStringLiteral("无法创建更新暂存目录：%1").arg(QDir::toNativeSeparators(path)));
}

// On Windows any .exe counts, helpers included, and _find_package_executable narrows the choice
// later. Elsewhere the file needs both the execute permission, which _safe_extract restores from
// the archive, and a managed name.
bool is_program_file(const QFileInfo &file, UpdateScriptKind kind) {
    if (!file.isFile())
        return false;
    if (kind == UpdateScriptKind::PowerShell)
        return file.fileName().endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive);
    return file.isExecutable() && is_managed_client_name(file.fileName());
}

bool is_update_source(const QDir &dir, UpdateScriptKind kind) {
    if (!QFileInfo(dir.filePath(QStringLiteral("_internal"))).isDir())
        return false;
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    return std::any_of(files.begin(), files.end(), [kind](const QFileInfo &file) { return is_program_file(file, kind); });
}

// The names the last update installed. A record that is not a list of plain names is not ours to
// follow: a name in it that is not plain is skipped, never cut into other names.
QStringList read_install_record(const QString &target_dir) {
    QFile file(QDir(target_dir).filePath(INSTALL_RECORD_NAME));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.read(MAX_MANIFEST_BYTES));
    QStringList names;
    for (const QJsonValue &value : document.array()) {
        if (value.isString() && is_plain_member_name(value.toString()))
            names << value.toString();
    }
    return names;
}

}  // namespace

QString file_sha256(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(UPDATE_SHA_MISMATCH_TEXT);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(HASH_CHUNK_BYTES);
        // A failed read ends the loop, which would otherwise spin without reaching the end of the
        // file.
        if (chunk.isEmpty())
            break;
        hash.addData(chunk);
    }
    return QString::fromLatin1(hash.result().toHex());
}

void _safe_extract(const QString &zip_path, const QString &extract_dir) {
    QuaZip zip(zip_path);
    if (!zip.open(QuaZip::mdUnzip))
        throw AppError(QStringLiteral("更新包无法打开（%1）。").arg(zip.getZipError()));
    const QString root = QDir(extract_dir).absolutePath();
    // Every member is placed before anything is written.
    QList<QPair<QString, QString>> members;  // (name in the archive, target path)
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        const QString target = zip_member_target(root, name);
        if (target.isEmpty())
            throw AppError(UPDATE_ZIP_SLIP_TEXT);
        members.append({name, target});
    }
    if (zip.getZipError() != UNZ_OK)
        throw AppError(QStringLiteral("更新包无法读取（%1）。").arg(zip.getZipError()));
    for (const auto &member : std::as_const(members)) {
        if (member.first.endsWith(QLatin1Char('/')) || member.first.endsWith(QLatin1Char('\\'))) {
            QDir().mkpath(member.second);
            continue;
        }
        QDir().mkpath(QFileInfo(member.second).absolutePath());
        if (!zip.setCurrentFile(member.first))
            throw AppError(QStringLiteral("更新包无法读取：%1").arg(member.first));
        QuaZipFile in(&zip);
        if (!in.open(QIODevice::ReadOnly))
            throw AppError(QStringLiteral("更新包无法读取：%1").arg(member.first));
        // Links and devices are written as plain files: nothing extracted points outside the folder.
        QFile out(member.second);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw AppError(QStringLiteral("无法写入更新文件：%1").arg(out.errorString()));
        while (!in.atEnd()) {
            const QByteArray chunk = in.read(HASH_CHUNK_BYTES);
            if (chunk.isEmpty() && in.getZipError() != UNZ_OK)
                throw AppError(QStringLiteral("更新包无法读取：%1").arg(member.first));
            if (chunk.isEmpty())
                break;
            if (out.write(chunk) != chunk.size())
                throw AppError(QStringLiteral("无法写入更新文件：%1").arg(out.errorString()));
        }
        in.close();
        if (in.getZipError() != UNZ_OK)
            throw AppError(QStringLiteral("更新包校验失败：%1").arg(member.first));
        // Unix permissions travel in the high half of the external attributes.
        QuaZipFileInfo64 info;
        if (zip.getCurrentFileInfo(&info) && ((info.externalAttr >> 16) & 0100) != 0)
            out.setPermissions(out.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    }
}

// The queue gives the breadth-first order: with "a/app" and "b" both qualifying, "b" is returned
// because it lies one level higher. Symbolic links are not followed, so the walk cannot loop or
// leave the extracted tree.
QString _find_update_source_dir(const QString &extract_dir, UpdateScriptKind kind) {
    std::deque<QString> queue = {extract_dir};
    while (!queue.empty()) {
        const QDir dir(queue.front());
        queue.pop_front();
        if (is_update_source(dir, kind))
            return dir.absolutePath();
        const QStringList children = dir.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
        for (const QString &child : children)
            queue.push_back(dir.filePath(child));
    }
    return {};
}

QString _find_package_executable(const QString &source_dir, const QString &version, UpdateScriptKind kind) {
    const QDir dir(source_dir);
    const QString expected = client_executable_name(client_name_for_version(version), kind);
    QStringList managed;
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &file : files) {
        if (!is_program_file(file, kind))
            continue;
        // An exact match wins at once, however many other managed names are present. Case is
        // ignored for the PowerShell form, as Windows file names do.
        if (file.fileName().compare(expected, kind == UpdateScriptKind::PowerShell ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0)
            return file.fileName();
        if (is_managed_client_name(file.fileName()))
            managed << file.fileName();
    }
    // Two managed names, neither of them the expected one, give an empty result, which the caller
    // reports as a missing program instead of guessing.
    return managed.size() == 1 ? managed.first() : QString();
}

// The record matters for entries an older version installed and the new package no longer has.
// With "a.dll" and "old.dll" recorded, "a.dll" and "new.exe" in the package and "old.exe" running,
// the result is "a.dll", "new.exe", "old.dll", "old.exe".
QStringList replaced_program_names(const QString &target_dir, const QStringList &installed_names,
                                   const QString &running_executable) {
    QStringList names = read_install_record(target_dir) + installed_names;
    if (!running_executable.isEmpty())
        names << running_executable;
    QStringList result;
    for (const QString &name : std::as_const(names)) {
        // Preserved names are compared without case, so a recorded "Data" still protects the
        // operator's "data" folder from removal.
        if (name.isEmpty() || PRESERVED_UPDATE_NAMES.contains(name, Qt::CaseInsensitive) ||
            name.compare(INSTALL_RECORD_NAME, Qt::CaseInsensitive) == 0 || result.contains(name))
            continue;
        result << name;
    }
    result.sort();
    return result;
}

namespace {

QString stage_into(const QString &root, const UpdateSettings &settings, const UpdateInfo &info,
                   const UpdateProgress &progress, const UpdateCancelled &cancelled) {
    const QString download_dir = QDir(root).filePath(QStringLiteral("download"));
    const QString extract_dir = QDir(root).filePath(QStringLiteral("extract"));
    recreate_dir(download_dir);
    recreate_dir(extract_dir);

    report(progress, 5, QStringLiteral("正在连接更新服务器..."));
    const QString partial = QDir(download_dir).filePath(QStringLiteral("client_update.zip.tmp"));
    const QString package = QDir(download_dir).filePath(QStringLiteral("client_update.zip"));
    HttpDownloadHooks hooks;
    hooks.chunk_bytes = DOWNLOAD_CHUNK_BYTES;
    hooks.cancelled = [cancelled] { return cancelled && cancelled(); };
    // More bytes than the signed size can only be a different file, and never fill the disk.
    hooks.cap = info.size;
    hooks.too_large_text = UPDATE_SHA_MISMATCH_TEXT;
    hooks.received = [&progress, &info](qint64 received, qint64 content_length) {
        const qint64 total = content_length > 0 ? content_length : info.size;
        if (total > 0)
            report(progress, 5 + int(received * 60 / total), QStringLiteral("正在下载更新包..."));
    };
    try {
        http_download(QUrl(info.download_url), {{"User-Agent", UPDATE_USER_AGENT.toUtf8()}}, std::chrono::seconds(20),
                      partial, hooks);
    } catch (const CancelledError &) {
        throw AppError(UPDATE_CANCELLED_TEXT);
    }
    QFile::remove(package);
    if (!QFile::rename(partial, package))
        throw AppError(QStringLiteral("无法保存更新包：%1").arg(QDir::toNativeSeparators(package)));

    report(progress, 70, QStringLiteral("正在校验更新包..."));
    if (file_sha256(package) != info.sha256.toLower())
        throw AppError(UPDATE_SHA_MISMATCH_TEXT);

    report(progress, 82, QStringLiteral("正在解压更新包..."));
    _safe_extract(package, extract_dir);
    const QString source_dir = _find_update_source_dir(extract_dir, settings.script_kind);
    if (source_dir.isEmpty())
        throw AppError(UPDATE_NO_SOURCE_TEXT);

    report(progress, 92, QStringLiteral("正在准备自动重启..."));
    const QString package_executable = _find_package_executable(source_dir, info.version, settings.script_kind);
    if (package_executable.isEmpty())
        throw AppError(UPDATE_NO_PROGRAM_TEXT);

    ApplyScriptValues values;
    values.process_id = settings.process_id;
    values.script_dir = root;
    values.source_dir = source_dir;
    values.target_dir = settings.program_dir;
    values.running_executable = QFileInfo(settings.executable_path).fileName();
    values.package_executable = package_executable;
    // A package without its own top folder names no new folder name ("extract" is ours, not its).
    if (QDir::cleanPath(source_dir) != QDir::cleanPath(QDir(extract_dir).absolutePath()))
        values.package_folder_name = QFileInfo(source_dir).fileName();
    values.preserved_names = PRESERVED_UPDATE_NAMES;
    const QStringList entries =
        QDir(source_dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &entry : entries) {
        if (PRESERVED_UPDATE_NAMES.contains(entry, Qt::CaseInsensitive)) {
            if (QFileInfo(QDir(source_dir).filePath(entry)).isDir())
                values.preserved_folders << entry;
        } else if (entry.compare(INSTALL_RECORD_NAME, Qt::CaseInsensitive) != 0) {
            values.installed_names << entry;
        }
    }
    values.replaced_names =
        replaced_program_names(settings.program_dir, values.installed_names, values.running_executable);

    const QString script_path = QDir(root).filePath(apply_script_file_name(settings.script_kind));
    QSaveFile script(script_path);
    QByteArray text = build_apply_script(values, settings.script_kind).toUtf8();
    if (settings.script_kind == UpdateScriptKind::PowerShell)
        text.prepend("\xEF\xBB\xBF");
    if (!script.open(QIODevice::WriteOnly) || script.write(text) != text.size() || !script.commit())
        throw AppError(QStringLiteral("无法写入更新脚本：%1").arg(script.errorString()));
    report(progress, 100, QStringLiteral("更新已准备完成。"));
    return script_path;
}

}  // namespace

QString download_and_stage_update(const UpdateInfo &info, UpdateProgress progress, UpdateCancelled cancelled) {
    const UpdateSettings settings = update_settings();
    if (!settings.packaged)
        throw AppError(UPDATE_SOURCE_RUN_TEXT);
    // The download is bounded by the signed size; without one it would have no end.
    if (info.size <= 0 || info.size > MAX_UPDATE_PACKAGE_BYTES)
        throw AppError(MANIFEST_BAD_SIZE_TEXT);
    const QString root = create_private_staging_dir(settings.temp_dir, settings.process_id);
    try {
        return stage_into(root, settings, info, progress, cancelled);
    } catch (...) {
        // Nothing staged is of use after a failure, and each run makes a folder of its own.
        QDir(root).removeRecursively();
        throw;
    }
}
