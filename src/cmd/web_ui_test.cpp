// The top-level routes of `serve` over loopback, built in-process as WebUi builds them,
// with a small fixture tree in place of the front end and a one-route stand-in for the
// management API.
#include "cmd/web_ui.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "support/test_client.hpp"

namespace wendal::cmd {
namespace {

using http::testing::header;
using http::testing::hasHeader;
using namespace std::literals;

// The range cases count on this text being exactly 19 bytes, at offsets 0 to 18: "console" fills 0
// to 6, the first quote is at 12, the closing one at 15, and the newline is 18. Changing the text
// means recomputing each Content-Range and partial body below.
const std::string kIndexJs = "console.log('hi');\n";
// The s suffix keeps the length of the literal. Built from a plain C string, this would stop at
// the first NUL and hold only the four bytes "wOF2"; the picture below has NULs too and needs the
// suffix for the same reason.
const std::string kWoff2 = "wOF2\x00\x01\x00\x00 font bytes"s;
const std::string kWebp = "RIFF\x24\x00\x00\x00WEBPVP8 picture"s;

// Each entry is a path, whether it is a directory, and the content. The root has no index.html, so
// "/static/" gives a listing, while "static/sub" has one that is served instead. Entries are not
// in name order, yet the listing is expected sorted. Files without an extension exercise content
// sniffing: the blob needs sv because it starts with a NUL, and the page starts with spaces that
// sniffing has to skip. The names under "we ird" need escaping in links, in HTML or in both.
const http::EmbeddedFile kFixture[] = {
    {"static", true, {}},
    {"static/index.js", false, kIndexJs},
    {"static/app.css", false, "body{}"},
    {"static/data.json", false, "{}"},
    {"static/logo.svg", false, "<svg/>"},
    {"static/empty.txt", false, ""},
    {"static/blob", false, "\x00\x01\x02\x03"sv},
    {"static/page", false, "  <!DOCTYPE html><p>x</p>"},
    {"static/js", true, {}},
    {"static/js/utils.js", false, "export {};\n"},
    {"static/lib", true, {}},
    {"static/lib/fonts", true, {}},
    {"static/lib/fonts/a.woff2", false, kWoff2},
    {"static/lib/fonts/OFL", false, "SIL Open Font License\n"},
    {"static/img", true, {}},
    {"static/img/bg.webp", false, kWebp},
    {"static/sub", true, {}},
    {"static/sub/index.html", false, "<p>sub</p>"},
    {"static/we ird", true, {}},
    {"static/we ird/a&b <c>.txt", false, "x"},
    {"static/we ird/c:d", false, "x"},
    {"static/we ird/dir", true, {}},
};

// One GET on the bare prefix is enough to tell the API from the index page: the exact path answers
// "api", another method gives 405, and a trailing slash gives 404 rather than the page.
Status mountApiStandIn(http::Router& router) {
    http::Router& api = router.subrouter("/api/management/server");
    api.handle("GET", "", [](const http::Request&, const http::PathParams&) {
        return http::textResponse(http::StatusCode::ok, "api");
    });
    return Status::success();
}

// The router and the server are set up once and shared by the tests of this suite, so a test that
// needs other settings builds its own router. The fixture object, and with it the client, is new
// for each test.
class WebUiRoutesTest : public ::testing::Test {
protected:
    // Served as WebUi serves it: bodies only where a route asks for them.
    static void SetUpTestSuite() {
        auto tree = std::make_shared<http::EmbeddedTree>(kFixture);
        // The empty page data matters: the index page test later uses this router to see what is
        // rendered when no client id and no domain are set.
        ASSERT_TRUE(setupWebUiRoutes(router, tree, mountApiStandIn, {}).ok());
        // The port has to be stored here, before the first fixture object exists, because the
        // client member is initialised from it. The two callbacks split the work: one answers a
        // request, the other tells the server from the header alone what to do with the body.
        port = http::testing::startServer(
            [](const http::Request& r, http::Caller& caller) { return router.dispatch(r, caller); },
            [](const http::Request& header) { return router.bodyUse(header); });
    }
    // The target is passed on as written, so cases can hold escapes, doubled slashes and dot
    // segments that a tidier helper might normalise away. The body is left empty.
    http::Response get(std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::string_view method = "GET") {
        return client.send(method, target, {}, headers);
    }

