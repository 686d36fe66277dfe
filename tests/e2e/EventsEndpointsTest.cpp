// The event stream (GET /api/kaveli/events) and the face as an image (GET
// /api/kaveli/faceImage) through the real Kaveli_Api, with a private pcscd and
// the virtual CCCD: progress of real reads, card present and absent, several
// subscribers, one that never reads, and who may fetch the face.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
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
using Json = nlohmann::ordered_json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Name of slot 0, where insertCard() lays the card. The tests compare reader names as whole
// strings in event payloads, so READER and OTHER_READER must match the names reported to the
// service exactly.
const std::string READER = "Kaveli S Virtual 00 00";
const std::string OTHER_READER = "Kaveli S Virtual 00 01";
const std::string PROFILES = std::string(KAVELI_SOURCE_DIR) + "/tools/vcard/profiles/";
const std::string EXAMPLE_NUMBER = "001089012345";
// Compared with the whole response body, so the spacing and member order of the answer count too.
const std::string SUCCESS = R"({"errorCode": 0, "message": "Thành công"})";
const std::string EVENTS = "/api/kaveli/events";
const std::string FACE = "/api/kaveli/faceImage";

// Binary mode keeps the bytes exactly as stored, as needed to compare images. A file that cannot
// be opened gives an empty string rather than an error.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The cast is needed because a duration counted in double does not convert implicitly to the
// clock's integer ticks; 0.5 becomes a point half a second from now.
Clock::time_point deadline(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Event {
    std::string name;
    std::string text;  // the data line
    // Parses again on each call and throws on malformed JSON, which fails the test. Json is the
    // ordered variant, so a dump() comparison also checks the order of the members.
    Json data() const { return Json::parse(text); }
};

/// What a program says of itself to be let watch: its user's own request.
const std::string DIRECT_HEADER = "Sec-Fetch-Site: none\r\n";

/// A subscriber of the event stream over a plain socket, reading frames as a
/// browser's EventSource does. With `receiveBuffer` the socket's receive
/// buffer is made that small before connecting (a client that falls behind).
class EventStream {
  public:
    // Connects and sends the request, but reads nothing. The constructor does not report a failed
    // connection: headEnd_ then stays unset and head() returns an empty string, so callers check
    // head() or the first event.
    explicit EventStream(int port, const std::string& extraHeaders = DIRECT_HEADER,
                         int receiveBuffer = 0) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // This has to come before connect(), because the receive window offered to the peer is set
        // up during the TCP handshake.
        if (receiveBuffer > 0)
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        // `extraHeaders` must consist of complete lines, each ending in CRLF, since the last
        // "\r\n" here is the blank line that ends the request. An empty string is fine and sends
        // neither Origin nor Sec-Fetch-Site.
        const std::string request = "GET " + EVENTS +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nAccept: text/event-stream\r\n" + extraHeaders + "\r\n";
        ::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL);
    }

    /// The answer's head (status line and headers) once it has arrived.
    std::string head(double seconds = 5) {
        // Once the head has been found the loop is skipped, so later calls return the same text at
        // once. An empty result means time-out, a closed connection or a failed connect.
        const auto end = deadline(seconds);
        while (headEnd_ == std::string::npos && Clock::now() < end && receive(end)) {
        }
        return headEnd_ == std::string::npos ? std::string() : buffer_.substr(0, headEnd_);
    }

    /// The next event within `seconds`; none on time-out or when the stream ended.
    std::optional<Event> next(double seconds = 10) {
        // Taken before waiting for the head, so the wait for the head and the wait for the event
        // share one time limit.
        const auto end = deadline(seconds);
        if (head(seconds).empty()) return std::nullopt;
        for (;;) {
            // The buffer is searched before the socket is read: one recv() may bring several
            // frames, and those left over must be handed out without waiting for more bytes.
            const std::size_t stop = buffer_.find("\n\n", at_);
            if (stop != std::string::npos) {
                const std::string block = buffer_.substr(at_, stop - at_);
                // Skips the frame and its blank line. For "event: qr\ndata: {}\n\n" starting at 0,
                // stop is 18 and the next frame starts at 20.
                at_ = stop + 2;
                Event event;
                std::size_t line = 0;
                bool data = false;
                // Walks the lines of one frame. The last line has no newline, so its end is the
                // block size, and setting line to one past that ends the loop. Should a frame hold
                // several data lines, the last one wins.
                while (line <= block.size()) {
                    std::size_t eol = block.find('\n', line);
                    if (eol == std::string::npos) eol = block.size();
                    const std::string text = block.substr(line, eol - line);
                    line = eol + 1;
                    if (text.rfind(": ", 0) == 0) comments_.push_back(text.substr(2));
                    if (text.rfind("event: ", 0) == 0) event.name = text.substr(7);
                    if (text.rfind("data: ", 0) == 0) {
                        event.text = text.substr(6);
                        data = true;
                    }
                }
                // A frame without a data line, such as a keep-alive comment, is not an event. The
                // loop goes on with the next buffered frame, so such comments never end the wait
                // early.
                if (data) return event;
                continue;
            }
            // A frame that has only partly arrived stays in buffer_ with at_ unmoved, so a later
            // call can complete it after a time-out here.
            if (!receive(end)) return std::nullopt;
        }
    }

    /// Events up to and including the first progress "done" or "failed".
    std::vector<Event> untilReadEnds(double seconds = 30) {
        // On time-out or end of stream this returns what was collected so far, so callers have to
        // check the last step themselves. Events of other names that come in between are in the
        // result as well.
        std::vector<Event> out;
        const auto end = deadline(seconds);
        while (Clock::now() < end) {
            // Passes on only the time that is left, so that many events cannot stretch the total
            // beyond `seconds`.
            auto event = next(std::chrono::duration<double>(end - Clock::now()).count());
            if (!event) break;
            out.push_back(*event);
            // The name is tested first so that only progress events are parsed and asked for their
            // step.
            if (event->name == "progress" &&
                (event->data()["step"] == "done" || event->data()["step"] == "failed"))
                break;
        }
        return out;
    }

    /// The next event named `name`.
    std::optional<Event> nextNamed(const std::string& name, double seconds = 10) {
        // Events of other names are consumed and lost on the way, so tests must ask for events in
        // the order in which they are sent.
        const auto end = deadline(seconds);
        while (Clock::now() < end) {
            auto event = next(std::chrono::duration<double>(end - Clock::now()).count());
            if (!event) return std::nullopt;
            if (event->name == name) return event;
        }
        return std::nullopt;
    }

    /// True once the service has closed the stream within `seconds` (what it
    /// sent before is read and dropped).
    bool closedWithin(double seconds) {
        // Reads straight from the socket past buffer_, so the stream is of no use to next()
        // afterwards.
        const auto end = deadline(seconds);
        while (Clock::now() < end) {
            pollfd p{fd_.get(), POLLIN, 0};
            // Short waits of 50 ms let the loop look at the deadline even when nothing arrives.
            if (::poll(&p, 1, 50) <= 0) continue;
            char bytes[65536];
            const ssize_t n = ::recv(fd_.get(), bytes, sizeof bytes, MSG_DONTWAIT);
            // A result of 0 is an orderly close; an error such as a connection reset counts as
            // closed too. EAGAIN only means that there was nothing to read after all.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        }
        return false;
    }

    // Filled only while next() walks over frames, so a comment that has arrived but not been
    // passed yet is not in here.
    const std::vector<std::string>& comments() const { return comments_; }

  private:
    // Waits for one chunk and appends it. False stands for time-out, close and error alike; the
    // callers treat them the same.
    bool receive(Clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // Also keeps a negative value away from poll(), which would take it as a wait without
        // limit.
        if (left.count() <= 0) return false;
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char bytes[16384];
        const ssize_t n = ::recv(fd_.get(), bytes, sizeof bytes, 0);
        if (n <= 0) return false;
        buffer_.append(bytes, static_cast<std::size_t>(n));
        if (headEnd_ == std::string::npos) {
            // Searches the whole buffer, not just the new bytes, because the blank line may be
            // split between two chunks. This `end` is an offset and hides the deadline parameter
            // of the same name.
            const std::size_t end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                headEnd_ = end;
                at_ = end + 4;
            }
        }
        return true;
    }

    // The class has no destructor of its own: closing the socket, and with it the subscription, is
    // left to this member.
    UniqueFd fd_;
    // Everything received, never trimmed: headEnd_ and at_ are offsets into it and would be wrong
    // if bytes were removed from the front.
    std::string buffer_;
    // Offset where the head's final CRLF pair begins; npos until the head is complete.
    std::size_t headEnd_ = std::string::npos;
    // Start of the first frame not yet handed out; meaningful once the head is complete.
    std::size_t at_ = 0;
    std::vector<std::string> comments_;
};

