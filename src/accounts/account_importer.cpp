#include "accounts/account_importer.h"

#include "accounts/session_manager.h"
#include "telegram/session/foreign_session_file.h"
#include "telegram/session/session_store.h"
#include "telegram/session/session_string.h"
#include "telegram/session/tdata_reader.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>

#include <mutex>

namespace {

const QString SESSION_SUFFIX = QStringLiteral(".session");
const QString TDATA = QStringLiteral("tdata");
// String sessions are one short line; a bigger ".txt" is someone's notes.
constexpr qint64 MAX_STRING_FILE = 4096;

enum class Kind { OtherClientFile, StringFile, Tdata, OwnFile };

QString stamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
}

QString shown(const QString &path) {
    return QDir::toNativeSeparators(path);
}

// Moves a file or a whole folder; across drives a folder is copied, then removed.
bool copy_tree(const QString &from, const QString &to) {
    const QFileInfo info(from);
    if (info.isFile())
        return QFile::copy(from, to);
    if (!QDir().mkpath(to))
        return false;
    const QDir source(from);
    for (const QFileInfo &entry :
         source.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (!copy_tree(entry.filePath(), QDir(to).filePath(entry.fileName())))
            return false;
    }
    return true;
}

bool move_tree(const QString &from, const QString &to) {
    if (QFileInfo(from).isDir() ? QDir().rename(from, to) : QFile::rename(from, to))
        return true;
    if (!copy_tree(from, to)) {
        QFileInfo(to).isDir() ? void(QDir(to).removeRecursively()) : void(QFile::remove(to));
        return false;
    }
    return QFileInfo(from).isDir() ? QDir(from).removeRecursively() : QFile::remove(from);
}

// Session files already found to be in this program's layout, with the size and time they had: a
// reconciliation every 15 seconds over hundreds of accounts reads only files that changed.
class KnownOwnFiles {
public:
    bool contains(const QFileInfo &info) {
        std::lock_guard lock(_mutex);
        const auto it = _files.constFind(info.filePath());
        return it != _files.constEnd() && *it == stamp_of(info);
    }
    void insert(const QFileInfo &info) {
        std::lock_guard lock(_mutex);
        if (_files.size() > 20000)
            _files.clear();
        _files.insert(info.filePath(), stamp_of(info));
    }

private:
    static std::pair<qint64, qint64> stamp_of(const QFileInfo &info) {
        return {info.size(), info.lastModified().toMSecsSinceEpoch()};
    }
    std::mutex _mutex;
    QHash<QString, std::pair<qint64, qint64>> _files;
};

KnownOwnFiles &known_own_files() {
    static KnownOwnFiles files;
    return files;
}

bool is_other_client_file(const QFileInfo &info) {
    if (known_own_files().contains(info))
        return false;
    if (tg::ForeignSessionFile::is_other_client_file(info.filePath()))
        return true;
    known_own_files().insert(info);
    return false;
}

