#pragma once
// The blocking start-up notice, as each operating system shows it. (The
// port takeover's and the log's platform calls are behind their own seams:
// PortOwners.h, LogFile.h.)

#include <string>

namespace kaveli::service {

/// Shows the start-up notice and returns when the user has closed it.
/// Throws when the notice program cannot be started.
void showStartupNotice(const std::string& version);

}  // namespace kaveli::service
