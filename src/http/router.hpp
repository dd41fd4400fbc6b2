#pragma once
// Request routing shared by the config listener and the web UI.
//
// Every request first has its path put in canonical form (decoded, cleaned); a request
// whose path is not canonical is redirected with 301 and nothing else runs. Then routes
// are tried in registration order and the first full match serves the request. When no
// route matches fully but one matched the path with another method the answer is 405
// (empty, no content type), otherwise 404 "404 page not found".
#include "http/message.hpp"

#include <array>
#include <cassert>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace wendal::http {

// What a matched route hands to its handler besides the request: the `{name}` variables
// of its pattern, the canonical decoded path, the raw query string, when the request
// came over a connection its caller, and what the middleware found out about it.
class PathParams {
public:
    PathParams() = default;
    PathParams(std::string path, std::string rawQuery, bool hasQuery, Caller* caller = nullptr)
        : path_(std::move(path)), rawQuery_(std::move(rawQuery)), hasQuery_(hasQuery), caller_(caller) {}

    // The value of a pattern variable; empty when the pattern has no such variable.
    std::string_view get(std::string_view name) const;

    const std::string& path() const { return path_; }
    // The query as it came, without "?"; hasQuery() tells a bare "?" from no query.
    const std::string& rawQuery() const { return rawQuery_; }
    bool hasQuery() const { return hasQuery_; }
    // "?query" when the request had a query, for building redirect targets.
    std::string querySuffix() const { return hasQuery_ ? "?" + rawQuery_ : std::string(); }
    // The client of a request dispatched with one, for waits that should end when it
    // goes; nullptr otherwise.
    Caller* caller() const { return caller_; }

    // What a middleware learned about the request (who sent it, say), for the middleware
    // and handler it runs next: attach before calling next; the value must outlive that
    // call. One value per type; attaching leaves what the route matched as it was, so it
    // works on the params as passed along.
    template <class T>
    void attach(const T& value) const {
        for (Attachment& slot : attachments_) {
            if (slot.type != nullptr && *slot.type != typeid(T)) continue;
            slot = {&typeid(T), &value};
            return;
        }
        assert(false && "more kinds of attachment than PathParams has room for");
    }
    // The value a middleware attached, nullptr when none did.
    template <class T>
    const T* attached() const {
        for (const Attachment& slot : attachments_)
            if (slot.type != nullptr && *slot.type == typeid(T)) return static_cast<const T*>(slot.value);
        return nullptr;
    }

    void set(std::string name, std::string value);

private:
    struct Attachment {
        const std::type_info* type = nullptr;
        const void* value = nullptr;
    };

    std::string path_;
    std::string rawQuery_;
    bool hasQuery_ = false;
    Caller* caller_ = nullptr;
    std::vector<std::pair<std::string, std::string>> vars_;
    // Held in place: a request's attachments cost no allocation.
    mutable std::array<Attachment, 2> attachments_{};
};

using RouteHandler = std::function<Response(const Request&, const PathParams&)>;
// Sees the canonical decoded path; decides whether a handleIf route serves the request.
using RoutePredicate = std::function<bool(const Request&, std::string_view path)>;
// Wraps every fully matched route of a router (and of its sub-routers); 404 and 405
// answers never pass through it. Runs the route by calling next.
using Middleware =
    std::function<Response(const Request&, const PathParams&, const RouteHandler& next)>;

// How a route treats its request.
struct RouteOptions {
    // False for a handler that decides on the header alone: its body is never read
    // (see BodyUse), so an unwanted request costs no memory and no waiting. A body that is
    // read is read after the middleware has let the request through, when the request
    // is dispatched with its Caller.
    bool readsBody = true;
    // What the route is called in metrics; empty for its pattern ("/api/x/{id}"), or its
    // prefix followed by "*". A handleIf route without one is called "(predicate)".
    std::string name{};
};

// Sees every request a router dispatched with its answer, and the name of the route that
// served it (RouteOptions::name); an empty name for a request no route served (400, 301,
// 404, 405).
using RouteObserver = std::function<void(const Request&, std::string_view route, const Response&)>;

class Router {
public:
    Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;
    ~Router();

    // Exact method and path. A segment "{name}" matches one non-empty segment without "/";
    // everything else is literal, so "/a/{id}" does not match "/a/1/".
    void handle(std::string method, std::string_view pattern, RouteHandler handler);
    void handle(std::string method, std::string_view pattern, RouteHandler handler, RouteOptions options);
    // Every path that begins with prefix (plain byte comparison, no segment boundary).
    // An empty method means any method.
    void handlePrefix(std::string_view prefix, RouteHandler handler, std::string method = {},
                      RouteOptions options = {});
    // Every request for which predicate holds, any method.
    void handleIf(RoutePredicate predicate, RouteHandler handler, RouteOptions options = {});

    // A router tried at this position for paths beginning with prefix (byte comparison);
    // its patterns and prefixes are appended to prefix, so handle("GET", "", h) serves the
    // prefix itself. The returned router lives as long as this one.
    Router& subrouter(std::string_view prefix);

    // Middleware added first runs outermost. It passes on the request it was given (a
    // body read later is read into that object).
    void use(Middleware middleware);

    // Called after every dispatch through this router (not through a sub-router's own);
    // one observer, set before serving.
    void observe(RouteObserver observer);

    // Safe to call from many threads once all routes are registered. The request's body
    // is taken as it is.
    Response dispatch(const Request& request) const;
    // For a request whose body the server reads when asked (BodyUse::whenAsked): a route
    // that reads its body asks the caller for it once its middleware has let the request
    // through. The answer to a body that cannot be read is the server's.
    Response dispatch(const Request& request, Caller& caller) const;

    // For the server, on the header alone: whenAsked when dispatch would run a route that
    // reads its body, ignore otherwise. Redirects, 404 and 405 need no body either.
    BodyUse bodyUse(const Request& header) const;

private:
    struct Route;
    struct Match;

    bool find(const Request& request, const std::string& path, Match& match,
              bool& methodMismatch) const;
    // The canonical path of a routable request, or the answer when it is not routable
    // (400) or not canonical (301).
    std::variant<std::string, Response> canonicalPath(const Request& request) const;
    Response dispatch(const Request& request, Caller* caller) const;
    Response dispatchRoute(const Request& request, Caller* caller, std::string_view& route) const;

    std::string prefix_;  // full path prefix for a sub-router, empty at the top
    std::vector<std::unique_ptr<Route>> routes_;
    std::vector<Middleware> middlewares_;
    RouteObserver observer_;
};

// A plain-text answer in the style of the 404 page: body plus line feed, content type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff".
Response textResponse(StatusCode status, std::string_view body);

// The canonical form of a decoded path: leading "/", no empty, "." or ".." segments, and
// a trailing "/" kept where the path had one ("" and "/.." both give "/").
std::string cleanPath(std::string_view path);

// Undoes %XX escapes ("+" stays as it is); nothing for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

// Escapes a decoded path for use in a URL, leaving "/" and the characters that are safe
// in a path ("$&+,:;=@" and the unreserved ones) as they are.
std::string escapePath(std::string_view path);

}  // namespace wendal::http
