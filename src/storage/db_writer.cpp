#include "storage/db_writer.h"

#include "core/logger.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

struct DBWriter::Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished_changed;
    std::deque<std::optional<Job>> jobs;  // nullopt is the stop marker
    int pending = 0;
    bool finished = false;
    Storage *storage = nullptr;
};

namespace {

void name_current_thread(const char *name) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name);
#elif defined(_WIN32)
    SetThreadDescription(GetCurrentThread(), QString::fromLatin1(name).toStdWString().c_str());
#else
    Q_UNUSED(name);
#endif
}

void run_writer(std::shared_ptr<DBWriter::Queue> queue) {
    name_current_thread("db-writer");
    for (;;) {
        std::optional<std::function<void(Storage *)>> job;
        {
            std::unique_lock lock(queue->mutex);
            queue->wake.wait(lock, [&] { return !queue->jobs.empty(); });
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        if (!job)
            break;
        // Every job catches its own errors; this is only a last guard so the thread never dies.
        try {
            (*job)(queue->storage);
        } catch (...) {
        }
        job.reset();  // the job's captures die here, on the writer thread, before it counts as done
        std::lock_guard lock(queue->mutex);
        --queue->pending;
    }
    std::lock_guard lock(queue->mutex);
    queue->finished = true;
    queue->finished_changed.notify_all();
}

constexpr auto kStopWait = std::chrono::seconds(5);

}  // namespace

DBWriter::DBWriter(Storage *storage) : _queue(std::make_shared<Queue>()) {
    _queue->storage = storage;
    std::thread(run_writer, _queue).detach();
}

DBWriter::~DBWriter() {
    std::unique_lock lock(_queue->mutex);
    _queue->jobs.push_back(std::nullopt);
    _queue->wake.notify_one();
    // The thread is detached: a job stuck in the database is left to finish on its own (it owns
    // the queue through its shared pointer), and the caller is not held up longer than this.
    _queue->finished_changed.wait_for(lock, kStopWait, [&] { return _queue->finished; });
}

void DBWriter::_enqueue(Job job) {
    std::lock_guard lock(_queue->mutex);
    _queue->jobs.push_back(std::move(job));
    ++_queue->pending;
    _queue->wake.notify_one();
}

int DBWriter::pending() const {
    std::lock_guard lock(_queue->mutex);
    return _queue->pending;
}

void DBWriter::_log_failure(std::exception_ptr error) {
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        text = error_text(e);
    } catch (...) {
        text = QStringLiteral("unknown error");
    }
    LOGGER.warning(QStringLiteral("db"), QStringLiteral("数据库 actor 执行失败"), text);
}

DBWriter::Job DBWriter::make_named_job(QString operation, QVariantList args,
                                       std::optional<PendingResult<QVariant>> result) {
    return [operation, args, result](Storage *storage) {
        try {
            const auto &table = storage_operations();
            auto found = table.constFind(operation);
            if (found == table.constEnd())
                throw AppError(QStringLiteral("unknown storage operation: %1").arg(operation));
            if (storage == nullptr)
                throw AppError(QStringLiteral("no storage for operation: %1").arg(operation));
            QVariant value = found.value()(*storage, args);
            if (result)
                result->set_value(std::move(value));
        } catch (...) {
            _log_failure(std::current_exception());
            if (result)
                result->set_error(std::current_exception());
        }
    };
}

QCoro::Task<QVariant> DBWriter::call(QString operation, QVariantList args, double timeout,
                                     CancelToken token) {
    PendingResult<QVariant> result;
    _enqueue(make_named_job(std::move(operation), std::move(args), result));
    return wait_for_result<QVariant>(std::move(result), timeout, std::move(token));
}

QCoro::Task<QVariant> DBWriter::read(QString operation, QVariantList args, double timeout,
                                     CancelToken token) {
    return call(std::move(operation), std::move(args), timeout, std::move(token));
}

void DBWriter::call_nowait(QString operation, QVariantList args) {
    _enqueue(make_named_job(std::move(operation), std::move(args), std::nullopt));
}
