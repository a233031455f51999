#pragma once

#include <QString>
#include <QStringView>

// Which names an update package may bring. Pure functions; any thread.

// A file or folder name the program writes and records as it reads: not empty, not "." or "..", no
// separator, drive or stream colon, no control character (a newline would split it in any list of
// names), no blank at either end and no trailing dot (Windows drops both and would write another
// name, perhaps one of the operator's).
bool is_plain_member_name(QStringView name);

// Where a ZIP member (either separator) lands inside `root_path`, or empty when it may not be
// written: a name that climbs out, an absolute or drive path, or a part that is not a plain name.
QString zip_member_target(const QString &root_path, const QString &member);
