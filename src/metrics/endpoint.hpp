#pragma once
// The listener scrapers reach: GET /metrics on an address of its own (METRICS_ADDRESS),
// apart from the service's own listener, so that it can be kept to a monitoring network.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/router.hpp"
#include "metrics/registry.hpp"

namespace wendal::metrics {

// Listens on address ("host:port", ":port", "[v6]:port", as LISTEN_ADDRESS) at once, so
// that an address that cannot be used fails the start, and serves scrapes of registry on a
// thread of its own from then on, for the life of the process. Gives the port listened on.
[[nodiscard]] Result<uint16_t> startEndpoint(const std::string& address, std::shared_ptr<const Registry> registry);

// The answer to GET /metrics: the registry's exposition; 404 and 405 elsewhere.
void addMetricsRoute(http::Router& router, std::shared_ptr<const Registry> registry);

// Counts the requests of a service's router in
// wendal_http_requests_total{route,method,status}: route is the pattern that served the
// request ("/api/config/{serverId}"), never the path, and "unmatched" for redirects, 404
// and 405, so that what clients send cannot grow the series without bound; methods
// outside the usual ones count as "other".
void countRequests(http::Router& router, Registry& registry);

// The HTTP method as the request counter labels it.
std::string_view methodLabel(std::string_view method);

}  // namespace wendal::metrics
