#pragma once

// Host side of the Kaveli box's serial command channel: QR scanner, status
// LEDs, power switches, serial number and firmware version. The wire format
// (framing, command codes, status bytes, time-outs, scanned-code events) is
// described in docs/box-protocol.md.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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

// Every failure of the channel: box absent, silent, disconnected, refusing a
// command, or an argument the box cannot take. what() is meant for the answer.
class COMCommandException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One text of a CCCD's printed QR code is "number|old number|name|birth|sex|
// address|issue date"; returns the 12-digit number when `text` has that form.
std::optional<std::string> cccdNumberFromQRText(std::string_view text);

// Box command and frame codes (docs/box-protocol.md).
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
Bytes encodeFrame(std::uint8_t code, ByteSpan data);
}  // namespace box

// Thread-safe: one request/answer exchange at a time. The port is opened on
// first use and re-opened on the call after any failure, so a box that is
// unplugged or restarted works again without restarting the service.
class COMCommand {
  public:
    static constexpr const char* DEFAULT_PORT = "/dev/ttyACM0";
    static constexpr std::chrono::milliseconds DEFAULT_ANSWER_TIMEOUT{1000};

    explicit COMCommand(std::string port = DEFAULT_PORT,
                        std::chrono::milliseconds answerTimeout = DEFAULT_ANSWER_TIMEOUT);
    ~COMCommand();
    COMCommand(const COMCommand&) = delete;
    COMCommand& operator=(const COMCommand&) = delete;

    const std::string& port() const { return port_; }

    // Starts one scan; the code, if any, arrives later as an event.
    void qr_trigger();
    // Waits up to `wait` seconds for a scanned CCCD code; other codes are
    // consumed and ignored. Returns the 12-digit card number.
    std::optional<std::string> getCCCDNumber(double wait);
    // Waits up to `wait` seconds for any scanned code; returns its text
    // (invalid UTF-8 sequences replaced by U+FFFD).
    std::optional<std::string> getQRcode(double wait);

    void led_rgb_control(LED_RGB_INDEX index);
    void led_rgb_control(const nlohmann::json& index);  // 0..7 as the client sent it
    // state 0 off / 1 on; second 0..255, 0 keeps the state until the next LED command.
    void led_control(int state, int second);
    void led_control(const nlohmann::json& state, const nlohmann::json& second);
    void power_qr(int state);  // 0 off, 1 on
    void power_qr(const nlohmann::json& state);
    void power_nfc(int state);  // 0 off, 1 on
    void power_nfc(const nlohmann::json& state);

    // Empty when the box reports an empty value.
    std::optional<std::string> getSerialNumber();
    std::optional<std::string> getFirmwareVer();

  private:
    struct Frame {
        std::uint8_t code;
        Bytes data;
    };

    Bytes exchange(std::uint8_t command, ByteSpan data);
    template <typename Accept>
    std::optional<std::string> waitForCode(double wait, Accept accept);

    void openLocked();
    void closeLocked() noexcept;
    // Reads what the port has within `timeout` into the parser; throws on a
    // lost port. Returns false when nothing arrived.
    bool pumpLocked(std::chrono::milliseconds timeout);
    std::optional<Frame> nextFrameLocked();
    void queueEventLocked(const Frame& frame);

    const std::string port_;
    const std::chrono::milliseconds answerTimeout_;
    std::mutex mutex_;
    int fd_ = -1;
    Bytes rx_;                       // bytes read but not yet framed
    std::deque<std::string> codes_;  // scanned codes not yet taken
};

}  // namespace kaveli::service
