#pragma once
// Freeing the service's TCP port from a previous instance of the service at
// start-up, once everything else has been read and checked.

#include <stdexcept>
#include <string>

namespace kaveli::service {

class Logger;

/// Another program listens on the port: start-up stops on it.
class PortHeldError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Ends every process listening on `host` and `port` that is a previous
/// instance of this service (the same executable name) and writes a WARNING
/// line for each. When any other program listens there, none is signalled
/// and PortHeldError says "port HOST:PORT is held by PROGRAM (pid N)". A
/// failure to list the listeners is written as an ERROR line and start-up
/// goes on (its bind then fails if the port stays taken).
void takeOverPort(const std::string& host, int port, const Logger& logger);

}  // namespace kaveli::service
