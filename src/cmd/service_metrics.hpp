#pragma once
// Metrics for Prometheus, opt-in for `serve` and `config`: with METRICS_ADDRESS set, a
// listener of its own answers GET /metrics; without it nothing is counted at all.
#include <memory>
#include <string>

#include "api/ui/outgoing.hpp"
#include "database/db_map.hpp"
#include "http/router.hpp"
#include "metrics/registry.hpp"

namespace wendal::cmd {

// The metrics of every service: the requests its router serves and its database pool.
std::shared_ptr<metrics::Registry> serviceRegistry(http::Router& router, DbMap& db);

// Starts the metrics listener at address (METRICS_ADDRESS) now; an address that cannot be
// listened on stops the process, as a bad LISTEN_ADDRESS does.
void startMetricsListener(const std::string& address, std::shared_ptr<const metrics::Registry> registry);

// The pushes to the config listener: wendal_config_push_duration_seconds{operation} and
// wendal_config_push_failures_total{operation}, operation "write" or "delete".
apiui::PushObserver pushMetrics(metrics::Registry& registry);

// wendal_traffic_sampler_lag_seconds: how far the traffic sampler is behind, as lagSeconds
// tells at each scrape (nothing: the series is left out, as when this replica does not
// sample).
void addTrafficSamplerLag(metrics::Registry& registry, metrics::GaugeReading lagSeconds);

}  // namespace wendal::cmd
