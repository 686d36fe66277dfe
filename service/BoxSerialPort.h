#pragma once

// The Kaveli box's serial line (docs/box-protocol.md, "Line"): opened and set
// to 115200 8N1 raw on construction, closed when destroyed. It moves bytes and
// knows nothing of frames.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "transport/Bytes.h"
#include "transport/UniqueFd.h"

namespace kaveli::service::box {

class SerialPort {
  public:
    using Clock = std::chrono::steady_clock;

    // Opens `path` with no flow control and no character translation, and
    // drops whatever waited in it (nobody listened to it). Throws
    // COMCommandException: "Kaveli box not found on PATH: reason", "PATH is
    // not a serial port", "Cannot configure PATH: reason".
    explicit SerialPort(std::string path);

    const std::string& path() const { return path_; }

    // Reads what arrives within `timeout` into `into`; returns the count, 0
    // when nothing came. Throws COMCommandException when the line is lost
    // ("Lost the Kaveli box on PATH: reason", "Kaveli box on PATH disconnected").
    std::size_t read(std::span<std::uint8_t> into, std::chrono::milliseconds timeout);
    // Writes every byte; false when the line would not take them all before
    // `deadline`. Throws COMCommandException when the line is lost.
    bool writeAll(ByteSpan bytes, Clock::time_point deadline);

  private:
    [[noreturn]] void lost(int error) const;

    std::string path_;
    UniqueFd fd_;
};

}  // namespace kaveli::service::box
