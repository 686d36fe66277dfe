#pragma once
// What start-up needs from the operating system: freeing the service's TCP
// port from a stale instance and the blocking start-up notice. The only
// platform-specific code of the service lives behind these calls.

#include <optional>
#include <string>
#include <string_view>

namespace kaveli::service {

class Logger;

/// The process id in lsof -t output: the trimmed text after its last space,
/// read as a decimal number. Empty output gives no value; anything that is
/// not one positive decimal number (several ids on separate lines included)
/// throws std::invalid_argument.
std::optional<long> pidFromLsofOutput(std::string_view output);

/// Sends SIGTERM to the process that holds `port` (never to this process);
/// any failure is written as an ERROR line and start-up goes on.
void takeOverPort(int port, const Logger& logger);

/// Shows the start-up notice and returns when the user has closed it.
/// Throws when the notice program cannot be started.
void showStartupNotice(const std::string& version);

}  // namespace kaveli::service
