// The service host without readers: framing, answers, log lines, browser
// rules, port takeover and the start-up notice.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServiceProcess.h"
#include "support/PcscTestEnv.h"

// POSIX leaves this declaration to the program; Victim passes it on so that its child runs with
// the test's own environment.
extern char** environ;

namespace kaveli::test {
namespace {

// The text holds real line breaks, so the expected answers below pass it through the JSON library,
// which writes each as an escape.
const std::string kDaemonText =
    "The smart card daemon is not started.\nPlease execute the following command in your os shell: "
    "\n"
    "Linux: sudo /etc/init.d/pcscd start";
const std::string kJsonType = "application/json; charset=utf-8";

TEST(ServiceHost, NoPcscDaemon_ReaderEndpointsAnswerDaemonTextAndLogErrors) {
    usePcscWithoutDaemon();
    ServiceProcess service;

    auto readers = service.get("/api/kaveli/getReaders");
    ASSERT_TRUE(readers);
    EXPECT_EQ(readers->status, 200);
    EXPECT_EQ(readers->get_header_value("Content-Type"), kJsonType);
    // The object is put together by hand because the comparison covers the order of the keys and
    // the space after each colon and comma; dumping a whole object would sort the keys and drop
    // the spaces.
    const std::string readersAnswer =
        "{\"errorCode\": 102, \"message\": " + nlohmann::json(kDaemonText).dump() +
        ", \"readerNames\": null}";
    EXPECT_EQ(readers->body, readersAnswer);

    auto card = service.postJson("/api/kaveli/isCardAvailable",
                                 R"({"readerName": "Kaveli S Virtual 00 00"})");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->status, 200);
    EXPECT_EQ(card->body, "{\"errorCode\": 103, \"message\": " +
                              nlohmann::json(kDaemonText).dump() + ", \"isCardAvailable\": null}");

    const auto errors = service.logMessages("ERROR");
    ASSERT_EQ(errors.size(), 2u) << service.log();
    EXPECT_EQ(errors[0], readersAnswer + " : Kaveli_S.cpp");
    // An answer is logged at one level only: these failures went to ERROR, so DEBUG must stay
    // empty.
    EXPECT_TRUE(service.logMessages("DEBUG").empty()) << service.log();
}

TEST(ServiceHost, MalformedRequests_Answer400WithErrorAndLogRouteName) {
    usePcscWithoutDaemon();
    ServiceProcess service;
    // Each row breaks one rule: a missing field, a field name in the wrong case, broken JSON, a
    // body that is no object, a wrong content type, and a body of over 70000 bytes.
    const struct {
        std::string contentType, body, error;
    } cases[] = {
        {"application/json", "{}", "'readerName'"},
        {"application/json", R"({"readername": "x"})", "'readerName'"},
        {"application/json", "{not json", "Request body is not valid JSON"},
        {"application/json", R"(["readerName"])", "Request body must be a JSON object"},
        {"text/plain", R"({"readerName": "x"})", "Content-Type must be application/json"},
        {"application/json", R"({"readerName": ")" + std::string(70000, 'a') + "\"}",
         "Request body too large"},
    };
    for (const auto& c : cases) {
        auto res = service.client()->Post("/api/kaveli/isCardAvailable", c.body, c.contentType);
        ASSERT_TRUE(res) << c.error;
        EXPECT_EQ(res->status, 400) << c.error;
        // The error goes through the JSON library so that any character needing an escape is
        // expected in its escaped form.
        EXPECT_EQ(res->body, "{\"error\": " + nlohmann::json(c.error).dump() + "}");
        EXPECT_EQ(res->get_header_value("Content-Type"), kJsonType) << c.error;
    }
    const auto errors = service.logMessages("ERROR");
    ASSERT_EQ(errors.size(), std::size(cases)) << service.log();
    // The log repeats the client's error text behind the route name without its leading path, one
    // line a request and in the order sent.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(errors[i], "isCardAvailable : " + cases[i].error);

    // A route without request fields does not read the body at all.
    auto readers = service.client()->Post("/api/kaveli/getReaders", "{not json", "text/plain");
    ASSERT_TRUE(readers);
    // Without a daemon the route still reports its own failure; the point is only that the bad
    // body and content type are not what it answers to.
    EXPECT_NE(readers->status, 400);
}

