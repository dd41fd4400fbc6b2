// The token verifier and the authorization layer against a stand-in provider over HTTPS,
// for the answers a real provider does not give on demand. The CA is made for this run;
// SSL_CERT_FILE points the provider client at it.
#include "api/ui/authorization.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/base64.hpp"
#include "support/process.hpp"
#include "support/test_client.hpp"
#include "web_standin.hpp"

namespace wendal::apiui {
namespace {

using http::testing::header;
using http::testing::TestClient;

// An empty type leaves the Content-Type header out instead of sending it empty.
http::Response answer(int status, std::string body, std::string type = "application/json") {
    http::Response r{static_cast<http::StatusCode>(status), 11};
    if (!type.empty()) r.set(http::Field::content_type, type);
    r.body() = std::move(body);
    return r;
}

// An active token's answer, held back by the stand-in for delay unless the caller hangs up.
http::Response activeAfter(std::chrono::milliseconds delay) {
    http::Response r = answer(200, R"({"active":true})");
    r.set(test::kDelayHeader, std::to_string(delay.count()));
    return r;
}

// Raw text for tests that must act while the request is still pending. The blank line ends the
// head, and there is no body.
std::string listRequest(const std::string& token) {
    return "GET /api/management/server HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// True once condition holds, false when it still does not after limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Checks every 10 ms until the time is up. The last check after the loop catches a condition
    // that came true during the final sleep.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// What the stand-in provider publishes and answers; shared with its serving threads.
struct ProviderScript {
    std::mutex mutex;
    std::string issuer;  // empty: "https://" + the stand-in's host and port
    std::string tokenEndpoint = "/token";
    std::string introspectionEndpoint = "/token/introspection";  // a path is made absolute
    // The default answer is active. Its sub and exp reappear in the body that the GET handler of
    // api() writes, which is how a test sees that they arrived.
    std::function<http::Response(const http::Request&)> introspection = [](const http::Request&) {
        return answer(200, R"({"active":true,"sub":"operator","client_id":"web","exp":4102444800,"aud":["a","b"]})");
    };
    // Full copies, so tests can look at the headers and bodies after the exchange has ended.
    std::vector<http::Request> introspections;
    std::vector<std::string> discoveries;
};

class VerifierTest : public ::testing::Test {
protected:
    // One CA serves the whole suite. It is created before the first SetUp, which needs it for the
    // provider's certificate, and is deleted after the last test.
    static void SetUpTestSuite() { ca = new test::ThrowawayCa(); }
    static void TearDownTestSuite() {
        delete ca;
        ca = nullptr;
    }

    void SetUp() override {
        provider = std::make_unique<test::WebStandin>(*ca, [script = script](const http::Request& request) {
            std::lock_guard lock(script->mutex);
            std::string target(request.target());
            // The base comes from the Host header, so the default issuer matches whatever host and
            // port the client was configured with.
            std::string base = "https://" + std::string(request[http::Field::host]);
            if (target == "/.well-known/openid-configuration") {
                script->discoveries.push_back(target);
                // "/token" becomes the base plus "/token", while a full URL is published
                // unchanged. That lets a test point an endpoint at another port.
                auto absolute = [&](const std::string& path) {
                    return path.empty() || path[0] != '/' ? path : base + path;
                };
                std::string body = R"({"issuer":")" + (script->issuer.empty() ? base : script->issuer) + "\"";
                // An empty endpoint removes the member from the document instead of publishing an
                // empty string; the same goes for the introspection endpoint.
                if (!script->tokenEndpoint.empty()) body += R"(,"token_endpoint":")" + absolute(script->tokenEndpoint) + "\"";
                if (!script->introspectionEndpoint.empty())
                    body += R"(,"introspection_endpoint":")" + absolute(script->introspectionEndpoint) + "\"";
                body += R"(,"scopes_supported":["openid"]})";
                return answer(200, body);
            }
            // Only a POST to this exact path is recorded and answered; a GET would fall through to
            // the 404.
            if (target == "/token/introspection" && request.method() == http::beast_http::verb::post) {
                script->introspections.push_back(request);
                auto respond = script->introspection;
                return respond(request);
            }
            // This status and text come back word for word in the discovery failure for a domain
            // with a path.
            return answer(404, "not found", "text/plain");
        });
    }

