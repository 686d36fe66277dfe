// The reader manager is shared by every request thread of the service: its
// registry, black list and pause must stay consistent under concurrent use.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transport/ReaderManager.h"

using namespace kaveli;

TEST(ReaderManagerConcurrency, ManyThreads_RegisterCreateAndReinitialise_RegistryConsistent) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 200;
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &created] {
            for (int i = 0; i < ROUNDS; ++i) {
                // Called in each round on purpose: instance() initialises the manager again while
                // other threads are using it.
                ReaderManager& manager = ReaderManager::instance();
                ReaderManager::registerDriver("Driver" + std::to_string(i % 4),
                                              [] { return std::make_unique<Reader>(); });
                // Odd threads store an empty function and even ones a function that returns at
                // once, so the setting keeps changing under concurrent use.
                manager.setSleepFunction(t % 2 ? ReaderManager::SleepFunction{}
                                               : [](std::chrono::milliseconds) {});
                try {
                    // Thread 0 asks for the name it has just registered, so created is above 0 at
                    // the end whatever the scheduling.
                    if (manager.create("Driver" + std::to_string((i + t) % 4))) ++created;
                } catch (const ReaderException&) {
                    // not registered yet by any thread
                }
                EXPECT_EQ(manager.blackList().size(), 2u);
                EXPECT_EQ(manager.driverNames().front(), "PcscReader");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Each name appears once despite many registrations. The order is fixed too: every thread
    // registers Driver0 to Driver3 in turn, so no name can enter before its predecessor.
    EXPECT_EQ(ReaderManager::instance().driverNames(),
              (std::vector<std::string>{"PcscReader", "Acr122", "Driver0", "Driver1", "Driver2",
                                        "Driver3"}));
    EXPECT_GT(created.load(), 0);
    // The manager outlives this test, so the function set by a thread is cleared.
    ReaderManager::instance().setSleepFunction({});
}
