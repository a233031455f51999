#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace test_support {

// A program started with posix_spawn, killed and reaped with its object when still running.
// Tests start programs this way rather than with QProcess: QProcess forks this process, which by
// then runs threads (thread pools of earlier cases), and a ThreadSanitizer build does not support
// a fork of a multi-threaded process. posix_spawn starts the program without a forked copy of this
// process running our code.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts `program` (a path) with `arguments`; its output goes to /dev/null unless
    // `keep_output`. False when it could not be started.
    bool start(const QString &program, const QStringList &arguments = {}, bool keep_output = false);
    // The process id while started and not yet reaped; 0 otherwise.
    pid_t pid() const { return _pid; }
    // Spins the event loop until the program ends, at most `limit`. Its exit code; none when it
    // did not end in time, was killed by a signal or was never started.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

private:
    pid_t _pid = 0;
};

}  // namespace test_support
