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
// delivered on the submitting thread, never on the writer thread. The Storage must outlive the writer.
class DBWriter {
public:
    using StorageOperation = std::function<QVariant(Storage &, const QVariantList &)>;

    // The Storage operations a job may name, by their names.
    static const QHash<QString, StorageOperation> &storage_operations();

    // Starts the writer thread. `storage` may be null for a writer that only runs callables.
    explicit DBWriter(Storage *storage);
    // Lets the jobs already queued finish (waiting up to a few seconds), then ends the thread; a
    // thread still busy after that is left to finish on its own.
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

    struct Queue;

private:
    using Job = std::function<void(Storage *)>;

    template <typename F, typename R>
    static Job make_job(F fn, std::optional<PendingResult<R>> result) {
        auto work = std::make_shared<F>(std::move(fn));
        return [work, result](Storage *) {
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
        };
    }

    static void _log_failure(std::exception_ptr error);
    static Job make_named_job(QString operation, QVariantList args,
                              std::optional<PendingResult<QVariant>> result);
    void _enqueue(Job job);

    std::shared_ptr<Queue> _queue;
};