// Reduces events to a list that can be compared whole. DG1 at 40, DG1 at 100 and DG2 at 100 give
// "dg DG1", "dg DG2". Events other than progress are left out.
std::vector<std::string> steps(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.name != "progress") continue;
        const std::string step = e.data()["step"];
        // Consecutive "dg" events collapse into one per data group.
        const std::string item = step == "dg" ? "dg " + e.data()["dg"].get<std::string>() : step;
        // Only "dg" items are collapsed. A repeated "pace" is kept, since that is how a second
        // attempt shows.
        if (step != "dg" || out.empty() || out.back() != item) out.push_back(item);
    }
    return out;
}

// `extraApi` is pasted in as configuration text, so it has to bring its own indentation and line
// end.
ServiceProcess::Options withoutBox(const std::string& extraApi = "") {
    ServiceProcess::Options options;
    options.extraConfig = "box:\n  port: none\n";
    options.extraApiConfig = extraApi;
    return options;
}

/// The events a new subscriber starts with: the readers, then each reader's card.
void expectStartState(EventStream& stream, bool cardOnFirst) {
    // Uses next() rather than nextNamed(), so an extra or misplaced event is noticed. It consumes
    // exactly three events, after which the stream stands at the first live one. A failed ASSERT
    // leaves only this helper; the calling test carries on.
    const auto readers = stream.next();
    ASSERT_TRUE(readers);
    EXPECT_EQ(readers->name, "readers");
    EXPECT_EQ(readers->data().dump(), (Json{{"readerNames", {READER, OTHER_READER}}}.dump()));
    for (const auto& [reader, present] :
         {std::pair{READER, cardOnFirst}, std::pair{OTHER_READER, false}}) {
        const auto card = stream.next();
        ASSERT_TRUE(card);
        EXPECT_EQ(card->name, "card");
        EXPECT_EQ(card->data().dump(), Json({{"reader", reader}, {"present", present}}).dump());
    }
}

