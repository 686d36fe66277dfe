#include "service/COMCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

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
            char text[16];
            std::snprintf(text, sizeof text, "status 0x%02X", status);
            return text;
        }
    }
}

std::string_view asText(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A client's JSON value as a box argument: an integer (or a boolean, or a
// number without fraction) from lo to hi.
int integerArgument(const nlohmann::json& value, const char* name, int lo, int hi) {
    std::optional<long long> n;
    if (value.is_boolean()) {
        n = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_integer()) {
        n = value.get<long long>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e9) {
            n = static_cast<long long>(d);
        }
    }
    if (!n || *n < lo || *n > hi) {
        std::string shown = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
        throw COMCommandException("Invalid " + std::string(name) + " " + shown +
                                  ": the box takes an integer from " + std::to_string(lo) + " to " +
                                  std::to_string(hi));
    }
    return static_cast<int>(*n);
}

void checkRange(int value, const char* name, int lo, int hi) {
    if (value < lo || value > hi) {
        throw COMCommandException("Invalid " + std::string(name) + " " + std::to_string(value) +
                                  ": the box takes an integer from " + std::to_string(lo) + " to " +
                                  std::to_string(hi));
    }
}

}  // namespace

std::optional<std::string> cccdNumberFromQRText(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = text.find('|', start);
        fields.push_back(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    // number | old 9-digit number (empty on newer cards) | full name |
    // date of birth ddmmyyyy | sex | address | date of issue ddmmyyyy
    if (fields.size() < 7) return std::nullopt;
    const auto isDate = [](std::string_view f) { return f.size() == 8 && allDigits(f); };
    if (fields[0].size() != 12 || !allDigits(fields[0])) return std::nullopt;
    if (!fields[1].empty() && (fields[1].size() != 9 || !allDigits(fields[1]))) {
        return std::nullopt;
    }
    if (fields[2].empty() || !isDate(fields[3]) || !isDate(fields[6])) return std::nullopt;
    return std::string(fields[0]);
}

namespace box {

std::uint16_t crc16(ByteSpan data) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : data) {
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

Bytes encodeFrame(std::uint8_t code, ByteSpan data) {
    if (data.size() + 1 > MAX_BODY) {
        throw COMCommandException("Box frame too long: " + std::to_string(data.size()) +
                                  " data bytes");
    }
    const std::size_t body = data.size() + 1;
    Bytes frame;
    frame.reserve(body + 5);
    frame.push_back(SOF);
    frame.push_back(static_cast<std::uint8_t>(body >> 8));
    frame.push_back(static_cast<std::uint8_t>(body));
    frame.push_back(code);
    frame.insert(frame.end(), data.begin(), data.end());
    const std::uint16_t crc = crc16(ByteSpan(frame).subspan(1));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc));
    return frame;
}

}  // namespace box

COMCommand::COMCommand(std::string port, std::chrono::milliseconds answerTimeout)
    : port_(std::move(port)), answerTimeout_(answerTimeout) {}

COMCommand::~COMCommand() {
    closeLocked();
}

void COMCommand::openLocked() {
    const int fd = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw COMCommandException("Kaveli box not found on " + port_ + ": " + std::strerror(errno));
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        throw COMCommandException(port_ + " is not a serial port");
    }
    // 115200 baud, 8 data bits, no parity, 1 stop bit, no flow control, raw.
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int err = errno;
        ::close(fd);
        throw COMCommandException("Cannot configure " + port_ + ": " + std::strerror(err));
    }
    // Whatever the box sent while nobody listened is stale.
    ::tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    rx_.clear();
}

void COMCommand::closeLocked() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    rx_.clear();
}

bool COMCommand::pumpLocked(milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, timeout.count())));
    if (ready < 0) {
        if (errno == EINTR) return false;
        const int err = errno;
        closeLocked();
        throw COMCommandException("Lost the Kaveli box on " + port_ + ": " + std::strerror(err));
    }
    if (ready == 0) return false;
    std::uint8_t buffer[512];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
        rx_.insert(rx_.end(), buffer, buffer + n);
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    closeLocked();
    throw COMCommandException("Kaveli box on " + port_ + " disconnected");
}

std::optional<COMCommand::Frame> COMCommand::nextFrameLocked() {
    // A stray SOF followed by a plausible length must not hide the frames
    // after it: look for the first complete frame with a good CRC at any SOF,
    // and keep bytes only from the first candidate that may still complete.
    std::optional<std::size_t> firstPending;
    for (std::size_t p = 0; p < rx_.size(); ++p) {
        if (rx_[p] != box::SOF) continue;
        if (rx_.size() - p < 3) {
            if (!firstPending) firstPending = p;
            break;
        }
        const std::size_t body = (std::size_t{rx_[p + 1]} << 8) | rx_[p + 2];
        if (body == 0 || body > box::MAX_BODY) continue;
        const std::size_t total = 3 + body + 2;
        if (rx_.size() - p < total) {
            if (!firstPending) firstPending = p;
            continue;
        }
        const std::uint16_t crc = box::crc16(ByteSpan(rx_).subspan(p + 1, 2 + body));
        const std::uint16_t sent =
            static_cast<std::uint16_t>((rx_[p + 3 + body] << 8) | rx_[p + 4 + body]);
        if (crc != sent) continue;
        const auto at = rx_.begin() + static_cast<long>(p);
        Frame frame{rx_[p + 3], Bytes(at + 4, at + 3 + static_cast<long>(body))};
        rx_.erase(rx_.begin(), at + static_cast<long>(total));
        return frame;
    }
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(firstPending.value_or(rx_.size())));
    return std::nullopt;
}

