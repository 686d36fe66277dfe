// The service against careless and hostile clients, over real sockets on
// loopback: idle and dripping connections, pipelining, refused bodies and
// methods, forged log lines, the caps on client-given counts and durations,
// clients that leave, card reads beside other requests, and the port takeover.
// Latency bounds here are generous; the figures themselves are in bench/.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServiceProcess.h"
#include "support/PcscTestEnv.h"
#include "support/VirtualBoxProcess.h"
#include "transport/UniqueFd.h"

namespace kaveli::test {
namespace {

using Clock = std::chrono::steady_clock;
using testing::HasSubstr;

/// A plain TCP connection to the service, for what an HTTP client would not send.
class RawConnection {
  public:
    // A failed connect does not throw; it leaves connected_ false. For a family other than AF_INET
    // the socket is created but not connected. The object owns its descriptor, so leaving a scope
    // closes the connection, which is how the tests below play a client that leaves.
    explicit RawConnection(int port, int family = AF_INET) {
        fd_.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected_ =
                ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_.get(); }

    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial write counts as a failure, so true means that the
    // kernel took all the bytes.
    bool send(const std::string& bytes) {
        return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    /// Everything the service sends until it closes, or until `seconds` pass.
    std::string readAll(double seconds) {
        // Polling in slices of 50 ms lets the deadline be checked while the peer is silent. End of
        // stream and errors both end the loop, and what had arrived until then is returned, so the
        // result alone doesn't tell a close from a timeout.
        std::string out;
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[65536];
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    /// True once the service has closed the connection (end of stream or reset).
    bool closedByPeer() {
        // Doesn't block: with nothing to read the connection counts as open. If data is waiting,
        // one byte is consumed and the answer is false, so unread bytes put off the moment when
        // the close is seen. Call it after readAll when an answer is expected.
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char byte = 0;
        const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

  private:
    UniqueFd fd_;
    bool connected_ = false;
};

std::string request(const std::string& method, const std::string& path, int port,
                    const std::string& body = "", const std::string& extra = "") {
    // `extra` goes straight into the head, so each header in it must bring its own CRLF. A POST
    // gets a Content-Length even when the body is empty ("Content-Length: 0"), which marks where
    // the next request on the connection begins.
    std::string text = method + " " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra;
    if (!body.empty() || method == "POST")
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
    return text + "\r\n" + body;
}

// The index is rounded down: for 100 values 0.99 * 99 = 98.01 gives index 98, the second largest,
// so one slow outlier is forgiven. With two values it picks the smaller one. For an empty vector
// size() - 1 wraps around and at() throws.
double percentile99(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.at(static_cast<std::size_t>(0.99 * static_cast<double>(values.size() - 1)));
}

/// Milliseconds of each of `count` calls.
template <typename Call>
std::vector<double> timed(int count, Call call) {
    // A gtest ASSERT inside `call` returns from that call only, so the vector still gets `count`
    // entries.
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        call();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ms;
}

const std::string kReaders = "/api/kaveli/getReaders";

// --- the HTTP layer ---------------------------------------------------------

TEST(HostileClients, IdleAndDrippingConnections_QueriesStayFastAndDrippersAreClosed) {
    usePcscWithoutDaemon();
    ServiceProcess service;
    // Both vectors live to the end of the test, so the 500 silent connections stay open while the
    // queries are timed and the drippers are watched.
    std::vector<RawConnection> idle;
    for (int i = 0; i < 500; ++i) idle.emplace_back(service.port());
    std::vector<RawConnection> drippers;
    for (int i = 0; i < 50; ++i) drippers.emplace_back(service.port());
    const std::string header = request("GET", kReaders, service.port());
    std::atomic<bool> dripping{true};
    // With a five-digit port the header has 62 bytes, so at one byte a second it needs over a
    // minute, well past the 25 seconds the test waits. Results of send are ignored because the
    // service closes these connections midway. The short sleeps let the thread notice `dripping`
    // within about 100 ms.
    std::thread drip([&] {
        // One byte per second on each: the header never completes in time.
        for (std::size_t at = 0; dripping && at < header.size(); ++at) {
            for (auto& c : drippers) c.send(header.substr(at, 1));
            for (int i = 0; i < 10 && dripping; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    const auto started = Clock::now();
    // The queries run one after another while the dripping goes on, so each time shows what one
    // ordinary client would wait.
    const auto ms = timed(100, [&] {
        auto res = service.get(kReaders);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    });
    EXPECT_LT(percentile99(ms), 200) << "getReaders p99 among idle and dripping connections";

    // The drippers are closed by the service once their request is overdue.
    int closed = 0;
    // The 25 seconds run from before the timed queries. The count is taken afresh in each round,
    // which works because a closed connection goes on reporting its end of stream.
    while (Clock::now() - started < std::chrono::seconds(25) && closed < 50) {
        closed = static_cast<int>(std::count_if(drippers.begin(), drippers.end(),
                                                [](RawConnection& c) { return c.closedByPeer(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The thread must be stopped and joined before the assertions that can leave the test:
    // destroying a joinable std::thread ends the whole program.
    dripping = false;
    drip.join();
    EXPECT_EQ(closed, 50);
    ASSERT_TRUE(service.running());
}

TEST(HostileClients, PipelinedRequests_AnsweredInOrderOnOneConnection) {
    usePcscWithoutDaemon();
    ServiceProcess service;
    RawConnection c(service.port());
    // All three requests leave in one write, so the service has the later ones at hand while it
    // answers the first. "Connection: close" on the last makes the service end the stream, and
    // readAll returns without using up its ten seconds.
    ASSERT_TRUE(c.send(request("GET", "/", service.port()) +
                       request("POST", "/api/kaveli/getSOD", service.port()) +
                       request("GET", kReaders, service.port(), "", "Connection: close\r\n")));
    const std::string answers = c.readAll(10);
    // Each answer has a text of its own: the title of the index page, 109 for the getSOD query
    // with nothing read yet, and 102 for the reader list without a daemon. Their positions in the
    // stream give the order of the answers.
    const auto index = answers.find("API đọc thẻ CCCD");
    const auto sod = answers.find(R"({"errorCode": 109, )");
    const auto readers = answers.find(R"({"errorCode": 102, )");
    ASSERT_NE(index, std::string::npos) << answers;
    ASSERT_NE(sod, std::string::npos) << answers;
    ASSERT_NE(readers, std::string::npos) << answers;
    EXPECT_LT(index, sod);
    EXPECT_LT(sod, readers);
    // The error codes 109 and 102 travel in the body under status 200, so three 200 lines are
    // expected.
    std::size_t statusLines = 0;
    for (auto at = answers.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
         at = answers.find("HTTP/1.1 200 OK\r\n", at + 1))
        ++statusLines;
    EXPECT_EQ(statusLines, 3u);
}

TEST(HostileClients, WrongMethodsPathsAndHosts_AnswerJsonErrors) {
    usePcscWithoutDaemon();
    ServiceProcess service;
    const std::string host = "127.0.0.1:" + std::to_string(service.port());
    // In the last case the first Host is the right one, so the request is refused for the second
    // header and not for a wrong name. The process case has neither body nor Content-Type and must
    // fail on the type before its fields are looked at.
    const struct {
        std::string method, path;
        HttpHeaders headers;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/api/kaveli/process", {}, 405, R"({"error": "Method not allowed"})"},
        {"PUT", "/", {}, 405, R"({"error": "Method not allowed"})"},
        {"DELETE", kReaders, {}, 405, R"({"error": "Method not allowed"})"},
        {"POST", "/api/kaveli/nothing", {}, 404, R"({"error": "Not found"})"},
        {"GET", "/api/kaveli/", {}, 404, R"({"error": "Not found"})"},
        {"POST",
         "/api/kaveli/process",
         {},
         400,
         R"({"error": "Content-Type must be application/json"})"},
        {"GET",
         kReaders,
         {{"Host", host}, {"Host", "evil.example"}},
         400,
         R"({"error": "Duplicate Host header"})"},
    };
    // Bodies are compared in full and the content type each time, so a default error page from the
    // HTTP library would fail here even with the right status.
    for (const auto& c : cases) {
        auto res = service.client()->send(c.method, c.path, c.headers, "");
        ASSERT_TRUE(res) << c.method << " " << c.path;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    }
    ASSERT_TRUE(service.running());
}

TEST(HostileClients, BodiesOverTheLimit_RefusedWithoutEchoChunkedOrNot) {
    usePcscWithoutDaemon();
    ServiceProcess service;  // the default limit, 64 KiB
    // 1 << 20 is 1,048,576 letters, sixteen times the limit of 65,536 bytes.
    const std::string body = R"({"readerName": ")" + std::string(1 << 20, 'A') + "\"}";
    // A chunked body announces no total length, so the limit has to be applied to the bytes as
    // they arrive. The sized request after it declares its length in advance; both must end in the
    // same answer.
    auto chunked = service.client()->PostChunked("/api/kaveli/isCardAvailable", body,
                                                 "application/json", 65536);
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 400);
    EXPECT_EQ(chunked->body, R"({"error": "Request body too large"})");
    auto sized = service.postJson("/api/kaveli/isCardAvailable", body);
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->body, R"({"error": "Request body too large"})");
    // Within the limit, the unknown name's log line shows its beginning only.
    auto within = service.postJson("/api/kaveli/isCardAvailable",
                                   R"({"readerName": ")" + std::string(60000, 'B') + "\"}");
    ASSERT_TRUE(within);
    EXPECT_EQ(within->status, 200);
    // The 60,000 letters are within the limit and reach the handler as a reader name. The bound of
    // 4,000 covers the whole log, so it would be broken by any of the three bodies being written
    // out.
    EXPECT_LT(service.log().size(), 4000u) << "a body reached the log";
    // One ERROR line for the chunked body and one for the sized body; the request within the limit
    // must not add a third.
    const auto errors = service.logMessages("ERROR");
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "isCardAvailable : Request body too large"),
              2)
        << service.log();
    ASSERT_TRUE(service.running());
}

TEST(HostileClients, TransferCodingsOtherThanChunked_OneRefusalAndTheConnectionCloses) {
    usePcscWithoutDaemon();
    ServiceProcess service;
    // What follows the head is either an empty chunked body or, read any
    // other way, a second request: a cancel that must never run.
    const std::string smuggled =
        "0\r\n\r\n" + request("POST", "/api/kaveli/cancel", service.port());
    const std::string refusal = R"({"error": "Unsupported Transfer-Encoding"})";
    const struct {
        std::string headers;
        int answers;  // 1: refused and closed; 2: the chunked body, then the next request
    } cases[] = {
        {"Transfer-Encoding: chunked, identity\r\n", 1},
        {"Transfer-Encoding: xchunked\r\n", 1},
        {"Transfer-Encoding: identity\r\n", 1},
        {"Transfer-Encoding: gzip, chunked\r\n", 1},
        {"Transfer-Encoding: chunked, chunked\r\n", 1},
        {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", 1},
        {"Transfer-Encoding:\r\n", 1},
        {"Transfer-Encoding: chunked\r\n", 2},
        {"Transfer-Encoding: Chunked , \r\n", 2},  // case and empty list elements are allowed
    };
    // Counts the cases in which the embedded cancel is a proper second request and has to run. It
    // ends at 2, for the last two rows.
    int cancels = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        RawConnection connection(service.port());
        ASSERT_TRUE(connection.send("POST /api/kaveli/getFullInfor HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(service.port()) + "\r\n" + c.headers + "\r\n" +
                                    smuggled));
        // A refusal ends with a close, so readAll returns early and 5 seconds is just a limit. An
        // accepted connection stays open, and the call lasts its full second.
        const std::string answers = connection.readAll(c.answers == 1 ? 5 : 1);
        std::size_t count = 0;
        for (std::size_t at = answers.find("HTTP/1.1 "); at != std::string::npos;
             at = answers.find("HTTP/1.1 ", at + 1))
            ++count;
        EXPECT_EQ(count, static_cast<std::size_t>(c.answers)) << answers;
        // EndsWith shows that nothing follows the refusal, and closedByPeer that the connection is
        // really gone. Together they mean that the bytes after the head were not taken for another
        // request.
        if (c.answers == 1) {
            EXPECT_THAT(answers, testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
            EXPECT_THAT(answers, HasSubstr("Connection: close\r\n"));
            EXPECT_THAT(answers, testing::EndsWith(refusal));
            EXPECT_TRUE(connection.closedByPeer());
        } else {
            ++cancels;
        }
    }
    // The answers show what the client saw, the log shows what ran: a cancel that was carried out
    // without an answer would still be counted here.
    std::size_t made = 0;
    for (const auto& line : service.logMessages("DEBUG"))
        made += line == "('cancel : Thành công',)" ? 1 : 0;
    EXPECT_EQ(made, static_cast<std::size_t>(cancels));
}

TEST(HostileClients, FloodOfFailingRequests_LogStaysBoundedEveryLineCounted) {
    usePcscWithoutDaemon();
    ServiceProcess::Options options;
    options.extraConfig = "box:\n  port: none\n";  // every box route fails, with an ERROR line
    ServiceProcess service(options);
    // Incremented by the four client threads, hence atomic. It counts answers actually received
    // with status 200, each of which stands for one ERROR line.
    std::atomic<int> answered{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            auto client = service.client();
            client->set_keep_alive(true);
            // Each client sends its next request as soon as the last is answered, over a
            // connection that is kept alive, so the error rate goes far beyond what is logged line
            // by line.
            while (Clock::now() - start < std::chrono::seconds(2)) {
                auto res = client->Get("/api/kaveli/getSerialNumber");
                if (res && res->status == 200) ++answered;
            }
        });
    }
    for (auto& c : clients) c.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // With fewer answers the limit of twenty lines a second might hardly come into play, and the
    // checks below would show little.
    ASSERT_GT(answered.load(), 200);
    // The last burst is summed up once its second has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    static const std::regex summary(R"((.*) … repeated (\d+) times)");
    std::size_t plain = 0;
    std::size_t folded = 0;
    for (const auto& line : service.logMessages("ERROR")) {
        std::smatch m;
        // A summary line stands for as many lines as its number says: "… repeated 480 times" adds
        // 480 to `folded`. Its text is checked too, so the count belongs to the right message.
        if (std::regex_match(line, m, summary)) {
            folded += std::stoul(m[2]);
            EXPECT_THAT(m[1].str(), HasSubstr("No Kaveli box configured")) << line;
        } else {
            EXPECT_THAT(line, HasSubstr("No Kaveli box configured")) << line;
            ++plain;
        }
    }
    // Twenty lines a second at most, and every answer accounted for.
    EXPECT_LE(plain, 20 * static_cast<std::size_t>(seconds + 2));
    // Equality, not a bound: each answer must appear either as a line of its own or within a
    // summary, so folding may shorten the log but not lose count.
    EXPECT_EQ(plain + folded, static_cast<std::size_t>(answered.load()));
    EXPECT_LT(service.log().size(), 64u * 1024);
}

TEST(HostileClients, ForgedLinesInPathAndBody_LeaveOnlyTheServicesOwnLines) {
    usePcscWithoutDaemon();
    ServiceProcess service;
    // Has exactly the shape of a log line: a timestamp, a level and a message. If a newline before
    // it got through, the rest would look like an entry of the service itself.
    const std::string forged = "2026-01-01 00:00:00,000 | ERROR | forged";
    // A cross-origin "simple" request: text/plain, no preflight.
    service.client()->Post("/api/kaveli/isCardAvailable%0A" + forged, "x", "text/plain");
    // The percent escapes decode to line breaks in the path, here CR LF and above LF alone.
    service.client()->Post("/api/kaveli/isCardAvailable%0D%0A" + forged, "x", "text/plain");
    // dump() escapes the newline and the ESC byte so the request stays valid JSON; the service
    // gets the real characters back when it parses the name. ESC [2J is the sequence that clears a
    // terminal.
    service.postJson("/api/kaveli/isCardAvailable",
                     nlohmann::json{{"readerName", "r\n" + forged + "\x1b[2J"}}.dump());
    service.client()->Post("/api/kaveli/ledRgbControl",
                           nlohmann::json{{"ledRgbIndex", "\n" + forged}}.dump(),
                           "application/json");
    static const std::regex ownLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| [A-Z]+ \| .*)");
    std::istringstream lines(service.log());
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, ownLine)) << line;
        // The pattern above isn't enough, since a forged line fits it as well. This looks for the
        // level followed directly by the forged message, which would appear if the text began a
        // line. Escaped text inside a longer message doesn't match.
        EXPECT_EQ(line.find("| ERROR | forged"), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    // Keeps the loop from passing on an empty log: the hostile requests must have left their own
    // lines.
    EXPECT_GE(count, 3u) << service.log();
}

// --- caps ---------------------------------------------------------------------

/// Options for a service that drives the virtual box.
ServiceProcess::Options withBox(const VirtualBoxProcess& vbox) {
    // The service opens the port of `vbox`, so the box must be declared before the service and
    // outlive it.
    ServiceProcess::Options options;
    options.extraConfig = "box:\n  port: \"" + vbox.port() + "\"\n";
    return options;
}

TEST(HostileClients, RetryAndWaitingTimeoutAboveTheirCaps_Refused) {
    usePcscWithoutDaemon();
    VirtualBoxProcess vbox;
    ServiceProcess service(withBox(vbox));
    // For retry the limit lies between 10, which is accepted and then fails with 106 because no
    // daemon runs, and 11. The box routes report a bad waitingTimeout under status 200 with their
    // own error code. 1e9 is echoed as an integer for retry and as 1000000000.0 for the timeout.
    const struct {
        std::string route, body;
        int status;
        std::string answer;
    } cases[] = {
        {"process", R"({"readerName": "r", "cccdNumber": "1", "retry": 11})", 400,
         R"({"error": "'retry' must be at most 10, not 11"})"},
        {"process", R"({"readerName": "r", "cccdNumber": "1", "retry": 1e9})", 400,
         R"({"error": "'retry' must be at most 10, not 1000000000"})"},
        {"process", R"({"readerName": "r", "cccdNumber": "1", "retry": 10})", 200,
         R"({"errorCode": 106, "message": "Đọc thẻ không thành công. Vui lòng thử lại."})"},
        {"getCCCDNumberByQRcode", R"({"waitingTimeout": 301})", 200,
         R"({"errorCode": 105, "message": "waitingTimeout must be at most 300 seconds, not 301", "cccdNumber": null})"},
        {"getQRcode", R"({"waitingTimeout": 1e9})", 200,
         R"({"errorCode": 104, "message": "waitingTimeout must be at most 300 seconds, not 1000000000.0", "qrcode": null})"},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        auto res = service.postJson("/api/kaveli/" + c.route, c.body);
        ASSERT_TRUE(res) << c.body;
        EXPECT_EQ(res->status, c.status) << c.body;
        EXPECT_EQ(res->body, c.answer) << c.body;
        // An accepted timeout of 301 seconds would keep the request open for minutes, so a quick
        // answer shows that the value was refused and not waited out.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.body;
    }
}

TEST(HostileClients, QRWaitWhoseClientLeaves_StopsTriggeringAndSwitchesTheScannerOff) {
    VirtualBoxProcess vbox;
    ServiceProcess service(withBox(vbox));
    {
        RawConnection c(service.port());
        ASSERT_TRUE(c.send(
            request("POST", "/api/kaveli/getQRcode", service.port(), R"({"waitingTimeout": 60})")));
        // Gives the service time to start the wait and trigger the scanner before the connection
        // is closed at the end of the block.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }  // the client leaves
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The last command must switch the scanner off, and just once. The copy is then compared with
    // the records two seconds later, so a trigger that came after the switch-off would show up.
    const auto after = vbox.records();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "QR_POWER 0");
    EXPECT_EQ(std::count(after.begin(), after.end(), "QR_POWER 0"), 1);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(vbox.records(), after) << "the scanner was triggered after the client left";
}

// --- card reads beside other requests ----------------------------------------

/// The virtual card on the first reader, the virtual box, and the service.
struct CardAndBox {
    // The order of the members matters: they are initialized from top to bottom, so the card is in
    // the reader before the service starts, and destroyed in reverse, so the service ends before
    // the box, the card and pcscd.
    PcscTestEnv env;
    ChildProcess card = startVirtualCard(0);
    // A gtest ASSERT can't be used in a member initializer, so the result is kept and each test
    // asserts it before going on.
    bool cardSeen = env.waitForCard(0, true);
    VirtualBoxProcess vbox;
    ServiceProcess service{withBox(vbox)};
};

TEST(HostileClients, ReadsHoldUpOnlyTheirOwnReader) {
    CardAndBox setup;
    ASSERT_TRUE(setup.cardSeen);
    ServiceProcess& service = setup.service;
    const std::string first = R"({"readerName": "Kaveli S Virtual 00 00"})";
    const std::string second = R"({"readerName": "Kaveli S Virtual 00 01"})";
    const std::string present =
        R"({"errorCode": 0, "message": "Thành công", "isCardAvailable": true})";
    const std::string absent =
        R"({"errorCode": 0, "message": "Thành công", "isCardAvailable": false})";
    /// The read's answer; the queries beside it, each kind's p99 checked.
    const auto queriesDuring = [&](const std::string& read,
                                   const std::vector<std::pair<std::string, std::string>>& probes) {
        // Tells the loop below when the read has ended. The answer is a plain string: it is
        // written before `done` is set and read after the join.
        std::atomic<bool> done{false};
        std::string readAnswer;
        std::thread reader([&] {
            auto res = service.postJson("/api/kaveli/process", read);
            readAnswer = res ? res->body : "no answer";
            done = true;
        });
        // Lets the read get under way, so the first probes are already made beside it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::map<std::string, std::vector<double>> ms;
        int wrong = 0;
        // Queries are sent in turn from this thread for as long as the read lasts, which is why
        // `wrong` and the map need no locking.
        while (!done) {
            ms["getReaders"].push_back(timed(1, [&] {
                auto res = service.get(kReaders);
                if (!res || res->status != 200) ++wrong;
            })[0]);
            for (const auto& probe : probes) {
                ms["isCardAvailable " + probe.first].push_back(timed(1, [&] {
                    auto res = service.postJson("/api/kaveli/isCardAvailable", probe.first);
                    if (!res || res->body != probe.second) ++wrong;
                })[0]);
            }
            ms["getFullInfor"].push_back(timed(1, [&] {
                auto res = service.postJson("/api/kaveli/getFullInfor", "");
                if (!res || res->status != 200) ++wrong;
            })[0]);
        }
        reader.join();
        EXPECT_EQ(wrong, 0);
        for (const auto& [kind, values] : ms) {
            // At least two samples of each kind show that the read really was in progress while
            // the queries were answered. If it had ended at once, the time limit would have been
            // checked on next to nothing.
            EXPECT_GE(values.size(), 2u) << kind;
            EXPECT_LT(percentile99(values), 200) << kind << " p99 during a read";
        }
        return readAnswer;
    };
    // A process waiting for a card on the empty reader.
    EXPECT_THAT(queriesDuring(R"({"readerName": "Kaveli S Virtual 00 01", "cccdNumber": "1"})",
                              {{first, present}, {second, absent}}),
                HasSubstr("Yêu cầu đưa thẻ vào đầu đọc"));
    // A retried read with a wrong number; the probe of the card being read
    // answers from the read and sends nothing that would end its secure channel.
    EXPECT_THAT(
        queriesDuring(
            R"({"readerName": "Kaveli S Virtual 00 00", "cccdNumber": "001089999999", "retry": 3})",
            {{first, present}, {second, absent}}),
        HasSubstr("Số CCCD nhập vào không đúng"));
    // A good read while its own reader is probed all along still succeeds.
    EXPECT_EQ(
        queriesDuring(
            R"({"readerName": "Kaveli S Virtual 00 00", "cccdNumber": "001089012345", "retry": 0})",
            {{first, present}}),
        R"({"errorCode": 0, "message": "Thành công"})");
}

// --- cancelling ----------------------------------------------------------------

/// True once the box has received `command` (within `seconds`).
bool boxReceives(const VirtualBoxProcess& vbox, const std::string& command, double seconds) {
    // Looks at least once, even if `seconds` is 0. It searches all that the box has received since
    // it started, so a command from an earlier step also counts; where that matters, search from a
    // remembered position, as the LED check in the next test does.
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    do {
        const auto records = vbox.records();
        if (std::find(records.begin(), records.end(), command) != records.end()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < end);
    return false;
}

TEST(HostileClients, CancelAndLeavingClients_EndReadsAtTheNextStepAndQRWaitsAtOnce) {
    CardAndBox setup;
    ASSERT_TRUE(setup.cardSeen);
    ServiceProcess& service = setup.service;
    const VirtualBoxProcess& vbox = setup.vbox;
    // A wrong number with the most retries holds the card for over ten seconds.
    const std::string longRead =
        R"({"readerName": "Kaveli S Virtual 00 00", "cccdNumber": "001089999999", "retry": 10})";

    // Cancelled: the read answers 106 with its own message, soon.
    std::string answer;
    // Measured from before the read starts, so the limit of six seconds below includes the 1.5
    // seconds of waiting. The full set of retries would take over ten.
    const auto start = Clock::now();
    std::thread reader([&] {
        auto res = service.postJson("/api/kaveli/process", longRead);
        answer = res ? res->body : "no answer";
    });
    // The read has to be holding the card when the cancel arrives, otherwise there would be
    // nothing to cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto cancel = service.postJson("/api/kaveli/cancel", "");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->body, R"({"errorCode": 0, "message": "Thành công"})");
    // `answer` is written by the other thread, so it may be read only after this join. The same
    // holds for the QR wait, which reuses the string.
    reader.join();
    EXPECT_EQ(answer, R"({"errorCode": 106, "message": "Đọc thẻ đã bị hủy"})");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));

    // A QR wait ends too, and the scanner goes off.
    std::thread waiter([&] {
        auto res = service.postJson("/api/kaveli/getQRcode", R"({"waitingTimeout": 60})");
        answer = res ? res->body : "no answer";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Taken just before the cancel is sent, so the two seconds cover the cancel alone. A QR wait
    // need not finish a step on the card and has a tighter limit than the read.
    const auto cancelled = Clock::now();
    ASSERT_TRUE(service.postJson("/api/kaveli/cancel", ""));
    waiter.join();
    EXPECT_EQ(answer, R"({"errorCode": 104, "message": "Không đọc được QR code", "qrcode": null})");
    EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(2));
    EXPECT_TRUE(boxReceives(vbox, "QR_POWER 0", 1));

    // A client that leaves: its read stops at the next step and the failure's
    // red LED comes long before the retries would have ended.
    const std::size_t before = vbox.records().size();
    {
        // The request is sent in full and its answer is not read; closing the socket at the end of
        // the block is the sole sign the service gets.
        RawConnection c(service.port());
        ASSERT_TRUE(c.send(request("POST", "/api/kaveli/process", service.port(), longRead)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    const auto left = Clock::now();
    bool red = false;
    while (!red && Clock::now() - left < std::chrono::seconds(5)) {
        const auto records = vbox.records();
        // Skips the first `before` records. The loop polls for at most five seconds, about half of
        // what the retries alone would take.
        red = std::find(records.begin() + static_cast<long>(before), records.end(), "LED_RGB 1") !=
              records.end();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(red) << "the read went on after its client had left";
    // The card is free again for the next read.
    auto next = service.postJson(
        "/api/kaveli/process",
        R"({"readerName": "Kaveli S Virtual 00 00", "cccdNumber": "001089012345", "retry": 0})");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"errorCode": 0, "message": "Thành công"})");
}

// --- the port ----------------------------------------------------------------

TEST(HostileClients, SecondServiceOnATakenPort_ExitsNonZeroAndTheFirstServesOn) {
    usePcscWithoutDaemon();
    ServiceProcess first;
    ServiceProcess::Options options;
    // Both services get the same loopback port, so the second one can't bind it as long as the
    // first lives.
    options.port = first.port();
    options.waitUntilReady = false;  // its lsof finds nothing to take over
    ServiceProcess second(options);
    const auto status = second.exitStatus(20);
    ASSERT_TRUE(status.has_value());
    // WIFEXITED rules out an end by a signal: the service must give up by itself, with an error
    // status and a message that names the address.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_THAT(second.output(),
                HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(first.port())));
    auto res = first.get(kReaders);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

/// A child of the test that holds a socket: a client connected to 127.0.0.1
/// on the port, or a listener on [::1] or 127.0.0.1 on it.
struct Bystander {
    pid_t pid = -1;
    enum Kind { client, v6Listener, v4Listener };
    Bystander(Kind kind, int port) {
        // The pipe tells the parent when the socket is ready: the child writes one byte after its
        // connect or listen. Until then a test could start a service against a port that nobody
        // holds yet.
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            int fd = -1;
            if (kind == client) {
                fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<std::uint16_t>(port));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                // _exit leaves the forked copy without running the exit handlers and destructors
                // of the test program. It also closes the child's end of the pipe, which the
                // parent sees as end of file.
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
            } else if (kind == v4Listener) {
                fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<std::uint16_t>(port));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                    ::listen(fd, 1) != 0)
                    ::_exit(1);
            } else {
                fd = ::socket(AF_INET6, SOCK_STREAM, 0);
                sockaddr_in6 a{};
                a.sin6_family = AF_INET6;
                a.sin6_port = htons(static_cast<std::uint16_t>(port));
                a.sin6_addr = in6addr_loopback;
                if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                    ::listen(fd, 1) != 0)
                    ::_exit(1);
            }
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            // The child keeps its socket open until a signal ends it, normally the SIGKILL from
            // the destructor.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        // One byte means ready; 0 means the child ended first, and the constructor throws. This
        // relies on the parent having closed its own write end above: with that still open, the
        // read would wait forever after a failed child.
        const bool ok = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!ok) throw std::runtime_error("bystander did not start");
    }
    ~Bystander() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // With WNOHANG, waitpid returns 0 while the child runs. Once it has ended, the first call
    // returns its pid and reaps it and later ones fail, so the answer stays false.
    bool alive() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

TEST(HostileClients, PortTakeover_SignalsTheListenerOnlyNeverClientsOrOtherAddresses) {
    usePcscWithoutDaemon();
    ServiceProcess::Options realLsof;
    // Puts a script in place of lsof that passes its arguments on to the real program, so that the
    // takeover sees the sockets that actually exist on the port.
    realLsof.fakePrograms["lsof"] = "exec /usr/bin/lsof \"$@\"\n";
    ServiceProcess old(realLsof);
    // Both hold a socket that involves the same port number, so a search by port without regard to
    // state or address would list them with the service.
    Bystander client(Bystander::client, old.port());
    Bystander v6(Bystander::v6Listener, old.port());

    // Set only now because the first service had to choose its port before the options could be
    // reused for its successor.
    realLsof.port = old.port();
    ServiceProcess successor(realLsof);
    const auto ended = old.exitStatus(10);
    ASSERT_TRUE(ended.has_value());
    // Ended by SIGTERM, which shows that the old instance was signalled by the takeover and didn't
    // simply exit or get killed outright.
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM);
    EXPECT_TRUE(client.alive());
    EXPECT_TRUE(v6.alive());
    // Until the old instance had gone, it was the one that answered.
    ASSERT_TRUE(successor.waitReady()) << successor.output();
    auto res = successor.get(kReaders);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST(HostileClients, PortTakeover_AnUnrelatedListenerIsLeftAloneAndTheStartFails) {
    usePcscWithoutDaemon();
    const int port = freeLoopbackPort();
    // Takes the port before the service starts. The constructor returns only when the child is
    // listening, so the service is sure to find the port in use.
    Bystander other(Bystander::v4Listener, port);
    ServiceProcess::Options options;
    options.fakePrograms["lsof"] = "exec /usr/bin/lsof \"$@\"\n";
    options.port = port;
    // This start is expected to fail, so the constructor must not wait for readiness; the test
    // waits for the exit instead.
    options.waitUntilReady = false;
    ServiceProcess service(options);
    const auto status = service.exitStatus(20);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    // The listener is a child of this test: its program is the test's.
    EXPECT_THAT(service.output(),
                HasSubstr("port 127.0.0.1:" + std::to_string(port) +
                          " is held by kaveli_e2e_tests (pid " + std::to_string(other.pid) + ")"));
    // The refusal names the holder and its pid but must not signal it, so the child is still
    // running after the service has given up.
    EXPECT_TRUE(other.alive());
}

TEST(HostileClients, PortTakeover_ASecondStartWithABadMasterListLeavesTheFirstServing) {
    usePcscWithoutDaemon();
    ServiceProcess::Options realLsof;
    realLsof.fakePrograms["lsof"] = "exec /usr/bin/lsof \"$@\"\n";
    ServiceProcess first(realLsof);
    // The copy keeps the working lsof, so this start could find the first service and take its
    // port. That the first one survives shows that the trust store is loaded before anything is
    // signalled.
    ServiceProcess::Options broken = realLsof;
    broken.port = first.port();
    broken.waitUntilReady = false;
    broken.extraConfig = "security:\n  masterList: missing.ml\n";
    ServiceProcess second(broken);
    const auto status = second.exitStatus(20);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_THAT(second.output(), HasSubstr("trust store"));
    // Checks the process as well as an answer over HTTP: the failed start must neither end the
    // first service nor disturb its listening socket.
    EXPECT_TRUE(first.running());
    auto res = first.get(kReaders);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace kaveli::test