class Events : public testing::Test {
  protected:
    explicit Events(const std::string& extraApi = "") : service_(withoutBox(extraApi)) {}

    // Returns only when the card is seen in slot 0, so a read can follow at once. A test that
    // changes cards must stop the old one and wait for its absence first, or this wait could be
    // met by the old card.
    void insertCard(const std::vector<std::string>& args = {}) {
        card_ = startVirtualCard(0, args);
        ASSERT_TRUE(env_.waitForCard(0, true));
    }
    // Blocks until the service answers. Progress events sent meanwhile wait in the subscribers'
    // sockets and can be checked afterwards. No answer gives a failed expectation and an empty
    // string.
    std::string process(const std::string& number, int retry = 0) const {
        const Json request{{"readerName", READER}, {"cccdNumber", number}, {"retry", retry}};
        auto res = service_.postJson("/api/kaveli/process", request.dump());
        EXPECT_TRUE(res);
        return res ? res->body : std::string();
    }
    // `query` is appended as it is and must include its own "?".
    HttpResult face(const HttpHeaders& headers, const std::string& query = "") const {
        return service_.client()->Get(FACE + query, headers);
    }

    // The order of these members matters: the card environment is constructed before the service
    // that uses it and destroyed after it, while the card process goes first.
    PcscTestEnv env_;
    ServiceProcess service_;
    ChildProcess card_;
};

// Written in the form that steps() produces, with one entry per data group.
const std::vector<std::string> GOOD_READ = {"pace",    "com",     "ca",      "dg DG1", "dg DG2",
                                            "dg DG13", "dg DG14", "dg DG15", "verify", "done"};

