#include "http/server.hpp"

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "http/hangup_watch.hpp"
#include "http/heap_trim.hpp"
#include "http/http_date.hpp"
#include "http/router.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>
#include <mutex>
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
    ServerLimits limits;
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

std::string httpDate() { return formatHttpDate(std::time(nullptr)); }

using Clock = std::chrono::steady_clock;
using RequestParser = beast_http::request_parser<beast_http::string_body>;

// A socket whose every wait has a limit. Beast's synchronous reads and writes call
// read_some and write_some; the socket itself never blocks, and poll() waits for it with
// the time that is left, since receive and send time-outs on a blocking socket do not
// bound a whole request.
class TimedStream {
public:
    explicit TimedStream(tcp::socket& socket) : socket_(socket) {
        error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    // Reads fail with timed_out at deadline, and after silence without a byte. With a
    // rate, every byte read from now on moves the deadline on by 1/rate seconds.
    void limitReads(Clock::time_point deadline, Clock::duration silence = Clock::duration::max(),
                    std::uint64_t rate = 0) {
        readDeadline_ = deadline;
        readSilence_ = silence;
        readRate_ = rate;
        readBytes_ = 0;
    }
    void limitWrites(Clock::duration silence) { writeSilence_ = silence; }

    // True when something (bytes or the end of the stream) can be read before deadline.
    bool waitReadable(Clock::time_point deadline) { return wait(POLLIN, deadline); }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        for (;;) {
            std::size_t n = socket_.read_some(buffers, ec);
            readBytes_ += n;
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!wait(POLLIN, nextDeadline(readDeadline(), readSilence_))) {
                ec = asio::error::timed_out;
                return 0;
            }
        }
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        for (;;) {
            std::size_t n = socket_.write_some(buffers, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!wait(POLLOUT, nextDeadline(Clock::time_point::max(), writeSilence_))) {
                ec = asio::error::timed_out;
                return 0;
            }
        }
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        error_code ec;
        std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    Clock::time_point readDeadline() const {
        if (readRate_ == 0 || readDeadline_ == Clock::time_point::max()) return readDeadline_;
        std::chrono::duration<double> earned(static_cast<double>(readBytes_) / static_cast<double>(readRate_));
        return readDeadline_ + std::chrono::duration_cast<Clock::duration>(earned);
    }

    static Clock::time_point nextDeadline(Clock::time_point deadline, Clock::duration silence) {
        Clock::time_point now = Clock::now();
        if (silence != Clock::duration::max() && silence < deadline - now) return now + silence;
        return deadline;
    }

    bool wait(short events, Clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{socket_.native_handle(), events, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return true;  // the read or write reports it
        }
    }

    tcp::socket& socket_;
    Clock::time_point readDeadline_ = Clock::time_point::max();
    Clock::duration readSilence_ = Clock::duration::max();
    std::uint64_t readRate_ = 0;
    std::uint64_t readBytes_ = 0;
    Clock::duration writeSilence_ = Clock::duration::max();
};