std::optional<QString> read_small_text(const QString &path) {
    QFile file(path);
    if (file.size() > MAX_STRING_FILE || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

}  // namespace

struct AccountImporter::Candidate {
    Kind kind;
    QString source;  // file, or the tdata folder
    QString base;    // session name of the (first) account, relative to the session folder
    QString shown;   // how errors name the source
};

AccountImporter::AccountImporter(QString session_dir, QString archive_dir)
    : _session_dir(std::move(session_dir)), _archive_dir(std::move(archive_dir)) {}

QList<AccountImporter::Candidate> AccountImporter::_scan() const {
    QList<Candidate> found;
    const QDir root(_session_dir);
    if (!root.exists())
        return found;
    QDirIterator it(_session_dir, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList tdata_folders;
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        bool inside_tdata = false;
        for (const QString &folder : tdata_folders)
            inside_tdata = inside_tdata || path.startsWith(folder + QLatin1Char('/'));
        if (inside_tdata)
            continue;
        const QString relative = QDir::fromNativeSeparators(root.relativeFilePath(path));
        if (info.isDir()) {
            if (info.fileName() != TDATA)
                continue;
            tdata_folders.append(path);
            QString base = relative.chopped(TDATA.size());
            if (base.endsWith(QLatin1Char('/')))
                base.chop(1);
            found.append({Kind::Tdata, path, base.isEmpty() ? TDATA : base, relative});
        } else if (path.endsWith(QLatin1String(".txt"))) {
            found.append({Kind::StringFile, path, relative.chopped(4), relative});
        } else if (path.endsWith(SESSION_SUFFIX) && is_other_client_file(info)) {
            found.append({Kind::OtherClientFile, path, relative.chopped(SESSION_SUFFIX.size()), relative});
        }
    }
    return found;
}

ImportOutcome AccountImporter::convert_folder() const {
    ImportOutcome outcome;
    for (const Candidate &candidate : _scan())
        _convert(candidate, false, {}, outcome);
    return outcome;
}

ImportOutcome AccountImporter::import_path(const QString &source, const QString &passcode) const {
    ImportOutcome outcome;
    const QFileInfo info(source);
    auto fail = [&](const QString &why) {
        outcome.failed.append({source, QStringLiteral("账号文件无法导入：%1：%2").arg(shown(source), why)});
        return outcome;
    };
    if (!info.exists())
        return fail(QStringLiteral("文件不存在"));
    Candidate candidate;
    candidate.shown = shown(source);
    if (info.isDir()) {
        const QString inner = QDir(source).filePath(TDATA);
        candidate.kind = Kind::Tdata;
        if (info.fileName() == TDATA) {
            candidate.source = info.absoluteFilePath();
            candidate.base = info.absoluteDir().dirName();
        } else if (QFileInfo(inner).isDir()) {
            candidate.source = inner;
            candidate.base = info.fileName();
        } else {
            return fail(QStringLiteral("文件夹中没有 tdata"));
        }
        if (candidate.base.isEmpty())
            candidate.base = TDATA;
    } else {
        candidate.source = info.absoluteFilePath();
        candidate.base = info.completeBaseName();
        if (info.fileName().endsWith(SESSION_SUFFIX))
            candidate.kind =
                tg::ForeignSessionFile::is_other_client_file(source) ? Kind::OtherClientFile : Kind::OwnFile;
        else
            candidate.kind = Kind::StringFile;
    }
    _convert(candidate, true, passcode, outcome);
    if (!outcome.imported.isEmpty() && info.isFile()) {
        // The seller's companion travels with the account.
        const QString json = info.absoluteDir().filePath(info.completeBaseName() + QStringLiteral(".json"));
        const QString target =
            QDir(_session_dir).filePath(outcome.imported.first() + QStringLiteral(".json"));
        if (QFileInfo(json).isFile() && !QFileInfo::exists(target))
            QFile::copy(json, target);
    }
    return outcome;
}

void AccountImporter::_convert(const Candidate &candidate, bool keep_original, const QString &passcode,
                               ImportOutcome &outcome) const {
    auto fail = [&](const QString &why, bool wrong_passcode = false) {
        outcome.failed.append({candidate.source,
                               QStringLiteral("账号文件无法导入：%1：%2").arg(candidate.shown, why),
                               wrong_passcode});
    };
    QList<tg::ImportedSession> sessions;
    try {
        switch (candidate.kind) {
            case Kind::OtherClientFile:
                sessions.append(tg::ForeignSessionFile::read(candidate.source));
                break;
            case Kind::StringFile: {
                const auto text = read_small_text(candidate.source);
                if (!text)
                    throw AppError(QStringLiteral("不是字符串会话"));
                sessions.append(tg::SessionString::decode(*text));
                break;
            }
            case Kind::Tdata:
                sessions = tg::TdataReader::read(candidate.source, passcode);
                break;
            case Kind::OwnFile:
                break;
        }
    } catch (const tg::TdataError &e) {
        fail(e.text(), e.wrong_passcode());
        return;
    } catch (const AppError &e) {
        fail(e.text());
        return;
    }

    QStringList names;
    if (candidate.kind == Kind::Tdata && sessions.size() > 1) {
        for (int i = 0; i < sessions.size(); ++i)
            names.append(candidate.base + QStringLiteral("_%1").arg(i + 1));
    } else {
        names.append(candidate.base);
    }
    const bool in_place = !keep_original && candidate.kind == Kind::OtherClientFile;
    for (const QString &name : names) {
        if (!SessionManager::is_valid_session_name(name))
            return fail(QStringLiteral("账号名称无效：%1").arg(name));
        const QString target = QDir(_session_dir).filePath(name + SESSION_SUFFIX);
        if (QFileInfo::exists(target) && !in_place)
            return fail(QStringLiteral("账号 %1 已存在").arg(name));
    }

    // The new files are made beside the archive, so a failure leaves no half-written account.
    const QString taken = stamp();
    const QString work =
        QDir(_archive_dir)
            .filePath(QStringLiteral(".importing_%1_%2")
                          .arg(taken)
                          .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
    if (!QDir().mkpath(work))
        return fail(QStringLiteral("无法创建文件夹：%1").arg(shown(_archive_dir)));
    QStringList written;
    try {
        for (int i = 0; i < names.size(); ++i) {
            const QString made = QDir(work).filePath(QString::number(i) + SESSION_SUFFIX);
            if (candidate.kind == Kind::OwnFile) {
                if (!QFile::copy(candidate.source, made))
                    throw AppError(QStringLiteral("无法复制文件"));
            } else {
                tg::SessionStore store(made);
                tg::SessionDc dc;
                dc.dc_id = sessions[i].dc_id;
                dc.server_address = sessions[i].server_address;
                dc.port = sessions[i].port;
                dc.auth_key = sessions[i].auth_key;
                store.set_dc(dc);
                if (sessions[i].user_id)
                    store.set_self_user_id(*sessions[i].user_id);
                store.close();
            }
            written.append(made);
        }
    } catch (const std::exception &e) {
        QDir(work).removeRecursively();
        return fail(QString::fromUtf8(e.what()));
    }

    if (!keep_original) {
        const QFileInfo info(candidate.source);
        const QString suffix =
            candidate.kind == Kind::Tdata ? QStringLiteral("_tdata") : QLatin1Char('.') + info.suffix();
        const QString archived = QDir(_archive_dir)
                                     .filePath(SessionManager::safe_session_name(candidate.base) +
                                               QLatin1Char('_') + taken + suffix);
        if (!move_tree(candidate.source, archived)) {
            QDir(work).removeRecursively();
            return fail(QStringLiteral("无法移动文件到 %1").arg(shown(_archive_dir)));
        }
        // The other client's journal files belong to its database, never to the file written in
        // its place: SQLite would replay them into it.
        if (candidate.kind == Kind::OtherClientFile) {
            for (const char *sibling : {"-journal", "-wal", "-shm"}) {
                const QString from = candidate.source + QLatin1String(sibling);
                if (QFileInfo::exists(from))
                    move_tree(from, archived + QLatin1String(sibling));
            }
        }
    }
    for (int i = 0; i < names.size(); ++i) {
        const QString target = QDir(_session_dir).filePath(names[i] + SESSION_SUFFIX);
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (!QFile::rename(written[i], target)) {
            fail(QStringLiteral("无法写入 %1").arg(shown(target)));
            continue;
        }
        outcome.imported.append(names[i]);
    }
    QDir(work).removeRecursively();
    if (!keep_original && candidate.kind == Kind::Tdata) {
        // The folder that held tdata goes too when nothing else is left in it.
        const QString holder = QFileInfo(candidate.source).absolutePath();
        if (QDir(holder) != QDir(_session_dir))
            QDir().rmdir(holder);
    }
}
