// Removing (archiving) and exporting accounts: their files are moved while nothing else holds them.
#include "accounts/session_manager.h"

#include "accounts/account_companion.h"
#include "core/config_store.h"
#include "telegram/session/session_store.h"
#include "telegram/session/session_string.h"

#include "core/async/run_blocking.h"
#include "core/async/timing.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/ui_text.h"
#include "storage/storage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

#include <chrono>

namespace {

// One pass over the files still in the session folder. Empty when every file moved; else the last
// failure's text. Runs on a worker thread.
struct MovePlan {
    QString source;
    QString target;
};

// Used again with the same plan, it picks up where the last pass stopped, because a source that is
// gone counts as done.
QString run_moves(const QList<MovePlan> &plans, const SessionManager::FileMover &mover) {
    QString last_error;
    // A failed move does not end the pass: the remaining files still get their turn, so a later
    // pass has just the stragglers left.
    for (const MovePlan &plan : plans) {
        // Moved by an earlier pass: never moved twice.
        if (!QFileInfo::exists(plan.source))
            continue;
        QString error;
        // The mover may fail without giving a text. The fallback keeps last_error non-empty, since
        // _move_account_files reads an empty string as success and would drop the failure.
        if (!mover(plan.source, plan.target, &error))
            last_error = error.isEmpty() ? QStringLiteral("无法移动文件：%1").arg(plan.source) : error;
    }
    return last_error;
}

// Handles a bare tilde and a tilde followed by a slash or backslash. With the home directory
// /home/u, " ~/exports " becomes "/home/u/exports", while "~bob/x" comes back trimmed but
// otherwise as typed.
QString expand_home(const QString &path) {
    const QString trimmed = path.trimmed();
    if (trimmed == QLatin1String("~"))
        return QDir::homePath();
    // Operators on Windows type "~\\exports" as often as "~/exports".
    if (trimmed.startsWith(QLatin1String("~/")) || trimmed.startsWith(QLatin1String("~\\")))
        return QDir::homePath() + QLatin1Char('/') + trimmed.mid(2);
    return trimmed;
}

// The file name without its last extension, and that extension: "a.session-journal" gives
// ("a", ".session-journal").
std::pair<QString, QString> split_last_extension(const QString &file_name) {
    const int dot = file_name.lastIndexOf(QLatin1Char('.'));
    // No dot gives -1 and a leading dot gives 0; in both cases the whole name is the stem and the
    // extension is empty. "a.b.session" splits at its last dot into "a.b" and ".session", and
    // ".session" stays whole.
    if (dot <= 0)
        return {file_name, QString()};
    return {file_name.left(dot), file_name.mid(dot)};
}

// Where each existing account file goes: its own name in the destination (stem "_" stamp extension
// when that is taken), or the safe name, stamp and extension in an archive.
QList<MovePlan> plan_moves(const QString &base, const QString &safe, const QString &destination_dir,
                           const QString &stamp, bool keep_names) {
    const QDir destination(destination_dir);
    QList<MovePlan> plans;
    for (const QString &extension : SessionManager::ACCOUNT_FILE_EXTENSIONS()) {
        const QString source = base + extension;
        // Extensions without a regular file are left out, so the plan can be empty. The caller
        // takes that as nothing to do.
        if (!QFileInfo(source).isFile())
            continue;
        QString target;
        if (keep_names) {
            const QString file_name = QFileInfo(source).fileName();
            target = destination.filePath(file_name);
            // The target is chosen once, while planning. With stamp S and "alice.session" already
            // in the destination, the file goes to "alice_S.session"; files whose names are free
            // keep them, so one account can end up with a mix of both forms.
            if (QFileInfo::exists(target)) {
                const auto split = split_last_extension(file_name);
                target = destination.filePath(split.first + QLatin1Char('_') + stamp + split.second);
            }
        } else {
            // The stamp is the same for the account's files, so the archived pieces can still be
            // matched up by their common stem.
            target = destination.filePath(safe + QLatin1Char('_') + stamp + extension);
        }
        plans.append({source, target});
    }
    return plans;
}

// The string session and the companion for another tool, written beside the moved files: the
// string as "{stem}.txt", the companion over the moved "{stem}.json" (its secrets in plain, as the
// other tool needs them) or as a new one. Names taken in the destination get the stamp, as the
// moved files do. Runs on a worker before the move (`prepare`) and after it (`write`).
struct PortableForms {
    QString string_session;
    QJsonObject companion;
    QString text_target;
    QString json_target;

