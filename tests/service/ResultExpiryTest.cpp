// The end of a stored result: when its card leaves the reader, or a number of
// seconds after the read, with the readers' states scripted.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/ResultExpiry.h"

namespace kaveli::service {
namespace {

using namespace std::chrono_literals;

/// The card on reader "R" as the probe reports it, and the clears made.
struct Script {
    std::mutex mutex;
    std::optional<PcscBackend::CardState> card = PcscBackend::CardState{true, 1};
    std::atomic<int> looks{0};
    std::vector<std::pair<std::uint64_t, std::string>> cleared;

    ResultExpiry::CardProbe probe() {
        return [this](const std::string& reader) -> std::optional<PcscBackend::CardState> {
            ++looks;
            std::lock_guard lock(mutex);
            return reader == "R" ? card : std::nullopt;
        };
    }
    ResultExpiry::Clear clear() {
        return [this](std::uint64_t generation, const std::string& why) {
            std::lock_guard lock(mutex);
            cleared.emplace_back(generation, why);
        };
    }
    void set(std::optional<PcscBackend::CardState> next) {
        std::lock_guard lock(mutex);
        card = next;
    }
    /// The clears once `count` have come or `seconds` passed.
    std::vector<std::pair<std::uint64_t, std::string>> awaitClears(std::size_t count,
                                                                   double seconds = 5) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(mutex);
                if (cleared.size() >= count) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(mutex);
        return cleared;
    }
    /// Waits until the probe has been asked `more` more times.
    void awaitLooks(int more) {
        const int target = looks + more;
        for (int i = 0; i < 500 && looks < target; ++i) std::this_thread::sleep_for(10ms);
    }
};

using Clears = std::vector<std::pair<std::uint64_t, std::string>>;

TEST(ResultExpiry, CardLiftedSwappedOrReaderGone_ClearsTheResultReadFromIt) {
    const struct {
        const char* name;
        std::optional<PcscBackend::CardState> after;
        const char* why;
    } cases[] = {
        {"lifted", PcscBackend::CardState{false, 2}, "the card left R"},
        {"swapped between two looks", PcscBackend::CardState{true, 3}, "another card lies on R"},
        {"reader gone", std::nullopt, "the card left R"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        ResultExpiry expiry({true, std::nullopt}, script.probe(), script.clear());
        expiry.watch(7, "R");
        // The card stays as it was through several looks: nothing is cleared.
        script.awaitLooks(3);
        EXPECT_TRUE(script.awaitClears(1, 0).empty());
        script.set(c.after);
        EXPECT_EQ(script.awaitClears(1), (Clears{{7, c.why}}));
    }
}

TEST(ResultExpiry, ForgottenOrReplacedWatches_ClearNothingOfTheirs) {
    Script script;
    ResultExpiry expiry({true, std::nullopt}, script.probe(), script.clear());
    expiry.watch(1, "R");
    script.awaitLooks(2);
    expiry.forget();  // a new read began: its own result comes
    script.set(PcscBackend::CardState{false, 2});
    std::this_thread::sleep_for(3 * ResultExpiry::kPollInterval);
    EXPECT_TRUE(script.awaitClears(1, 0).empty());
    // A later watch replaces an earlier one.
    script.set(PcscBackend::CardState{true, 5});
    expiry.watch(2, "R");
    script.awaitLooks(1);
    expiry.watch(3, "R");
    script.awaitLooks(2);
    script.set(PcscBackend::CardState{false, 6});
    EXPECT_EQ(script.awaitClears(1), (Clears{{3, "the card left R"}}));
    // A card gone before the first look ends its result at once.
    expiry.watch(4, "R");
    EXPECT_EQ(script.awaitClears(2), (Clears{{3, "the card left R"}, {4, "the card left R"}}));
}

TEST(ResultExpiry, KeepSeconds_ClearsOnceTheTimeHasPassedCardOrNot) {
    Script script;
    ResultExpiry expiry({false, 1s}, script.probe(), script.clear());
    const auto start = std::chrono::steady_clock::now();
    expiry.watch(4, "R");
    EXPECT_EQ(script.awaitClears(1), (Clears{{4, "kept 1 s"}}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(script.looks, 0);  // time alone: the reader is never looked at
}

TEST(ResultExpiry, WithoutSettings_NothingWatched) {
    Script script;
    ResultExpiry expiry({}, script.probe(), script.clear());
    expiry.watch(5, "R");
    script.set(std::nullopt);
    std::this_thread::sleep_for(3 * ResultExpiry::kPollInterval);
    EXPECT_EQ(script.looks, 0);
    EXPECT_TRUE(script.awaitClears(1, 0).empty());
}

}  // namespace
}  // namespace kaveli::service
