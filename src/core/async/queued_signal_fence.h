#pragma once

#include <QObject>

#include <mutex>
#include <type_traits>
#include <utility>

namespace async_detail {
inline std::mutex &queued_signal_fence() {
    static std::mutex fence;
    return fence;
}
}  // namespace async_detail

// Signals of a worker living on its own QThread reach the GUI thread through Qt's event queue,
// whose lock a ThreadSanitizer build cannot see (Qt is not built with it): the arguments copied on
// the worker then look unsynchronised with their use and destruction on the receiving thread.
// Emitting with emit_across_threads and receiving through connect_across_threads passes each
// hand-over through a mutex of ours as well. Such workers emit a handful of signals; the cost is
// nothing.

// Emits `signal` of `sender` with `args` while holding the fence. A direct connection of the signal
// must not emit across threads again.
template <typename Sender, typename... Params, typename... Args>
void emit_across_threads(Sender *sender, void (Sender::*signal)(Params...), Args &&...args) {
    std::lock_guard fence(async_detail::queued_signal_fence());
    (sender->*signal)(std::forward<Args>(args)...);
}

// Connects `signal` to `slot` (a member function of `receiver`, or a callable), always queued; the
// receiving side passes the fence before it touches the arguments.
template <typename Sender, typename... Params, typename Receiver, typename Slot>
QMetaObject::Connection connect_across_threads(Sender *sender, void (Sender::*signal)(Params...),
                                               Receiver *receiver, Slot slot) {
    auto relay = [receiver, slot](Params... args) {
        { std::lock_guard fence(async_detail::queued_signal_fence()); }
        if constexpr (std::is_member_function_pointer_v<Slot>)
            (receiver->*slot)(args...);
        else
            slot(args...);
    };
    return QObject::connect(sender, signal, receiver, std::move(relay), Qt::QueuedConnection);
}
