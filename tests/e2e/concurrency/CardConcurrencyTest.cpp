// Card reads while other requests query the stored result and drive the box:
// a query sees either no result or the whole new one, box commands are not
// held up by a read, and (in the ThreadSanitizer build) the service reports
// no race.

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceProcess.h"
#include "support/PcscTestEnv.h"
#include "support/VirtualBoxProcess.h"

namespace kaveli::test {
namespace {

// One thread makes three card reads while four query threads and one box thread loop until it
// finishes. The threads only count failures or collect bodies, and the judging happens after all
// of them are joined.
TEST(CardConcurrency, QueriesAndBoxCommandsDuringReads_SeeNoneOrTheWholeResult) {
    PcscTestEnv env;
    auto card = startVirtualCard(0);
    ASSERT_TRUE(env.waitForCard(0, true));
    VirtualBoxProcess vbox;
    ServiceProcess::Options options;
    // A reported race ends the service with this exit code, so the running() check at the end
    // catches it too.
    options.extraEnv = {"TSAN_OPTIONS=halt_on_error=1 exitcode=66"};
    options.extraConfig = "box:\n  port: \"" + vbox.port() + "\"\n";
    ServiceProcess service(options);

    const std::string read =
        R"({"readerName": "Kaveli S Virtual 00 00", "cccdNumber": "001089012345", "retry": 0})";
    std::atomic<bool> reading{true};
    std::atomic<int> failedReads{0}, failedLeds{0};
    std::thread reader([&] {
        auto client = service.client();
        for (int i = 0; i < 3; ++i) {
            auto res = client->Post("/api/kaveli/process", read, "application/json");
            if (!res || res->body != R"({"errorCode": 0, "message": "Thành công"})") ++failedReads;
        }
        // Set after failed reads as well, since the other five threads loop until it turns false.
        reading = false;
    });
    // Sized before the threads start and not resized afterwards, so the references stay valid.
    // Each thread inserts into its own set, which needs no lock.
    std::vector<std::set<std::string>> seen(4);
    std::vector<std::thread> queries;
    for (auto& answers : seen) {
        queries.emplace_back([&] {
            auto client = service.client();
            while (reading) {
                auto res = client->Post("/api/kaveli/getFullInfor", "", "application/json");
                // A lost connection is kept as a body that matches neither accepted form, so it
                // fails the comparison below.
                answers.insert(res ? res->body : "no answer");
            }
        });
    }
    std::thread box([&] {
        auto client = service.client();
        while (reading) {
            auto res = client->Post("/api/kaveli/ledRgbControl", R"({"ledRgbIndex": 3})",
                                    "application/json");
            if (!res || res->body != R"({"errorCode": 0, "message": "Thành công"})") ++failedLeds;
        }
    });
    reader.join();
    for (auto& q : queries) q.join();
    box.join();
    EXPECT_EQ(failedReads.load(), 0) << service.log();
    EXPECT_EQ(failedLeds.load(), 0) << service.log();

    // The same card gives the same record on every read.
    auto last = service.postJson("/api/kaveli/getFullInfor", "");
    // This record is the yardstick for the collected bodies, so it must itself be a success first.
    ASSERT_TRUE(last);
    ASSERT_EQ(last->body.rfind(R"({"errorCode": 0, )", 0), 0u) << last->body;
    std::set<std::string> all;
    for (const auto& answers : seen) all.insert(answers.begin(), answers.end());
    for (const auto& body : all) {
        // The empty result needs both the 107 prefix and the null FaceImage at the close; a mix of
        // old and new members would match neither this nor the full record.
        const bool none =
            body.rfind(R"({"errorCode": 107, "message": "Yêu cầu thực thi hàm process trước", )",
                       0) == 0 &&
            body.find("\"FaceImage\": null}}") != std::string::npos;
        EXPECT_TRUE(none || body == last->body) << body.substr(0, 300);
    }
    EXPECT_TRUE(service.running()) << service.output();
    EXPECT_EQ(service.output().find("ThreadSanitizer"), std::string::npos) << service.output();
}

}  // namespace
}  // namespace kaveli::test