    static inline http::Router router;
    static inline std::uint16_t port = 0;
    http::testing::TestClient client{port};
};

// One request and what its answer must look like. Only the listed headers are compared, so a row
// can leave out those that do not matter to it.
struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::vector<std::pair<std::string, std::string>> expectHeaders;  // "" value: must be absent
    // No value means the body is not checked, while an empty string means the body must be empty,
    // as for redirects and HEAD.
    std::optional<std::string> body;
};

const std::string k404 = "404 page not found\n";

// Sends each row through the real server and compares status, headers and body. The rows run over
// one client in the order given, with the malformed ranges added at the end.
TEST_F(WebUiRoutesTest, Table) {
    // Redirects to a directory or file are relative: "js/" resolved against "/static/js" gives
    // "/static/js/", and "../index.js" against "/static/index.js/" gives "/static/index.js". Path
    // cleaning gives absolute ones: "/static/%2e%2e/%2E%2E/etc/passwd" decodes to two parent
    // steps, the first reaches the root, the second stays there, and "/etc/passwd" is left. For
    // ranges on the 19 bytes, "-3" means 16 to 18, "15-1000" is cut to 15 to 18, and "19-" starts
    // just past the end, hence 416. Two ranges of "0-" would add up to 38 bytes, so the whole file
    // is expected.
    const std::vector<Case> cases = {
        {"file by extension", "GET", "/static/index.js", {}, 200,
         {{"Content-Type", "text/javascript; charset=utf-8"}, {"Service-Worker-Allowed", "/"},
          {"Accept-Ranges", "bytes"}, {"Content-Length", std::to_string(kIndexJs.size())}, {"Last-Modified", ""}},
         kIndexJs},
        {"css", "GET", "/static/app.css", {}, 200, {{"Content-Type", "text/css; charset=utf-8"}}, "body{}"},
        {"json", "GET", "/static/data.json", {}, 200, {{"Content-Type", "application/json"}}, "{}"},
        {"svg", "GET", "/static/logo.svg", {}, 200, {{"Content-Type", "image/svg+xml"}}, "<svg/>"},
        {"webp", "GET", "/static/img/bg.webp", {}, 200, {{"Content-Type", "image/webp"}}, kWebp},
        {"woff2 sniffed", "GET", "/static/lib/fonts/a.woff2", {}, 200, {{"Content-Type", "font/woff2"}}, kWoff2},
        {"licence sniffed as text", "GET", "/static/lib/fonts/OFL", {}, 200,
         {{"Content-Type", "text/plain; charset=utf-8"}}, std::nullopt},
        {"binary sniffed", "GET", "/static/blob", {}, 200, {{"Content-Type", "application/octet-stream"}}, std::nullopt},
        {"html sniffed", "GET", "/static/page", {}, 200, {{"Content-Type", "text/html; charset=utf-8"}}, std::nullopt},
        {"any method like GET", "DELETE", "/static/index.js", {}, 200, {}, kIndexJs},

        {"/static needs the slash", "GET", "/static", {}, 404,
         {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"},
          {"Service-Worker-Allowed", ""}},
         k404},
        {"/staticx", "GET", "/staticx", {}, 404, {}, k404},
        {"missing file keeps the header", "GET", "/static/missing.js", {}, 404, {{"Service-Worker-Allowed", "/"}}, k404},
        {"NUL in a name", "GET", "/static/index.js%00", {}, 404, {{"Service-Worker-Allowed", "/"}}, k404},
        {"below a file", "GET", "/static/index.js/x", {}, 404, {}, k404},

        {"directory without slash", "GET", "/static/js", {}, 301,
         {{"Location", "js/"}, {"Service-Worker-Allowed", "/"}}, ""},
        {"directory keeps the query", "GET", "/static/js?a=1&b", {}, 301, {{"Location", "js/?a=1&b"}}, ""},
        {"directory name escaped", "GET", "/static/we%20ird", {}, 301, {{"Location", "we%20ird/"}}, ""},
        {"file with slash", "GET", "/static/index.js/", {}, 301, {{"Location", "../index.js"}}, ""},
        {"index.html", "GET", "/static/index.html", {}, 301, {{"Location", "./"}, {"Service-Worker-Allowed", "/"}}, ""},
        {"index.html anywhere", "GET", "/static/nothing/index.html?x", {}, 301, {{"Location", "./?x"}}, ""},
        {"directory index", "GET", "/static/sub/", {}, 200, {{"Content-Type", "text/html; charset=utf-8"}},
         "<p>sub</p>"},
        {"listing", "GET", "/static/", {}, 200, {{"Content-Type", "text/html; charset=utf-8"}},
         "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
         "<a href=\"app.css\">app.css</a>\n<a href=\"blob\">blob</a>\n<a href=\"data.json\">data.json</a>\n"
         "<a href=\"empty.txt\">empty.txt</a>\n<a href=\"img/\">img/</a>\n<a href=\"index.js\">index.js</a>\n"
         "<a href=\"js/\">js/</a>\n<a href=\"lib/\">lib/</a>\n<a href=\"logo.svg\">logo.svg</a>\n"
         "<a href=\"page\">page</a>\n<a href=\"sub/\">sub/</a>\n<a href=\"we%20ird/\">we ird/</a>\n</pre>\n"},
        {"listing escapes names", "GET", "/static/we%20ird/", {}, 200, {},
         "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
         "<a href=\"a&amp;b%20%3Cc%3E.txt\">a&amp;b &lt;c&gt;.txt</a>\n<a href=\"./c:d\">c:d</a>\n"
         "<a href=\"dir/\">dir/</a>\n</pre>\n"},

        {"doubled slash", "GET", "//server/config", {}, 301, {{"Location", "/server/config"}}, ""},
        {"dot-dot", "GET", "/static/js/../index.js?q", {}, 301, {{"Location", "/static/index.js?q"}}, ""},
        {"encoded dot-dot", "GET", "/static/%2e%2e/%2E%2E/etc/passwd", {}, 301, {{"Location", "/etc/passwd"}}, ""},
        {"encoded slash", "GET", "/static%2Fjs/", {}, 200, {}, std::nullopt},
        {"bad escape", "GET", "/static/%zz", {}, 400, {}, std::nullopt},

        {"index page", "GET", "/server/config", {}, 200, {{"Content-Type", "text/html; charset=utf-8"}}, std::nullopt},
        {"root", "GET", "/", {}, 200, {{"Content-Type", "text/html; charset=utf-8"}}, std::nullopt},
        {"POST outside api", "POST", "/anything/else", {}, 200, {}, std::nullopt},
        {"/api", "GET", "/api", {}, 404, {}, k404},
        {"/apis", "GET", "/apis", {}, 404, {}, k404},
        {"/api-docs", "GET", "/api-docs", {}, 404, {}, k404},
        {"api with slash", "GET", "/api/management/server/", {}, 404, {}, k404},
        {"api before the page", "GET", "/api/management/server", {}, 200, {}, "api\n"},
        {"api wrong method", "PATCH", "/api/management/server", {}, 405, {{"Content-Type", ""}}, ""},

        {"HEAD", "HEAD", "/static/index.js", {}, 200,
         {{"Content-Length", std::to_string(kIndexJs.size())}, {"Content-Type", "text/javascript; charset=utf-8"}}, ""},
        {"one range", "GET", "/static/index.js", {{"Range", "bytes=0-6"}}, 206,
         {{"Content-Range", "bytes 0-6/19"}, {"Content-Length", "7"}, {"Content-Type", "text/javascript; charset=utf-8"}},
         "console"},
        {"suffix range", "GET", "/static/index.js", {{"Range", "bytes=-3"}}, 206, {{"Content-Range", "bytes 16-18/19"}},
         ");\n"},
        {"open range, unit in capitals", "GET", "/static/index.js", {{"Range", "Bytes=12-"}}, 206,
         {{"Content-Range", "bytes 12-18/19"}}, "'hi');\n"},
        {"end past the size", "GET", "/static/index.js", {{"Range", "bytes=15-1000"}}, 206,
         {{"Content-Range", "bytes 15-18/19"}}, "');\n"},
        {"unsatisfiable", "GET", "/static/index.js", {{"Range", "bytes=19-"}}, 416,
         {{"Content-Range", "bytes */19"}, {"Service-Worker-Allowed", "/"}}, std::nullopt},
        {"zero suffix", "GET", "/static/index.js", {{"Range", "bytes=-0"}}, 416, {{"Content-Range", "bytes */19"}},
         std::nullopt},
        {"range on an empty file", "GET", "/static/empty.txt", {{"Range", "bytes=0-5"}}, 200, {}, ""},
        {"overlapping ranges", "GET", "/static/index.js", {{"Range", "bytes=0-,0-"}}, 200, {}, kIndexJs},
        {"range with POST", "POST", "/static/index.js", {{"Range", "bytes=0-1"}}, 200, {}, kIndexJs},
        {"range with an If-Range and no date", "GET", "/static/index.js",
         {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200, {}, kIndexJs},
        {"conditionals ignored without a time", "GET", "/static/index.js",
         {{"If-Modified-Since", "Sun, 06 Nov 2094 08:49:37 GMT"}, {"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
         200, {{"Last-Modified", ""}}, kIndexJs},
    };
    // A range that cannot be parsed must be ignored and the whole file sent with 200, unlike a
    // well-formed one outside the file, which gives 416. Among these, "5-1" ends before it starts,
    // "+1-2" has a sign where only digits may stand, and 18446744073709551616 is 2 to the power
    // 64, one more than an unsigned 64-bit number can hold.
    const std::vector<std::string> garbageRanges = {
        "bytes=abc", "items=0-1", "bytes=5-1", "bytes 0-1", "bytes=0-1;x", "bytes=1-2-3", "bytes=+1-2",
        "bytes=18446744073709551616-", "bytes=--1", "bytes=", "=0-1", "bytes=0 -1",
    };
    // The table is const, so the generated rows go into a copy.
    std::vector<Case> all = cases;
    for (const std::string& range : garbageRanges)
        all.push_back({"garbage range ignored", "GET", "/static/index.js", {{"Range", range}}, 200, {}, kIndexJs});

    for (const Case& c : all) {
        // The trace names the row in any failure below, which matters because all rows share the
        // same few expectation lines.
        SCOPED_TRACE(std::string(c.name) + ": " + c.method + " " + c.target);
        http::Response r = get(c.target, c.headers, c.method);
        EXPECT_EQ(r.result_int(), c.status);
        for (const auto& [name, value] : c.expectHeaders) {
            // Absence needs its own check, since comparing the value with an empty string might
            // not tell a missing header from one sent empty.
            if (value.empty()) {
                EXPECT_FALSE(hasHeader(r, name)) << name << ": " << header(r, name);
            } else {
                EXPECT_EQ(header(r, name), value) << name;
            }
        }
        if (c.body) EXPECT_EQ(r.body(), *c.body);
    }
}

// The second range is a suffix of two bytes, so in 19 bytes it becomes 17 to 18, the semicolon and
// the newline. The ranges do not overlap and ask for 4 bytes in all, so both are sent as parts.
TEST_F(WebUiRoutesTest, SeveralRangesGiveAMultipartAnswer) {
    http::Response r = get("/static/index.js", {{"Range", "bytes=0-1, -2"}});
    ASSERT_EQ(r.result_int(), 206u);
    std::smatch m;
    // The match results hold iterators into this string, so it has to be a named variable that
    // outlives them; regex_match does not accept a temporary here.
    std::string type = header(r, "Content-Type");
    // The boundary is not known beforehand. Its form, 60 lowercase hex digits, is checked here,
    // and the captured value then builds the expected body.
    ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})"))) << type;
    std::string b = m[1];
    // Each part repeats the file's own Content-Type and gives its own Content-Range. The line
    // break before a boundary belongs to the boundary, so the first one has none and the last
    // part's content still ends with its own newline.
    EXPECT_EQ(r.body(), "--" + b + "\r\nContent-Range: bytes 0-1/19\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\nco" +
                            "\r\n--" + b + "\r\nContent-Range: bytes 17-18/19\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n;\n" +
                            "\r\n--" + b + "--\r\n");
    // The length covers boundaries and part headers as well, not just the 4 bytes asked for.
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(r.body().size()));
    EXPECT_FALSE(hasHeader(r, "Content-Range"));
}

TEST_F(WebUiRoutesTest, IndexPageCarriesTheSettingsEscaped) {
    // A router of its own, called directly without a server, because the shared one was set up
    // with empty page data.
    http::Router withSettings;
    ASSERT_TRUE(setupWebUiRoutes(withSettings, std::make_shared<http::EmbeddedTree>(kFixture), mountApiStandIn,
                                 {.oidcFrontendClientId = "web</script><b>\"&+`\\\n\u2028",
                                  .oidcDomain = "id.example.org/x'y"})
                    .ok());
    http::Response r = withSettings.dispatch(http::Request{http::beast_http::verb::get, "/clients", 11});
    ASSERT_EQ(r.result_int(), 200u);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // check. It also fixes the newline that comes before the doctype.
    EXPECT_EQ(r.body().rfind("\n<!doctype html>\n<html lang=\"en\">", 0), 0u);
    EXPECT_NE(r.body().find("authority: 'https://id.example.org\\/x\\u0027y',"), std::string::npos) << r.body();
    EXPECT_NE(r.body().find("client_id: 'web\\u003c\\/script\\u003e\\u003cb\\u003e\\u0022\\u0026\\u002b\\u0060\\\\\\n\\u2028',"),
              std::string::npos);
    // An HTML parser ends a script element at the closing tag even inside a JavaScript string, so
    // the raw sequence may not appear anywhere in the page.
    EXPECT_EQ(r.body().find("</script><b>"), std::string::npos);

    http::Response unset = get("/");  // the suite's router, set up without them
    EXPECT_NE(unset.body().find("authority: 'https://',"), std::string::npos);
    EXPECT_NE(unset.body().find("client_id: '',"), std::string::npos);
}

// Files and the index page are answered on the header alone: a body announced with them
// is never waited for, and the connection closes after the answer.
TEST_F(WebUiRoutesTest, FilesAndTheIndexPageLeaveBodiesUnread) {
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
    };
    for (const Case& c : {Case{"POST", "/server/config", 200}, Case{"PUT", "/static/index.js", 200},
                          Case{"POST", "/static/missing.js", 404}, Case{"PUT", "/static/js", 301}}) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // Only method and target are filled in, since the choice about the body has to be possible
        // before any of it has been read.
        http::Request header;
        header.method_string(c.method);
        header.target(c.target);
        EXPECT_EQ(router.bodyUse(header), http::BodyUse::ignore);

