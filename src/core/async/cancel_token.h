#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

// Cancellation is cooperative: QCoro tasks cannot be stopped from outside, so an owner cancels the
// *operation* by cancelling its token, and every wait of ours (sleeps, lock waits, pending results,
// RPC waits) listens to that token and resumes with CancelledError. The coroutine then unwinds
// normally and its RAII guards release what it holds.

namespace async_detail {
struct CancelState;
}

// Keeps a callback registered on a token; unregisters when destroyed or reset. Move-only.
// A callback that cancel() has already picked up may still run after reset(): callbacks must only
// touch state they own (shared pointers), never the registrant's stack or members.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration &&other) noexcept;
    CancelRegistration &operator=(CancelRegistration &&other) noexcept;
    CancelRegistration(const CancelRegistration &) = delete;
    CancelRegistration &operator=(const CancelRegistration &) = delete;
    ~CancelRegistration();

    void reset();
    bool active() const { return _id != 0; }

private:
    friend class CancelToken;
    CancelRegistration(std::weak_ptr<async_detail::CancelState> state, quint64 id);
    std::weak_ptr<async_detail::CancelState> _state;
    quint64 _id = 0;
};

// A shared cancellation flag. Copies share one state; a default-constructed token is a fresh, live
// token that nobody else can cancel unless it is copied to them.
// Any thread: the flag and the callback list are guarded; callbacks run synchronously on the thread
// that calls cancel(), in registration order, and must be short and thread-safe.
class CancelToken {
public:
    CancelToken();

    // Idempotent. Runs (and forgets) every registered callback, then cancels every live child.
    void cancel() const;
    bool is_cancelled() const;
    // Throws CancelledError when cancelled. For the checks between steps of a long operation.
    void throw_if_cancelled() const;

    // A new token that is cancelled when this one is (at once when this one already is). Cancelling
    // the child never touches the parent. The child unlinks itself from the parent when its last
    // copy goes away, so short-lived children of a long-lived token do not pile up.
    CancelToken child() const;

    // Registers `callback` to run once on cancellation; runs it at once, on this thread, when the
    // token is already cancelled (the returned registration is then inactive).
    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

    bool operator==(const CancelToken &other) const { return _state == other._state; }

private:
    explicit CancelToken(std::shared_ptr<async_detail::CancelState> state);
    std::shared_ptr<async_detail::CancelState> _state;
};
