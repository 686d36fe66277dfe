#pragma once
// Starting an external program by argument vector (no shell is involved), and
// private working directories. The card library starts no program: the runner
// serves the service's start-up (port takeover, notice) and the tests.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/Bytes.h"

namespace kaveli {

/// What a finished program left behind.
struct ProgramResult {
    Bytes out;        // everything written on standard output
    std::string err;  // everything written on standard error
    int status = -1;  // exit code, or -1 when the program did not exit normally

    std::string outText() const { return std::string(out.begin(), out.end()); }
};

/// One variable added to the child's environment only.
using EnvEntry = std::pair<std::string, std::string>;

/// Starts `program` (searched on PATH when it holds no slash) with `args`,
/// in `workDir` when it is not empty, with `extraEnv` added to the inherited
/// environment and standard input from /dev/null. Reads both pipes at once
/// until the child closes them, then reaps it. Throws std::system_error when
/// the program cannot be started.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workDir = {},
                         const std::vector<EnvEntry>& extraEnv = {});

/// A directory of mode 0700 under the system's temporary directory, named
/// `prefix` and six random characters, removed with everything in it when
/// the owner goes out of scope (removal failures are ignored). Throws
/// std::system_error when it cannot be made.
class PrivateTempDir {
  public:
    explicit PrivateTempDir(std::string_view prefix = "kaveli-");
    ~PrivateTempDir();
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    /// The moved-from owner holds no directory and removes nothing.
    PrivateTempDir(PrivateTempDir&& other) noexcept;
    PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;

    const std::filesystem::path& path() const { return path_; }
    /// Writes `data` to `name` inside the directory, readable by the owner only.
    void write(const std::string& name, ByteSpan data) const;
    Bytes read(const std::string& name) const;

  private:
    void remove() noexcept;

    std::filesystem::path path_;
};

}  // namespace kaveli
