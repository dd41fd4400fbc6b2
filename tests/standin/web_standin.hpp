#pragma once
// Stand-ins for the outside web services the management service calls (the OpenID
// Connect provider, the config listener, Quorvel) when a test needs answers the real
// service will not give on demand. Each serves a handler of the test's choosing on
// 127.0.0.1, over HTTPS with a throwaway CA or over plain HTTP, and counts connections so
// that tests can see whether a client reuses them, how many it holds at once and whether
// it hangs up while waiting for an answer.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "http/message.hpp"

namespace wendal::test {

// A CA made with openssl for this test run, and a certificate it signed for 127.0.0.1
// and localhost. The directory goes away with the object.
class ThrowawayCa {
public:
    ThrowawayCa();
    ~ThrowawayCa();
    ThrowawayCa(const ThrowawayCa&) = delete;
    ThrowawayCa& operator=(const ThrowawayCa&) = delete;

    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
    std::filesystem::path certFile() const { return dir_ / "server.pem"; }
    std::filesystem::path keyFile() const { return dir_ / "server.key"; }

private:
    std::filesystem::path dir_;
};

// An answer whose header promises this header's value more body bytes than are sent
// before the connection is closed: a body the client cannot read whole.
inline constexpr const char* kCutBodyHeader = "X-Standin-Cut-Body";
// An answer with this header (a number of milliseconds) is sent only after that long. A
// client that hangs up meanwhile is counted in hangups() and its connection ends.
inline constexpr const char* kDelayHeader = "X-Standin-Delay-Ms";

class WebStandin {
public:
    // Over HTTPS with the CA's server certificate; ca must outlive the stand-in's use.
    // backlog: the listen queue's length; 0 for the system's largest.
    WebStandin(const ThrowawayCa& ca, http::Handler handler, int backlog = 0);
    // Over plain HTTP.
    explicit WebStandin(http::Handler handler);
    ~WebStandin();

    std::uint16_t port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    // Connections accepted so far.
    int connections() const;
    // Connections open now, and the most that were open at once.
    int openConnections() const;
    int peakConnections() const;
    // Clients that hung up while an answer was held back (kDelayHeader).
    int hangups() const;

private:
    struct State;
    void start(const ThrowawayCa* ca, http::Handler handler, int backlog);
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace wendal::test
