#pragma once
// A plain HTTP/1.1 server: one thread per connection, keep-alive, no connection limit.
// Every wait on a client is bounded (ServerLimits), so a client that stalls costs its
// connection and nothing else. What a burst of connections leaves freed on the heap is
// given back to the system once the last connection has closed (heap_trim.hpp). Request
// bodies up to ServerLimits::bodyBytes are read whole (a larger one is answered 413)
// before the handler runs or when it asks for them, as the BodyDecider says; the header
// block is limited to ServerLimits::headerBytes (431 beyond).
#include "base/result.hpp"
#include "http/message.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace wendal::http {

inline constexpr std::uint64_t kMaxRequestBody = 64ull << 20;
inline constexpr std::uint32_t kMaxRequestHeader = 64u << 10;

// What the server waits for and accepts from one client. The defaults are far beyond
// what a working client needs; tests set short ones.
struct ServerLimits {
    // Receiving a request's header, from its first byte (from the connection's start
    // for its first request). A request that runs out of it gets 408.
    std::chrono::milliseconds header{std::chrono::seconds(30)};
    // Silence while a request body is read (408).
    std::chrono::milliseconds body{std::chrono::seconds(30)};
    // The whole request, header and body, from the same start as the header's limit
    // (408): this long, and one second more for every requestRate bytes of body that
    // arrive. A body that keeps coming at that rate is never cut short, however large;
    // one trickled more slowly holds its connection about a minute, not for as long as
    // it keeps up a byte within every silence limit. 16 KiB/s (128 kbit/s) lets a
    // 64 MiB upload take up to 70 minutes.
    std::chrono::milliseconds request{std::chrono::seconds(60)};
    std::uint64_t requestRate = 16u << 10;  // bytes per second
    // A kept-alive connection waiting for its next request; closed without a word.
    std::chrono::milliseconds idle{std::chrono::seconds(120)};
    // Silence while an answer is written, that is a client that does not read it.
    std::chrono::milliseconds write{std::chrono::seconds(30)};
    // The whole header block, request line included (431 beyond).
    std::uint32_t headerBytes = kMaxRequestHeader;
    std::uint64_t bodyBytes = kMaxRequestBody;  // 413 beyond
};

class HttpServer {
public:
    // address is "host:port", ":port" (every local address), "[v6-address]:port" or a
    // host name that is resolved. Port 0 picks a free port; see port().
    // Errors read like "listen tcp :8090: bind: address already in use".
    [[nodiscard]] static Result<HttpServer> listen(const std::string& address);

    HttpServer(HttpServer&&) noexcept;
    HttpServer& operator=(HttpServer&&) noexcept;
    ~HttpServer();

    std::uint16_t port() const;

    // Limits for the connections accepted from now on.
    void setLimits(const ServerLimits& limits);

    // Accepts and serves connections forever; returns only when accepting fails for
    // good. Connections already running keep going after that. Every request body is
    // read.
    Status run(Handler handler);
    // The same, with bodies read only where bodyUse asks for them (whenAsked: before the
    // handler, since it cannot ask).
    Status run(Handler handler, BodyDecider bodyUse);
    // The same for a handler that reads the body itself where bodyUse says whenAsked.
    Status run(CallerHandler handler, BodyDecider bodyUse);

private:
    struct Impl;
    explicit HttpServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// listen() and run() in one: returns only on failure.
Status serve(const std::string& address, Handler handler);
Status serve(const std::string& address, Handler handler, BodyDecider bodyUse);
Status serve(const std::string& address, CallerHandler handler, BodyDecider bodyUse);

}  // namespace wendal::http
