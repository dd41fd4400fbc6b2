/*
 * Keeps an ordered list of routes and answers a request by the first that fits. Dispatching goes
 * through canonicalPath, which may answer at once, then find, which descends into sub-routers and
 * records the route, its variables and the routers on the way. From that record a chain of
 * handlers is built, body reading inside and middleware around it, and run; the observer sees the
 * result. bodyUse shares canonicalPath and find, so it agrees with the route dispatch would pick.
 * Serving leaves the router's members unchanged but registration does not, so registration has to
 * be finished first.
 */
#include "http/router.hpp"

#include <cassert>

namespace wendal::http {

namespace {

// Calls visit for every "/"-separated piece of text; "/a/" gives "", "a", "".
template <class Visit>
void forEachSegment(std::string_view text, Visit visit) {
    // The body runs at least once, so an empty text gives one empty piece. With no slash left,
    // substr(0, npos) is the whole rest. The pieces are views into the caller's text.
    for (;;) {
        size_t slash = text.find('/');
        visit(text.substr(0, slash));
        if (slash == std::string_view::npos) return;
        text.remove_prefix(slash + 1);
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters such as "%", "?" and "#" are not in the set, so an escaped path cannot be cut short
// or decoded differently when it comes back in a request.
bool isUnescapedInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The views point into the request's target and are valid only as long as that is.
struct Target {
    std::string_view path;
    std::string_view query;
    bool hasQuery = false;
};

// Splits an origin-form ("/p?q") or absolute-form ("http://host/p?q") request target.
// Anything else (authority-form, garbage) has no path we could route on.
std::optional<Target> splitTarget(std::string_view target) {
    Target t;
    size_t question = target.find('?');
    if (question != std::string_view::npos) {
        t.query = target.substr(question + 1);
        t.hasQuery = true;
        target = target.substr(0, question);
    }
    // An empty path and "*" pass here, but cleanPath gives them a leading "/", so canonicalPath
    // redirects them: "?x=1" goes to "/?x=1".
    if (target.empty() || target[0] == '/' || target == "*") {
        t.path = target;
        return t;
    }
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    std::string_view rest = target.substr(scheme + 3);
    size_t slash = rest.find('/');
    t.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    return t;
}

Response emptyResponse(StatusCode status, unsigned version) {
    Response response{status, version};
    response.prepare_payload();
    return response;
}

}  // namespace

// A route is one of four kinds: sub-router, predicate, prefix or pattern. find looks at child
// first, then matchesPath at predicate, prefix and pattern in that order. Routes are held by
// pointer, so their addresses stay put while the list grows.
struct Router::Route {
    struct Segment {
        std::string text;  // literal text, or the variable's name
        bool variable = false;
    };

    std::string method;  // empty: any method
    std::string name;    // for metrics
    std::vector<Segment> pattern;
    // Optional, because an empty prefix is a valid one that matches all paths, unlike no prefix at
    // all.
    std::optional<std::string> prefix;
    RoutePredicate predicate;
    RouteHandler handler;
    std::unique_ptr<Router> child;
    RouteOptions options;

    // Fills vars only when the whole path matches.
    bool matchesPath(const Request& request, const std::string& path,
                     std::vector<std::pair<std::string, std::string>>& vars) const {
        if (predicate) return predicate(request, path);
        if (prefix) return path.starts_with(*prefix);

        size_t index = 0;
        // forEachSegment cannot be stopped, so once ok is false the remaining pieces are skipped.
        // For "/a/{id}" the path "/a/1/" brings a fourth, empty piece against three segments and
        // fails.
        bool ok = true;
        forEachSegment(path, [&](std::string_view piece) {
            if (!ok) return;
            if (index >= pattern.size()) {
                ok = false;
                return;
            }
            const Segment& segment = pattern[index++];
            if (segment.variable) {
                ok = !piece.empty();
                if (ok) vars.emplace_back(segment.text, std::string(piece));
                return;
            }
            ok = piece == segment.text;
        });
        // The count catches paths that are too short: "/api/config" has three pieces,
        // "/api/config/{serverId}" four segments. Variables collected before the failure are
        // dropped.
        if (ok && index == pattern.size()) return true;
        vars.clear();
        return false;
    }
};

struct Router::Match {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<const Router*> routers;  // innermost first
};

std::string_view PathParams::get(std::string_view name) const {
    // The first entry wins if a pattern repeats a name. The view points into vars_, so it must not
    // outlive these params.
    for (const auto& [key, value] : vars_)
        if (key == name) return value;
    return {};
}

void PathParams::set(std::string name, std::string value) {
    vars_.emplace_back(std::move(name), std::move(value));
}

// These are defined here, where Route is complete, because destroying the unique_ptrs in routes_
// needs the full type.
Router::Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

void Router::handle(std::string method, std::string_view pattern, RouteHandler handler) {
    handle(std::move(method), pattern, std::move(handler), RouteOptions{});
}

void Router::handle(std::string method, std::string_view pattern, RouteHandler handler, RouteOptions options) {
    assert(!method.empty());
    std::string full = prefix_ + std::string(pattern);
    assert(full.starts_with("/"));

    auto route = std::make_unique<Route>();
    route->method = std::move(method);
    route->handler = std::move(handler);
    // The name has to be taken before options is moved from on the next line.
    route->name = options.name.empty() ? full : options.name;
    route->options = std::move(options);
    forEachSegment(full, [&](std::string_view piece) {
        // The size test comes first because front() and back() need a non-empty piece, and a
        // pattern starting with "/" begins with an empty one.
        bool variable = piece.size() >= 2 && piece.front() == '{' && piece.back() == '}';
        if (variable) piece = piece.substr(1, piece.size() - 2);
        route->pattern.push_back({std::string(piece), variable});
    });
    routes_.push_back(std::move(route));
}

void Router::handlePrefix(std::string_view prefix, RouteHandler handler, std::string method, RouteOptions options) {
    auto route = std::make_unique<Route>();
    route->method = std::move(method);
    route->prefix = prefix_ + std::string(prefix);
    route->name = options.name.empty() ? *route->prefix + "*" : options.name;
    route->handler = std::move(handler);
    route->options = std::move(options);
    routes_.push_back(std::move(route));
}

void Router::handleIf(RoutePredicate predicate, RouteHandler handler, RouteOptions options) {
    assert(predicate);
    auto route = std::make_unique<Route>();
    route->predicate = std::move(predicate);
    route->name = options.name.empty() ? "(predicate)" : options.name;
    route->handler = std::move(handler);
    route->options = std::move(options);
    routes_.push_back(std::move(route));
}

Router& Router::subrouter(std::string_view prefix) {
    auto route = std::make_unique<Route>();
    route->child = std::make_unique<Router>();
    // Prefixes add up through nested routers, so a child's patterns hold full paths and are
    // compared with the whole path. find compares this prefix literally, so a "{name}" in it is
    // not a variable.
    route->child->prefix_ = prefix_ + std::string(prefix);
    // The child lives on the heap, so this reference stays valid after the route is moved into the
    // list and when the list grows. Routes added to the child later are still tried at the child's
    // position.
    Router& child = *route->child;
    routes_.push_back(std::move(route));
    return child;
}

void Router::use(Middleware middleware) {
    middlewares_.push_back(std::move(middleware));
}

void Router::observe(RouteObserver observer) { observer_ = std::move(observer); }

bool Router::find(const Request& request, const std::string& path, Match& match,
                  bool& methodMismatch) const {
    for (const auto& route : routes_) {
        if (route->child) {
            if (!path.starts_with(route->child->prefix_)) continue;
            // A child that has no match does not end the search; later routes of this router still
            // get their turn.
            if (!route->child->find(request, path, match, methodMismatch)) continue;
            match.routers.push_back(this);
            return true;
        }
        std::vector<std::pair<std::string, std::string>> vars;
        if (!route->matchesPath(request, path, vars)) continue;
        // The comparison is exact, so a HEAD request does not reach a route registered for GET. A
        // mismatch is only noted, since a later route may fit, and it counts only if nothing does.
        if (!route->method.empty() && route->method != request.method_string()) {
            methodMismatch = true;
            continue;
        }
        match.route = route.get();
        match.vars = std::move(vars);
        // Each level adds itself after its child has returned, which gives the innermost-first
        // order dispatchRoute relies on.
        match.routers.push_back(this);
        return true;
    }
    return false;
}

std::variant<std::string, Response> Router::canonicalPath(const Request& request) const {
    std::optional<Target> target =
        splitTarget(std::string_view(request.target().data(), request.target().size()));
    if (!target) return textResponse(StatusCode::bad_request, "400 Bad Request");
    std::optional<std::string> path = percentDecode(target->path);
    if (!path) return textResponse(StatusCode::bad_request, "400 Bad Request");

    std::string canonical = cleanPath(*path);
    // The comparison is with the decoded path, so "/api/config/%35" is served without a redirect.
    // Cleaning a clean path changes nothing and escaping is undone by decoding, so the redirect's
    // target is not redirected again.
    if (canonical != *path) {
        Response redirect = emptyResponse(StatusCode::moved_permanently, request.version());
        std::string location = escapePath(canonical);
        if (target->hasQuery) location += "?" + std::string(target->query);
        redirect.set(Field::location, location);
        return redirect;
    }
    return canonical;
}

BodyUse Router::bodyUse(const Request& header) const {
    auto path = canonicalPath(header);
    if (std::holds_alternative<Response>(path)) return BodyUse::ignore;
    Match match;
    bool methodMismatch = false;
    // Predicates run here as well as in dispatch, so they must decide on the header alone to give
    // the same answer both times.
    if (!find(header, std::get<std::string>(path), match, methodMismatch)) return BodyUse::ignore;
    return match.route->options.readsBody ? BodyUse::whenAsked : BodyUse::ignore;
}

Response Router::dispatch(const Request& request) const { return dispatch(request, nullptr); }

Response Router::dispatch(const Request& request, Caller& caller) const { return dispatch(request, &caller); }

Response Router::dispatch(const Request& request, Caller* caller) const {
    // Points into the matched route's name, which the router owns, and stays empty when no route
    // is matched.
    std::string_view route;
    Response response = dispatchRoute(request, caller, route);
    if (observer_) observer_(request, route, response);
    return response;
}

Response Router::dispatchRoute(const Request& request, Caller* caller, std::string_view& route) const {
    auto path = canonicalPath(request);
    if (auto* answer = std::get_if<Response>(&path)) return std::move(*answer);
    std::string canonical = std::move(std::get<std::string>(path));
    // Split again for the query alone. It cannot fail here, because canonicalPath has already
    // split the same target.
    std::optional<Target> target =
        splitTarget(std::string_view(request.target().data(), request.target().size()));

    Match match;
    bool methodMismatch = false;
    if (!find(request, canonical, match, methodMismatch)) {
        if (methodMismatch) return emptyResponse(StatusCode::method_not_allowed, request.version());
        return textResponse(StatusCode::not_found, "404 page not found");
    }

    route = match.route->name;
    PathParams params(std::move(canonical), std::string(target->query), target->hasQuery, caller);
    for (auto& [name, value] : match.vars) params.set(std::move(name), std::move(value));

    // Inner routers' middleware sits closest to the handler; within one router the
    // middleware added first runs first. The body comes last, so that a request the
    // middleware refuses costs no more than its header.
    RouteHandler handler = match.route->handler;
    if (caller && match.route->options.readsBody) {
        handler = [caller, route = std::move(handler)](const Request& r, const PathParams& p) {
            // The server answers on its own (413, 408, 400) or drops the connection; what an
            // observer sees is a refusal.
            if (!caller->readBody()) return Response{StatusCode::bad_request, r.version()};
            return route(r, p);
        };
    }
    for (const Router* router : match.routers) {
        // Wrapping goes backwards because the last wrapper runs first. With A and B added to a
        // sub-router and R to its parent, the handler is wrapped in B, A and R, and the request
        // passes R, A, B and then the handler.
        for (auto it = router->middlewares_.rbegin(); it != router->middlewares_.rend(); ++it) {
            handler = [middleware = *it, next = std::move(handler)](const Request& r,
                                                                   const PathParams& p) {
                return middleware(r, p, next);
            };
        }
    }
    return handler(request, params);
}

Response textResponse(StatusCode status, std::string_view body) {
    Response response{status, 11};
    response.set(Field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.body().assign(body);
    response.body().push_back('\n');
    // Comes after the line feed so that the length includes it: 19 bytes for "404 page not found".
    response.prepare_payload();
    return response;
}

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> kept;
    forEachSegment(path, [&](std::string_view piece) {
        if (piece.empty() || piece == ".") return;
        if (piece == "..") {
            // A ".." at the root has nothing to remove and is ignored, so the result cannot climb
            // above "/".
            if (!kept.empty()) kept.pop_back();
            return;
        }
        kept.push_back(piece);
    });

    std::string clean;
    for (std::string_view piece : kept) {
        clean += '/';
        clean += piece;
    }
    // Returning here also keeps path.back() from being called on an empty path. "/a/b/../" keeps
    // only "a" and gets its slash back below, giving "/a/".
    if (clean.empty()) return "/";
    if (path.back() == '/') clean += '/';
    return clean;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must be there: "%4" has size 2 and fails at i = 0, "%41" has size 3 and
        // passes.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%35" gives 3 * 16 + 5 = 53, the character "5". The result is not decoded again, so
        // "%2535" ends as "%35".
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

std::string escapePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(path.size());
    for (char c : path) {
        // char may be signed, and a negative value would index outside hex. A space, 0x20, becomes
        // "%20".
        auto byte = static_cast<unsigned char>(c);
        if (isUnescapedInPath(byte)) {
            escaped += c;
            continue;
        }
        escaped += '%';
        escaped += hex[byte >> 4];
        escaped += hex[byte & 0x0f];
    }
    return escaped;
}

}  // namespace wendal::http
