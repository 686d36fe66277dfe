#pragma once
// lsof as the POSIX port takeover runs it.

#include <string>
#include <string_view>
#include <vector>

namespace kaveli::service {

/// The process ids in lsof -t output, one per line. Empty output gives none;
/// anything that is not positive decimal numbers throws
/// std::invalid_argument.
std::vector<long> pidsFromLsofOutput(std::string_view output);

/// The lsof arguments that list the processes listening on `host` (as the
/// configuration gives it) and TCP `port`: a wildcard host lists the
/// listeners of its address family on the port.
std::vector<std::string> lsofListenerArguments(const std::string& host, int port);

}  // namespace kaveli::service
