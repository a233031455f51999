#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>

// A test seam that catches blocking work on the GUI thread. The code that blocks (SQL statements,
// database and session files being opened, the configuration file being read) tells the watch what
// it is about to do; while a test holds a GuiWaitWatch open, every such report made on the
// application's main thread is recorded with its call site. Production code never opens a watch,
// and then a report costs one relaxed atomic load.
namespace gui_wait_watch {

namespace detail {
extern std::atomic<int> open_watches;
void record(const char *kind, const QString &what);
}  // namespace detail

inline bool watching() noexcept {
    return detail::open_watches.load(std::memory_order_relaxed) > 0;
}

// `kind` names the work ("sql", "sqlite-open", "file"); `what` is the statement or the path.
inline void note(const char *kind, const QString &what) {
    if (watching())
        detail::record(kind, what);
}

}  // namespace gui_wait_watch

// Opens the watch for its lifetime and collects what ran on the main thread meanwhile. Tests only;
// watches may nest (each sees everything recorded while it is open). Any thread may report; only
// reports made on the thread of the QCoreApplication are kept.
class GuiWaitWatch {
public:
    struct Entry {
        QString kind;
        QString what;
        QStringList site;  // the innermost frames of the program's own code, best first; may be empty
    };

    GuiWaitWatch();
    ~GuiWaitWatch();
    GuiWaitWatch(const GuiWaitWatch &) = delete;
    GuiWaitWatch &operator=(const GuiWaitWatch &) = delete;

    QList<Entry> entries() const;
    void clear();
    // One line per distinct (kind, what, site) with its count, for a failure message; empty when
    // nothing was recorded.
    QString report() const;

private:
    qsizetype _start = 0;  // entries recorded before this watch opened (or was cleared) are not its own
};
