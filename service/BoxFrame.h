#pragma once

// The Kaveli box's frame format (docs/box-protocol.md) as a pure codec: frames
// are built from a code and data, and the bytes read from the line are turned
// into answers, scanned codes and reports of skipped noise. Nothing here
// touches a terminal, so every framing rule can be tested with byte strings.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "transport/Bytes.h"

namespace kaveli::service {

// Every failure of the box channel: box absent, silent, disconnected, refusing
// a command, or an argument the box cannot take. what() is meant for the answer.
class COMCommandException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace box {

inline constexpr std::uint8_t SOF = 0x02;
inline constexpr std::size_t MAX_BODY = 1025;  // code byte + up to 1024 data bytes
inline constexpr std::uint8_t CMD_GET_SERIAL = 0x01;
inline constexpr std::uint8_t CMD_GET_FW_VERSION = 0x02;
inline constexpr std::uint8_t CMD_QR_TRIGGER = 0x10;
inline constexpr std::uint8_t CMD_QR_POWER = 0x11;
inline constexpr std::uint8_t CMD_NFC_POWER = 0x12;
inline constexpr std::uint8_t CMD_LED_RGB = 0x20;
inline constexpr std::uint8_t CMD_LED = 0x21;
inline constexpr std::uint8_t ANSWER_FLAG = 0x80;
inline constexpr std::uint8_t EVT_QR_CODE = 0xE1;

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final xor).
std::uint16_t crc16(ByteSpan data);
// SOF, length (big-endian, code + data), code, data, CRC over length..data.
// Throws COMCommandException when `data` is longer than a frame can carry.
Bytes encodeFrame(std::uint8_t code, ByteSpan data);

// What the decoder makes of the bytes from the box.
struct Answer {
    std::uint8_t command;  // the request's code (the answer's code without ANSWER_FLAG)
    Bytes data;            // status byte, then the result; empty when the box sent neither
    bool operator==(const Answer&) const = default;
};
struct ScannedCode {
    std::string text;  // invalid UTF-8 already replaced by U+FFFD
    bool operator==(const ScannedCode&) const = default;
};
// A good frame that is neither an answer nor a known event; ignored by the host.
struct OtherFrame {
    std::uint8_t code;
    Bytes data;
    bool operator==(const OtherFrame&) const = default;
};
// Bytes dropped while looking for a frame: noise, impossible lengths, bad CRCs.
struct Skipped {
    std::size_t bytes;
    bool operator==(const Skipped&) const = default;
};
using Event = std::variant<Answer, ScannedCode, OtherFrame, Skipped>;

// Incremental receiver. The rule: among all SOF bytes buffered, the first one
// that starts a complete frame with a good CRC wins, and everything before
// that frame is skipped; so a stray SOF whose plausible length never
// completes does not hide the good frames after it. Bytes are kept only from
// the first SOF whose frame may still complete.
//
// Each SOF is judged when it is first seen and again only once the bytes it
// waits for have come, and a candidate's CRC comes from running registers in
// a few lookups, so the cost stays near-linear in the input however the
// bytes are split and however many SOFs it holds.
class FrameDecoder {
  public:
    void feed(ByteSpan bytes);
    // The next event from the bytes fed so far; nothing when more are needed.
    std::optional<Event> next();
    // Forgets every byte fed (the line was closed or reopened).
    void reset();
    // Bytes fed but not yet handed out as an event.
    std::size_t buffered() const { return buffer_.size() - head_; }

  private:
    // Positions below count bytes from the start of the stream (the last reset).
    struct Found {
        std::size_t at;
        std::size_t total;
    };
    enum class Candidate { Dead, Pending, Good };
    // Judges the SOF at `at`. `total` is the frame's size when Good, the
    // bytes it needs from `at` before it can be judged again when Pending.
    Candidate judge(std::size_t at, std::size_t& total) const;
    // The first good frame among the buffered bytes, if any.
    std::optional<Found> findFrame();
    void wait(std::size_t at, std::size_t need);
    void consume(std::size_t count);
    Event frameEvent(const Found& frame) const;
    const std::uint8_t* byteAt(std::size_t at) const {
        return buffer_.data() + head_ + (at - start_);
    }
    std::size_t end() const { return start_ + buffered(); }

    // The line's CRC over the bytes from `from` to `to`, from the running registers.
    std::uint16_t crcOf(std::size_t from, std::size_t to) const;

    Bytes buffer_;
    // running_[i]: the CRC register (started at zero) after buffer_[0, i).
    std::vector<std::uint16_t> running_ = {0};
    std::size_t head_ = 0;     // buffer_[0, head_) is consumed
    std::size_t start_ = 0;    // position of buffer_[head_]
    std::size_t scanned_ = 0;  // SOFs before this position have been judged
    // A judged SOF whose frame is not complete: judged again once the stream
    // reaches `need`; 0 once it is found dead (dropped when it reaches the front).
    struct Pending {
        std::size_t at;
        std::size_t need;
    };
    std::deque<Pending>::iterator pendingAt(std::size_t at);
    // Drops dead and consumed SOFs from the front, which is then the first
    // SOF whose frame may still complete.
    void dropSettled();

    std::deque<Pending> pending_;  // by position
    // The same, soonest due first; entries for SOFs no longer pending are
    // skipped when they come up.
    std::priority_queue<std::pair<std::size_t, std::size_t>,
                        std::vector<std::pair<std::size_t, std::size_t>>, std::greater<>>
        due_;
    std::optional<Event> held_;  // a frame waiting behind the Skipped event before it
};

}  // namespace box
}  // namespace kaveli::service
