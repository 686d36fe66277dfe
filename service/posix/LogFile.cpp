// The log file on POSIX systems: O_APPEND writes, and an flock on the log's
// directory that every process holds around its writes and rotations.

#include "service/LogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "transport/UniqueFd.h"

namespace kaveli::service {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// O_APPEND puts each write at the current end of the file, so processes sharing the log do not
// overwrite each other; O_CLOEXEC keeps the descriptor out of programs the service starts.
UniqueFd openForAppend(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) throwErrno("open log file " + path.string());
    return fd;
}

}  // namespace

struct LogFile::Handles {
    UniqueFd dir;  // held open for the lock: the file itself moves on rotation
    UniqueFd file;
};

LogFile::LogFile(std::filesystem::path path)
    : path_(std::move(path)), handles_(std::make_unique<Handles>()) {
    std::filesystem::path dir = path_.parent_path();
    // A bare file name such as "a.log" has an empty parent path, which open() would reject; "."
    // names the same directory.
    if (dir.empty()) dir = ".";
    handles_->dir.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!handles_->dir) throwErrno("open log directory " + dir.string());
    handles_->file = openForAppend(path_);
}

LogFile::~LogFile() = default;

// Blocks until the other holder lets go, and waits again when a signal interrupts it. The lock is
// advisory: it holds back only those who also take it.
void LogFile::lock() {
    while (::flock(handles_->dir.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throwErrno("flock");
    }
}

void LogFile::unlock() noexcept {
    ::flock(handles_->dir.get(), LOCK_UN);
}

// Compares inode and device of the open file with those now at the path. A path that cannot be
// examined counts as moved too, so a deleted log is created anew.
void LogFile::reopenIfMoved() {
    struct stat ours {};
    struct stat current {};
    if (::fstat(handles_->file.get(), &ours) != 0 || ::stat(path_.c_str(), &current) != 0 ||
        ours.st_ino != current.st_ino || ours.st_dev != current.st_dev) {
        reopen();
    }
}

// If opening throws, the assignment does not happen and the old descriptor stays in use.
void LogFile::reopen() {
    handles_->file = openForAppend(path_);
}

std::uint64_t LogFile::size() const {
    struct stat st {};
    if (::fstat(handles_->file.get(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// write() may take only part of the data: of 100 bytes with 60 taken, the next round offers the
// last 40.
void LogFile::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(handles_->file.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write to log file");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace kaveli::service
