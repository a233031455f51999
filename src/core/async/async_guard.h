#pragma once

#include <memory>

namespace async_detail {
// What a guard gives back on release: one permit or the lock of the primitive that granted it.
class Releasable {
public:
    virtual ~Releasable() = default;
    virtual void release_one() = 0;
};
}  // namespace async_detail

// Proof of holding an AsyncMutex, a permit of an AsyncSemaphore or a PriorityAsyncLock; gives it back
// when destroyed (also while an exception unwinds) or on release(). Move-only. It keeps the
// primitive's state alive, so releasing after the primitive itself was destroyed is harmless.
// Same thread as the primitive that granted it.
class AsyncGuard {
public:
    AsyncGuard() = default;
    explicit AsyncGuard(std::shared_ptr<async_detail::Releasable> target) : _target(std::move(target)) {}
    AsyncGuard(AsyncGuard &&other) noexcept = default;
    AsyncGuard &operator=(AsyncGuard &&other) noexcept {
        if (this != &other) {
            release();
            _target = std::move(other._target);
        }
        return *this;
    }
    AsyncGuard(const AsyncGuard &) = delete;
    AsyncGuard &operator=(const AsyncGuard &) = delete;
    ~AsyncGuard() { release(); }

    void release() {
        if (auto target = std::move(_target))
            target->release_one();
    }
    bool owns() const { return _target != nullptr; }

private:
    std::shared_ptr<async_detail::Releasable> _target;
};
