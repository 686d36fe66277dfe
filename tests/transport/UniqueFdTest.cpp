/*
 * Checks that UniqueFd closes its descriptor exactly when ownership ends: on destruction, on reset
 * and when another descriptor is moved in, but not after release. Real pipes supply the
 * descriptors, and the raw numbers are noted beforehand so that the tests can ask the kernel about
 * them afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "transport/UniqueFd.h"

namespace kaveli {
namespace {

bool isOpen(int fd) {
    // errno is looked at only after a failure, and EBADF is the error for a closed descriptor.
    // Numbers are reused, so nothing may be opened between closing one and asking here.
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Both ends of a fresh pipe, each owned by a UniqueFd.
struct Pipe {
    Pipe() {
        int fds[2];
        // Fatal assertions cannot be used in a constructor, hence EXPECT.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    UniqueFd read, write;
};

TEST(UniqueFd, DestructionClosesTheDescriptor) {
    int raw = -1;
    {
        Pipe p;
        raw = p.read.get();
        ASSERT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFd, MoveTransfersOwnershipAndClosesOnce) {
    Pipe p;
    const int raw = p.read.get();
    UniqueFd moved(std::move(p.read));
    EXPECT_FALSE(p.read.valid());  // NOLINT(bugprone-use-after-move): checked on purpose
    EXPECT_EQ(moved.get(), raw);

    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved);  // NOLINT(bugprone-use-after-move): checked on purpose
    ASSERT_EQ(assigned.get(), raw);
    EXPECT_TRUE(isOpen(raw));

    // Assigning over an owner closes what it held.
    const int writeRaw = p.write.get();
    assigned = std::move(p.write);
    EXPECT_FALSE(isOpen(raw));
    EXPECT_EQ(assigned.get(), writeRaw);
    EXPECT_TRUE(isOpen(writeRaw));
}

TEST(UniqueFd, ResetClosesOldAndReleaseKeepsOpen) {
    Pipe p;
    const int readRaw = p.read.get();
    const int writeRaw = p.write.get();

    p.read.reset();
    EXPECT_FALSE(isOpen(readRaw));
    EXPECT_EQ(p.read.get(), -1);

    // release returns the number without closing it and leaves the owner empty.
    const int released = p.write.release();
    EXPECT_EQ(released, writeRaw);
    EXPECT_FALSE(p.write.valid());
    EXPECT_TRUE(isOpen(writeRaw));
    p.read.reset(released);  // re-owned, so the test leaks nothing
    EXPECT_EQ(p.read.get(), writeRaw);
}

// Closing the old descriptor before taking the new one would leave the object holding a closed
// number, so equal values must change nothing.
TEST(UniqueFd, ResetToTheSameDescriptorKeepsItOpen) {
    Pipe p;
    const int raw = p.read.get();
    p.read.reset(raw);
    EXPECT_TRUE(isOpen(raw));
    EXPECT_EQ(p.read.get(), raw);
}

}  // namespace
}  // namespace kaveli
