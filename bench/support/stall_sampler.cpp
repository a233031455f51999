/*
 * Prints the call stack of a thread whose event loop has stopped turning. A 1 ms timer on that
 * thread stores the time of its last pulse, and a watchdog thread compares it with the clock. When
 * the gap is too long, the watchdog sends SIGUSR2 to the stalled thread, whose handler records its
 * own stack in globals, and the watchdog then writes it out. Those globals and the signal handler
 * are process-wide, so only one sampler can run at a time.
 */
#include "support/stall_sampler.h"

#include <QTimer>

#ifdef Q_OS_LINUX
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr int MAX_FRAMES = 64;
void *g_frames[MAX_FRAMES];
std::atomic<int> g_frame_count{0};
std::atomic<bool> g_captured{false};

qint64 now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void capture(int) {
    // The count is stored before the flag, so a watchdog that sees the flag set also sees the
    // finished frames.
    g_frame_count.store(backtrace(g_frames, MAX_FRAMES));
    g_captured.store(true);
}

}  // namespace

struct StallSampler::Impl {
    std::atomic<qint64> last_pulse{0};
    std::atomic<bool> stopping{false};
    // Taken when Impl is constructed, so the thread that creates the sampler is the one that gets
    // sampled.
    pthread_t gui = pthread_self();
    QTimer pulse;
    std::thread watchdog;
};

StallSampler::StallSampler(int threshold_ms, int every_ms) : _impl(new Impl) {
    // backtrace() loads the unwinder on its first call; that must not happen inside the handler.
    void *warm[4];
    backtrace(warm, 4);
    struct sigaction action {};
    action.sa_handler = capture;
    sigemptyset(&action.sa_mask);
    // Lets many system calls interrupted by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &action, nullptr);

    Impl *impl = _impl;
    // Set before the watchdog starts; a value of 0 would look like an enormous stall.
    impl->last_pulse.store(now_ns());
    impl->pulse.setTimerType(Qt::PreciseTimer);
    impl->pulse.setInterval(1);
    QObject::connect(&impl->pulse, &QTimer::timeout, [impl] { impl->last_pulse.store(now_ns()); });
    impl->pulse.start();
    impl->watchdog = std::thread([impl, threshold_ms, every_ms] {
        qint64 sampled_stall = 0;  // the pulse of the stall last sampled, and when
        qint64 sampled_at = 0;
        while (!impl->stopping.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const qint64 pulse = impl->last_pulse.load();
            const qint64 now = now_ns();
            const qint64 stalled_ms = (now - pulse) / 1000000;
            if (stalled_ms < threshold_ms)
                continue;
            // The pulse time stays fixed during a stall and so identifies it. With a threshold of
            // 100 and an interval of 50, one stall is sampled at about 100, 150 and 200 ms, while
            // a new stall is sampled as soon as it passes the threshold.
            if (pulse == sampled_stall && (now - sampled_at) / 1000000 < every_ms)
                continue;
            sampled_stall = pulse;
            sampled_at = now;
            g_captured.store(false);
            pthread_kill(impl->gui, SIGUSR2);
            for (int i = 0; i < 100 && !g_captured.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!g_captured.load())
                continue;
            std::fprintf(stderr, "stall-stack %lld ms:\n", static_cast<long long>(stalled_ms));
            // The frames go straight to the descriptor, past stdio's buffer, so the heading has to
            // be flushed first.
            std::fflush(stderr);
            backtrace_symbols_fd(g_frames, g_frame_count.load(), STDERR_FILENO);
        }
    });
}

StallSampler::~StallSampler() {
    // The thread is joined before the default action returns, because an unhandled SIGUSR2 ends
    // the process, and before the state it reads is deleted.
    _impl->stopping.store(true);
    _impl->watchdog.join();
    signal(SIGUSR2, SIG_DFL);
    delete _impl;
}

#else

struct StallSampler::Impl {};
StallSampler::StallSampler(int, int) {}
StallSampler::~StallSampler() = default;

#endif
