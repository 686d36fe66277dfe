// Which browser pages may make the real Kaveli_Api act: every route that
// changes state or starts card or box work against every Origin, Sec-Fetch-Site
// and content type a page (or a program) can send, and a foreign page's cancel
// during a real read of the virtual card.

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServiceProcess.h"
#include "support/PcscTestEnv.h"

namespace kaveli::test {
namespace {

using testing::HasSubstr;

const std::string ALLOWED = "http://localhost:8080";
const std::string FOREIGN = "http://evil.example";

struct Route {
    std::string method;
    std::string name;
    std::string body;  // a valid one; empty for routes without fields
    bool acts;
};

TEST(BrowserRules, RoutesByOriginFetchSiteAndContentType_ForeignPagesNeverAct) {
    usePcscWithoutDaemon();
    ServiceProcess::Options options;
    options.extraConfig = "box:\n  port: none\n";  // box routes answer at once
    ServiceProcess service(options);
    const std::vector<Route> routes = {
        {"POST", "cancel", "", true},
        {"POST", "process", R"({"readerName": "Kaveli S Virtual 00 00", "cccdNumber": "1"})", true},
        {"POST", "isCardAvailable", R"({"readerName": "Kaveli S Virtual 00 00"})", true},
        {"POST", "getCCCDNumberByQRcode", R"({"waitingTimeout": 1})", true},
        {"POST", "getQRcode", R"({"waitingTimeout": 1})", true},
        {"POST", "powerQR", R"({"qrState": 1})", true},
        {"POST", "powerNFC", R"({"nfcState": 1})", true},
        {"POST", "ledRgbControl", R"({"ledRgbIndex": 1})", true},
        {"GET", "getSerialNumber", "", true},
        {"GET", "getFirmwareVersion", "", true},
        // Answers only: the cross-origin headers keep them from foreign pages.
        {"GET", "getReaders", "", false},
        {"POST", "getFullInfor", "", false},
    };
    const std::vector<std::optional<std::string>> origins = {std::nullopt, ALLOWED, FOREIGN};
    const std::vector<std::optional<std::string>> sites = {std::nullopt, "none", "same-origin",
                                                           "same-site", "cross-site"};
    // A simple request (no preflight) and one a page may send only after one.
    const std::vector<std::string> types = {"text/plain", "application/json"};
    int cancels = 0;
    for (const Route& route : routes) {
        for (const auto& origin : origins) {
            for (const auto& site : sites) {
                for (const std::string& type : types) {
                    if (route.method == "GET" && type != types.front()) continue;
                    SCOPED_TRACE(route.name + " Origin " + origin.value_or("-") + " Site " +
                                 site.value_or("-") + " " + type);
                    HttpHeaders headers;
                    if (origin) headers.emplace("Origin", *origin);
                    if (site) headers.emplace("Sec-Fetch-Site", *site);
                    if (route.method == "POST") headers.emplace("Content-Type", type);
                    auto res = service.client()->send(route.method, "/api/kaveli/" + route.name,
                                                      headers, route.body);
                    ASSERT_TRUE(res);
                    const bool foreign = origin == FOREIGN ||
                                         (!origin && (site == "cross-site" || site == "same-site"));
                    if (route.acts && foreign) {
                        EXPECT_EQ(res->status, 403);
                        EXPECT_EQ(res->body, origin ? R"({"error": "Origin not allowed"})"
                                                    : R"({"error": "Cross-site request refused"})");
                        EXPECT_EQ(res->get_header_value("Content-Type"),
                                  "application/json; charset=utf-8");
                        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
                        continue;
                    }
                    // Everything else is answered as it always was.
                    if (route.method == "POST" && !route.body.empty() && type == "text/plain") {
                        EXPECT_EQ(res->status, 400);
                        EXPECT_EQ(res->body,
                                  R"({"error": "Content-Type must be application/json"})");
                    } else {
                        EXPECT_EQ(res->status, 200);
                        EXPECT_THAT(res->body, HasSubstr(R"({"errorCode": )"));
                    }
                    EXPECT_EQ(res->has_header("Access-Control-Allow-Origin"), origin == ALLOWED);
                    if (route.name == "cancel") ++cancels;
                }
            }
        }
    }
    // A refused request runs nothing: only the cancels let through were made.
    std::size_t made = 0;
    for (const auto& line : service.logMessages("DEBUG"))
        made += line == "('cancel : Thành công',)" ? 1 : 0;
    EXPECT_EQ(made, static_cast<std::size_t>(cancels));
}

TEST(BrowserRules, ForeignCancelDuringARead_TheReadFinishesWithZero) {
    PcscTestEnv env;
    // Slow enough that the cancel lands during the read.
    ChildProcess card = startVirtualCard(0, {"--turnaround-ms", "15"});
    ASSERT_TRUE(env.waitForCard(0, true));
    ServiceProcess::Options options;
    options.extraConfig = "box:\n  port: none\n";
    ServiceProcess service(options);
    const std::string request = nlohmann::json{
        {"readerName", "Kaveli S Virtual 00 00"},
        {"cccdNumber", "001089012345"},
        {"retry", 0}}.dump();
    const auto readWith = [&](const HttpHeaders& cancelHeaders) {
        auto read = std::async(std::launch::async,
                               [&] { return service.postJson("/api/kaveli/process", request); });
        // The read takes seconds on this card; the cancel comes well within it.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        auto cancel = service.client()->Post("/api/kaveli/cancel", "", "text/plain", cancelHeaders);
        auto answer = read.get();
        EXPECT_TRUE(cancel && answer);
        return std::pair{cancel ? cancel->status : 0, answer ? answer->body : std::string()};
    };
    const auto [foreignStatus, foreignRead] =
        readWith({{"Origin", FOREIGN}, {"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(foreignStatus, 403);
    EXPECT_EQ(foreignRead, R"({"errorCode": 0, "message": "Thành công"})");
    // The same cancel from a program ends the read: the test would see one.
    const auto [ownStatus, ownRead] = readWith({});
    EXPECT_EQ(ownStatus, 200);
    EXPECT_EQ(ownRead, R"({"errorCode": 106, "message": "Đọc thẻ đã bị hủy"})");
}

}  // namespace
}  // namespace kaveli::test
