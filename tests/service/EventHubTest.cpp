// The event hub on its own: the SSE frame, a subscriber that does not take
// its events is dropped while one that does stays, the reader watcher's
// changes and the state a late subscriber starts with, and closeAll.

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/Config.h"
#include "service/EventHub.h"
#include "service/Logger.h"
#include "transport/ProcessRunner.h"

namespace kaveli::service {
namespace {

using Json = nlohmann::ordered_json;
using testing::HasSubstr;

/// Readers as a test sets them; the watcher polls them.
class ScriptedReaders {
  public:
    void set(std::vector<ReaderState> readers) {
        std::lock_guard lock(mutex_);
        readers_ = std::move(readers);
    }
    ReaderPoll poll() {
        return [this] {
            std::lock_guard lock(mutex_);
            return readers_;
        };
    }

  private:
    std::mutex mutex_;
    std::vector<ReaderState> readers_;
};

class EventHubTest : public testing::Test {
  protected:
    EventHubTest() {
        Config cfg;
        cfg.logPath = (dir_.path() / "api.log").string();
        cfg.logLevel = "DEBUG";
        logger_ = std::make_unique<Logger>(cfg);
        hub_ = std::make_unique<EventHub>(*logger_, readers_.poll());
    }

    /// What the subscriber gets within `seconds`, taken as it comes, until it
    /// holds `count` frames.
    std::string collect(EventHub::Subscription& s, std::size_t count, double seconds = 5) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (std::chrono::steady_clock::now() < end) {
            out += hub_->take(s);
            std::size_t frames = 0;
            for (auto at = out.find("\n\n"); at != std::string::npos; at = out.find("\n\n", at + 2))
                ++frames;
            if (frames >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return out;
    }

    std::string frame(std::string_view name, const Json& data) {
        return EventHub::frame(name, data);
    }

    PrivateTempDir dir_{"kaveli-events-"};
    ScriptedReaders readers_;
    std::unique_ptr<Logger> logger_;
    std::unique_ptr<EventHub> hub_;
};

TEST_F(EventHubTest, Frame_EventLineThenOneCompactDataLine) {
    Json data;
    data["reader"] = "Đầu đọc";
    data["present"] = true;
    EXPECT_EQ(EventHub::frame("card", data),
              "event: card\ndata: {\"reader\": \"Đầu đọc\", \"present\": true}\n\n");
}

TEST_F(EventHubTest, SubscriberThatDoesNotTake_IsDroppedOthersKeepEveryEvent) {
    std::atomic<int> stalledWakes{0};
    auto stalled = hub_->subscribe([&] { ++stalledWakes; });
    auto reading = hub_->subscribe([] {});
    // The watcher's first look: no readers.
    const std::string start = frame("readers", Json{{"readerNames", Json::array()}});
    ASSERT_EQ(collect(*stalled, 1), start);
    ASSERT_EQ(collect(*reading, 1), start);
    const int wakesBefore = stalledWakes.load();
    std::string got;
    std::string sent;
    std::size_t queued = 0;  // what the stalled one holds
    std::size_t events = 0;
    while (!hub_->dropped(*stalled) && events < 10000) {
        const int percent = static_cast<int>(events % 101);
        const std::string one = frame(
            EventHub::kProgress,
            Json{{"reader", "Kaveli S 1"}, {"step", "dg"}, {"dg", "DG2"}, {"percent", percent}});
        hub_->progress("Kaveli S 1", "dg", "DG2", percent);
        sent += one;
        got += hub_->take(*reading);
        ++events;
        if (hub_->dropped(*stalled)) {
            // Dropped at the first event that would take it past the bound.
            EXPECT_LE(queued, EventHub::kMaxQueuedBytes);
            EXPECT_GT(queued + one.size(), EventHub::kMaxQueuedBytes);
        }
        queued += one.size();
    }
    EXPECT_TRUE(hub_->dropped(*stalled));
    EXPECT_EQ(hub_->take(*stalled), "");
    EXPECT_EQ(stalledWakes.load() - wakesBefore, static_cast<int>(events));
    EXPECT_FALSE(hub_->dropped(*reading));
    EXPECT_EQ(got, sent);
    EXPECT_EQ(hub_->subscribers(), 1u);
    // Later events reach the one that stays and wake the dropped one no more.
    hub_->publish(EventHub::kQr, Json::object());
    EXPECT_EQ(hub_->take(*reading), "event: qr\ndata: {}\n\n");
    EXPECT_EQ(stalledWakes.load() - wakesBefore, static_cast<int>(events));
    std::ifstream log(dir_.path() / "api.log");
    EXPECT_THAT(std::string(std::istreambuf_iterator<char>(log), {}),
                HasSubstr("events: a subscriber that did not read was dropped"));
}

TEST_F(EventHubTest, Watcher_ReportsChangesAndALateSubscriberStartsFromTheCurrentState) {
    const ReaderState a{"Kaveli S A", false};
    readers_.set({a});
    auto first = hub_->subscribe([] {});
    EXPECT_EQ(collect(*first, 2),
              frame("readers", Json{{"readerNames", {"Kaveli S A"}}}) +
                  frame("card", Json{{"reader", "Kaveli S A"}, {"present", false}}));

    // A card laid on A, then a second reader whose state cannot be read.
    readers_.set({{"Kaveli S A", true}});
    EXPECT_EQ(collect(*first, 1), frame("card", Json{{"reader", "Kaveli S A"}, {"present", true}}));
    readers_.set({{"Kaveli S A", true}, {"Kaveli S B", std::nullopt}});
    EXPECT_EQ(collect(*first, 1),
              frame("readers", Json{{"readerNames", {"Kaveli S A", "Kaveli S B"}}}));

    auto late = hub_->subscribe([] {});
    EXPECT_EQ(hub_->take(*late),
              frame("readers", Json{{"readerNames", {"Kaveli S A", "Kaveli S B"}}}) +
                  frame("card", Json{{"reader", "Kaveli S A"}, {"present", true}}));
    // Nothing changed: nothing more for anyone.
    std::this_thread::sleep_for(EventHub::kPollInterval * 3);
    EXPECT_EQ(hub_->take(*first), "");
    EXPECT_EQ(hub_->take(*late), "");
}

TEST_F(EventHubTest, CloseAll_EndsEverySubscriptionAndWakesNoOne) {
    std::atomic<int> wakes{0};
    auto s = hub_->subscribe([&] { ++wakes; });
    hub_->closeAll();
    const int before = wakes.load();
    hub_->publish(EventHub::kQr, Json::object());
    EXPECT_TRUE(hub_->dropped(*s));
    EXPECT_EQ(hub_->take(*s), "");
    EXPECT_EQ(wakes.load(), before);
    EXPECT_EQ(hub_->subscribers(), 0u);
}

}  // namespace
}  // namespace kaveli::service
