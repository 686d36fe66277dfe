// kaveli-vbox: a virtual Kaveli box for tests and demos.
//
// It speaks the box's serial protocol (docs/box-protocol.md) on the master
// side of a pseudo-terminal; the service opens the slave side as its port.
// Its own frame codec is written here, apart from the service's, so that a
// misreading of the protocol shared by both sides does not pass unseen.
//
//   kaveli-vbox [--link PATH] [--record FILE] [--control FIFO]
//               [--serial TEXT] [--firmware TEXT] [--scan-window MS] [--silent]
//
// Control lines, on standard input or on the control FIFO:
//   qr <text>        present a QR code (sent at the next trigger, or at once
//                    while a scan started by a trigger is still running)
//   silent on|off    stop / resume answering (frames are still recorded)
//   state            print the LED and power state on standard output
//   quit             end the program

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t SOF = 0x02;
// The body is the code byte plus up to 1024 data bytes.
constexpr std::size_t MAX_BODY = 1025;
constexpr std::uint8_t ST_OK = 0x00, ST_UNKNOWN = 0x01, ST_BAD_LENGTH = 0x02,
                       ST_BAD_ARGUMENT = 0x03, ST_POWERED_OFF = 0x04;
constexpr std::uint8_t EVT_QR_CODE = 0xE1;

// The handler only sets this flag, which is all that can be done simply and portably in a signal
// handler. The main loop tests it on each turn.
volatile sig_atomic_t stopRequested = 0;
void onSignal(int) {
    stopRequested = 1;
}

