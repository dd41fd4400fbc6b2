#pragma once
// A plain HTTP/1.1 server: one thread per connection, keep-alive, no connection limit and
// no read, write or idle time-outs. Request bodies up to kMaxRequestBody are read whole
// before the handler runs (a larger one is answered 413); request headers up to
// kMaxRequestHeader (431 beyond).
#include "base/result.hpp"
#include "http/message.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace wendal::http {

inline constexpr std::uint64_t kMaxRequestBody = 64ull << 20;
inline constexpr std::uint32_t kMaxRequestHeader = 1u << 20;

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

    // Accepts and serves connections forever; returns only when accepting fails for
    // good. Connections already running keep going after that.
    Status run(Handler handler);

private:
    struct Impl;
    explicit HttpServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// listen() and run() in one: returns only on failure.
Status serve(const std::string& address, Handler handler);

}  // namespace wendal::http
