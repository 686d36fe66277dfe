/*
 * Starts a program with fork and exec and owns it until it is reaped. The constructor blocks on a
 * pipe until exec succeeds or the child reports an errno value, so an object it has built stands
 * for a program that really started. After that, running() and stop() share pid_ and status_:
 * whichever reaps the child stores its wait status and sets pid_ to -1, so a later call cannot
 * signal a process id that the kernel has given to another process. Moving hands the child over,
 * and the destructor calls stop().
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "transport/UniqueFd.h"

extern char** environ;

namespace kaveli::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, const Options& options) {
    if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argument vector");
    // Everything the child needs is built before fork: after it, only system calls.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
    for (auto& extra : options.extraEnv) envStrings.push_back(extra);
    std::vector<char*> env;
    // The pointers are taken only once envStrings is complete, because growing the vector would
    // move the strings and leave earlier pointers dangling.
    for (auto& e : envStrings) env.push_back(e.data());
    env.push_back(nullptr);

    UniqueFd outFd;
    if (!options.outputPath.empty()) {
        outFd.reset(
            ::open(options.outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (!outFd) throw std::runtime_error("cannot open " + options.outputPath);
    }
    // A pipe that closes on a successful exec tells the parent whether exec worked.
    UniqueFd execRead, execWrite;
    if (int fds[2]; ::pipe2(fds, O_CLOEXEC) == 0) {
        execRead.reset(fds[0]);
        execWrite.reset(fds[1]);
    } else {
        throw std::runtime_error("pipe failed");
    }

    // Read before the fork so that the child can notice a parent that died before the death signal
    // was armed, a case in which that signal would not come.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only system calls from here on; nothing returns, so no destructor runs.
        execRead.reset();
        if (outFd) {
            ::dup2(outFd.get(), STDOUT_FILENO);
            ::dup2(outFd.get(), STDERR_FILENO);
        }
        int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // dup2 keeps the copy open
        if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
        // Make the child's fate independent of signals the test process blocks.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int err = 0;
        if (options.dieWithParent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);  // the parent is already gone
        }
        if (options.beforeExec && !options.beforeExec()) {
            err = errno != 0 ? errno : EPERM;
        } else {
            ::execvpe(args[0], args.data(), env.data());
            err = errno;
        }
        (void)!::write(execWrite.get(), &err, sizeof err);
        ::_exit(127);
    }
    // The parent must close its own write end: while it stays open, the read below would not see
    // end of file after a successful exec and would block.
    execWrite.reset();
    outFd.reset();
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(execRead.get(), &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    execRead.reset();
    pid_ = pid;
    // A whole int arrives only when the child failed before or in exec; end of file gives n == 0.
    // The child is reaped here because a throwing constructor gets no destructor call.
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(childErr));
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
        status_ = status;
        pid_ = -1;
        return false;
    }
    return rc == 0;
}

int ChildProcess::stop(double graceSeconds) {
    // A child already reaped by running() still yields its real wait status here.
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds);
    int status = 0;
    while (true) {
        pid_t rc = ::waitpid(pid_, &status, WNOHANG);
        if (rc == pid_ || (rc < 0 && errno != EINTR)) break;
        // SIGKILL cannot be caught or ignored, so the wait that follows it may block without a
        // deadline.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    status_ = status;
    return status;
}

}  // namespace kaveli::test
