#include "http/server.hpp"

#include "base/log.hpp"
#include "http/router.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <exception>
#include <sstream>
#include <thread>

namespace wendal::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Connections are served on detached threads that may outlive the HttpServer object, so
// whatever their sockets depend on is shared with them.
struct HttpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::string shownAddress;  // for error messages, as a resolved listen address
};

namespace {

// System messages begin with a capital; ours are lower-case like the rest of the chain.
std::string lowerFirst(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string endpointText(const tcp::endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint;
    return out.str();
}

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// "host:port", ":port" or "[v6]:port"; a host of its own with a colon must be bracketed.
Result<HostPort> splitHostPort(const std::string& address) {
    auto fail = [&](const char* why) {
        return Error("listen tcp: address " + address + ": " + why);
    };
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");

    HostPort result;
    if (!address.empty() && address[0] == '[') {
        size_t close = address.find(']');
        if (close == std::string::npos) return fail("missing ']' in address");
        if (close + 1 == address.size()) return fail("missing port in address");
        if (close + 1 != colon)
            return fail(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
        result.host = address.substr(1, close - 1);
    } else {
        result.host = address.substr(0, colon);
        if (result.host.find(':') != std::string::npos) return fail("too many colons in address");
    }
    if (result.host.find_first_of("[]") != std::string::npos) return fail("unexpected bracket in address");

    std::string port = address.substr(colon + 1);
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9' || value > 65535) return fail("invalid port");
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) return fail("invalid port");
    result.port = static_cast<std::uint16_t>(value);
    return result;
}

Result<tcp::endpoint> resolveHost(asio::io_context& io, const HostPort& hostPort) {
    error_code ec;
    asio::ip::address address = asio::ip::make_address(hostPort.host, ec);
    if (!ec) return tcp::endpoint(address, hostPort.port);

    tcp::resolver resolver(io);
    auto results = resolver.resolve(hostPort.host, std::to_string(hostPort.port),
                                    tcp::resolver::numeric_service, ec);
    if (ec) return Error("listen tcp: lookup " + hostPort.host + ": " + lowerFirst(ec.message()));
    if (results.empty()) return Error("listen tcp: lookup " + hostPort.host + ": no such host");
    // Prefer IPv4 so that "localhost" means 127.0.0.1 wherever ::1 also resolves.
    auto v4 = std::find_if(results.begin(), results.end(),
                           [](const auto& entry) { return entry.endpoint().address().is_v4(); });
    return v4 != results.end() ? v4->endpoint() : results.begin()->endpoint();
}

error_code openAndBind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack) {
    error_code ec;
    if (acceptor.open(endpoint.protocol(), ec)) return ec;
    // As other servers do, so that a restart can reuse the port while old connections sit
    // in TIME_WAIT; a port with a live listener still fails to bind.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (acceptor.bind(endpoint, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
        error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// Errors after which the listening socket itself is unusable; any other accept failure
// (no free descriptors, an aborted handshake, ...) passes.
bool isPermanentAcceptError(const error_code& ec) {
    return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
           ec == asio::error::not_socket || ec == asio::error::fault ||
           ec == asio::error::operation_aborted;
}

std::string httpDate() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return buf;
}

// The framing the handler need not care about: version, keep-alive, Date and a body
// length that matches the body (or, for HEAD, the body the handler would have sent).
void frameResponse(Response& response, const Request& request, bool isHead) {
    response.version(request.version());
    bool keepAlive = request.keep_alive() && response.keep_alive();
    response.keep_alive(keepAlive);
    if (response.find(Field::date) == response.end()) response.set(Field::date, httpDate());

    unsigned code = response.result_int();
    if (code / 100 == 1 || code == 204 || code == 304) response.body().clear();
    if (!isHead || code / 100 == 1 || code == 204 || code == 304) {
        response.prepare_payload();
        return;
    }
    if (!response.has_content_length() && !response.chunked())
        response.content_length(response.body().size());
}

bool isParseError(const error_code& ec) {
    return ec.category() == beast_http::make_error_code(beast_http::error::bad_target).category() &&
           ec != beast_http::error::partial_message && ec != beast_http::error::end_of_stream;
}

// The answer to a request the parser refused; the connection is closed after it.
Response refusal(const error_code& readError) {
    if (readError == beast_http::error::header_limit)
        return textResponse(StatusCode::request_header_fields_too_large, "431 Request Header Fields Too Large");
    if (readError == beast_http::error::body_limit)
        return textResponse(StatusCode::payload_too_large, "413 Request Entity Too Large");
    return textResponse(StatusCode::bad_request, "400 Bad Request");
}

void refuseRequest(tcp::socket& socket, const error_code& readError) {
    Response response = refusal(readError);
    response.keep_alive(false);
    response.set(Field::date, httpDate());
    error_code ignored;
    beast_http::write(socket, response, ignored);
}

std::string remoteText(const tcp::socket& socket) {
    error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    return ec ? std::string("unknown peer") : endpointText(remote);
}

// One connection, request after request, until either side ends it. A handler's
// exception drops the connection without an answer, as a half-written answer would be
// no better.
void serveConnection(tcp::socket& socket, const Handler& handler) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        beast_http::request_parser<beast_http::string_body> parser;
        parser.header_limit(kMaxRequestHeader);
        parser.body_limit(kMaxRequestBody);