        // Each row needs a new connection because the server closes the previous one after its
        // answer.
        http::testing::TestClient sender{port};
        // Announces 64 MiB and sends none of it. A server that waited for the body would not
        // answer, and the read below would get no response.
        sender.writeRaw(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n");
        http::Response r = sender.read();
        EXPECT_EQ(r.result_int(), c.status);
        // With the announced body unread, the connection cannot be reused: later bytes on it could
        // be body or a new request.
        EXPECT_FALSE(r.keep_alive());
    }
}

TEST_F(WebUiRoutesTest, ControlCharactersInHeadersAreRefusedOrIgnored) {
    // The parser refuses such requests before any route runs; the server keeps serving.
    client.writeRaw("GET /static/index.js HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\x01\r\n\r\n");
    http::Response r = client.read();
    EXPECT_EQ(r.result_int(), 400u);
    // The second request uses a fresh connection, so it shows that the server as a whole still
    // answers, whatever became of the refused one.
    http::testing::TestClient again{port};
    EXPECT_EQ(again.send("GET", "/static/index.js").result_int(), 200u);
}

TEST(WebUiSettings, ListenAddressAndDevMode) {
    EXPECT_EQ(listenAddressFrom(nullptr), ":8090");
    EXPECT_EQ(listenAddressFrom(""), ":8090");
    EXPECT_EQ(listenAddressFrom("127.0.0.1:9000"), "127.0.0.1:9000");

    auto embedded = std::make_shared<http::EmbeddedTree>(kFixture);
    // Near misses in case, length and surrounding spaces must all give back the very same tree
    // object, as must an unset variable. The message guards against null because streaming a null
    // C string is not allowed.
    for (const char* env : {(const char*)nullptr, "", "Dev", "DEV", "development", "dev ", " dev"})
        EXPECT_EQ(staticFilesFor(env, embedded), embedded) << (env ? env : "(unset)");
    // For the exact word a different object is expected, and the cast shows that it reads from
    // disk.
    auto dev = staticFilesFor("dev", embedded);
    EXPECT_NE(dev, embedded);
    EXPECT_NE(dynamic_cast<const http::DiskTree*>(dev.get()), nullptr);
}

