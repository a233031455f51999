#include "core/logger.h"

#include "core/async/queued_signal_fence.h"
#include "core/local_time.h"
#include "core/paths.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

// Linux accepts at most 15 characters here, which "log-file-writer" uses up exactly; with a longer
// name the call fails and the thread keeps its old name.
void name_current_thread(const char *name) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

// A FIFO feeding one background writer thread. An empty optional is the stop marker.
template <class Item>
class WriterQueue {
public:
    using WriteBatch = std::function<void(const QList<Item> &)>;

    WriterQueue(const char *thread_name, WriteBatch write)
        : _thread_name(thread_name), _write(std::move(write)) {}

    // Any thread. Starts the writer again when it is not alive.
    void push(std::optional<Item> item) {
        bool was_empty = false;
        {
            std::lock_guard lock(_mutex);
            // A writer started here blocks on the mutex until the item is in the queue. Items left
            // over from a failed start need no wake-up either, as a new writer checks the queue
            // before it sleeps.
            _ensure_running_locked();
            was_empty = _items.empty();
            _items.push_back(std::move(item));
        }
        // The writer only sleeps on an empty queue, so only the first item needs to wake it; this
        // keeps the caller's cost to a lock and a push while the writer is busy.
        if (was_empty)
            _wake.notify_one();
    }

    // Any thread. Starts the writer when it is not alive, without queueing anything.
    void start() {
        std::lock_guard lock(_mutex);
        _ensure_running_locked();
    }

    // An empty queue is not enough: items leave it before they are written, and _busy covers the
    // batch in the writer's hands. False means the limit passed first.
    bool wait_drained(std::chrono::milliseconds limit) {
        std::unique_lock lock(_mutex);
        return _idle.wait_for(lock, limit, [this] { return _items.empty() && !_busy; });
    }

    // Returns true at once for a writer that was never started.
    bool wait_stopped(std::chrono::milliseconds limit) {
        std::unique_lock lock(_mutex);
        return _idle.wait_for(lock, limit, [this] { return !_running; });
    }

    bool running() const {
        std::lock_guard lock(_mutex);
        return _running;
    }

private:
    // The caller holds _mutex. That also makes it correct to set _running after creating the
    // thread, which cannot take the lock and clear the flag before this is done. The thread is
    // detached and uses `this`, so the queue must outlive it.
    void _ensure_running_locked() {
        if (_running)
            return;
        try {
            std::thread(&WriterQueue::_run, this).detach();
            _running = true;
        } catch (...) {
            // No thread to be had right now; the record waits and the next one tries again.
        }
    }

    void _run() {
        name_current_thread(_thread_name);
        for (;;) {
            QList<Item> batch;
            bool stop = false;
            {
                std::unique_lock lock(_mutex);
                _wake.wait(lock, [this] { return !_items.empty(); });
                // With 200 records waiting, the batches are 80, 80 and 40. A stop marker ends the
                // batch early: what was queued before it is still written, what came after stays
                // in the queue for the next writer.
                while (!_items.empty() && batch.size() < AppLogger::BATCH_LIMIT) {
                    std::optional<Item> next = std::move(_items.front());
                    _items.pop_front();
                    if (!next) {
                        stop = true;
                        break;
                    }
                    batch.append(std::move(*next));
                }
                // Set under the same lock that emptied the queue, so wait_drained() can never see
                // the moment between taking a batch and writing it.
                _busy = true;
            }
            if (!batch.isEmpty()) {
                try {
                    // Runs without the mutex, so callers can keep queueing during a slow write.
                    _write(batch);
                } catch (...) {
                    // The batch is lost; logging never fails its callers.
                }
            }
            std::lock_guard lock(_mutex);
            _busy = false;
            // Cleared under the lock as the writer's last act on the queue. A push that follows
            // starts a new thread, and the two never write at the same time.
            if (stop)
                _running = false;
            // Drain and stop waiters share this condition variable with different predicates, so
            // all of them must wake and check their own.
            _idle.notify_all();
            if (stop)
                return;
        }
    }

    const char *_thread_name;
    WriteBatch _write;
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<std::optional<Item>> _items;
    bool _running = false;
    bool _busy = false;
};

QString log_file_path() {
    return QDir(logs_dir()).filePath(QStringLiteral("app.log"));
}

}  // namespace

