#pragma once
// A child program started with an argument vector (never through a shell),
// stopped with SIGTERM and reaped by its owner.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kaveli::test {

struct ChildProcessOptions {
    /// stdout and stderr of the child go to this file (appended); empty: inherited.
    std::string outputPath;
    /// Extra environment entries "NAME=value" on top of the current environment.
    std::vector<std::string> extraEnv;
    /// Runs in the child between fork and exec; must only make system calls
    /// (no allocation, no locks). Returning false makes the child exit with 127.
    std::function<bool()> beforeExec;
    /// The child gets SIGTERM when the thread that started it ends (a test
    /// that crashes or times out leaves no daemon behind).
    bool dieWithParent = true;
};

class ChildProcess {
  public:
    using Options = ChildProcessOptions;

    ChildProcess() = default;
    /// Starts argv[0] (a path, or a name looked up on PATH) with the arguments.
    /// Throws std::runtime_error when the program cannot be started.
    explicit ChildProcess(std::vector<std::string> argv, const Options& options = {});
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    /// Stops the child if it still runs.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    /// True while the child has not exited (reaps it when it has).
    bool running();
    /// SIGTERM, then waits up to `graceSeconds` before SIGKILL; returns the
    /// wait status (or -1 when there was no child).
    int stop(double graceSeconds = 5.0);

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace kaveli::test