TEST_F(Events, Read_TwoSubscribersSeeEveryStepInOrderEndingWithDone) {
    insertCard();
    EventStream first(service_.port());
    EventStream second(service_.port());
    EXPECT_THAT(first.head(), HasSubstr("Content-Type: text/event-stream"));
    EXPECT_THAT(first.head(), HasSubstr("Cache-Control: no-store"));
    // Each starts with the readers and the card lying on the first one.
    expectStartState(first, true);
    // Both streams are past their start state before the read begins, so what follows on them
    // comes from this read.
    expectStartState(second, true);

    EXPECT_EQ(process(EXAMPLE_NUMBER), SUCCESS) << service_.log();
    for (EventStream* stream : {&first, &second}) {
        const std::vector<Event> events = stream->untilReadEnds();
        EXPECT_EQ(steps(events), GOOD_READ);
        std::string dg;
        // Below any valid percentage, so that a data group may begin at 0 and still pass the
        // strictly greater check.
        int last = -1;
        for (const auto& e : events) {
            if (e.name != "progress") continue;
            std::vector<std::string> members;
            const Json data = e.data();
            // Collects the keys in document order, so the check below covers the exact set of
            // members and their order.
            for (const auto& [key, value] : data.items()) members.push_back(key);
            EXPECT_THAT(members, ElementsAre("reader", "step", "dg", "percent"));
            EXPECT_EQ(e.data()["reader"], READER);
            const int percent = e.data()["percent"];
            EXPECT_GE(percent, 0);
            EXPECT_LE(percent, 100);
            if (e.data()["step"] != "dg") {
                EXPECT_TRUE(e.data()["dg"].is_null());
                continue;
            }
            // Within one data group the percentage only grows, ending at 100.
            if (e.data()["dg"] != dg) {
                // On a change of group the one before must have ended at 100. An empty dg means
                // this is the first group, with nothing before it.
                EXPECT_TRUE(dg.empty() || last == 100) << dg;
                dg = e.data()["dg"];
                last = -1;
            }
            EXPECT_GT(percent, last) << dg;
            last = percent;
            // No card data in any event.
            EXPECT_THAT(e.data().dump(), Not(HasSubstr("012345")));
        }
        // Events without a data group skip the update, so this is the final percentage of the last
        // group; the loop itself checks a group only when another follows.
        EXPECT_EQ(last, 100);
        EXPECT_EQ(events.back().data()["percent"], 100);
    }
    // DG2 of the example card takes several chunks: several percentages.
    EXPECT_THAT(service_.log(), Not(HasSubstr(EXAMPLE_NUMBER)));
}

TEST_F(Events, WrongCardNumber_EachAttemptStartsAtPaceAndTheReadEndsFailed) {
    insertCard();
    EventStream stream(service_.port());
    // Stops at the first reader's card event. The second reader's is still to come, but steps()
    // ignores it.
    ASSERT_TRUE(stream.nextNamed("card"));
    EXPECT_THAT(process("001089999999", 1), HasSubstr("Số CCCD nhập vào không đúng"));
    const std::vector<Event> events = stream.untilReadEnds();
    // A retry of 1 allows two attempts, hence two "pace" entries, and only one "failed" for the
    // read as a whole.
    EXPECT_THAT(steps(events), ElementsAre("pace", "pace", "failed"));
    EXPECT_EQ(
        events.back().data().dump(),
        Json({{"reader", READER}, {"step", "failed"}, {"dg", nullptr}, {"percent", 0}}).dump());
}

TEST_F(Events, CardLaidAndLifted_PresentThenAbsentOnItsReader) {
    EventStream stream(service_.port());
    // The start state has to be consumed first; otherwise nextNamed("card") would return the
    // initial absence instead of the change.
    expectStartState(stream, false);
    insertCard();
    auto card = stream.nextNamed("card");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->data().dump(), Json({{"reader", READER}, {"present", true}}).dump());
    card_.stop();
    card = stream.nextNamed("card");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->data().dump(), Json({{"reader", READER}, {"present", false}}).dump());
}

