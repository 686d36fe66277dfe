/*
 * Checks that instance() hands out one object per type and runs initialise() on each call, so
 * state set there starts afresh while the object stays.
 */
#include <gtest/gtest.h>

#include "transport/ReaderManager.h"
#include "transport/Singleton.h"

using namespace kaveli;

namespace {
class Counter : public Singleton<Counter> {
  public:
    void initialise() {
        value = 0;
        ++initialisations;
    }
    int value = 0;
    int initialisations = 0;

  private:
    // The base class creates the object, so it needs access to the private constructor.
    friend class Singleton<Counter>;
    Counter() = default;
};
}  // namespace

TEST(Singleton, Instance_CalledTwice_SameObjectReinitialised) {
    Counter& first = Counter::instance();
    first.value = 42;
    // Compared as a difference, because earlier calls may have counted already.
    const int before = first.initialisations;
    Counter& second = Counter::instance();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.value, 0);
    EXPECT_EQ(second.initialisations, before + 1);
}

TEST(Singleton, ReaderManager_TwoConstructions_SameObjectAndBlackList) {
    ReaderManager& first = ReaderManager::instance();
    ReaderManager& second = ReaderManager::instance();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.blackList(), (std::vector<std::string>{"Acr122", "DumpReader"}));
}