// The framing the handler need not care about: version, keep-alive, Date and a body
// length that matches the body (or, for HEAD, the body the handler would have sent).
void frameResponse(Response& response, const Request& request, bool isHead) {
    response.version(request.version());
    bool keepAlive = request.keep_alive() && response.keep_alive();
    response.keep_alive(keepAlive);
    if (response.find(Field::date) == response.end()) response.set(Field::date, httpDate());

    unsigned code = response.result_int();
    if (code / 100 == 1 || code == 204 || code == 304) {
        // No body, and for 1xx and 204 no length either: those may not carry one. A 304
        // keeps a length its handler gave, which describes the unsent representation.
        response.body().clear();
        response.chunked(false);
        if (code != 304) response.erase(Field::content_length);
        return;
    }
    if (!isHead) {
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

// The answer to a request that cannot be served; the connection is closed after it.
Response refusal(StatusCode status) {
    switch (status) {
    case StatusCode::request_header_fields_too_large:
        return textResponse(status, "431 Request Header Fields Too Large");
    case StatusCode::payload_too_large: return textResponse(status, "413 Request Entity Too Large");
    case StatusCode::request_timeout: return textResponse(status, "408 Request Timeout");
    case StatusCode::not_implemented: return textResponse(status, "501 Not Implemented");
    default: return textResponse(StatusCode::bad_request, "400 Bad Request");
    }
}

StatusCode refusalStatus(const error_code& readError) {
    if (readError == beast_http::error::header_limit || readError == beast_http::error::buffer_overflow)
        return StatusCode::request_header_fields_too_large;
    if (readError == beast_http::error::body_limit) return StatusCode::payload_too_large;
    if (readError == asio::error::timed_out) return StatusCode::request_timeout;
    return StatusCode::bad_request;
}

void refuseRequest(TimedStream& stream, StatusCode status) {
    Response response = refusal(status);
    response.keep_alive(false);
    response.set(Field::date, httpDate());
    error_code ignored;
    beast_http::write(stream, response, ignored);
}

// What the framing of a request's header rules out before anything else happens: a
// request that two parties could read as different messages must not be served.
std::optional<StatusCode> framingFault(const Request& header, bool chunked) {
    if (header.version() >= 11 && header.find(Field::host) == header.end()) return StatusCode::bad_request;
    auto codings = header.equal_range(Field::transfer_encoding);
    if (codings.first == codings.second) return std::nullopt;
    // HTTP/1.0 has no transfer codings, and without chunked last the body has no end.
    if (header.version() < 11 || !chunked) return StatusCode::bad_request;
    for (auto it = codings.first; it != codings.second; ++it) {
        for (const auto& coding : beast_http::token_list(it->value()))
            if (!boost::beast::iequals(coding, "chunked")) return StatusCode::not_implemented;
    }
    return std::nullopt;
}

std::string remoteText(const tcp::socket& socket) {
    error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    return ec ? std::string("unknown peer") : endpointText(remote);
}

// Closing with unread bytes pending makes the kernel send a reset, which can reach the
// client before it has read our answer. So the sending side is closed first and what the
// client still sends is read and dropped for a moment: long enough for the answer to
// arrive, not for the rest of a large upload.
void lingeringClose(tcp::socket& socket, TimedStream& stream) {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    stream.limitReads(Clock::now() + std::chrono::seconds(2));
    char sink[16384];
    for (std::size_t left = 1u << 20; !ec && left > 0;) left -= std::min(left, stream.read_some(asio::buffer(sink), ec));
}

// A "*" target names the server itself; only OPTIONS may ask for it, and its answer is
// the server's, not a resource's.
std::optional<Response> serverWideAnswer(const Request& header) {
    if (header.target() != "*") return std::nullopt;
    if (header.method() != beast_http::verb::options) {
        Response refused = refusal(StatusCode::bad_request);
        refused.keep_alive(false);
        return refused;
    }
    Response response{StatusCode::ok, header.version()};
    response.content_length(0);
    return response;
}

// The Caller of one request: reads its body when it is wanted, before the handler or when
// the handler asks, and tells when the client has gone away.
class ConnectionCaller final : public Caller {
public:
    ConnectionCaller(tcp::socket& socket, TimedStream& stream, boost::beast::flat_buffer& buffer,
                     RequestParser& parser, const ServerLimits& limits, Clock::time_point requestDeadline)
        : socket_(socket), stream_(stream), buffer_(buffer), parser_(parser), limits_(limits),
          requestDeadline_(requestDeadline) {}

    bool readBody() override {
        if (parser_.is_done()) return true;
        if (failed_) return false;
        failed_ = true;
        if (parser_.content_length() && *parser_.content_length() > limits_.bodyBytes) {
            refusal_ = StatusCode::payload_too_large;
            return false;
        }
        parser_.body_limit(limits_.bodyBytes);
        error_code ec;
        if (parser_.get().version() >= 11 && boost::beast::iequals(parser_.get()[Field::expect], "100-continue")) {
            beast_http::response<beast_http::empty_body> proceed{StatusCode::continue_, 11};
            beast_http::write(stream_, proceed, ec);
        }
        stream_.limitReads(requestDeadline_, limits_.body, limits_.requestRate);
        if (!ec) beast_http::read(stream_, buffer_, parser_, ec);
        if (ec) {
            if (isParseError(ec) || ec == asio::error::timed_out) refusal_ = refusalStatus(ec);
            return false;
        }
        failed_ = false;
        return true;
    }

    int hangupSignal() override {
        if (!hangup_) hangup_ = watchForHangup(socket_.native_handle());
        return hangup_ ? hangup_.get() : -1;
    }

    bool failed() const { return failed_; }
    // After a failed readBody: the answer the failure calls for, if any; the connection
    // is done either way.
    void refuse() {
        if (refusal_) refuseRequest(stream_, *refusal_);
    }

private:
    tcp::socket& socket_;
    TimedStream& stream_;
    boost::beast::flat_buffer& buffer_;
    RequestParser& parser_;
    const ServerLimits& limits_;
    Clock::time_point requestDeadline_;
    bool failed_ = false;
    std::optional<StatusCode> refusal_;
    UniqueFd hangup_;
};

// One connection, request after request, until either side ends it or a limit runs out.
// A handler's exception drops the connection without an answer, as a half-written answer
// would be no better.
void serveConnection(tcp::socket& socket, const CallerHandler& handler, const BodyDecider& bodyUse,
                     const ServerLimits& limits, Clock::time_point accepted) {
    TimedStream stream(socket);
    stream.limitWrites(limits.write);
    boost::beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        // The first request's header must be complete within the header limit of the
        // connection's start; later ones may wait the idle limit for their first byte.
        // The whole request's limit counts from the same start.
        Clock::time_point started = accepted;
        if (!first) {
            if (buffer.size() == 0 && !stream.waitReadable(Clock::now() + limits.idle)) return;
            started = Clock::now();
        }
        Clock::time_point headerDeadline = started + limits.header;
        Clock::time_point requestDeadline = started + limits.request;

        RequestParser parser;
        parser.header_limit(limits.headerBytes);
        // The body limit applies only to bodies that are read; the announced length of
        // one that is ignored does not matter.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());

        error_code ec;
        stream.limitReads(std::min(headerDeadline, requestDeadline));
        beast_http::read_header(stream, buffer, parser, ec);
        if (ec) {
            bool timedOutEmpty = ec == asio::error::timed_out && !parser.got_some() && buffer.size() == 0;
            if (isParseError(ec) || (ec == asio::error::timed_out && !timedOutEmpty))
                refuseRequest(stream, refusalStatus(ec));
            return;
        }
        if (auto fault = framingFault(parser.get(), parser.chunked())) {
            refuseRequest(stream, *fault);
            return;
        }

        std::optional<Response> answer = serverWideAnswer(parser.get());
        BodyUse use = answer ? BodyUse::ignore : bodyUse ? bodyUse(parser.get()) : BodyUse::read;
        ConnectionCaller caller(socket, stream, buffer, parser, limits, requestDeadline);
        if (use == BodyUse::read && !caller.readBody()) {
            caller.refuse();
            return;
        }

        const Request& request = parser.get();
        Response response;
        if (answer) {
            response = std::move(*answer);
        } else {
            try {
                response = handler(request, caller);
            } catch (const std::exception& e) {
                logLine("http: panic serving " + remoteText(socket) + ": " + e.what());
                return;
            } catch (...) {
                logLine("http: panic serving " + remoteText(socket) + ": unknown exception");
                return;
            }
        }
        if (caller.failed()) {
            caller.refuse();
            return;
        }

        bool isHead = request.method() == beast_http::verb::head;
        frameResponse(response, request, isHead);
        // A body left unread stands where the next request would begin.
        bool ignoresBody = !parser.is_done();
        if (ignoresBody) response.keep_alive(false);
        if (isHead) {
            beast_http::response_serializer<beast_http::string_body> serializer{response};
            beast_http::write_header(stream, serializer, ec);
        } else {
            beast_http::write(stream, response, ec);
        }
        if (ec) return;
        if (!response.keep_alive()) {
            if (ignoresBody) lingeringClose(socket, stream);
            return;
        }
        // A large header or pipelined burst should not stay with the connection.
        if (buffer.capacity() > 16384) buffer.shrink_to_fit();
    }
}

// At most one line a minute for a trouble that repeats on every accept, such as running
// out of descriptors, when it would otherwise flood the log.
class RateLimitedLog {
public:
    void write(const std::string& message) {
        std::lock_guard lock(mutex_);
        Clock::time_point now = Clock::now();
        if (logged_ && now - last_ < std::chrono::minutes(1)) {
            ++suppressed_;
            return;
        }
        std::string line = message;
        if (suppressed_ > 0) line += " (" + std::to_string(suppressed_) + " more since the last such line)";
        logLine(line);
        logged_ = true;
        last_ = now;
        suppressed_ = 0;
    }

private:
    std::mutex mutex_;
    bool logged_ = false;
    Clock::time_point last_;
    std::uint64_t suppressed_ = 0;
};

// Process-wide settings a server with a thread and a few buffers per client needs:
// - as many descriptors as the hard limit allows, since every client holds one;
// - a fixed threshold above which allocations are mapped on their own, so that the
//   memory of a large request goes back to the system when it is freed (glibc would
//   otherwise raise the threshold after the first such free and keep later ones).
void prepareProcess() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

Result<HttpServer> HttpServer::listen(const std::string& address) {
    prepareProcess();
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

void HttpServer::setLimits(const ServerLimits& limits) { impl_->limits = limits; }

Status HttpServer::run(Handler handler) { return run(std::move(handler), nullptr); }

Status HttpServer::run(Handler handler, BodyDecider bodyUse) {
    // A handler that cannot ask for its body gets it before it runs.
    BodyDecider decide = [bodyUse = std::move(bodyUse)](const Request& header) {
        BodyUse use = bodyUse ? bodyUse(header) : BodyUse::read;
        return use == BodyUse::whenAsked ? BodyUse::read : use;
    };
    CallerHandler serveRequest = [handler = std::move(handler)](const Request& request, Caller&) {
        return handler(request);
    };
    return run(std::move(serveRequest), std::move(decide));
}

Status HttpServer::run(CallerHandler handler, BodyDecider bodyUse) {
    // The socket goes before the io_context it was made with: members die in reverse order.
    struct Connection {
        explicit Connection(std::shared_ptr<Impl> server) : owner(std::move(server)), socket(owner->io) {}
        std::shared_ptr<Impl> owner;
        tcp::socket socket;
    };
    struct Service {
        CallerHandler handler;
        BodyDecider bodyUse;
    };

    auto service = std::make_shared<const Service>(Service{std::move(handler), std::move(bodyUse)});
    auto troubles = std::make_shared<RateLimitedLog>();
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        auto connection = std::make_unique<Connection>(impl_);
        error_code ec;
        impl_->acceptor.accept(connection->socket, ec);
        if (ec && isPermanentAcceptError(ec))
            return Error("accept tcp " + impl_->shownAddress + ": " + lowerFirst(ec.message()));
        if (ec) {
            // Out of descriptors, most likely: the connections already open go on, and
            // the next accept is tried a little later.
            backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
            troubles->write("http: accept error: " + lowerFirst(ec.message()) +
                            "; open connections are still served, new ones wait");
            std::this_thread::sleep_for(backoff);
            continue;
        }
        backoff = std::chrono::milliseconds(0);

        try {
            // Sends go out with MSG_NOSIGNAL (Asio does so on Linux), so a client that
            // hangs up mid-answer costs its connection, never the process via SIGPIPE.
            std::thread([connection = std::move(connection), service, limits = impl_->limits,
                         accepted = Clock::now()] {
                OpenConnection open;
                tcp::socket& socket = connection->socket;
                try {
                    serveConnection(socket, service->handler, service->bodyUse, limits, accepted);
                } catch (const std::exception& e) {
                    logLine("http: connection from " + remoteText(socket) + " failed: " + e.what());
                }
                error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
            }).detach();
        } catch (const std::system_error& e) {
            troubles->write(std::string("http: cannot start a connection thread: ") + e.what());
        }
    }
}

Status serve(const std::string& address, Handler handler) { return serve(address, std::move(handler), nullptr); }

Status serve(const std::string& address, Handler handler, BodyDecider bodyUse) {
    Result<HttpServer> server = HttpServer::listen(address);
    if (!server) return server.error();
    return server->run(std::move(handler), std::move(bodyUse));
}

Status serve(const std::string& address, CallerHandler handler, BodyDecider bodyUse) {
    Result<HttpServer> server = HttpServer::listen(address);
    if (!server) return server.error();
    return server->run(std::move(handler), std::move(bodyUse));
}

}  // namespace wendal::http
