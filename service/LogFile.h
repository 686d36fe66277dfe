#pragma once
// The operating system's side of the service log: the file that every
// process of the service appends to, and the lock they share around each
// write and rotation. The rotation itself (which backup becomes which) is
// the same everywhere and lives in Logger.cpp; each platform supplies this
// class in its own file (service/posix/LogFile.cpp, service/windows/...).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace kaveli::service {

class LogFile {
  public:
    /// Opens `path` for appending, creating it; other processes may have it
    /// open too, and another process may rename it while it is open. Throws
    /// std::system_error.
    explicit LogFile(std::filesystem::path path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    /// Waits for, then holds, the lock that every process logging to this
    /// path takes (not this process's other threads: the caller's mutex).
    void lock();
    void unlock() noexcept;

    /// Opens the path again when the file open is no longer the one at the
    /// path: another process rotated it.
    void reopenIfMoved();
    /// Opens the path again (after this process rotated the file).
    void reopen();
    /// The size of the open file in bytes.
    std::uint64_t size() const;
    /// Appends `data` whole at the end of the file.
    void write(std::string_view data);

    const std::filesystem::path& path() const { return path_; }

  private:
    struct Handles;
    std::filesystem::path path_;
    std::unique_ptr<Handles> handles_;
};

}  // namespace kaveli::service