// A value nested thousands deep once overflowed the stack of the request
// thread (its text was built recursively); it is a malformed request now.
TEST(ServiceHost, DeeplyNestedFieldValues_Answer400AndTheServiceLivesOn) {
    usePcscWithoutDaemon();
    ServiceProcess::Options options;
    // The deep arrays take 2 bytes a level, so 110000 levels make 220000 bytes and fit under this
    // limit. Objects take 7 bytes a level and would need 770000, which is why they are used at
    // depth 2000 only, at about 14000 bytes.
    options.extraApiConfig = "  maxBodyBytes: 400000";
    ServiceProcess service(options);
    // Depth 3 with square brackets gives [[[]]]: a valid value whose innermost array is empty.
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    // The rows place the nested value in fields of different routes, and in process both in a text
    // field and in retry, so that no route's own handling of a field gets to see it.
    const struct {
        const char* route;
        std::string before, after;  // around the nested value
    } fields[] = {
        {"isCardAvailable", R"({"readerName": )", "}"},
        {"process", R"({"cccdNumber": "001099012345", "readerName": )", "}"},
        {"process", R"({"readerName": "Kaveli S", "cccdNumber": "1", "retry": )", "}"},
        {"getCCCDNumberByQRcode", R"({"waitingTimeout": )", "}"},
        {"getQRcode", R"({"waitingTimeout": )", "}"},
        {"powerQR", R"({"qrState": )", "}"},
        {"powerNFC", R"({"nfcState": )", "}"},
        {"ledRgbControl", R"({"ledRgbIndex": )", "}"},
    };
    // Counts the refusals so that the log can be checked at the end: 8 fields at 2 depths make 16,
    // and the chunked request makes 17.
    std::size_t refused = 0;
    for (const std::size_t depth : {2000u, 110000u}) {
        for (const auto& field : fields) {
            // Objects at the smaller depth, arrays at the larger (which
            // needs the larger body limit).
            std::string value = nested(depth, '[', ']');
            if (depth == 2000) {
                value.clear();
                // Two levels would read {"a": {"a": 0}}; the zero is the innermost value, and the
                // closing braces are added in one go.
                for (std::size_t i = 0; i < depth; ++i) value += R"({"a": )";
                value += "0" + std::string(depth, '}');
            }
            auto res = service.postJson("/api/kaveli/" + std::string(field.route),
                                        field.before + value + field.after);
            // A crash of the service shows up here as no answer at all, hence its output in the
            // failure text.
            ASSERT_TRUE(res) << field.route << " " << depth << "\n" << service.output();
            EXPECT_EQ(res->status, 400) << field.route;
            EXPECT_EQ(res->body, R"({"error": "Request body nests deeper than 64 levels"})")
                << field.route;
            ++refused;
        }
    }
    // A chunked body goes through the same parser.
    const std::string chunked = R"({"ledRgbIndex": )" + nested(110000, '[', ']') + "}";
    // At the default 4096 bytes a chunk, this body of 220017 bytes travels as 53 full chunks and a
    // last one of 2929.
    auto streamed =
        service.client()->PostChunked("/api/kaveli/ledRgbControl", chunked, "application/json");
    ASSERT_TRUE(streamed) << service.output();
    EXPECT_EQ(streamed->body, R"({"error": "Request body nests deeper than 64 levels"})");
    ++refused;
    // Within the limit, an error text quotes the value's beginning only.
    auto led = service.postJson("/api/kaveli/ledRgbControl",
                                R"({"ledRgbIndex": )" + nested(63, '[', ']') + "}");
    ASSERT_TRUE(led);
    EXPECT_EQ(led->body, R"({"errorCode": 114, "message": "Invalid LED colour index )" +
                             std::string(40, '[') +
                             R"(...: the box takes an integer from 0 to 7"})");
    ASSERT_TRUE(service.running());
    // The extra one is the colour index error, which is logged like the 17 refusals, 18 lines in
    // all.
    EXPECT_EQ(service.logMessages("ERROR").size(), refused + 1) << service.log();
}