        error_code ec;
        beast_http::read_header(socket, buffer, parser, ec);
        if (!ec && parser.get().version() >= 11 &&
            boost::beast::iequals(parser.get()[Field::expect], "100-continue")) {
            beast_http::response<beast_http::empty_body> proceed{StatusCode::continue_, 11};
            beast_http::write(socket, proceed, ec);
        }
        if (!ec) beast_http::read(socket, buffer, parser, ec);
        if (ec) {
            if (isParseError(ec)) refuseRequest(socket, ec);
            return;
        }

        Request request = parser.release();
        Response response;
        try {
            response = handler(request);
        } catch (const std::exception& e) {
            logLine("http: panic serving " + remoteText(socket) + ": " + e.what());
            return;
        } catch (...) {
            logLine("http: panic serving " + remoteText(socket) + ": unknown exception");
            return;
        }

        bool isHead = request.method() == beast_http::verb::head;
        frameResponse(response, request, isHead);
        if (isHead) {
            beast_http::response_serializer<beast_http::string_body> serializer{response};
            beast_http::write_header(socket, serializer, ec);
        } else {
            beast_http::write(socket, response, ec);
        }
        if (ec || !response.keep_alive()) return;
    }
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

Result<HttpServer> HttpServer::listen(const std::string& address) {
    Result<HostPort> hostPort = splitHostPort(address);
    if (!hostPort) return hostPort.error();

    auto impl = std::make_shared<Impl>();
    error_code ec;
    if (hostPort->host.empty()) {
        // Every address: one IPv6 socket that also takes IPv4, or plain IPv4 where the
        // host has no IPv6.
        impl->shownAddress = ":" + std::to_string(hostPort->port);
        ec = openAndBind(impl->acceptor, tcp::endpoint(tcp::v6(), hostPort->port), true);
        if (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available)
            ec = openAndBind(impl->acceptor, tcp::endpoint(tcp::v4(), hostPort->port), false);
    } else {
        Result<tcp::endpoint> endpoint = resolveHost(impl->io, *hostPort);
        if (!endpoint) return endpoint.error();
        impl->shownAddress = endpointText(*endpoint);
        ec = openAndBind(impl->acceptor, *endpoint, false);
    }
    if (ec) return Error("listen tcp " + impl->shownAddress + ": bind: " + lowerFirst(ec.message()));
    return HttpServer(std::move(impl));
}

std::uint16_t HttpServer::port() const {
    error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

Status HttpServer::run(Handler handler) {
    // The socket goes before the io_context it was made with: members die in reverse order.
    struct Connection {
        explicit Connection(std::shared_ptr<Impl> server) : owner(std::move(server)), socket(owner->io) {}
        std::shared_ptr<Impl> owner;
        tcp::socket socket;
    };

    auto sharedHandler = std::make_shared<const Handler>(std::move(handler));
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        auto connection = std::make_unique<Connection>(impl_);
        error_code ec;
        impl_->acceptor.accept(connection->socket, ec);
        if (ec && isPermanentAcceptError(ec))
            return Error("accept tcp " + impl_->shownAddress + ": " + lowerFirst(ec.message()));
        if (ec) {
            backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
            logLine("http: Accept error: " + lowerFirst(ec.message()) + "; retrying in " +
                    std::to_string(backoff.count()) + "ms");
            std::this_thread::sleep_for(backoff);
            continue;
        }
        backoff = std::chrono::milliseconds(0);

        try {
            // Sends go out with MSG_NOSIGNAL (Asio does so on Linux), so a client that
            // hangs up mid-answer costs its connection, never the process via SIGPIPE.
            std::thread([connection = std::move(connection), sharedHandler] {
                tcp::socket& socket = connection->socket;
                try {
                    serveConnection(socket, *sharedHandler);
                } catch (const std::exception& e) {
                    logLine("http: connection from " + remoteText(socket) + " failed: " + e.what());
                }
                error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
            }).detach();
        } catch (const std::system_error& e) {
            logLine(std::string("http: cannot start a connection thread: ") + e.what());
        }
    }
}

Status serve(const std::string& address, Handler handler) {
    Result<HttpServer> server = HttpServer::listen(address);
    if (!server) return server.error();
    return server->run(std::move(handler));
}

}  // namespace wendal::http
