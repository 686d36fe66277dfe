#pragma once
// What the port takeover asks of the operating system: who listens on the
// service's address and port, which program each listener runs, and ending
// one of them. One file per platform supplies these (service/posix/
// PortOwners.cpp, service/windows/...); the decision of whom to end is the
// same everywhere and lives in PortTakeover.cpp.

#include <cstdint>
#include <string>
#include <vector>

namespace kaveli::service::os {

/// A process listening on the port.
struct Listener {
    std::int64_t pid = 0;
    /// The file name of its executable ("Kaveli_Api"), as currentProgram()
    /// gives this process's; empty when it cannot be told.
    std::string program;
};

/// The processes listening on TCP `port` at `host` (as the configuration
/// gives it: a wildcard host means its address family's listeners), never a
/// client connected to the port. Throws std::runtime_error when they cannot
/// be listed.
std::vector<Listener> portListeners(const std::string& host, int port);

/// This process's id, and the file name of its executable.
std::int64_t currentPid();
std::string currentProgram();

/// Asks the process to end (SIGTERM; on Windows it is terminated). Throws
/// std::system_error.
void terminateProcess(std::int64_t pid);

}  // namespace kaveli::service::os