TEST(WebUiSetup, ApiFailureStopsTheSetUp) {
    http::Router router;
    // The setup callback fails before the index page would be registered, and its error must come
    // out unchanged.
    Status s = setupWebUiRoutes(router, std::make_shared<http::EmbeddedTree>(kFixture),
                                [](http::Router&) { return Status(Error("discovery failed")); }, {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "discovery failed");
}

// Each variable lands in its field once, at start; the trust goes to both kinds of call out.
TEST(WebUiSettingsTest, EachVariableInItsPlace) {
    // The values differ from one another, so a variable that landed in the wrong field would show
    // up below.
    const std::vector<std::pair<const char*, const char*>> variables = {
        {"LISTEN_ADDRESS", "127.0.0.1:9000"},   {"ENV", "dev"},
        {"OIDC_FRONTEND_CLIENT_ID", "web"},     {"OIDC_DOMAIN", "id.example.org"},
        {"OIDC_SERVER_CLIENT_ID", "api"},       {"OIDC_SERVER_CLIENT_SECRET", "s3cret"},
        {"OIDC_INTROSPECTION_CONNECTIONS", "4"}, {"SSL_CERT_FILE", "/ca.pem"},
        {"SSL_CERT_DIR", "/certs"},             {"CONFIG_ADDRESS", "10.0.0.1:8091"},
        {"CONFIG_TOKEN", "push"},               {"QUORVEL_SERVER", "https://quorvel"},
        {"QUORVEL_SERVER_ACCESS_TOKEN", "note"}, {"METRICS_ADDRESS", ":9586"},
    };
    for (const auto& [name, value] : variables) ::setenv(name, value, 1);
    Result<WebUiSettings> read = webUiSettingsFromEnvironment();
    // Cleared right after the read and before the first assertion, so that a failure does not
    // leave these values in the environment of later tests in the same process.
    for (const auto& [name, value] : variables) ::unsetenv(name);
    ASSERT_TRUE(read.ok()) << read.error().message;
    const WebUiSettings& s = *read;
    EXPECT_EQ(s.listenAddress, "127.0.0.1:9000");
    EXPECT_EQ(s.env, "dev");
    EXPECT_EQ(s.page.oidcFrontendClientId, "web");
    EXPECT_EQ(s.page.oidcDomain, "id.example.org");
    // The same variable that filled the page's domain above also has to reach the provider
    // settings, so the browser and the server use one domain.
    EXPECT_EQ(s.provider.domain, "id.example.org");
    EXPECT_EQ(s.provider.clientId, "api");
    EXPECT_EQ(s.provider.clientSecret, "s3cret");
    EXPECT_EQ(s.provider.introspectionConnections, 4u);
    for (const http::TrustSettings& trust : {s.provider.trust, s.outgoing.trust}) {
        EXPECT_EQ(trust.caFile, "/ca.pem");
        EXPECT_EQ(trust.caDir, "/certs");
    }
    EXPECT_EQ(s.outgoing.push.address, "10.0.0.1:8091");
    EXPECT_EQ(s.outgoing.push.token, "push");
    EXPECT_EQ(s.outgoing.quorvel.server, "https://quorvel");
    EXPECT_EQ(s.outgoing.quorvel.accessToken, "note");
    EXPECT_EQ(s.metricsAddress, ":9586");

    // A second read with the variables gone shows the defaults, and that nothing from the first
    // read is kept.
    Result<WebUiSettings> unset = webUiSettingsFromEnvironment();
    ASSERT_TRUE(unset.ok());
    EXPECT_EQ(unset->listenAddress, ":8090");
    EXPECT_EQ(unset->outgoing.push.address, "");
    EXPECT_EQ(unset->metricsAddress, "");  // no metrics
}

TEST(WebUiSettingsTest, IntrospectionConnectionsFromTheEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        // Zero can stand for a refusal because zero itself is not an accepted setting.
        std::size_t connections;  // 0: refused
    };
    // Unset and empty both give the default of 16. The whole text must be a number: a space on
    // either side is refused, and so are the 23 nines, which do not fit in 64 bits.
    const Case cases[] = {
        {nullptr, 16}, {"", 16}, {"1", 1}, {"64", 64},
        {"0", 0}, {"-1", 0}, {"4 ", 0}, {" 4", 0}, {"four", 0}, {"99999999999999999999999", 0},
    };
    for (const Case& c : cases) {
        if (c.value) ::setenv("OIDC_INTROSPECTION_CONNECTIONS", c.value, 1);
        else ::unsetenv("OIDC_INTROSPECTION_CONNECTIONS");
        Result<WebUiSettings> settings = webUiSettingsFromEnvironment();
        std::string shown = c.value ? c.value : "(unset)";
        if (c.connections == 0) {
            ASSERT_FALSE(settings.ok()) << shown;
            // The message quotes the value as it was given, so for "4 " the space shows inside the
            // quotes. The "(unset)" text never gets here, as the unset row expects success.
            EXPECT_EQ(settings.error().message,
                      "OIDC_INTROSPECTION_CONNECTIONS must be a whole number from 1 up, not \"" + shown + "\"");
            continue;
        }
        ASSERT_TRUE(settings.ok()) << shown;
        EXPECT_EQ(settings->provider.introspectionConnections, c.connections) << shown;
    }
    ::unsetenv("OIDC_INTROSPECTION_CONNECTIONS");
}

}  // namespace
}  // namespace wendal::cmd

