/*
 * Tests routing in two ways: one table goes over HTTP to a server started once, the other tests
 * call a local Router or cleanPath directly. Handlers answer with short texts that name themselves
 * or echo what they were given, so the body tells which route ran and with which variables. The
 * direct tests cover what a client cannot see: when the body is asked for, what middleware
 * attaches to the params and what the observer is told.
 */
#include "http/router.hpp"

#include "support/test_client.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace wendal::http {
namespace {

using testing::TestClient;

// Sets no content type, so a Content-Type in a response tells textResponse's answers from a
// handler's.
Response answer(std::string body) {
    Response response{StatusCode::ok, 11};
    response.body() = std::move(body);
    return response;
}

// The text is captured by value because the handler outlives the call that made it.
RouteHandler says(std::string text) {
    return [text](const Request&, const PathParams&) { return answer(text); };
}

// The two services' route shapes in one router: the listener's id routes, the web UI's
// static prefix, API sub-router with a layer, and catch-all index page.
std::uint16_t routerServer() {
    // The static is initialised on the first call, so the server is started once and later calls
    // get the same port.
    static const std::uint16_t port = [] {
        // Shared, because a std::function must be copyable and a Router is not. The lambda given
        // to the server also keeps the router alive after this function has returned.
        auto router = std::make_shared<Router>();
        router->handle("PUT", "/api/config/{serverId}", [](const Request&, const PathParams& p) {
            return answer("put " + std::string(p.get("serverId")));
        });
        router->handle("DELETE", "/api/config/{serverId}", [](const Request&, const PathParams& p) {
            return answer("delete " + std::string(p.get("serverId")));
        });
        router->handlePrefix("/static/", [](const Request&, const PathParams& p) {
            return answer("static " + p.path() + p.querySuffix());
        });

        Router& api = router->subrouter("/api/management/server");
        // The header is added to what next returned, so it shows up exactly on responses that went
        // through this middleware.
        api.use([](const Request& r, const PathParams& p, const RouteHandler& next) {
            Response response = next(r, p);
            response.set("X-Layer", "api");
            return response;
        });
        // With an empty pattern the full one is the sub-router's prefix itself, without a trailing
        // slash.
        api.handle("GET", "", says("list"));
        api.handle("PUT", "/{id}", [](const Request&, const PathParams& p) {
            return answer("update " + std::string(p.get("id")));
        });
        api.handle("GET", "/{serverId}/client/{id}", [](const Request&, const PathParams& p) {
            return answer("client " + std::string(p.get("serverId")) + " " + std::string(p.get("id")));
        });

        // Both routes fit "/order/fixed". The variable one is registered first and wins, which
        // shows that a literal segment has no priority.
        router->handle("GET", "/order/{x}", says("variable"));
        router->handle("GET", "/order/fixed", says("fixed"));
        // GET "/mixed" fails here on the method and is then served by the prefix below; POST stops
        // here.
        router->handle("POST", "/mixed", says("post"));
        router->handlePrefix("/mixed", says("any method"));
        router->handleIf(
            [](const Request&, std::string_view path) {
                // Leaving out these prefixes is what lets unmatched paths below them end in 404 or
                // 405. Without that the index route, which takes any method, would serve them all.
                // "/apis" and "/staticx" are left out too, as the comparison ignores segment
                // boundaries.
                return !path.starts_with("/api") && !path.starts_with("/static");
            },
            [](const Request&, const PathParams& p) { return answer("index " + p.path()); });

        return testing::startServer([router](const Request& r) { return router->dispatch(r); });
    }();
    return port;
}

constexpr const char* kPlain = "text/plain; charset=utf-8";
// Ends with the line feed that textResponse adds to the body.
constexpr const char* kNotFound = "404 page not found\n";

struct DispatchCase {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
    const char* location = nullptr;     // nullptr: no Location header
    const char* contentType = nullptr;  // nullptr: no Content-Type (and no nosniff)
    bool layered = false;               // went through the API sub-router's middleware
};

TEST(RouterTest, DispatchesOverHttp) {
    // Rows that expect 405 have a path some route matches with another method: GET "/api/config/5"
    // fits the PUT and DELETE patterns, and the index predicate refuses it. For "/x/%20y!//?" the
    // path is decoded, loses one slash and is escaped again, which turns "!" into "%21"; the bare
    // "?" is kept.
    const DispatchCase cases[] = {
        // id routes: exact method and one non-empty segment
        {"PUT", "/api/config/5", 200, "put 5"},
        {"DELETE", "/api/config/+5", 200, "delete +5"},
        {"PUT", "/api/config/%35", 200, "put 5"},
        {"PUT", "http://example.com/api/config/7?x=1", 200, "put 7"},
        {"GET", "/api/config/5", 405, ""},
        {"HEAD", "/api/config/5", 405, ""},
        {"PUT", "/api/config/5/", 404, kNotFound, nullptr, kPlain},
        {"PUT", "/api/config/", 404, kNotFound, nullptr, kPlain},
        {"PUT", "/api/config", 404, kNotFound, nullptr, kPlain},
        {"PUT", "/api/config/5/6", 404, kNotFound, nullptr, kPlain},
        // canonical path first, for every method; query and trailing "/" survive
        {"PUT", "//api/config/5", 301, "", "/api/config/5"},
        {"GET", "/a/./b/../c?x=1", 301, "", "/a/c?x=1"},
        {"GET", "/x//y/", 301, "", "/x/y/"},
        {"GET", "/..", 301, "", "/"},
        {"GET", "/a%2F..%2Fb", 301, "", "/b"},
        {"GET", "/x/%20y!//?", 301, "", "/x/%20y%21/?"},
        {"DELETE", "/api/config//5", 301, "", "/api/config/5"},
        {"GET", "/bad%zz", 400, "400 Bad Request\n", nullptr, kPlain},
        // prefixes are byte comparisons, no segment boundary
        {"GET", "/static/js/x.js?v=2", 200, "static /static/js/x.js?v=2"},
        {"POST", "/static/", 200, "static /static/"},
        {"GET", "/static", 404, kNotFound, nullptr, kPlain},
        {"GET", "/staticx", 404, kNotFound, nullptr, kPlain},
        {"GET", "/api", 404, kNotFound, nullptr, kPlain},
        {"GET", "/apis", 404, kNotFound, nullptr, kPlain},
        {"GET", "/", 200, "index /"},
        {"POST", "/server/config", 200, "index /server/config"},
        // sub-router: patterns below its prefix, middleware only on full matches
        {"GET", "/api/management/server", 200, "list", nullptr, nullptr, true},
        {"PUT", "/api/management/server/3", 200, "update 3", nullptr, nullptr, true},
        {"GET", "/api/management/server/3/client/9", 200, "client 3 9", nullptr, nullptr, true},
        {"PATCH", "/api/management/server", 405, ""},
        {"OPTIONS", "/api/management/server/3", 405, ""},
        {"GET", "/api/management/server/", 404, kNotFound, nullptr, kPlain},
        {"GET", "/api/management/serverx", 404, kNotFound, nullptr, kPlain},
        // registration order; a later full match beats an earlier method mismatch
        {"GET", "/order/fixed", 200, "variable"},
        {"GET", "/mixed", 200, "any method"},
        {"POST", "/mixed", 200, "post"},
    };

    TestClient client(routerServer());
    for (const DispatchCase& c : cases) {
        // The checks below do not stop the loop, so the trace names the request a failure belongs
        // to.
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        Response response = client.send(c.method, c.target);
        EXPECT_EQ(response.result_int(), c.status);
        EXPECT_EQ(response.body(), c.body);
        // Presence is checked apart from the value, since the next line expects "" when there
        // should be no Location and could not tell a missing header from an empty one.
        EXPECT_EQ(testing::hasHeader(response, "Location"), c.location != nullptr);
        EXPECT_EQ(testing::header(response, "Location"), c.location ? c.location : "");
        EXPECT_EQ(testing::header(response, "Content-Type"), c.contentType ? c.contentType : "");
        EXPECT_EQ(testing::header(response, "X-Content-Type-Options"), c.contentType ? "nosniff" : "");
        EXPECT_EQ(testing::hasHeader(response, "X-Layer"), c.layered);
    }
}

// The server asks on the header alone; only a matched route that reads its body says so.
TEST(RouterTest, BodyUseFollowsTheRouteThatWouldServe) {
    Router router;
    // The handlers in this test are never run, because bodyUse only looks for the route. Their
    // texts serve as labels.
    router.handle("PUT", "/token/{id}", says("token"), RouteOptions{.readsBody = false});
    router.handle("PUT", "/data/{id}", says("data"));
    Router& api = router.subrouter("/api");
    api.handle("POST", "/item", says("item"));
    api.handle("DELETE", "/item", says("gone"), RouteOptions{.readsBody = false});
    // The empty braces stand for the method, meaning any, and are needed to reach the options
    // after it.
    router.handlePrefix("/files/", says("file"), {}, RouteOptions{.readsBody = false});
    router.handlePrefix("/uploads/", says("upload"));
    router.handleIf([](const Request&, std::string_view path) { return path.starts_with("/page"); }, says("page"),
                    RouteOptions{.readsBody = false});
    router.handleIf([](const Request&, std::string_view path) { return path.starts_with("/form"); }, says("form"));

    // The last two rows aim at "/data/{id}", a route that reads its body. The answer is still
    // ignore, because the redirect and the malformed escape are settled before any route is looked
    // at.
    const std::pair<std::pair<const char*, const char*>, BodyUse> cases[] = {
        {{"PUT", "/token/1"}, BodyUse::ignore},
        {{"PUT", "/data/1"}, BodyUse::whenAsked},
        {{"POST", "/api/item"}, BodyUse::whenAsked},
        {{"DELETE", "/api/item"}, BodyUse::ignore},
        {{"PUT", "/files/index.js"}, BodyUse::ignore},
        {{"PUT", "/uploads/a"}, BodyUse::whenAsked},
        {{"POST", "/page/1"}, BodyUse::ignore},
        {{"POST", "/form/1"}, BodyUse::whenAsked},
        {{"POST", "/token/1"}, BodyUse::ignore},  // 405
        {{"PUT", "/nowhere"}, BodyUse::ignore},   // 404
        {{"PUT", "//data/1"}, BodyUse::ignore},   // 301
        {{"PUT", "/data/%zz"}, BodyUse::ignore},  // 400
    };
    for (const auto& [request, expected] : cases) {
        Request header;
        header.method_string(request.first);
        // Method and target are all that routing needs here; no body is set, as when the server
        // asks.
        header.target(request.second);
        EXPECT_EQ(router.bodyUse(header), expected) << request.first << " " << request.second;
    }
}

// A route that reads its body asks for it only once the middleware has let the request
// through, and does not run when the body cannot be had.
TEST(RouterTest, BodyIsAskedForAfterTheMiddleware) {
    // Stands in for the connection: it counts how often the body is asked for and reports success
    // or failure as the case demands.
    struct RecordingCaller final : Caller {
        bool readBody() override {
            ++reads;
            return readable;
        }
        int hangupSignal() override { return -1; }
        int reads = 0;
        bool readable = true;
    };
    Router router;
    Router& api = router.subrouter("/api");
    api.use([](const Request& r, const PathParams& p, const RouteHandler& next) {
        // A missing header reads as an empty value, so a request without authorization is refused
        // here and next is not called.
        return r[Field::authorization] == "ok" ? next(r, p) : textResponse(StatusCode::unauthorized, "no");
    });
    api.handle("POST", "/item", says("stored"));
    api.handle("DELETE", "/item", says("gone"), RouteOptions{.readsBody = false});

    struct Case {
        const char* method;
        const char* authorization;
        bool readable;
        unsigned status;
        const char* body;
        int reads;
    };
    // The first row shows the order: a refused request costs no read. In the third the body was
    // asked for but could not be had, so the handler's "stored" must not appear. DELETE passes the
    // middleware and still reads nothing, as its route says.
    const Case cases[] = {
        {"POST", "", true, 401, "no\n", 0},
        {"POST", "ok", true, 200, "stored", 1},
        // The server answers a body it could not read itself; an observer sees a refusal.
        {"POST", "ok", false, 400, "", 1},
        {"DELETE", "ok", true, 200, "gone", 0},
    };
    for (const Case& c : cases) {
        Request request;
        request.method_string(c.method);
        request.target("/api/item");
        // An empty string in the table means that the header is left out altogether.
        if (*c.authorization) request.set(Field::authorization, c.authorization);
        // A new caller for each case, so that its count starts at zero.
        RecordingCaller caller;
        caller.readable = c.readable;
        Response response = router.dispatch(request, caller);
        EXPECT_EQ(response.result_int(), c.status) << c.method << " " << c.authorization;
        EXPECT_EQ(response.body(), c.body) << c.method << " " << c.authorization;
        EXPECT_EQ(caller.reads, c.reads) << c.method << " " << c.authorization;
    }
}

// A middleware hands what it learned to the middleware and handler after it, each kind of
// value on its own, a later one of the same kind in place of the earlier.
TEST(RouterTest, MiddlewareAttachesValuesForWhatRunsAfterIt) {
    // Who and int are the two kinds of value used here, which fills both slots PathParams has. A
    // third type would run into the assertion in attach.
    struct Who {
        std::string name;
    };
    Router router;
    Router& api = router.subrouter("/api");
    api.use([](const Request& r, const PathParams& p, const RouteHandler& next) {
        if (r[Field::authorization].empty()) return next(r, p);
        Who who{std::string(r[Field::authorization])};
        int number = 7;
        // The params keep only the address of each value. These locals last until next has
        // returned, which covers all that runs after this middleware.
        p.attach(who);
        p.attach(number);
        return next(r, p);
    });
    // Added second, so it runs inside the first and sees what that one attached.
    api.use([](const Request& r, const PathParams& p, const RouteHandler& next) {
        const Who* earlier = p.attached<Who>();
        if (earlier == nullptr || earlier->name != "replaced") return next(r, p);
        Who replacement{"replacement"};
        // This takes over the slot already holding a Who and leaves the int in the other one
        // alone.
        p.attach(replacement);
        return next(r, p);
    });
    api.handle("GET", "/who", [](const Request&, const PathParams& p) {
        const Who* who = p.attached<Who>();
        const int* number = p.attached<int>();
        return answer((who ? who->name : "nobody") + " " + (number ? std::to_string(*number) : "-"));
    });

    // The first element fixes the type as a pair of C strings and the others convert to it. For
    // "replaced" the first middleware attaches that name and 7, the second swaps the name, and the
    // handler answers "replacement 7".
    for (auto [authorization, expected] : {std::pair{"", "nobody -"}, {"ann", "ann 7"}, {"replaced", "replacement 7"}}) {
        Request request{beast_http::verb::get, "/api/who", 11};
        if (*authorization) request.set(Field::authorization, authorization);
        EXPECT_EQ(router.dispatch(request).body(), expected) << authorization;
    }
}

// The observer sees every answer with the pattern of the route that gave it (what metrics
// label a request by, so that paths cannot grow the series), and no name where none did.
TEST(RouterTest, ObserverSeesTheRoutesNameNeverThePath) {
    using beast_http::verb;
    Router router;
    router.handle("PUT", "/api/config/{serverId}", says("put"));
    router.handlePrefix("/static/", says("file"));
    Router& api = router.subrouter("/api/management/server");
    api.use([](const Request& r, const PathParams& p, const RouteHandler& next) {
        // The name is set before the chain of handlers runs, so the observer is given the route
        // even when the request is refused here.
        if (r[Field::authorization].empty()) return textResponse(StatusCode::unauthorized, "no");
        return next(r, p);
    });
    api.handle("GET", "/{serverId}/client/{id}", says("client"));
    router.handleIf([](const Request&, std::string_view path) { return path.starts_with("/page"); }, says("page"),
                    RouteOptions{.readsBody = false, .name = "(index page)"});
    // Registered without options, so the name falls back to "(predicate)".
    router.handleIf([](const Request&, std::string_view path) { return path == "/other"; }, says("other"));

    std::vector<std::pair<std::string, int>> seen;
    router.observe([&seen](const Request&, std::string_view route, const Response& response) {
        // The name is copied into a std::string here, while the view is only borrowed from the
        // router.
        seen.emplace_back(route, response.result_int());
    });
    const struct {
        verb method;
        const char* target;
        const char* route;
        int status;
    } cases[] = {
        {verb::put, "/api/config/7", "/api/config/{serverId}", 200},
        {verb::put, "/api/config/8?x=1", "/api/config/{serverId}", 200},
        {verb::get, "/static/app/main.js", "/static/*", 200},
        // The sub-router's full pattern, also when its middleware refuses.
        {verb::get, "/api/management/server/1/client/2", "/api/management/server/{serverId}/client/{id}", 401},
        {verb::get, "/page/x", "(index page)", 200},
        {verb::get, "/other", "(predicate)", 200},
        {verb::get, "/api/config/7", "", 405},
        {verb::get, "/nowhere/123", "", 404},
        {verb::get, "/static//a.js", "", 301},
        {verb::get, "/a%zz", "", 400},
    };
    for (const auto& c : cases) {
        // Emptied each time so that the size check below counts the calls of a single dispatch.
        seen.clear();
        (void)router.dispatch(Request{c.method, c.target, 11});
        // An ASSERT, because the lines below read seen[0], which does not exist if the observer
        // was not called. Exactly one call is expected for the sub-router's route too, as the
        // parent searches the child but does not dispatch through it.
        ASSERT_EQ(seen.size(), 1u) << c.target;
        EXPECT_EQ(seen[0].first, c.route) << c.target;
        EXPECT_EQ(seen[0].second, c.status) << c.target;
    }
}

TEST(RouterTest, CleanPath) {
    // A trailing slash survives but a final "." or ".." does not leave one: "/a/b/../" gives
    // "/a/", while "/a/b/.." gives "/a" and "/a/./b/." gives "/a/b". When nothing is left, as for
    // "///", the result is a single "/".
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},           {"a/b", "/a/b"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
        {"/../../x", "/x"},  {"/./", "/"},    {"///", "/"},      {"/a/./b/.", "/a/b"},
    };
    for (const auto& [path, clean] : cases) EXPECT_EQ(cleanPath(path), clean) << path;
}

}  // namespace
}  // namespace wendal::http