// CRC-16 with start value FFFF and polynomial 1021, highest bit first, with no final inversion.
// The ASCII text "123456789" gives 29B1, a handy check after any change.
std::uint16_t crc16Ccitt(const std::uint8_t* p, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    while (n--) {
        crc = static_cast<std::uint16_t>(crc ^ (*p++ << 8));
        for (int i = 0; i < 8; ++i) {
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

struct Options {
    std::string link, record, control;
    std::string serial = "KVS-2412-000731";
    std::string firmware = "2.3.1";
    int scanWindowMs = 1000;
    bool silent = false;
};

// The state of the box and its frame codec. Bytes from the port enter through onSerialBytes(),
// which cuts out frames and hands each to handle(); operator commands enter through
// onControlLine(). Both can lead to emit(), depending on whether a scan is running. Nothing here
// locks, so all calls must come from one thread.
class VirtualBox {
  public:
    VirtualBox(Options options, int master) : opt_(std::move(options)), master_(master) {
        // Read from opt_, because `options` has just been moved from.
        silent_ = opt_.silent;
        if (!opt_.record.empty()) {
            // Append mode keeps the records of earlier runs in the same file.
            recordFd_ =
                ::open(opt_.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (recordFd_ < 0) {
                std::fprintf(stderr, "kaveli-vbox: cannot open %s: %s\n", opt_.record.c_str(),
                             std::strerror(errno));
                std::exit(2);
            }
        }
    }

    // Reads from the port need not match frame limits: one call may bring half a frame or several.
    // What is incomplete waits in rx_ for the next call.
    void onSerialBytes(const std::uint8_t* p, std::size_t n) {
        rx_.insert(rx_.end(), p, p + n);
        while (auto frame = nextFrame()) handle(frame->first, frame->second);
    }

    // One control line; returns false on "quit".
    bool onControlLine(std::string line) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // Tests for the prefix "qr " with its space. Everything after it is the code's text,
        // further spaces included.
        if (line.rfind("qr ", 0) == 0) {
            present(line.substr(3));
        } else if (line == "silent on") {
            silent_ = true;
            say("silent");
        } else if (line == "silent off") {
            silent_ = false;
            say("answering");
        } else if (line == "state") {
            printState();
        } else if (line == "quit") {
            return false;
        } else if (!line.empty()) {
            say("unknown control line (qr <text> | silent on|off | state | quit)");
        }
        return true;
    }

    // Ends a scan whose window has passed.
    void tick() {
        // Without this a scan would stay open until a code came, and a late "qr" line would be
        // sent instead of waiting for the next trigger.
        if (scanUntil_ && Clock::now() >= *scanUntil_) scanUntil_.reset();
    }

  private:
    // Takes the next valid frame off rx_, or returns nothing until more bytes arrive. A frame is
    // SOF, a two-byte length, the code, the data and a two-byte CRC, high bytes first. The length
    // counts code and data, so a frame takes len + 5 bytes: GET_SERIAL has length 1 and is 6 bytes
    // long.
    std::optional<std::pair<std::uint8_t, Bytes>> nextFrame() {
        while (true) {
            std::size_t sof = 0;
            while (sof < rx_.size() && rx_[sof] != SOF) ++sof;
            // Drops noise before the start byte. If there is no start byte at all, the whole
            // buffer goes.
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(sof));
            if (rx_.size() < 3) return std::nullopt;
            const std::size_t len = static_cast<std::size_t>(rx_[1] << 8 | rx_[2]);
            if (len < 1 || len > MAX_BODY) {
                // Only the false start byte is removed, not the bytes after it: a real frame may
                // begin among them, and the search goes on from there.
                rx_.erase(rx_.begin());
                continue;
            }
            if (rx_.size() < len + 5) return std::nullopt;
            // The CRC covers the length field and the body, but neither SOF nor the CRC itself.
            const std::uint16_t crc = crc16Ccitt(rx_.data() + 1, len + 2);
            if (crc != (rx_[len + 3] << 8 | rx_[len + 4])) {
                say("dropped a frame with a bad CRC");
                rx_.erase(rx_.begin());
                continue;
            }
            // The data is len - 1 bytes from index 4, as the code at index 3 is part of the
            // length. It is copied out before the erase below frees its place.
            std::pair<std::uint8_t, Bytes> frame{
                rx_[3], Bytes(rx_.begin() + 4, rx_.begin() + 3 + static_cast<long>(len))};
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(len) + 5);
            return frame;
        }
    }

    // Builds and writes one frame in the layout that nextFrame() reads. Silence is not checked
    // here; handle() and present() do that before they get this far.
    void send(std::uint8_t code, const Bytes& data) {
        Bytes frame{SOF, static_cast<std::uint8_t>((data.size() + 1) >> 8),
                    static_cast<std::uint8_t>(data.size() + 1), code};
        frame.insert(frame.end(), data.begin(), data.end());
        const std::uint16_t crc = crc16Ccitt(frame.data() + 1, frame.size() - 1);
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        std::size_t off = 0;
        // A write may take only part of the frame, so go on from where it stopped. EAGAIN and
        // EINTR are tried again; after any other error the rest of the frame is given up.
        while (off < frame.size()) {
            const ssize_t n = ::write(master_, frame.data() + off, frame.size() - off);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            }
        }
    }

    // The answer's code is the command with the top bit set, and the status is its first data
    // byte. QR_TRIGGER while the power is off gives code 90 with data 04.
    void answer(std::uint8_t command, std::uint8_t status, const std::string& text = {}) {
        Bytes data{status};
        data.insert(data.end(), text.begin(), text.end());
        send(static_cast<std::uint8_t>(command | 0x80), data);
    }

    void record(const char* name, const Bytes& data) {
        if (recordFd_ < 0) return;
        std::string line = name;
        // Bytes are written in decimal: LED with data 01 05 is recorded as "LED 1 5".
        for (std::uint8_t b : data) line += " " + std::to_string(b);
        line += "\n";
        [[maybe_unused]] const ssize_t n = ::write(recordFd_, line.data(), line.size());
    }

    void handle(std::uint8_t code, const Bytes& data) {
        static const std::pair<std::uint8_t, const char*> names[] = {
            {0x01, "GET_SERIAL"}, {0x02, "GET_FW_VERSION"}, {0x10, "QR_TRIGGER"},
            {0x11, "QR_POWER"},   {0x12, "NFC_POWER"},      {0x20, "LED_RGB"},
            {0x21, "LED"}};
        const char* name = "UNKNOWN";
        for (const auto& [c, n] : names) {
            if (c == code) name = n;
        }
        // Recording comes before the silent check, so that a test can see what was sent to a box
        // that does not answer. Unknown codes are recorded too, without their number.
        record(name, data);
        if (silent_) return;
        // Sends the bad-length answer itself, so a case that gets false must just break; answering
        // again would put two answers on the line.
        const auto wants = [&](std::size_t n) {
            if (data.size() == n) return true;
            answer(code, ST_BAD_LENGTH);
            return false;
        };
        switch (code) {
            case 0x01:
                if (wants(0)) answer(code, ST_OK, opt_.serial);
                break;
            case 0x02:
                if (wants(0)) answer(code, ST_OK, opt_.firmware);
                break;
            case 0x10:
                if (!wants(0)) break;
                if (!qrPower_) {
                    answer(code, ST_POWERED_OFF);
                    break;
                }
                // The answer goes out before any code, so the service sees its trigger confirmed
                // first and the QR event second.
                answer(code, ST_OK);
                scanUntil_ = Clock::now() + std::chrono::milliseconds(opt_.scanWindowMs);
                if (pending_) {
                    // emit() takes the text by reference, so pending_ may be cleared only after it
                    // returns. The scan is opened above in either case, and emit() closes it
                    // again.
                    emit(*pending_);
                    pending_.reset();
                }
                break;
            case 0x11:
            case 0x12:
                if (!wants(1)) break;
                if (data[0] > 1) {
                    answer(code, ST_BAD_ARGUMENT);
                    break;
                }
                (code == 0x11 ? qrPower_ : nfcPower_) = data[0] == 1;
                // Switching the reader off ends a running scan. A waiting code stays and goes out
                // at the first trigger after power returns.
                if (code == 0x11 && !qrPower_) scanUntil_.reset();
                answer(code, ST_OK);
                break;
            case 0x20:
                if (!wants(1)) break;
                // Values 0 to 7 are accepted; printState() uses the stored one as an index into
                // its colour names.
                if (data[0] > 7) {
                    answer(code, ST_BAD_ARGUMENT);
                    break;
                }
                rgb_ = data[0];
                answer(code, ST_OK);
                break;
            case 0x21:
                if (!wants(2)) break;
                // Only the switch byte is checked; the second byte may have any value from 0 to
                // 255.
                if (data[0] > 1) {
                    answer(code, ST_BAD_ARGUMENT);
                    break;
                }
                led_ = data[0] == 1;
                ledSeconds_ = data[1];
                answer(code, ST_OK);
                break;
            default:
                answer(code, ST_UNKNOWN);
        }
    }

    void emit(const std::string& text) {
        send(EVT_QR_CODE, Bytes(text.begin(), text.end()));
        scanUntil_.reset();  // one code per scan
        say("sent a QR code of " + std::to_string(text.size()) + " bytes");
    }

    void present(std::string text) {
        // One byte of the body belongs to the event code, so 1024 bytes of text fit. Longer text
        // is cut, since a receiver with the same limit would reject the frame.
        if (text.size() > MAX_BODY - 1) text.resize(MAX_BODY - 1);
        if (scanUntil_ && qrPower_ && !silent_) {
            emit(text);
        } else {
            // Only one code waits at a time: a newer one replaces it.
            pending_ = std::move(text);
            say("QR code presented; it is read at the next trigger");
        }
    }

    void printState() {
        // Indexed by colour number, not by red, green and blue bits: 3 is blue, 4 is yellow and 7
        // is white.
        static const char* colours[] = {"off",    "red",  "green",   "blue",
                                        "yellow", "cyan", "magenta", "white"};
        std::printf("qr=%s nfc=%s rgb=%u(%s) led=%s/%us silent=%s pending=%s\n",
                    qrPower_ ? "on" : "off", nfcPower_ ? "on" : "off", rgb_, colours[rgb_ & 7],
                    led_ ? "on" : "off", ledSeconds_, silent_ ? "yes" : "no",
                    pending_ ? "yes" : "no");
        std::fflush(stdout);
    }

    void say(const std::string& text) {
        std::printf("kaveli-vbox: %s\n", text.c_str());
        // Output to a pipe is buffered in blocks, so without the flush a test waiting for this
        // line might not see it.
        std::fflush(stdout);
    }

    Options opt_;
    int master_;
    // -1 means that nothing is recorded.
    int recordFd_ = -1;
    Bytes rx_;
    bool silent_ = false;
    // Both readers start switched on, so a trigger works without a QR_POWER command before it.
    bool qrPower_ = true;
    bool nfcPower_ = true;
    unsigned rgb_ = 0;
    bool led_ = false;
    unsigned ledSeconds_ = 0;
    std::optional<std::string> pending_;
    // Set while a scan runs. It is cleared when a code is sent, when the window ends or when the
    // QR power goes off.
    std::optional<Clock::time_point> scanUntil_;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: kaveli-vbox [--link PATH] [--record FILE] [--control FIFO]\n"
                 "                   [--serial TEXT] [--firmware TEXT] [--scan-window MS]"
                 " [--silent]\n");
    std::exit(2);
}

