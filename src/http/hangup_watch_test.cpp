/*
 * Runs watchForHangup() on a local socket pair through three stages: idle, with unread bytes
 * waiting, and after the peer has left, once by shutdown and once by close.
 */
#include "http/hangup_watch.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string_view>
#include <utility>

namespace wendal::http {
namespace {

bool readable(const UniqueFd& fd) {
    pollfd p{fd.get(), POLLIN, 0};
    // The zero timeout makes this a look at the present state, without waiting.
    return ::poll(&p, 1, 0) > 0;
}

// Bytes waiting to be read are no sign of leaving; the end of the peer's side is.
TEST(HangupWatchTest, ReadableOnlyOnceThePeerHasGone) {
    const std::pair<const char*, std::function<void(int)>> ends[] = {
        {"shut its sending side", [](int fd) { ::shutdown(fd, SHUT_WR); }},
        {"closed", [](int fd) { ::close(fd); }},
    };
    for (const auto& [name, end] : ends) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        UniqueFd ours(pair[0]);
        UniqueFd watch = watchForHangup(ours.get());
        ASSERT_TRUE(watch) << name;
        EXPECT_FALSE(readable(watch)) << name;
        ASSERT_EQ(::write(pair[1], "GET / HTTP/1.1\r\n", 16), 16);
        EXPECT_FALSE(readable(watch)) << name;
        end(pair[1]);
        EXPECT_TRUE(readable(watch)) << name;
        // The "closed" case has closed this descriptor already; closing the number again could hit
        // an unrelated descriptor that had taken it over.
        if (std::string_view(name) != "closed") ::close(pair[1]);
    }
}

}  // namespace
}  // namespace wendal::http