void COMCommand::queueEventLocked(const Frame& frame) {
    if (frame.code != box::EVT_QR_CODE) return;  // unknown events are ignored
    if (codes_.size() >= MAX_QUEUED_CODES) codes_.pop_front();
    codes_.push_back(sanitiseUtf8(asText(frame.data)));
}

Bytes COMCommand::exchange(std::uint8_t command, ByteSpan data) {
    const std::lock_guard lock(mutex_);
    const char* name = commandName(command);
    if (fd_ < 0) openLocked();

    const Bytes frame = box::encodeFrame(command, data);
    std::size_t written = 0;
    const auto writeDeadline = Clock::now() + answerTimeout_;
    while (written < frame.size()) {
        const ssize_t n = ::write(fd_, frame.data() + written, frame.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            const int err = errno;
            closeLocked();
            throw COMCommandException("Lost the Kaveli box on " + port_ + ": " +
                                      std::strerror(err));
        }
        if (Clock::now() >= writeDeadline) {
            closeLocked();
            throw COMCommandException("Kaveli box on " + port_ + " does not accept " + name);
        }
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }

    const auto deadline = Clock::now() + answerTimeout_;
    while (true) {
        while (auto answer = nextFrameLocked()) {
            if (answer->code == (command | box::ANSWER_FLAG)) {
                if (answer->data.empty()) {
                    throw COMCommandException(std::string("Kaveli box sent an empty answer to ") +
                                              name);
                }
                if (answer->data[0] != 0x00) {
                    throw COMCommandException(std::string("Kaveli box refused ") + name + ": " +
                                              statusText(answer->data[0]));
                }
                return Bytes(answer->data.begin() + 1, answer->data.end());
            }
            // Events are queued; a late answer to an earlier, timed-out
            // request is dropped.
            queueEventLocked(*answer);
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // Closing lets the next call find a box that was re-plugged.
            closeLocked();
            throw COMCommandException("Kaveli box on " + port_ + " did not answer " + name +
                                      " within " + std::to_string(answerTimeout_.count()) + " ms");
        }
        pumpLocked(left);
    }
}

template <typename Accept>
std::optional<std::string> COMCommand::waitForCode(double wait, Accept accept) {
    if (!(wait > 0)) wait = 0;  // also NaN
    wait = std::min(wait, MAX_QR_WAIT_SECONDS);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(wait));
    while (true) {
        const std::lock_guard lock(mutex_);
        while (!codes_.empty()) {
            std::string code = std::move(codes_.front());
            codes_.pop_front();
            if (auto accepted = accept(code)) return accepted;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (fd_ < 0) openLocked();
        pumpLocked(std::min(left, QR_POLL_SLICE));
        while (auto frame = nextFrameLocked()) {
            if (frame->code == box::EVT_QR_CODE) queueEventLocked(*frame);
        }
    }
}

void COMCommand::qr_trigger() {
    exchange(box::CMD_QR_TRIGGER, {});
}

std::optional<std::string> COMCommand::getCCCDNumber(double wait) {
    return waitForCode(wait, [](const std::string& code) { return cccdNumberFromQRText(code); });
}

std::optional<std::string> COMCommand::getQRcode(double wait) {
    return waitForCode(wait, [](std::string& code) { return std::optional(std::move(code)); });
}

void COMCommand::led_rgb_control(LED_RGB_INDEX index) {
    const int value = static_cast<int>(index);
    checkRange(value, "LED colour index", 0, 7);
    const std::uint8_t data[] = {static_cast<std::uint8_t>(value)};
    exchange(box::CMD_LED_RGB, data);
}

void COMCommand::led_rgb_control(const nlohmann::json& index) {
    led_rgb_control(static_cast<LED_RGB_INDEX>(integerArgument(index, "LED colour index", 0, 7)));
}

void COMCommand::led_control(int state, int second) {
    checkRange(state, "LED state", 0, 1);
    checkRange(second, "LED duration", 0, 255);
    const std::uint8_t data[] = {static_cast<std::uint8_t>(state),
                                 static_cast<std::uint8_t>(second)};
    exchange(box::CMD_LED, data);
}

void COMCommand::led_control(const nlohmann::json& state, const nlohmann::json& second) {
    led_control(integerArgument(state, "LED state", 0, 1),
                integerArgument(second, "LED duration", 0, 255));
}

void COMCommand::power_qr(int state) {
    checkRange(state, "QR power state", 0, 1);
    const std::uint8_t data[] = {static_cast<std::uint8_t>(state)};
    exchange(box::CMD_QR_POWER, data);
}

void COMCommand::power_qr(const nlohmann::json& state) {
    power_qr(integerArgument(state, "QR power state", 0, 1));
}

void COMCommand::power_nfc(int state) {
    checkRange(state, "NFC power state", 0, 1);
    const std::uint8_t data[] = {static_cast<std::uint8_t>(state)};
    exchange(box::CMD_NFC_POWER, data);
}

void COMCommand::power_nfc(const nlohmann::json& state) {
    power_nfc(integerArgument(state, "NFC power state", 0, 1));
}

std::optional<std::string> COMCommand::getSerialNumber() {
    const Bytes value = exchange(box::CMD_GET_SERIAL, {});
    if (value.empty()) return std::nullopt;
    return sanitiseUtf8(asText(value));
}

std::optional<std::string> COMCommand::getFirmwareVer() {
    const Bytes value = exchange(box::CMD_GET_FW_VERSION, {});
    if (value.empty()) return std::nullopt;
    return sanitiseUtf8(asText(value));
}

}  // namespace kaveli::service
