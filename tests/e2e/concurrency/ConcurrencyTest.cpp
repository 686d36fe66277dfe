// A burst of concurrent requests against one service: every answer whole and
// right, and (in the ThreadSanitizer build) no race report from the service.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ServiceProcess.h"
#include "support/PcscTestEnv.h"

namespace kaveli::test {
namespace {

// Eight threads send eight requests each through their own client. Bodies are compared as exact
// text, so member order and spacing count as well as values.
TEST(ServiceConcurrency, BurstOfMixedRequests_EveryAnswerCorrectNoRace) {
    PcscTestEnv env;
    // Only slot 0 gets a card, which is why the second reader is expected to answer false.
    auto card = startVirtualCard(0);
    ASSERT_TRUE(env.waitForCard(0, true));
    ServiceProcess::Options options;
    options.extraEnv = {"TSAN_OPTIONS=halt_on_error=1 exitcode=66"};
    ServiceProcess service(options);

    const std::string listed =
        R"({"errorCode": 0, "message": "Thành công", "readerNames": ["Kaveli S Virtual 00 00", "Kaveli S Virtual 00 01"]})";
    const std::string present =
        R"({"errorCode": 0, "message": "Thành công", "isCardAvailable": true})";
    const std::string absent =
        R"({"errorCode": 0, "message": "Thành công", "isCardAvailable": false})";
    std::atomic<int> wrong{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The loop counter t is copied because it changes while the threads run; the rest is
        // captured by reference and outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            auto client = service.client();
            for (int i = 0; i < 8; ++i) {
                const auto check = [&](const HttpResult& res, const std::string& expected) {
                    if (!res || res->body != expected) ++wrong;
                };
                const char* path = "/api/kaveli/isCardAvailable";
                // Mixes the four kinds across threads at any moment: t = 3, i = 6 gives 9 % 4 = 1,
                // the reader with a card. Each thread sends every kind twice, 16 of each in all.
                switch ((t + i) % 4) {
                    case 0:
                        check(client->Get("/api/kaveli/getReaders"), listed);
                        break;
                    case 1:
                        check(client->Post(path, R"({"readerName": "Kaveli S Virtual 00 00"})",
                                           "application/json"),
                              present);
                        break;
                    case 2:
                        check(client->Post(path, R"({"readerName": "Kaveli S Virtual 00 01"})",
                                           "application/json"),
                              absent);
                        break;
                    default:
                        check(client->Post(path, "{}", "application/json"),
                              R"({"error": "'readerName'"})");
                }
                // Counts finished requests whether right or wrong, so 64 shows that no thread
                // stopped early.
                ++done;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(done.load(), 64);
    EXPECT_EQ(wrong.load(), 0) << service.output();
    EXPECT_TRUE(service.running()) << service.output();
    EXPECT_EQ(service.output().find("ThreadSanitizer"), std::string::npos) << service.output();
    // The count is exact and relies on the default DEBUG log level; one more DEBUG line anywhere
    // in the service's run would fail it.
    EXPECT_EQ(service.logMessages("DEBUG").size(), 48u);
}

}  // namespace
}  // namespace kaveli::test
