#pragma once
// A service that takes connections and never answers: the kernel completes the handshake
// and queues the request, and nobody ever accepts it.
#include <cstdint>
#include <string>

namespace wendal::test {

class SilentServer {
public:
    // Listens on 127.0.0.1 on a free port.
    SilentServer();
    ~SilentServer() { stop(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Closes the port; the queued connections are reset, so a caller still waiting ends.
    void stop();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace wendal::test