// Splits complete lines off a control input buffer.
template <typename F>
void takeLines(std::string& buffer, F onLine) {
    std::size_t nl;
    // The line is removed from the buffer before the callback runs. Text after the last newline
    // stays until its end arrives in a later read.
    while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        onLine(std::move(line));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the option and moves i past it, so that the loop does not read
        // the value as an option. A missing value ends in usage().
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--link")
            opt.link = value();
        else if (a == "--record")
            opt.record = value();
        else if (a == "--control")
            opt.control = value();
        else if (a == "--serial")
            opt.serial = value();
        else if (a == "--firmware")
            opt.firmware = value();
        else if (a == "--scan-window")
            opt.scanWindowMs = std::atoi(value().c_str());
        else if (a == "--silent")
            opt.silent = true;
        else
            usage();
    }

    // Raw mode matters from the start: by default a terminal echoes input and translates line
    // ends, which would alter binary frames and send the box's own bytes back to it.
    termios raw{};
    ::cfmakeraw(&raw);
    int master = -1, slave = -1;
    char slaveName[256] = {};
    if (::openpty(&master, &slave, slaveName, &raw, nullptr) != 0) {
        std::perror("kaveli-vbox: openpty");
        return 1;
    }
    // Holding the slave open keeps the pty alive while the service closes and
    // re-opens its port.
    (void)slave;

    // poll() skips negative descriptors, so -1 serves as "no control FIFO" in the loop below.
    int control = -1;
    if (!opt.control.empty()) {
        // A FIFO left by an earlier run is used again.
        if (::mkfifo(opt.control.c_str(), 0600) != 0 && errno != EEXIST) {
            std::perror("kaveli-vbox: mkfifo");
            return 1;
        }
        // Read-write so that writers coming and going never give end-of-file.
        control = ::open(opt.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (control < 0) {
            std::perror("kaveli-vbox: control FIFO");
            return 1;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // The link appears last: once it exists, the box is serving.
    if (!opt.link.empty()) {
        ::unlink(opt.link.c_str());
        // symlink() fails if the path exists, so a link left by an earlier run is removed just
        // before.
        if (::symlink(slaveName, opt.link.c_str()) != 0) {
            std::perror("kaveli-vbox: symlink");
            return 1;
        }
    }

    std::printf("kaveli-vbox: box on %s%s%s\n", slaveName, opt.link.empty() ? "" : " linked as ",
                opt.link.c_str());
    std::fflush(stdout);

    VirtualBox vbox(opt, master);
    std::string stdinBuffer, controlBuffer;
    bool stdinOpen = true, running = true;
    while (running && !stopRequested) {
        // Once standard input has ended its entry is -1, and poll() leaves it out.
        pollfd fds[3] = {
            {master, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}, {control, POLLIN, 0}};
        // The 50 ms limit lets tick() run while nothing arrives, so a scan ends at most about that
        // long after its window. A signal makes poll() return -1, and the loop condition then sees
        // the flag.
        const int ready = ::poll(fds, 3, 50);
        // Runs before any input is handled, so a control line that comes after the window cannot
        // still use the old scan.
        vbox.tick();
        if (ready <= 0) continue;
        std::uint8_t buffer[1024];
        if (fds[0].revents & POLLIN) {
            // The longest frame has 1030 bytes and the buffer 1024, so such a frame takes at least
            // two reads; rx_ joins them.
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) vbox.onSerialBytes(buffer, static_cast<std::size_t>(n));
        }
        const auto onLine = [&](const std::string& line) {
            // After "quit", further lines from the same read are skipped, because `running` is
            // tested first.
            running = running && vbox.onControlLine(line);
        };
        // A closed pipe can report POLLHUP without POLLIN. Reading then gives 0 and switches the
        // entry off; otherwise poll() would return at once each time and the loop would spin.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n > 0) {
                stdinBuffer.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
                takeLines(stdinBuffer, onLine);
            } else {
                stdinOpen = false;  // e.g. started with </dev/null: keep serving
            }
        }
        if (fds[2].revents & POLLIN) {
            const ssize_t n = ::read(control, buffer, sizeof buffer);
            if (n > 0) {
                controlBuffer.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
                takeLines(controlBuffer, onLine);
            }
        }
    }
    if (!opt.link.empty()) ::unlink(opt.link.c_str());
    return 0;
}
