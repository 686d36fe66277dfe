#pragma once
// Starting an external program by argument vector, and private working
// directories for it. Used by the certificate toolkit; no shell is involved.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "transport/Bytes.h"

namespace kaveli::security {

/// What a finished program left behind.
struct ProgramResult {
    Bytes out;        // everything written on standard output
    std::string err;  // everything written on standard error
    int status = -1;  // exit code, or -1 when the program did not exit normally
};

/// One variable added to the child's environment only.
using EnvEntry = std::pair<std::string, std::string>;

/// Starts `program` (searched on PATH when it holds no slash) with `args`,
/// in `workDir` when it is not empty, with `extraEnv` added to the inherited
/// environment. Reads both pipes at once until the child closes them, then
/// reaps it. Throws std::system_error when the program cannot be started.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workDir = {},
                         const std::vector<EnvEntry>& extraEnv = {});

/// A directory of mode 0700 made for one call and removed with everything
/// in it when the object goes out of scope (removal failures are ignored).
class PrivateTempDir {
  public:
    PrivateTempDir();
    ~PrivateTempDir();
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    /// Writes `data` to `name` inside the directory, readable by the owner only.
    void write(const std::string& name, ByteSpan data) const;
    Bytes read(const std::string& name) const;

  private:
    std::filesystem::path path_;
};

}  // namespace kaveli::security
