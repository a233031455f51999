/*
 * Reports of blocking work go into one process-wide list behind a mutex, and an open watch is
 * little more than a start index into that list. Opening a watch raises an atomic counter, which
 * lets note() through to record(); that drops reports from other threads, captures the call site
 * and appends. Reading copies the list from the watch's own index onwards, so nested watches share
 * entries without disturbing each other.
 */
#include "core/gui_wait_watch.h"

#include <QCoreApplication>
#include <QHash>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <mutex>

#if __has_include(<execinfo.h>) && __has_include(<cxxabi.h>)
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#define TESSALINE_WATCH_SITES 1
#endif

namespace gui_wait_watch::detail {
std::atomic<int> open_watches{0};
}  // namespace gui_wait_watch::detail

namespace {

std::mutex &watch_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Everything recorded since the first watch opened; emptied when the last one closes.
QList<GuiWaitWatch::Entry> &recorded() {
    static QList<GuiWaitWatch::Entry> entries;
    return entries;
}

#ifdef TESSALINE_WATCH_SITES
// The function name of one backtrace_symbols line ("binary(mangled+0x1f) [0x…]"), demangled and
// without its parameters; empty when the symbol is not known (a binary linked without exports).
QString frame_function(const char *line) {
    const QByteArray text(line);
    const qsizetype open = text.indexOf('(');
    const qsizetype plus = text.indexOf('+', open);
    // For "app(_Z3foov+0x1f)" open is 3 and plus is 11, so the name is "_Z3foov". In "app(+0x1f)"
    // plus directly follows open, and the frame counts as unknown.
    if (open < 0 || plus <= open + 1)
        return {};
    const QByteArray mangled = text.mid(open + 1, plus - open - 1);
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status);
    QString name = status == 0 && demangled ? QString::fromUtf8(demangled) : QString::fromUtf8(mangled);
    std::free(demangled);
    // Must come before the search for the parameter list, because this prefix has a parenthesis of
    // its own: "a::(anonymous namespace)::load(int)" would otherwise be cut to "a::" instead of
    // "a::load".
    name.remove(QStringLiteral("(anonymous namespace)::"));
    const qsizetype params = name.indexOf(QLatin1Char('('));
    return params > 0 ? name.left(params) : name;
}

// Frames of the watch itself, of the SQLite layers and of the libraries say nothing about who
// blocked.
bool is_plumbing(const QString &function) {
    static const QStringList layers = {
        QStringLiteral("gui_wait_watch::"), QStringLiteral("GuiWaitWatch"),  QStringLiteral("SqlStatement::"),
        QStringLiteral("SqlConnection::"),  QStringLiteral("tg::sql::"),     QStringLiteral("Storage::Cursor"),
        QStringLiteral("Storage::connect"), QStringLiteral("Storage::transaction")};
    static const QRegularExpression library(QStringLiteral("^(std::|QCoro::|__|qt_|Q[A-Z][A-Za-z0-9]*(<.*>)?::)"));
    if (function.isEmpty())
        return true;
    for (const QString &layer : layers) {
        if (function.contains(layer))
            return true;
    }
    return library.match(function).hasMatch();
}

QStringList call_site() {
    constexpr int MAX_FRAMES = 48;
    constexpr int KEPT = 5;
    void *frames[MAX_FRAMES];
    const int count = backtrace(frames, MAX_FRAMES);
    char **symbols = backtrace_symbols(frames, count);
    QStringList site;
    if (!symbols)
        return site;
    // Frame 0 is call_site() itself. Neighbouring frames with equal names collapse into one, so
    // recursion does not use up the few places kept.
    for (int i = 1; i < count && site.size() < KEPT; ++i) {
        const QString function = frame_function(symbols[i]);
        if (!is_plumbing(function) && (site.isEmpty() || site.last() != function))
            site.append(function);
    }
    std::free(symbols);
    return site;
}
#else
QStringList call_site() { return {}; }
#endif

}  // namespace

void gui_wait_watch::detail::record(const char *kind, const QString &what) {
    const QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return;
    GuiWaitWatch::Entry entry{QString::fromLatin1(kind), what.simplified(), call_site()};
    // The backtrace above is taken before locking, which keeps the slow part outside the mutex.
    // The counter is tested again under the lock because the last watch may have closed since
    // note() looked; appending then would leave a stale entry in the emptied list.
    std::lock_guard lock(watch_mutex());
    if (open_watches.load() > 0)
        recorded().append(std::move(entry));
}

GuiWaitWatch::GuiWaitWatch() {
    std::lock_guard lock(watch_mutex());
    _start = recorded().size();
    gui_wait_watch::detail::open_watches.fetch_add(1);
}

GuiWaitWatch::~GuiWaitWatch() {
    std::lock_guard lock(watch_mutex());
    if (gui_wait_watch::detail::open_watches.fetch_sub(1) == 1)
        recorded().clear();
}

QList<GuiWaitWatch::Entry> GuiWaitWatch::entries() const {
    std::lock_guard lock(watch_mutex());
    return recorded().mid(std::min(_start, recorded().size()));
}

void GuiWaitWatch::clear() {
    std::lock_guard lock(watch_mutex());
    // Only this watch's start moves; the shared entries stay, since an enclosing watch may still
    // need them.
    _start = recorded().size();
}

QString GuiWaitWatch::report() const {
    // The hash has no useful order, so this list keeps the lines in order of first appearance.
    QStringList order;
    QHash<QString, int> counts;
    for (const Entry &entry : entries()) {
        QString line = entry.kind + QStringLiteral(": ") + entry.what;
        if (!entry.site.isEmpty())
            line += QStringLiteral("\n      at ") + entry.site.join(QStringLiteral(" <- "));
        if (!counts.contains(line))
            order.append(line);
        ++counts[line];
    }
    QStringList lines;
    for (const QString &line : order)
        lines.append(QStringLiteral("  %1x %2").arg(counts.value(line)).arg(line));
    return lines.join(QLatin1Char('\n'));
}
