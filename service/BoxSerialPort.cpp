/*
 * Opens a tty in raw, non-blocking mode and moves bytes through it, with poll() doing the waiting.
 * A line that is merely quiet or full shows in the return value (0 from read, false from
 * writeAll), while a dead one raises an exception, so a caller can tell "try again" from "reopen".
 * After an exception from read or writeAll the descriptor stays open until the object is
 * destroyed.
 */
#include "service/BoxSerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "service/BoxFrame.h"

namespace kaveli::service::box {

namespace {

// Longest single wait for the line to take more bytes while writing.
constexpr int WRITE_POLL_MS = 10;

}  // namespace

SerialPort::SerialPort(std::string path) : path_(std::move(path)) {
    // O_NOCTTY keeps the tty from becoming the process's controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of programs the process executes.
    fd_.reset(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_) {
        throw COMCommandException("Kaveli box not found on " + path_ + ": " + std::strerror(errno));
    }
    termios tio{};
    if (::tcgetattr(fd_.get(), &tio) != 0) {
        throw COMCommandException(path_ + " is not a serial port");
    }
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // Reads never block: waiting is done with poll() against a deadline.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_.get(), TCSANOW, &tio) != 0) {
        throw COMCommandException("Cannot configure " + path_ + ": " + std::strerror(errno));
    }
    ::tcflush(fd_.get(), TCIOFLUSH);
}

void SerialPort::lost(int error) const {
    throw COMCommandException("Lost the Kaveli box on " + path_ + ": " + std::strerror(error));
}

std::size_t SerialPort::read(std::span<std::uint8_t> into, std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    // Clamped at 0 because poll() takes a negative time-out as "wait for ever".
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, timeout.count())));
    if (ready < 0) {
        if (errno == EINTR) return 0;
        lost(errno);
    }
    if (ready == 0) return 0;
    const ssize_t n = ::read(fd_.get(), into.data(), into.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    // End of file or an error on a readable line: the device went away.
    throw COMCommandException("Kaveli box on " + path_ + " disconnected");
}

bool SerialPort::writeAll(ByteSpan bytes, Clock::time_point deadline) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd_.get(), bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            // A short write is normal here: with 10 of 16 bytes taken, the next pass sends the
            // last 6 from offset 10.
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) lost(errno);
        // Tested only after a write that made no progress, so even an expired deadline gets one
        // attempt.
        if (Clock::now() >= deadline) return false;
        pollfd p{fd_.get(), POLLOUT, 0};
        ::poll(&p, 1, WRITE_POLL_MS);
    }
    return true;
}

}  // namespace kaveli::service::box
