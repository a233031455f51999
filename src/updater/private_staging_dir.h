#pragma once

#include <QString>

// The folder an update is staged in. Blocking file-system calls; any thread.

inline const QString UPDATE_UNSAFE_STAGING_TEXT = QStringLiteral("更新暂存目录不安全，已拒绝更新。");

// A fresh folder that only this user may enter, made for one staging run:
// `temp_dir` / "{PRODUCT_ID}_updates" / "{process_id}-XXXXXX". On POSIX the new folder has mode 0700
// (mkdtemp), and the shared "{PRODUCT_ID}_updates" must be a real folder owned by this user (it is
// made 0700 as well); a symbolic link or another user's folder there is refused with
// UPDATE_UNSAFE_STAGING_TEXT, since its owner could swap the files after they were checked.
QString create_private_staging_dir(const QString &temp_dir, qint64 process_id);
