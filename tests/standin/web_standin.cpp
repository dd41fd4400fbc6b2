#include "web_standin.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>

#include <poll.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace wendal::test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Writes the answer's header with a Content-Length beyond its body, then the body.
template <class Stream>
void writeCutAnswer(Stream& stream, http::Response& response) {
    size_t missing = std::stoul(std::string(response[kCutBodyHeader]));
    response.erase(kCutBodyHeader);
    // A body of 10 bytes and a header value of 5 promise 15 bytes. prepare_payload must not run
    // after this, as it would set the length back to 10.
    response.content_length(response.body().size() + missing);
    http::beast_http::response_serializer<http::beast_http::string_body> serializer(response);
    boost::system::error_code ec;
    http::beast_http::write(stream, serializer, ec);
}

// Holds an answer back for the delay its header asks for; false when the client hangs up
// meanwhile.
template <class Stream>
bool waitForDelay(Stream& stream, http::Response& response) {
    auto delay = response.find(kDelayHeader);
    if (delay == response.end()) return true;
    int milliseconds = std::stoi(std::string(delay->value()));
    response.erase(kDelayHeader);
    // POLLRDHUP watches for the client closing its sending side, so further request bytes do not
    // end the wait. The poll is on the TCP socket beneath any TLS layer.
    pollfd watch{boost::beast::get_lowest_layer(stream).native_handle(), POLLRDHUP, 0};
    // Zero means the whole delay passed with no event; any other result counts as a hangup.
    return ::poll(&watch, 1, milliseconds) == 0;
}

template <class Stream>
void serveRequests(Stream& stream, const http::Handler& handler, std::atomic<int>& hangups) {
    // Kept across requests, because a read may take in bytes of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::Request request;
        boost::system::error_code ec;
        http::beast_http::read(stream, buffer, request, ec);
        if (ec) return;
        http::Response response = handler(request);
        if (!waitForDelay(stream, response)) {
            ++hangups;
            return;
        }
        response.version(request.version());
        if (response.find(kCutBodyHeader) != response.end()) {
            writeCutAnswer(stream, response);
            // Returning leads to the socket being closed, which is how the client learns that the
            // rest will not come.
            return;
        }
        // Set after the version, since the Connection header needed for keep-alive differs between
        // HTTP/1.0 and 1.1.
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        http::beast_http::write(stream, response, ec);
        if (ec || !response.keep_alive()) return;
    }
}

}  // namespace

ThrowawayCa::ThrowawayCa() {
    std::string pattern = (fs::temp_directory_path() / "wendal-ca-XXXXXX").string();
    // mkdtemp writes the final name over the X's in pattern itself.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir_ / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                          "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    const std::string d = dir_.string();
    const std::string quiet = " >/dev/null 2>&1";
    // The order of the three commands matters: the last signs the second's request with the
    // first's key. -nodes leaves the keys without a passphrase, so nothing prompts.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=wendal-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " -keyout " + d + "/ca.key -out " + d + "/ca.pem" + quiet);
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1"
        " -keyout " + d + "/server.key -out " + d + "/server.csr" + quiet);
    run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem" + quiet);
}

ThrowawayCa::~ThrowawayCa() {
    // With an error_code the removal reports failure without throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

struct WebStandin::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<ssl::context> tls;
    http::Handler handler;
    std::atomic<int> connections{0};
    std::atomic<int> open{0};
    std::atomic<int> peak{0};
    std::atomic<int> hangups{0};

    void serve(tcp::socket socket) {
        int now = ++open;
        // Raises peak without a lock. A failed exchange reloads seen: if threads hold 3 and 4 and
        // the 4 is stored first, the other sees 4 and stops.
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        serveOver(std::move(socket));
        // The socket was moved into serveOver and is closed by now, so open falls only after the
        // connection has ended.
        --open;
    }

    void serveOver(tcp::socket socket) {
        if (!tls) {
            serveRequests(socket, handler, hangups);
            return;
        }
        boost::beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
        boost::system::error_code ec;
        stream.handshake(ssl::stream_base::server, ec);
        // A client that fails the handshake still counts in connections, open and peak, but never
        // reaches the handler.
        if (ec) return;
        serveRequests(stream, handler, hangups);
        stream.shutdown(ec);
    }
};

WebStandin::WebStandin(const ThrowawayCa& ca, http::Handler handler, int backlog) {
    start(&ca, std::move(handler), backlog);
}

WebStandin::WebStandin(http::Handler handler) { start(nullptr, std::move(handler), 0); }

void WebStandin::start(const ThrowawayCa* ca, http::Handler handler, int backlog) {
    state_ = std::make_shared<State>();
    // Everything in the state is set before the accept thread starts, so the threads read it
    // without a lock.
    state_->handler = std::move(handler);
    if (ca) {
        state_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        state_->tls->use_certificate_chain_file(ca->certFile().string());
        state_->tls->use_private_key_file(ca->keyFile().string(), ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen(backlog > 0 ? backlog : asio::socket_base::max_listen_connections);
    // Port 0 let the system choose a free one, which can be read back only after bind. Clients may
    // connect from here on: the listen queue holds them until accept.
    port_ = state_->acceptor.local_endpoint().port();

    // Runs for the rest of the test program, like the other loopback servers of the tests.
    std::thread([state = state_] {
        for (;;) {
            tcp::socket socket(state->io);
            boost::system::error_code ec;
            state->acceptor.accept(socket, ec);
            if (ec) return;
            ++state->connections;
            // The lambda is mutable so that it can move the socket out of its own capture.
            std::thread([state, socket = std::move(socket)]() mutable { state->serve(std::move(socket)); }).detach();
        }
    }).detach();
}

WebStandin::~WebStandin() = default;

int WebStandin::connections() const { return state_->connections.load(); }
int WebStandin::openConnections() const { return state_->open.load(); }
int WebStandin::peakConnections() const { return state_->peak.load(); }
int WebStandin::hangups() const { return state_->hangups.load(); }

}  // namespace wendal::test