    ProviderSettings settings() const {
        // The colon in the id and the space and "&" in the secret are there on purpose: each
        // changes under form encoding, so credentials joined without it would not match.
        return {provider->hostPort(), "wendal:api", "s3 cr&t", ProviderSettings::kDefaultIntrospectionConnections,
                {.caFile = ca->caFile()}};
    }

    std::shared_ptr<const TokenVerifier> verifier(std::chrono::milliseconds timeout = TokenVerifier::kProviderTimeout,
                                                  std::size_t connections = ProviderSettings::kDefaultIntrospectionConnections) {
        ProviderSettings s = settings();
        s.introspectionConnections = connections;
        auto v = TokenVerifier::discover(s, timeout);
        EXPECT_TRUE(v.ok()) << (v ? "" : v.error().message);
        return v ? *v : nullptr;
    }

    // An API sub-router with the two layers and two handlers that report what they saw,
    // served as `serve` serves it.
    std::uint16_t api(std::shared_ptr<const TokenVerifier> v) {
        // Both callbacks given to startServer keep a share of the router, so it outlives this
        // function.
        auto router = std::make_shared<http::Router>();
        http::Router& sub = router->subrouter("/api/management/server");
        // Authorization is registered before the JSON type. In the tests a refused request carries
        // text/plain and an accepted one application/json.
        sub.use(authorizationLayer(std::move(v)));
        sub.use(contentTypeJson);
        sub.handle("GET", "", [](const http::Request&, const http::PathParams& p) {
            // The pointer may be null when no authorization is attached, and the body then reads
            // "none" instead of crashing the handler.
            const Authorization* a = authorizationOf(p);
            http::Response r{http::StatusCode::ok, 11};
            r.body() = a ? a->token + " " + a->introspection.sub + " " + std::to_string(a->introspection.exp) : "none";
            return r;
        });
        // Sets no content type, so whatever the test finds on the 204 was added by the layer.
        sub.handle("DELETE", "/{id}", [](const http::Request&, const http::PathParams&) {
            return http::Response{http::StatusCode::no_content, 11};
        });
        // Sets its own type, to show that the layer does not overwrite it.
        sub.handle("GET", "/{id}/config", [](const http::Request&, const http::PathParams&) {
            http::Response r{http::StatusCode::ok, 11};
            r.set(http::Field::content_type, "text/plain");
            return r;
        });
        return http::testing::startServer(
            [router](const http::Request& r, http::Caller& caller) { return router->dispatch(r, caller); },
            [router](const http::Request& header) { return router->bodyUse(header); });
    }

    // Takes effect from the next introspection on. Because the handler holds the same lock while
    // it answers, this call waits for an answer that is being made.
    void introspectionAnswers(std::function<http::Response(const http::Request&)> f) {
        std::lock_guard lock(script->mutex);
        script->introspection = std::move(f);
    }
    std::vector<http::Request> introspections() {
        std::lock_guard lock(script->mutex);
        return script->introspections;
    }

    // Static because SetUpTestSuite runs without a fixture object.
    static test::ThrowawayCa* ca;
    // Initialised with the object and so ready before SetUp. Tests change the script through this
    // pointer, and the handler sees the change on the next request.
    std::shared_ptr<ProviderScript> script = std::make_shared<ProviderScript>();
    std::unique_ptr<test::WebStandin> provider;
};

test::ThrowawayCa* VerifierTest::ca = nullptr;

