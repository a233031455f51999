/*
 * Keeps a flag and an ordered callback map behind a mutex, in a state that token copies share.
 * Registering adds a callback under an id, and the returned registration erases it by that id;
 * cancelling sets the flag, empties the map and runs what was in it. A child token is a separate
 * state whose cancellation is one such callback on the parent.
 */
#include "core/async/cancel_token.h"

#include "core/app_error.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace async_detail {

struct CancelState {
    std::mutex mutex;
    bool cancelled = false;
    // Ids start at 1 because a registration with id 0 counts as inactive.
    quint64 next_id = 1;
    std::map<quint64, std::function<void()>> callbacks;  // ordered: registration order
    // A child's link to its parent: unregistered when the child's last copy goes away.
    CancelRegistration parent_link;

    // The caller must hold the mutex; add() does not lock it.
    quint64 add(std::function<void()> callback) {
        quint64 id = next_id++;
        callbacks.emplace(id, std::move(callback));
        return id;
    }
};

}  // namespace async_detail

using async_detail::CancelState;

CancelRegistration::CancelRegistration(std::weak_ptr<CancelState> state, quint64 id)
    : _state(std::move(state)), _id(id) {}

// The source's id becomes 0, so its destructor does not unregister the callback that now belongs
// to this object.
CancelRegistration::CancelRegistration(CancelRegistration &&other) noexcept
    : _state(std::move(other._state)), _id(std::exchange(other._id, 0)) {}

CancelRegistration &CancelRegistration::operator=(CancelRegistration &&other) noexcept {
    if (this != &other) {
        reset();
        _state = std::move(other._state);
        _id = std::exchange(other._id, 0);
    }
    return *this;
}

CancelRegistration::~CancelRegistration() {
    reset();
}

void CancelRegistration::reset() {
    if (_id == 0)
        return;
    // If the state is already gone, its callbacks went with it and there is nothing to erase.
    if (auto state = _state.lock()) {
        std::lock_guard lock(state->mutex);
        state->callbacks.erase(_id);
    }
    _id = 0;
    _state.reset();
}

CancelToken::CancelToken() : _state(std::make_shared<CancelState>()) {}

CancelToken::CancelToken(std::shared_ptr<CancelState> state) : _state(std::move(state)) {}

void CancelToken::cancel() const {
    std::map<quint64, std::function<void()>> callbacks;
    {
        std::lock_guard lock(_state->mutex);
        if (_state->cancelled)
            return;
        _state->cancelled = true;
        callbacks.swap(_state->callbacks);
    }
    // Runs without the mutex, which is not recursive: a callback may ask is_cancelled() or reset a
    // registration on this same token, and would deadlock if it were held.
    for (auto &[id, callback] : callbacks)
        callback();
}

bool CancelToken::is_cancelled() const {
    std::lock_guard lock(_state->mutex);
    return _state->cancelled;
}

void CancelToken::throw_if_cancelled() const {
    if (is_cancelled())
        throw CancelledError();
}

CancelRegistration CancelToken::on_cancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(_state->mutex);
        // The flag is tested and the callback added under one lock, so a concurrent cancel()
        // either finds the callback in the map or has set the flag first and leaves the call to
        // this thread.
        if (!_state->cancelled)
            return CancelRegistration(_state, _state->add(std::move(callback)));
    }
    callback();
    return {};
}

CancelToken CancelToken::child() const {
    auto child_state = std::make_shared<CancelState>();
    std::weak_ptr<CancelState> weak_child = child_state;
    // The parent holds only a weak link, so a forgotten child costs the parent nothing but this entry,
    // and the entry goes when the child does.
    CancelRegistration link = on_cancel([weak_child] {
        if (auto state = weak_child.lock())
            CancelToken(state).cancel();
    });
    std::lock_guard lock(child_state->mutex);
    child_state->parent_link = std::move(link);
    return CancelToken(child_state);
}
