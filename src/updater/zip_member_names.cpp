#include "updater/zip_member_names.h"

#include <QDir>
#include <QStringList>

bool is_plain_member_name(QStringView name) {
    if (name.isEmpty() || name == u"." || name == u"..")
        return false;
    if (name.front().isSpace() || name.back().isSpace() || name.back() == u'.')
        return false;
    for (const QChar ch : name) {
        if (ch == u'/' || ch == u'\\' || ch == u':' || ch.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

QString zip_member_target(const QString &root_path, const QString &member) {
    QString relative = member;
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')) || relative.contains(QLatin1Char(':')))
        return {};
    // A folder entry ends with a separator; every other part must be a plain name, apart from the
    // "." and ".." steps, which the containment check below judges.
    const QStringList parts = relative.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString &part = parts.at(i);
        if (part.isEmpty() && i == parts.size() - 1)
            continue;
        if (part != QStringLiteral(".") && part != QStringLiteral("..") && !is_plain_member_name(part))
            return {};
    }
    const QString root = QDir::cleanPath(root_path);
    const QString target = QDir::cleanPath(root + QLatin1Char('/') + relative);
    if (!target.startsWith(root + QLatin1Char('/')))
        return {};
    return target;
}
