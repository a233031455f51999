#pragma once

#include "core/app_error.h"
#include "core/async/cancel_token.h"
#include "core/async/pending_result.h"
#include "core/async/timing.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

class Storage;

// Runs Storage operations on one dedicated "db-writer" thread, one at a time, strictly in
// submission order, so that the GUI thread never waits on the database and the workbench's many
// small writes never compete with each other for the database lock. Reads go through the same queue
// so that they see every write submitted before them.
//
// A job is either the name of a Storage operation (from storage_operations(), positional arguments
// in a QVariantList, result as a QVariant) or any callable (typed result). A job that throws logs
// warning "db" "数据库 actor 执行失败" with the error's text and delivers the error to its caller; a
// failure never stops the thread.
//
// Submitting: any thread with an event loop (in practice the GUI thread); results are always
// delivered on the submitting thread, never on the writer thread.
//
// Lifetime: the writer shares the Storage, and its thread keeps both the queue and the Storage alive
// until the last queued job has run, so neither the writer's owner nor the Storage's owner has to
// outlive the thread. Destroying the writer never waits (the GUI thread must not): the thread ends
// on its own once the queue is drained. An owner that wants the writes done before the process
// ends awaits stop() in its shutdown step.
class DBWriter {
public:
    using StorageOperation = std::function<QVariant(Storage &, const QVariantList &)>;

    // The Storage operations a job may name, by their names.
    static const QHash<QString, StorageOperation> &storage_operations();

    // Starts the writer thread. `storage` may be null for a writer that only runs callables.
    explicit DBWriter(std::shared_ptr<Storage> storage);
    // Same as stop() without waiting: the jobs already queued still run, then the thread ends.
    ~DBWriter();
    DBWriter(const DBWriter &) = delete;
    DBWriter &operator=(const DBWriter &) = delete;

    // Runs the named operation and awaits its result for at most `timeout` seconds (0: no limit).
    // TimeoutError when it runs out: the job is not withdrawn, still runs later, and its result is
    // dropped. CancelledError when `token` is cancelled first (the late result is dropped the same
    // way). The operation's error otherwise. A name that is no Storage operation fails the job.
    QCoro::Task<QVariant> call(QString operation, QVariantList args = {}, double timeout = 20.0,
                               CancelToken token = {});
    QCoro::Task<QVariant> read(QString operation, QVariantList args = {}, double timeout = 20.0,
                               CancelToken token = {});

    // The same for a callable run on the writer thread. It must own (capture by value) what it uses.
    template <typename F>
    requires std::invocable<F> QCoro::Task<std::invoke_result_t<F>> call(F fn, double timeout = 20.0,
                                                                         CancelToken token = {}) {
        using R = std::invoke_result_t<F>;
        PendingResult<R> result;
        _enqueue(make_job<F, R>(std::move(fn), result));
        return wait_for_result<R>(std::move(result), timeout, std::move(token));
    }
    template <typename F>
    requires std::invocable<F> QCoro::Task<std::invoke_result_t<F>> read(F fn, double timeout = 20.0,
                                                                         CancelToken token = {}) {
        return call(std::move(fn), timeout, std::move(token));
    }

    // Queues the job and returns at once; its result is dropped and its errors are only logged.
    // Any thread.
    void call_nowait(QString operation, QVariantList args = {});
    template <typename F>
    requires std::invocable<F>
    void call_nowait(F fn) { _enqueue(make_job<F, std::invoke_result_t<F>>(std::move(fn), std::nullopt)); }

    // Jobs queued and not yet finished (the running one included). Any thread.
    int pending() const;

    // Lets every job queued so far run, then ends the thread; true once it has ended, false when it
    // is still busy after `timeout` seconds (0: no limit), in which case it finishes on its own.
    // Jobs submitted after stop() are not run: their callers get AppError "数据库 actor 已停止" and
    // the refusal is logged ("db"). Awaiting does not block the event loop. Safe to await after the
    // writer itself is gone.
    QCoro::Task<bool> stop(double timeout = 5.0);
    bool is_stopped() const;

    // Internal: one queued job. `run` does the work on the writer thread; `refuse` answers a job
    // submitted after stop(), which never runs.
    struct Job {
        std::function<void(Storage *)> run;
        std::function<void()> refuse;
    };
    struct Queue;

private:
    template <typename R>
    static std::function<void()> refusal(std::optional<PendingResult<R>> result) {
        return [result] {
            const AppError stopped = _stopped_error();
            if (result)
                result->fail(stopped);
        };
    }

    template <typename F, typename R>
    static Job make_job(F fn, std::optional<PendingResult<R>> result) {
        auto work = std::make_shared<F>(std::move(fn));
        return {[work, result](Storage *) {
                    try {
                        if constexpr (std::is_void_v<R>) {
                            (*work)();
                            if (result)
                                result->set_value();
                        } else {
                            R value = (*work)();
                            if (result)
                                result->set_value(std::move(value));
                        }
                    } catch (...) {
                        _log_failure(std::current_exception());
                        if (result)
                            result->set_error(std::current_exception());
                    }
                },
                refusal<R>(result)};
    }

    // Logs the refusal and returns the error handed to the job's caller.
    static AppError _stopped_error();
    static void _log_failure(std::exception_ptr error);
    static Job make_named_job(QString operation, QVariantList args,
                              std::optional<PendingResult<QVariant>> result);
    void _enqueue(Job job);

    std::shared_ptr<Queue> _queue;
};