TEST_F(VerifierTest, ActiveTokenPassesWithBasicCredentialsAndJsonType) {
    TestClient client(api(verifier()));
    ::testing::internal::CaptureStderr();
    // The extra blanks around the scheme and the token must be dropped, while the "+", "/" and "="
    // inside the token must survive.
    http::Response r = client.send("GET", "/api/management/server", "", {{"Authorization", "  Bearer  a+b/c=  "}});
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "a+b/c= operator 4102444800");
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    // A token that passes leaves no line in the log.
    EXPECT_EQ(log, "");

    auto sent = introspections();
    ASSERT_EQ(sent.size(), 1u);
    // The token is form-encoded: "+" becomes %2B, "/" becomes %2F and "=" becomes %3D. A bare "+"
    // would be decoded as a space.
    EXPECT_EQ(sent[0].body(), "token=a%2Bb%2Fc%3D");
    EXPECT_EQ(sent[0][http::Field::content_type], "application/x-www-form-urlencoded");
    // "wendal%3Aapi:s3+cr%26t" in Base64: both parts form-encoded before joining.
    EXPECT_EQ(sent[0][http::Field::authorization], "Basic " + base64Encode("wendal%3Aapi:s3+cr%26t"));

    // A 204 and a handler's own content type.
    EXPECT_EQ(header(client.send("DELETE", "/api/management/server/3", "", {{"Authorization", "Bearer t"}}),
                     "Content-Type"), "application/json");
    EXPECT_EQ(header(client.send("GET", "/api/management/server/3/config", "", {{"Authorization", "Bearer t"}}),
                     "Content-Type"), "text/plain");
}

TEST_F(VerifierTest, MalformedHeadersAreRefusedWithoutAskingTheProvider) {
    TestClient client(api(verifier()));
    // The scheme is matched with its case and needs a blank after it, so "bearer tok" and
    // "Bearertok" are refused. The empty string stands for a request with no Authorization header
    // at all.
    for (const char* value : {"", "bearer tok", "Bearer", "Bearer    ", "Basic dXNlcjpwdw==", "Bearertok", "tok"}) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (*value) headers.emplace_back("Authorization", value);
        ::testing::internal::CaptureStderr();
        http::Response r = client.send("GET", "/api/management/server", "", headers);
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.result_int(), 401) << value;
        EXPECT_EQ(r.body(), "missing or malformed token\n") << value;
        EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8") << value;
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << value;
        // The log text is the same for a missing header and for a malformed one.
        EXPECT_NE(log.find("no authorization header"), std::string::npos) << value;
    }
    // Wrong paths and methods never reach the layers.
    EXPECT_EQ(client.send("GET", "/api/management/server/").result_int(), 404);
    EXPECT_EQ(client.send("PATCH", "/api/management/server").result_int(), 405);
    EXPECT_EQ(client.send("OPTIONS", "/api/management/server/1").result_int(), 405);
    // Covers the whole test: neither the bad headers nor the wrong paths and methods cost a call
    // to the provider.
    EXPECT_TRUE(introspections().empty());
}

