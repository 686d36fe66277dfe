/*
 * Keeps trace listeners in registration order and passes each message to them in the caller's
 * thread, with no locking of its own.
 */
#include "transport/TraceLogger.h"

#include <algorithm>
#include <stdexcept>

namespace kaveli {

TraceLogger::ListenerId TraceLogger::registerListener(TraceListener listener) {
    // Ids only count up, so the id of a removed listener is not handed out again.
    ListenerId id = nextId_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void TraceLogger::unregisterListener(ListenerId id) {
    auto it = std::find_if(listeners_.begin(), listeners_.end(),
                           [id](const auto& entry) { return entry.first == id; });
    if (it == listeners_.end()) throw std::invalid_argument("Listener is not registered");
    listeners_.erase(it);
}

void TraceLogger::log(const std::string& message, const std::optional<std::string>& name) const {
    if (listeners_.empty()) return;
    const std::string source = name ? *name : sourceName_;
    // A copy, so that a listener may unregister itself (or another) while called.
    const auto listeners = listeners_;
    // A listener removed during this loop is still called for the current message, since the copy
    // holds it.
    for (const auto& [id, listener] : listeners) listener(source, message);
}

}  // namespace kaveli
