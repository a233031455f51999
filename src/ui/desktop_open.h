#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// Everything the program hands to the desktop (a browser, a mail program, a file's own program, a
// folder window) goes through here. Texts from messages are untrusted: only web and mail addresses
// reach the desktop's URL handler, and received files of executable or script types are shown in
// their folder instead of being run. Tests replace the opener to see what would be opened. GUI thread.

enum class DesktopOpenKind { WebLink, File, Folder };

struct DesktopOpenRequest {
    DesktopOpenKind kind = DesktopOpenKind::WebLink;
    QUrl url;
};

// Opens a request; true when the desktop took it.
using DesktopOpener = std::function<bool(const DesktopOpenRequest &)>;

// Installs `opener` (an empty one restores the desktop's handler); returns the one it replaces.
DesktopOpener set_desktop_opener(DesktopOpener opener);

// Keeps an opener installed for its lifetime (tests).
class ScopedDesktopOpener {
public:
    explicit ScopedDesktopOpener(DesktopOpener opener) : _previous(set_desktop_opener(std::move(opener))) {}
    ~ScopedDesktopOpener() { set_desktop_opener(std::move(_previous)); }
    ScopedDesktopOpener(const ScopedDesktopOpener &) = delete;
    ScopedDesktopOpener &operator=(const ScopedDesktopOpener &) = delete;

private:
    DesktopOpener _previous;
};

// The web or mail address `raw` stands for, "https://" completed when it names no scheme; an invalid
// URL when it is anything else (file:, UNC paths, drive paths, custom schemes, tg://).
QUrl safe_web_url(const QString &raw);

// Opens `raw` in the browser when safe_web_url allows it; false (nothing opened) otherwise.
bool open_web_link(const QString &raw);

// File types that run code when the desktop opens them (programs, scripts, installers, shortcuts).
bool is_executable_path(const QString &path);

enum class LocalFileOpen { Opened, Revealed, Missing, Failed };

// A received file: opened with its own program, except executable and script types, whose folder is
// opened instead (the file is never run).
LocalFileOpen open_received_file(const QString &path);

// The chat line's text when a link was not opened, and when an executable was only revealed.
QString refused_link_text(const QString &raw);
QString revealed_file_text(const QString &path);