    static PortableForms prepare(const QString &session_path, const QString &destination_dir, const QString &stamp) {
        PortableForms forms;
        {
            tg::SessionStore store(session_path);
            forms.string_session = tg::SessionString::encode(store.dc());
        }
        const QString json_path = session_path + QStringLiteral(".json");
        const AccountCompanion companion = AccountCompanion::read(json_path).value_or(AccountCompanion());
        const auto credentials = get_api_credentials();
        forms.companion = companion.portable(tg::DeviceProfile::defaults(), credentials.first, credentials.second);
        const QDir destination(destination_dir);
        const QString stem = QFileInfo(session_path).fileName();
        auto free_name = [&](const QString &extension) {
            const QString plain = destination.filePath(stem + extension);
            return QFileInfo::exists(plain) ? destination.filePath(stem + QLatin1Char('_') + stamp + extension) : plain;
        };
        forms.text_target = free_name(QStringLiteral(".txt"));
        forms.json_target = free_name(QStringLiteral(".json"));
        return forms;
    }

    QString write() const {
        QSaveFile text(text_target);
        if (!text.open(QIODevice::WriteOnly) || text.write(string_session.toLatin1() + '\n') < 0 || !text.commit())
            return QStringLiteral("无法写入文件：%1").arg(QDir::toNativeSeparators(text_target));
        QSaveFile json(json_target);
        if (!json.open(QIODevice::WriteOnly) || json.write(QJsonDocument(companion).toJson()) < 0 || !json.commit())
            return QStringLiteral("无法写入文件：%1").arg(QDir::toNativeSeparators(json_target));
        return {};
    }
};

}  // namespace

// QFile::rename refuses a target that already exists, so an existing file is reported as a failure
// and not overwritten. The error pointer may be null when the caller needs no text.
bool SessionManager::move_file(const QString &from, const QString &to, QString *error) {
    QFile file(from);
    // QFile::rename copies and removes when the target lies on another drive.
    if (file.rename(to))
        return true;
    if (error)
        *error = QStringLiteral("无法移动文件 %1：%2").arg(QFileInfo(from).fileName(), file.errorString());
    return false;
}

// Applies the same extensions and the same isFile test as plan_moves, so export_accounts can tell
// "no files" from "nothing left to move" before it starts the move.
QStringList SessionManager::_existing_account_files(const QString &session_name,
                                                    const QString &account_type) const {
    const QString base = session_path_for(session_name, account_type);
    QStringList files;
    for (const QString &extension : ACCOUNT_FILE_EXTENSIONS()) {
        if (QFileInfo(base + extension).isFile())
            files.append(base + extension);
    }
    return files;
}

// Both callers hold the session lock of the type they are about to move, and keep it through the
// move that follows. The pause comes after the close, since it gives the closed client time to let
// go.
QCoro::Task<void> SessionManager::_close_for_files(QString session_name, QString account_type,
                                                   OpContext ctx) {
    // The manager can be destroyed while this coroutine is suspended. The QPointer then turns
    // null, and the check after the waits stops the caller from going on with a dead object.
    QPointer<SessionManager> self(this);
    co_await _close_runtime(session_name);
    // Let the closed client's store let go of the file before it is moved.
    co_await sleep_for(std::chrono::milliseconds(DETACH_SETTLE_MS), ctx);
    if (!self)
        throw CancelledError();
}

// Makes up to FILE_MOVE_PASSES passes over one fixed plan. Since the targets are not planned
// again, files moved by an early pass and files moved by a late one belong to the same set. When
// the passes run out, the last failure's text is thrown.
QCoro::Task<void> SessionManager::_move_account_files(QString session_name, QString account_type,
                                                      QString destination_dir, QString stamp, bool keep_names,
                                                      OpContext ctx) {
    QPointer<SessionManager> self(this);
    // Plain code builds the plan: GCC 12 mishandles some locals of coroutines (destroying them
    // twice), so the coroutine keeps few locals and leaves only at its end.
    const auto plans = std::make_shared<const QList<MovePlan>>(
        plan_moves(session_path_for(session_name, account_type), safe_session_name(session_name),
                   destination_dir, stamp, keep_names));
    // Copied into a local so that the worker's job carries its own mover and does not reach into
    // the manager.
    const FileMover mover = _file_mover ? _file_mover : FileMover(&SessionManager::move_file);
    QString last_error;
    // An empty plan counts as moved: no job starts and nothing is thrown. remove_account relies on
    // this when it tries both types for an account that has files for one of them.
    bool moved = plans->isEmpty();
    for (int pass = 1; pass <= FILE_MOVE_PASSES && !moved; ++pass) {
        auto job = [plans, mover] { return run_moves(*plans, mover); };
        last_error = co_await run_blocking(std::move(job), ctx.token);
        if (!self)
            throw CancelledError();
        moved = last_error.isEmpty();
        // The pause grows with the pass number. If the step were 0.2 s, the failed passes 1, 2 and
        // 3 would be followed by 200, 400 and 600 ms.
        if (!moved)
            co_await sleep_for(std::chrono::milliseconds(qRound(FILE_MOVE_STEP_S * pass * 1000.0)), ctx);
        if (!self)
            throw CancelledError();
    }
    if (!moved)
        throw AppError(last_error);
}