namespace wendal::cmd {
namespace {

TEST(WebUiSettingsTest, StatusOnlineSecondsFromTheEnvironment) {
    // The default is 180 seconds. A unit suffix as in "3m" must be refused rather than read as 3,
    // which would make the limit far shorter than meant.
    const struct {
        const char* value;  // nullptr: unset
        long seconds;       // 0: refused
    } cases[] = {{nullptr, 180}, {"", 180}, {"1", 1}, {"600", 600}, {"0", 0}, {"-5", 0}, {"3m", 0}};
    for (const auto& c : cases) {
        if (c.value) ::setenv("STATUS_ONLINE_SECONDS", c.value, 1);
        else ::unsetenv("STATUS_ONLINE_SECONDS");
        Result<WebUiSettings> settings = webUiSettingsFromEnvironment();
        const std::string shown = c.value ? c.value : "(unset)";
        if (c.seconds == 0) {
            ASSERT_FALSE(settings.ok()) << shown;
            EXPECT_EQ(settings.error().message, "STATUS_ONLINE_SECONDS must be a whole number from 1 up, not \"" + shown + "\"");
            continue;
        }
        ASSERT_TRUE(settings.ok()) << shown;
        EXPECT_EQ(settings->status.onlineWithin.count(), c.seconds) << shown;
    }
    ::unsetenv("STATUS_ONLINE_SECONDS");
}

}  // namespace
}  // namespace wendal::cmd