TEST_F(Events, SubscriberThatNeverReads_IsDroppedWhileReadsFinishOnTime) {
    // A large DG2 makes many progress events per read.
    insertCard({"--big-dg2", "30000"});
    // The tiny receive buffer makes the service's writes back up after few events.
    EventStream stalled(service_.port(), DIRECT_HEADER, 1024);
    // Proves that the subscription was accepted. From here on this stream is not read until
    // closedWithin().
    ASSERT_FALSE(stalled.head().empty());
    EventStream reading(service_.port());
    ASSERT_TRUE(reading.nextNamed("readers"));
    bool dropped = false;
    // How much data is swallowed before a write stalls depends on socket buffers, so up to four
    // reads are made and the loop ends once the drop is logged.
    for (int read = 0; read < 4 && !dropped; ++read) {
        const auto start = Clock::now();
        EXPECT_EQ(process(EXAMPLE_NUMBER), SUCCESS) << service_.log();
        // The stalled subscriber must not hold up the read itself.
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 20.0);
        // The first pass also consumes the start state's card events, which is why the later
        // nextNamed("card") finds the removal.
        EXPECT_EQ(steps(reading.untilReadEnds()).back(), "done");
        dropped =
            service_.log().find("a subscriber that did not read was dropped") != std::string::npos;
        if (!dropped) {
            // The stalled write reaches its deadline.
            std::this_thread::sleep_for(std::chrono::seconds(11));
            dropped = service_.log().find("a subscriber that did not read was dropped") !=
                      std::string::npos;
        }
    }
    EXPECT_TRUE(dropped) << service_.log();
    // Bytes queued before the drop are drained first; only then does the close become visible.
    EXPECT_TRUE(stalled.closedWithin(5));
    // The subscriber that reads stays.
    card_.stop();
    const auto card = reading.nextNamed("card");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->data()["present"], false);
}

TEST_F(Events, IdleStream_OutlivesTheRequestDeadlinesWithKeepAliveComments) {
    EventStream stream(service_.port());
    expectStartState(stream, false);
    // Longer than the idle (5 s) and request (10 s) deadlines and one keep-alive.
    EXPECT_FALSE(stream.next(16));
    // The 16 second wait for an event has read past these comments and stored them.
    EXPECT_THAT(stream.comments(), testing::Contains("keep-alive"));
    // A live event after the quiet spell shows that the stream still delivers and was not merely
    // left open.
    insertCard();
    EXPECT_TRUE(stream.nextNamed("card"));
}

