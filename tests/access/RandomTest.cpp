/*
 * Checks randomBytes with its default source and under ScopedRandomSource, whose queue or function
 * takes over until the object goes out of scope and the source before it returns.
 */
#include "access/Random.h"

#include <gtest/gtest.h>

namespace kaveli::access {
namespace {

TEST(RandomBytes_Default, GivesRequestedLengthAndVaries) {
    const Bytes a = randomBytes(32);
    const Bytes b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(randomBytes(0).empty());
}

TEST(ScopedRandomSource_Queue, AnswersInOrderThenRestoresDefault) {
    {
        ScopedRandomSource scripted(std::deque<Bytes>{{1, 2}, {3, 4, 5}});
        EXPECT_EQ(randomBytes(2), (Bytes{1, 2}));
        {
            ScopedRandomSource inner([](std::size_t n) { return Bytes(n, 0xAA); });
            EXPECT_EQ(randomBytes(3), (Bytes{0xAA, 0xAA, 0xAA}));
        }
        // The outer queue kept its place while the inner source answered. After this entry it is
        // empty, so a request for even one byte throws.
        EXPECT_EQ(randomBytes(3), (Bytes{3, 4, 5}));
        EXPECT_THROW(randomBytes(1), RandomException);
    }
    EXPECT_NE(randomBytes(16), Bytes(16, 0));
}

TEST(ScopedRandomSource_WrongLength, Throws) {
    ScopedRandomSource scripted(std::deque<Bytes>{{1, 2}});
    EXPECT_THROW(randomBytes(3), RandomException);
    ScopedRandomSource fn([](std::size_t) { return Bytes{1}; });
    EXPECT_THROW(randomBytes(2), RandomException);
}

}  // namespace
}  // namespace kaveli::access
