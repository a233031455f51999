#include "updater/private_staging_dir.h"

#include "core/app_error.h"
#include "updater/product_identity.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include <QTemporaryDir>
#else
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString cannot_create_text(const QString &path) {
    return QStringLiteral("无法创建更新暂存目录：%1").arg(QDir::toNativeSeparators(path));
}

}  // namespace

QString create_private_staging_dir(const QString &temp_dir, qint64 process_id) {
    // The temporary folder itself is the system's; it is made only when it is missing.
    if (!QDir().mkpath(temp_dir))
        throw AppError(cannot_create_text(temp_dir));
    const QString parent = QDir(temp_dir).filePath(PRODUCT_ID + QStringLiteral("_updates"));
    const QString pattern = QStringLiteral("%1-XXXXXX").arg(process_id);
#ifdef Q_OS_WIN
    // The temporary folder is the user's own on Windows.
    if (!QDir().mkpath(parent))
        throw AppError(cannot_create_text(parent));
    QTemporaryDir dir(QDir(parent).filePath(pattern));
    if (!dir.isValid())
        throw AppError(cannot_create_text(parent));
    dir.setAutoRemove(false);
    return QDir::cleanPath(dir.path());
#else
    const QByteArray parent_path = QFile::encodeName(parent);
    if (::mkdir(parent_path.constData(), 0700) != 0 && errno != EEXIST)
        throw AppError(cannot_create_text(parent));
    // Opened without following a link, then judged and tightened through the open descriptor, so
    // what is checked is what is used.
    const int fd = ::open(parent_path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw AppError(UPDATE_UNSAFE_STAGING_TEXT);
    struct stat info {};
    const bool owned = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
    const bool private_mode = owned && ((info.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0);
    ::close(fd);
    if (!owned || !private_mode)
        throw AppError(UPDATE_UNSAFE_STAGING_TEXT);
    QByteArray path = QFile::encodeName(QDir(parent).filePath(pattern));
    if (::mkdtemp(path.data()) == nullptr)
        throw AppError(cannot_create_text(parent));
    return QFile::decodeName(path);
#endif
}
