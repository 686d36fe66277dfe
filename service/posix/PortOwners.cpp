// The port's listeners on POSIX systems: lsof lists them, /proc names their
// programs, SIGTERM ends them.

#include "service/PortOwners.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "service/posix/Lsof.h"
#include "transport/ProcessRunner.h"

namespace kaveli::service {

namespace {

/// The file name of /proc/PID/exe, or of the process's comm when that link
/// cannot be read (another user's process); empty when the process is gone.
std::string programOf(const std::string& pid) {
    const std::filesystem::path proc = "/proc/" + pid;
    std::error_code error;
    std::string name = std::filesystem::read_symlink(proc / "exe", error).filename().string();
    // An instance whose binary was replaced by an upgrade still counts.
    static constexpr std::string_view kDeleted = " (deleted)";
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted))
        name.resize(name.size() - kDeleted.size());
    if (!error && !name.empty()) return name;
    std::ifstream comm(proc / "comm");
    std::getline(comm, name);
    return comm ? name : std::string();
}

}  // namespace

namespace os {

std::vector<Listener> portListeners(const std::string& host, int port) {
    // lsof's exit status only says whether it found anything: the output decides.
    const ProgramResult lsof = runProgram("lsof", lsofListenerArguments(host, port));
    std::vector<Listener> listeners;
    for (const long pid : pidsFromLsofOutput(lsof.outText())) {
        std::string program = programOf(std::to_string(pid));
        if (!program.empty()) listeners.push_back({pid, std::move(program)});  // else gone
    }
    return listeners;
}

std::int64_t currentPid() {
    return ::getpid();
}

std::string currentProgram() {
    return programOf("self");
}

void terminateProcess(std::int64_t pid) {
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
        throw std::system_error(errno, std::generic_category(), "kill " + std::to_string(pid));
}

}  // namespace os
}  // namespace kaveli::service
