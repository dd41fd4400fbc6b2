#include "http/server.hpp"

#include "http/test_client.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace wendal::http {
namespace {

using testing::TestClient;

Response testHandler(const Request& request) {
    Response response{StatusCode::ok, 11};
    std::string_view target(request.target().data(), request.target().size());
    if (target == "/throw") throw std::runtime_error("handler failed on purpose");
    if (target == "/big") {
        response.body().assign(16u << 20, 'x');
        return response;
    }
    if (target == "/declared-length") {
        response.content_length(123);
        return response;
    }
    response.body() = std::string(request.method_string()) + " " + request.body();
    return response;
}

std::uint16_t testServer() {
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

    EXPECT_EQ(client.send("GET", "/echo").body(), "GET ");
    EXPECT_EQ(testing::header(client.send("GET", "/declared-length"), "Content-Length"), "0");
}

TEST(HttpServerTest, AnswersExpectContinueBeforeReadingTheBody) {
    TestClient client(testServer());
    client.writeRaw("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                    "Expect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.read().result_int(), 100u);
    client.writeRaw("abc");
    EXPECT_EQ(client.read().body(), "PUT abc");
}

TEST(HttpServerTest, RefusesUnreadableRequestsAndCloses) {
    const std::pair<const char*, unsigned> cases[] = {
        {"NOT A REQUEST\r\n\r\n", 400},
        {"PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", 413},
    };
    for (const auto& [bytes, status] : cases) {
        TestClient client(testServer());
        client.writeRaw(bytes);
        Response response = client.read();
        EXPECT_EQ(response.result_int(), status) << bytes;
        EXPECT_FALSE(response.keep_alive());
    }
}

TEST(HttpServerTest, ThrowingHandlerEndsOnlyItsOwnConnection) {
    TestClient bystander(testServer());
    EXPECT_EQ(bystander.send("GET", "/echo").result_int(), 200u);

    TestClient victim(testServer());
    EXPECT_THROW(victim.send("GET", "/throw"), boost::system::system_error);

    EXPECT_EQ(bystander.send("GET", "/echo").body(), "GET ");
    EXPECT_EQ(TestClient(testServer()).send("GET", "/echo").body(), "GET ");
}

TEST(HttpServerTest, ClientLeavingBeforeTheAnswerDoesNotStopTheServer) {
    // Writing the rest of 16 MiB to a peer that has gone fails with EPIPE or ECONNRESET;
    // a SIGPIPE would end this test program.
    for (int i = 0; i < 3; ++i) {
        TestClient leaver(testServer());
        leaver.writeRaw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
        leaver.socket().close();
    }
    for (int i = 0; i < 10; ++i) EXPECT_EQ(TestClient(testServer()).send("GET", "/echo").body(), "GET ");
}

TEST(HttpServerTest, ListensOnAddressForms) {
    struct Form {
        const char* address;
        const char* connectTo;
    };
    const Form forms[] = {
        {":0", "127.0.0.1"},
        {":0", "::1"},
        {"127.0.0.1:0", "127.0.0.1"},
        {"localhost:0", "127.0.0.1"},
        {"[::1]:0", "::1"},
    };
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
    std::string busy = "127.0.0.1:" + std::to_string(testServer());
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
    Result<HttpServer> unknown = HttpServer::listen("no-such-host.invalid:80");
    ASSERT_FALSE(unknown.ok());
    EXPECT_TRUE(unknown.error().message.starts_with("listen tcp: lookup no-such-host.invalid: "))
        << unknown.error().message;
}

}  // namespace
}  // namespace wendal::http
