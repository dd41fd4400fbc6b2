/*
 * Builds the metrics that the services publish and starts the listener that serves them.
 * serviceRegistry creates the registry, the other functions add to it, and startMetricsListener
 * shares ownership of it with the endpoint. Gauges hold callbacks that read the current state,
 * while push durations and failures are recorded by the observer that pushMetrics returns.
 */
#include "cmd/service_metrics.hpp"

#include "base/log.hpp"
#include "base/process.hpp"
#include "metrics/endpoint.hpp"

namespace wendal::cmd {

std::shared_ptr<metrics::Registry> serviceRegistry(http::Router& router, DbMap& db) {
    auto registry = std::make_shared<metrics::Registry>();
    metrics::countRequests(router, *registry);
    // The three pool gauges capture db by reference, so the pool must outlive the registry. Each
    // takes its own poolUsage reading, so their values need not stem from the same instant.
    registry->gauge("wendal_database_connections_in_use",
                    "Connections of the database pool lent out now: running a statement, or connecting for one.",
                    [&db] { return static_cast<double>(db.poolUsage().inUse); });
    registry->gauge("wendal_database_connections_open", "Connections of the database pool open now, idle or in use.",
                    [&db] { return static_cast<double>(db.poolUsage().open); });
    registry->gauge("wendal_database_connections_max", "Connections the database pool opens at most.",
                    [&db] { return static_cast<double>(db.poolUsage().max); });
    return registry;
}

void startMetricsListener(const std::string& address, std::shared_ptr<const metrics::Registry> registry) {
    Result<uint16_t> port = metrics::startEndpoint(address, std::move(registry));
    // The variable's name is put in front because the error may not say which setting was wrong.
    if (!port) stopProcess("METRICS_ADDRESS: " + port.error().message);
    logLine("Metrics at " + address + " (port " + std::to_string(*port) + "), GET /metrics");
}

apiui::PushObserver pushMetrics(metrics::Registry& registry) {
    // From a quick push on a quiet host to the listener's own limit of 25 s.
    metrics::HistogramFamily& durations = registry.histogram(
        "wendal_config_push_duration_seconds",
        "Time a push to the config listener took, from the request to its answer or failure.", {"operation"},
        {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25});
    metrics::CounterFamily& failures = registry.counter(
        "wendal_config_push_failures_total",
        "Pushes to the config listener that failed: no answer in time, or one other than 204.", {"operation"});
    // Adding 0 gives both operations a failure series before the first push, so the first failure
    // shows as a step from 0 to 1 and not as a series appearing from nowhere.
    for (const char* operation : {"write", "delete"}) {
        durations.touch({operation});
        failures.add({operation}, 0);
    }
    // Captures references into the registry, which must therefore outlive the returned observer.
    return [&durations, &failures](std::string_view operation, std::chrono::duration<double> took, bool applied) {
        // Failed pushes are timed too. took is in seconds, so 250 ms is observed as 0.25.
        durations.observe({std::string(operation)}, took.count());
        if (!applied) failures.add({std::string(operation)});
    };
}

void addTrafficSamplerLag(metrics::Registry& registry, metrics::GaugeReading lagSeconds) {
    registry.gauge("wendal_traffic_sampler_lag_seconds",
                   "Seconds since the last traffic sampling round of any replica ended.",
                   std::move(lagSeconds));
}

}  // namespace wendal::cmd