struct AppLogger::Impl {
    Impl()
        : file_queue("log-file-writer", [this](const QList<QString> &lines) { write_lines(lines); }),
          db_queue("log-db-writer", [this](const QList<LogRecord> &records) { store_records(records); }) {}

    // File writer thread only.
    void write_lines(const QList<QString> &lines) {
        // Opened on the first batch, and again after a failed open or write, so logging to the
        // file can resume once the cause is gone.
        if (!file.isOpen()) {
            file.setFileName(log_file_path());
            file.open(QIODevice::WriteOnly | QIODevice::Append);
        }
        if (file.isOpen()) {
            // Lines "a" and "b" become "a\nb\n" in a single write; the closing line break makes
            // the next batch start on its own line.
            QByteArray bytes = lines.join(QLatin1Char('\n')).toUtf8();
            bytes.append('\n');
            if (file.write(bytes) != bytes.size() || !file.flush())
                file.close();  // reopened for the next batch
        }
        notify(Writer::File, lines.size());
    }

    // Database writer thread only.
    void store_records(const QList<LogRecord> &records) {
        {
            // Held during the whole write, which is what makes unbind_storage() wait and lets the
            // store be destroyed afterwards. The mutex is not recursive, so add_logs() must not
            // bind or unbind. Without a store the batch is dropped and the observer is not called.
            std::lock_guard lock(store_mutex);
            if (!store)
                return;
            try {
                store->add_logs(records);
            } catch (...) {
            }
        }
        notify(Writer::Database, records.size());
    }

    void notify(Writer writer, int size) {
        std::function<void(Writer, int)> copy;
        {
            // The observer is copied and then called without the lock, so it may block for long or
            // be replaced meanwhile without a deadlock.
            std::lock_guard lock(observer_mutex);
            copy = observer;
        }
        if (copy)
            copy(writer, size);
    }

    QFile file;
    std::mutex store_mutex;     // held while a batch is written to the store
    LogStore *store = nullptr;  // guarded by store_mutex
    // Mirrors `store` so that log() need not take store_mutex, which may be held for a whole
    // database write.
    std::atomic<LogStore *> bound{nullptr};
    std::mutex observer_mutex;
    std::function<void(Writer, int)> observer;
    WriterQueue<QString> file_queue;
    WriterQueue<LogRecord> db_queue;
};

QVariantMap LogRecord::to_map() const {
    return {{QStringLiteral("created_at"), created_at}, {QStringLiteral("level"), level},
            {QStringLiteral("module"), module},         {QStringLiteral("message"), message},
            {QStringLiteral("details"), details},       {QStringLiteral("text"), text}};
}

// A missing key yields an empty field, so partial maps are accepted. The keys must stay the same
// as in to_map().
LogRecord LogRecord::from_map(const QVariantMap &map) {
    LogRecord record;
    record.created_at = map.value(QStringLiteral("created_at")).toString();
    record.level = map.value(QStringLiteral("level")).toString();
    record.module = map.value(QStringLiteral("module")).toString();
    record.message = map.value(QStringLiteral("message")).toString();
    record.details = map.value(QStringLiteral("details")).toString();
    record.text = map.value(QStringLiteral("text")).toString();
    return record;
}

AppLogger &AppLogger::instance() {
    static AppLogger *logger = new AppLogger;  // lives as long as the process; never destroyed
    return *logger;
}

AppLogger::AppLogger() : _impl(new Impl) {
    qRegisterMetaType<LogRecord>();
    // Called for its side effect: it creates the folder, which opening the log file would not do.
    // The database writer is left alone until a store is bound.
    logs_dir();
    _impl->file_queue.start();
}

void AppLogger::info(const QString &module, const QString &message, const QString &details) {
    log(QStringLiteral("INFO"), module, message, details);
}
void AppLogger::warning(const QString &module, const QString &message, const QString &details) {
    log(QStringLiteral("WARNING"), module, message, details);
}
void AppLogger::error(const QString &module, const QString &message, const QString &details) {
    log(QStringLiteral("ERROR"), module, message, details);
}

QString AppLogger::level_icon(const QString &level) {
    const QString upper = level.toUpper();
    if (upper == QLatin1String("WARNING"))
        return QStringLiteral("\u26A0\uFE0F");
    if (upper == QLatin1String("ERROR"))
        return QStringLiteral("\u274C");
    // Unknown levels also get the information icon.
    return QStringLiteral("\u2139\uFE0F");
}

