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

class TestClient {
public:
    explicit TestClient(std::uint16_t port, const std::string& host = "127.0.0.1") {
        socket_.connect({boost::asio::ip::make_address(host), port});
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

    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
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
