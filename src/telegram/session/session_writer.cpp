#include "telegram/session/session_writer.h"

#include "core/logger.h"
#include "telegram/session/session_store.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tg {

struct SessionWrite {
    enum class Kind { Entities, SelfId, Dc, UpdateStates };
    Kind kind = Kind::Entities;
    QList<EntityRow> rows;
    qint64 self_id = 0;
    SessionDc dc;
    QList<UpdateStateRow> states;
};

struct SessionWriter::State {
    std::shared_ptr<SessionStore> store;
    SessionWriteExecutor executor;
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::deque<SessionWrite> queue;
    bool scheduled = false;  // a drain job is posted or running
    bool writing = false;    // a batch is being written by the drain job
    bool closed = false;
};

namespace {

constexpr int kBackgroundAttempts = 3;
constexpr std::chrono::milliseconds kRetryPause{100};

// Plain threads rather than Qt's pool: the hand-over then goes through a mutex a ThreadSanitizer
// build can see, and jobs that wait on a locked file never hold up Qt's shared pool.
class WriterThreads {
public:
    WriterThreads() {
        for (int i = 0; i < 2; ++i)
            _threads.emplace_back([this] { _run(); });
    }
    ~WriterThreads() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        for (std::thread &t : _threads)
            t.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(_mutex);
            _jobs.push_back(std::move(job));
        }
        _wake.notify_one();
    }

private:
    void _run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(_mutex);
                _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
                if (_jobs.empty())
                    return;
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            job();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    bool _stopping = false;
    std::vector<std::thread> _threads;
};

// The next batch: one write, or every peer write at the front merged into one transaction.
SessionWrite take_batch(std::deque<SessionWrite> &queue) {
    SessionWrite batch = std::move(queue.front());
    queue.pop_front();
    if (batch.kind == SessionWrite::Kind::Entities) {
        while (!queue.empty() && queue.front().kind == SessionWrite::Kind::Entities) {
            batch.rows += queue.front().rows;
            queue.pop_front();
        }
    }
    return batch;
}

void apply(SessionStore &store, const SessionWrite &write) {
    switch (write.kind) {
        case SessionWrite::Kind::Entities:
            store.upsert_entities(write.rows);
            break;
        case SessionWrite::Kind::SelfId:
            store.set_self_user_id(write.self_id);
            break;
        case SessionWrite::Kind::Dc:
            store.set_dc(write.dc);
            break;
        case SessionWrite::Kind::UpdateStates:
            for (const UpdateStateRow &row : write.states)
                store.set_update_state(row);
            break;
    }
}

// One try. False when the file was locked and `may_retry` allows another try; every other outcome
// is final (a failure is logged and the batch dropped: the client's cache in memory still has it).
bool write_once(SessionStore &store, const SessionWrite &write, bool may_retry) {
    try {
        apply(store, write);
        return true;
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        if (may_retry && text.contains(QLatin1String("database is locked")))
            return false;
        LOGGER.warning(QStringLiteral("telegram"), QStringLiteral("entity_cache_write_failed"), text);
        return true;
    }
}

void drain(const std::shared_ptr<SessionWriter::State> &state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->closed || state->queue.empty()) {
            state->scheduled = false;
            return;
        }
        const SessionWrite batch = take_batch(state->queue);
        state->writing = true;
        lock.unlock();
        for (int attempt = 1;; ++attempt) {
            if (write_once(*state->store, batch, attempt < kBackgroundAttempts))
                break;
            std::this_thread::sleep_for(kRetryPause);
            lock.lock();
            if (state->closed) {
                // The store is closing: its closer writes this batch, in its place, without waiting
                // for further tries.
                state->queue.push_front(batch);
                state->writing = false;
                state->scheduled = false;
                state->idle.notify_all();
                return;
            }
            lock.unlock();
        }
        lock.lock();
        state->writing = false;
        state->idle.notify_all();
    }
}

}  // namespace

SessionWriteExecutor background_session_executor() {
    return [](std::function<void()> job) {
        static WriterThreads threads;
        threads.post(std::move(job));
    };
}

SessionWriter::SessionWriter(std::shared_ptr<SessionStore> store, SessionWriteExecutor executor)
    : _state(std::make_shared<State>()) {
    _state->store = std::move(store);
    _state->executor = executor ? std::move(executor) : background_session_executor();
}

SessionWriter::~SessionWriter() {
    close();
}

void SessionWriter::_enqueue(SessionWrite write) {
    bool post = false;
    {
        std::lock_guard lock(_state->mutex);
        if (_state->closed)
            return;
        _state->queue.push_back(std::move(write));
        post = !std::exchange(_state->scheduled, true);
    }
    if (post) {
        std::shared_ptr<State> state = _state;
        _state->executor([state] { drain(state); });
    }
}

void SessionWriter::upsert_entities(QList<EntityRow> rows) {
    if (rows.isEmpty())
        return;
    SessionWrite write;
    write.kind = SessionWrite::Kind::Entities;
    write.rows = std::move(rows);
    _enqueue(std::move(write));
}

void SessionWriter::set_self_user_id(qint64 user_id) {
    SessionWrite write;
    write.kind = SessionWrite::Kind::SelfId;
    write.self_id = user_id;
    _enqueue(std::move(write));
}

void SessionWriter::set_dc(SessionDc dc) {
    SessionWrite write;
    write.kind = SessionWrite::Kind::Dc;
    write.dc = std::move(dc);
    _enqueue(std::move(write));
}

void SessionWriter::set_update_states(QList<UpdateStateRow> rows) {
    if (rows.isEmpty())
        return;
    SessionWrite write;
    write.kind = SessionWrite::Kind::UpdateStates;
    write.states = std::move(rows);
    _enqueue(std::move(write));
}

void SessionWriter::close() {
    std::deque<SessionWrite> rest;
    {
        std::unique_lock lock(_state->mutex);
        if (_state->closed)
            return;
        // The drain job stops after its current batch; the rest is written here, after it, in order.
        _state->closed = true;
        _state->idle.wait(lock, [this] { return !_state->writing; });
        rest.swap(_state->queue);
    }
    while (!rest.empty()) {
        const SessionWrite batch = take_batch(rest);
        write_once(*_state->store, batch, false);
    }
    try {
        _state->store->close();
    } catch (...) {
        // Closing only releases the handle; nothing is left to report.
    }
}

bool SessionWriter::is_closed() const {
    std::lock_guard lock(_state->mutex);
    return _state->closed;
}

int SessionWriter::pending() const {
    std::lock_guard lock(_state->mutex);
    return int(_state->queue.size());
}

}  // namespace tg
