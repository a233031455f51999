#include "storage/db_writer.h"

#include "core/logger.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

struct DBWriter::Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    int pending = 0;
    bool stopping = false;  // no new jobs; the thread ends once `jobs` is empty
    bool finished = false;  // the thread has ended
    std::vector<PendingResult<void>> on_finished;
    // Shared with the writer's owner: the thread keeps the Storage alive as long as it may use it.
    std::shared_ptr<Storage> storage;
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
    std::vector<PendingResult<void>> waiting;
    for (;;) {
        std::optional<DBWriter::Job> job;
        {
            std::unique_lock lock(queue->mutex);
            queue->wake.wait(lock, [&] { return !queue->jobs.empty() || queue->stopping; });
            if (queue->jobs.empty()) {
                queue->finished = true;
                waiting.swap(queue->on_finished);
                break;
            }
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        // Every job catches its own errors; this is only a last guard so the thread never dies.
        try {
            job->run(queue->storage.get());
        } catch (...) {
        }
        job.reset();  // the job's captures die here, on the writer thread, before it counts as done
        std::lock_guard lock(queue->mutex);
        --queue->pending;
    }
    for (const auto &done : waiting)
        done.set_value();
    // The Storage goes with the last reference: here when the owners have already let go.
}

QCoro::Task<bool> stopped_within(PendingResult<void> done, double timeout) {
    bool stopped = true;
    try {
        co_await wait_for_result<void>(std::move(done), timeout);
    } catch (const TimeoutError &) {
        stopped = false;
    }
    co_return stopped;
}

}  // namespace

DBWriter::DBWriter(std::shared_ptr<Storage> storage) : _queue(std::make_shared<Queue>()) {
    _queue->storage = std::move(storage);
    std::thread(run_writer, _queue).detach();
}

DBWriter::~DBWriter() {
    // The thread is detached and owns the queue and the Storage through shared pointers: a job
    // stuck in the database finishes on its own, and the owner's thread is not held up at all.
    std::lock_guard lock(_queue->mutex);
    _queue->stopping = true;
    _queue->wake.notify_one();
}

QCoro::Task<bool> DBWriter::stop(double timeout) {
    PendingResult<void> done;
    {
        std::lock_guard lock(_queue->mutex);
        _queue->stopping = true;
        if (_queue->finished)
            done.set_value();
        else
            _queue->on_finished.push_back(done);
        _queue->wake.notify_one();
    }
    return stopped_within(std::move(done), timeout);
}

bool DBWriter::is_stopped() const {
    std::lock_guard lock(_queue->mutex);
    return _queue->stopping;
}

void DBWriter::_enqueue(Job job) {
    {
        std::lock_guard lock(_queue->mutex);
        if (!_queue->stopping) {
            _queue->jobs.push_back(std::move(job));
            ++_queue->pending;
            _queue->wake.notify_one();
            return;
        }
    }
    job.refuse();
}

AppError DBWriter::_stopped_error() {
    const QString text = QStringLiteral("数据库 actor 已停止");
    LOGGER.warning(QStringLiteral("db"), text);
    return AppError(text);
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
    return {[operation, args, result](Storage *storage) {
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
            },
            refusal<QVariant>(result)};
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