TEST(ServiceHost, Index_ShowsVersionAsHtml) {
    usePcscWithoutDaemon();
    ServiceProcess::Options options;
    // Letters outside ASCII in the version check that it reaches the page as UTF-8, unescaped and
    // unchanged.
    options.version = "2.0.1-bản thử";
    ServiceProcess service(options);
    auto res = service.get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "API đọc thẻ CCCD bằng đầu đọc thẻ Kaveli - version : 2.0.1-bản thử");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST(ServiceHost, LogLines_FormatIsTimeStampLevelMessage) {
    usePcscWithoutDaemon();
    ServiceProcess service;
    // Without a daemon this request fails with code 102 and so supplies the second log line, after
    // the start-up line.
    ASSERT_TRUE(service.get("/api/kaveli/getReaders"));
    // The match must cover the whole line, so the version has to end it; the second pattern ends
    // in a wildcard because the rest of that message is checked in other tests.
    static const std::regex started(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| INFO \| listening on 127\.0\.0\.1:\d+, version 1\.2\.3-test)");
    static const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| ERROR \| \{"errorCode": 102, .*)");
    std::istringstream log(service.log());
    std::string first, second;
    // The && reads the lines in order and stops the test if either is absent, before the patterns
    // are tried.
    ASSERT_TRUE(std::getline(log, first) && std::getline(log, second)) << service.log();
    EXPECT_TRUE(std::regex_match(first, started)) << first;
    EXPECT_TRUE(std::regex_match(second, line)) << second;
}

// --- browser rules --------------------------------------------------------

TEST(ServiceHost, Origins_DefaultAllowsOnlyLocalOrigins) {
    usePcscWithoutDaemon();
    ServiceProcess service;
    for (const std::string& origin : std::vector<std::string>{
             "http://localhost:3000", "http://127.0.0.1:8080", "http://localhost"}) {
        auto res = service.client()->Get("/api/kaveli/getReaders", {{"Origin", origin}});
        ASSERT_TRUE(res);
        // The origin itself is returned, not a star: browsers refuse a star for requests made with
        // credentials.
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Credentials"), "true");
        // Browsers also reject an answer that carries this header twice, which reading its first
        // value would not reveal.
        EXPECT_EQ(res->get_header_value_count("Access-Control-Allow-Origin"), 1u);
    }
    // These look close to allowed ones: a local name or address as the beginning of a longer host,
    // the text "null", and localhost under https, which shows that the scheme counts too.
    for (const std::string& origin : std::vector<std::string>{
             "https://evil.example", "http://localhost.evil.example",
             "http://127.0.0.1.evil.example:80", "null", "https://localhost:3000"}) {
        auto res = service.client()->Get("/api/kaveli/getReaders", {{"Origin", origin}});
        ASSERT_TRUE(res);
        // The request is still served; without the two headers it is the browser that withholds
        // the answer from the page.
        EXPECT_EQ(res->status, 200) << origin;
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << origin;
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials")) << origin;
    }
}

TEST(ServiceHost, Preflight_AllowedOriginAnsweredWithPrivateNetworkRefusedWithout) {
    usePcscWithoutDaemon();
    ServiceProcess service;
    // What a browser sends before a cross-origin JSON POST to a local address: the method and
    // headers it intends to use, and a question about access to the private network.
    const HttpHeaders allowed{{"Origin", "http://localhost:5173"},
                              {"Access-Control-Request-Method", "POST"},
                              {"Access-Control-Request-Headers", "content-type"},
                              {"Access-Control-Request-Private-Network", "true"}};
    auto ok = service.client()->Options("/api/kaveli/isCardAvailable", allowed);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 204);
    EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Private-Network"), "true");
    EXPECT_NE(ok->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    // The answer names the header that was asked for, in the same spelling.
    EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Headers"), "content-type");

    HttpHeaders refused = allowed;
    // The map allows repeated names, so adding the new origin without this erase would send both.
    refused.erase("Origin");
    refused.emplace("Origin", "https://evil.example");
    auto no = service.client()->Options("/api/kaveli/isCardAvailable", refused);
    ASSERT_TRUE(no);
    // The refusal shows in the absence of the permission headers; the status is left unchecked,
    // since browsers need the headers to go on.
    for (const char* header :
         {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
          "Access-Control-Allow-Private-Network", "Access-Control-Allow-Methods"}) {
        EXPECT_FALSE(no->has_header(header)) << header;
    }
}

