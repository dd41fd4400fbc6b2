#pragma once
// Test-only helpers: a server on a loopback port for the rest of the test program, and a
// blocking client over one kept-alive connection. Failures throw boost::system::system_error.
#include "http/message.hpp"
#include "http/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace wendal::http::testing {

// Serves handler on 127.0.0.1 (or the given address) from a detached thread and returns
// the port. The server is never stopped; the test program's end takes it down.
inline std::uint16_t startServer(Handler handler, const std::string& address = "127.0.0.1:0") {
    Result<HttpServer> server = HttpServer::listen(address);
    if (!server) throw std::runtime_error(server.error().message);
    std::uint16_t port = server->port();
    std::thread([server = std::move(server).value(), handler = std::move(handler)]() mutable {
        (void)server.run(std::move(handler));
    }).detach();
    return port;
}

// The same with the server's own limits and body decisions, for tests of hostile clients;
// handler is a Handler, or a CallerHandler that reads bodies when it asks, as `serve` does.
template <class AnyHandler>
std::uint16_t startServer(AnyHandler handler, BodyDecider bodyUse, const ServerLimits& limits = {},
                          const std::string& address = "127.0.0.1:0") {
    Result<HttpServer> server = HttpServer::listen(address);
    if (!server) throw std::runtime_error(server.error().message);
    server->setLimits(limits);
    std::uint16_t port = server->port();
    std::thread([server = std::move(server).value(), handler = std::move(handler),
                 bodyUse = std::move(bodyUse)]() mutable { (void)server.run(std::move(handler), std::move(bodyUse)); })
        .detach();
    return port;
}

class TestClient {
public:
    explicit TestClient(std::uint16_t port, const std::string& host = "127.0.0.1") {
        socket_.connect({boost::asio::ip::make_address(host), port});
        buffer_.reserve(kReadSize);
    }

    Response send(std::string_view method, std::string_view target, std::string body = {},
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        Request request;
        request.method_string({method.data(), method.size()});
        request.target({target.data(), target.size()});
        request.version(11);
        request.set(Field::host, "localhost");
        for (const auto& [name, value] : headers) request.set(name, value);
        request.body() = std::move(body);
        if (!request.body().empty() || method == "POST" || method == "PUT") request.prepare_payload();
        beast_http::write(socket_, request);
        return read(method == "HEAD");
    }

    void writeRaw(std::string_view bytes) {
        boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()));
    }

    // A response to HEAD has a length but no body; the parser must be told.
    Response read(bool head = false) {
        beast_http::response_parser<beast_http::string_body> parser;
        parser.skip(head);
        beast_http::read(socket_, buffer_, parser);
        return parser.release();
    }

    // Everything the server still sends until it closes the connection, or until the
    // client gives up after `wait`; true in closed when it did close.
    std::string readToEnd(std::chrono::milliseconds wait, bool* closed = nullptr) {
        std::string got(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.consume(buffer_.size());
        timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char chunk[65536];
        for (;;) {
            ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
            if (n > 0) {
                got.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (closed) *closed = n == 0 || errno == ECONNRESET;
            return got;
        }
    }

    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    // Beast reads as much as the buffer has room for, but at least 512 bytes: without
    // room set aside, a large answer would arrive 512 bytes per system call.
    static constexpr std::size_t kReadSize = 65536;

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_{io_};
    boost::beast::flat_buffer buffer_;
};

// A header's value, "" when absent.
inline std::string header(const Response& response, std::string_view name) {
    auto it = response.find(boost::beast::string_view(name.data(), name.size()));
    return it == response.end() ? std::string() : std::string(it->value());
}

inline bool hasHeader(const Response& response, std::string_view name) {
    return response.find(boost::beast::string_view(name.data(), name.size())) != response.end();
}

}  // namespace wendal::http::testing
