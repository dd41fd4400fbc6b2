#pragma once
// Request routing shared by the config listener and the web UI.
//
// Every request first has its path put in canonical form (decoded, cleaned); a request
// whose path is not canonical is redirected with 301 and nothing else runs. Then routes
// are tried in registration order and the first full match serves the request. When no
// route matches fully but one matched the path with another method the answer is 405
// (empty, no content type), otherwise 404 "404 page not found".
#include "http/message.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace wendal::http {

// What a matched route hands to its handler besides the request: the `{name}` variables
// of its pattern, the canonical decoded path and the raw query string.
class PathParams {
public:
    PathParams() = default;
    PathParams(std::string path, std::string rawQuery, bool hasQuery)
        : path_(std::move(path)), rawQuery_(std::move(rawQuery)), hasQuery_(hasQuery) {}

    // The value of a pattern variable; empty when the pattern has no such variable.
    std::string_view get(std::string_view name) const;

    const std::string& path() const { return path_; }
    // The query as it came, without "?"; hasQuery() tells a bare "?" from no query.
    const std::string& rawQuery() const { return rawQuery_; }
    bool hasQuery() const { return hasQuery_; }
    // "?query" when the request had a query, for building redirect targets.
    std::string querySuffix() const { return hasQuery_ ? "?" + rawQuery_ : std::string(); }

    void set(std::string name, std::string value);

private:
    std::string path_;
    std::string rawQuery_;
    bool hasQuery_ = false;
    std::vector<std::pair<std::string, std::string>> vars_;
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
    // (see BodyUse), so an unwanted request costs no memory and no waiting.
    bool readsBody = true;
};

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
    void handlePrefix(std::string_view prefix, RouteHandler handler, std::string method = {});
    // Every request for which predicate holds, any method.
    void handleIf(RoutePredicate predicate, RouteHandler handler);

    // A router tried at this position for paths beginning with prefix (byte comparison);
    // its patterns and prefixes are appended to prefix, so handle("GET", "", h) serves the
    // prefix itself. The returned router lives as long as this one.
    Router& subrouter(std::string_view prefix);

    // Middleware added first runs outermost.
    void use(Middleware middleware);

    // Safe to call from many threads once all routes are registered.
    Response dispatch(const Request& request) const;

    // For the server, on the header alone: whether dispatch would run a route that
    // reads its body. Redirects, 404 and 405 need no body either.
    BodyUse bodyUse(const Request& header) const;

private:
    struct Route;
    struct Match;

    bool find(const Request& request, const std::string& path, Match& match,
              bool& methodMismatch) const;
    // The canonical path of a routable request, or the answer when it is not routable
    // (400) or not canonical (301).
    std::variant<std::string, Response> canonicalPath(const Request& request) const;

    std::string prefix_;  // full path prefix for a sub-router, empty at the top
    std::vector<std::unique_ptr<Route>> routes_;
    std::vector<Middleware> middlewares_;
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
