#pragma once
// Trace-listener base of every protocol object of the card library.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kaveli {

/// A listener receives (source name, message).
using TraceListener = std::function<void(const std::string& source, const std::string& message)>;

/// Holds a source name and an ordered list of listeners. Keys, seeds,
/// passwords and MRZ data must never be passed to log().
class TraceLogger {
  public:
    /// Identifies one registration, for unregisterListener.
    using ListenerId = std::size_t;

    explicit TraceLogger(std::string sourceName) : sourceName_(std::move(sourceName)) {}
    virtual ~TraceLogger() = default;
    TraceLogger(const TraceLogger&) = default;
    TraceLogger& operator=(const TraceLogger&) = default;

    /// Appends a listener; the same function may be registered twice.
    ListenerId registerListener(TraceListener listener);
    /// Removes one registration; an unknown id is an error (std::invalid_argument).
    void unregisterListener(ListenerId id);
    /// Calls every listener in order with (name or own source name, message).
    void log(const std::string& message,
             const std::optional<std::string>& name = std::nullopt) const;

    const std::string& sourceName() const { return sourceName_; }
    bool hasListeners() const { return !listeners_.empty(); }

  private:
    std::string sourceName_;
    std::vector<std::pair<ListenerId, TraceListener>> listeners_;
    ListenerId nextId_ = 1;
};

}  // namespace kaveli