// A blank name is a quiet no-op, while an invalid one throws. A failed move leaves by exception
// before _forget_account is reached, so the call can be repeated for the files that stayed behind.
QCoro::Task<void> SessionManager::remove_account(QString session_name, OpContext ctx) {
    QPointer<SessionManager> self(this);
    const QString name = session_name.trimmed();
    if (name.isEmpty())
        co_return;
    // Checked before any path is built from the name.
    if (!is_valid_session_name(name))
        throw AppError(QStringLiteral("账号名称无效：%1").arg(name));

    QStringList types;
    // Without a record the type is unknown, so the files of both types are archived.
    const std::optional<AccountRecord> record = _storage.get_session_account(name);
    if (record.has_value())
        types << normalize_account_type(record->account_type);
    else
        types << QStringLiteral("workbench") << QStringLiteral("listener");

    co_await detach_workbench_session(name);
    if (!self)
        throw CancelledError();
    // Taken once, so files of both types from one removal carry the same stamp.
    const QString stamp = _timestamp_stamp();
    for (const QString &type : types) {
        // The lock belongs to one type and name. It is taken anew on each turn of the loop, so the
        // two types are not locked at the same time.
        auto lock = _session_lock(type, name);
        AsyncGuard guard = co_await lock->lock(ctx.token);
        if (!self)
            throw CancelledError();
        co_await _close_for_files(name, type, ctx);
        co_await _move_account_files(name, type, deleted_sessions_dir(type), stamp, false, ctx);
        if (!self)
            throw CancelledError();
    }

    _forget_account(name);
    const QString avatar = avatar_cache_path(name);
    // Best effort: the result of removing the avatar is ignored, because the account's files have
    // already been archived.
    if (QFileInfo::exists(avatar))
        QFile::remove(avatar);
    LOGGER.info(QStringLiteral("account"), QStringLiteral("账号已删除"), name);
}

QCoro::Task<ExportResult> SessionManager::export_accounts(QStringList session_names, QString destination,
                                                          QString account_type, bool with_string_session,
                                                          OpContext ctx) {
    QPointer<SessionManager> self(this);
    ExportResult result;
    result.destination = expand_home(destination);
    QDir().mkpath(result.destination);
    const QString stamp = _timestamp_stamp();

    for (const QString &given : session_names) {
        const QString name = given.trimmed();
        if (name.isEmpty())
            continue;
        std::exception_ptr failure;
        try {
            if (!is_valid_session_name(name))
                throw AppError(QStringLiteral("账号名称无效：%1").arg(name));
            QString type = account_type.trimmed().isEmpty() ? QStringLiteral("workbench") : account_type;
            const std::optional<AccountRecord> record = _storage.get_session_account(name);
            if (record.has_value() && !record->account_type.isEmpty())
                type = record->account_type;
            type = normalize_account_type(type);

            co_await detach_workbench_session(name);
            if (!self)
                throw CancelledError();
            {
                auto lock = _session_lock(type, name);
                AsyncGuard guard = co_await lock->lock(ctx.token);
                if (!self)
                    throw CancelledError();
                co_await _close_for_files(name, type, ctx);
                if (_existing_account_files(name, type).isEmpty())
                    throw AppError(QStringLiteral("未找到 session/json 文件"));
                // Read before the move, so an account whose string cannot be made stays where it is.
                std::shared_ptr<PortableForms> forms;
                if (with_string_session) {
                    auto reading = [path = session_path_for(name, type), to = result.destination, stamp] {
                        return std::make_shared<PortableForms>(PortableForms::prepare(path, to, stamp));
                    };
                    QCoro::Task<std::shared_ptr<PortableForms>> prepared =
                        run_blocking(std::move(reading), ctx.token);
                    forms = co_await std::move(prepared);
                }
                co_await _move_account_files(name, type, result.destination, stamp, true, ctx);
                if (forms) {
                    // A named task: GCC 12 destroys a capturing lambda made inside a co_await
                    // expression twice.
                    QCoro::Task<QString> writing = run_blocking([forms] { return forms->write(); }, ctx.token);
                    const QString written = co_await std::move(writing);
                    if (!written.isEmpty())
                        LOGGER.warning(QStringLiteral("account"), written);
                }
            }
            if (!self)
                throw CancelledError();
            _forget_account(name);
            result.moved.append(name);
            LOGGER.info(QStringLiteral("account"), QStringLiteral("账号已导出"),
                        QStringLiteral("%1 -> %2").arg(name, result.destination));
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const QString raw = [&] {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception &e) {
                    return error_text(e);
                } catch (...) {
                    return QString();
                }
            }();
            result.failed.append({name, simplify_error_text(raw, raw)});
        }
    }

    if (self)
        sync_known_sessions(true);
    co_return result;
}
