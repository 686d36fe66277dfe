#pragma once
// What a card read reports while it runs: the step it is at and, while it
// reads a data group, how much of that file it has.

#include <functional>
#include <string>

namespace kaveli::session {

struct ReadProgress {
    /// "pace", "com", "ca", "dg" or "verify" (the service adds "done" and
    /// "failed" once the whole read has ended).
    std::string step;
    /// The data group being read ("DG2") during "dg"; empty otherwise.
    std::string dg;
    /// Of the data group's file during "dg" (0 to 100); 0 at the start of the
    /// other steps.
    int percent = 0;
};

/// Called on the reading thread; it must return quickly and must not throw.
using ProgressListener = std::function<void(const ReadProgress&)>;

}  // namespace kaveli::session
