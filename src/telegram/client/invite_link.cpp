#include "telegram/client/invite_link.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace tg {

QString invite_hash_of(const QString &link) {
    QString text = link.trimmed();
    if (text.isEmpty())
        return {};
    if (text.startsWith(QLatin1String("tg://"), Qt::CaseInsensitive)) {
        const QUrlQuery query(QUrl(text).query());
        return query.queryItemValue(QStringLiteral("invite")).trimmed();
    }
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    // Without a scheme QUrl would not recognise the host. With it, "t.me/+AbC?x=1" has the path
    // "/+AbC" and yields "AbC". A bare hash has no slash and skips this.
    if (text.contains(QLatin1Char('/')) && !scheme.match(text).hasMatch())
        text.prepend(QStringLiteral("https://"));
    QString path = text;
    if (scheme.match(text).hasMatch())
        path = QUrl(text).path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QString last = path.section(QLatin1Char('/'), -1);
    QString hash = last;
    while (hash.startsWith(QLatin1Char('+')))
        hash.remove(0, 1);
    return hash.trimmed();
}

}  // namespace tg
