/*
 * Keeps a TCP connection to vpcd and turns the frames that arrive on it into calls on the card.
 * run connects and hands the socket to serve, which reads a length, then that many bytes, and
 * either performs a control action or sends back the card's answer to an APDU. When the card asks
 * to leave, serve stores the time in awaySeconds_ and returns, and run drops the connection and
 * waits that long before connecting again. Blocking reads go through waitReadable, so a set stop
 * flag ends them.
 */
#include "VpcdLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kaveli::vcard {

namespace {

// Upper bound on how long a read with no incoming data takes to notice stop.
constexpr int POLL_MS = 200;

/// Waits until fd is readable or stop is set; false on stop.
bool waitReadable(int fd, const std::atomic<bool>& stop) {
    // A timeout (rc 0) and an interrupted poll both go round the loop, which looks at stop again
    // before waiting further.
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, POLL_MS);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
    return false;
}

/// Reads exactly n bytes; false when the peer closed, on error or on stop.
bool readExactly(int fd, std::uint8_t* out, std::size_t n, const std::atomic<bool>& stop) {
    std::size_t got = 0;
    // TCP may deliver a frame in pieces, so each pass asks for just the bytes still missing.
    while (got < n) {
        if (!waitReadable(fd, stop)) return false;
        ssize_t rc = ::recv(fd, out + got, n - got, 0);
        // vpcd sends a frame's length and its bytes in two writes without
        // TCP_NODELAY: a delayed ACK here would hold the bytes ~40 ms (Nagle)
        // on every APDU. Quick ACKs are not sticky, so they are asked each time.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        if (rc == 0) return false;
        if (rc < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        got += static_cast<std::size_t>(rc);
    }
    return true;
}

// MSG_NOSIGNAL makes a write to a closed connection fail with an error here; without it SIGPIPE
// would end the process.
bool writeAll(int fd, const std::uint8_t* data, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
        ssize_t rc = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(rc);
    }
    return true;
}

// Length and payload leave in one buffer, so no small first write waits for an ACK. The two-byte
// length caps a payload at 65535 bytes; 258 bytes give the prefix 01 02.
bool sendFrame(int fd, const Bytes& payload) {
    if (payload.size() > 0xFFFF) return false;
    Bytes frame;
    frame.reserve(payload.size() + 2);
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return writeAll(fd, frame.data(), frame.size());
}

}  // namespace

VpcdLink::VpcdLink(CardHandler& card, int port, std::string host)
    : card_(card), port_(port), host_(std::move(host)) {}

UniqueFd VpcdLink::connectOnce() const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    // inet_pton takes a dotted IPv4 address and resolves no names, so a host such as "localhost"
    // yields no connection.
    if (::inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void VpcdLink::serve(int fd, const std::atomic<bool>& stop) {
    while (!stop) {
        std::uint8_t header[2];
        if (!readExactly(fd, header, 2, stop)) return;
        // Big-endian: the header 01 04 announces 260 bytes.
        const std::size_t length = (std::size_t{header[0]} << 8) | header[1];
        Bytes frame(length);
        if (length > 0 && !readExactly(fd, frame.data(), length, stop)) return;
        if (length == 1) {
            switch (frame[0]) {
                case POWER_OFF:
                    card_.powerOff();
                    break;
                case POWER_ON:
                    card_.powerOn();
                    break;
                case RESET:
                    card_.reset();
                    break;
                case GET_ATR:
                    // The one control frame that gets a reply; the others are carried out
                    // silently.
                    if (!sendFrame(fd, card_.atr())) return;
                    break;
                default:
                    std::fprintf(stderr, "vcard: unknown control byte %u\n", frame[0]);
            }
            continue;
        }
        if (length == 0) continue;
        if (!sendFrame(fd, card_.apdu(frame))) return;
        // Asked after the answer has been sent, so the reader still receives the response to the
        // last command before the card vanishes.
        const double away = card_.leaveSeconds();
        if (away > 0) {
            // Lifted: vpcd sees no card while no connection is open.
            awaySeconds_ = away;
            return;
        }
    }
}

void VpcdLink::run(const std::atomic<bool>& stop) {
    auto backoff = std::chrono::milliseconds(50);
    while (!stop) {
        const UniqueFd fd = connectOnce();
        if (!fd) {
            // Only a failed connect sleeps, for 50, 100, 200, 400 and then 500 ms each time. A
            // success resets the delay.
            std::this_thread::sleep_for(backoff);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(500));
            continue;
        }
        backoff = std::chrono::milliseconds(50);
        serve(fd.get(), stop);
        // fd stays open until this pass of the loop ends, so shutdown is what makes vpcd see the
        // card gone before the wait starts.
        if (awaySeconds_ > 0) {
            ::shutdown(fd.get(), SHUT_RDWR);
            // The exchange also clears awaySeconds_; left set, it would send the card away again
            // after the next connection ends.
            const auto back = std::chrono::steady_clock::now() +
                              std::chrono::duration<double>(std::exchange(awaySeconds_, 0.0));
            // Short sleeps let stop cut a long absence short.
            while (!stop && std::chrono::steady_clock::now() < back) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
}

}  // namespace kaveli::vcard
