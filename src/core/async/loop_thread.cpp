#include "core/async/loop_thread.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace {

// The loop LoopThread::Runner turns on this thread, for quit() to end. A plain QEventLoop rather
// than QThread::exec(): QThread::exit() would also refuse the loop that lets unfinished work unwind
// afterwards.
thread_local QEventLoop *t_work_loop = nullptr;

// How long an ending loop keeps turning for its unfinished work to unwind.
constexpr int kUnwindMs = 2000;

}  // namespace

class LoopThread::Runner : public QThread {
public:
    explicit Runner(std::shared_ptr<Shared> shared) : _shared(std::move(shared)) {}

protected:
    void run() override {
        const std::shared_ptr<async_detail::ThreadInbox> inbox = async_detail::ThreadInbox::current();
        CancelToken ending;
        inbox->set_ending_token(ending);
        std::vector<PendingResult<bool>> waiters;
        {
            std::lock_guard lock(_shared->mutex);
            _shared->inbox = inbox;
            _shared->ready = !_shared->ended;
            waiters.swap(_shared->ready_waiters);
        }
        for (const auto &waiter : waiters)
            waiter.set_value(true);
        waiters.clear();
        bool quit_early = false;
        {
            std::lock_guard lock(_shared->mutex);
            quit_early = _shared->ended;
        }
        if (!quit_early) {
            QEventLoop loop;
            t_work_loop = &loop;
            loop.exec();
            t_work_loop = nullptr;
        }

        // Work that never finished cannot finish any more: its callers learn it now instead of
        // waiting for ever. The hooks stay registered until the work's own frame ends.
        std::vector<std::function<void()>> unfinished;
        {
            std::lock_guard lock(_shared->mutex);
            _shared->ready = false;
            _shared->ended = true;
            for (const auto &entry : _shared->outstanding)
                unfinished.push_back(entry.second);
            waiters.swap(_shared->ready_waiters);
            _shared->inbox.reset();
        }
        for (const auto &fail : unfinished)
            fail();
        for (const auto &waiter : waiters)
            waiter.set_value(false);
        _unwind_unfinished(ending);
    }

private:
    // Wakes every wait still suspended on this loop with CancelledError and keeps the loop turning
    // (bounded) until the work's frames have ended, so their frames, their objects and the errors
    // they hold are freed here rather than left suspended when the thread ends.
    void _unwind_unfinished(const CancelToken &ending) {
        ending.cancel();
        QEventLoop loop;
        QDeadlineTimer deadline(kUnwindMs);
        QTimer poll;
        poll.setInterval(1);
        int quiet_ticks = 0;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            bool done = false;
            {
                std::lock_guard lock(_shared->mutex);
                done = _shared->outstanding.empty();
            }
            // A few more turns for what the work left spawned (already woken by the cancellation).
            if (done)
                ++quiet_ticks;
            if (quiet_ticks >= 3 || deadline.hasExpired())
                loop.quit();
        });
        poll.start();
        loop.exec();
    }

    std::shared_ptr<Shared> _shared;
};

LoopThread::LoopThread(QString object_name)
    : _shared(std::make_shared<Shared>()), _thread(std::make_unique<Runner>(_shared)) {
    _thread->setObjectName(object_name);
}

LoopThread::~LoopThread() {
    quit();
    if (_thread->isRunning() && !_thread->wait(5000)) {
        // A loop that does not end would crash the process when its QThread is destroyed.
        (void)_thread.release();
    }
}

void LoopThread::start() {
    _thread->start();
}

bool LoopThread::is_ready() const {
    std::lock_guard lock(_shared->mutex);
    return _shared->ready && !_shared->ended;
}

bool LoopThread::has_ended() const {
    std::lock_guard lock(_shared->mutex);
    return _shared->ended;
}

QThread *LoopThread::thread() const {
    return _thread.get();
}

QCoro::Task<bool> LoopThread::wait_ready(double seconds, CancelToken token) {
    PendingResult<bool> result;
    {
        std::lock_guard lock(_shared->mutex);
        if (_shared->ended)
            co_return false;
        if (_shared->ready)
            co_return true;
        _shared->ready_waiters.push_back(result);
    }
    bool ready = false;
    try {
        ready = co_await wait_for_result<bool>(result, seconds, token);
    } catch (const TimeoutError &) {
        ready = false;
    }
    co_return ready;
}

bool LoopThread::post(std::function<void()> work) {
    std::shared_ptr<async_detail::ThreadInbox> inbox;
    {
        std::lock_guard lock(_shared->mutex);
        if (!_shared->ready || _shared->ended)
            return false;
        inbox = _shared->inbox;
    }
    inbox->post(std::move(work));
    return true;
}

void LoopThread::quit() {
    {
        std::lock_guard lock(_shared->mutex);
        if (!_shared->ready) {
            _shared->ended = true;  // a loop not yet started ends as soon as it starts
            return;
        }
    }
    // Through the loop's own inbox, so the end comes after the work already queued.
    post([] {
        if (t_work_loop)
            t_work_loop->quit();
    });
}

bool LoopThread::wait(int ms) {
    if (!_thread->isRunning())
        return true;
    return _thread->wait(ms);
}

quint64 LoopThread::_register_outstanding(std::function<void()> fail) {
    std::lock_guard lock(_shared->mutex);
    if (!_shared->ready || _shared->ended)
        return 0;
    const quint64 id = _shared->next_id++;
    _shared->outstanding.emplace(id, std::move(fail));
    return id;
}

void LoopThread::_unregister_outstanding(quint64 id) {
    std::lock_guard lock(_shared->mutex);
    _shared->outstanding.erase(id);
}