namespace wendal::cmd {
namespace {

TEST(WebUiSettingsTest, TrafficSettingsFromTheEnvironment) {
    // Each row names its variable, so both settings share one loop. The rows sit on both sides of
    // each limit: 3600 is accepted and 3601 refused for the period, 3650 and 3651 for the days.
    const struct {
        const char* name;
        const char* value;  // nullptr: unset
        long expected;      // 0: refused
        const char* range;  // the words of the refusal
    } cases[] = {
        {"TRAFFIC_SAMPLE_SECONDS", nullptr, 60, ""},       {"TRAFFIC_SAMPLE_SECONDS", "", 60, ""},
        {"TRAFFIC_SAMPLE_SECONDS", "1", 1, ""},            {"TRAFFIC_SAMPLE_SECONDS", "3600", 3600, ""},
        {"TRAFFIC_SAMPLE_SECONDS", "3601", 0, "1 to 3600"}, {"TRAFFIC_SAMPLE_SECONDS", "0", 0, "1 to 3600"},
        {"TRAFFIC_SAMPLE_SECONDS", "1m", 0, "1 to 3600"},   {"TRAFFIC_SAMPLE_SECONDS", "-1", 0, "1 to 3600"},
        {"TRAFFIC_RETENTION_DAYS", nullptr, 30, ""},       {"TRAFFIC_RETENTION_DAYS", "1", 1, ""},
        {"TRAFFIC_RETENTION_DAYS", "3650", 3650, ""},      {"TRAFFIC_RETENTION_DAYS", "3651", 0, "1 to 3650"},
        {"TRAFFIC_RETENTION_DAYS", "0", 0, "1 to 3650"},    {"TRAFFIC_RETENTION_DAYS", " 7", 0, "1 to 3650"},
    };
    for (const auto& c : cases) {
        if (c.value) ::setenv(c.name, c.value, 1);
        else ::unsetenv(c.name);
        Result<WebUiSettings> settings = webUiSettingsFromEnvironment();
        const std::string shown = std::string(c.name) + "=" + (c.value ? c.value : "(unset)");
        ::unsetenv(c.name);
        if (c.expected == 0) {
            ASSERT_FALSE(settings.ok()) << shown;
            // The value can be used without a null check, because both unset rows expect a default
            // and so do not reach this branch.
            EXPECT_EQ(settings.error().message, std::string(c.name) + " must be a whole number from " + c.range +
                                                    ", not \"" + c.value + "\"");
            continue;
        }
        ASSERT_TRUE(settings.ok()) << shown;
        // The variable's name picks the field to compare. The casts bring the duration count and
        // the day count to one type.
        const long got = std::string_view(c.name) == "TRAFFIC_SAMPLE_SECONDS"
                             ? static_cast<long>(settings->traffic.period.count())
                             : static_cast<long>(settings->traffic.retentionDays);
        EXPECT_EQ(got, c.expected) << shown;
    }
}

TEST(WebUiSettingsTest, StatusRefreshSecondsFromTheEnvironmentForThePage) {
    const struct {
        const char* value;    // nullptr: unset
        // The expected value is text, as the page data holds it, so a null pointer marks a refusal
        // here instead of the zero used in the other tables.
        const char* seconds;  // nullptr: refused
    } cases[] = {{nullptr, "15"}, {"", "15"}, {"1", "1"}, {"300", "300"}, {"0", nullptr}, {"15s", nullptr}, {"-1", nullptr}};
    for (const auto& c : cases) {
        if (c.value) ::setenv("STATUS_REFRESH_SECONDS", c.value, 1);
        else ::unsetenv("STATUS_REFRESH_SECONDS");
        Result<WebUiSettings> settings = webUiSettingsFromEnvironment();
        const std::string shown = c.value ? c.value : "(unset)";
        if (c.seconds == nullptr) {
            ASSERT_FALSE(settings.ok()) << shown;
            EXPECT_EQ(settings.error().message,
                      "STATUS_REFRESH_SECONDS must be a whole number from 1 up, not \"" + shown + "\"");
            continue;
        }
        ASSERT_TRUE(settings.ok()) << shown;
        // Beyond the range check, this shows that the number reaches the page data unchanged, and
        // that an unset or empty variable gives "15".
        EXPECT_EQ(settings->page.statusRefreshSeconds, c.seconds) << shown;
    }
    ::unsetenv("STATUS_REFRESH_SECONDS");
}

}  // namespace
}  // namespace wendal::cmd
