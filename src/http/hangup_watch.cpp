/*
 * Puts the socket into an epoll set of its own that ignores incoming data; failure of either
 * system call gives an empty descriptor.
 */
#include "http/hangup_watch.hpp"

#include <sys/epoll.h>

namespace wendal::http {

UniqueFd watchForHangup(int socket) {
    UniqueFd watch(::epoll_create1(EPOLL_CLOEXEC));
    if (!watch) return watch;
    epoll_event event{};
    event.events = EPOLLRDHUP;  // EPOLLHUP and EPOLLERR come unasked
    if (::epoll_ctl(watch.get(), EPOLL_CTL_ADD, socket, &event) != 0) return UniqueFd();
    return watch;
}

}  // namespace wendal::http