// In these cases a 5xx from the provider gives the caller 403, logged as "service unavailable",
// and everything else gives 401. The body carries the introspection error, except that a token not
// reported active gets a bare "unauthorized".
TEST_F(VerifierTest, ProviderAnswersDecideBetween401And403) {
    const std::string html = "<html><body><h1>503 Service Unavailable</h1></body></html>\n";
    struct Case {
        const char* name;
        http::Response reply;
        int status;
        std::string text;
        // The text expected right after "warning: " in the log. It is shorter than the body, which
        // may repeat the provider's answer.
        const char* logged;
    };
    // An error object counts only if its error member is not empty: {"error":""} with a 502 is
    // reported by its HTTP status. The active member must be a real boolean; the string "true" is
    // a decoding failure, not an active token.
    const Case cases[] = {
        {"inactive", answer(200, R"({"active":false})"), 401, "unauthorized", "unauthorized"},
        {"active missing", answer(200, R"({"sub":"x"})"), 401, "unauthorized", "unauthorized"},
        {"active as a string", answer(200, R"({"active":"true"})"), 401,
         "token introspection failed: failed to unmarshal response: json: cannot unmarshal string into struct "
         "field IntrospectionResponse.active of type bool {\"active\":\"true\"}",
         "unauthorized"},
        {"not json", answer(200, "ok", "text/plain"), 401,
         "token introspection failed: failed to unmarshal response: invalid character 'o' looking for "
         "beginning of value ok",
         "unauthorized"},
        {"503 html", answer(503, html, "text/html"), 403,
         "token introspection failed: http status not ok: 503 Service Unavailable " + html, "service unavailable"},
        {"oauth error", answer(401, R"({"error":"invalid_client","error_description":"client authentication failed"})"),
         401, "token introspection failed: ErrorType=invalid_client Description=client authentication failed",
         "unauthorized"},
        {"oauth error without description", answer(400, R"({"error":"invalid_request","error_description":""})"), 401,
         "token introspection failed: ErrorType=invalid_request", "unauthorized"},
        {"oauth error naming a 5xx", answer(500, R"({"error":"server_error","error_description":"upstream 502"})"), 403,
         "token introspection failed: ErrorType=server_error Description=upstream 502", "service unavailable"},
        {"other status", answer(429, "slow down", "text/plain"), 401,
         "token introspection failed: http status not ok: 429 Too Many Requests slow down", "unauthorized"},
        {"empty error member", answer(502, R"({"error":""})"), 403,
         "token introspection failed: http status not ok: 502 Bad Gateway {\"error\":\"\"}", "service unavailable"},
    };
    // One verifier serves all cases and the token is the same each time, so an answer remembered
    // from an earlier case would make a later one fail.
    TestClient client(api(verifier()));
    for (const Case& c : cases) {
        introspectionAnswers([reply = c.reply](const http::Request&) { return reply; });
        ::testing::internal::CaptureStderr();
        http::Response r = client.send("GET", "/api/management/server", "", {{"Authorization", "Bearer tok"}});
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.result_int(), c.status) << c.name;
        // A newline is added even to a text that already ends in one, so the HTML case ends in
        // two.
        EXPECT_EQ(r.body(), c.text + "\n") << c.name;
        EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8") << c.name;
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << c.name;
        EXPECT_NE(log.find(std::string("warning: ") + c.logged), std::string::npos) << c.name << ": " << log;
        // Neither the plain secret nor the encoded Basic credentials may show up in the log,
        // whatever the provider answered.
        EXPECT_EQ(log.find("s3 cr&t"), std::string::npos);
        EXPECT_EQ(log.find(base64Encode("wendal%3Aapi:s3+cr%26t")), std::string::npos);
    }
}

TEST_F(VerifierTest, TransportFailures) {
    // A body cut short.
    introspectionAnswers([](const http::Request&) {
        // The JSON is incomplete as well, yet the error expected below is about reading the body,
        // so the cut must be noticed before any parsing.
        http::Response r = answer(200, R"({"active":)");
        r.set(test::kCutBodyHeader, "20");
        return r;
    });
    auto v = verifier();
    Result<IntrospectionResult> cut = v->introspect("tok");
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message.rfind("unable to read response body: Post \"https://" + provider->hostPort() +
                                            "/token/introspection\": ", 0), 0u)
        << cut.error().message;

    // An answer slower than the limit.
    introspectionAnswers([](const http::Request&) {
        // This sleep runs under the script's lock. The discovery made further down therefore waits
        // until it is over, which the default limit allows for.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return answer(200, R"({"active":true})");
    });
    auto slow = verifier(std::chrono::milliseconds(300));
    auto started = std::chrono::steady_clock::now();
    TestClient client(api(slow));
    http::Response r = client.send("GET", "/api/management/server", "", {{"Authorization", "Bearer tok"}});
    // The bound lies between the 300 ms limit and the 1500 ms answer, so passing it proves that
    // the call gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
    // A timeout is answered with 401, not with the 403 that a 5xx answer leads to.
    EXPECT_EQ(r.result_int(), 401);
    EXPECT_EQ(r.body().rfind("token introspection failed: Post \"https://" + provider->hostPort() +
                                 "/token/introspection\": Operation timed out", 0), 0u) << r.body();

    // A provider that went away after start.
    const std::string gone = "https://127.0.0.1:" + std::to_string(test::freePort()) + "/token/introspection";
    script->introspectionEndpoint = gone;
    Result<IntrospectionResult> refused = verifier()->introspect("tok");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message.rfind("Post \"" + gone + "\": Failed to connect", 0), 0u) << refused.error().message;

    // No introspection endpoint in the discovery document: start succeeds, every check fails.
    script->introspectionEndpoint.clear();
    // Compare the token endpoint, whose absence already makes discovery fail.
    TestClient noEndpoint(api(verifier()));
    r = noEndpoint.send("GET", "/api/management/server", "", {{"Authorization", "Bearer tok"}});
    EXPECT_EQ(r.result_int(), 401);
    EXPECT_EQ(r.body(), "token introspection failed: resource server: introspection URL is empty\n");
}