QString AppLogger::module_icon(const QString &module) {
    // Never destroyed: threads may still log while the process exits.
    static const auto *icons = new QHash<QString, QString>{
        {QStringLiteral("listener"), QStringLiteral("\U0001F3A7")},
        {QStringLiteral("workbench"), QStringLiteral("\U0001F9F0")},
        {QStringLiteral("session"), QStringLiteral("\U0001F4E8")},
        {QStringLiteral("send"), QStringLiteral("\u2709\uFE0F")},
        {QStringLiteral("account"), QStringLiteral("\U0001F464")},
        {QStringLiteral("config"), QStringLiteral("\u2699\uFE0F")},
        {QStringLiteral("perf"), QStringLiteral("\u23F1\uFE0F")},
        {QStringLiteral("ui"), QStringLiteral("\U0001F5A5\uFE0F")},
        {QStringLiteral("review"), QStringLiteral("\U0001F4DD")},
        {QStringLiteral("login"), QStringLiteral("\U0001F510")},
        {QStringLiteral("proxy"), QStringLiteral("\U0001F310")},
    };
    // An unknown module gives an empty string, and display_line() then leaves out the icon and its
    // blank.
    return icons->value(module.toLower());
}

QString AppLogger::display_line(const QString &created_at, const QString &level, const QString &module,
                                const QString &message) {
    QString prefix = level_icon(level);
    const QString icon = module_icon(module);
    if (!icon.isEmpty())
        prefix += QLatin1Char(' ') + icon;
    return (created_at + QStringLiteral("  ") + prefix + QLatin1Char(' ') + message).trimmed();
}

void AppLogger::log(const QString &level, const QString &module, const QString &message,
                    const QString &details, bool background) {
    LogRecord record;
    record.created_at = local_time_text();
    record.level = level;
    record.module = module;
    record.message = (details.isEmpty() ? message : message + QLatin1Char(' ') + details).trimmed();
    record.text = display_line(record.created_at, level, module, record.message);
    record.headline = message.trimmed();
    record.background = background;

    _impl->file_queue.push(record.text);
    if (_impl->bound.load(std::memory_order_acquire))
        _impl->db_queue.push(record);

    const bool quiet = module.compare(QLatin1String("perf"), Qt::CaseInsensitive) == 0 &&
                       level.compare(QLatin1String("INFO"), Qt::CaseInsensitive) == 0;
    if (!quiet)
        emit_across_threads(this, &AppLogger::log_added, record);
}

void AppLogger::bind_storage(LogStore *store) {
    {
        std::lock_guard lock(_impl->store_mutex);
        _impl->store = store;
        _impl->bound.store(store, std::memory_order_release);
    }
    if (store)
        _impl->db_queue.start();
}

void AppLogger::unbind_storage(LogStore *store) {
    std::lock_guard lock(_impl->store_mutex);
    // A late call from a store that has already been replaced must not disconnect its successor.
    if (_impl->store != store)
        return;
    _impl->store = nullptr;
    _impl->bound.store(nullptr, std::memory_order_release);
}

bool AppLogger::flush_for_tests(int timeout_ms) {
    const auto limit = std::chrono::milliseconds(timeout_ms);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!_impl->file_queue.wait_drained(limit))
        return false;
    // Both waits share one deadline: if the file queue took 3000 of 10000 ms, about 7000 remain.
    // Once the time is used up, zero still checks the database queue once.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return _impl->db_queue.wait_drained(std::max(left, std::chrono::milliseconds(0)));
}

bool AppLogger::stop_writers_for_tests(int timeout_ms) {
    const auto limit = std::chrono::milliseconds(timeout_ms);
    // Pushing to a stopped queue would start a thread merely to end it.
    if (_impl->file_queue.running())
        _impl->file_queue.push(std::nullopt);
    if (_impl->db_queue.running())
        _impl->db_queue.push(std::nullopt);
    const bool file_done = _impl->file_queue.wait_stopped(limit);
    // The wait comes before file_done in the condition so that it also runs when the file writer
    // timed out.
    return _impl->db_queue.wait_stopped(limit) && file_done;
}

void AppLogger::set_batch_observer_for_tests(std::function<void(Writer, int)> observer) {
    std::lock_guard lock(_impl->observer_mutex);
    _impl->observer = std::move(observer);
}

bool AppLogger::writer_running_for_tests(Writer writer) const {
    return writer == Writer::File ? _impl->file_queue.running() : _impl->db_queue.running();
}
