/*
 * Drives HttpServer over real sockets: each test takes a port from a server started through
 * testing::startServer, writes requests with TestClient or a raw socket, and checks the answer and
 * whether the connection outlives it. testServer, routedServer and impatientServer each start one
 * server on first use and hand the same port to every later caller, while serverWith starts a new
 * one per call for tests that need their own limits or descriptors. testHandler echoes the method
 * and body, so an expected body shows what the server parsed; headerOnlyRouter adds routes that
 * decide before a body is read. The server lives in the test process, which is why the tests can
 * read its heap trim count and its open file limit.
 */
#include "http/server.hpp"

#include "http/heap_trim.hpp"
#include "http/router.hpp"
#include "support/test_client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wendal::http {
namespace {

using testing::TestClient;

// Echoes the method, a space and the body, so a GET without a body yields "GET " and a PUT of
// "abc" yields "PUT abc". The special targets are compared whole, so any other target, even
// "/big?x", falls through to the echo.
Response testHandler(const Request& request) {
    Response response{StatusCode::ok, 11};
    std::string_view target(request.target().data(), request.target().size());
    if (target == "/throw") throw std::runtime_error("handler failed on purpose");
    if (target == "/big") {
        // 16 MiB is meant to exceed what the socket buffers take, so that writing the answer
        // depends on the client reading it.
        response.body().assign(16u << 20, 'x');
        return response;
    }
    if (target == "/declared-length") {
        // The body stays empty while the length says 123. The number reaches the client in the
        // answer to HEAD, but a GET must be given the true length, 0, or the client would wait for
        // 123 bytes that never come.
        response.content_length(123);
        return response;
    }
    response.body() = std::string(request.method_string()) + " " + request.body();
    return response;
}

std::uint16_t testServer() {
    // The static is initialised on the first call only, so the tests that use this port share one
    // server, and a test that broke it would show up in the others.
    static const std::uint16_t port = testing::startServer(testHandler);
    return port;
}

TEST(HttpServerTest, KeepsConnectionAliveAndAnswersHeadWithoutBody) {
    TestClient client(testServer());
    Response first = client.send("POST", "/echo", "hello");
    EXPECT_EQ(first.body(), "POST hello");
    EXPECT_TRUE(first.keep_alive());
    EXPECT_TRUE(testing::hasHeader(first, "Date"));

    // A body sent after HEAD would be read as the start of the next answer.
    Response head = client.send("HEAD", "/echo");
    EXPECT_EQ(head.result_int(), 200u);
    EXPECT_EQ(testing::header(head, "Content-Length"), "5");  // "HEAD "
    Response declared = client.send("HEAD", "/declared-length");
    EXPECT_EQ(testing::header(declared, "Content-Length"), "123");

    // Still the same connection: had either HEAD answer carried body bytes, this read would start
    // in the middle of them and fail to parse.
    EXPECT_EQ(client.send("GET", "/echo").body(), "GET ");
    EXPECT_EQ(testing::header(client.send("GET", "/declared-length"), "Content-Length"), "0");
}

TEST(HttpServerTest, AnswersExpectContinueBeforeReadingTheBody) {
    TestClient client(testServer());
    // The client holds back its three bytes until it has seen the 100. A server that waited for
    // the body first would leave both sides waiting for each other.
    client.writeRaw("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                    "Expect: 100-continue\r\n\r\n");
    // The interim 100 is read as a response of its own; the final answer follows only after the
    // body has been sent.
    EXPECT_EQ(client.read().result_int(), 100u);
    client.writeRaw("abc");
    EXPECT_EQ(client.read().body(), "PUT abc");
}

TEST(HttpServerTest, RefusesUnreadableRequestsAndCloses) {
    // 100000000 is above the default limit of 64 MiB, 67,108,864 bytes. No byte of that body is
    // sent, so the 413 has to come from the announced length alone.
    const std::pair<const char*, unsigned> cases[] = {
        {"NOT A REQUEST\r\n\r\n", 400},
        {"PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", 413},
    };
    for (const auto& [bytes, status] : cases) {
        // Each case needs a new connection, since the refusal ends the one it was sent on.
        TestClient client(testServer());
        client.writeRaw(bytes);
        Response response = client.read();
        EXPECT_EQ(response.result_int(), status) << bytes;
        EXPECT_FALSE(response.keep_alive());
    }
}

TEST(HttpServerTest, ThrowingHandlerEndsOnlyItsOwnConnection) {
    TestClient bystander(testServer());
    // A full exchange before the throw makes sure the bystander's connection is already being
    // served when the other one fails.
    EXPECT_EQ(bystander.send("GET", "/echo").result_int(), 200u);

    TestClient victim(testServer());
    // No error answer is expected: the connection just ends, which the client reports as a
    // system_error while reading.
    EXPECT_THROW(victim.send("GET", "/throw"), boost::system::system_error);

    EXPECT_EQ(bystander.send("GET", "/echo").body(), "GET ");
    // A new connection shows that the server still accepts as well, beyond serving those it
    // already had.
    EXPECT_EQ(TestClient(testServer()).send("GET", "/echo").body(), "GET ");
}

TEST(HttpServerTest, ClientLeavingBeforeTheAnswerDoesNotStopTheServer) {
    // Writing the rest of 16 MiB to a peer that has gone fails with EPIPE or ECONNRESET;
    // a SIGPIPE would end this test program.
    for (int i = 0; i < 3; ++i) {
        TestClient leaver(testServer());
        leaver.writeRaw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
        // Closes without reading any of the answer, so the server finds the peer gone while it
        // handles or writes the large body.
        leaver.socket().close();
    }
    for (int i = 0; i < 10; ++i) EXPECT_EQ(TestClient(testServer()).send("GET", "/echo").body(), "GET ");
}

// A route that decides on the header alone, as the config listener's do, a route behind
// a token check that reads its body once the check has passed, as the management API's
// do, and the plain test handler for everything else.
const Router& headerOnlyRouter() {
    // Built once and shared by the handler and the body decider of every server from serverWith,
    // so both judge a request by the same routes.
    static const Router router = [] {
        Router r;
        Router& guarded = r.subrouter("/guarded");
        // The check applies to the subrouter alone; "/token/{id}" and the catch-all are registered
        // on r and do not pass through it. Returning without calling next ends the request there,
        // so the route behind it never runs and never needs the body.
        guarded.use([](const Request& request, const PathParams& params, const RouteHandler& next) {
            if (request[Field::authorization] != "Bearer ok") return textResponse(StatusCode::unauthorized, "no");
            return next(request, params);
        });
        guarded.handle("PUT", "/echo", [](const Request& request, const PathParams&) { return testHandler(request); });
        r.handle(
            "PUT", "/token/{id}",
            [](const Request& request, const PathParams&) {
                Response response{request[Field::authorization] == "Bearer ok" ? StatusCode::no_content
                                                                              : StatusCode::unauthorized,
                                  11};
                // Turns a body that was read against readsBody = false into a 500, so the 204 and
                // 401 expected below also prove that the handler was given none.
                if (!request.body().empty()) response.result(StatusCode::internal_server_error);
                return response;
            },
            RouteOptions{.readsBody = false});
        r.handlePrefix("/", [](const Request& request, const PathParams&) { return testHandler(request); });
        return r;
    }();
    return router;
}

// Starts a new server at each call and picks the form of handler that takes a Caller, which lets a
// route behind a check have the body read during dispatch. bodyUse sees the header first and says
// whether the body is read up front.
std::uint16_t serverWith(const ServerLimits& limits) {
    return testing::startServer(
        [](const Request& request, Caller& caller) { return headerOnlyRouter().dispatch(request, caller); },
        [](const Request& header) { return headerOnlyRouter().bodyUse(header); }, limits);
}

std::uint16_t routedServer() {
    static const std::uint16_t port = serverWith(ServerLimits{});
    return port;
}

std::string repeated(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Requests that must get an answer of their own, and whether the connection stays open
// after it.
TEST(HttpServerTest, AnswersEveryRequestItCannotServeAsItShould) {
    // bytes is written in one go exactly as given, so a case can hold malformed framing or a
    // second request hidden behind the first. keepsConnection is checked twice: against the
    // answer's own keep-alive and against what the socket then does.
    struct Case {
        const char* name;
        std::string bytes;
        unsigned status;
        bool keepsConnection;
    };
    // 71,680 bytes, more than the 65,536 allowed for the header block, so it breaks the limit
    // alone, as a header value or as a request target.
    const std::string longValue(70 * 1024, 'v');
    // The sizes are chosen around the limits. Seventy X-Field lines of 1,011 bytes make 70,770,
    // too much as a block though each line is short. The chunk size 4000001 is hexadecimal for
    // 67,108,865, one byte over the body limit, and must be refused before any chunk data. A
    // length of 70000000 is over the limit too, so a 401, 204 or 301 there instead of 413 shows
    // that the body was never asked for.
    const Case cases[] = {
        // Refused on their framing, before any handler.
        {"garbage", "NOT A REQUEST\r\n\r\n", 400, false},
        {"one long header value", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Long: " + longValue + "\r\n\r\n", 431, false},
        {"long header block", "GET /echo HTTP/1.1\r\nHost: x\r\n" + repeated("X-Field: " + std::string(1000, 'f') + "\r\n", 70) + "\r\n", 431, false},
        {"long request line", "GET /" + longValue + " HTTP/1.1\r\nHost: x\r\n\r\n", 431, false},
        {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", 400, false},
        {"HTTP/1.0 without Host", "GET /echo HTTP/1.0\r\n\r\n", 200, false},
        {"unknown transfer coding", "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
        {"coding before chunked", "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, false},
        {"chunked in HTTP/1.0", "PUT /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, false},
        {"conflicting lengths", "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, false},
        {"body above the limit", "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", 413, false},
        {"chunked body above the limit", "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n", 413, false},
        // The server itself.
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
        {"GET *", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
        // Header-only routes: answered at once, unread bodies close the connection.
        {"no token, large body announced", "PUT /token/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n\r\n", 401, false},
        {"no token, expecting 100-continue", "PUT /token/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", 401, false},
        {"token, large body announced", "PUT /token/1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nContent-Length: 70000000\r\n\r\nabc", 204, false},
        {"token, chunked body", "PUT /token/1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 204, false},
        {"token, no body", "PUT /token/1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nContent-Length: 0\r\n\r\n", 204, true},
        {"redirect, body unread", "PUT //token/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n\r\n", 301, false},
        // A body behind a check: read only once the check has let the request through.
        {"check refuses, large body announced", "PUT /guarded/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n\r\n", 401, false},
        {"check refuses, expecting 100-continue", "PUT /guarded/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", 401, false},
        {"check passes, body read", "PUT /guarded/echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nContent-Length: 3\r\n\r\nabc", 200, true},
        {"check passes, body above the limit", "PUT /guarded/echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nContent-Length: 100000000\r\n\r\n", 413, false},
        {"check passes, body malformed", "PUT /guarded/echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(routedServer());
        client.writeRaw(c.bytes);
        Response response = client.read();
        EXPECT_EQ(response.result_int(), c.status);
        EXPECT_EQ(response.keep_alive(), c.keepsConnection);
        // A 204 has no body, and HTTP forbids a Content-Length in it.
        if (c.status == 204) {
            EXPECT_FALSE(testing::hasHeader(response, "Content-Length"));
        }
        if (std::string_view(c.name) == "OPTIONS *") {
            // On a connection that stays open the client can only tell that an empty 200 has ended
            // if its length is stated.
            EXPECT_EQ(testing::header(response, "Content-Length"), "0");
        }
        bool closed = false;
        // Staying open can only be shown by waiting, so those cases cost 200 ms each. Where a
        // close is expected, 5 seconds is just the upper bound and the read ends as soon as the
        // server closes.
        std::string rest = client.readToEnd(c.keepsConnection ? std::chrono::milliseconds(200) : std::chrono::seconds(5), &closed);
        EXPECT_EQ(closed, !c.keepsConnection);
        EXPECT_EQ(rest, "");  // nothing more: no 100 Continue, no answer to a smuggled request
    }
}

TEST(HttpServerTest, KeepsOpenWhatNeedsNoClosing) {
    TestClient client(routedServer());
    EXPECT_EQ(client.send("OPTIONS", "*").result_int(), 200u);
    EXPECT_EQ(client.send("PUT", "/token/1", "", {{"Authorization", "Bearer ok"}}).result_int(), 204u);
    // Pipelined requests come back in order.
    client.writeRaw("GET /echo HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    // Both requests came in one write, so the server must keep what it received beyond the first
    // and parse the second from it; dropping those bytes would leave the next read without an
    // answer.
    EXPECT_EQ(client.read().body(), "GET ");
    EXPECT_EQ(client.read().body(), "POST hi");
}

// request and requestRate keep their defaults of 60 seconds and 16 KiB/s, far beyond these tests'
// duration, so a connection that is cut was cut by one of the four limits set here.
ServerLimits shortLimits() {
    ServerLimits limits;
    limits.header = std::chrono::milliseconds(500);
    limits.body = std::chrono::milliseconds(500);
    limits.idle = std::chrono::milliseconds(1000);
    limits.write = std::chrono::milliseconds(500);
    return limits;
}

std::uint16_t impatientServer() {
    static const std::uint16_t port = serverWith(shortLimits());
    return port;
}

// Clients that stall: each costs its connection once its limit has run out, with 408
// where a request had begun.
TEST(HttpServerTest, HostileClientsRunOutOfTime) {
    using std::chrono::milliseconds;
    struct Step {
        std::string bytes;
        milliseconds pause;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string answerStart;  // "" when closed without a word
    };
    std::vector<Step> dripHeader;
    // 31 bytes at 25 ms each take about 775 ms, past the header limit of 500 ms although no single
    // gap comes near it. A limit on silence alone would let this client through.
    for (char c : std::string("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")) dripHeader.push_back({std::string(1, c), milliseconds(25)});
    // A client that never sends a byte is closed without an answer once the header limit, counted
    // from the connection's start, is over; a single piece of a request line is enough to earn a
    // 408. The silent body stops after 3 of its 10 bytes. The last case gets its 200 and is then
    // closed by the idle limit of one second.
    const Case cases[] = {
        {"says nothing", {}, ""},
        {"half a request line", {{"PUT /ec", milliseconds(0)}}, "HTTP/1.1 408"},
        {"header dripped past its limit", dripHeader, "HTTP/1.1 408"},
        {"silent body", {{"PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", milliseconds(0)}}, "HTTP/1.1 408"},
        {"idle after a request", {{"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", milliseconds(0)}}, "HTTP/1.1 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(impatientServer());
        auto start = std::chrono::steady_clock::now();
        try {
            for (const Step& step : c.steps) {
                client.writeRaw(step.bytes);
                std::this_thread::sleep_for(step.pause);
            }
        } catch (const boost::system::system_error&) {
            // The server has given up on us already.
        }
        bool closed = false;
        std::string got = client.readToEnd(std::chrono::seconds(5), &closed);
        EXPECT_TRUE(closed);
        // The slowest case needs little more than a second. The bound is far below the default
        // limits of 30 seconds and more, so it also shows that the short ones were applied.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(got.substr(0, c.answerStart.size()), c.answerStart);
        // With an empty answerStart the comparison above holds for any input, so silence has to be
        // checked separately.
        if (c.answerStart.empty()) {
            EXPECT_EQ(got, "");
        }
    }
}

TEST(HttpServerTest, ClientsThatBehaveAreNotCutShort) {
    TestClient client(impatientServer());
    // A body that keeps coming, each piece well within the silence limit, and longer as a
    // whole than that limit.
    client.writeRaw("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n");
    // Eight pieces 100 ms apart take 800 ms against a body limit of 500 ms, so the request
    // succeeds only if each arriving piece starts the silence limit anew.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.writeRaw("b");
    }
    EXPECT_EQ(client.read().body(), "PUT bbbbbbbb");
    // Kept alive between requests, longer in all than the idle limit.
    for (int i = 0; i < 3; ++i) {
        // Three pauses of 400 ms add up to 1,200 ms, over the idle limit of 1,000 ms, while each
        // alone is under it: the limit must restart after every answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(client.send("GET", "/echo").body(), "GET ");
    }
}

// The whole request has a time limit that grows with the body received: a header or a
// body trickled in runs out of it, however punctually each piece comes; a body that keeps
// coming at the rate does not, for longer than the limit alone.
TEST(HttpServerTest, RequestsRunOutOfTimeUnlessTheBodyKeepsUp) {
    // The header, body and idle limits stay at 30 seconds or more, so only the limit on the whole
    // request can end these connections.
    ServerLimits limits;
    limits.request = std::chrono::milliseconds(1000);
    limits.requestRate = 10000;  // a byte earns 0.1 ms
    const std::uint16_t port = serverWith(limits);
    struct Case {
        const char* name;
        std::string head;
        std::string piece;  // sent every 100 ms, 20 times
        std::string tail;
        unsigned status;
    };
    // Each case sends for about 2 seconds against a base of 1 second. Header bytes earn nothing.
    // The slow body is 20 pieces of 10 bytes, which earn 20 ms in all, so its time is up at about
    // 1.02 seconds. The fast one brings 4,000 bytes every 100 ms, each piece earning 400 ms, so
    // its deadline moves away faster than time passes.
    const Case cases[] = {
        {"header trickled", "GET /echo HTTP/1.1\r\nHost: x\r\n", "X-Pad: p\r\n", "\r\n", 408},
        {"body trickled at 100 bytes/s", "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n",
         std::string(10, 'b'), "", 408},
        {"body at 40,000 bytes/s", "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 80000\r\n\r\n",
         std::string(4000, 'b'), "", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(port);
        try {
            client.writeRaw(c.head);
            for (int i = 0; i < 20; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                client.writeRaw(c.piece);
            }
            client.writeRaw(c.tail);
        } catch (const boost::system::system_error&) {
            // The server has given up on us already.
        }
        // The 408 must still be readable although the client may have gone on sending after it; a
        // connection reset on closing could destroy the answer before it is read.
        Response response = client.read();
        EXPECT_EQ(response.result_int(), c.status);
        if (c.status == 408) {
            EXPECT_FALSE(response.keep_alive());
            EXPECT_EQ(response.body(), "408 Request Timeout\n");
        } else {
            EXPECT_EQ(response.body().size(), 4u + 80000u);  // "PUT " and the body
        }
    }
}

TEST(HttpServerTest, ClientThatDoesNotReadIsLetGo) {
    TestClient client(impatientServer());
    client.writeRaw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // Three times the write limit of 500 ms, spent without reading, so the server must have given
    // up before the client starts to read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bool closed = false;
    std::string got = client.readToEnd(std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed);
    // A complete answer would be larger than 16 MiB, as its header comes on top of the body. Fewer
    // bytes mean that it was cut off, with only what the buffers already held arriving.
    EXPECT_LT(got.size(), 16u << 20);
}

// What a burst of connections freed goes back to the system once the last of them has
// closed, and not while one is still open.
TEST(HttpServerTest, TrimsTheHeapOnceTheLastConnectionHasClosed) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<TestClient>(testServer()));
        // The answer proves that the server has accepted this connection and counts it as running;
        // connecting alone would not.
        EXPECT_EQ(clients.back()->send("GET", "/echo").result_int(), 200u);
    }
    // Destroys 19 of the 20 clients and leaves the first one open, which must hold the trim back.
    clients.resize(1);
    // The count runs for the whole process and earlier tests may have raised it, so only its
    // change from here on means anything.
    const std::uint64_t before = heapTrims();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(heapTrims(), before);

    clients.clear();
    // The server notices the close on its own threads some time later, so this polls for up to 10
    // seconds (200 times 50 ms) and stops at the first trim.
    for (int i = 0; i < 200 && heapTrims() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(heapTrims(), before);
}

TEST(HttpServerTest, RaisesTheOpenFileLimitToTheHardOne) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // Lowers the soft limit so that there is something to raise. It may not exceed the hard limit,
    // or setrlimit would fail, hence the min.
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    (void)serverWith(ServerLimits{});
    // Limits belong to the process, so what the server raised is visible here, and it must have
    // done so by the time serverWith returned.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(files.rlim_cur, files.rlim_max);
}

// A raw connection that needs one descriptor and nothing else.
int rawConnect(std::uint16_t port) {
    // Returns a connected descriptor that the caller must close, or -1 with nothing left open. The
    // kernel completes the connection from the listen queue, so connect succeeds even while the
    // server is unable to accept.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Out of descriptors, the server cannot accept; the connections it has keep being served,
// and new ones are taken once descriptors are free again.
TEST(HttpServerTest, OutOfDescriptorsKeepsServingOpenConnections) {
    std::uint16_t port = serverWith(ServerLimits{});
    TestClient open(port);
    // This connection has to be accepted and served before the descriptors run out, since it
    // stands for those that must keep working.
    EXPECT_EQ(open.send("GET", "/echo").body(), "GET ");

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Must follow serverWith, which raises the soft limit to the hard one. A low limit also keeps
    // the number of descriptors to use up small.
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> hog;
    // Duplicates descriptor 0 until dup fails, which leaves the process, and the server in it,
    // without a free descriptor.
    for (int fd; (fd = ::dup(0)) >= 0;) hog.push_back(fd);
    ASSERT_FALSE(hog.empty());
    ::close(hog.back());
    // The descriptor just closed must leave the list, or the loop that frees the rest would close
    // its number again, by then belonging to the waiting socket.
    hog.pop_back();
    int waiting = rawConnect(port);  // takes the last descriptor; the server gets none
    ASSERT_GE(waiting, 0);
    const char request[] = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
    // The request waits in the kernel's buffer until the server accepts the connection. The length
    // leaves out the literal's terminating null.
    ASSERT_EQ(::send(waiting, request, sizeof request - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof request - 1));

    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(open.send("GET", "/echo").body(), "GET ");
    }

    // Freeing the descriptors is what lets the server accept the waiting connection; the saved
    // limit is put back for the tests that follow.
    for (int fd : hog) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Without a receive timeout, a server that never took up accepting again would hang the test
    // instead of failing it.
    timeval tv{5, 0};
    ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Zeroed and filled to one byte less than its size, so the text stays null-terminated for the
    // string_view below.
    char answer[256] = {};
    ssize_t n = ::recv(waiting, answer, sizeof answer - 1, 0);
    ::close(waiting);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string_view(answer).substr(0, 12), "HTTP/1.1 200");
}

TEST(HttpServerTest, ListensOnAddressForms) {
    struct Form {
        const char* address;
        const char* connectTo;
    };
    // The address ":0" appears twice because one listener on every local address must be reachable
    // over IPv4 and IPv6 alike.
    const Form forms[] = {
        {":0", "127.0.0.1"},
        {":0", "::1"},
        {"127.0.0.1:0", "127.0.0.1"},
        {"localhost:0", "127.0.0.1"},
        {"[::1]:0", "::1"},
    };
    // Machines without an IPv6 loopback cannot listen on it; the probe lets the "::1" cases be
    // skipped there rather than fail.
    const bool haveIpv6 = HttpServer::listen("[::1]:0").ok();
    for (const Form& form : forms) {
        if (!haveIpv6 && std::string_view(form.connectTo) == "::1") continue;
        SCOPED_TRACE(form.address);
        std::uint16_t port = testing::startServer(testHandler, form.address);
        EXPECT_NE(port, 0);
        EXPECT_EQ(TestClient(port, form.connectTo).send("GET", "/").body(), "GET ");
    }
}

TEST(HttpServerTest, ListenFailuresAreReadable) {
    // The shared server holds this port for as long as the process runs, so a second listen on it
    // must fail at bind.
    std::string busy = "127.0.0.1:" + std::to_string(testServer());
    // The bare IPv6 address is refused because its last colon could be part of the address or
    // precede the port; brackets settle that. 65536 is one more than the highest port, and a
    // service name such as "http" is not looked up.
    const std::pair<std::string, std::string> cases[] = {
        {busy, "listen tcp " + busy + ": bind: address already in use"},
        {"8090", "listen tcp: address 8090: missing port in address"},
        {"::1:8090", "listen tcp: address ::1:8090: too many colons in address"},
        {"[::1]", "listen tcp: address [::1]: missing port in address"},
        {"127.0.0.1:65536", "listen tcp: address 127.0.0.1:65536: invalid port"},
        {"127.0.0.1:http", "listen tcp: address 127.0.0.1:http: invalid port"},
    };
    for (const auto& [address, message] : cases) {
        Result<HttpServer> server = HttpServer::listen(address);
        ASSERT_FALSE(server.ok()) << address;
        EXPECT_EQ(server.error().message, message);
    }
    // The top-level domain "invalid" is reserved and never resolves. Only the start of the message
    // is compared, since the reason after it comes from the system's resolver and varies.
    Result<HttpServer> unknown = HttpServer::listen("no-such-host.invalid:80");
    ASSERT_FALSE(unknown.ok());
    EXPECT_TRUE(unknown.error().message.starts_with("listen tcp: lookup no-such-host.invalid: "))
        << unknown.error().message;
}

}  // namespace
}  // namespace wendal::http