TEST_F(VerifierTest, CallerThatHangsUpEndsItsIntrospection) {
    introspectionAnswers([](const http::Request&) { return activeAfter(std::chrono::seconds(20)); });
    TestClient caller(api(verifier()));
    // Only writes and does not wait for the answer, which leaves this thread free to hang up.
    caller.writeRaw(listRequest("tok"));
    // The provider must hold the request before the caller leaves; otherwise there might be no
    // introspection to end.
    ASSERT_TRUE(eventually([&] { return introspections().size() == 1; }));
    caller.socket().close();
    // Far sooner than the provider's 20 s or the verifier's 30 s limit.
    EXPECT_TRUE(eventually([&] { return provider->hangups() == 1; }));
}

TEST_F(VerifierTest, CallersQueueForTheProviderConnections) {
    introspectionAnswers([](const http::Request& request) {
        // The token in the form body decides: "slow" keeps its connection busy for 20 seconds, any
        // other is answered at once.
        return request.body() == "token=slow" ? activeAfter(std::chrono::seconds(20)) : answer(200, R"({"active":true})");
    });
    // With a single provider connection, one slow introspection is enough to make everyone else
    // wait.
    std::uint16_t port = api(verifier(TokenVerifier::kProviderTimeout, 1));
    TestClient holder(port);
    holder.writeRaw(listRequest("slow"));
    // Makes sure the holder has the connection before anyone queues behind it.
    ASSERT_TRUE(eventually([&] { return introspections().size() == 1; }));

    // Waiting behind it, a caller that stops sending leaves the queue and is answered at
    // once; the provider never hears of its token.
    TestClient leaver(port);
    leaver.writeRaw(listRequest("left"));
    ::shutdown(leaver.socket().native_handle(), SHUT_WR);
    // Only the sending side was shut down, so the answer can still be read on this socket.
    http::Response left = leaver.read();
    EXPECT_EQ(left.result_int(), 401);
    EXPECT_EQ(left.body(), "token introspection failed: Post \"https://" + provider->hostPort() +
                               "/token/introspection\": abandoned: the caller went away\n");

    // The next one gets the connection once the holder has gone.
    TestClient next(port);
    next.writeRaw(listRequest("next"));
    // Closing the holder ends its introspection and frees the connection long before the 20
    // seconds are up.
    holder.socket().close();
    EXPECT_EQ(next.read().result_int(), 200);
    std::vector<std::string> asked;
    for (const http::Request& r : introspections()) asked.push_back(r.body());
    // "left" is missing because it gave up while waiting, and the order shows that "next" was
    // asked after "slow".
    EXPECT_EQ(asked, (std::vector<std::string>{"token=slow", "token=next"}));
}

