#include "ui/desktop_open.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace {

DesktopOpener &installed_opener() {
    static DesktopOpener opener;
    return opener;
}

bool hand_over(const DesktopOpenRequest &request) {
    if (const DesktopOpener &opener = installed_opener())
        return opener(request);
    return QDesktopServices::openUrl(request.url);
}

}  // namespace

DesktopOpener set_desktop_opener(DesktopOpener opener) {
    DesktopOpener previous = std::move(installed_opener());
    installed_opener() = std::move(opener);
    return previous;
}

QUrl safe_web_url(const QString &raw) {
    const QString text = raw.trimmed();
    if (text.isEmpty() || text.startsWith(QLatin1Char('\\')) || text.startsWith(QLatin1String("//")))
        return {};
    // Control characters and blanks have no place in an address a message may open.
    for (const QChar c : text)
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return {};
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*):"));
    const QRegularExpressionMatch match = scheme.match(text);
    QString completed = text;
    if (!match.hasMatch())
        completed = QStringLiteral("https://") + text;
    const QUrl url(completed, QUrl::StrictMode);
    if (!url.isValid())
        return {};
    const QString kind = url.scheme().toLower();
    if (kind == QLatin1String("http") || kind == QLatin1String("https")) {
        if (url.host().isEmpty())
            return {};
        return url;
    }
    if (kind == QLatin1String("mailto") && !url.path().isEmpty())
        return url;
    return {};
}

bool open_web_link(const QString &raw) {
    const QUrl url = safe_web_url(raw);
    if (!url.isValid())
        return false;
    return hand_over({DesktopOpenKind::WebLink, url});
}

bool is_executable_path(const QString &path) {
    static const QSet<QString> suffixes = {
        QStringLiteral("exe"),         QStringLiteral("scr"),     QStringLiteral("bat"),
        QStringLiteral("cmd"),         QStringLiteral("com"),     QStringLiteral("pif"),
        QStringLiteral("cpl"),         QStringLiteral("msc"),     QStringLiteral("js"),
        QStringLiteral("jse"),         QStringLiteral("vbs"),     QStringLiteral("vbe"),
        QStringLiteral("wsf"),         QStringLiteral("wsh"),     QStringLiteral("hta"),
        QStringLiteral("lnk"),         QStringLiteral("url"),     QStringLiteral("msi"),
        QStringLiteral("msp"),         QStringLiteral("ps1"),     QStringLiteral("psm1"),
        QStringLiteral("reg"),         QStringLiteral("jar"),     QStringLiteral("sh"),
        QStringLiteral("bash"),        QStringLiteral("desktop"), QStringLiteral("appimage"),
        QStringLiteral("run"),         QStringLiteral("dll"),     QStringLiteral("sys"),
        QStringLiteral("chm"),         QStringLiteral("scf"),     QStringLiteral("appref-ms"),
        QStringLiteral("application"), QStringLiteral("gadget"),  QStringLiteral("inf"),
        QStringLiteral("apk"),         QStringLiteral("py"),      QStringLiteral("pyw"),
        QStringLiteral("command"),
    };
    const QString name = QFileInfo(path.trimmed()).fileName().toLower();
    // Windows ignores trailing dots and blanks: "x.exe." runs as "x.exe".
    QString trimmed = name;
    while (!trimmed.isEmpty() && (trimmed.back() == QLatin1Char('.') || trimmed.back() == QLatin1Char(' ')))
        trimmed.chop(1);
    const qsizetype dot = trimmed.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    return suffixes.contains(trimmed.mid(dot + 1));
}

LocalFileOpen open_received_file(const QString &path) {
    const QFileInfo info(path.trimmed());
    if (path.trimmed().isEmpty() || !info.isFile())
        return LocalFileOpen::Missing;
    if (is_executable_path(info.fileName()) || info.isExecutable()) {
        const QUrl folder = QUrl::fromLocalFile(info.absoluteDir().absolutePath());
        return hand_over({DesktopOpenKind::Folder, folder}) ? LocalFileOpen::Revealed : LocalFileOpen::Failed;
    }
    return hand_over({DesktopOpenKind::File, QUrl::fromLocalFile(info.absoluteFilePath())})
               ? LocalFileOpen::Opened
               : LocalFileOpen::Failed;
}

QString refused_link_text(const QString &raw) {
    return QStringLiteral("这个链接不是网页地址，为安全起见未打开：%1").arg(raw.trimmed());
}

QString revealed_file_text(const QString &path) {
    return QStringLiteral("「%1」是可执行文件或脚本，为安全起见未直接运行，已打开所在文件夹")
        .arg(QFileInfo(path).fileName());
}
