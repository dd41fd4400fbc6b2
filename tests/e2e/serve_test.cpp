// `serve` as operators start it: the real executable against a real PostgreSQL and the
// real OpenID Connect provider. These tests cover start-up, the listen address, the files
// below /static/, the index page and the API's authorization; the API's routes are tested
// on their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/http_client.hpp"
#include "support/oidc_provider.hpp"
#include "support/process.hpp"
#include "support/test_client.hpp"
#include "support/test_database.hpp"

namespace wendal {
namespace {

namespace fs = std::filesystem;
using test::httpRequest;

// Runs the `serve` executable in a temporary working directory and checks its answers, log and
// exit code from outside. The fixture supplies that directory, with one file below static/, and
// the environment that joins the test database to the provider. Tests of a running server start it
// on a free port and wait for that port before the first request. Tests of a failed start run it
// to its end and look at the status and standard error. Each test changes only the settings it is
// about.
class ServeTest : public test::OidcProviderSuite {
protected:
    void SetUp() override {
        // The process id and the test's name keep test programs running side by side out of each
        // other's directory.
        dir = fs::temp_directory_path() / ("wendal-serve-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir / "static");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before any server starts.
        std::ofstream(dir / "static/dev-only.txt") << "from the working directory\n";
    }
    // Runs after the test body, whose local server processes are gone by then, so no server still
    // works in the directory.
    void TearDown() override { fs::remove_all(dir); }

    // Tests that need other settings change the returned map before they start the process.
    std::map<std::string, std::optional<std::string>> env(const std::string& listen) const {
        return test::withEnvironment(provider->serveEnvironment(), {{"DATABASE_URL", tdb.url()},
                                                                    {"LISTEN_ADDRESS", listen},
                                                                    {"ENV", std::nullopt}});
    }

    // Waits until standard error holds text or the process has ended.
    static bool waitForLog(const test::ProductProcess& process, const std::string& text) {
        // 200 looks, 50 ms apart: a text that never appears costs about ten seconds.
        for (int i = 0; i < 200; ++i) {
            if (process.err().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    test::TestDatabase tdb;
    fs::path dir;
};


TEST_F(ServeTest, ServesFilesAndTheIndexPage) {
    unsigned short port = test::freePort();
    std::string address = "127.0.0.1:" + std::to_string(port);
    test::ProductProcess serve({{"serve"}, env(address), dir.string()});
    ASSERT_TRUE(serve.waitForPort(port)) << serve.err();
    EXPECT_NE(serve.err().find(" Serving at " + address + "...\n"), std::string::npos) << serve.err();

    // A path of the web interface, not a file: the server answers it with the index page.
    auto page = httpRequest(port, "GET", "/server/config");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    // The page carries the provider's domain and the client id from the environment, so the same
    // executable suits any provider.
    EXPECT_NE(page.body.find("authority: 'https://" + provider->domain() + "',"), std::string::npos);
    EXPECT_NE(page.body.find("client_id: 'wendal-web',"), std::string::npos);

    // Without ENV=dev the compiled-in tree is served, never the working directory.
    auto file = httpRequest(port, "GET", "/static/dev-only.txt");
    EXPECT_EQ(file.status, 404);
    // The header is set on everything below /static/, even on a 404.
    EXPECT_EQ(file.headers["service-worker-allowed"], "/");
    // Without the slash at the end, neither prefix falls through to the index page.
    EXPECT_EQ(httpRequest(port, "GET", "/static").status, 404);
    EXPECT_EQ(httpRequest(port, "GET", "/api").status, 404);
    // A doubled slash is answered with a redirect to the cleaned path.
    EXPECT_EQ(httpRequest(port, "GET", "//x").headers["location"], "/x");
}

// The value is compared exactly, case included. Each value gets a process and a port of its own.
TEST_F(ServeTest, OnlyEnvDevServesTheWorkingDirectory) {
    for (const char* value : {"dev", "Dev", "DEV", "development"}) {
        SCOPED_TRACE(value);
        unsigned short port = test::freePort();
        auto environment = env("127.0.0.1:" + std::to_string(port));
        environment["ENV"] = value;
        test::ProductProcess serve({{"serve"}, environment, dir.string()});
        ASSERT_TRUE(serve.waitForPort(port)) << serve.err();
        // Both ends of a range count: in "from the working directory", bytes 5 to 8 are "the "
        // with its space, four bytes.
        auto file = httpRequest(port, "GET", "/static/dev-only.txt", {{"Range", "bytes=5-8"}});
        // Made a string first, because == on two char pointers would compare addresses and not
        // text.
        if (std::string(value) == "dev") {
            EXPECT_EQ(file.status, 206);
            EXPECT_EQ(file.body, "the ");
            EXPECT_TRUE(file.has("last-modified"));
            // The directory itself is listed as well, with a link to the file.
            auto listing = httpRequest(port, "GET", "/static/");
            EXPECT_NE(listing.body.find("<a href=\"dev-only.txt\">dev-only.txt</a>"), std::string::npos);
        } else {
            EXPECT_EQ(file.status, 404);
        }
    }
}

TEST_F(ServeTest, EmptyListenAddressMeansPort8090) {
    // Whether or not the port is free on this machine, the address is logged first.
    test::ProductProcess serve({{"serve"}, env(""), dir.string()});
    // Looks at the log instead of waiting for the port, which another program may hold.
    EXPECT_TRUE(waitForLog(serve, " Serving at :8090...\n")) << serve.err();
}

TEST_F(ServeTest, AddressInUseStopsWithStatus2) {
    unsigned short port = test::freePort();
    std::string address = "127.0.0.1:" + std::to_string(port);
    test::ProductProcess first({{"serve"}, env(address), dir.string()});
    // The first server must hold the port before the second starts, or the second could win it.
    ASSERT_TRUE(first.waitForPort(port)) << first.err();

    test::ProcessResult second = test::runProduct({{"serve"}, env(address), dir.string()});
    EXPECT_EQ(second.exitCode, 2);
    // The address is logged before the bind is tried, so this line appears even in a run that
    // fails.
    EXPECT_NE(second.err.find("Serving at " + address + "...\n"), std::string::npos);
    EXPECT_NE(second.err.find("listen tcp " + address + ": bind: address already in use"), std::string::npos)
        << second.err;

    // An address that cannot be parsed ends with the same status as one that is taken.
    test::ProcessResult bad = test::runProduct({{"serve"}, env("no-port"), dir.string()});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("missing port in address"), std::string::npos) << bad.err;
}

TEST_F(ServeTest, ApiAnswersOnlyActiveTokens) {
    unsigned short port = test::freePort();
    test::ProductProcess serve({{"serve"}, env("127.0.0.1:" + std::to_string(port)), dir.string()});
    ASSERT_TRUE(serve.waitForPort(port)) << serve.err();
    auto token = provider->fetchAccessToken();
    ASSERT_TRUE(token.ok()) << token.error().message;
    // Kept for two requests, one before the token is revoked and one after, so that nothing but
    // the revocation differs.
    const std::map<std::string, std::string> bearer = {{"Authorization", "Bearer " + *token}};

    auto list = httpRequest(port, "GET", "/api/management/server", bearer);
    EXPECT_EQ(list.status, 200) << list.body << serve.err();
    // With no servers stored, the answer is an empty array and not null.
    EXPECT_EQ(list.body, "[]\n");
    EXPECT_EQ(list.headers["content-type"], "application/json");

    // Errors are plain text, unlike the JSON of a successful answer.
    auto missing = httpRequest(port, "GET", "/api/management/server");
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(missing.body, "missing or malformed token\n");
    EXPECT_EQ(missing.headers["content-type"], "text/plain; charset=utf-8");
    // This request has no token either, yet it gets 405 and not 401: the method is checked before
    // the token.
    EXPECT_EQ(httpRequest(port, "PATCH", "/api/management/server").status, 405);

    ASSERT_TRUE(provider->revoke(*token).ok());
    // The token was accepted a moment ago. The refusal shows that the earlier answer about it is
    // not reused.
    auto revoked = httpRequest(port, "GET", "/api/management/server", bearer);
    EXPECT_EQ(revoked.status, 401);
    EXPECT_EQ(revoked.body, "unauthorized\n");
    // The log tells why the request was refused, but must not contain the client secret.
    EXPECT_NE(serve.err().find("unauthorized"), std::string::npos);
    EXPECT_EQ(serve.err().find(provider->serverClientSecret()), std::string::npos);
}

// A body is read only by a route that uses one, and only after the token check: requests
// announcing 64 MiB are answered on their header alone (the body is never sent here), and
// the connection is closed after the answer.
TEST_F(ServeTest, BodiesAreReadOnlyWhereNeededAndAfterTheTokenCheck) {
    unsigned short port = test::freePort();
    test::ProductProcess serve({{"serve"}, env("127.0.0.1:" + std::to_string(port)), dir.string()});
    ASSERT_TRUE(serve.waitForPort(port)) << serve.err();
    struct Case {
        const char* name;
        std::string requestLine;
        std::string authorization;
        unsigned status;
        std::string contentType;
        std::string body;  // empty: not compared
    };
    // The first two cases are refused at the token check; the other two reach routes that have no
    // use for a body and answer 200 whatever the method.
    const Case cases[] = {
        {"API without a token", "POST /api/management/server", "", 401, "text/plain; charset=utf-8",
         "missing or malformed token\n"},
        {"API with a token the provider does not know", "PUT /api/management/server/1", "Bearer not-a-token", 401,
         "text/plain; charset=utf-8", "unauthorized\n"},
        {"index page", "POST /server/config", "", 200, "text/html; charset=utf-8", ""},
        {"static file", "PUT /static/index.js", "", 200, "text/javascript; charset=utf-8", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::testing::TestClient client(port);
        std::string header = c.requestLine + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
        // A case without a token leaves the header out altogether, which gives a different message
        // from a token that is unknown.
        if (!c.authorization.empty()) header += "Authorization: " + c.authorization + "\r\n";
        // 67108864 is 64 * 1024 * 1024. The blank line ends the header and nothing follows it, so
        // a server waiting for the body would not answer the read below.
        client.writeRaw(header + "Content-Length: 67108864\r\n\r\n");
        http::Response r = client.read();
        EXPECT_EQ(r.result_int(), c.status);
        EXPECT_EQ(http::testing::header(r, "Content-Type"), c.contentType);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body(), c.body);
        }
        // The connection cannot be kept: with the body unread, the server could not tell where the
        // next request begins.
        EXPECT_FALSE(r.keep_alive());
        bool closed = false;
        // The announcement in the header is not enough; the server has to close the connection
        // within ten seconds.
        client.readToEnd(std::chrono::seconds(10), &closed);
        EXPECT_TRUE(closed);
    }
}

TEST_F(ServeTest, ProviderProblemsStopTheStart) {
    struct Case {
        std::string domain;
        std::string message;
        std::string connections;
    };
    // Three ways to fail: a port where nobody listens, a slash at the end that makes the domain
    // differ from the issuer the provider states, and a good domain with a connection count of 0.
    for (const Case& c : {Case{"127.0.0.1:" + std::to_string(test::freePort()),
                               "OpenID Provider Configuration Discovery has failed\nGet \"https://", ""},
                          Case{provider->domain() + "/", "issuer does not match\n", ""},
                          Case{provider->domain(), "OIDC_INTROSPECTION_CONNECTIONS must be a whole number from 1 up, not \"0\"\n", "0"}}) {
        auto environment = env("127.0.0.1:" + std::to_string(test::freePort()));
        environment["OIDC_DOMAIN"] = c.domain;
        environment["OIDC_INTROSPECTION_CONNECTIONS"] = c.connections;
        test::ProcessResult result = test::runProduct({{"serve"}, environment, dir.string()});
        EXPECT_EQ(result.exitCode, 2) << c.domain;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // The provider is checked before the address is logged, so unlike with an address in use,
        // this line must be missing.
        EXPECT_EQ(result.err.find("Serving at"), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace wendal