TEST_F(VerifierTest, ManyCallersShareAFewKeptProviderConnections) {
    // The short delay makes the callers overlap, so that they really compete for the connections.
    introspectionAnswers([](const http::Request&) { return activeAfter(std::chrono::milliseconds(10)); });
    constexpr std::size_t kConnections = 4;
    std::uint16_t port = api(verifier(TokenVerifier::kProviderTimeout, kConnections));
    // 48 callers with 5 requests each make 240 introspections. Over 4 connections at 10 ms each,
    // that takes at least 600 ms.
    constexpr int kCallers = 48, kRequests = 5;
    std::atomic<int> listed{0}, notFound{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            // Each thread has a client of its own, so no client is used from two threads at once.
            TestClient client(port);
            const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer tok"}};
            // The comparison adds 1 for a 200 and 0 for anything else, so the total reaches 240
            // only if every request passed.
            for (int j = 0; j < kRequests; ++j)
                listed += client.send("GET", "/api/management/server", "", bearer).result_int() == 200;
            // The trailing slash matches no route, so even a valid token gets 404 here.
            notFound += client.send("GET", "/api/management/server/", "", bearer).result_int() == 404;
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(listed, kCallers * kRequests);
    EXPECT_EQ(notFound, kCallers);
    // Limits how many connections were open at once; the next check limits how many were opened in
    // total, which also rules out reconnecting for each request.
    EXPECT_LE(provider->peakConnections(), static_cast<int>(kConnections));
    EXPECT_LE(provider->connections(), static_cast<int>(kConnections));  // kept, not made anew
}

TEST_F(VerifierTest, DiscoveryFailuresStopTheStart) {
    // Turns either outcome into a text, "ok" or the error message, so that each case below is a
    // single comparison.
    auto discoverWith = [&](ProviderSettings s) {
        auto v = TokenVerifier::discover(std::move(s));
        return v ? std::string("ok") : v.error().message;
    };
    EXPECT_EQ(discoverWith(settings()), "ok");
    // A discovery fetches the document exactly once.
    EXPECT_EQ(script->discoveries.size(), 1u);

    // One trailing "/" is dropped for the document, but the issuer then differs.
    ProviderSettings slash = settings();
    slash.domain += "/";
    EXPECT_EQ(discoverWith(slash), "issuer does not match");
    EXPECT_EQ(script->discoveries.size(), 2u);

    // With the slash published too, the results swap: the domain with the slash passes and the
    // plain one fails. The issuer is compared exactly.
    script->issuer = "https://" + provider->hostPort() + "/";
    EXPECT_EQ(discoverWith(slash), "ok");
    EXPECT_EQ(discoverWith(settings()), "issuer does not match");

    script->issuer = "https://elsewhere.example";
    EXPECT_EQ(discoverWith(settings()), "issuer does not match");
    // Back to the default issuer, so that the next cases fail for their own reason and not for
    // this one.
    script->issuer.clear();

    script->tokenEndpoint.clear();
    EXPECT_EQ(discoverWith(settings()), "token endpoint is empty");
    script->tokenEndpoint = "/token";

    ProviderSettings path = settings();
    path.domain += "/tenant";
    EXPECT_EQ(discoverWith(path), "OpenID Provider Configuration Discovery has failed\n"
                                  "http status not ok: 404 Not Found not found");

    // No CA is given, and none is needed: the connection is refused before any certificate is
    // exchanged.
    ProviderSettings closed{"127.0.0.1:" + std::to_string(test::freePort()), "id", "secret"};
    EXPECT_EQ(discoverWith(closed).rfind("OpenID Provider Configuration Discovery has failed\nGet \"https://" +
                                             closed.domain + "/.well-known/openid-configuration\": Failed to connect",
                                         0), 0u);
}

TEST_F(VerifierTest, ProviderClientTrustsOnlyTheConfiguredCa) {
    // Without a CA file the system store is used, which does not know the test CA.
    ProviderSettings system = settings();
    system.trust = {};
    auto untrusted = TokenVerifier::discover(system);
    ASSERT_FALSE(untrusted.ok());
    EXPECT_EQ(untrusted.error().message.rfind("OpenID Provider Configuration Discovery has failed\nGet \"https://", 0), 0u);
    // The prefix above is shared with other discovery failures, so this word is what ties the
    // failure to trust.
    EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos) << untrusted.error().message;

    // A directory of hashed certificates serves as well.
    std::string dir = ca->caFile().parent_path() / "certs";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(ca->caFile(), dir + "/ca.pem", std::filesystem::copy_options::overwrite_existing);
    // OpenSSL finds a CA in a directory by a file name made from the subject's hash. The rehash
    // command creates those names, so ca.pem alone would not be found; the openssl tool must be on
    // the path.
    ASSERT_EQ(std::system(("openssl rehash " + dir + " >/dev/null 2>&1").c_str()), 0);
    ProviderSettings hashed = settings();
    // Replaces the whole trust setting, so no CA file remains and success can only come from the
    // directory.
    hashed.trust = {.caDir = dir};
    auto byDir = TokenVerifier::discover(hashed);
    EXPECT_TRUE(byDir.ok()) << byDir.error().message;
}

}  // namespace
}  // namespace wendal::apiui
