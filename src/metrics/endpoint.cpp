/*
 * Answers metrics scrapes and counts requests. startEndpoint opens a listener, gives it a router
 * holding the route from addMetricsRoute and runs it on a detached thread. countRequests works on
 * a router passed in by the caller and adds to a registry; its counts appear in a scrape only if
 * the endpoint was given that same registry.
 */
#include "metrics/endpoint.hpp"

#include <array>
#include <thread>

#include "base/log.hpp"
#include "http/server.hpp"

namespace wendal::metrics {

void addMetricsRoute(http::Router& router, std::shared_ptr<const Registry> registry) {
    router.handle(
        "GET", "/metrics",
        [registry = std::move(registry)](const http::Request& request, const http::PathParams&) {
            http::Response response{http::StatusCode::ok, request.version()};
            response.keep_alive(request.keep_alive());
            response.set(http::Field::content_type, std::string(kContentType));
            response.body() = registry->scrape();
            return response;
        },
        http::RouteOptions{.readsBody = false});
}

Result<uint16_t> startEndpoint(const std::string& address, std::shared_ptr<const Registry> registry) {
    Result<http::HttpServer> server = http::HttpServer::listen(address);
    if (!server) return server.error();
    // Read before the server is moved into the thread below.
    const uint16_t port = server->port();
    auto router = std::make_shared<http::Router>();
    addMetricsRoute(*router, std::move(registry));
    // The closure owns the server and shares the router, so both last until run returns, and the
    // callbacks may hold the router by reference.
    std::thread([server = std::move(server).value(), router]() mutable {
        Status served = server.run([&router](const http::Request& request) { return router->dispatch(request); },
                                   [&router](const http::Request& header) { return router->bodyUse(header); });
        // The service goes on without its metrics; the scraper's "up" shows the loss.
        logLine("metrics: the listener stopped: " +
                (served.ok() ? std::string("no reason given") : served.error().message));
    }).detach();
    return port;
}

std::string_view methodLabel(std::string_view method) {
    static constexpr std::array<std::string_view, 7> kKnown = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH",
                                                               "OPTIONS"};
    // Returns the array's own text, not the argument, so a known label does not depend on the
    // caller's string. The comparison is case-sensitive: "get" counts as "other".
    for (std::string_view known : kKnown)
        if (method == known) return known;
    return "other";
}

void countRequests(http::Router& router, Registry& registry) {
    CounterFamily& requests = registry.counter("wendal_http_requests_total",
                                               "HTTP requests answered, by the route that served them, "
                                               "method and status code.",
                                               {"route", "method", "status"});
    // The observer keeps a reference to the family, so the registry must outlive the router's use
    // of it. The values below must follow the order of the label names above.
    router.observe([&requests](const http::Request& request, std::string_view route, const http::Response& response) {
        const std::string_view method(request.method_string().data(), request.method_string().size());
        requests.add({route.empty() ? std::string("unmatched") : std::string(route), std::string(methodLabel(method)),
                      std::to_string(response.result_int())});
    });
}

}  // namespace wendal::metrics
