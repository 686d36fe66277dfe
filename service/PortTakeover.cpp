/*
 * Sorts the listeners on the port before signalling one: this process is passed over, a foreign
 * program ends the call with an exception, and the rest are collected and then asked to end.
 * Failures to list or to end are logged, not thrown, so a normal return does not prove that the
 * port is free.
 */
#include "service/PortTakeover.h"

#include <exception>
#include <vector>

#include "service/Config.h"
#include "service/Logger.h"
#include "service/PortOwners.h"

namespace kaveli::service {

void takeOverPort(const std::string& host, int port, const Logger& logger) {
    std::vector<os::Listener> listeners;
    try {
        listeners = os::portListeners(host, port);
    } catch (const std::exception& e) {
        logger.log(e.what());
        return;
    }
    const std::int64_t self = os::currentPid();
    const std::string ours = os::currentProgram();
    const std::string where = hostAndPort(host, port);
    // Filled completely before the first terminateProcess call: with listeners A (ours) and B
    // (foreign), B throws while A is still untouched.
    std::vector<os::Listener> previous;
    for (const os::Listener& listener : listeners) {
        if (listener.pid == self) continue;
        // Only this service is ours to end: anything else that holds the
        // port stays, and this start gives way.
        if (ours.empty() || listener.program != ours) {
            throw PortHeldError(
                "port " + where + " is held by " +
                (listener.program.empty() ? "an unknown program" : listener.program) + " (pid " +
                std::to_string(listener.pid) + ")");
        }
        previous.push_back(listener);
    }
    for (const os::Listener& listener : previous) {
        // Caught per process, so one that cannot be ended does not keep the next from being asked.
        try {
            os::terminateProcess(listener.pid);
            logger.log_warning("port " + where + ": asked the previous instance " +
                               listener.program + " (pid " + std::to_string(listener.pid) +
                               ") to end");
        } catch (const std::exception& e) {
            logger.log(e.what());
        }
    }
}

}  // namespace kaveli::service
