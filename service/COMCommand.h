#pragma once

// Host side of the Kaveli box's serial command channel: QR scanner, status
// LEDs, power switches, serial number and firmware version. The wire format
// (framing, command codes, status bytes, time-outs, scanned-code events) is
// described in docs/box-protocol.md; the frame codec is service/BoxFrame.h
// and the line service/BoxSerialPort.h.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/BoxFrame.h"
#include "service/BoxSerialPort.h"
#include "transport/Bytes.h"

namespace kaveli::service {

// Colours of the box's RGB status LED; the value is the byte sent in LED_RGB.
enum class LED_RGB_INDEX : std::uint8_t {
    LED_RGB_OFF = 0,
    LED_RGB_R = 1,
    LED_RGB_G = 2,
    LED_RGB_B = 3,
    LED_RGB_Y = 4,  // red + green
    LED_RGB_C = 5,  // green + blue
    LED_RGB_M = 6,  // red + blue
    LED_RGB_W = 7,  // all three
};

// One text of a CCCD's printed QR code is "number|old number|name|birth|sex|
// address|issue date"; returns the 12-digit number when `text` has that form.
std::optional<std::string> cccdNumberFromQRText(std::string_view text);

namespace box {
// A one-byte argument of a box command: its name in error texts and the range
// the box takes. The façade checks a client's value against the same range.
struct Argument {
    const char* name;
    int lo;
    int hi;
};
inline constexpr Argument LED_COLOUR_INDEX{"LED colour index", 0, 7};
inline constexpr Argument LED_STATE{"LED state", 0, 1};
inline constexpr Argument LED_DURATION{"LED duration", 0, 255};
inline constexpr Argument QR_POWER_STATE{"QR power state", 0, 1};
inline constexpr Argument NFC_POWER_STATE{"NFC power state", 0, 1};

// "Invalid NAME SHOWN: the box takes an integer from LO to HI", where SHOWN is
// the refused value as the caller writes it.
COMCommandException invalidArgument(const Argument& argument, std::string_view shown);
}  // namespace box

// Thread-safe. Without a port (a counter with a PC/SC reader only) every
// call fails with NO_BOX_MESSAGE and nothing is opened. The port is opened on first use and
// re-opened on the call after any failure, so a box that is unplugged or restarted works again
// without restarting the service.
//
// Locking: lineMutex_ guards the line (the open port and the frame decoder)
// and is held for one whole request/answer exchange, or for one read slice of
// at most QR_POLL_SLICE during a QR wait, so that other requests' commands
// get through between slices. codesMutex_ guards only the queue of scanned
// codes and is never held across I/O; it is taken inside lineMutex_ when a
// read finds a code, never the other way round.
class COMCommand {
  public:
    static constexpr const char* DEFAULT_PORT = "/dev/ttyACM0";
    static constexpr std::chrono::milliseconds DEFAULT_ANSWER_TIMEOUT{1000};
    static constexpr const char* NO_BOX_MESSAGE = "No Kaveli box configured (box.port: none)";

    explicit COMCommand(std::optional<std::string> port = DEFAULT_PORT,
                        std::chrono::milliseconds answerTimeout = DEFAULT_ANSWER_TIMEOUT);
    ~COMCommand();
    COMCommand(const COMCommand&) = delete;
    COMCommand& operator=(const COMCommand&) = delete;

    /// Empty when the service runs without a box.
    const std::optional<std::string>& port() const { return port_; }
    bool hasBox() const { return port_.has_value(); }

    // Starts one scan; the code, if any, arrives later as an event.
    void qr_trigger();
    // Waits up to `wait` seconds for a scanned CCCD code; other codes are
    // consumed and ignored. Returns the 12-digit card number.
    std::optional<std::string> getCCCDNumber(double wait);
    // Waits up to `wait` seconds for any scanned code; returns its text
    // (invalid UTF-8 sequences replaced by U+FFFD).
    std::optional<std::string> getQRcode(double wait);

    // Each command checks its arguments against the box's ranges
    // (box::LED_COLOUR_INDEX ...) before anything is sent.
    void led_rgb_control(LED_RGB_INDEX index);
    // state 0 off / 1 on; second 0..255, 0 keeps the state until the next LED command.
    void led_control(int state, int second);
    void power_qr(int state);   // 0 off, 1 on
    void power_nfc(int state);  // 0 off, 1 on

    // Empty when the box reports an empty value.
    std::optional<std::string> getSerialNumber();
    std::optional<std::string> getFirmwareVer();

  private:
    // Sends `command` and returns its answer's result (after the status byte).
    Bytes exchange(std::uint8_t command, ByteSpan data);
    template <typename Accept>
    std::optional<std::string> waitForCode(double wait, Accept accept);
    // The first queued code that `accept` takes; the codes before it are dropped.
    template <typename Accept>
    std::optional<std::string> takeCode(Accept& accept);
    void keepCode(std::string code);

    // With lineMutex_ held.
    box::SerialPort& lineLocked();
    void closeLocked() noexcept;
    // Reads what the line brings within `timeout` into the decoder; closes
    // the line and rethrows when it is lost.
    void readLocked(std::chrono::milliseconds timeout);
    // Hands out the decoded events: codes are queued, other frames and late
    // answers dropped; returns the answer to `command` when it came.
    std::optional<box::Answer> dispatchLocked(std::optional<std::uint8_t> command);

    const std::optional<std::string> port_;
    const std::chrono::milliseconds answerTimeout_;

    std::mutex lineMutex_;
    std::optional<box::SerialPort> line_;  // guarded by lineMutex_
    box::FrameDecoder decoder_;            // guarded by lineMutex_

    std::mutex codesMutex_;
    std::deque<std::string> codes_;  // guarded by codesMutex_; scanned codes not yet taken
};

}  // namespace kaveli::service
