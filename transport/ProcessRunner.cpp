/*
 * Runs a child program to its end, collecting standard output, standard error and exit status, and
 * manages a temporary directory that is deleted with the object owning it. A run has a fixed
 * order: pipes, file actions, argument and environment arrays, spawn, closing the parent's write
 * ends, draining both pipes, reaping the child. Failure to start throws std::system_error, while a
 * program that starts and then fails is reported only through the returned status. The two parts
 * share no state.
 */
#include "transport/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "transport/UniqueFd.h"

extern char** environ;

namespace kaveli {

namespace {

// Takes the error number as an argument because the posix_spawn functions return it instead of
// setting errno.
[[noreturn]] void throwErrno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes on
    // descriptors 1 and 2 lose the flag and survive.
    if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno, "pipe");
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
}

class SpawnActions {
  public:
    SpawnActions() {
        if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0)
            throwErrno(rc, "posix_spawn");
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workDir,
                         const std::vector<EnvEntry>& extraEnv) {
    UniqueFd outRead, outWrite, errRead, errWrite;
    makePipe(outRead, outWrite);
    makePipe(errRead, errWrite);

    SpawnActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), errWrite.get(), STDERR_FILENO);
    // A child that reads standard input gets end of file at once instead of consuming the parent's
    // input.
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!workDir.empty()) {
        posix_spawn_file_actions_addchdir_np(actions.get(), workDir.c_str());
    }

    std::vector<std::string> argvStore;
    argvStore.reserve(args.size() + 1);
    argvStore.push_back(program);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argvStore, which must not change until the spawn has returned.
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The inherited environment, with the added variables replacing any of
    // the same name; they exist in the child only.
    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : extraEnv) {
            // The "=" is part of the comparison: for PATH five characters are compared, so
            // PATH=/bin is replaced but PATHEXT=x is kept.
            if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        }
        if (!replaced) envStore.push_back(std::move(entry));
    }
    for (const auto& [name, value] : extraEnv) envStore.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
    // The spawn call has returned and no longer needs these strings; wiping before the check
    // covers a failed start too.
    for (auto& e : envStore) std::fill(e.begin(), e.end(), '\0');
    if (rc != 0) throwErrno(rc, "Cannot start " + program);
    // While the parent holds a write end, the pipes never report end of file and the loop below
    // would not finish.
    outWrite.reset();
    errWrite.reset();

    ProgramResult result;
    std::array<char, 4096> buffer{};
    // Both pipes are watched together: draining one first could leave the child blocked on the
    // other once that is full.
    std::array<pollfd, 2> fds{{{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll skips negative descriptors; the UniqueFd still closes the real one.
                fds[i].fd = -1;
                --open;
                continue;
            }
            if (i == 0) {
                result.out.insert(result.out.end(), buffer.begin(), buffer.begin() + n);
            } else {
                result.err.append(buffer.data(), static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives 0 to 255, so -1 marks a child ended otherwise, such as by a signal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

PrivateTempDir::PrivateTempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp creates the directory with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) throwErrno(errno, "mkdtemp " + pattern);
    // mkdtemp has replaced the X characters in place, so pattern now holds the real path.
    path_ = pattern;
}

PrivateTempDir::~PrivateTempDir() {
    remove();
}

// The source is left with an empty path, so its destructor deletes nothing.
PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

// An empty path means no directory is owned. Errors are dropped because the destructor and the
// noexcept move assignment call this.
void PrivateTempDir::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void PrivateTempDir::write(const std::string& name, ByteSpan data) const {
    const auto file = path_ / name;
    // Mode 0600 applies only when the file is created; an existing one is truncated and keeps its
    // mode.
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throwErrno(errno, "Cannot write " + file.string());
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "Cannot write " + file.string());
        }
        // A write may be partial: if 4096 of 10000 bytes are taken, the next pass sends the
        // remaining 5904.
        done += static_cast<std::size_t>(n);
    }
}

Bytes PrivateTempDir::read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    if (!in) throwErrno(ENOENT, "Cannot read " + (path_ / name).string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kaveli
