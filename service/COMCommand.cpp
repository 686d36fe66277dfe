/*
 * Turns method calls into request frames for the box and sorts what comes back into answers and
 * scanned codes. A command writes one frame, then alternates between decoding and reading until
 * its answer turns up or time runs out; a QR wait runs the same two steps in short slices. Both
 * feed one decoder, so a code that arrives during a command is queued and a later QR wait finds
 * it. Losing the line or getting no answer closes the port, and the next call that needs it opens
 * it again.
 */
#include "service/COMCommand.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <variant>
#include <vector>

#include "transport/Utf8.h"

namespace kaveli::service {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t MAX_QUEUED_CODES = 16;
// Longest single wait inside a QR wait, so that other requests get the
// channel between slices.
constexpr milliseconds QR_POLL_SLICE{50};
constexpr double MAX_QR_WAIT_SECONDS = 3600;
constexpr std::size_t READ_CHUNK = 512;

const char* commandName(std::uint8_t command) {
    switch (command) {
        case box::CMD_GET_SERIAL:
            return "GET_SERIAL";
        case box::CMD_GET_FW_VERSION:
            return "GET_FW_VERSION";
        case box::CMD_QR_TRIGGER:
            return "QR_TRIGGER";
        case box::CMD_QR_POWER:
            return "QR_POWER";
        case box::CMD_NFC_POWER:
            return "NFC_POWER";
        case box::CMD_LED_RGB:
            return "LED_RGB";
        case box::CMD_LED:
            return "LED";
        default:
            return "UNKNOWN";
    }
}

std::string statusText(std::uint8_t status) {
    switch (status) {
        case 0x01:
            return "unknown command";
        case 0x02:
            return "bad length";
        case 0x03:
            return "bad argument";
        case 0x04:
            return "QR scanner is powered off";
        case 0x05:
            return "busy";
        case 0x06:
            return "hardware fault";
        default: {
            // Large enough for the longest text: "status 0xFF" is 11 characters and the
            // terminator.
            char text[16];
            std::snprintf(text, sizeof text, "status 0x%02X", status);
            return text;
        }
    }
}

// The result points into `bytes` and is valid only as long as they are.
std::string_view asText(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// True for an empty string too, so callers test the length as well.
bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The range test comes before the narrowing cast. The ranges passed in lie within 0..255, so the
// cast loses nothing: an LED duration of 256 throws instead of wrapping to 0, which would mean
// "keep the state".
std::uint8_t checked(int value, const box::Argument& argument) {
    if (value < argument.lo || value > argument.hi) {
        throw box::invalidArgument(argument, std::to_string(value));
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

// Tells a card's code from other QR codes by its shape alone: the number of fields, their lengths
// and their digits. Fields after the seventh are allowed and ignored.
std::optional<std::string> cccdNumberFromQRText(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = text.find('|', start);
        // Empty fields are kept so that positions stay fixed: "a||b" gives "a", "" and "b". For
        // the last field `bar` is npos, which substr takes as "to the end".
        fields.push_back(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    // number | old 9-digit number (empty on newer cards) | full name |
    // date of birth ddmmyyyy | sex | address | date of issue ddmmyyyy
    if (fields.size() < 7) return std::nullopt;
    // Only the form is tested, eight digits; the calendar is not consulted.
    const auto isDate = [](std::string_view f) { return f.size() == 8 && allDigits(f); };
    if (fields[0].size() != 12 || !allDigits(fields[0])) return std::nullopt;
    if (!fields[1].empty() && (fields[1].size() != 9 || !allDigits(fields[1]))) {
        return std::nullopt;
    }
    if (fields[2].empty() || !isDate(fields[3]) || !isDate(fields[6])) return std::nullopt;
    return std::string(fields[0]);
}

COMCommandException box::invalidArgument(const Argument& argument, std::string_view shown) {
    return COMCommandException("Invalid " + std::string(argument.name) + " " + std::string(shown) +
                               ": the box takes an integer from " + std::to_string(argument.lo) +
                               " to " + std::to_string(argument.hi));
}

COMCommand::COMCommand(std::optional<std::string> port, std::chrono::milliseconds answerTimeout)
    : port_(std::move(port)), answerTimeout_(answerTimeout) {}

COMCommand::~COMCommand() = default;

// ------------------------------------------------------------------ the line

box::SerialPort& COMCommand::lineLocked() {
    if (!line_) {
        if (!port_) throw COMCommandException(NO_BOX_MESSAGE);
        // If opening throws, line_ stays empty and the next call tries again.
        line_.emplace(*port_);
        // Whatever arrived while the line was closed is stale.
        decoder_.reset();
    }
    return *line_;
}

// The decoder is reset together with the line, so half a frame from this connection is not joined
// to the first bytes of the next one.
void COMCommand::closeLocked() noexcept {
    line_.reset();
    decoder_.reset();
}

void COMCommand::readLocked(milliseconds timeout) {
    std::uint8_t buffer[READ_CHUNK];
    std::size_t n = 0;
    try {
        n = lineLocked().read(buffer, timeout);
    } catch (const COMCommandException&) {
        closeLocked();
        throw;
    }
    decoder_.feed(ByteSpan(buffer, n));
}

// Stops at the matching answer and leaves later events in the decoder for the next call. Answers
// are matched by command code alone. With nullopt, as in a QR wait, no answer compares equal, so
// each one is dropped and the decoder is drained.
std::optional<box::Answer> COMCommand::dispatchLocked(std::optional<std::uint8_t> command) {
    while (auto event = decoder_.next()) {
        if (auto* answer = std::get_if<box::Answer>(&*event)) {
            // An answer to an earlier, timed-out request is dropped.
            if (answer->command == command) return std::move(*answer);
        } else if (auto* code = std::get_if<box::ScannedCode>(&*event)) {
            keepCode(std::move(code->text));
        }
        // Noise and unknown events are dropped.
    }
    return std::nullopt;
}

// ---------------------------------------------------------- scanned codes

void COMCommand::keepCode(std::string code) {
    const std::lock_guard lock(codesMutex_);
    // The oldest code makes room: with 16 queued, the 17th pushes out the first.
    if (codes_.size() >= MAX_QUEUED_CODES) codes_.pop_front();
    codes_.push_back(std::move(code));
}

// `accept` runs with codesMutex_ held, so it must neither block nor call anything that queues or
// takes codes. It may move from its argument, which has already left the queue.
template <typename Accept>
std::optional<std::string> COMCommand::takeCode(Accept& accept) {
    const std::lock_guard lock(codesMutex_);
    while (!codes_.empty()) {
        std::string code = std::move(codes_.front());
        codes_.pop_front();
        if (auto accepted = accept(code)) return accepted;
    }
    return std::nullopt;
}

template <typename Accept>
std::optional<std::string> COMCommand::waitForCode(double wait, Accept accept) {
    if (!(wait > 0)) wait = 0;  // also NaN
    // The cap also makes an infinite or huge wait finite before the cast to clock ticks, which
    // would otherwise overflow.
    wait = std::min(wait, MAX_QR_WAIT_SECONDS);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(wait));
    while (true) {
        // The queue is looked at before the clock, so a code read in the last slice is still
        // returned. A wait of 0 is served from the queue alone, without touching the line.
        if (auto code = takeCode(accept)) return code;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        const std::lock_guard line(lineMutex_);
        // A wait of 0.12 s in which nothing arrives is read in slices of about 50, 50 and 20 ms.
        // The lock is released at the end of each pass, which is when a waiting command can get
        // in.
        readLocked(std::min(left, QR_POLL_SLICE));
        dispatchLocked(std::nullopt);
    }
}

// -------------------------------------------------------------- exchanges

Bytes COMCommand::exchange(std::uint8_t command, ByteSpan data) {
    const Bytes frame = box::encodeFrame(command, data);
    const char* name = commandName(command);
    const std::lock_guard lock(lineMutex_);
    box::SerialPort& line = lineLocked();
    bool written = false;
    try {
        written = line.writeAll(frame, Clock::now() + answerTimeout_);
    } catch (const COMCommandException&) {
        closeLocked();
        throw;
    }
    if (!written) {
        closeLocked();
        throw COMCommandException("Kaveli box on " + line.path() + " does not accept " + name);
    }

    // Counted afresh once the frame is written, so with the default 1000 ms the write and the
    // answer together can take about 2 s.
    const auto deadline = Clock::now() + answerTimeout_;
    while (true) {
        // Decoding comes before the time check, so an answer completed by the last read still
        // counts.
        if (auto answer = dispatchLocked(command)) {
            if (answer->data.empty()) {
                throw COMCommandException(std::string("Kaveli box sent an empty answer to ") +
                                          name);
            }
            // The first byte is the status and the rest is the result: 00 41 42 returns 41 42, and
            // 05 throws "... busy". The line stays open after a refusal, since the box did answer.
            if (answer->data[0] != 0x00) {
                throw COMCommandException(std::string("Kaveli box refused ") + name + ": " +
                                          statusText(answer->data[0]));
            }
            return Bytes(answer->data.begin() + 1, answer->data.end());
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // Closing lets the next call find a box that was re-plugged.
            const std::string path = line.path();
            // Destroys the SerialPort that `line` refers to, hence the copy of its path above.
            closeLocked();
            throw COMCommandException("Kaveli box on " + path + " did not answer " + name +
                                      " within " + std::to_string(answerTimeout_.count()) + " ms");
        }
        readLocked(left);
    }
}

// --------------------------------------------------------------- commands

void COMCommand::qr_trigger() {
    exchange(box::CMD_QR_TRIGGER, {});
}

std::optional<std::string> COMCommand::getCCCDNumber(double wait) {
    return waitForCode(wait, [](const std::string& code) { return cccdNumberFromQRText(code); });
}

std::optional<std::string> COMCommand::getQRcode(double wait) {
    // Takes whatever is first in the queue; an empty text counts as a code and comes back as an
    // empty string, not as nullopt.
    return waitForCode(wait, [](std::string& code) { return std::optional(std::move(code)); });
}

void COMCommand::led_rgb_control(LED_RGB_INDEX index) {
    // The enum can hold a byte outside its named values, such as 9, so it is range-checked like a
    // plain integer.
    const std::uint8_t data[] = {checked(static_cast<int>(index), box::LED_COLOUR_INDEX)};
    exchange(box::CMD_LED_RGB, data);
}

void COMCommand::led_control(int state, int second) {
    // List elements are evaluated left to right, so when both values are bad the error names the
    // state.
    const std::uint8_t data[] = {checked(state, box::LED_STATE),
                                 checked(second, box::LED_DURATION)};
    exchange(box::CMD_LED, data);
}

void COMCommand::power_qr(int state) {
    const std::uint8_t data[] = {checked(state, box::QR_POWER_STATE)};
    exchange(box::CMD_QR_POWER, data);
}

void COMCommand::power_nfc(int state) {
    const std::uint8_t data[] = {checked(state, box::NFC_POWER_STATE)};
    exchange(box::CMD_NFC_POWER, data);
}

std::optional<std::string> COMCommand::getSerialNumber() {
    const Bytes value = exchange(box::CMD_GET_SERIAL, {});
    // An answer of only the status byte reaches this point as an empty value.
    if (value.empty()) return std::nullopt;
    return sanitiseUtf8(asText(value));
}

std::optional<std::string> COMCommand::getFirmwareVer() {
    const Bytes value = exchange(box::CMD_GET_FW_VERSION, {});
    if (value.empty()) return std::nullopt;
    return sanitiseUtf8(asText(value));
}

}  // namespace kaveli::service
