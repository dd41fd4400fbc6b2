/*
 * Follows one descriptor through three owners, then checks an early close, asking the kernel each
 * time whether the number is still open.
 */
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace wendal {
namespace {

// F_GETFD changes nothing and fails on a closed descriptor.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWithItsLastOwner) {
    int fd = openNull();
    ASSERT_GE(fd, 0);
    {
        UniqueFd first(fd);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), fd);
        UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd));

    UniqueFd early(openNull());
    const int earlyFd = early.get();
    EXPECT_EQ(early.close(), 0);
    EXPECT_FALSE(early);
    EXPECT_FALSE(isOpen(earlyFd));
    // An empty owner passes -1 to close(), which fails.
    EXPECT_EQ(UniqueFd().close(), -1);
}

}  // namespace
}  // namespace wendal
