#pragma once
// What start-up needs from the operating system: freeing the service's TCP
// port from a stale instance and the blocking start-up notice. The only
// platform-specific code of the service lives behind these calls.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kaveli::service {

class Logger;

/// The process id in lsof -t output: the trimmed text after its last space,
/// read as a decimal number. Empty output gives no value; anything that is
/// not one positive decimal number (several ids on separate lines included)
/// throws std::invalid_argument.
std::optional<long> pidFromLsofOutput(std::string_view output);

/// The lsof arguments that list the processes listening on `host` (as the
/// configuration gives it) and TCP `port`: a wildcard host lists the
/// listeners of its address family on the port.
std::vector<std::string> lsofListenerArguments(const std::string& host, int port);

/// Sends SIGTERM to the one process that listens on `host` and `port`
/// (never to this process, to a connected client, or to a listener on another
/// address); several candidates are all spared. Any failure is written as an
/// ERROR line and start-up goes on (its bind then fails if the port stays
/// taken).
void takeOverPort(const std::string& host, int port, const Logger& logger);

/// Shows the start-up notice and returns when the user has closed it.
/// Throws when the notice program cannot be started.
void showStartupNotice(const std::string& version);

}  // namespace kaveli::service