TEST_F(Events, Refusals_ForeignPagesWrongHostsAndHeadGetErrors) {
    const struct {
        std::string method;
        HttpHeaders headers;
        int status;
        std::string body;
    } cases[] = {
        {"GET", {{"Origin", "https://evil.example"}}, 403, R"({"error": "Origin not allowed"})"},
        // A foreign page's <img> or no-cors fetch, and a browser that says nothing.
        {"GET",
         {{"Sec-Fetch-Site", "cross-site"}},
         403,
         R"({"error": "Event stream refused to this page"})"},
        {"GET",
         {{"Sec-Fetch-Site", "same-site"}},
         403,
         R"({"error": "Event stream refused to this page"})"},
        {"GET", {}, 403, R"({"error": "Event stream refused to this page"})"},
        {"GET", {{"Host", "evil.example"}}, 403, R"({"error": "Host not allowed: evil.example"})"},
        {"HEAD", {}, 405, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        // Sends just the headers of the case, so `{}` means a request with neither Origin nor
        // Sec-Fetch-Site.
        auto res = service_.client()->send(c.method, EVENTS, c.headers, "");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
        // Without this header a browser does not let a foreign page read the refusal either.
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    }
    // An allowed page gets the stream with the cross-origin headers; the
    // service's own page and its user's direct request get it too.
    EventStream allowed(service_.port(), "Origin: http://localhost:8080\r\n");
    // The Origin line replaces the default DIRECT_HEADER, so an allowed origin is enough without
    // Sec-Fetch-Site.
    EXPECT_THAT(allowed.head(), HasSubstr("HTTP/1.1 200"));
    EXPECT_THAT(allowed.head(), HasSubstr("Access-Control-Allow-Origin: http://localhost:8080"));
    EXPECT_THAT(allowed.head(), HasSubstr("Access-Control-Allow-Credentials: true"));
    for (const std::string& own : {std::string("Sec-Fetch-Site: same-origin\r\n"), DIRECT_HEADER}) {
        EventStream stream(service_.port(), own);
        EXPECT_THAT(stream.head(), HasSubstr("HTTP/1.1 200")) << own;
    }
}

class EventsFewConnections : public Events {
  protected:
    EventsFewConnections() : Events("  maxConnections: 8\n") {}
};

TEST_F(EventsFewConnections, Streams_HaveTheirOwnCapAndNeverHoldOffRequests) {
    // Held by pointer so that the streams stay open together and a single one can be ended by
    // removing it.
    std::vector<std::unique_ptr<EventStream>> streams;
    for (int i = 0; i < 32; ++i) {
        streams.push_back(std::make_unique<EventStream>(service_.port()));
        // Waiting for each head makes sure that the stream is admitted before the next is opened,
        // so the request after the loop is the 33rd.
        ASSERT_THAT(streams.back()->head(), HasSubstr("200 OK")) << i;
    }
    auto refused = service_.client()->Get(EVENTS, {{"Sec-Fetch-Site", "none"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, R"({"error": "Too many event streams"})");
    // With eight connections allowed, requests are answered beside 32 streams.
    for (int i = 0; i < 5; ++i) {
        auto res = service_.get("/api/kaveli/getReaders");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    // A stream that ends makes room for another.
    streams.pop_back();
    // Gives the service time to notice the closed connection and free its place.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EventStream again(service_.port());
    EXPECT_THAT(again.head(), HasSubstr("200 OK"));
}

// Stands outside the Events fixture because it needs a box port configured and no card daemon.
TEST(EventsQr, ScannedCode_EventWithoutItsText) {
    usePcscWithoutDaemon();
    VirtualBoxProcess vbox;
    ServiceProcess::Options options;
    options.extraConfig = "box:\n  port: \"" + vbox.port() + "\"\n";
    ServiceProcess service(options);
    EventStream stream(service.port());
    ASSERT_TRUE(stream.nextNamed("readers"));
    const std::string code = "001089012345|089012345|Nguyễn Văn An|15031989|Nam|Hà Nội|20042021";
    vbox.presentQR(code);
    ASSERT_TRUE(vbox.waitForOutput("QR code presented"));
    auto res = service.postJson("/api/kaveli/getQRcode", R"({"waitingTimeout": 5})");
    ASSERT_TRUE(res);
    EXPECT_THAT(res->body, HasSubstr(R"("errorCode": 0)"));
    // next() takes whatever comes first after "readers", so the test also fails if another event
    // is sent before "qr".
    const auto qr = stream.next();
    ASSERT_TRUE(qr);
    EXPECT_EQ(qr->name, "qr");
    // Compares the raw text: the payload is an empty object, and nothing of the scanned code
    // reaches subscribers.
    EXPECT_EQ(qr->text, "{}");
}

// ------------------------------------------------------------- the face

const HttpHeaders DIRECT = {{"Sec-Fetch-Site", "none"}};

TEST_F(Events, FaceImage_TheStoredFaceAsItsOwnTypeToAllowedRequestsOnly) {
    // Asked with headers that are allowed, so the 404 comes from the missing face and not from a
    // refusal.
    auto res = face(DIRECT);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, R"({"error": "No face image: no card has been read"})");

    insertCard();
    ASSERT_EQ(process(EXAMPLE_NUMBER), SUCCESS) << service_.log();
    const std::string jpeg = fileText(PROFILES + "face.jpg");
    const struct {
        HttpHeaders headers;
        std::string query;
    } allowed[] = {
        {DIRECT, ""},
        {DIRECT, "?format=jpeg"},  // a JPEG stays as it is
        {{{"Sec-Fetch-Site", "same-origin"}}, ""},
        {{{"Origin", "http://localhost:8080"}, {"Sec-Fetch-Site", "same-site"}}, ""},
    };
    for (const auto& c : allowed) {
        SCOPED_TRACE(c.query + " " + c.headers.begin()->second);
        res = face(c.headers, c.query);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
        // EXPECT_TRUE on the comparison keeps a mismatch from printing the whole binary image.
        EXPECT_TRUE(res->body == jpeg);
    }
    EXPECT_EQ(face({{"Origin", "http://localhost:8080"}})
                  ->get_header_value("Access-Control-Allow-Origin"),
              "http://localhost:8080");

    // A face is stored while these run, so each refusal is due to the request alone. The last case
    // has allowed headers and therefore gets as far as the format check.
    const struct {
        HttpHeaders headers;
        std::string query;
        int status;
        std::string body;
    } refused[] = {
        // A foreign page's <img>: no Origin, cross-site.
        {{{"Sec-Fetch-Site", "cross-site"}},
         "",
         403,
         R"({"error": "Face image refused to this page"})"},
        {{{"Sec-Fetch-Site", "same-site"}},
         "",
         403,
         R"({"error": "Face image refused to this page"})"},
        {{{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
         "",
         403,
         R"({"error": "Face image refused to this page"})"},
        {{{"Origin", "https://evil.example"}},
         "",
         403,
         R"({"error": "Face image refused to this page"})"},
        // Neither header: a browser too old to say where it comes from.
        {{}, "", 403, R"({"error": "Face image refused to this page"})"},
        {DIRECT, "?format=png", 400, R"({"error": "Unknown format: only jpeg"})"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body + c.query);
        res = face(c.headers, c.query);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    }

    // A failed read leaves no result, hence no face.
    EXPECT_THAT(process("001089999999"), HasSubstr("106"));
    // The earlier successful read had stored a face, so this shows that the failed read removed
    // it.
    EXPECT_EQ(face(DIRECT)->status, 404);
}

TEST_F(Events, FaceImage_Jpeg2000FaceAsJp2AndConvertedToJpeg) {
    insertCard({"--face-jp2"});
    ASSERT_EQ(process(EXAMPLE_NUMBER), SUCCESS) << service_.log();
    auto res = face(DIRECT);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/jp2");
    // The signature box that opens a JP2 file. The explicit length of 12 is needed because the
    // literal begins with zero bytes and would otherwise become an empty string.
    EXPECT_EQ(res->body.substr(0, 12), std::string("\0\0\0\x0CjP  \r\n\x87\n", 12));

    res = face(DIRECT, "?format=jpeg");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    // Has to be an ASSERT: with fewer than two bytes, size() - 2 below would wrap around and
    // substr() would throw.
    ASSERT_GT(res->body.size(), 4u);
    EXPECT_EQ(res->body.substr(0, 3), "\xFF\xD8\xFF");
    // The JPEG end marker, showing that the converted image is complete and not cut off.
    EXPECT_EQ(res->body.substr(res->body.size() - 2), "\xFF\xD9");
}

TEST_F(Events, FaceImage_HostileJpeg2000FacesSignedOnTheCard_Refused422ConcurrentlyAndCached) {
    const std::string corpus = std::string(KAVELI_SOURCE_DIR) + "/fuzz/corpus/face_image/";
    const struct {
        const char* file;
        const char* why;
    } bombs[] = {
        {"regress-65535-tiles-of-one-pixel.j2k", "65535 tiles"},
        {"regress-palette-of-255-channels.jp2", "a palette of 255 channels"},
    };
    for (const auto& bomb : bombs) {
        SCOPED_TRACE(bomb.file);
        card_.stop();
        // Waits until the previous card is gone, so that insertCard() cannot take it for the new
        // one.
        ASSERT_TRUE(env_.waitForCard(0, false));
        insertCard({"--face-file", corpus + bomb.file});
        // Every check passes: the card signed its face.
        ASSERT_EQ(process(EXAMPLE_NUMBER), SUCCESS) << service_.log();
        const std::string refusal =
            std::string(R"({"error": "Cannot convert the face image: )") + bomb.why + "\"}";
        std::vector<std::thread> askers;
        // Sized before the threads start, so the references they capture stay valid. Each thread
        // writes only its own element, and all are joined before the answers are read.
        std::vector<HttpResult> answers(4);
        for (auto& answer : answers)
            askers.emplace_back([&] { answer = face(DIRECT, "?format=jpeg"); });
        for (auto& asker : askers) asker.join();
        for (const auto& answer : answers) {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 422);
            EXPECT_EQ(answer->body, refusal);
        }
        // The refusal is kept; the image itself is still served as the card holds it.
        EXPECT_EQ(face(DIRECT, "?format=jpeg")->body, refusal);
        auto raw = face(DIRECT);
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->status, 200);
        // Without a format parameter nothing is converted, so even a face that cannot be converted
        // comes back byte for byte.
        EXPECT_TRUE(raw->body == fileText(corpus + bomb.file));
        // An ordinary request afterwards shows that the service is still running and answering
        // after the refused conversions.
        auto readers = service_.get("/api/kaveli/getReaders");
        ASSERT_TRUE(readers);
        EXPECT_THAT(readers->body, HasSubstr(R"("errorCode": 0)"));
    }
}

}  // namespace
}  // namespace kaveli::test
