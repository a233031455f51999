#pragma once

#include <QObject>

#include <mutex>
#include <type_traits>
#include <utility>

namespace async_detail {
// Recursive: a signal delivered directly (same thread) reaches a relay that passes the fence while
// its emitter still holds it.
inline std::recursive_mutex &queued_signal_fence() {
    static std::recursive_mutex fence;
    return fence;
}
}  // namespace async_detail

// Signals emitted on one thread and delivered queued on another cross Qt's event queue, whose lock
// a ThreadSanitizer build cannot see (Qt is not built with it): the arguments copied on the emitting
// thread then look unsynchronised with their use and destruction on the receiving thread. Emitting
// with emit_across_threads and receiving through connect_across_threads passes each hand-over
// through a mutex of ours as well. The fence is held only while the signal is emitted (a queued
// delivery is a copy and a post; a direct one runs the slot, which must not wait for another thread).

// Emits `signal` of `sender` with `args` while holding the fence.
template <typename Sender, typename... Params, typename... Args>
void emit_across_threads(Sender *sender, void (Sender::*signal)(Params...), Args &&...args) {
    std::lock_guard fence(async_detail::queued_signal_fence());
    (sender->*signal)(std::forward<Args>(args)...);
}

// Connects `signal` to `slot` (a member function of `receiver`, or a callable) like QObject::connect;
// the receiving side passes the fence before it touches the arguments.
template <typename Sender, typename... Params, typename Receiver, typename Slot>
QMetaObject::Connection connect_across_threads(Sender *sender, void (Sender::*signal)(Params...),
                                               Receiver *receiver, Slot slot,
                                               Qt::ConnectionType type = Qt::AutoConnection) {
    auto relay = [receiver, slot](Params... args) {
        { std::lock_guard fence(async_detail::queued_signal_fence()); }
        if constexpr (std::is_member_function_pointer_v<Slot>)
            (receiver->*slot)(args...);
        else
            slot(args...);
    };
    return QObject::connect(sender, signal, receiver, std::move(relay), type);
}