TEST(ServiceHost, Origins_ConfiguredListReplacesDefault) {
    usePcscWithoutDaemon();
    ServiceProcess::Options options;
    options.extraApiConfig = "  allowedOrigins: [\"https://app.example\"]";
    ServiceProcess service(options);
    auto app = service.client()->Get("/api/kaveli/getReaders", {{"Origin", "https://app.example"}});
    ASSERT_TRUE(app);
    EXPECT_EQ(app->get_header_value("Access-Control-Allow-Origin"), "https://app.example");
    // The configured list is not added to the default: a local origin, allowed without it, now
    // gets no header.
    auto local =
        service.client()->Get("/api/kaveli/getReaders", {{"Origin", "http://localhost:3000"}});
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->has_header("Access-Control-Allow-Origin"));
}

TEST(ServiceHost, HostHeader_ForeignNameRefusedOwnNamesServed) {
    usePcscWithoutDaemon();
    ServiceProcess service;
    const std::string port = std::to_string(service.port());
    // Each value misses the rule in its own way: a foreign name, no port, a wrong port, and a dot
    // where the colon belongs. A Host given here is sent in place of the client's own.
    for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "localhost",
                                                            "127.0.0.1:1", "localhost." + port}) {
        auto res = service.client()->Get("/api/kaveli/getReaders",
                                         {{"Host", host}, {"Origin", "http://localhost"}});
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, 403) << host;
        EXPECT_EQ(res->body, "{\"error\": \"Host not allowed: " + host + "\"}");
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << host;
    }
    for (const std::string& host :
         {"localhost:" + port, "LOCALHOST:" + port, "127.0.0.1:" + port, "[::1]:" + port}) {
        auto res = service.client()->Get("/", {{"Host", host}});
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, 200) << host;
    }
}

// --- port takeover ----------------------------------------------------------

