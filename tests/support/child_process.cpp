/*
 * Launches a program, polls for its exit and reaps it. The state shared by the methods is _pid:
 * above zero it names a child that still has to be reaped. start() sets it, wait_for_exit() clears
 * it once waitpid has collected the child, and the destructor kills and reaps one that is left.
 */
#include "support/child_process.h"

#include "support/coro_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace test_support {

bool ChildProcess::start(const QString &program, const QStringList &arguments, bool keep_output) {
    if (_pid > 0)
        return false;
    std::vector<std::string> words{program.toStdString()};
    for (const QString &argument : arguments)
        words.push_back(argument.toStdString());
    // argv points into the strings held by words, so it is filled only after words has stopped
    // growing; a later push_back could move the strings.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!keep_output) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return false;
    _pid = pid;
    return true;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
    if (_pid <= 0)
        return std::nullopt;
    int status = 0;
    const bool ended = spin_until([&] { return waitpid(_pid, &status, WNOHANG) == _pid; }, limit);
    if (!ended)
        return std::nullopt;
    // A reaped pid can be reused by the system, so it is forgotten before the destructor could
    // signal it.
    _pid = 0;
    if (!WIFEXITED(status))
        return std::nullopt;
    return WEXITSTATUS(status);
}

ChildProcess::~ChildProcess() {
    if (_pid > 0) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
    }
}

}  // namespace test_support
