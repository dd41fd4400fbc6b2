#include "guest_shell.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace wendal::test {
namespace {

const std::string kStatusMark = "wendal-guest-status=";

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

bool sendAll(int fd, const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

GuestAnswer GuestShell::run(const std::string& command, std::chrono::seconds limit) const {
    GuestAnswer answer;
    Socket socket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return answer;
    // The shell parses the whole group before it runs any of it, so a command that reads
    // its standard input cannot swallow the lines after it.
    if (!sendAll(socket.fd(), "(\n" + command + "\n) </dev/null 2>&1; echo \"" + kStatusMark + "$?\"; exit\n"))
        return answer;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return answer;
        pollfd ready{socket.fd(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.out.append(buffer, static_cast<size_t>(n));
    }
    // QEMU accepts on the host's side even while nothing listens in the guest, and then
    // closes without a word: no status line means the channel failed.
    auto mark = answer.out.rfind(kStatusMark);
    if (mark == std::string::npos || (mark > 0 && answer.out[mark - 1] != '\n')) return answer;
    answer.status = std::stoi(answer.out.substr(mark + kStatusMark.size()));
    answer.out.erase(mark);
    return answer;
}

bool GuestShell::waitUntilUp(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (run("true", std::chrono::seconds(30)).status == 0) return true;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return false;
}

}  // namespace wendal::test