/// A `sleep` child of the test, run from a copy named `program` (a previous
/// instance of the service is one named Kaveli_Api), to be signalled or not.
struct Victim {
    // Above zero only while there is a child to signal and reap; -1 before the start and after it
    // was reaped.
    pid_t pid = -1;
    explicit Victim(const std::filesystem::path& dir, const std::string& program = "Kaveli_Api") {
        const std::filesystem::path copy = dir / program;
        std::filesystem::create_directories(dir);
        // A copy, not a link, so that both the process name and the path of its executable carry
        // the wanted name.
        std::filesystem::copy_file("/bin/sleep", copy,
                                   std::filesystem::copy_options::overwrite_existing);
        const std::string path = copy.string();
        // Bounds the child's life to a minute should the test die before the destructor runs. It
        // is an array because argv takes pointers to writable characters.
        char seconds[] = "60";
        char* argv[] = {const_cast<char*>(path.c_str()), seconds, nullptr};
        // posix_spawn returns the error number instead of setting errno, so anything but 0 means
        // no child was started.
        if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("spawn");
    }
    ~Victim() {
        // With -1, kill would signal every process the user may signal, so the check is essential.
        // The wait after the kill keeps the child from staying behind as a zombie.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    /// The signal that ended it within `seconds`, 0 while it still runs.
    int endedBySignal(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // The child is polled before the clock is read, so even 0 seconds gives one look.
        do {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // Once reaped, the number may be given to another process; clearing it keeps the
                // destructor from killing that one.
                pid = -1;
                // A child that ended by itself gives -1, which no expected signal equals.
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return 0;
    }
};

/// An lsof that records its arguments and lists `pids`.
std::string lsofListing(const std::vector<pid_t>& pids) {
    // The arguments are joined by spaces into a file that the test reads back from the service's
    // directory; then each pid is printed on its own line, the form lsof gives with -t.
    std::string script = "printf '%s\\n' \"$*\" > lsof.args\n";
    for (const pid_t pid : pids) script += "echo " + std::to_string(pid) + "\n";
    return script;
}

TEST(ServiceHost, PortTakeover_PreviousInstance_SignalledAndNamedInAWarning) {
    usePcscWithoutDaemon();
    const PrivateTempDir bin("kaveli-victims-");
    Victim previous(bin.path());
    // Copied now because endedBySignal resets the member when it reaps the child, and the expected
    // warning still needs the number.
    const pid_t pid = previous.pid;
    ServiceProcess::Options options;
    options.fakePrograms["lsof"] = lsofListing({pid});
    ServiceProcess service(options);
    // SIGTERM exactly: the previous instance is asked to end, not killed.
    EXPECT_EQ(previous.endedBySignal(10), SIGTERM);
    // Listeners on the configured address only: never a client of the port.
    EXPECT_EQ(readWholeFile(service.dir() / "lsof.args"),
              "-t -n -P -iTCP@127.0.0.1:" + std::to_string(service.port()) + " -sTCP:LISTEN\n");
    EXPECT_EQ(service.logMessages("WARNING"),
              std::vector<std::string>{"port 127.0.0.1:" + std::to_string(service.port()) +
                                       ": asked the previous instance Kaveli_Api (pid " +
                                       std::to_string(pid) + ") to end"});
    EXPECT_TRUE(service.logMessages("ERROR").empty()) << service.log();
}

TEST(ServiceHost, PortTakeover_AnotherProgramListens_NobodySignalledStartFailsNamingIt) {
    usePcscWithoutDaemon();
    const PrivateTempDir bin("kaveli-victims-");
    Victim previous(bin.path());
    Victim bystander(bin.path(), "http-server");
    ServiceProcess::Options options;
    // A previous instance and a foreign program are listed together: one foreign holder must be
    // enough to spare both, so the service has to look at the whole list before it signals.
    options.fakePrograms["lsof"] = lsofListing({previous.pid, bystander.pid});
    // This start is meant to fail, so the test waits for the exit instead of for an answer.
    options.waitUntilReady = false;
    ServiceProcess service(options);
    const auto status = service.exitStatus(20);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    const std::string held = "port 127.0.0.1:" + std::to_string(service.port()) +
                             " is held by http-server (pid " + std::to_string(bystander.pid) + ")";
    EXPECT_NE(service.output().find(held), std::string::npos) << service.output();
    EXPECT_EQ(service.logMessages("ERROR"), std::vector<std::string>{held});
    // The short wait gives a late signal time to show; by then it has passed for the bystander
    // too, so a single look at it is enough.
    EXPECT_EQ(previous.endedBySignal(0.3), 0);
    EXPECT_EQ(bystander.endedBySignal(0), 0);
}

TEST(ServiceHost, PortTakeover_ListingFails_ErrorLoggedAndTheStartGoesOn) {
    usePcscWithoutDaemon();
    ServiceProcess::Options options;
    // The output is no process id. It must be quoted in the error as it stands, and nothing is
    // signalled on its account.
    options.fakePrograms["lsof"] = "echo 'p12 n*:8000'\n";
    ServiceProcess service(options);
    EXPECT_EQ(service.logMessages("ERROR"),
              std::vector<std::string>{"invalid process id from lsof: 'p12 n*:8000'"});
    EXPECT_EQ(service.get("/")->status, 200);
}

// --- start-up notice ----------------------------------------------------------

TEST(ServiceHost, Notice_ZenityWithExactArgumentsServerStartsAfterItCloses) {
    usePcscWithoutDaemon();
    ServiceProcess::Options options;
    options.headless = false;
    options.waitUntilReady = false;
    options.version = "3.1";
    // Stands in for the dialog. Ending each argument with a NUL keeps their borders visible though
    // they hold spaces and a line break, and the rename makes the file appear only when complete.
    // The loop then keeps the notice open until the test creates zenity.close.
    options.fakePrograms["zenity"] =
        "printf '%s\\0' \"$@\" > zenity.part && mv zenity.part zenity.args\n"
        "while [ ! -e zenity.close ]; do sleep 0.05; done\n";
    ServiceProcess service(options);

    const auto argsFile = service.dir() / "zenity.args";
    // Waits at most 400 times 25 ms, 10 seconds, for the notice to appear.
    for (int i = 0; i < 400 && !std::filesystem::exists(argsFile); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const std::string args = readWholeFile(argsFile);
    using namespace std::string_literals;
    // The s suffix keeps the NULs inside the expected text; as a plain literal it would end at the
    // first one, after --info.
    EXPECT_EQ(
        args,
        "--info\0--text\0Kaveli_API đã chạy thành công!\nVersion: 3.1\0--title\0Thông báo\0"s);

    // While the notice is open, nothing answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(service.get("/"));
    std::ofstream(service.dir() / "zenity.close").close();
    EXPECT_TRUE(service.waitReady());
}

}  // namespace
}  // namespace kaveli::test
