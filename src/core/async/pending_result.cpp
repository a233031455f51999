#include "core/async/pending_result.h"

#include <QThread>
#include <QThreadPool>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <deque>

namespace async_detail {

namespace {

const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Lives in the inbox's thread and runs its queue when the wake-up event arrives.
class InboxAnchor : public QObject {
public:
    explicit InboxAnchor(std::weak_ptr<ThreadInbox::Impl> impl) : _impl(std::move(impl)) {}
    bool event(QEvent *event) override;

private:
    std::weak_ptr<ThreadInbox::Impl> _impl;
};

}  // namespace

struct ThreadInbox::Impl {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool wake_pending = false;
    InboxAnchor *anchor = nullptr;

    // The last owner lets go either on the inbox's own thread as it ends (its thread-local handle)
    // or after that thread has ended; either way nothing runs the anchor's events any more.
    ~Impl() { delete anchor; }

    void drain() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(queue);
            wake_pending = false;
        }
        for (auto &work : batch)
            work();
    }
};

bool InboxAnchor::event(QEvent *event) {
    // The event is not even looked at: it was allocated on the posting thread, and only the inbox's
    // mutex (which a ThreadSanitizer build can see, unlike Qt's event queue) orders that thread's
    // work before ours. Draining an empty queue is harmless, so any event may drain.
    if (auto impl = _impl.lock())
        impl->drain();
    return QObject::event(event);
}

std::shared_ptr<ThreadInbox> ThreadInbox::current() {
    thread_local std::shared_ptr<ThreadInbox> inbox;
    if (!inbox) {
        inbox = std::make_shared<ThreadInbox>();
        inbox->impl = std::make_shared<Impl>();
        inbox->impl->anchor = new InboxAnchor(inbox->impl);
    }
    return inbox;
}

void ThreadInbox::post(std::function<void()> work) {
    bool wake = false;
    {
        std::lock_guard lock(impl->mutex);
        impl->queue.push_back(std::move(work));
        wake = !std::exchange(impl->wake_pending, true);
    }
    // The event carries nothing of ours: the work crossed over through the mutex above.
    if (wake)
        QCoreApplication::postEvent(impl->anchor, new QEvent(kDrainEvent));
}

void ThreadInbox::drain() {
    impl->drain();
}

}  // namespace async_detail

QThreadPool *blocking_pool() {
    // Jobs here mostly wait (locks, disk, proxies), so more of them than cores may run at once.
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(8);
        made->setObjectName(QStringLiteral("blocking-pool"));
        return made;
    }();
    return pool;
}

QThreadPool *image_decode_pool() {
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
        made->setThreadPriority(QThread::IdlePriority);
        made->setObjectName(QStringLiteral("image-decode-pool"));
        return made;
    }();
    return pool;
}

namespace async_detail {
std::mutex &pool_handoff_fence() {
    static std::mutex fence;
    return fence;
}
}  // namespace async_detail
